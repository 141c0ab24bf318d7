#!/bin/sh
# The strip the package is built with (CMAKE_STRIP): symbols, and the
# compiler's .comment and .note sections, as Debian's dh_strip removes them.
exec strip --remove-section=.comment --remove-section=.note "$@"
