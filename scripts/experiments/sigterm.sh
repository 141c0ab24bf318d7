#!/usr/bin/env bash
# sigterm: SIGTERM in a flood: every byte the client got back is in the log
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/experiments.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

log_holds() { [ "$(stat -c %s log)" -ge "$1" ]; }

experiment_sigterm() {
    start_server echo_server
    # A flood of digits (1234567891011...): one process sends them, another
    # reads the echo.
    exec 3<>/dev/tcp/127.0.0.1/8000
    seq 1000000000 | tr -d '\n' >&3 2>/dev/null &
    local writer=$!
    timeout $patience cat <&3 >received 2>/dev/null &
    local reader=$!
    exec 3>&-
    await log_holds 100000
    # SIGTERM in the middle of the flood.
    kill -TERM "$server"
    await ended "$server"
    local status=0
    wait "$server" || status=$?
    server=
    wait $reader || true
    kill $writer 2>/dev/null || true
    wait $writer 2>/dev/null || true
    # The log's copies of the echo: its digits, once its own lines with
    # digits in them are gone.
    grep -av '^new client' log | tr -cd 0-9 >echoed
    heading "echo_server's exit status, and the signal it stands for (kill -l)"
    echo $status
    kill -l $status
    heading "bytes the client got back (wc -c)"
    wc -c <received
    heading "bytes of echo in echo_server's log (wc -c)"
    wc -c <echoed
    heading "what came back against as many bytes of the log's echo (cmp -n: silent when the same)"
    cmp -n "$(wc -c <received)" received echoed 2>&1 || true
}
