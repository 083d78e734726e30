# Ends an install by printing, for the prefix it went to, the line that
# loads each recipe and what else that prefix needs: the folder names are
# real, since Neovim's dofile and Emacs' load do not expand ~. Staged
# installs (DESTDIR, as for the packages) are not where anything runs.
#
# Each line is safe in start-up files shared with machines that have no
# vellcopy, or after `make uninstall`: it loads its recipe only where that
# is there, silently and with status 0 otherwise. The prefix is quoted as
# each language writes a string, so a space, a quote or a $( in it is only
# a name. The lines that go into a file are kept, when VELL_LINES_FILE
# names where, for the uninstall to name them again.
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

# sh, bash and zsh: single quotes, each ' closed, escaped and reopened.
function(sh_word out value)
  string(REPLACE "'" "'\\''" value "${value}")
  set(${out} "'${value}'" PARENT_SCOPE)
endfunction()
# fish and Lua: single quotes, in which \\ stands for \ and \' for '.
function(backslash_word out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "'" "\\'" value "${value}")
  set(${out} "'${value}'" PARENT_SCOPE)
endfunction()
# Vim: single quotes, '' for one.
function(vim_word out value)
  string(REPLACE "'" "''" value "${value}")
  set(${out} "'${value}'" PARENT_SCOPE)
endfunction()
# Emacs Lisp: double quotes; load passes the name through
# substitute-in-file-name, where $$ is a plain $.
function(elisp_word out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "$" "$$" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
# tmux: its single quotes as in sh; source-file hands the name to glob(3),
# where a backslash makes * ? [ and itself plain.
function(tmux_word out value)
  foreach(special "\\" "*" "?" "[")
    string(REPLACE "${special}" "\\${special}" value "${value}")
  endforeach()
  sh_word(word "${value}")
  set(${out} "${word}" PARENT_SCOPE)
endfunction()

foreach(recipe lua vim el bash zsh fish tmux.conf)
  set(file "${recipes}/vellcopy.${recipe}")
  string(REPLACE "." "_" key "${recipe}")
  sh_word(sh_${key} "${file}")
  backslash_word(bs_${key} "${file}")
  vim_word(vim_${key} "${file}")
  elisp_word(elisp_${key} "${file}")
  tmux_word(tmux_${key} "${file}")
endforeach()
if(IS_ABSOLUTE "${VELL_BINDIR}")
  set(bin "${VELL_BINDIR}")
else()
  set(bin "${prefix}/${VELL_BINDIR}")
endif()
sh_word(sh_bin "${bin}")
backslash_word(fish_bin "${bin}")

# The text printed, and the part of it that goes into files, kept for the
# uninstall: an entry is its label, then its lines indented below it.
set(text "
vellcopy is installed under ${prefix}. To use each part, add the lines
below its name to the file named there:

")
set(kept "")
function(entry lines)
  set(text "${text}${lines}" PARENT_SCOPE)
  set(kept "${kept}${lines}" PARENT_SCOPE)
endfunction()

entry("  Neovim, ~/.config/nvim/init.lua:
    if vim.fn.filereadable(${bs_lua}) == 1 then dofile(${bs_lua}) end
  Vim, ~/.vimrc:
    if filereadable(${vim_vim}) | execute 'source' fnameescape(${vim_vim}) | endif
  Emacs, your init file (~/.emacs.d/init.el):
    (when (load ${elisp_el} t) (vellcopy-mode 1))
  bash, ~/.bashrc:
    if [ -r ${sh_bash} ]; then source ${sh_bash}; fi
")
# bash-completion looks in the user's data folder (~/.local/share) and in
# XDG_DATA_DIRS, by default /usr/local/share and /usr/share.
if(NOT (standard OR prefix STREQUAL home_local))
  sh_word(completion "${share}/bash-completion/completions/vellcopy")
  entry("  bash completion, ~/.bashrc:
    if [ -r ${completion} ]; then source ${completion}; fi
")
endif()
entry("  zsh, ~/.zshrc:
    if [ -r ${sh_zsh} ]; then source ${sh_zsh}; fi
")
# zsh searches site-functions under /usr/local, and its distribution's own
# folder under /usr, by itself. Completion itself needs compinit, which
# Debian's /etc/zsh/zshrc runs only on Ubuntu: a ~/.zshrc made from these
# lines alone must run it, after the fpath line. A second run, where a
# framework ran it already, only costs its start-up. A folder in fpath
# that is not there costs nothing.
if(standard)
  entry("  zsh completion, ~/.zshrc, unless a line there runs compinit already (Debian runs none for you):
    autoload -Uz compinit && compinit
")
else()
  sh_word(functions "${prefix}/${VELL_ZSH_COMPLETION_DIR}")
  entry("  zsh completion, ~/.zshrc (the compinit line unless a later one runs it; Debian runs none for you):
    fpath=(${functions} $fpath)
    autoload -Uz compinit && compinit
")
endif()
entry("  fish, ~/.config/fish/config.fish:
    if test -r ${bs_fish}; source ${bs_fish}; end
")
# fish searches its user's data folder (~/.local/share) and its own prefix
# by itself, any other share/ only when XDG_DATA_DIRS names it.
if(NOT (prefix STREQUAL "/usr" OR prefix STREQUAL home_local))
  backslash_word(completions "${share}/fish/vendor_completions.d")
  backslash_word(functions "${share}/fish/vendor_functions.d")
  entry("  fish completion, ~/.config/fish/config.fish:
    set -a fish_complete_path ${completions}
    set -a fish_function_path ${functions}
")
endif()
entry("  tmux, ~/.tmux.conf:
    source-file -q ${tmux_tmux_conf}
")
set(unit_found ON)
if(NOT standard)
  if(NOT prefix STREQUAL home_local)
    set(unit_found OFF)
  elseif(NOT "$ENV{XDG_DATA_HOME}" STREQUAL "" AND NOT "$ENV{XDG_DATA_HOME}" STREQUAL "${home_local}/share")
    set(unit_found OFF)
  endif()
endif()
set(units "${prefix}/${VELL_USER_UNIT_DIR}")
sh_word(desktop_unit "${units}/vellcopy-desktop.service")
sh_word(receiver_service "${units}/vellcopy-receiver.service")
sh_word(receiver_socket_unit "${units}/vellcopy-receiver.socket")
if(NOT VELL_DESKTOP_BRIDGE)
  # Built without the desktop's libraries: there is no bridge to enable.
elseif(unit_found)
  string(APPEND text "  The desktop clipboard, once, in a shell:
    systemctl --user daemon-reload && systemctl --user enable --now vellcopy-desktop
")
else()
  string(APPEND text "  The desktop clipboard, once, in a shell (the user manager does not search this prefix):
    systemctl --user enable --now ${desktop_unit}
")
endif()
# Pushes from ssh sessions: the lines for ~/.ssh/config and the receiver
# that takes them, whose units are found as the desktop bridge's is. ssh
# expands %i itself, to the uid of the user it runs as.
#
# ssh forwards an agent only when it has one of its own at start, and
# forwards the one ForwardAgent names then: a user without an agent needs
# IdentityAgent, read by every ssh whatever the login (a console, sway from
# a tty, su -). The environment.d line printed before reached only what the
# user manager starts, and showed every program there an agent that holds
# no keys, one not there at all while the receiver is stopped. A user with
# an agent keeps it:
# the test on SSH_AUTH_SOCK, unquoted so that it holds in fish too, takes
# any agent there for theirs. Where the push socket is not there (no
# receiver, or one stopped, whose socket unit removes it), neither block
# changes anything: a ForwardAgent path that is not there would be named on
# every ssh, and an IdentityAgent that is not there is as none. Each exec
# costs a run of the user's shell (docs/performance.md). Every line is ssh
# config, the notes comments, so that the block pastes whole.
set(receiver_socket "/run/user/%i/vellcopy-receiver")
# Reading is for the hosts the user names, one by one: a line in such a
# host's own section, which ssh reads before the Match lines for every
# host (it takes the first ForwardAgent that names a path), so that those
# never allow a read. docs/remote.md weighs what such a host may then do.
entry("  Reading your local slots on a host you trust (vellfetch there), in that host's own Host section of ~/.ssh/config, above the Match lines below; these lines ALLOW READING all your slots from that host:
    # vellcopy: this host may read your slots while you are logged in there, root on it too.
    ForwardAgent ${receiver_socket}/fetch
    # A trusted host you forward your own agent to: ForwardAgent ${receiver_socket}/fetch-agent instead.
")
entry("  Slots pushed home from ssh sessions (vellterm on the remote host), at the end of ~/.ssh/config:
    # vellcopy: where its receiver runs, each session gets it as the agent; without an
    # agent of your own, ssh also asks it for keys, finds none, and uses your key files.
    Match exec \"test -S ${receiver_socket}/push\"
      ForwardAgent ${receiver_socket}/push
    Match !exec \"printenv SSH_AUTH_SOCK\"
      IdentityAgent ${receiver_socket}/push
    # A host you forward your own agent to: ForwardAgent ${receiver_socket}/agent in its Host section, above these lines.
")
string(APPEND text "  and the receiver, once, in a shell:
")
# Its sockets start it; outside the folders the user manager searches, the
# service has to be linked for them to find it.
if(unit_found)
  string(APPEND text "    systemctl --user daemon-reload && systemctl --user enable --now vellcopy-receiver.socket
")
else()
  string(APPEND text "    systemctl --user link ${receiver_service} && systemctl --user enable --now ${receiver_socket_unit}
")
endif()
# sshd gives a command it runs /usr/local/bin:/usr/bin:/bin, and a login
# adds ~/.local/bin to interactive shells only. fish reads config.fish for
# `fish -c` too, so that is where its line goes; fish_add_path came with 3.2
# and passes over a folder that is not there.
if(NOT standard)
  entry("  PATH, at the top of ~/.bashrc, above any early return (zsh: ~/.zshenv), so that ssh host vellpaste finds it:
    PATH=${sh_bin}:\"$PATH\"
  PATH for fish, ~/.config/fish/config.fish, outside any `if status is-interactive` (fish before 3.2: set -gx PATH ${fish_bin} $PATH):
    fish_add_path ${fish_bin}
")
endif()
# The shell that ran the install has the PATH it had before: a ~/.local/bin
# made by this install is added by Debian's ~/.profile only at the next
# login, and the lines above only in a new shell. Its login shell is the
# best guess at which one it is.
string(REPLACE ":" ";" searched "$ENV{PATH}")
list(FIND searched "${bin}" at)
list(FIND searched "${bin}/" at_slash)
if(at EQUAL -1 AND at_slash EQUAL -1)
  get_filename_component(shell "$ENV{SHELL}" NAME)
  if(shell MATCHES "^fish$")
    set(line "set -gx PATH ${fish_bin} $PATH")
  else()
    set(line "export PATH=${sh_bin}:\"$PATH\"")
  endif()
  string(APPEND text "  The shell you ran make install in, whose PATH does not have ${bin} yet (or open a new login shell):
    ${line}
")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${text}")
if(NOT "$ENV{VELL_LINES_FILE}" STREQUAL "")
  file(WRITE "$ENV{VELL_LINES_FILE}" "${kept}")
endif()
