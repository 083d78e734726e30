# Ends an install by printing, for the prefix it went to, the line that
# loads each recipe and what else that prefix needs: the folder names are
# real, since Neovim's dofile and Emacs' load do not expand ~. Staged
# installs (DESTDIR, as for the packages) are not where anything runs.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
include("${CMAKE_CURRENT_LIST_DIR}/user_unit_dir.cmake")
set(prefix "${VELL_PREFIX}")
set(share "${prefix}/${VELL_DATADIR}")
set(recipes "${share}/vellcopy")
set(home_local "$ENV{HOME}/.local")
set(standard OFF)
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
  set(standard ON)
endif()

set(text "
vellcopy is installed under ${prefix}. To use each part, add the lines
below its name to the file named there:

  Neovim, ~/.config/nvim/init.lua:
    dofile('${recipes}/vellcopy.lua')
  Vim, ~/.vimrc:
    source ${recipes}/vellcopy.vim
  Emacs, your init file (~/.emacs.d/init.el):
    (load \"${recipes}/vellcopy.el\") (vellcopy-mode 1)
  bash, ~/.bashrc:
    source ${recipes}/vellcopy.bash
")
# bash-completion looks in the user's data folder (~/.local/share) and in
# XDG_DATA_DIRS, by default /usr/local/share and /usr/share.
if(NOT (standard OR prefix STREQUAL home_local))
  string(APPEND text "  bash completion, ~/.bashrc:
    source ${share}/bash-completion/completions/vellcopy
")
endif()
string(APPEND text "  zsh, ~/.zshrc:
    source ${recipes}/vellcopy.zsh
")
# zsh searches site-functions under /usr/local, and its distribution's own
# folder under /usr, by itself. Completion itself needs compinit, which
# Debian's /etc/zsh/zshrc runs only on Ubuntu: a ~/.zshrc made from these
# lines alone must run it, after the fpath line. A second run, where a
# framework ran it already, only costs its start-up.
if(standard)
  string(APPEND text "  zsh completion, ~/.zshrc, unless a line there runs compinit already (Debian runs none for you):
    autoload -Uz compinit && compinit
")
else()
  string(APPEND text "  zsh completion, ~/.zshrc (the compinit line unless a later one runs it; Debian runs none for you):
    fpath=(${prefix}/${VELL_ZSH_COMPLETION_DIR} $fpath)
    autoload -Uz compinit && compinit
")
endif()
string(APPEND text "  fish, ~/.config/fish/config.fish:
    source ${recipes}/vellcopy.fish
")
# fish searches its user's data folder (~/.local/share) and its own prefix
# by itself, any other share/ only when XDG_DATA_DIRS names it.
if(NOT (prefix STREQUAL "/usr" OR prefix STREQUAL home_local))
  string(APPEND text "  fish completion, ~/.config/fish/config.fish:
    set -a fish_complete_path ${share}/fish/vendor_completions.d
    set -a fish_function_path ${share}/fish/vendor_functions.d
")
endif()
string(APPEND text "  tmux, ~/.tmux.conf:
    source-file ${recipes}/vellcopy.tmux.conf
")
set(unit_found ON)
if(NOT standard)
  if(NOT prefix STREQUAL home_local)
    set(unit_found OFF)
  elseif(NOT "$ENV{XDG_DATA_HOME}" STREQUAL "" AND NOT "$ENV{XDG_DATA_HOME}" STREQUAL "${home_local}/share")
    set(unit_found OFF)
  endif()
endif()
if(NOT VELL_DESKTOP_BRIDGE)
  # Built without the desktop's libraries: there is no bridge to enable.
elseif(unit_found)
  string(APPEND text "  The desktop clipboard, once, in a shell:
    systemctl --user daemon-reload && systemctl --user enable --now vellcopy-desktop
")
else()
  string(APPEND text "  The desktop clipboard, once, in a shell (the user manager does not search this prefix):
    systemctl --user enable --now ${prefix}/${VELL_USER_UNIT_DIR}/vellcopy-desktop.service
")
endif()
# sshd gives a command it runs /usr/local/bin:/usr/bin:/bin, and a login
# adds ~/.local/bin to interactive shells only. fish reads config.fish for
# `fish -c` too, so that is where its line goes; fish_add_path came with 3.2.
if(NOT standard)
  string(APPEND text "  PATH, at the top of ~/.bashrc, above any early return (zsh: ~/.zshenv), so that ssh host vellpaste finds it:
    PATH=\"${prefix}/${VELL_BINDIR}:$PATH\"
  PATH for fish, ~/.config/fish/config.fish, outside any `if status is-interactive` (fish before 3.2: set -gx PATH ${prefix}/${VELL_BINDIR} $PATH):
    fish_add_path ${prefix}/${VELL_BINDIR}
")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${text}")
