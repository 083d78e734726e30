#!/usr/bin/env bash
# The release files of one version, for each architecture: a tarball of
# the programs (static, but for the desktop bridge, which needs the
# desktop's shared libraries) with everything a plain install holds, the .deb and
# the .rpm; and one SHA256SUMS for all of them. What goes in is what
# `cmake --install` puts in place, so a new program, page or file is in
# every artifact without being named here.
# Usage: release.sh OUT_DIR VERSION SOURCE_TARBALL ARCH... (ARCH: x86_64 or aarch64)
# SOURCE_DATE_EPOCH must be set (the Makefile sets it).
set -euo pipefail
out=$1 version=$2 source=$3
shift 3
: "${SOURCE_DATE_EPOCH:?}"
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/vellcopy[-_]* "$out/PKGBUILD" "$out/SHA256SUMS"

for arch in "$@"; do
  case $arch in
    x86_64) cross=() ;;
    aarch64) cross=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/aarch64-linux-gnu.cmake") ;;
    *) echo "release: no build for $arch" >&2; exit 2 ;;
  esac
  common=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVELL_TESTS=OFF -DVELL_BENCH=OFF -DVELL_DESKTOP=ON
          "${cross[@]}")
  build=$out/build-$arch deb_build=$out/build-$arch-deb
  # zsh's site-functions is where Fedora, openSUSE and a plain /usr/local
  # install look; vendor-completions is Debian's own.
  cmake -S "$top" -B "$build" "${common[@]}" -DVELL_ZSH_COMPLETION_DIR=share/zsh/site-functions >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  (cd "$build" && cpack -G RPM >/dev/null)
  cmake -S "$top" -B "$deb_build" "${common[@]}" -DVELL_DEB=ON >/dev/null
  cmake --build "$deb_build" -j "$jobs" >/dev/null
  (cd "$deb_build" && cpack -G DEB >/dev/null)
  cp "$build"/vellcopy-"$version"-1.*.rpm "$deb_build"/vellcopy_"$version"-1_*.deb "$out/"

  # The tarball holds the /usr tree of an install at its top, so that it
  # unpacks into any prefix and puts nothing beside what an install has:
  # the README goes with the license, in the prefix's documentation.
  name=vellcopy-$version-$arch-linux
  stage=$out/stage-$arch
  rm -rf "$stage"
  DESTDIR=$stage cmake --install "$build" --strip >/dev/null
  mkdir "$stage/$name"
  mv "$stage"/usr/* "$stage/$name/"
  cp "$top/README.md" "$stage/$name/share/doc/vellcopy/"
  # An install's recipes name its bin/ folder; the tarball's prefix is
  # whatever it is unpacked into, so its recipes find the programs on PATH,
  # as they do in the source tree.
  for recipe in "$stage/$name"/share/vellcopy/*; do
    cp "$top/integrations/${recipe##*/}" "$recipe"
  done
  [ -e "$stage/$name/share/doc/vellcopy/LICENSE" ] || { echo "release: the install holds no LICENSE" >&2; exit 1; }
  tar -C "$stage" --sort=name --format=gnu --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
      --numeric-owner --mode=u+rw,go-w,a+rX -cf - "$name" | gzip -9n > "$out/$name.tar.gz"
done
# The source tarball too, and the PKGBUILD that builds it, with the
# checksum of that tarball, which the one in the tree cannot hold.
cp "$source" "$out/"
sum=$(sha256sum < "$source" | cut -d' ' -f1)
sed "s/^sha256sums=.*/sha256sums=('$sum')/" "$top/packaging/arch/PKGBUILD" > "$out/PKGBUILD"
grep -qx "sha256sums=('$sum')" "$out/PKGBUILD" || { echo "release: packaging/arch/PKGBUILD has no sha256sums line" >&2; exit 1; }
cd "$out"
sha256sum PKGBUILD vellcopy[-_]* > SHA256SUMS
cat SHA256SUMS
