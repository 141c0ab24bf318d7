#!/usr/bin/env bash
# Builds, starts echo_server in the background and a console_client talking
# to it in this terminal. Type lines; Ctrl-D ends the client, then the server.
# The server's own output goes to build/echo_server.log.
set -eu
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
build=${BUILD_DIR:-build}
log=$build/echo_server.log
"$build/echo_server" >"$log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    if ! kill -0 $server 2>/dev/null; then
        echo "echo_server did not start:" >&2
        cat "$log" >&2
        exit 1
    fi
    (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null && break
    sleep 0.05
done
"$build/console_client" 127.0.0.1 8000
