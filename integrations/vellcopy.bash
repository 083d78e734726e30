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
# is refused too, naming it and where it is. So is a slot of more than
# 1048576 bytes (1 MiB), before more than that is read.
# With VELLCOPY_TERMINAL=1, Ctrl-X y also puts the slot on the clipboard of
# the terminal you type in (vellterm), over ssh too.
# On a host reached by ssh whose Host section at home gives it the reading
# channel, Ctrl-X p inserts the slot of the machine you sit at (vellfetch),
# with the same refusals; without one, the slot here. VELLCOPY_FETCH=0
# always takes the slot here, VELLCOPY_FETCH=1 always the one at home.

# Bindings are for a shell that edits lines. A ~/.bashrc that bash reads
# without a terminal (ssh host command, scp, rsync) would otherwise print
# readline's warnings for each of them.
[[ $- == *i* ]] || return 0

# The folder of the programs, with a slash at its end. An installed copy
# names its own install's bin/ here, so that it reaches those programs
# whatever PATH the shell has; empty, PATH finds them.
__vellcopy_bin=

# The line for a failed run: the shell's status 126 and 127 mean that the
# program was not there to run, and its own text names neither.
__vellcopy_failed() {
  if [ "$2" = 126 ] || [ "$2" = 127 ]; then
    printf 'vellcopy: %s konnte nicht gestartet werden\n' "$1" >&2
  else
    printf '%s\n' "$3" >&2
  fi
}

__vellcopy_copy_line() {
  local slot=${VELLCOPY_SLOT:-default} err status
  err=$(printf %s "$READLINE_LINE" | "${__vellcopy_bin}vellcopy" "$slot" 2>&1)
  status=$?
  if [ "$status" != 0 ]; then
    __vellcopy_failed vellcopy "$status" "$err"
  elif [ "${VELLCOPY_TERMINAL-}" = 1 ]; then
    err=$("${__vellcopy_bin}vellterm" "$slot" 2>&1)
    status=$?
    if [ "$status" = 0 ]; then
      printf "vellcopy: Befehlszeile in der Ablage '%s' gespeichert und ans Terminal gesendet\n" "$slot" >&2
    else
      __vellcopy_failed vellterm "$status" "$err"
    fi
  else
    printf "vellcopy: Befehlszeile in der Ablage '%s' gespeichert\n" "$slot" >&2
  fi
}

# The most that Ctrl-X p inserts at once. A slot may come from another
# host (a push), and read reads a pipe byte by byte: 64 MiB would hold the
# shell for a minute, for a command line no one could use.
__vellcopy_most=1048576

# Whether the slot's file is larger than the most, told by its size alone,
# before anything reads it: read would take a second even for the MiB past
# which it reads no further.
__vellcopy_oversized() {
  local path=/run/user/$UID/vellcopy/$1
  [[ $1 != */* ]] && [ -f "$path" ] && [ -n "$(find "$path" -prune -size +"$__vellcopy_most"c 2>/dev/null)" ]
}

# One run of vellpaste tells everything, so what is checked is what is
# inserted: its output, a NUL, its exit status, a NUL, its error line. Split
# at NUL bytes into __vellcopy_parts, that is two parts more than the slot
# alone gives. read keeps every byte only in the C locale. No more than one
# byte past the most is read, so a slot that grew since its size was looked
# at costs no more; vellpaste, cut off there, then fails on the broken pipe.
# The program is the first argument: vellpaste, or vellfetch for the slot
# at home, whose size nothing tells before it is read.
__vellcopy_read_slot() {
  local LC_ALL=C part
  __vellcopy_parts=()
  while IFS= read -r -d '' part; do
    __vellcopy_parts+=("$part")
  done < <({ err=$({ "${__vellcopy_bin}$1" "$2" 2>&4 3>&- 4>&- | head -c $((__vellcopy_most + 1)) >&3 3>&- 4>&-
                     exit "${PIPESTATUS[0]}"; } 4>&1); printf '\0%s\0%s' "$?" "$err"; } 3>&1)
  __vellcopy_parts+=("$part")
}

# Whether the slot read into __vellcopy_parts is larger than the most: its
# parts and the NUL bytes between them, counted in bytes.
__vellcopy_too_big() {
  local LC_ALL=C size=$((${#__vellcopy_parts[@]} - 3)) part
  for part in "${__vellcopy_parts[@]:0:${#__vellcopy_parts[@]}-2}"; do
    size=$((size + ${#part}))
  done
  [ "$size" -gt "$__vellcopy_most" ]
}

# Prints why the text may not be inserted, or nothing: the byte offset and
# the value of its first C1 control, or where the first invalid UTF-8 form
# starts. Counted in bytes, in the C locale; the longest start made only of
# ASCII, UTF-8 sequences other than C1, and lone bytes A0-FF (text in a
# legacy 8-bit encoding) ends right before a C1 control. An overlong form,
# a surrogate or a code point above U+10FFFF is known by its first two
# bytes; readline would take it as one character and write it out raw,
# C1 bytes and all.
__vellcopy_c1() {
  local LC_ALL=C text=$1 c=$'[\x80-\xbf]'
  local safe=$'^([\x01-\x7f]|\xc2[\xa0-\xbf]|[\xc3-\xdf]'$c$'|\xe0[\xa0-\xbf]'$c$'|[\xe1-\xec\xee\xef]'$c$c$'|\xed[\x80-\x9f]'$c$'|\xf0[\x90-\xbf]'$c$c$'|[\xf1-\xf3]'$c$c$c$'|\xf4[\x80-\x8f]'$c$c$'|[\xa0-\xff])*'
  local invalid=$'[\xc0\xc1\xf5-\xff]'$c$'|\xe0[\x80-\x9f]|\xed[\xa0-\xbf]|\xf0[\x80-\x8f]|\xf4[\x90-\xbf]'
  [[ $text =~ $safe ]]
  local at=${#BASH_REMATCH[0]} bad=${#text} form
  # The first match is the first place where the form stands, as each
  # form is two bytes and begins with a byte that only begins sequences.
  if [[ $text =~ $invalid ]]; then
    form=$BASH_REMATCH
    bad=${text%%"$form"*}
    bad=${#bad}
  fi
  if [ "$bad" -le "$at" ] && [ "$bad" -lt "${#text}" ]; then
    local first second
    printf -v first '%02X' "'${form:0:1}"
    printf -v second '%02X' "'${form:1:1}"
    printf 'an Byte %s kein gültiges UTF-8 (0x%s 0x%s)' "$bad" "$first" "$second"
    return 0
  fi
  [ "$at" -lt "${#text}" ] || return 0
  local byte
  printf -v byte '%02X' "'${text:at:1}"
  if [ "$at" -gt 0 ] && [ "${text:at-1:1}" = $'\xc2' ]; then
    printf 'an Byte %s das Steuerzeichen U+00%s' "$((at - 1))" "$byte"
  else
    printf 'an Byte %s das Steuerzeichen 0x%s' "$at" "$byte"
  fi
}

# The path of a slot, to look at before vellpaste opens it: vellpaste
# streams a named pipe until its writer ends, and the command line would
# wait for it. The store is /run/user/UID/vellcopy.
__vellcopy_special() {
  local path=/run/user/$UID/vellcopy/$1
  [[ $1 != */* ]] && [ ! -L "$path" ] && [ -e "$path" ] && [ ! -f "$path" ]
}

# The SSH_AUTH_SOCK whose channel home was found not to read: this shell
# then takes the slot here at once, rather than asking home on every paste
# again. A new login over ssh comes with a socket of its own.
__vellcopy_unread=

# Whether Ctrl-X p asks home first (VELLCOPY_FETCH: 1 always, 0 never,
# otherwise where a reading channel may exist). A shell without
# SSH_CONNECTION or SSH_AUTH_SOCK runs on the machine you sit at, or has no
# channel home at all; a host without vellfetch installed has none either.
__vellcopy_fetches() {
  case ${VELLCOPY_FETCH-} in
    0) return 1 ;;
    1) return 0 ;;
  esac
  [ -n "${SSH_CONNECTION-}" ] && [ -n "${SSH_AUTH_SOCK-}" ] && [ "$SSH_AUTH_SOCK" != "$__vellcopy_unread" ] &&
    command -v "${__vellcopy_bin}vellfetch" >/dev/null
}

__vellcopy_insert() {
  local slot=${VELLCOPY_SLOT:-default} text c1 __vellcopy_parts from=vellpaste count
  if __vellcopy_fetches; then
    __vellcopy_read_slot vellfetch "$slot"
    count=${#__vellcopy_parts[@]}
    # No reading channel: as if it had not been asked. Any other failure is
    # shown; the slot here would be another text than the one asked for.
    if [ "${VELLCOPY_FETCH-}" != 1 ] && [ "${__vellcopy_parts[count - 2]}" = 1 ] &&
      [[ ${__vellcopy_parts[count - 1]} == 'fetch: Kein Lesekanal nach Hause'* ]]; then
      __vellcopy_unread=$SSH_AUTH_SOCK
    else
      from=vellfetch
    fi
  fi
  if [ "$from" = vellpaste ]; then
    # Both looks are at the file of the slot here.
    if __vellcopy_special "$slot"; then
      printf "vellcopy: Die Ablage '%s' ist keine reguläre Datei; nichts eingefügt.\n" "$slot" >&2
      return
    fi
    if __vellcopy_oversized "$slot"; then
      printf "vellcopy: Die Ablage '%s' ist größer als %s Bytes; nichts eingefügt.\n" "$slot" "$__vellcopy_most" >&2
      return
    fi
    __vellcopy_read_slot vellpaste "$slot"
  fi
  count=${#__vellcopy_parts[@]}
  if __vellcopy_too_big; then
    printf "vellcopy: Die Ablage '%s' ist größer als %s Bytes; nichts eingefügt.\n" "$slot" "$__vellcopy_most" >&2
  elif [ "${__vellcopy_parts[count - 2]}" != 0 ]; then
    __vellcopy_failed "$from" "${__vellcopy_parts[count - 2]}" "${__vellcopy_parts[count - 1]}"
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
