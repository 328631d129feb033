#!/bin/bash
# Builds the .deb for administrators with CPack. Settings from the
# environment (make deb passes its variables through): VERSION (default: the
# project's), UV (the uv program to ship; default: the offline stand-in),
# DEB_BUILD (the build tree, default build-deb), DEB_BUILD_TYPE (default
# Release; the tests reuse their release tree's type), DIST (default dist),
# MAINTAINER (the package's Maintainer: a name and an address in angle
# brackets; default the project's maintainers).
# The packaged copy never replaces itself: its updates come from the
# package manager, so it carries no update endpoint.
set -euo pipefail

src=$(cd -- "$(dirname -- "$0")/.." && pwd)
UV=${UV:-$src/sample-backend/uv-standin/uv}
DEB_BUILD=${DEB_BUILD:-$src/build-deb}
DIST=${DIST:-$src/dist}
[ -x "$UV" ] || { echo "deb: UV $UV is not an executable program" >&2; exit 1; }

cmake_args=(-DCMAKE_BUILD_TYPE="${DEB_BUILD_TYPE:-Release}" -DMERIVANE_DEV_BUILD=OFF -DMERIVANE_BUILD_TESTS=OFF -DMERIVANE_TEST_HOOKS=OFF
  -DMERIVANE_BUNDLE_KIND=deb -DCMAKE_INSTALL_PREFIX=/usr "-DMERIVANE_VERSION=${VERSION:-}" "-DMERIVANE_UV=$UV"
  -DMERIVANE_UPDATE_ENDPOINT= -DMERIVANE_UPDATE_PUBKEY= -DMERIVANE_UPDATE_TEST_CA= -DMERIVANE_UPDATE_TEST_DELAY_MS=
  "-DMERIVANE_PACKAGE_MAINTAINER=${MAINTAINER:-Merivane maintainers <maintainers@merivane.care>}")
[ -f "$DEB_BUILD/build.ninja" ] || cmake_args+=(-G Ninja)
cmake -S "$src" -B "$DEB_BUILD" "${cmake_args[@]}" > /dev/null
cmake --build "$DEB_BUILD" --target merivane -j"${JOBS:-2}"
mkdir -p -- "$DIST"
(cd "$DEB_BUILD" && cpack -G DEB -B "$DIST" > /dev/null)
rm -rf -- "$DIST/_CPack_Packages"
ls -1 "$DIST"/merivane_*.deb
