#!/usr/bin/env bash
# Draws docs/client_states.svg from docs/client_states.dot with Graphviz,
# installing it when missing (scripts/setup.sh pictures).
set -eu
cd "$(dirname "$0")"
bash ../scripts/setup.sh pictures
dot -Tsvg client_states.dot -o client_states.svg
echo "drew docs/client_states.svg"
