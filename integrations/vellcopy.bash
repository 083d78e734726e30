# bash (readline) bindings on vellcopy slots.
#
# Load it from ~/.bashrc:
#   source /usr/local/share/vellcopy/vellcopy.bash
#
#   Ctrl-X y   store the whole command line in the slot, without a line end
#   Ctrl-X p   insert the slot at the cursor
# The slot is $VELLCOPY_SLOT, or "default". bash variables cannot hold NUL
# bytes, so a slot with them is refused rather than inserted changed.

__vellcopy_copy_line() {
  local err
  if ! err=$(printf %s "$READLINE_LINE" | vellcopy "${VELLCOPY_SLOT:-default}" 2>&1); then
    printf '%s\n' "$err" >&2
  fi
}

__vellcopy_insert() {
  local slot=${VELLCOPY_SLOT:-default} text
  if [ "$(vellpaste "$slot" 2>/dev/null | tr -d -c '\000' | wc -c)" -ne 0 ]; then
    printf 'vellcopy: slot %s holds NUL bytes, which a command line cannot\n' "$slot" >&2
    return
  fi
  # Command substitution drops final line ends; the marker keeps them.
  if text=$(vellpaste "$slot" 2>/dev/null && printf x); then
    text=${text%x}
    READLINE_LINE=${READLINE_LINE:0:READLINE_POINT}$text${READLINE_LINE:READLINE_POINT}
    READLINE_POINT=$((READLINE_POINT + ${#text}))
  else
    # Asked again only to show why; a failure costs nothing to repeat.
    vellpaste "$slot" 2>&1 >/dev/null | head -n 1 >&2
  fi
}

bind -x '"\C-xy": __vellcopy_copy_line'
bind -x '"\C-xp": __vellcopy_insert'
