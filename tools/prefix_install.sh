#!/usr/bin/env bash
# `make install` and `make uninstall` for one prefix. The build of that
# prefix keeps a record of what its installs put there: every file, and
# every directory that was not there before one of them made it. An
# uninstall removes those files, then those directories that are left
# empty, and nothing else: a folder the user had before, or one that now
# holds something of another program, stays.
# Usage: prefix_install.sh install|uninstall BUILD_DIR PREFIX
set -euo pipefail
action=$1 build=$2 prefix=$3
files=$build/installed-files.txt
dirs=$build/installed-dirs.txt

case $action in
  install)
    # Which directories the install is about to make: those of a staged
    # install that the prefix does not have yet (the prefix itself too).
    stage=$build/install-stage
    rm -rf "$stage"
    DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
    (cd "$stage" && find . -mindepth 1 -type d) | sed 's|^\.||' | while IFS= read -r dir; do
      [ -d "$dir" ] || printf '%s\n' "$dir"
    done > "$build/new-dirs.txt"
    rm -rf "$stage"
    cmake --install "$build" --prefix "$prefix"
    # A second install into the same prefix adds to the record; what an
    # earlier one made is still its own.
    touch "$files" "$dirs"
    LC_ALL=C sort -u -o "$files" "$files" "$build/install_manifest.txt"
    LC_ALL=C sort -u -o "$dirs" "$dirs" "$build/new-dirs.txt"
    rm -f "$build/new-dirs.txt"
    ;;
  uninstall)
    [ -s "$files" ] || { echo "make uninstall: nothing was installed into $prefix from this checkout ($files is missing)" >&2; exit 1; }
    while IFS= read -r file; do
      if [ -e "$file" ] || [ -L "$file" ]; then
        rm -f -- "$file" && echo "-- Removed: $file"
      fi
    done < "$files"
    # Deepest first, so that a folder emptied by its subfolders goes too.
    LC_ALL=C sort -r "$dirs" | while IFS= read -r dir; do
      rmdir -- "$dir" 2>/dev/null && echo "-- Removed: $dir/" || true
    done
    rm -f "$files" "$dirs"
    ;;
  *) echo "prefix_install.sh: install or uninstall, not $action" >&2; exit 2 ;;
esac
