# fish completion for vellpaste: the caller's stored slots.
complete -c vellpaste -f -n '__fish_is_first_arg' -a '(__vellcopy_slots)'
