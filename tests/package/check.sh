#!/usr/bin/env bash
# What a user meets outside the programs: the install layout, the manual
# pages, the Debian package with lintian, one version everywhere, and
# release artifacts that rebuild bit for bit.
# Usage: check.sh BUILD_DIR DEB_BUILD_DIR VERSION
set -uo pipefail
build=$1 deb_build=$2 version=$3
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
. "$top/tests/package/harness.sh"

manual_renders_cleanly() {
  for page in "$top"/man/*.1 "$top"/man/de/*.1; do
    [ -z "$(groff -man -ww -z "$page" 2>&1)" ] || { groff -man -ww -z "$page"; return 1; }
  done
}
check "manual pages render without warnings" manual_renders_cleanly

install_layout() {
  cmake --install "$build" --prefix "$work/prefix" >/dev/null || return 1
  for file in bin/vellcopy bin/vellpaste share/man/man1/vellcopy.1.gz share/man/man1/vellpaste.1.gz \
              share/bash-completion/completions/vellcopy share/bash-completion/completions/vellpaste \
              share/zsh/site-functions/_vellcopy share/fish/vendor_completions.d/vellpaste.fish \
              share/fish/vendor_functions.d/__vellcopy_slots.fish share/man/de/man1/vellcopy.1.gz \
              share/man/de/man1/vellpaste.1.gz share/doc/vellcopy/LICENSE \
              bin/vellterm share/man/man1/vellterm.1.gz share/man/de/man1/vellterm.1.gz \
              bin/vellfetch share/man/man1/vellfetch.1.gz share/man/de/man1/vellfetch.1.gz \
              share/bash-completion/completions/vellterm share/fish/vendor_completions.d/vellterm.fish \
              libexec/vellcopy/vellcopy-desktop share/systemd/user/vellcopy-desktop.service \
              libexec/vellcopy/vellcopy-receiver share/systemd/user/vellcopy-receiver.service \
              share/systemd/user/vellcopy-receiver.socket; do
    [ -e "$work/prefix/$file" ] || { echo "missing $file"; return 1; }
  done
  grep -qx "ExecStart=$work/prefix/libexec/vellcopy/vellcopy-desktop" "$work/prefix/share/systemd/user/vellcopy-desktop.service" ||
    { echo "the user unit does not start the installed bridge"; return 1; }
  # Each recipe is installed as it stands, but for the one line that names
  # the programs' folder in the prefix; every recipe that runs a program has it.
  local changed named=0
  for recipe in "$top"/integrations/*; do
    cmp -s "$recipe" "$work/prefix/share/vellcopy/${recipe##*/}" && continue
    changed=$(diff "$recipe" "$work/prefix/share/vellcopy/${recipe##*/}")
    [ "$(grep -c '^[<>]' <<<"$changed")" = 2 ] && grep '^>' <<<"$changed" | grep -qF "$work/prefix/bin/" ||
      { echo "${recipe##*/} is installed changed otherwise: $changed"; return 1; }
    named=$((named + 1))
  done
  [ "$named" = 7 ] || { echo "$named recipes name the installed programs, not 7"; return 1; }
  # Debian's own files belong in the .deb only.
  for file in share/lintian share/doc/vellcopy/changelog.Debian.gz share/doc/vellcopy/copyright; do
    [ ! -e "$work/prefix/$file" ] || { echo "$file is in a plain install"; return 1; }
  done
}
check "install puts programs, manual pages, completions and recipes in place" install_layout

# systemd reads the unit as it would for `systemctl --user enable`; a user
# manager needs a runtime directory, a scratch one here. Warnings count.
user_unit_verifies() {
  command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed: not checked"; return 0; }
  mkdir -p "$work/xdg-runtime" && chmod 0700 "$work/xdg-runtime"
  local said
  said=$(XDG_RUNTIME_DIR=$work/xdg-runtime systemd-analyze --user verify \
           "$work/prefix/share/systemd/user/vellcopy-desktop.service" 2>&1) || { echo "$said"; return 1; }
  [ -z "$said" ] || { echo "$said"; return 1; }
}
check "systemd accepts the desktop bridge's user unit" user_unit_verifies

# What a machine with only cmake, make and g++ gets: GoogleTest is hidden
# from the build, which must still configure, build and install everything.
install_without_gtest() {
  cmake -S "$top" -B "$work/bare" -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null &&
    cmake --build "$work/bare" -j "$(nproc)" >/dev/null &&
    cmake --install "$work/bare" --prefix "$work/bare-prefix" >/dev/null || return 1
  [ ! -e "$work/bare/tests" ] || { echo "tests were configured without GoogleTest"; return 1; }
  for file in bin/vellcopy bin/vellpaste share/man/man1/vellpaste.1.gz share/man/de/man1/vellpaste.1.gz \
              share/bash-completion/completions/vellcopy share/vellcopy/vellcopy.lua bin/vellterm bin/vellfetch; do
    [ -e "$work/bare-prefix/$file" ] || { echo "missing $file"; return 1; }
  done
  # A refused name fails before anything on disk is looked at.
  [ "$("$work/bare-prefix/bin/vellcopy" "" 2>&1 </dev/null)" = "copy: Der Ablagename darf nicht leer sein." ]
}
check "install works without GoogleTest" install_without_gtest

# Without the desktop's development packages (pkg-config finds none of
# them), the other programs build and install as before, and one line says
# what was left out and which packages bring it in.
install_without_desktop_libraries() {
  local said
  said=$(PKG_CONFIG_LIBDIR=$work/nowhere cmake -S "$top" -B "$work/plain" -DCMAKE_BUILD_TYPE=Release -DVELL_TESTS=OFF \
           -DVELL_BENCH=OFF 2>&1) || { echo "$said"; return 1; }
  [ "$(echo "$said" | grep -ci 'desktop')" = 1 ] || { echo "$said"; return 1; }
  echo "$said" | grep -qx -- "-- Desktop bridge left out, for want of Wayland (libwayland-dev) and X11 (libxcb1-dev, libxcb-xfixes0-dev)" ||
    { echo "$said"; return 1; }
  cmake --build "$work/plain" -j "$(nproc)" >/dev/null && cmake --install "$work/plain" --prefix "$work/plain-prefix" >/dev/null ||
    return 1
  for file in bin/vellcopy bin/vellpaste bin/vellterm bin/vellfetch libexec/vellcopy/vellcopy-receiver; do
    [ -e "$work/plain-prefix/$file" ] || { echo "missing $file"; return 1; }
  done
  for file in libexec/vellcopy/vellcopy-desktop lib/systemd/user/vellcopy-desktop.service; do
    [ ! -e "$work/plain-prefix/$file" ] || { echo "$file installed without the bridge"; return 1; }
  done
}
check "install works without the desktop's development packages" install_without_desktop_libraries

man_finds_the_page() {
  MANPATH="$work/prefix/share/man" MANWIDTH=80 man vellcopy 2>/dev/null | grep -q "vellcopy - store standard input" &&
  MANPATH="$work/prefix/share/man" MANWIDTH=80 man vellpaste 2>/dev/null | grep -q "vellpaste - write a named, private slot" &&
  MANPATH="$work/prefix/share/man" MANWIDTH=80 man vellterm 2>/dev/null | grep -q "vellterm - put a slot on the clipboard" &&
  MANPATH="$work/prefix/share/man" MANWIDTH=80 man vellfetch 2>/dev/null | grep -q "vellfetch - write a slot of the machine you sit at"
}
check "man shows the installed pages" man_finds_the_page

man_speaks_german() {
  local how=(env LANG=de_DE.UTF-8)
  if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    echo "no de_DE.UTF-8 locale here: checked with man -L de"; how=(env LANG=C.UTF-8 man -L de)
  else
    how+=(man)
  fi
  for page in vellcopy vellpaste vellterm vellfetch; do
    MANPATH="$work/prefix/share/man" MANWIDTH=80 "${how[@]}" "$page" 2>/dev/null | grep -q "^BEZEICHNUNG" ||
      { echo "$page: no German page"; return 1; }
  done
  MANPATH="$work/prefix/share/man" MANWIDTH=80 "${how[@]}" vellpaste 2>/dev/null |
    grep -q "ist zugleich die Standardausgabe"
}
check "man shows the German pages for a German locale" man_speaks_german

deb=$(ls "$deb_build"/vellcopy_*.deb 2>/dev/null | head -n 1)
deb_installs() {
  [ -n "$deb" ] || { echo "no package in $deb_build"; return 1; }
  local root="$work/root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  # The scratch root has no libc6 or libraries: the Depends line is checked below.
  dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless --force-depends -i "$deb" || return 1
  for file in usr/bin/vellcopy usr/bin/vellpaste usr/bin/vellterm usr/share/man/man1/vellcopy.1.gz \
              usr/share/man/man1/vellterm.1.gz usr/share/man/de/man1/vellterm.1.gz \
              usr/bin/vellfetch usr/share/man/man1/vellfetch.1.gz usr/share/man/de/man1/vellfetch.1.gz \
              usr/share/bash-completion/completions/vellterm usr/share/fish/vendor_completions.d/vellterm.fish \
              usr/share/bash-completion/completions/vellpaste usr/share/zsh/vendor-completions/_vellcopy \
              usr/share/doc/vellcopy/copyright usr/share/doc/vellcopy/changelog.Debian.gz \
              usr/share/lintian/overrides/vellcopy usr/share/man/de/man1/vellpaste.1.gz \
              usr/share/vellcopy/vellcopy.lua usr/share/vellcopy/vellcopy.el \
              usr/libexec/vellcopy/vellcopy-desktop usr/lib/systemd/user/vellcopy-desktop.service \
              usr/libexec/vellcopy/vellcopy-receiver usr/lib/systemd/user/vellcopy-receiver.service \
              usr/lib/systemd/user/vellcopy-receiver.socket; do
    [ -e "$root/$file" ] || { echo "missing $file"; return 1; }
  done
  grep -qx "ExecStart=/usr/libexec/vellcopy/vellcopy-desktop" "$root/usr/lib/systemd/user/vellcopy-desktop.service" ||
    { echo "the packaged user unit does not start /usr/libexec/vellcopy/vellcopy-desktop"; return 1; }
  # The desktop bridge starts no clipboard tools; it needs the libraries
  # of both desktop protocols, and says so.
  [ -z "$(dpkg-deb -f "$deb" Suggests)" ] || { echo "the package still suggests $(dpkg-deb -f "$deb" Suggests)"; return 1; }
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for library in libc6 libwayland-client0 libxcb1 libxcb-xfixes0; do
    echo "$depends" | grep -Eq "(^|, )$library( |,|\$)" || { echo "the package does not depend on $library: $depends"; return 1; }
  done
  # One blank starts a continuation line; two make apt show it verbatim.
  local description
  description=$(dpkg-deb -f "$deb" Description)
  ! grep -q '^  ' <<<"$description" || { echo "the Description has lines shown verbatim:"; printf '%s\n' "$description"; return 1; }
  grep -q '^License: MIT$' "$root/usr/share/doc/vellcopy/copyright" || { echo "copyright names no MIT license"; return 1; }
}
check "the .deb installs with dpkg -i" deb_installs

lintian_has_no_errors() {
  command -v lintian >/dev/null || { echo "lintian not installed: not checked"; return 0; }
  lintian_reports_no_errors "$deb"
}
check "lintian reports no errors" lintian_has_no_errors

# The version is written once, in CMakeLists.txt; the rest must agree.
one_version() {
  [ "$(sed -n 's/^project(vellcopy VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")" = "$version" ] ||
    { echo "project() does not say $version"; return 1; }
  # grep reads each page to its end: one that stopped at the header would
  # leave zcat to die of SIGPIPE on a page longer than a pipe holds, and
  # pipefail would count that against the page.
  for page in vellcopy vellpaste vellterm vellfetch; do
    for dir in man1 de/man1; do
      zcat "$work/prefix/share/man/$dir/$page.1.gz" | grep "^\.TH .* \"vellcopy $version\"" >/dev/null ||
        { echo "$dir/$page.1: header is not vellcopy $version"; return 1; }
    done
  done
  head -n 1 "$top/packaging/changelog.Debian" | grep -q "^vellcopy ($version-1) " ||
    { echo "packaging/changelog.Debian: top entry is not $version-1"; return 1; }
  head -n 1 "$top/packaging/changelog.rpm" | grep -q "^\* .* - $version-1\$" ||
    { echo "packaging/changelog.rpm: top entry is not $version-1"; return 1; }
  grep -qx "pkgver=$version" "$top/packaging/arch/PKGBUILD" || { echo "packaging/arch/PKGBUILD: pkgver is not $version"; return 1; }
  [ -e "$deb_build/vellcopy_${version}-1_amd64.deb" ] || { echo "no vellcopy_${version}-1_amd64.deb"; return 1; }
  local stray
  stray=$(cd "$top" && grep -Hon 'vellcopy[-_][0-9][0-9.]*[0-9]' README.md CONTRIBUTING.md docs/*.md |
             grep -v "vellcopy[-_]$version\$" || true)
  [ -z "$stray" ] || { echo "the documentation names another version:"; echo "$stray"; return 1; }
}
check "one version in CMakeLists.txt, manual pages, changelogs, PKGBUILD, package and documentation" one_version

# Shows what differs between two builds of an artifact.
show_difference() {
  if command -v diffoscope >/dev/null; then
    diffoscope "$1" "$2" | head -n 60
    return
  fi
  echo "(diffoscope is not installed; differing members:)"
  local a=$work/diff-a b=$work/diff-b
  rm -rf "$a" "$b" && mkdir -p "$a" "$b"
  case $1 in
    *.deb) for side in a b; do
             local file=$1 dir=$a; [ $side = b ] && file=$2 dir=$b
             (cd "$dir" && ar x "$file" && mkdir data control && tar xf data.tar.* -C data && tar xf control.tar.* -C control)
             ar tv "$file" | sed "s/^/$side: /"
             tar tvf "$dir"/data.tar.* | sed "s/^/$side: /"
           done ;;
    *) tar xzf "$1" -C "$a"; tar xzf "$2" -C "$b"
       tar tvzf "$1" | sed 's/^/a: /' | head -n 20; tar tvzf "$2" | sed 's/^/b: /' | head -n 20 ;;
  esac
  diff -r "$a" "$b" | head -n 20
}

# Two fresh clones of the last commit at different paths must give the same
# bytes: the .deb and the source tarball.
reproducible_artifacts() {
  git -C "$top" rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: not checked"; return 0; }
  git -C "$top" diff --quiet HEAD -- || echo "note: uncommitted changes are not part of this check"
  local a=$work/repro/a/vellcopy b=$work/repro/elsewhere/deeper/vellcopy
  for clone in "$a" "$b"; do
    git clone -q "$top" "$clone" && env -u SOURCE_DATE_EPOCH make -C "$clone" deb dist release >"$clone.log" 2>&1 ||
      { echo "building in $clone failed:"; tail -n 20 "$clone.log"; return 1; }
  done
  local deb=vellcopy_${version}-1_amd64.deb tarball=vellcopy-${version}.tar.gz status=0
  cmp "$a/build-deb/$deb" "$b/build-deb/$deb" || { show_difference "$a/build-deb/$deb" "$b/build-deb/$deb"; status=1; }
  cmp "$a/build-dist/$tarball" "$b/build-dist/$tarball" ||
    { show_difference "$a/build-dist/$tarball" "$b/build-dist/$tarball"; status=1; }
  (cd "$a/build-dist" && sha256sum -c --quiet SHA256SUMS) || status=1
  # Every release file, for every architecture.
  local file
  for file in SHA256SUMS $(cut -d' ' -f3 "$a/build-release/SHA256SUMS"); do
    cmp "$a/build-release/$file" "$b/build-release/$file" ||
      { show_difference "$a/build-release/$file" "$b/build-release/$file"; status=1; }
  done
  cp "$a/build-release/SHA256SUMS" "$work/release-sums"
  sha256sum "$a/build-deb/$deb" "$b/build-deb/$deb" "$a/build-dist/$tarball" "$b/build-dist/$tarball" |
    sed "s|$work/repro/||" >"$work/sums"
  return $status
}
check "the .deb, the source tarball and the release files rebuild bit for bit" reproducible_artifacts
[ -e "$work/sums" ] && sed 's/^/        /' "$work/sums"
[ -e "$work/release-sums" ] && (cd "$work/repro/a/vellcopy/build-release" && ls -l --time-style=+ $(cut -d' ' -f3 SHA256SUMS) |
  awk '{ print $5, $7 }' | paste -d' ' - SHA256SUMS | awk '{ print "        " $2 "  " $3 "  " $1 " bytes" }')

# The tarball alone, with no git history, builds and passes the tests, and
# gives the same package as the clones did: what a user checking a release
# does.
tarball_builds_and_tests() {
  local tarball=$work/repro/a/vellcopy/build-dist/vellcopy-${version}.tar.gz
  [ -e "$tarball" ] || { echo "no tarball (see above)"; return 0; }
  mkdir -p "$work/unpacked" && tar xzf "$tarball" -C "$work/unpacked" || return 1
  local tree=$work/unpacked/vellcopy-${version}
  [ ! -e "$tree/.git" ] || { echo "the tarball holds a git repository"; return 1; }
  make -C "$tree" check-plain >"$work/unpacked.log" 2>&1 || { tail -n 30 "$work/unpacked.log"; return 1; }
  grep "tests passed" "$work/unpacked.log"
  local deb=vellcopy_${version}-1_amd64.deb
  env -u SOURCE_DATE_EPOCH make -C "$tree" deb >"$work/unpacked-deb.log" 2>&1 || { tail -n 20 "$work/unpacked-deb.log"; return 1; }
  cmp "$tree/build-deb/$deb" "$work/repro/a/vellcopy/build-deb/$deb" ||
    { show_difference "$tree/build-deb/$deb" "$work/repro/a/vellcopy/build-deb/$deb"; return 1; }
}
check "the unpacked tarball builds, passes the tests and rebuilds the same .deb" tarball_builds_and_tests

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
