#!/bin/bash
# Makes a signed release in dist/: the archive, its minisign signature and
# the latest.json manifest the update endpoint serves. Settings come from the
# environment (make release passes its variables through):
#   VERSION          the release's version (SemVer, no leading v)
#   SIGNING_KEY      a minisign secret-key file; a password is read from
#                    standard input
#   UPDATE_ENDPOINT  the https:// address of latest.json the build checks
#   UPDATE_PUBKEY    base64 of the minisign public-key file
#   DOWNLOAD_BASE    the https:// address the archive will be served under
#   UV               the uv program to ship (default: the offline stand-in)
#   NOTES            release notes for latest.json (optional)
#   RELEASE_BUILD    the build tree, reused between releases (build-release)
#   DIST             the output folder (dist)
#   UPDATE_TEST_CA   tests only: a PEM file the build trusts for its update
#                    server instead of the system's store
#   UPDATE_TEST_DELAY_MS  tests only, with UPDATE_TEST_CA: milliseconds before
#                    a normal launch's update check instead of a minute
#   RELEASE_BUILD_TYPE  CMake's build type (Release); tests build with the
#                    normal build's RelWithDebInfo, so that the compiler cache
#                    serves every object but those the release settings change
# Secrets stay out of the repository, the archive and the output: the key
# file is only read by minisign, and the password goes to it on stdin.
set -euo pipefail

src=$(cd -- "$(dirname -- "$0")/.." && pwd)
die() {
  echo "release: $*" >&2
  exit 1
}

: "${VERSION:?release: set VERSION}"
: "${SIGNING_KEY:?release: set SIGNING_KEY to a minisign secret-key file}"
: "${UPDATE_ENDPOINT:?release: set UPDATE_ENDPOINT}"
: "${UPDATE_PUBKEY:?release: set UPDATE_PUBKEY}"
: "${DOWNLOAD_BASE:?release: set DOWNLOAD_BASE}"
UV=${UV:-$src/sample-backend/uv-standin/uv}
RELEASE_BUILD=${RELEASE_BUILD:-$src/build-release}
DIST=${DIST:-$src/dist}
NOTES=${NOTES:-Merivane $VERSION}

semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$'
[[ $VERSION =~ $semver ]] || die "VERSION \"$VERSION\" is not a version like 1.2.3"
[[ $UPDATE_ENDPOINT == https://* ]] || die "UPDATE_ENDPOINT must be an https:// URL"
[[ $DOWNLOAD_BASE == https://* ]] || die "DOWNLOAD_BASE must be an https:// URL"
[ -f "$SIGNING_KEY" ] || die "SIGNING_KEY $SIGNING_KEY is not a file"
[ -x "$UV" ] || die "UV $UV is not an executable program"
command -v minisign > /dev/null || die "minisign is not installed"

if [ -n "${UPDATE_TEST_CA:-}" ]; then
  echo "release: UPDATE_TEST_CA is set: this build trusts only that file for its update server; do not ship it" >&2
fi

arch=$(uname -m)
platform=linux-$arch-tar
name=merivane-$VERSION
archive=$name-linux-$arch.tar.gz

cmake_args=(-DCMAKE_BUILD_TYPE="${RELEASE_BUILD_TYPE:-Release}" -DMERIVANE_DEV_BUILD=OFF -DMERIVANE_BUILD_TESTS=OFF -DMERIVANE_TEST_HOOKS=OFF
  -DMERIVANE_BUNDLE_KIND=tar "-DMERIVANE_VERSION=$VERSION" "-DMERIVANE_UPDATE_ENDPOINT=$UPDATE_ENDPOINT"
  "-DMERIVANE_UPDATE_PUBKEY=$UPDATE_PUBKEY" "-DMERIVANE_UV=$UV" "-DMERIVANE_UPDATE_TEST_CA=${UPDATE_TEST_CA:-}"
  "-DMERIVANE_UPDATE_TEST_DELAY_MS=${UPDATE_TEST_DELAY_MS:-}")
# A build for the tests (it trusts a test CA, and says it must not ship)
# also honours their kill points.
if [ -n "${UPDATE_TEST_CA:-}" ]; then cmake_args+=(-DMERIVANE_TEST_HOOKS=ON); fi
[ -f "$RELEASE_BUILD/build.ninja" ] || cmake_args+=(-G Ninja)
# Standard input is kept for minisign's password prompt.
cmake -S "$src" -B "$RELEASE_BUILD" "${cmake_args[@]}" < /dev/null > /dev/null
cmake --build "$RELEASE_BUILD" --target merivane -j"${JOBS:-2}" < /dev/null

stage=$(mktemp -d)
trap 'rm -rf -- "$stage"' EXIT
top=$stage/$name
cmake --install "$RELEASE_BUILD" --prefix "$top" < /dev/null > /dev/null
cp -- "$src/packaging/install.sh" "$top/install.sh"
chmod 755 "$top/install.sh"
printf 'application=merivane\nversion=%s\n' "$VERSION" > "$top/.merivane-install"
[ -x "$top/bin/merivane" ] || die "the build did not produce bin/merivane"

mkdir -p -- "$DIST"
# A fixed order, owner and time: the same build gives the same archive.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@"${SOURCE_DATE_EPOCH:-$(date +%s)}" \
  -C "$stage" -czf "$DIST/$archive.tmp" "$name"
mv -f -- "$DIST/$archive.tmp" "$DIST/$archive"

# minisign's own fields, then the version and platform the updater checks.
now=$(date +%s)
comment=$(printf 'timestamp:%s\tfile:%s\tversion:%s\tplatform:%s' "$now" "$archive" "$VERSION" "$platform")
rm -f -- "$DIST/$archive.minisig"
minisign -S -s "$SIGNING_KEY" -m "$DIST/$archive" -x "$DIST/$archive.minisig" -t "$comment" > /dev/null ||
  die "minisign could not sign the archive"

# The shipped public key must be the signing key's: a mismatch would ship a
# build that refuses every later release.
printf '%s' "$UPDATE_PUBKEY" | base64 -d > "$stage/update.pub" 2> /dev/null || die "UPDATE_PUBKEY is not base64"
minisign -V -q -p "$stage/update.pub" -m "$DIST/$archive" -x "$DIST/$archive.minisig" > /dev/null ||
  die "UPDATE_PUBKEY is not the public key of SIGNING_KEY"

python3 - "$DIST" "$VERSION" "$NOTES" "$platform" "${DOWNLOAD_BASE%/}/$archive" "$DIST/$archive.minisig" <<'PY'
import base64, datetime, json, os, sys
dist, version, notes, platform, url, sig = sys.argv[1:]
with open(sig, "rb") as f:
    signature = base64.b64encode(f.read()).decode()
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {platform: {"url": url, "signature": signature}},
}
with open(os.path.join(dist, "latest.json.tmp"), "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
os.replace(os.path.join(dist, "latest.json.tmp"), os.path.join(dist, "latest.json"))
PY

echo "Release $VERSION for $platform:"
echo "  $DIST/$archive"
echo "  $DIST/$archive.minisig"
echo "  $DIST/latest.json (serve at $UPDATE_ENDPOINT)"
