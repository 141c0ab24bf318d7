#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages.
# Root installs with apt-get; anyone else is told the one command to run.
set -eu

packages=(cmake g++ make pkg-config libevent-dev libgtest-dev
          socat netcat-openbsd curl tmux iproute2 clang libclang-rt-14-dev clang-tidy clang-format)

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
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
