# One named check of a package script: runs the command with its output
# kept aside, counts it, and shows the output only when it fails. Lines
# starting "note: " are shown either way. Needs $work, $passed, $failed.
# With VELL_PACKAGE_CHECK set to a check's name, that check alone runs: how
# the checks themselves are tried on broken packages.
check() {
  local what=$1; shift
  [ -z "${VELL_PACKAGE_CHECK:-}" ] || [ "$what" = "$VELL_PACKAGE_CHECK" ] || return 0
  if "$@" >"$work/out" 2>&1; then
    passed=$((passed + 1)); echo "ok      $what"
  else
    failed=$((failed + 1)); echo "FAILED  $what"; sed 's/^/        /' "$work/out" | head -n 30
  fi
  [ ! -s "$work/out" ] || grep '^note: ' "$work/out" | sed 's/^/        /'
}

# A linter's report is taken whole before it is looked at. In a pipe into
# grep -q under pipefail the exit status decided instead: grep stops at
# the first error, and the pipe then has the status of the linter
# (lintian's is non-zero for an error) or of whatever was cut short, so
# "an error was found" turned into "the check passed". Here an error in
# the report fails the check whatever the status. Each shows its report
# when it fails.

# lintian on a .deb: no error (E:), and a status that says the same. Its
# status is 2 for an error (asked for here, whatever a lintianrc says) and
# anything else non-zero when it could not check the package.
lintian_reports_no_errors() {
  local report status=0
  report=$(lintian --allow-root --fail-on error --color never "$1" 2>&1) || status=$?
  if grep -q '^E:' <<<"$report" || [ "$status" -ne 0 ]; then
    printf '%s\n' "$report"
    [ "$status" -eq 0 ] || echo "(lintian's status: $status)"
    return 1
  fi
}

# rpmlint on an .rpm, with the project's filters (needs $top): its summary
# counts no error.
rpmlint_reports_no_errors() {
  local report
  report=$(rpmlint -r "$top/packaging/rpmlintrc" "$1" 2>&1)
  grep -q ' checked; 0 errors,' <<<"$report" || { printf '%s\n' "$report"; return 1; }
}
