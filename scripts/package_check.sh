#!/usr/bin/env bash
# Checks an installed epoll-trio package, then removes it: man finds the
# pages, the three programs serve each other on loopback, and after
# dpkg -r none of the package's files is left. Root; changes the system.
# Usage (after apt install ./epoll-trio_*.deb): scripts/package_check.sh
set -eu
for page in echo_server request_server console_client; do
    man -w "$page"
done
mapfile -t files < <(dpkg -L epoll-trio | while read -r f; do [ -d "$f" ] || echo "$f"; done)
log=$(mktemp)
echo_server >"$log" 2>&1 &
echo_pid=$!
request_server >>"$log" 2>&1 &
request_pid=$!
trap 'kill $echo_pid $request_pid 2>/dev/null || true; rm -f "$log"' EXIT
sleep 0.5
echoed=$(printf 'hi\n' | console_client 127.0.0.1 8000)
printf '%s\n' "$echoed" | grep -qx 'recv hi' || { echo "no echo: $echoed" >&2; exit 1; }
printf 'GET /packaged HTTP/1.1\r\n\r\n' | console_client 127.0.0.1 8889 >/dev/null
sleep 0.2
grep -q '^\[GET /packaged HTTP/1.1' "$log" || { echo "no request line:" >&2; cat -v "$log" >&2; exit 1; }
echo "the three programs ran"
kill $echo_pid $request_pid
wait 2>/dev/null || true
dpkg -r epoll-trio >/dev/null
left=0
for f in "${files[@]}"; do
    if [ -e "$f" ]; then
        echo "left behind: $f"
        left=1
    fi
done
[ "$left" -eq 0 ] && echo "removed: none of its ${#files[@]} files is left"
exit "$left"
