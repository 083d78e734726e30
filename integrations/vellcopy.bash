# bash (readline) bindings on vellcopy slots.
#
# Load it from ~/.bashrc:
#   source /usr/local/share/vellcopy/vellcopy.bash
#
#   Ctrl-X y   store the whole command line in the slot, without a line end
#   Ctrl-X p   insert the slot at the cursor
# The slot is $VELLCOPY_SLOT, or "default". bash variables cannot hold NUL
# bytes, so a slot with them is refused rather than inserted changed.
# With VELLCOPY_TERMINAL=1, Ctrl-X y also puts the slot on the clipboard of
# the terminal you type in (vellterm), over ssh too.

__vellcopy_copy_line() {
  local slot=${VELLCOPY_SLOT:-default} err
  if ! err=$(printf %s "$READLINE_LINE" | vellcopy "$slot" 2>&1); then
    printf '%s\n' "$err" >&2
  elif [ "${VELLCOPY_TERMINAL-}" = 1 ] && ! err=$(vellterm "$slot" 2>&1); then
    printf '%s\n' "$err" >&2
  fi
}

# One run of vellpaste tells everything, so what is checked is what is
# inserted: its output, a NUL, its exit status, a NUL, its error line. Split
# at NUL bytes into __vellcopy_parts, that is two parts more than the slot
# alone gives. read keeps every byte only in the C locale.
__vellcopy_read_slot() {
  local LC_ALL=C part
  __vellcopy_parts=()
  while IFS= read -r -d '' part; do
    __vellcopy_parts+=("$part")
  done < <({ err=$(vellpaste "$1" 2>&1 >&3 3>&-); printf '\0%s\0%s' "$?" "$err"; } 3>&1)
  __vellcopy_parts+=("$part")
}

__vellcopy_insert() {
  local slot=${VELLCOPY_SLOT:-default} text __vellcopy_parts
  __vellcopy_read_slot "$slot"
  local count=${#__vellcopy_parts[@]}
  if [ "${__vellcopy_parts[count - 2]}" != 0 ]; then
    printf '%s\n' "${__vellcopy_parts[count - 1]}" >&2
  elif [ "$count" -gt 3 ]; then
    printf 'vellcopy: slot %s holds NUL bytes, which a command line cannot\n' "$slot" >&2
  else
    text=${__vellcopy_parts[0]}
    READLINE_LINE=${READLINE_LINE:0:READLINE_POINT}$text${READLINE_LINE:READLINE_POINT}
    READLINE_POINT=$((READLINE_POINT + ${#text}))
  fi
}

bind -x '"\C-xy": __vellcopy_copy_line'
bind -x '"\C-xp": __vellcopy_insert'
