#!/usr/bin/env bash
# Builds, then starts echo_server on port 8000 in this terminal.
set -eu
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
exec ./build/echo_server
