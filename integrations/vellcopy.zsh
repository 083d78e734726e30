# zsh line-editor widgets on vellcopy slots.
#
# Load it from ~/.zshrc:
#   source /usr/local/share/vellcopy/vellcopy.zsh
#
#   Ctrl-X y   store the whole command line in the slot, without a line end
#   Ctrl-X p   insert the slot at the cursor, byte for byte
# The slot is $VELLCOPY_SLOT, or "default". To use other keys:
#   bindkey '^Y' vellcopy-copy-line

vellcopy-copy-line() {
  local err
  if err=$(print -rn -- "$BUFFER" | vellcopy "${VELLCOPY_SLOT:-default}" 2>&1); then
    zle -M "vellcopy: command line stored in ${VELLCOPY_SLOT:-default}"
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
bindkey '^Xy' vellcopy-copy-line
bindkey '^Xp' vellcopy-insert
