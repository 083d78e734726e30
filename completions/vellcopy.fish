# fish completion for vellcopy: the caller's stored slots.
complete -c vellcopy -f -n '__fish_is_first_arg' -a '(__vellcopy_slots)'
