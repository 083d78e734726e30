#!/usr/bin/env bash
# `make install` and `make uninstall` for one prefix. The build of that
# prefix keeps a record of what its installs put there: every file, every
# directory that was not there before one of them made it, and the lines
# the install printed for the user's start-up files. An uninstall stops
# and disables the user units among those files where a user manager
# answers, removes the files, then those directories that are left empty,
# and nothing else: a folder the user had before, or one that now holds
# something of another program, stays. It ends with the lines the user
# may have added, which now load nothing.
# Usage: prefix_install.sh install BUILD JOBS | uninstall BUILD
# with the prefix, as the user wrote it, in VELL_INSTALL_PREFIX.
set -euo pipefail
action=$1
given=${VELL_INSTALL_PREFIX-}
case $given in
  '') echo "make $action: PREFIX is empty" >&2; exit 2 ;;
  *$'\n'*) echo "make $action: PREFIX has a line end in it, which no start-up file can name" >&2; exit 2 ;;
esac
# As make's abspath has it: relative to the checkout, without . and ..
# parts, symbolic links kept.
prefix=$(realpath -m -s -- "$given")

# The build of a prefix is named after it: a - doubled, each / a -, and
# any byte but a letter, a digit, . and _ as +HH, so that no quote, space
# or $ of a prefix ever stands in a build path.
build_of() {
  local LC_ALL=C name=$1-prefix c i
  for ((i = 0; i < ${#prefix}; i++)); do
    c=${prefix:i:1}
    case $c in
      -) name+=-- ;;
      /) name+=- ;;
      [A-Za-z0-9._]) name+=$c ;;
      *) printf -v c '+%02X' "'$c"; name+=$c ;;
    esac
  done
  printf '%s\n' "$name"
}
build=$(build_of "$2")
files=$build/installed-files.txt
dirs=$build/installed-dirs.txt
lines=$build/installed-lines.txt

case $action in
  install)
    jobs=$3
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DVELL_TESTS=OFF -DVELL_BENCH=OFF
    cmake --build "$build" -j "$jobs"
    # Which directories the install is about to make: those of a staged
    # install that the prefix does not have yet (the prefix itself too).
    stage=$build/install-stage
    rm -rf "$stage"
    DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
    (cd "$stage" && find . -mindepth 1 -type d) | sed 's|^\.||' | while IFS= read -r dir; do
      [ -d "$dir" ] || printf '%s\n' "$dir"
    done > "$build/new-dirs.txt"
    rm -rf "$stage"
    # cmake/install_notes.cmake prints the lines to add, and keeps those
    # that go into a file for the uninstall to name.
    VELL_LINES_FILE=$lines cmake --install "$build" --prefix "$prefix"
    # A second install into the same prefix adds to the record; what an
    # earlier one made is still its own.
    touch "$files" "$dirs"
    LC_ALL=C sort -u -o "$files" "$files" "$build/install_manifest.txt"
    LC_ALL=C sort -u -o "$dirs" "$dirs" "$build/new-dirs.txt"
    rm -f "$build/new-dirs.txt"
    ;;
  uninstall)
    [ -s "$files" ] || { echo "make uninstall: nothing was installed into $prefix from this checkout ($files is missing)" >&2; exit 1; }
    # A unit left enabled would point at a deleted program. Only the
    # invoking user's manager is reachable: it stops and disables a unit
    # it loaded from this prefix (linked into ~/.config or found in its
    # search path), sockets before the services they start.
    units=$(grep -E '/systemd/user/[^/]+[.]socket$' "$files"; grep -E '/systemd/user/[^/]+[.]service$' "$files") || true
    manager=
    if [ -n "$units" ] && command -v systemctl >/dev/null 2>&1 && systemctl --user show-environment >/dev/null 2>&1; then
      manager=yes
      while IFS= read -r unit; do
        name=${unit##*/}
        loaded=$(systemctl --user show --property=FragmentPath --value -- "$name" 2>/dev/null) || loaded=
        [ -n "$loaded" ] && [ "$(readlink -f -- "$loaded")" = "$(readlink -f -- "$unit")" ] || continue
        if systemctl --user disable --now -- "$name"; then
          echo "-- Stopped and disabled: $name"
        else
          echo "make uninstall: could not stop and disable $name: systemctl --user disable --now $name" >&2
        fi
      done <<<"$units"
    fi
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
    if [ -n "$units" ]; then
      names=$(sed 's|.*/||' <<<"$units" | tr '\n' ' ')
      if [ -n "$manager" ]; then
        systemctl --user daemon-reload || true
      fi
      # Root's units serve every user, each with a manager of their own.
      if [ -z "$manager" ] || [ "$(id -u)" = 0 ]; then
        echo "Where these units were enabled, each user disables them once, in a shell: systemctl --user disable --now ${names% }"
      fi
    fi
    if [ -s "$lines" ]; then
      printf '\nThe lines for vellcopy under %s are of no use any more: remove those you added from the files named:\n\n' "$prefix"
      cat "$lines"
    fi
    rm -f "$lines"
    ;;
  *) echo "prefix_install.sh: install or uninstall, not $action" >&2; exit 2 ;;
esac
