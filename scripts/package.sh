#!/usr/bin/env bash
# Builds the Debian package kelvaro_<version>_<arch>.deb with debhelper (debian/) from a copy of the
# sources, and checks it with lintian (any error stops the script).
# Usage: scripts/package.sh [output-folder]   (default: build-package; the package's path is printed)
# The test suite runs in scripts/test.sh; KELVARO_PACKAGE_TESTS=1 also runs it inside the package build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh debhelper dpkg-dev fakeroot lintian scdoc

out="$(realpath -m "${1:-build-package}")"
version="$(sed -n 's/^project(kelvaro VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
changelog_version="$(dpkg-parsechangelog -S Version)"
if [ "$version" != "$changelog_version" ]; then
  echo "debian/changelog is at $changelog_version but the program at $version: add a changelog entry" >&2
  exit 1
fi
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
deb="kelvaro_${version}_${arch}.deb"

# dpkg-buildpackage builds inside the source folder and writes next to it: work on a copy.
stage="$out/stage"
source="$stage/kelvaro-$version"
rm -rf "$stage"
mkdir -p "$source"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # The files git knows (committed or not), without ignored build folders.
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf - | tar -xf - -C "$source"
else
  tar --exclude='./build*' --exclude=./.demo -cf - . | tar -xf - -C "$source"
fi

options="parallel=2"
profiles=()
if [ "${KELVARO_PACKAGE_TESTS:-0}" != 1 ]; then
  options="$options nocheck"
  profiles=(-Pnocheck)
fi
echo "Building $deb (the first build takes a few minutes)..." >&2
(cd "$source" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -b -us -uc "${profiles[@]}" >"$stage/build.log" 2>&1) || {
  tail -n 60 "$stage/build.log" >&2
  echo "the package build failed; the whole log is in $stage/build.log" >&2
  exit 1
}
mkdir -p "$out"
mv "$stage/$deb" "$out/$deb"
rm -rf "$stage"

lintian --fail-on error --display-info "$out/$deb" >&2
echo "$out/$deb"
