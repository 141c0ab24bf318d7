#!/usr/bin/env bash
# Draws docs/client_states.svg from docs/client_states.dot with Graphviz,
# installing it when missing (scripts/setup.sh pictures).
set -eu
cd "$(dirname "$0")"
# After the set-up (left to finish), everything it starts ends with it,
# however it is ended (scripts/in_own_namespace.sh).
if [ -z "${PICTURES_OWNED:-}" ]; then
    bash ../scripts/setup.sh pictures
    PICTURES_OWNED=1 exec bash ../scripts/in_own_namespace.sh -- bash "$PWD/$(basename "$0")" "$@"
fi
dot -Tsvg client_states.dot -o client_states.svg
echo "drew docs/client_states.svg"
