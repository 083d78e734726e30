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

vellcopy-copy-line() {
  local slot=${VELLCOPY_SLOT:-default} err
  if ! err=$(print -rn -- "$BUFFER" | vellcopy "$slot" 2>&1); then
    zle -M "$err"
  elif [[ ${VELLCOPY_TERMINAL-} != 1 ]]; then
    zle -M "vellcopy: Befehlszeile in der Ablage '$slot' gespeichert"
  elif err=$(vellterm "$slot" 2>&1); then
    zle -M "vellcopy: Befehlszeile in der Ablage '$slot' gespeichert und ans Terminal gesendet"
  else
    zle -M "$err"
  fi
}

vellcopy-insert() {
  local text
  # Command substitution drops final line ends; the marker keeps them.
  if text=$(vellpaste "${VELLCOPY_SLOT:-default}" 2>/dev/null && print -n x); then
    LBUFFER+=${text%x}
  else
    # Asked again only to show why; a failure costs nothing to repeat.
    zle -M "$(vellpaste "${VELLCOPY_SLOT:-default}" 2>&1 >/dev/null)"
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
