# fish completion for vellterm: the caller's stored slots.
complete -c vellterm -f -n '__fish_is_first_arg' -a '(__vellcopy_slots)'
