#!/usr/bin/env bash
# The linters' checks of check.sh and artifacts.sh, each run alone on a
# package with an error: each must fail, and show the error. The error is
# the one a new static program brings when nobody notes that it is static
# on purpose: the .deb repacked without its lintian override, the .rpm
# linted without the rpmlint filters.
# Usage: lint_errors.sh BUILD_DIR DEB_BUILD_DIR RPM_BUILD_DIR RELEASE_DIR VERSION
set -uo pipefail
build=$1 deb_build=$2 rpm_build=$3 release=$4 version=$5
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
. "$top/tests/package/harness.sh"

deb_check="lintian reports no errors"
rpm_check="rpmlint reports no errors"
release_check="the release files: checksums, the install in each tarball, static programs of each architecture, linted packages"

# Runs the check NAME of SCRIPT alone; it must fail, and its output must
# show SHOWN.
fails_showing() {  # SHOWN SCRIPT NAME ARGS...
  local shown=$1 script=$2 name=$3 said status=0
  shift 3
  said=$(VELL_PACKAGE_CHECK=$name "$script" "$@" 2>&1) || status=$?
  if [ "$status" -eq 0 ] || ! grep -qxF "FAILED  $name" <<<"$said" || ! grep -qF -- "$shown" <<<"$said"; then
    echo "\"$name\" did not fail showing \"$shown\" (status $status):"
    printf '%s\n' "$said"
    return 1
  fi
}

# A copy of a .deb without its lintian override, so that lintian sees the
# static programs as it would in a package that forgot one.
without_override() {  # DEB OUT
  local tree=$work/tree
  rm -rf "$tree" && dpkg-deb -R "$1" "$tree" || return 1
  rm "$tree/usr/share/lintian/overrides/vellcopy" &&
    rmdir "$tree/usr/share/lintian/overrides" "$tree/usr/share/lintian" || return 1
  sed -i '\| usr/share/lintian/|d' "$tree/DEBIAN/md5sums"
  mkdir -p "${2%/*}" && dpkg-deb --root-owner-group -b "$tree" "$2" >/dev/null
}

deb_check_fails() {
  command -v lintian >/dev/null || { echo "note: lintian is not installed: not checked"; return 0; }
  without_override "$deb_build/vellcopy_${version}-1_amd64.deb" "$work/deb/vellcopy_${version}-1_amd64.deb" || return 1
  fails_showing "E: vellcopy: statically-linked-binary" "$top/tests/package/check.sh" "$deb_check" \
    "$build" "$work/deb" "$version"
}
check "check.sh's lintian check fails on a .deb with an error" deb_check_fails

# The release files as they are, but for the arm64 .deb, and SHA256SUMS
# written again: the amd64 one passes, so the check must go on to fail.
release_check_fails_on_the_deb() {
  command -v lintian >/dev/null || { echo "note: lintian is not installed: not checked"; return 0; }
  local copy=$work/release deb=vellcopy_${version}-1_arm64.deb
  mkdir -p "$copy" && (cd "$release" && cp $(cut -d' ' -f3 SHA256SUMS) SHA256SUMS "$copy/") || return 1
  without_override "$release/$deb" "$copy/$deb" || return 1
  (cd "$copy" && sha256sum $(cut -d' ' -f3 SHA256SUMS) > SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS) || return 1
  fails_showing "E: vellcopy: statically-linked-binary" "$top/tests/package/artifacts.sh" "$release_check" \
    "$deb_build" "$rpm_build" "$copy" "$version"
}
check "artifacts.sh's check of the release files fails on an arm64 .deb with a lintian error" release_check_fails_on_the_deb

# artifacts.sh from a copy of the tree whose rpmlintrc lacks the filters
# for the static programs.
rpm_checks_fail() {
  local tree=$work/top
  mkdir -p "$tree/tests/package" "$tree/packaging/arch" &&
    cp "$top/tests/package/artifacts.sh" "$top/tests/package/harness.sh" "$tree/tests/package/" &&
    cp "$top/README.md" "$top/LICENSE" "$tree/" && cp "$top/packaging/arch/PKGBUILD" "$tree/packaging/arch/" || return 1
  grep -v 'statically-linked-binary' "$top/packaging/rpmlintrc" > "$tree/packaging/rpmlintrc"
  local name
  for name in "$rpm_check" "$release_check"; do
    fails_showing "E: statically-linked-binary" "$tree/tests/package/artifacts.sh" "$name" \
      "$deb_build" "$rpm_build" "$release" "$version" || return 1
  done
}
check "artifacts.sh's rpmlint checks fail on an .rpm with an error" rpm_checks_fail

echo "lint errors: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
