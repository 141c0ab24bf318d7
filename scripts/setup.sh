#!/usr/bin/env bash
# Installs what a command needs, from Debian's packages.
#   scripts/setup.sh build   what building and running need
#   scripts/setup.sh [test]  that, and what the tests and checks use
#   scripts/setup.sh package that of build, and the Debian packaging tools
#   scripts/setup.sh bench   that of build, and gnuplot for the pictures
#   scripts/setup.sh pictures  Graphviz, for docs/make_pictures.sh
#   scripts/setup.sh experiments  that of build, and the tools
#                            scripts/experiment.sh uses
# Root installs with apt-get, showing what it installs; anyone else is told
# the one command to run.
set -eu

build_set=(cmake g++ make pkg-config libevent-dev)
experiments_set=(strace iproute2 netcat-openbsd patch)
bench_set=(gnuplot-nox)
# The tests run the experiments and the benchmark scripts, whose own set-up
# must then find nothing to install.
test_set=(libgtest-dev socat curl tmux clang libclang-rt-14-dev clang-tidy clang-format
          "${experiments_set[@]}" "${bench_set[@]}")
package_set=(dpkg-dev lintian file man-db)
case "${1:-test}" in
build) packages=("${build_set[@]}") ;;
package) packages=("${build_set[@]}" "${package_set[@]}") ;;
bench) packages=("${build_set[@]}" "${bench_set[@]}") ;;
pictures) packages=(graphviz) ;;
experiments) packages=("${build_set[@]}" "${experiments_set[@]}") ;;
test) packages=("${build_set[@]}" "${test_set[@]}") ;;
*) echo "usage: scripts/setup.sh [build|test|package|bench|pictures|experiments]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with:  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
echo "apt-get update ..."
apt-get update -q | tail -n 1
# A failed install fails the set-up: no later step runs without its tools.
if ! said=$(apt-get install -y -q --no-install-recommends "${missing[@]}" 2>&1); then
    echo "$said" >&2
    echo "apt-get could not install: ${missing[*]}" >&2
    exit 1
fi
grep -E '^(Get|Setting up)' <<<"$said" || true
echo "Installed: ${missing[*]}"
