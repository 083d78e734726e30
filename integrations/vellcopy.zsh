# zsh line-editor widgets on vellcopy slots.
#
# Load it from ~/.zshrc:
#   source /usr/local/share/vellcopy/vellcopy.zsh
#
#   Ctrl-X y   store the whole command line in the slot, without a line end
#   Ctrl-X p   insert the slot at the cursor, byte for byte
# Both work in emacs mode and in vi's insert and command modes (bindkey -v).
# The slot is $VELLCOPY_SLOT, or "default". To use other keys:
#   bindkey '^Y' vellcopy-copy-line
# With VELLCOPY_TERMINAL=1, Ctrl-X y also puts the slot on the clipboard of
# the terminal you type in (vellterm), over ssh too.
# On a host reached by ssh whose Host section at home gives it the reading
# channel, Ctrl-X p inserts the slot of the machine you sit at (vellfetch);
# without one, the slot here. VELLCOPY_FETCH=0 always takes the slot here,
# VELLCOPY_FETCH=1 always the one at home.

# The folder of the programs, with a slash at its end. An installed copy
# names its own install's bin/ here, so that it reaches those programs
# whatever PATH the shell has; empty, PATH finds them.
typeset -g __vellcopy_bin=

# The line for a failed run: the shell's status 126 and 127 mean that the
# program was not there to run, and its own text names neither.
__vellcopy_failed() {
  if (( $2 == 126 || $2 == 127 )); then
    zle -M "vellcopy: $1 konnte nicht gestartet werden"
  else
    zle -M "$3"
  fi
}

vellcopy-copy-line() {
  local slot=${VELLCOPY_SLOT:-default} err ran
  err=$(print -rn -- "$BUFFER" | "${__vellcopy_bin}vellcopy" "$slot" 2>&1)
  ran=$?
  if (( ran != 0 )); then
    __vellcopy_failed vellcopy $ran "$err"
  elif [[ ${VELLCOPY_TERMINAL-} != 1 ]]; then
    zle -M "vellcopy: Befehlszeile in der Ablage '$slot' gespeichert"
  else
    err=$("${__vellcopy_bin}vellterm" "$slot" 2>&1)
    ran=$?
    if (( ran == 0 )); then
      zle -M "vellcopy: Befehlszeile in der Ablage '$slot' gespeichert und ans Terminal gesendet"
    else
      __vellcopy_failed vellterm $ran "$err"
    fi
  fi
}

# The most that Ctrl-X p inserts at once: a slot may come from another host
# (a push), and a command line of 64 MiB would hold the shell for long and
# be of no use.
typeset -g __vellcopy_most=1048576

# The SSH_AUTH_SOCK whose channel home was found not to read: this shell
# then takes the slot here at once, rather than asking home on every paste
# again. A new login over ssh comes with a socket of its own.
typeset -g __vellcopy_unread=

# Whether Ctrl-X p asks home first (VELLCOPY_FETCH: 1 always, 0 never,
# otherwise where a reading channel may exist). A shell without
# SSH_CONNECTION or SSH_AUTH_SOCK runs on the machine you sit at, or has no
# channel home at all; a host without vellfetch installed has none either.
__vellcopy_fetches() {
  case ${VELLCOPY_FETCH-} in
    0) return 1 ;;
    1) return 0 ;;
  esac
  [[ -n ${SSH_CONNECTION-} && -n ${SSH_AUTH_SOCK-} && $SSH_AUTH_SOCK != "$__vellcopy_unread" ]] &&
    command -v "${__vellcopy_bin}vellfetch" >/dev/null
}

# The slot at home, in one run: nothing tells its size before it is read,
# and asking twice would cost the way home twice. What it wrote, no more
# than one byte past the most, then a NUL, its exit status, a NUL and its
# error line, which holds no NUL. Returns 1 when home has no reading
# channel for this host, and nothing was inserted or said.
__vellcopy_fetch() {
  local slot=$1 text ran err
  text=$({ err=$({ "${__vellcopy_bin}vellfetch" "$slot" 2>&4 3>&- 4>&- | head -c $((__vellcopy_most + 1)) >&3 3>&- 4>&-
                    exit ${pipestatus[1]}; } 4>&1); print -rn -- $'\0'"$?"$'\0'"$err"; } 3>&1)
  err=${text##*$'\0'}
  text=${text%$'\0'*}
  ran=${text##*$'\0'}
  text=${text%$'\0'*}
  # No reading channel: as if it had not been asked. Any other failure is
  # shown; the slot here would be another text than the one asked for.
  if [[ ${VELLCOPY_FETCH-} != 1 && $ran == 1 && $err == 'fetch: Kein Lesekanal nach Hause'* ]]; then
    __vellcopy_unread=$SSH_AUTH_SOCK
    return 1
  fi
  if () { setopt localoptions nomultibyte; (( ${#1} > __vellcopy_most )) } "$text"; then
    zle -M "vellcopy: Die Ablage '$slot' ist größer als $__vellcopy_most Bytes; nichts eingefügt."
  elif (( ran == 0 )); then
    LBUFFER+=$text
  elif (( ran == 126 || ran == 127 )); then
    __vellcopy_failed vellfetch $ran
  else
    zle -M "$err"
  fi
  return 0
}

vellcopy-insert() {
  local slot=${VELLCOPY_SLOT:-default} text ran
  if __vellcopy_fetches && __vellcopy_fetch "$slot"; then
    return
  fi
  # vellpaste streams a named pipe until its writer ends, and the command
  # line would wait for it; the store is /run/user/UID/vellcopy.
  local file=/run/user/$UID/vellcopy/$slot
  if [[ $slot != */* && ! -L $file && -e $file && ! -f $file ]]; then
    zle -M "vellcopy: Die Ablage '$slot' ist keine reguläre Datei; nichts eingefügt."
    return
  fi
  # Told by its size alone, before anything reads it: reading the MiB past
  # which it reads no further takes long on a busy machine.
  if [[ $slot != */* && -f $file && -n $(find "$file" -prune -size +${__vellcopy_most}c 2>/dev/null) ]]; then
    zle -M "vellcopy: Die Ablage '$slot' ist größer als $__vellcopy_most Bytes; nichts eingefügt."
    return
  fi
  # Command substitution drops final line ends; the marker keeps them. No
  # more than one byte past the most is read; vellpaste, cut off there,
  # fails on the broken pipe, so the size is looked at first.
  text=$("${__vellcopy_bin}vellpaste" "$slot" 2>/dev/null | head -c $((__vellcopy_most + 1))
         ran=${pipestatus[1]}; print -n x; exit $ran)
  ran=$?
  text=${text%x}
  if () { setopt localoptions nomultibyte; (( ${#1} > __vellcopy_most )) } "$text"; then
    zle -M "vellcopy: Die Ablage '$slot' ist größer als $__vellcopy_most Bytes; nichts eingefügt."
  elif (( ran == 0 )); then
    LBUFFER+=$text
  elif (( ran == 126 || ran == 127 )); then
    __vellcopy_failed vellpaste $ran
  else
    # Asked again only to show why; a failure costs nothing to repeat.
    zle -M "$("${__vellcopy_bin}vellpaste" "$slot" 2>&1 >/dev/null)"
  fi
}

zle -N vellcopy-copy-line
zle -N vellcopy-insert
# Each mode has its own keymap; a bare bindkey fills only the one in use.
() {
  local keymap
  for keymap in emacs viins vicmd; do
    bindkey -M $keymap '^Xy' vellcopy-copy-line
    bindkey -M $keymap '^Xp' vellcopy-insert
  done
}
