# bash (readline) bindings on vellcopy slots.
#
# Load it from ~/.bashrc:
#   source /usr/local/share/vellcopy/vellcopy.bash
#
#   Ctrl-X y   store the whole command line in the slot, without a line end
#   Ctrl-X p   insert the slot at the cursor
# Both work in emacs mode and, after `set -o vi`, in vi's insert and command
# modes, whichever of them is on when this file is loaded.
# The slot is $VELLCOPY_SLOT, or "default". bash variables cannot hold NUL
# bytes, so a slot with them is refused rather than inserted changed.
# readline shows C0 controls in caret form (ESC as ^[) but writes C1
# controls (U+0080-U+009F, or such a byte outside UTF-8) to the terminal as
# they are, where they are invisible or taken as commands; a slot with one
# is refused too, naming it and where it is.
# With VELLCOPY_TERMINAL=1, Ctrl-X y also puts the slot on the clipboard of
# the terminal you type in (vellterm), over ssh too.

__vellcopy_copy_line() {
  local slot=${VELLCOPY_SLOT:-default} err
  if ! err=$(printf %s "$READLINE_LINE" | vellcopy "$slot" 2>&1); then
    printf '%s\n' "$err" >&2
  elif [ "${VELLCOPY_TERMINAL-}" = 1 ]; then
    if err=$(vellterm "$slot" 2>&1); then
      printf "vellcopy: Befehlszeile in der Ablage '%s' gespeichert und ans Terminal gesendet\n" "$slot" >&2
    else
      printf '%s\n' "$err" >&2
    fi
  else
    printf "vellcopy: Befehlszeile in der Ablage '%s' gespeichert\n" "$slot" >&2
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

# Prints why the text may not be inserted, or nothing: the byte offset and
# the value of its first C1 control. Counted in bytes, in the C locale; the
# longest start made only of ASCII, UTF-8 sequences other than C1, and lone
# bytes A0-FF (text in a legacy 8-bit encoding) ends right before it.
__vellcopy_c1() {
  local LC_ALL=C text=$1 c=$'[\x80-\xbf]'
  local safe=$'^([\x01-\x7f]|\xc2[\xa0-\xbf]|[\xc3-\xdf]'$c$'|[\xe0-\xef]'$c$c$'|[\xf0-\xf4]'$c$c$c$'|[\xa0-\xff])*'
  [[ $text =~ $safe ]]
  local at=${#BASH_REMATCH[0]}
  [ "$at" -lt "${#text}" ] || return 0
  local byte
  printf -v byte '%02X' "'${text:at:1}"
  if [ "$at" -gt 0 ] && [ "${text:at-1:1}" = $'\xc2' ]; then
    printf 'an Byte %s das Steuerzeichen U+00%s' "$((at - 1))" "$byte"
  else
    printf 'an Byte %s das Steuerzeichen 0x%s' "$at" "$byte"
  fi
}

__vellcopy_insert() {
  local slot=${VELLCOPY_SLOT:-default} text c1 __vellcopy_parts
  __vellcopy_read_slot "$slot"
  local count=${#__vellcopy_parts[@]}
  if [ "${__vellcopy_parts[count - 2]}" != 0 ]; then
    printf '%s\n' "${__vellcopy_parts[count - 1]}" >&2
  elif [ "$count" -gt 3 ]; then
    printf "vellcopy: Die Ablage '%s' enthält NUL-Bytes, die eine Befehlszeile nicht aufnehmen kann; nichts eingefügt.\n" "$slot" >&2
  elif c1=$(__vellcopy_c1 "${__vellcopy_parts[0]}") && [ -n "$c1" ]; then
    printf "vellcopy: Die Ablage '%s' enthält %s; nichts eingefügt.\n" "$slot" "$c1" >&2
  else
    text=${__vellcopy_parts[0]}
    READLINE_LINE=${READLINE_LINE:0:READLINE_POINT}$text${READLINE_LINE:READLINE_POINT}
    READLINE_POINT=$((READLINE_POINT + ${#text}))
  fi
}

# Each mode has its own keymap; a bare `bind` would fill only the one in use.
for __vellcopy_keymap in emacs vi-insert vi-command; do
  bind -m "$__vellcopy_keymap" -x '"\C-xy": __vellcopy_copy_line'
  bind -m "$__vellcopy_keymap" -x '"\C-xp": __vellcopy_insert'
done
unset __vellcopy_keymap
