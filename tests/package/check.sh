#!/usr/bin/env bash
# What a user meets outside the programs: the install layout, the manual
# pages, and the Debian package with lintian.
# Usage: check.sh BUILD_DIR DEB_BUILD_DIR
set -uo pipefail
build=$1 deb_build=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() {
  local what=$1; shift
  if "$@" >"$work/out" 2>&1; then
    passed=$((passed + 1)); echo "ok      $what"
  else
    failed=$((failed + 1)); echo "FAILED  $what"; sed 's/^/        /' "$work/out" | head -n 30
  fi
}

manual_renders_cleanly() {
  for page in "$top"/man/*.1; do
    [ -z "$(groff -man -ww -z "$page" 2>&1)" ] || { groff -man -ww -z "$page"; return 1; }
  done
}
check "manual pages render without warnings" manual_renders_cleanly

install_layout() {
  cmake --install "$build" --prefix "$work/prefix" >/dev/null || return 1
  for file in bin/vellcopy bin/vellpaste share/man/man1/vellcopy.1.gz share/man/man1/vellpaste.1.gz \
              share/bash-completion/completions/vellcopy share/bash-completion/completions/vellpaste \
              share/zsh/site-functions/_vellcopy share/fish/vendor_completions.d/vellpaste.fish \
              share/fish/vendor_functions.d/__vellcopy_slots.fish; do
    [ -e "$work/prefix/$file" ] || { echo "missing $file"; return 1; }
  done
}
check "install puts programs, manual pages and completions in place" install_layout

man_finds_the_page() {
  MANPATH="$work/prefix/share/man" MANWIDTH=80 man vellcopy 2>/dev/null | grep -q "vellcopy - store standard input" &&
  MANPATH="$work/prefix/share/man" MANWIDTH=80 man vellpaste 2>/dev/null | grep -q "vellpaste - write a named, private slot"
}
check "man shows the installed pages" man_finds_the_page

deb=$(ls "$deb_build"/vellcopy_*.deb 2>/dev/null | head -n 1)
deb_installs() {
  [ -n "$deb" ] || { echo "no package in $deb_build"; return 1; }
  local root="$work/root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless -i "$deb" || return 1
  for file in usr/bin/vellcopy usr/bin/vellpaste usr/share/man/man1/vellcopy.1.gz \
              usr/share/bash-completion/completions/vellpaste usr/share/zsh/vendor-completions/_vellcopy \
              usr/share/doc/vellcopy/copyright usr/share/doc/vellcopy/changelog.Debian.gz; do
    [ -e "$root/$file" ] || { echo "missing $file"; return 1; }
  done
}
check "the .deb installs with dpkg -i" deb_installs

lintian_has_no_errors() {
  command -v lintian >/dev/null || { echo "lintian not installed: not checked"; return 0; }
  lintian --allow-root "$deb" | tee /dev/stderr | grep -q '^E:' && return 1
  return 0
}
check "lintian reports no errors" lintian_has_no_errors

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
