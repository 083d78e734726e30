# bash completion for vellcopy, vellpaste and vellterm: the caller's stored slots.
_vellcopy_slots() {
    COMPREPLY=()
    [[ $COMP_CWORD -eq 1 ]] || return 0
    local store="/run/user/$UID/vellcopy" cur=${COMP_WORDS[1]} entry name
    # A store that is a link is refused by the programs; do not follow it.
    [[ -d $store && ! -L $store ]] || return 0
    local restore
    restore=$(shopt -p nullglob failglob)
    shopt -s nullglob
    shopt -u failglob
    for entry in "$store"/*; do
        name=${entry##*/}
        # Only names the programs accept; temporary files start with a dot.
        [[ $name =~ ^[A-Za-z0-9_-]+$ && $name == "$cur"* ]] && COMPREPLY+=("$name")
    done
    eval "$restore"
}
complete -F _vellcopy_slots vellcopy vellpaste vellterm
