# Sourced by the scripts that build: runs a step with its output kept back, and shows that output when the step
# fails, so that a quiet script still says why it stopped.

# quietly DESCRIPTION COMMAND...: runs COMMAND with its output in a temporary log; on failure prints
# DESCRIPTION, the log and the exit status on standard error and returns that status.
quietly() {
    local description="$1"
    shift
    local log status=0
    log="$(mktemp "${TMPDIR:-/tmp}/agent-step-XXXXXX.log")"
    "$@" >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        {
            echo "FAILED: $description (exit $status): $*"
            cat "$log"
            echo "FAILED: $description (exit $status)"
        } >&2
    fi
    rm -f "$log"
    return "$status"
}
