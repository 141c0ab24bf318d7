#!/usr/bin/env bash
# Draws docs/client_states.svg from docs/client_states.dot with Graphviz,
# installing it when missing (as root; anyone else is told the command).
set -eu
cd "$(dirname "$0")"
if ! command -v dot >/dev/null; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Drawing needs Graphviz: sudo apt-get install -y graphviz" >&2
        exit 1
    fi
    echo "Installing graphviz"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends graphviz
fi
dot -Tsvg client_states.dot -o client_states.svg
echo "drew docs/client_states.svg"
