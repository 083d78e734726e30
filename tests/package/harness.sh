# One named check of a package script: runs the command with its output
# kept aside, counts it, and shows the output only when it fails. Lines
# starting "note: " are shown either way. Needs $work, $passed, $failed.
check() {
  local what=$1; shift
  if "$@" >"$work/out" 2>&1; then
    passed=$((passed + 1)); echo "ok      $what"
  else
    failed=$((failed + 1)); echo "FAILED  $what"; sed 's/^/        /' "$work/out" | head -n 30
  fi
  [ ! -s "$work/out" ] || grep '^note: ' "$work/out" | sed 's/^/        /'
}
