#!/usr/bin/env bash
# guarded_build DIR COMMAND...: runs COMMAND (a configure and build of the
# build folder DIR) so that an interruption at any moment leaves DIR whole
# for the next run. Sourced by the scripts that build.
# A run killed outright (as a PID namespace ends its processes) gives make
# no time to delete the file it was writing: an archive of 8 bytes, or half
# an object, newer than its inputs, would count as made. So a stamp is
# written before the build and removed once it returns; a build that finds
# the stamp first cleans the folder's outputs and builds them anew. Builds
# of one folder take turns, under DIR/.build.lock, for at most 10 minutes.
# Run by itself, it says so and does nothing.
[ "${BASH_SOURCE[0]}" != "$0" ] || {
    echo "guarded_build.sh is sourced by the scripts that build; run scripts/build.sh" >&2
    exit 2
}

# DIR's last build has not ended: it was cut short, or it runs now (and a
# build asked for meanwhile waits for it).
build_unfinished() { [ -e "$1/.build-unfinished" ]; }

guarded_build() {
    local dir=$1 lock status=0
    shift
    mkdir -p "$dir"
    exec {lock}>"$dir/.build.lock"
    if ! flock -w 600 "$lock"; then
        echo "build: another build of $dir/ did not end within 10 minutes" >&2
        exec {lock}>&-
        return 1
    fi
    if build_unfinished "$dir"; then
        echo "build: the last build of $dir/ was interrupted; building it anew" >&2
        # What make lists as made goes; where the folder cannot say (its
        # configuring was cut short), its configuration and objects go.
        cmake --build "$dir" --target clean >/dev/null 2>&1 ||
            rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi
    : >"$dir/.build-unfinished"
    "$@" || status=$?
    rm -f "$dir/.build-unfinished"
    exec {lock}>&-
    return $status
}
