#!/usr/bin/env bash
# pipelined: requests sent together print one line, sent apart one each
# The line above is all that scripts/experiment.sh list says of it.
# Sourced by scripts/experiment.sh, with helpers.sh, in the experiment's own
# namespaces and work folder. Its section of docs/experiments.md says what it
# shows, and the section's place there is its place in the list.
# Run by itself, it is run as scripts/experiment.sh NAME would run it.
[ "${BASH_SOURCE[0]}" != "$0" ] || exec bash "$(dirname "$0")/../experiment.sh" "$(basename "$0" .sh)"

experiment_pipelined() {
    start_server request_server
    # Three requests in one write: they arrive together, one burst.
    exec 3<>/dev/tcp/127.0.0.1/8889
    send 3 'GET /1 HTTP/1.1\n\nGET /2 HTTP/1.1\n\nGET /3 HTTP/1.1\n\n'
    await count_in_log "read ok" 1
    # Three more, each sent once the one before it is read.
    exec 4<>/dev/tcp/127.0.0.1/8889
    local i
    for i in 4 5 6; do
        send 4 'GET /%s HTTP/1.1\n\n' $i
        await count_in_log "read ok" $((i - 2))
    done
    exec 3>&-
    await count_in_log "close or err" 1
    exec 4>&-
    await count_in_log "close or err" 2
    stop_server
    heading "request_server's log"
    cat log
}
