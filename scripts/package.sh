#!/usr/bin/env bash
# Builds the Debian package epoll-trio_VERSION_ARCH.deb into build-package/
# (or $BUILD_DIR) with cpack and checks it with lintian. Installs the
# packaging tools (dpkg-dev, lintian) as root, or names the command to run.
# About a minute. Then: apt install ./build-package/epoll-trio_*.deb
set -eu
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build-package}
# After the set-up (left to finish), everything it starts ends with it,
# however it is ended, and its temporary files (the compiler's among them)
# go with it (scripts/in_own_namespace.sh).
if [ -z "${PACKAGE_OWNED:-}" ]; then
    bash scripts/setup.sh package
    PACKAGE_OWNED=1 exec bash scripts/in_own_namespace.sh --tmp -- bash "$PWD/scripts/$(basename "$0")" "$@"
fi
# Debian's hardening flags, all of them (fortify, stack protector, full
# RELRO with immediate binding), in place of a build type's own.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
configure_and_build() {
    cmake -S . -B "$dir" -DWERROR=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=None \
        -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
        -DCMAKE_STRIP="$PWD/scripts/package_strip.sh" >/dev/null &&
        cmake --build "$dir" -j"$(nproc)" --target echo_server request_server console_client compressed_docs
}
# shellcheck source=guarded_build.sh
source scripts/guarded_build.sh
guarded_build "$dir" configure_and_build
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/epoll-trio_*.deb)
echo "package: $deb"
# Errors fail the build; the warnings that remain are listed in the README.
lintian --fail-on error "$deb"
