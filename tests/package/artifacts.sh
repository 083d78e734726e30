#!/usr/bin/env bash
# The packages for other distributions and the release files: the .rpm
# (rpmlint, an install into a scratch root that works), the Arch package
# (the .deb's files), the released PKGBUILD's checksum, and the release tarballs
# (what an install holds, for the architecture they are named for).
# Usage: artifacts.sh DEB_BUILD_DIR RPM_BUILD_DIR RELEASE_DIR VERSION
set -uo pipefail
deb_build=$1 rpm_build=$2 release=$3 version=$4
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
passed=0 failed=0
. "$top/tests/package/harness.sh"

deb=$deb_build/vellcopy_${version}-1_amd64.deb
rpm=$rpm_build/vellcopy-${version}-1.x86_64.rpm

# The .deb's files, less what only a .deb has (Debian's changelog,
# copyright and lintian override), and zsh's folder under one name:
# Debian's own vendor-completions is site-functions elsewhere.
deb_files() {
  dpkg-deb --fsys-tarfile "$1" | tar t | sed 's|^\./||; s|/$||' | grep -v '^$' |
    grep -Ev '^usr/share/(doc/vellcopy/(changelog\.Debian\.gz|copyright)|lintian(/.*)?)$' |
    sed 's|^usr/share/zsh/vendor-completions|usr/share/zsh/site-functions|' | LC_ALL=C sort
}
# Files only, as a package that owns no shared folder lists them.
files_only() { awk -v root="$1" '{ if (system("test -d \"" root "/" $0 "\"") != 0) print }'; }

rpmlint_has_no_errors() {
  [ -e "$rpm" ] || { echo "no $rpm"; return 1; }
  rpmlint_reports_no_errors "$rpm"
}
check "rpmlint reports no errors" rpmlint_has_no_errors

# Installed into a scratch root, the programs work there: one copy and
# paste, in a private mount namespace with a tmpfs over /run/user.
rpm_installs() {
  local root=$work/rpm-root
  rpm --root "$root" --initdb && rpm --root "$root" -i --nodeps "$rpm" || return 1
  rpm --root "$root" -q --qf '%{LICENSE}\n' vellcopy | grep -qx MIT || { echo "License is not MIT"; return 1; }
  # Taken whole: a head cutting rpm short would fail the pipe under pipefail.
  local changelog
  changelog=$(rpm --root "$root" -q --changelog vellcopy) || return 1
  grep -q -- "- $version-1\$" <<<"${changelog%%$'\n'*}" ||
    { echo "no changelog entry for $version-1"; return 1; }
  (cd "$root" && find usr -type f -o -type l) | LC_ALL=C sort > "$work/rpm-files"
  deb_files "$deb" > "$work/deb-all"
  mkdir -p "$work/deb-tree" && dpkg-deb -x "$deb" "$work/deb-tree"
  sed 's|^usr/share/zsh/site-functions|usr/share/zsh/vendor-completions|' "$work/deb-all" | files_only "$work/deb-tree" |
    sed 's|^usr/share/zsh/vendor-completions|usr/share/zsh/site-functions|' > "$work/deb-files"
  echo usr/share/doc/vellcopy/LICENSE >> "$work/deb-files"
  LC_ALL=C sort -o "$work/deb-files" "$work/deb-files"
  diff "$work/deb-files" "$work/rpm-files" || { echo "(< only in the .deb, > only in the .rpm)"; return 1; }
  local said
  said=$(unshare -m sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run/user 2>/dev/null || exit 3
    mkdir -m 0700 /run/user/0 && printf "from the rpm" | "$1/usr/bin/vellcopy" s && "$1/usr/bin/vellpaste" s' - "$root") ||
    { echo "the installed programs failed: $said"; return 1; }
  [ "$said" = "from the rpm" ] || { echo "pasted: $said"; return 1; }
}
check "the .rpm installs into a scratch root, with the .deb's files, and works there" rpm_installs

# The released PKGBUILD names the released tarball by its real checksum,
# and is otherwise the one in the tree, which names none: the tarball
# changes with every commit.
released_pkgbuild_names_the_tarball() {
  local pkgbuild=$release/PKGBUILD tarball=$release/vellcopy-$version.tar.gz
  [ -e "$pkgbuild" ] && [ -e "$tarball" ] || { echo "no $pkgbuild or no $tarball"; return 1; }
  grep -qx "pkgver=$version" "$pkgbuild" || { echo "the released PKGBUILD: pkgver is not $version"; return 1; }
  local sum
  sum=$(sha256sum < "$tarball" | cut -d' ' -f1)
  grep -qx "sha256sums=('$sum')" "$pkgbuild" ||
    { echo "the released PKGBUILD: the checksum is not that of vellcopy-$version.tar.gz ($sum)"; return 1; }
  grep -qx "sha256sums=('SKIP')" "$top/packaging/arch/PKGBUILD" ||
    { echo "packaging/arch/PKGBUILD names a checksum: make release writes it into the released one"; return 1; }
  diff <(grep -v '^sha256sums=' "$top/packaging/arch/PKGBUILD") <(grep -v '^sha256sums=' "$pkgbuild") ||
    { echo "(< packaging/arch/PKGBUILD, > the released one)"; return 1; }
}
check "the released PKGBUILD holds the version and checksum of the source tarball" released_pkgbuild_names_the_tarball

# makepkg builds the released tarball from the released PKGBUILD, its
# checksum checked, as an unprivileged user; the package holds the .deb's
# files, besides Arch's own (its metadata, the license folder).
arch_package_has_the_debs_files() {
  local tarball=$release/vellcopy-$version.tar.gz
  [ -e "$tarball" ] || { echo "no $tarball"; return 1; }
  command -v makepkg >/dev/null || { echo "note: makepkg is not installed: not checked"; return 0; }
  "$top/packaging/arch/build.sh" "$work/arch" "$tarball" "$release/PKGBUILD" || return 1
  local package
  package=$(ls "$work"/arch/vellcopy-"$version"-1-*.pkg.tar.*)
  bsdtar tf "$package" | sed 's|/$||' | grep -Ev '^\.(PKGINFO|MTREE|BUILDINFO)$|^usr/share/licenses(/|$)' |
    LC_ALL=C sort > "$work/arch-files"
  deb_files "$deb" > "$work/deb-all"
  echo usr/share/doc/vellcopy/LICENSE >> "$work/deb-all"
  LC_ALL=C sort -o "$work/deb-all" "$work/deb-all"
  diff "$work/deb-all" "$work/arch-files" || { echo "(< only in the .deb, > only in the Arch package)"; return 1; }
}
check "the Arch package from makepkg holds the .deb's files" arch_package_has_the_debs_files

# Each tarball holds what an install holds, its programs are static (the
# desktop bridge needs the C library and the desktop's libraries only) and
# for the architecture in its name, and every file is in SHA256SUMS.
release_files() {
  [ -d "$release" ] || { echo "no $release"; return 1; }
  (cd "$release" && sha256sum -c --quiet SHA256SUMS) || return 1
  local sum
  sum=$(sed -n "s/^sha256sums=('\(.*\)')\$/\1/p" "$release/PKGBUILD")
  grep -qx "$sum  vellcopy-$version.tar.gz" "$release/SHA256SUMS" ||
    { echo "the release's source tarball is not the one the released PKGBUILD names"; return 1; }
  grep -q "  PKGBUILD\$" "$release/SHA256SUMS" || { echo "PKGBUILD is not in SHA256SUMS"; return 1; }
  local arch machine listed needed
  for arch in x86_64 aarch64; do
    case $arch in x86_64) machine="x86-64" ;; aarch64) machine="ARM aarch64" ;; esac
    local name=vellcopy-$version-$arch-linux
    for file in "$name.tar.gz" "vellcopy-$version-1.$arch.rpm"; do
      grep -q "  $file\$" "$release/SHA256SUMS" || { echo "$file is not in SHA256SUMS"; return 1; }
    done
    rm -rf "$work/unpacked" && mkdir "$work/unpacked" && tar xzf "$release/$name.tar.gz" -C "$work/unpacked" || return 1
    tar tvzf "$release/$name.tar.gz" | awk '$2 != "0/0" { print "owner " $2 ": " $6; bad = 1 } END { exit bad }' ||
      return 1
    # Laid out like a prefix: nothing at the top but an install's folders,
    # the README beside the license.
    ls -A "$work/unpacked/$name" | grep -Evx 'bin|lib|libexec|share' && { echo "$name: more than a prefix at its top"; return 1; }
    (cd "$work/unpacked/$name" && find . -type f -o -type l | sed 's|^\./|usr/|') | grep -vx 'usr/share/doc/vellcopy/README\.md' |
      LC_ALL=C sort > "$work/tar-files"
    rpm -qlp "$release/vellcopy-$version-1.$arch.rpm" | sed 's|^/||' | LC_ALL=C sort > "$work/rpm-all"
    comm -23 "$work/rpm-all" <(find "$work/unpacked/$name" -type d | sed "s|^$work/unpacked/$name|usr|" | LC_ALL=C sort) \
      > "$work/rpm-files"
    diff "$work/rpm-files" "$work/tar-files" || { echo "$name: (< only in the .rpm, > only in the tarball)"; return 1; }
    cmp "$top/README.md" "$work/unpacked/$name/share/doc/vellcopy/README.md" &&
      cmp "$top/LICENSE" "$work/unpacked/$name/share/doc/vellcopy/LICENSE" || return 1
    # Every program the install holds, whatever its name.
    listed=0
    while IFS= read -r program; do
      listed=$((listed + 1))
      if [ "$(basename "$program")" = vellcopy-desktop ]; then
        file -b "$program" | grep -q "ELF 64-bit LSB pie executable, $machine, .*dynamically linked.*stripped" ||
          { echo "$name: ${program#"$work/unpacked/"}: $(file -b "$program")"; return 1; }
        # The dynamic loader comes with the C library: on x86_64 the C++
        # runtime linked in takes __tls_get_addr and _dl_find_object from it.
        needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | grep -v '^ld-linux-' |
                 LC_ALL=C sort | tr '\n' ' ')
        [ "$needed" = "libc.so.6 libwayland-client.so.0 libxcb-xfixes.so.0 libxcb.so.1 " ] ||
          { echo "$name: the desktop bridge needs $needed"; return 1; }
        continue
      fi
      file -b "$program" | grep -q "ELF 64-bit LSB executable, $machine, .*statically linked.*stripped" ||
        { echo "$name: ${program#"$work/unpacked/"}: $(file -b "$program")"; return 1; }
    done < <(find "$work/unpacked/$name" -type f -perm -u+x -exec sh -c 'head -c 4 "$1" | grep -q ELF' - {} \; -print)
    [ "$listed" -ge 3 ] || { echo "$name: $listed programs"; return 1; }
    # The other architecture's packages pass the same linters.
    local deb_arch
    deb_arch=$( [ $arch = x86_64 ] && echo amd64 || echo arm64)
    [ "$(dpkg-deb -f "$release/vellcopy_${version}-1_$deb_arch.deb" Architecture)" = "$deb_arch" ] ||
      { echo "vellcopy_${version}-1_$deb_arch.deb is not for $deb_arch"; return 1; }
    rpmlint_reports_no_errors "$release/vellcopy-$version-1.$arch.rpm" || return 1
    if command -v lintian >/dev/null; then
      lintian_reports_no_errors "$release/vellcopy_${version}-1_$deb_arch.deb" || return 1
    fi
  done
}
check "the release files: checksums, the install in each tarball, static programs of each architecture, linted packages" release_files

echo "artifacts: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
