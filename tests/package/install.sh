#!/usr/bin/env bash
# A newcomer's first install: `make install PREFIX=$HOME/.local` from a copy
# of the source, as an unprivileged user with a fresh home. Every recipe is
# then loaded with the line the install printed, the way a user pastes it
# into the program's own start-up file, into the real Neovim, Vim, Emacs,
# tmux, bash, zsh and fish, and each shows it works; and systemd's user
# manager finds the unit. Programs that are missing are skipped with a note.
# Before that, root's `sudo make install` into /usr/local (a scratch one) in
# the same checkout, and in another one a user's install, root's, and the
# user's again: neither gets in the other's way. A prefix with a space, a
# quote and a $( in its name goes the same way, in a home of its own, and
# nothing of its name runs. At the end `make uninstall` stops and disables
# the units, leaves nothing of the project in ~/.local and names the lines
# the user added; each of them then starts its program silently.
# Usage: install.sh            (as root: it switches to a throwaway uid)
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
user_uid=4243

if [ "${1-}" != --as-user ] && [ "${1-}" != --as-root ]; then
  [ "$(id -u)" = 0 ] || { echo "install: skipped: switching to an unprivileged user needs root"; exit 0; }
  # World-readable, so the user can reach what lies below; the checkout may
  # sit under a home only root can enter, so the source goes along as a copy.
  base=$(mktemp -d /tmp/vellcopy-install-XXXXXX)
  chmod 0755 "$base"
  trap 'rm -rf "$base"' EXIT
  mkdir "$base/src" "$base/home" "$base/scratch"
  tar -C "$top" --exclude-vcs --exclude='./build' --exclude='./build-*' -cf - . | tar -C "$base/src" -xf - || exit 1
  chown -R "$user_uid:$user_uid" "$base/src" "$base/home" "$base/scratch"
  # A private mount namespace with a tmpfs over /run/user, so the caller's
  # own runtime directory is never seen; the user gets a fresh one.
  unshare --mount --propagation private -- bash -c '
    if [ -d /run/user ]; then mount -t tmpfs -o mode=0755 tmpfs /run/user
    else mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/user; fi || exit 1
    install -d -m 0700 -o "$1" -g "$1" "/run/user/$1" || exit 1
    # A user as the system knows one, with a name and a home.
    cp /etc/passwd /etc/group "$2/" && echo "newcomer:x:$1:$1::$2/home:/bin/bash" >> "$2/passwd" &&
      echo "newcomer:x:$1:" >> "$2/group" && mount --bind "$2/passwd" /etc/passwd && mount --bind "$2/group" /etc/group || exit 1
    exec bash "$2/src/tests/package/install.sh" --as-root "$2"
  ' bash "$user_uid" "$base"
  exit
fi

# The user, as a login gives one.
as_user() {
  setpriv --reuid="$user_uid" --regid="$user_uid" --clear-groups \
    env -i HOME="$base/home" USER=newcomer LOGNAME=newcomer TERM=xterm-256color LANG=C.UTF-8 \
      PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR="/run/user/$user_uid" "$@"
}

if [ "$1" = --as-root ]; then
  # Root's part, in the namespace: `sudo make install` as sudo runs it, into
  # a /usr/local of its own with the folders Debian has there.
  base=$2
  work=$base/root-work
  mkdir "$work"
  passed=0 failed=0
  . "$top/tests/package/harness.sh"
  as_root=(env -i HOME=/root USER=root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
  skeleton='/usr/local/bin /usr/local/lib /usr/local/sbin /usr/local/share /usr/local/share/man'
  in_scratch_usr_local() {
    unshare --mount --propagation private -- bash -c 'mount -t tmpfs tmpfs /usr/local && mkdir -p $1 && shift && exec "$@"' \
      bash "$skeleton" "$@"
  }
  # The second checkout is copied before any build, as the first one is.
  cp -a "$base/src" "$base/src-b" || exit 1

  # Installs, then uninstalls: what was there before stays, nothing else.
  root_installs_and_uninstalls() {
    in_scratch_usr_local "${as_root[@]}" bash -c '
      make -C "$1" install JOBS=4 > "$2/install.log" 2>&1 || { tail -n 20 "$2/install.log"; exit 1; }
      [ -x /usr/local/bin/vellcopy ] && [ -e /usr/local/lib/systemd/user/vellcopy-desktop.service ] ||
        { echo "not installed:"; find /usr/local; exit 1; }
      make -C "$1" uninstall > "$2/uninstall.log" 2>&1 || { cat "$2/uninstall.log"; exit 1; }
      left=$(find /usr/local -mindepth 1 | sort | tr "\n" " ")
      [ "$left" = "$3 " ] || { echo "/usr/local holds: $left"; exit 1; }' bash "$base/src" "$work" "$skeleton"
  }
  check "sudo make install into /usr/local, and sudo make uninstall leaves what was there" root_installs_and_uninstalls
  [ "$(stat -c %u "$base/src/build-prefix-usr-local")" = 0 ] || echo "note: root's install did not build in build-prefix-usr-local"

  # The other order: the user first, in a checkout of their own.
  user_then_root_then_user() {
    local prefix=$base/scratch/prefix-b
    as_user make -C "$base/src-b" install PREFIX="$prefix" JOBS=4 > "$work/b1.log" 2>&1 ||
      { echo "the user's install:"; tail -n 20 "$work/b1.log"; return 1; }
    in_scratch_usr_local "${as_root[@]}" make -C "$base/src-b" install JOBS=4 > "$work/b2.log" 2>&1 ||
      { echo "sudo make install after it:"; tail -n 20 "$work/b2.log"; return 1; }
    as_user make -C "$base/src-b" install PREFIX="$prefix" JOBS=4 > "$work/b3.log" 2>&1 ||
      { echo "the user's install after root's:"; tail -n 20 "$work/b3.log"; return 1; }
    as_user make -C "$base/src-b" uninstall PREFIX="$prefix" > "$work/b4.log" 2>&1 ||
      { echo "the user's uninstall:"; cat "$work/b4.log"; return 1; }
    [ ! -e "$prefix" ] || { echo "left behind:"; find "$prefix"; return 1; }
  }
  check "a user's make install, then sudo make install, then the user's again, in one checkout" user_then_root_then_user
  rm -rf "$base/src-b"
  exec setpriv --reuid="$user_uid" --regid="$user_uid" --clear-groups \
    env -i HOME="$base/home" USER=newcomer LOGNAME=newcomer TERM=xterm-256color LANG=C.UTF-8 \
      PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR="/run/user/$user_uid" \
      bash "$base/src/tests/package/install.sh" --as-user "$base" "$passed" "$failed"
fi

# From here on, as the user, running the copy of this script; root's
# checks are counted already.
base=$2
work=$base/scratch
passed=$3 failed=$4
. "$top/tests/package/harness.sh"
cd "$HOME"
prefix=$HOME/.local
log=$work/install.log

have() {
  command -v "$1" >/dev/null && return 0
  echo "note: $1 is not installed: not checked"
  return 1
}

# What the install printed for one part: the lines indented below its
# label, as they are to be pasted (from $printed_log, by default $log).
printed() {
  awk -v label="  $1," '/^  [^ ]/ { on = index($0, label) == 1; next } on && /^    / { sub(/^    /, ""); print }' "${printed_log:-$log}"
}
add_printed() {
  local lines
  lines=$(printed "$1")
  [ -n "$lines" ] || { echo "the install printed nothing for $1"; return 1; }
  mkdir -p "$(dirname "$2")" && printf '%s\n' "$lines" >> "$2"
}

slot_path=$XDG_RUNTIME_DIR/vellcopy
slot() { cat "$slot_path/${1:-default}" 2>/dev/null; }
store() { printf %s "$1" | "$prefix/bin/vellcopy" "${2:-default}"; }

# Polls for up to 10 s; the programs act some time after their keys arrive.
eventually() {
  local i
  for i in $(seq 100); do "$@" && return 0; sleep 0.1; done
  "$@"
}
slot_is() { [ "$(slot; echo x)" = "$1x" ]; }
file_is() { [ -e "$1" ] && [ "$(cat "$1"; echo x)" = "$2x" ]; }

# The prefix's own build, named as the Makefile names it.
build=$base/src/build-prefix$(printf %s "$prefix" | sed 's/-/--/g; s|/|-|g')
# A folder of the user's own that was there before, with a file of theirs.
mkdir -p "$prefix/bin" && echo mine > "$prefix/bin/mine"

installs() {
  make -C "$base/src" install PREFIX="$prefix" JOBS=4 >"$log" 2>&1 || { tail -n 20 "$log"; return 1; }
  # GoogleTest may be installed; an install builds the tests all the same never.
  grep -qx 'VELL_TESTS:BOOL=OFF' "$build/CMakeCache.txt" && [ ! -e "$build/tests" ] &&
    [ ! -e "$build/bench" ] || { echo "make install built more than it installs"; ls -d "$base"/src/build*; return 1; }
  [ -x "$prefix/bin/vellcopy" ] && [ -e "$prefix/share/vellcopy/vellcopy.fish" ] || { echo "nothing installed"; return 1; }
}
check "make install PREFIX=\$HOME/.local as an unprivileged user, after root's in the same checkout, building only what it installs" installs
[ -x "$prefix/bin/vellcopy" ] || { echo "install: $passed passed, $failed failed"; exit 1; }
sed -n '/^vellcopy is installed under/,/^$/p' "$log" | sed 's/^/        /'

# The start-up files a newcomer has after pasting the printed lines, in
# the current folder as the home. The shells get a prompt to wait for;
# fish no greeting.
writes_startup_files() {
  add_printed PATH .bashrc && add_printed PATH .zshenv || return 1
  # Debian's own ~/.bashrc for a new user, which loads bash-completion.
  [ ! -e /etc/skel/.bashrc ] || cat /etc/skel/.bashrc >> .bashrc
  echo "PS1='ready> '" >> .bashrc
  add_printed bash .bashrc || return 1
  echo "PROMPT='ready> '" >> .zshrc
  # Debian's zsh runs no compinit: the printed lines must.
  add_printed "zsh completion" .zshrc || return 1
  grep -qx 'autoload -Uz compinit && compinit' .zshrc || { echo "no compinit line for zsh completion"; return 1; }
  add_printed zsh .zshrc || return 1
  printf 'set -g fish_greeting\nfunction fish_prompt; echo "ready> "; end\n' > .config-fish-head
  mkdir -p .config/fish && mv .config-fish-head .config/fish/config.fish
  add_printed "PATH for fish" .config/fish/config.fish && add_printed fish .config/fish/config.fish || return 1
  add_printed Neovim .config/nvim/init.lua && add_printed Vim .vimrc &&
    add_printed Emacs .emacs.d/init.el && add_printed tmux .tmux.conf || return 1
  # Neither ~ nor a variable: the lines name the real folder, as Lua
  # writes it in single quotes.
  local lua_prefix=${prefix//\\/\\\\}
  grep -qF "dofile('${lua_prefix//\'/\\\'}/share/vellcopy/vellcopy.lua')" .config/nvim/init.lua ||
    { echo "the Neovim line does not name the installed recipe:"; cat .config/nvim/init.lua; return 1; }
}
check "the printed lines go into the start-up files" writes_startup_files

# The printed bash line in a bash without a terminal, as sshd runs a
# ~/.bashrc for `ssh host command` where it has no guard of its own.
bash_line_is_silent_without_a_terminal() {
  add_printed bash .bashrc-bare || return 1
  local said
  said=$(timeout 30 bash -c '. ~/.bashrc-bare; echo done' 2>&1 </dev/null)
  rm -f .bashrc-bare
  [ "$said" = done ] || { echo "bash -c with the printed line said: $said"; return 1; }
}
check "the printed bash line says nothing in a bash without a terminal" bash_line_is_silent_without_a_terminal

# Everything printed under the ~/.ssh/config heading, pasted whole, is ssh
# configuration: ssh takes it, with an agent of the user's own and without
# one, and says nothing. (No receiver runs here; the real ssh sessions are
# tests/blackbox/remote_test.cpp's.)
ssh_lines_are_config() {
  command -v ssh >/dev/null || { echo "note: ssh is not installed: not checked"; return 0; }
  # The reading lines go into a trusted host's own section, above the rest.
  mkdir -p -m 0700 .ssh && printf 'Host trusted.example\n' >> .ssh/config &&
    add_printed "Reading your local slots on a host you trust (vellfetch there)" .ssh/config &&
    add_printed "Slots pushed home from ssh sessions (vellterm on the remote host)" .ssh/config || return 1
  grep -q '^ForwardAgent /run/user/%i/vellcopy-receiver/fetch$' .ssh/config || { echo "no reading line among the printed ones:"; cat .ssh/config; return 1; }
  grep -q '^Match exec ' .ssh/config || { echo "no Match exec line among the printed ones:"; cat .ssh/config; return 1; }
  ssh_takes_its_config
}
ssh_takes_its_config() {
  [ -e .ssh/config ] || return 0
  command -v ssh >/dev/null || return 0
  local agent said
  for agent in none /nonexistent/agent; do
    if [ "$agent" = none ]; then
      said=$(env -u SSH_AUTH_SOCK ssh -F "$HOME/.ssh/config" -G example.invalid true 2>&1 >/dev/null)
    else
      said=$(SSH_AUTH_SOCK=$agent ssh -F "$HOME/.ssh/config" -G example.invalid true 2>&1 >/dev/null)
    fi && [ -z "$said" ] || { echo "ssh -G with the printed lines, agent $agent: $said"; cat .ssh/config; return 1; }
  done
}
check "the lines printed for ~/.ssh/config are ssh configuration, pasted whole" ssh_lines_are_config

# What sshd runs for `ssh host vellpaste NAME`: the login shell with -c,
# the PATH sshd gives, and no terminal. zsh reads ~/.zshenv, fish its
# config.fish.
ssh_command_finds_the_programs() {
  store over-ssh ssh-slot
  local shell said
  for shell in zsh fish; do
    command -v "$shell" >/dev/null || { echo "note: $shell is not installed: not checked"; continue; }
    said=$(env -i HOME="$HOME" USER="$USER" LOGNAME="$LOGNAME" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" \
             PATH=/usr/local/bin:/usr/bin:/bin:/usr/games timeout 30 "$shell" -c 'vellpaste ssh-slot' 2>&1 </dev/null)
    [ "$said" = over-ssh ] || { echo "$shell -c 'vellpaste ssh-slot' said: $said"; return 1; }
  done
}
check "zsh -c and fish -c find vellpaste by the printed PATH lines, as ssh host vellpaste runs them" ssh_command_finds_the_programs

# As a login shell would have it, with the PATH line the install printed.
export PATH="$prefix/bin:$PATH"

unit_is_found() {
  local unit=$prefix/share/systemd/user/vellcopy-desktop.service
  [ -e "$unit" ] || { echo "no unit at $unit"; ls -R "$prefix" | head -n 40; return 1; }
  systemd-analyze --user unit-paths | grep -qx "$(dirname "$unit")" ||
    { echo "$(dirname "$unit") is not among the user manager's unit paths:"; systemd-analyze --user unit-paths; return 1; }
  grep -qx "ExecStart=$prefix/libexec/vellcopy/vellcopy-desktop" "$unit" && [ -x "$prefix/libexec/vellcopy/vellcopy-desktop" ] ||
    { echo "the unit does not start the installed bridge"; return 1; }
  # Enabling by name finds it (offline: no user manager runs here).
  systemctl --user enable vellcopy-desktop >/dev/null 2>&1
  [ -L .config/systemd/user/graphical-session.target.wants/vellcopy-desktop.service ] ||
    { echo "systemctl --user enable vellcopy-desktop did not find the unit:"; systemctl --user enable vellcopy-desktop; return 1; }
}
if have systemd-analyze; then check "systemd's user manager finds the unit in ~/.local/share/systemd/user" unit_is_found; fi

printf 'one\ntwo\n' > text

neovim_loads() {
  timeout 30 nvim --headless -i NONE -c '2y +' -c 'qa!' text </dev/null >/dev/null 2>&1
  slot_is $'two\n' || { echo "\"+ yank stored: $(slot | od -c | head -n 3)"; return 1; }
  store xy
  timeout 30 nvim --headless -i NONE -c 'normal! gg$"+p' -c 'w! out' -c 'qa!' text </dev/null >/dev/null 2>&1
  file_is out $'onexy\ntwo\n' || { echo "\"+p gave: $(od -c out | head -n 3)"; return 1; }
}
if have nvim; then check "Neovim: ~/.config/nvim/init.lua loads the recipe, \"+y and \"+p go through the slot" neovim_loads; fi

vim_loads() {
  rm -f out
  timeout 30 vim --not-a-term -i NONE -c '1VellYank' -c 'qa!' text </dev/null >/dev/null 2>&1
  slot_is $'one\n' || { echo ":VellYank stored: $(slot | od -c | head -n 3)"; return 1; }
  store $'mid\n'
  timeout 30 vim --not-a-term -i NONE -c 'VellPut' -c 'w! out' -c 'qa!' text </dev/null >/dev/null 2>&1
  file_is out $'one\nmid\ntwo\n' || { echo ":VellPut gave: $(od -c out 2>&1 | head -n 3)"; return 1; }
}
if have vim; then check "Vim: ~/.vimrc loads the recipe, :VellYank and :VellPut go through the slot" vim_loads; fi

# One tmux server drives the interactive programs, each in a session of
# its own, as a terminal would.
drive() { tmux -S "$work/drive.sock" -f /dev/null "$@"; }
start() { drive new-session -d -x 120 -y 20 -s "$1" -c "$HOME" "$2"; }
shows() { drive capture-pane -p -t "$1" | grep -qF -- "$2"; }
line_is_empty() { [ "$(drive capture-pane -p -t "$1" | grep . | tail -n 1)" = 'ready>' ]; }
# The server ends with its last session; one that ends as the next check
# starts its own would take that client down with it. A session that
# lasts keeps the server up until the checks are done.
if have tmux; then drive new-session -d -s keep 'exec sleep 86400'; fi

emacs_loads() {
  store from-slot
  start emacs "emacs -nw --eval '(progn (kill-new \"emacs-kill\") (with-temp-file \"emacs.out\" (insert (format \"%s %s\" vellcopy-mode (current-kill 0)))) (kill-emacs 0))'"
  eventually test -e emacs.out
  # The kill went to the slot, and the yank took it back from there.
  [ "$(cat emacs.out 2>/dev/null)" = "t emacs-kill" ] && slot_is emacs-kill ||
    { echo "vellcopy-mode and the yank: '$(cat emacs.out 2>/dev/null)', slot '$(slot)'"; drive capture-pane -p -t emacs; return 1; }
  store from-slot
  start emacs2 "emacs -nw --eval '(progn (with-temp-file \"emacs2.out\" (insert (current-kill 0))) (kill-emacs 0))'"
  eventually test -e emacs2.out
  [ "$(cat emacs2.out 2>/dev/null)" = from-slot ] || { echo "a yank did not take the slot: '$(cat emacs2.out 2>/dev/null)'"; return 1; }
}
if have emacs && have tmux; then check "Emacs: the init file loads the recipe, kills and yanks meet the slot" emacs_loads; fi

# Ctrl-X y stores the typed line; Ctrl-X p inserts the slot, which runs on
# Enter. The session and its output file are named after the first word.
shell_bindings_work() {
  local shell=$1 command=$2
  start "$shell" "$command"
  eventually shows "$shell" 'ready>' || { echo "$shell shows no prompt:"; drive capture-pane -p -t "$shell"; return 1; }
  drive send-keys -t "$shell" -l "echo $shell-line"
  drive send-keys -t "$shell" C-x y
  eventually slot_is "echo $shell-line" || { echo "Ctrl-X y stored '$(slot)'"; drive capture-pane -p -t "$shell"; return 1; }
  drive send-keys -t "$shell" C-u
  eventually line_is_empty "$shell"
  store "echo pasted > $shell.out"
  drive send-keys -t "$shell" C-x p
  eventually shows "$shell" "ready> echo pasted > $shell.out"
  drive send-keys -t "$shell" Enter
  eventually file_is "$shell.out" $'pasted\n' || { echo "Ctrl-X p, Enter:"; drive capture-pane -p -t "$shell"; return 1; }
}
if have tmux && have bash; then check "bash: ~/.bashrc loads the recipe, Ctrl-X y and Ctrl-X p work" shell_bindings_work bash "bash -i"; fi
if have tmux && have zsh; then check "zsh: ~/.zshrc loads the recipe, Ctrl-X y and Ctrl-X p work" shell_bindings_work zsh "zsh -i"; fi
if have tmux && have fish; then check "fish: config.fish loads the recipe, Ctrl-X y and Ctrl-X p work" shell_bindings_work fish fish; fi

# The completions are found with the lines printed (zsh: the fpath line) or
# without any (bash and fish under ~/.local), and offer the slots there
# are; man finds the pages by the PATH line.
completions_found() {
  store x completion-slot
  local said
  if [ -e /usr/share/bash-completion/bash_completion ]; then
    said=$(timeout 30 bash -i -c '__load_completion vellpaste; complete -p vellpaste' 2>/dev/null </dev/null)
    [ "$said" = "complete -F _vellcopy_slots vellpaste" ] || { echo "bash completes vellpaste with: $said"; return 1; }
  else
    echo "note: bash-completion is not installed: the bash completion is not checked"
  fi
  if command -v zsh >/dev/null; then
    said=$(timeout 30 zsh -i -c 'print -r -- ${_comps[vellpaste]}' 2>&1 </dev/null)
    [ "$said" = _vellcopy ] || { echo "zsh completes vellpaste with '$said'"; return 1; }
  fi
  if command -v fish >/dev/null; then
    said=$(timeout 30 fish -c 'complete -C "vellpaste "' 2>&1 </dev/null)
    grep -q '^completion-slot' <<<"$said" || { echo "fish completes vellpaste with: $said"; return 1; }
  fi
  if command -v man >/dev/null; then
    man -w vellcopy | grep -qx "$prefix/share/man/man1/vellcopy.1.gz" &&
      man -L de -w vellcopy | grep -qx "$prefix/share/man/de/man1/vellcopy.1.gz" ||
      { echo "man finds: $(man -w vellcopy 2>&1) and $(man -L de -w vellcopy 2>&1)"; return 1; }
  fi
}
check "bash, zsh and fish find the completions, man the pages" completions_found

# prefix P types the slot into the pane, a copy-mode copy stores the
# selection: keys go through a client of the user's own tmux `$1`, attached
# as the session `$4` of the driving server, whose own prefix is off. The
# user's session `$2` shows copy-me and writes the first five bytes it takes
# into `$3`. The user's server is ended either way.
keys_reach_the_slot() {
  local inner=$1 session=$2 out=$3 client=$4
  drive set -g prefix None >/dev/null
  drive set -g prefix2 None >/dev/null
  start "$client" "env -u TMUX $inner attach -t $session"
  eventually shows "$client" copy-me ||
    { echo "the client shows:"; drive capture-pane -p -t "$client"; od -c "$out"; $inner kill-server; return 1; }
  store typed
  drive send-keys -t "$client" C-b P
  eventually file_is "$out" typed ||
    { echo "prefix P typed: '$(cat "$out")'"; drive capture-pane -p -t "$client"; $inner kill-server; return 1; }
  # One key at a time: keys that come faster than anyone types are taken
  # for a paste, which runs no binding.
  drive send-keys -t "$client" C-b [
  eventually test "$($inner display-message -p -t "$session" '#{pane_in_mode}')" = 1
  local key
  for key in Up Up Home C-Space End M-w; do drive send-keys -t "$client" "$key"; sleep 0.05; done
  eventually slot_is copy-me
  local copied; copied=$(slot)
  $inner kill-server
  [ "$copied" = copy-me ] || { echo "a copy-mode copy stored '$copied'"; return 1; }
}

# The pane takes five bytes as they come, so the slot needs no line end (a
# paste with one may first ask).
pane_command() { echo "echo copy-me; stty -icanon; head -c 5 > $1; exec cat > /dev/null"; }

tmux_loads() {
  local inner="tmux -S $work/user.sock"
  $inner new-session -d -x 100 -y 15 -s user -c "$HOME" "$(pane_command tmux.out)"
  keys_reach_the_slot "$inner" user tmux.out client
}
if have tmux; then check "tmux: ~/.tmux.conf loads the recipe, prefix P and a copy-mode copy go through the slot" tmux_loads; fi

# A tmux server keeps the environment it started with: one started from a
# login whose PATH lacks ~/.local/bin (as one started before the install
# has it) loads ~/.tmux.conf with source-file, as a user does after adding
# the printed line, and its keys reach the installed programs all the same.
tmux_server_without_the_path() {
  local inner="tmux -S $work/early.sock"
  env PATH=/usr/bin:/bin $inner -f /dev/null new-session -d -x 100 -y 15 -s early -c "$HOME" "$(pane_command early.out)"
  $inner show-environment -g PATH | grep -q "$prefix/bin" && { echo "the server's PATH has the prefix"; $inner kill-server; return 1; }
  $inner source-file "$HOME/.tmux.conf" || { $inner kill-server; return 1; }
  keys_reach_the_slot "$inner" early early.out early
}
if have tmux; then check "tmux: a server whose PATH lacks ~/.local/bin reaches the installed programs" tmux_server_without_the_path; fi
# The README's way to find a tmux server that does not answer: its process
# is named `tmux: server`, so `ps -C tmux` misses it.
tmux_server_is_found() {
  local pid said
  pid=$(drive display-message -p '#{pid}') || return 1
  said=$(ps -o pid,stat,args -p "$(pgrep -d, -u "$USER" tmux)")
  awk -v pid="$pid" '$1 == pid { found = 1 } END { exit !found }' <<<"$said" ||
    { echo "server $pid is not among:"; echo "$said"; return 1; }
}
if have tmux && have pgrep; then check "ps -o pid,stat,args -p \"\$(pgrep -d, -u \"\$USER\" tmux)\" shows the tmux server" tmux_server_is_found; fi

# Each printed line where what it loads is gone, as after make uninstall
# or on a machine without vellcopy: its program starts as without it,
# with nothing said, and a shell's first command sees status 0. The
# shells get a terminal, as at a login; Emacs loads the init file as its
# start does; tmux sources ~/.tmux.conf as a new server does.
starts_silently() {
  local said
  if command -v bash >/dev/null; then
    said=$(timeout 30 script -qec "bash -i -c 'echo status \$?'" /dev/null </dev/null 2>&1)
    [ "$said" = $'status 0\r' ] || { echo "bash at its start: $said"; return 1; }
  fi
  if command -v zsh >/dev/null; then
    said=$(timeout 30 script -qec "zsh -i -c 'echo status \$?'" /dev/null </dev/null 2>&1)
    [ "$said" = $'status 0\r' ] || { echo "zsh at its start: $said"; return 1; }
  fi
  if command -v fish >/dev/null; then
    said=$(timeout 30 script -qec "fish -c 'echo status \$status'" /dev/null </dev/null 2>&1)
    [ "$said" = $'status 0\r' ] || { echo "fish at its start: $said"; return 1; }
  fi
  if command -v nvim >/dev/null; then
    said=$(timeout 30 nvim --headless -i NONE -c 'qa!' </dev/null 2>&1) && [ -z "$said" ] ||
      { echo "Neovim at its start: $said"; return 1; }
  fi
  if command -v vim >/dev/null; then
    # Vim shows its messages on the screen only: the last one is kept.
    rm -f vim-errors
    timeout 30 vim --not-a-term -i NONE -c 'call writefile([v:errmsg], "vim-errors")' -c 'qa!' </dev/null >/dev/null 2>&1 &&
      file_is vim-errors $'\n' || { echo "Vim at its start: $(cat vim-errors 2>&1)"; return 1; }
  fi
  if command -v emacs >/dev/null; then
    said=$(timeout 30 emacs --batch -Q -l "$HOME/.emacs.d/init.el" 2>&1 </dev/null) && [ -z "$said" ] ||
      { echo "Emacs at its start: $said"; return 1; }
  fi
  ssh_takes_its_config || return 1
  if command -v tmux >/dev/null; then
    local server="tmux -S $work/silent.sock"
    $server -f /dev/null new-session -d 'exec sleep 60' || return 1
    said=$($server source-file "$HOME/.tmux.conf" 2>&1) && [ -z "$said" ] ||
      { echo "tmux, sourcing ~/.tmux.conf: $said"; $server kill-server; return 1; }
    $server kill-server
  fi
}

# A prefix with a space, a quote and a $( in it, end to end: the install,
# each printed line pasted into the start-up files of a home of its own,
# the programs and the units it loads, and its uninstall. Nothing of the
# name ever runs: no marker appears anywhere.
odd_prefix="$work/odd dir/it's \$(touch marker)"
odd_home=$work/odd-home
odd_log=$work/odd-install.log
# Runs a check as the user of that home, with that prefix and no other
# on PATH.
in_odd_home() {
  (export HOME=$odd_home PATH="$odd_prefix/bin:/usr/local/bin:/usr/bin:/bin"
   prefix=$odd_prefix printed_log=$odd_log
   cd "$HOME" && "$@")
}
no_marker() {
  local found
  found=$({ find "$base" -name marker; ls -d /marker; } 2>/dev/null)
  [ -z "$found" ] || { echo "a name ran as a command: $found"; return 1; }
}
odd_installs() {
  make -C "$base/src" install PREFIX="$odd_prefix" JOBS=4 >"$odd_log" 2>&1 || { tail -n 20 "$odd_log"; return 1; }
  [ -x "$odd_prefix/bin/vellcopy" ] || { echo "nothing installed in $odd_prefix"; return 1; }
  mkdir -p "$odd_home" && cp text "$odd_home/" || return 1
  in_odd_home writes_startup_files || return 1
  in_odd_home add_printed "bash completion" .bashrc && in_odd_home add_printed "fish completion" .config/fish/config.fish &&
    no_marker
}
odd_units_verify() {
  command -v systemd-analyze >/dev/null || { echo "note: systemd-analyze is not installed: not checked"; return 0; }
  local said units=$odd_prefix/share/systemd/user
  said=$(systemd-analyze --user verify "$units"/vellcopy-*.service "$units"/vellcopy-receiver.socket 2>&1) && [ -z "$said" ] ||
    { echo "$said"; grep -h ExecStart "$units"/*.service; return 1; }
}
if have tmux; then
  check "make install PREFIX=\"…/odd dir/it's \$(touch marker)\" installs and prints lines that run nothing" odd_installs
  if [ -x "$odd_prefix/bin/vellcopy" ]; then
    check "that prefix: its user units name the installed programs, as systemd reads them" odd_units_verify
    check "that prefix: the PATH lines find vellpaste for zsh -c and fish -c" in_odd_home ssh_command_finds_the_programs
    if have nvim; then check "that prefix: Neovim loads the recipe by the printed line" in_odd_home neovim_loads; fi
    if have vim; then check "that prefix: Vim loads the recipe by the printed line" in_odd_home vim_loads; fi
    if have emacs; then check "that prefix: Emacs loads the recipe by the printed line" in_odd_home emacs_loads; fi
    if have bash; then check "that prefix: bash loads the recipe by the printed line" in_odd_home shell_bindings_work odd-bash "bash -i"; fi
    if have zsh; then check "that prefix: zsh loads the recipe by the printed line" in_odd_home shell_bindings_work odd-zsh "zsh -i"; fi
    if have fish; then check "that prefix: fish loads the recipe by the printed line" in_odd_home shell_bindings_work odd-fish fish; fi
    check "that prefix: bash, zsh and fish find the completions by the printed lines" in_odd_home completions_found
    check "that prefix: tmux loads the recipe by the printed line" in_odd_home tmux_loads
    odd_uninstalls() {
      make -C "$base/src" uninstall PREFIX="$odd_prefix" >"$work/odd-uninstall.log" 2>&1 || { cat "$work/odd-uninstall.log"; return 1; }
      [ ! -e "$odd_prefix" ] || { echo "left in $odd_prefix:"; find "$odd_prefix"; return 1; }
    }
    check "that prefix: make uninstall removes it all" odd_uninstalls
    check "that prefix: after make uninstall, each printed line starts its program silently, with status 0" in_odd_home starts_silently
    check "that prefix: nothing of its name ran" no_marker
  fi
fi

drive kill-server 2>/dev/null

# A second prefix from the same checkout, then `make uninstall` for each:
# each removes what went into its own prefix, and nothing that was there
# before or is another program's. (Later checks go above this one: nothing
# is installed after it.)
uninstalls() {
  local other=$work/other-prefix records
  make -C "$base/src" install PREFIX="$other" JOBS=4 >"$work/other.log" 2>&1 || { tail -n 20 "$work/other.log"; return 1; }
  records=$(cat "$build/installed-files.txt" "$build/installed-dirs.txt") || return 1
  # A user manager that answers, as in a login session (none runs here):
  # it loads each unit from the prefix and records what it is asked; a
  # disable goes on to systemctl itself, which works offline.
  local stub=$work/manager calls=$work/manager/calls real_systemctl
  real_systemctl=$(command -v systemctl) || real_systemctl=false
  mkdir -p "$stub" && cat > "$stub/systemctl" <<EOF || return 1
#!/bin/sh
printf '%s\n' "\$*" >> '$calls'
[ "\$1" = --user ] && shift
for name; do :; done
case \$1 in
  show-environment|daemon-reload) exit 0 ;;
  show) printf '%s\n' '$prefix/share/systemd/user/'"\$name" ;;
  disable) exec '$real_systemctl' --user disable "\$name" >/dev/null 2>&1 ;;
  *) exit 1 ;;
esac
EOF
  chmod +x "$stub/systemctl"
  PATH="$stub:$PATH" make -C "$base/src" uninstall PREFIX="$prefix" >"$work/uninstall.log" 2>&1 || { cat "$work/uninstall.log"; return 1; }
  # Sockets before the services they start; then the manager forgets them.
  local asked
  asked=$(grep -v -e '^--user show ' -e '^--user show-environment$' "$calls" | tr '\n' ' ')
  [ "$asked" = "--user disable --now -- vellcopy-receiver.socket --user disable --now -- vellcopy-desktop.service --user disable --now -- vellcopy-receiver.service --user daemon-reload " ] &&
    grep -qx -- '-- Stopped and disabled: vellcopy-desktop.service' "$work/uninstall.log" ||
    { echo "the user manager was asked: $asked"; cat "$work/uninstall.log"; return 1; }
  [ ! -e .config/systemd/user/graphical-session.target.wants/vellcopy-desktop.service ] ||
    { echo "vellcopy-desktop is still enabled"; return 1; }
  # It names each line that went into a file, below that file's name, as
  # the install printed it, and none of the commands run once.
  local part
  for part in Neovim Vim Emacs bash zsh "zsh completion" fish tmux "Slots pushed home from ssh sessions (vellterm on the remote host)" PATH "PATH for fish"; do
    [ -n "$(printed "$part")" ] && [ "$(printed_log=$work/uninstall.log printed "$part")" = "$(printed "$part")" ] ||
      { echo "make uninstall names for $part: $(printed_log=$work/uninstall.log printed "$part")"; cat "$work/uninstall.log"; return 1; }
  done
  grep -q 'remove those you added from the files named:$' "$work/uninstall.log" && ! grep -q 'systemctl --user enable' "$work/uninstall.log" ||
    { cat "$work/uninstall.log"; return 1; }
  local path left=
  while IFS= read -r path; do
    # A folder the install made stays only while it holds another program's files.
    if [ -d "$path" ] && [ -z "$(ls -A "$path")" ]; then left+=" $path/"
    elif [ -f "$path" ] || [ -L "$path" ]; then left+=" $path"; fi
  done <<<"$records"
  [ -z "$left" ] || { echo "left behind:$left"; return 1; }
  # fish made completions of its own from the manual pages it found: its
  # files, which it makes anew.
  left=$(find "$prefix" -iname '*vell*' -not -path "$prefix/share/fish/generated_completions/*")
  [ -z "$left" ] || { echo "of the project, left in $prefix:"; echo "$left"; return 1; }
  file_is "$prefix/bin/mine" $'mine\n' || { echo "the user's own file in $prefix/bin is gone"; return 1; }
  [ -x "$other/bin/vellcopy" ] || { echo "the uninstall took the other prefix's files too"; return 1; }
  make -C "$base/src" uninstall PREFIX="$other" >"$work/uninstall.log" 2>&1 || { cat "$work/uninstall.log"; return 1; }
  [ ! -e "$other" ] || { echo "left in the other prefix:"; find "$other"; return 1; }
  # Nothing is recorded any more: a second uninstall says so and fails.
  ! make -C "$base/src" uninstall PREFIX="$prefix" >"$work/uninstall.log" 2>&1 &&
    grep -q "nothing was installed into $prefix" "$work/uninstall.log" ||
    { echo "a second uninstall:"; cat "$work/uninstall.log"; return 1; }
}
check "make uninstall PREFIX=\$HOME/.local stops and disables the units, leaves nothing of the project, names the lines added, and the other prefix's install stays until its own" uninstalls
check "after make uninstall, each printed line starts its program silently, with status 0" starts_silently

echo "install: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
