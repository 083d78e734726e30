#!/usr/bin/env bash
# Runs makepkg on a PKGBUILD (packaging/arch/PKGBUILD unless named; the
# released one holds the tarball's checksum) with the source tarball beside it,
# in a folder under /tmp, and puts the package in OUT_DIR. makepkg refuses
# to run as root, so as root it runs as a throwaway unprivileged uid, which
# must not need to reach the checkout (it may be under a home only root
# can enter). --nodeps: Debian's makepkg has no pacman database to ask.
# Usage: build.sh OUT_DIR TARBALL [PKGBUILD]
set -euo pipefail
out=$1 tarball=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
pkgbuild=${3:-$top/packaging/arch/PKGBUILD}
builder_uid=4242
work=$(mktemp -d /tmp/vellcopy-makepkg-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$pkgbuild" "$work/PKGBUILD"
cp "$tarball" "$work/"
run=()
# makepkg insists on finding pacman as it starts, even with --nodeps, which
# never calls it; Debian's makepkg comes without.
path=$PATH
if ! command -v pacman >/dev/null; then
  mkdir "$work/bin"
  printf '#!/bin/sh\necho "pacman: not on this system" >&2\nexit 1\n' > "$work/bin/pacman"
  chmod 755 "$work/bin/pacman"
  path=$work/bin:$PATH
fi
if [ "$(id -u)" = 0 ]; then
  chown -R "$builder_uid:$builder_uid" "$work"
  run=(setpriv --reuid="$builder_uid" --regid="$builder_uid" --clear-groups)
fi
(cd "$work" && env HOME="$work" PATH="$path" MAKEFLAGS="-j$(nproc)" "${run[@]}" makepkg --nodeps --noconfirm --nocolor -f) >"$work.log" 2>&1 ||
  { cat "$work.log"; rm -f "$work.log"; exit 1; }
rm -f "$work.log"
mkdir -p "$out"
cp "$work"/vellcopy-*.pkg.tar.* "$out/"
ls "$out"/vellcopy-*.pkg.tar.*
