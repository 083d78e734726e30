# The caller's stored slots, for the completions of vellcopy, vellpaste and vellterm.
function __vellcopy_slots
    set -l store /run/user/(id -ru)/vellcopy
    # A store that is a link is refused by the programs; do not follow it.
    test -d $store; and not test -L $store; or return
    for entry in $store/*
        set -l name (basename -- $entry)
        # Only names the programs accept; temporary files start with a dot.
        string match -qr '^[A-Za-z0-9_-]+$' -- $name; and echo $name
    end
end
