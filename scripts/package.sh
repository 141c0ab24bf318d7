#!/usr/bin/env bash
# Builds the Debian package epoll-trio_VERSION_ARCH.deb into build-package/
# (or $BUILD_DIR) with cpack and checks it with lintian. Installs the
# packaging tools (dpkg-dev, lintian) as root, or names the command to run.
# About a minute. Then: apt install ./build-package/epoll-trio_*.deb
set -eu
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build-package}
bash scripts/setup.sh package
cmake -S . -B "$dir" -DWERROR=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j"$(nproc)" --target echo_server request_server console_client compressed_docs
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/epoll-trio_*.deb)
echo "package: $deb"
# Errors fail the build; the warnings that remain are listed in the README.
lintian --fail-on error "$deb"
