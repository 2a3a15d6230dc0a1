#!/usr/bin/env bash
# The Debian package, end to end: scripts/package.sh builds it; lintian finds no error in it; its
# file list and modes are the expected ones; systemd-analyze rates the unit's sandbox at 2.5 or
# lower; then the package is installed, used and purged in a throwaway copy of this system (an
# overlay over / in a private mount namespace, chrooted into), where systemd-analyze verifies the
# installed unit. Nothing of the real system changes. Needs root; run by .ci/run.
# Usage: tests/package/package_test.sh [package]   (a package already built, to skip the build)
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -ne 0 ]; then
  echo "package_test.sh needs root (for the throwaway system)" >&2
  exit 1
fi
# The tools of this test; scripts/package.sh installs those of the build.
./scripts/install-deps.sh lintian systemd logrotate man-db

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, says ok or FAIL
  local what="$1"
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what" >&2
    failures=$((failures + 1))
  fi
}

if [ $# -ge 1 ]; then
  deb="$(realpath "$1")"
else
  deb="$(./scripts/package.sh "$work/out" | tail -n 1)"
fi
echo "package: $deb"

# --- lintian -------------------------------------------------------------------------------------
check "lintian reports no error" lintian --fail-on error "$deb"

# --- files and modes -----------------------------------------------------------------------------
# Mode, owner and path of each file (folders left out), as dpkg will install them.
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$work/files"
sort >"$work/expected" <<'EOF'
-rw-r--r-- root/root ./etc/logrotate.d/kelvaro
-rw-r--r-- root/root ./lib/systemd/system/kelvaro.service
-rw-r--r-- root/root ./usr/lib/sysusers.d/kelvaro.conf
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/kelvaro.conf
-rw-r--r-- root/root ./usr/share/doc/kelvaro/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/kelvaro/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/kelvaro/copyright
-rw-r--r-- root/root ./usr/share/doc/kelvaro/examples/settings.toml
-rw-r--r-- root/root ./usr/share/man/man1/kelvaro.1.gz
-rwxr-xr-x root/root ./usr/bin/kelvaro
EOF
echo "the package's files:"
cat "$work/files"
check "the package holds exactly the expected files, with their modes" diff -u "$work/expected" "$work/files"
check "only the logrotate file is a conffile" \
  test "$(dpkg-deb --info "$deb" conffiles)" = "/etc/logrotate.d/kelvaro"

dpkg-deb --extract "$deb" "$work/extracted"
unit="$work/extracted/lib/systemd/system/kelvaro.service"

# --- the unit's sandbox --------------------------------------------------------------------------
systemd-analyze security --offline=true "$unit" >"$work/security" 2>&1 || true
rating="$(sed -n 's/.*Overall exposure level for kelvaro.service: \([0-9.]*\).*/\1/p' "$work/security")"
echo "systemd-analyze security: ${rating:-no rating} ($(tail -n 1 "$work/security"))"
check "the unit is rated 2.5 or lower" awk -v r="$rating" 'BEGIN { exit !(r != "" && r <= 2.5) }'
for line in Type=notify Restart=on-failure User=kelvaro ConditionPathExists=/etc/kelvaro/settings.toml \
  ProtectSystem=strict ReadWritePaths=/var/log/kelvaro StateDirectory=kelvaro "ExecStart=/usr/bin/kelvaro start"; do
  check "the unit says $line" grep -qxF "$line" "$unit"
done

# --- install, use and purge in a throwaway system ------------------------------------------------
cp "$deb" "$work/kelvaro.deb"
cp tests/package/in_throwaway_system.sh "$work/"
# The script runs in the new namespace; its variables are its own.
# shellcheck disable=SC2016
unshare --mount --propagation private -- bash -euo pipefail -c '
  work="$1"
  mkdir "$work/layers"
  mount -t tmpfs tmpfs "$work/layers"
  mkdir "$work/layers/upper" "$work/layers/work" "$work/layers/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layers/upper,workdir=$work/layers/work" "$work/layers/root"
  root="$work/layers/root"
  for folder in proc sys dev; do mount --rbind "/$folder" "$root/$folder"; done
  mount -t tmpfs tmpfs "$root/tmp"
  mount -t tmpfs tmpfs "$root/run"
  cp "$work/kelvaro.deb" "$work/in_throwaway_system.sh" "$root/tmp/"
  chroot "$root" bash /tmp/in_throwaway_system.sh /tmp/kelvaro.deb
' bash "$work" >"$work/throwaway.log" 2>&1 && throwaway=0 || throwaway=$?
cat "$work/throwaway.log"
failures=$((failures + $(grep -c '^FAIL ' "$work/throwaway.log" || true)))
if [ "$throwaway" -ne 0 ] && ! grep -q '^FAIL ' "$work/throwaway.log"; then
  echo "FAIL the throwaway system ended with status $throwaway" >&2
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "package test: $failures check(s) failed" >&2
  exit 1
fi
echo "package test: all checks passed (security rating $rating)"
