#!/usr/bin/env bash
# Each folder includes only what it may: a program's folder its own
# headers, the store's and common's; store/ its own and common's; common/
# only its own. A header is named without its folder ("sys.hpp") and found
# through the include paths of the libraries a target links, so one link
# too many lets another program's headers in unnoticed: this looks up
# which folder each name belongs to. A name no folder holds (a system
# header, one generated at build time) is nobody's.
# Usage: check_includes.sh SOURCE_DIR
set -euo pipefail
top=$(cd "$1" && pwd)
folders=(common store copy paste term fetch receiver desktop)

may_include() {
  case $1 in
    common) echo common/ ;;
    store) echo store/ common/ ;;
    *) echo "$1/ store/ common/" ;;
  esac
}

declare -A owners
for folder in "${folders[@]}"; do
  [ -d "$top/$folder" ] || continue
  while IFS= read -r file; do
    owners[${file##*/}]+="$folder/ "
  done < <(find "$top/$folder" -maxdepth 1 -type f)
done

crossings=0
for folder in "${folders[@]}"; do
  [ -d "$top/$folder" ] || continue
  allowed=" $(may_include "$folder") "
  while IFS=: read -r file line text; do
    name=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
    if [[ $name == */* ]]; then
      # A path is taken from the including file's folder.
      resolved=$(realpath -m "$(dirname "$file")/$name")
      relative=${resolved#"$top"/}
      found=${relative%%/*}/
      [ "$relative" != "$resolved" ] && [ "$relative" != "${found%/}" ] || found="(outside)"
    else
      found=${owners[$name]:-}
      # The compiler looks beside the including file first.
      [[ " $found " != *" $folder/ "* ]] || continue
    fi
    for owner in $found; do
      [[ $allowed == *" $owner "* ]] && continue
      echo "${file#"$top"/}:$line: includes $name from $owner"
      crossings=$((crossings + 1))
    done
  done < <(find "$top/$folder" -maxdepth 1 -type f -exec grep -Hn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' {} + || true)
done

if [ "$crossings" -ne 0 ]; then
  echo "includes: $crossings cross from one folder into another's"
  exit 1
fi
echo "includes: every folder keeps to its own, the store's and common's"
