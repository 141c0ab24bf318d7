#!/usr/bin/env bash
# Builds the programs, starts echo_server in the background and a
# console_client talking to it in this terminal. Type lines; Ctrl-D ends the
# client, then the server. The server's own output goes to
# build/echo_server.log (or $BUILD_DIR/echo_server.log, or $ECHO_SERVER_LOG).
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
# After the set-up (left to finish), everything it starts ends with it,
# however it is ended, and its temporary files (the compiler's among them)
# go with it (scripts/in_own_namespace.sh).
if [ -z "${RUN_OWNED:-}" ]; then
    bash scripts/setup.sh build
    RUN_OWNED=1 exec bash scripts/in_own_namespace.sh --tmp -- bash "$PWD/scripts/$(basename "$0")" "$@"
fi
if [ -n "${NO_BUILD:-}" ]; then
    # A build of someone else's (scripts/build.sh): used as it is.
    :
elif [ -f "$build/CMakeCache.txt" ]; then
    # Configured before (perhaps with the tests): bring the two programs up
    # to date, saying nothing unless that fails.
    # shellcheck source=guarded_build.sh
    source scripts/guarded_build.sh
    guarded_build "$build" cmake --build "$build" -j"$(nproc)" --target echo_server console_client \
        >"$build/run-build.log" 2>&1 || { cat "$build/run-build.log" >&2; exit 1; }
else
    # A first build: the two programs alone, in one line, and the build's
    # messages only when it fails. scripts/build.sh builds the rest.
    echo "Building echo_server and console_client into $build/ first (a second or two)" >&2
    mkdir -p "$build"
    # shellcheck source=guarded_build.sh
    source scripts/guarded_build.sh
    first_build() {
        cmake -S . -B "$build" -DWERROR=ON -DBUILD_TESTING=OFF &&
            cmake --build "$build" -j"$(nproc)" --target echo_server console_client
    }
    guarded_build "$build" first_build >"$build/run-build.log" 2>&1 || { cat "$build/run-build.log" >&2; exit 1; }
fi

log=${ECHO_SERVER_LOG:-$build/echo_server.log}
"$build/echo_server" >"$log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT

alive() { [ -e "/proc/$server" ] && [ "$(cut -d' ' -f3 "/proc/$server/stat")" != Z ]; }
# Ready once the kernel lists a socket of this very server listening on
# port 8000 (hex 1F40): found without connecting, so that nothing but the
# session reaches the log, and never mistaken for another server's socket.
listening() {
    local inodes
    inodes=$(ls -l "/proc/$server/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p')
    [ -n "$inodes" ] || return 1
    awk -v ours=" $(echo $inodes) " '$2 ~ /:1F40$/ && $4 == "0A" && index(ours, " " $10 " ") \
        { found = 1 } END { exit !found }' /proc/net/tcp
}
for _ in $(seq 200); do
    if ! alive; then
        wait $server || true
        echo "echo_server did not start:" >&2
        cat "$log" >&2
        exit 1
    fi
    listening && break
    sleep 0.05
done
"$build/console_client" 127.0.0.1 8000
