#!/usr/bin/env bash
# tools/check_includes.sh: on a small tree with one include of each kind
# it must refuse, it names exactly those; then on the source tree, none.
# Usage: include_layout.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree"/{common,store,copy,paste,tests}
touch "$tree"/common/sys.hpp "$tree"/store/slot_open.hpp "$tree"/paste/slot_stream.hpp "$tree"/tests/helper.hpp
printf '#include "sys.hpp"\n#include "slot_open.hpp"\n' > "$tree/common/utf8.cpp"
printf '#include "sys.hpp"\n#include "stdin_reader.hpp"\n' > "$tree/store/slot_open.cpp"
printf '#include "slot_open.hpp"\n#include <vector>\n#include "generated.h"\n  #  include "slot_stream.hpp"\n#include "../tests/helper.hpp"\n' \
  > "$tree/copy/stdin_reader.hpp"
printf '#include "slot_stream.hpp"\n#include "../store/slot_open.hpp"\n' > "$tree/paste/main.cpp"
expected="common/utf8.cpp:2: includes slot_open.hpp from store/
store/slot_open.cpp:2: includes stdin_reader.hpp from copy/
copy/stdin_reader.hpp:4: includes slot_stream.hpp from paste/
copy/stdin_reader.hpp:5: includes ../tests/helper.hpp from tests/
includes: 4 cross from one folder into another's"
status=0
said=$("$top/tools/check_includes.sh" "$tree") || status=$?
if [ "$status" -ne 1 ] || [ "$said" != "$expected" ]; then
  echo "on a tree with four crossings the check ended with $status and said:"
  echo "$said"
  exit 1
fi
exec "$top/tools/check_includes.sh" "$top"
