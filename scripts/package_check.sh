#!/usr/bin/env bash
# Checks an installed epoll-trio package, then removes it: man finds the
# pages, the documents are in its documentation folder, the programs carry
# Debian's hardening (immediate binding, fortified calls) and no .comment
# section, the three programs serve each other on loopback, and after
# dpkg -r none of the package's files is left. Root; changes the system.
# Usage (after apt install ./epoll-trio_*.deb): scripts/package_check.sh
set -eu
# Everything it starts ends with it, however it is ended
# (scripts/in_own_namespace.sh).
[ -n "${PACKAGE_CHECK_OWNED:-}" ] ||
    PACKAGE_CHECK_OWNED=1 exec bash "$(dirname "$0")/in_own_namespace.sh" -- bash "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$@"
for page in echo_server request_server console_client; do
    man -w "$page"
done
doc=/usr/share/doc/epoll-trio
for f in README.md.gz start.md.gz design.md.gz experiments.md.gz mistakes.md.gz variants.md.gz cores.md.gz performance.md.gz \
    client_states.svg \
    copyright changelog.gz; do
    [ -s "$doc/$f" ] || { echo "missing from $doc: $f" >&2; exit 1; }
done
zgrep -q 'client_states.svg' "$doc/design.md.gz" || { echo "design.md names no picture" >&2; exit 1; }
# Every picture the README shows, where it names it.
for pic in $(zgrep -o 'bench/results/[a-z_]*\.svg' "$doc/README.md.gz" | sort -u); do
    [ -s "$doc/$pic" ] || { echo "missing from $doc: $pic, which the README shows" >&2; exit 1; }
done
for page in experiments mistakes; do
    zgrep -q 'run them from a checkout' "$doc/$page.md.gz" ||
        { echo "the installed $page do not say they need the source" >&2; exit 1; }
done
echo "documents: $doc holds the README and its pictures, the start page, the design and its picture, the experiments, the mistakes and the performance figures"
for prog in echo_server request_server console_client; do
    bin=$(command -v "$prog")
    readelf -d "$bin" | grep -q 'BIND_NOW' || { echo "$prog: no immediate binding" >&2; exit 1; }
    readelf -l "$bin" | grep -q 'GNU_RELRO' || { echo "$prog: no RELRO" >&2; exit 1; }
    readelf --dyn-syms -W "$bin" | grep -q '__[a-z_]*_chk@' || { echo "$prog: no fortified call" >&2; exit 1; }
    if readelf -S "$bin" | grep -q '\.comment'; then
        echo "$prog: keeps a .comment section" >&2
        exit 1
    fi
done
echo "hardening: immediate binding, RELRO and fortified calls in all three, no .comment"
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
