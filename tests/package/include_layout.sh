#!/usr/bin/env bash
# tools/check_includes.sh: on a small tree with one include of each kind
# it must refuse, it names exactly those; on the source tree, none.
# Usage: include_layout.sh
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
. "$top/tests/package/harness.sh"

names_each_crossing() {
  local tree=$work/tree
  mkdir -p "$tree"/{common,store,copy,paste,tests} || return 1
  touch "$tree"/common/sys.hpp "$tree"/store/slot_open.hpp "$tree"/paste/slot_stream.hpp "$tree"/tests/helper.hpp
  printf '#include "sys.hpp"\n#include "slot_open.hpp"\n' > "$tree/common/utf8.cpp"
  printf '#include "sys.hpp"\n#include "stdin_reader.hpp"\n' > "$tree/store/slot_open.cpp"
  printf '#include "slot_open.hpp"\n#include <vector>\n#include "generated.h"\n  #  include "slot_stream.hpp"\n#include "../tests/helper.hpp"\n' \
    > "$tree/copy/stdin_reader.hpp"
  printf '#include "slot_stream.hpp"\n#include "../store/slot_open.hpp"\n' > "$tree/paste/main.cpp"
  local said status=0
  said=$("$top/tools/check_includes.sh" "$tree") || status=$?
  [ "$status" -eq 1 ] || { echo "status $status, not 1:"; echo "$said"; return 1; }
  diff <(printf '%s\n' "common/utf8.cpp:2: includes slot_open.hpp from store/" \
                       "store/slot_open.cpp:2: includes stdin_reader.hpp from copy/" \
                       "copy/stdin_reader.hpp:4: includes slot_stream.hpp from paste/" \
                       "copy/stdin_reader.hpp:5: includes ../tests/helper.hpp from tests/" \
                       "includes: 4 cross from one folder into another's") <(echo "$said")
}
check "the include check names each include across a folder's bounds" names_each_crossing

source_keeps_to_its_folders() { "$top/tools/check_includes.sh" "$top"; }
check "no include in the source crosses from one folder into another's" source_keeps_to_its_folders

echo "include_layout: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
