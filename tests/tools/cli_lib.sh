# Shared start of the lumipatch command-line checks, sourced by each tests/tools/cli_*.sh:
# the tool to run (first argument; may be an emulator wrapper), a work directory removed on
# exit, and the fail / expect / finish helpers.
# shellcheck shell=sh
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# fail TEXT: counts a failed check and says what it was.
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# cli_expect CODE COMMAND...: runs the command with no input, keeps stdout and stderr in
# $work/out and $work/err, and fails the check when it exits with another code.
cli_expect() {
    want=$1
    shift
    "$@" >"$work/out" 2>"$work/err" </dev/null
    got=$?
    [ "$got" -eq "$want" ] || fail "exit $got, wanted $want: $* ($(cat "$work/err"))"
}

# expect CODE COMMAND...: cli_expect; a script that needs more around each command redefines it.
expect() { cli_expect "$@"; }

# finish NAME: the script's exit status, 1 when any check failed.
finish() {
    [ "$failures" -eq 0 ] || { echo "$1: $failures failure(s)" >&2; exit 1; }
    echo "$1: all checks passed"
}
