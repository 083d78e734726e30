#!/usr/bin/env bash
# The black-box suite of the host build, run against the programs of a
# cross build (another architecture) through qemu-user: every exec of one
# of them, by the harness, a shell, an editor or another uid, goes through
# a binfmt_misc handler registered here.
# Usage: run.sh TEST_BUILD_DIR PROGRAMS_BUILD_DIR QEMU [CTEST_ARGS...]
#   TEST_BUILD_DIR      host build configured with VELL_TESTS=ON
#   PROGRAMS_BUILD_DIR  the cross build of the same source
#   QEMU                the static qemu-user for it, e.g. qemu-aarch64-static
set -euo pipefail
tests=$(cd "$1" && pwd) programs=$(cd "$2" && pwd) qemu=$(command -v "$3" || true)
[ -n "$qemu" ] || { echo "emulated: skipped: $3 is not installed"; exit 0; }
shift 3

# The magic and mask of one architecture's ELF executables, taken from a
# program of the cross build: the ELF class, byte order and machine.
program=$programs/vellcopy
machine=$(od -An -tx1 -j18 -N2 "$program" | tr -d ' \n')
class=$(od -An -tx1 -j4 -N2 "$program" | tr -d ' \n')
magic="\\x7fELF\\x${class:0:2}\\x${class:2:2}\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x${machine:0:2}\\x${machine:2:2}"
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
# F: the kernel opens the interpreter now, so it is found from any mount
# namespace and by any uid the cases switch to.
rule=":vellcopy-emulated:M::$magic:$mask:$qemu:F"

inner() {
  local how=$1 status=0
  shift
  "$program" "" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 2 ] || { echo "emulated: $program does not run (status $status)" >&2; return 1; }
  echo "emulated: $(file -b "$program" | cut -d, -f1,2) through $qemu ($how)"
  local junit
  junit=$(mktemp)
  status=0
  VELL_PROGRAMS_BUILD_DIR=$programs ctest --test-dir "$tests" -L blackbox --output-junit "$junit" "$@" || status=$?
  summarize "$junit" || status=1
  rm -f "$junit"
  return $status
}

# Counts, and the reason of each skip. A case that skips one part and
# goes on with the rest counts as skipped for ctest, so a failure in the
# rest must not hide behind it; nor may a suite that found no case pass.
summarize() {
  awk '
    /<testcase / { match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7)
                   status = $0 ~ /status="notrun"/ ? "skipped" : $0 ~ /status="fail"/ ? "failed" : "passed"
                   count[status]++ }
    /\[  SKIPPED \]/ { sub(/.*\[  SKIPPED \] */, ""); if (!seen[name]++) reasons = reasons "  skipped " name ": " $0 "\n" }
    /\[  FAILED  \] [A-Za-z]/ && status == "skipped" && !failed[name]++ { hidden = hidden "  FAILED " name " (after skipping a part)\n" }
    END { printf "emulated: %d passed, %d skipped, %d failed\n%s%s", count["passed"], count["skipped"], count["failed"],
                 reasons, hidden
          if (count["passed"] == 0) print "emulated: no case ran"
          exit hidden != "" || count["passed"] == 0 }' "$1"
}

no_private=77
if [ "${VELL_EMULATED_INNER:-}" = 1 ]; then
  # In a user namespace of our own, where binfmt_misc is private to it.
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || exit $no_private
  printf '%s' "$rule" > /proc/sys/fs/binfmt_misc/register
  inner "handler private to this run" "$@"
  exit
fi

# Since Linux 6.7 a user namespace can have a binfmt_misc of its own, so
# the machine's handlers stay as they are. It maps every id to itself:
# root stays root, and the unprivileged uid of some cases exists there.
status=$no_private
if [ "$(id -u)" = 0 ]; then
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  VELL_EMULATED_INNER=1 unshare -U -m --propagation private -- \
    bash -c 'read -r _ < "$0"; exec "$@"' "$fifo" "$0" "$tests" "$programs" "$qemu" "$@" &
  pid=$!
  for _ in $(seq 50); do
    [ "$(readlink /proc/$pid/ns/user 2>/dev/null)" != "$(readlink /proc/self/ns/user)" ] && break
    sleep 0.1
  done
  echo "0 0 4294967295" > /proc/$pid/uid_map && echo "0 0 4294967295" > /proc/$pid/gid_map || true
  echo go > "$fifo"
  rm -f "$fifo"
  status=0
  wait $pid || status=$?
fi
[ $status -eq $no_private ] || exit $status

# Before Linux 6.7, or not as root: the machine's binfmt_misc, with a
# handler of the machine's that fixes its interpreter, or one of ours
# registered for this run.
echo "emulated: no private binfmt_misc here; using the machine's"
binfmt=/proc/sys/fs/binfmt_misc
[ -e $binfmt/register ] || mount -t binfmt_misc binfmt_misc $binfmt 2>/dev/null || true
registered=$(grep -l "^magic 7f454c46${class}01.*0200${machine}\$" $binfmt/* 2>/dev/null | head -n 1 || true)
if [ -n "$registered" ] && grep -q '^flags:.*F' "$registered" && grep -qx enabled "$registered"; then
  inner "the machine's handler ${registered##*/}" "$@"
elif [ "$(id -u)" = 0 ]; then
  printf '%s' "$rule" > $binfmt/register
  trap 'echo -1 > $binfmt/vellcopy-emulated' EXIT
  inner "handler registered for this run" "$@"
else
  echo "emulated: skipped: registering a binfmt_misc handler needs root, and the machine has none for these programs"
fi
