#!/usr/bin/env bash
# Time to pipe 64 MiB through console_client to the yardstick echo server
# and get it all back, beside nc -N doing the same, in one run.
# Usage: bench/client_bench.sh [build dir] [runs]
set -eu
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
# A network and a temporary folder of its own where the system allows it:
# what it starts and writes there goes with it, even when it is killed.
if [ -z "${CLIENT_BENCH_OWNED:-}" ]; then
    CLIENT_BENCH_OWNED=1 exec bash "$(dirname "$0")/../scripts/in_own_namespace.sh" --net --tmp -- \
        bash "$0" "$build" "$runs"
fi
port=9001
data=$(mktemp)
out=$(mktemp)
yard=
trap '[ -z "$yard" ] || kill $yard 2>/dev/null; rm -f "$data" "$out"' EXIT
head -c $((64 << 20)) /dev/zero | tr '\0' 'x' >"$data"
"$build/bench/yardstick_echo" $port &
yard=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done

# Once with output kept, to check that every byte came back.
cat "$data" | "$build/console_client" 127.0.0.1 $port >"$out"
text=$(grep '^recv ' "$out" | sed 's/^recv //; s/ from server$//' | tr -d '\n' | wc -c)
[ "$text" -eq $((64 << 20)) ] || { echo "console_client got back $text of $((64 << 20)) bytes" >&2; exit 1; }

nanoseconds() { local t0; t0=$(date +%s%N); "$@"; echo $(( $(date +%s%N) - t0 )); }
client_run() { cat "$data" | "$build/console_client" 127.0.0.1 $port >/dev/null; }
nc_run() { cat "$data" | nc -N 127.0.0.1 $port >/dev/null; }
# Alternating runs, the best of each.
c=999999999999 n=999999999999
for _ in $(seq "$runs"); do
    t=$(nanoseconds client_run); [ "$t" -lt "$c" ] && c=$t
    t=$(nanoseconds nc_run); [ "$t" -lt "$n" ] && n=$t
done
awk -v c="$c" -v n="$n" -v runs="$runs" 'BEGIN {
    printf "pipe 64 MiB through and back (best of %d): console_client %.3f s, nc -N %.3f s, ratio %.2f (target <= 7)%s\n",
        runs, c / 1e9, n / 1e9, c / n, (c / n > 7 ? " MISS" : "") }'
