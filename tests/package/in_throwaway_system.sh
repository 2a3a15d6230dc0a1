#!/usr/bin/env bash
# Runs as root inside the throwaway copy of the system that package_test.sh makes: installs the
# package, looks at what it made, runs the service as its user through a log rotation, and purges
# the package, with and without files of the administrator's. Prints "ok" or "FAIL" per check.
# Usage: in_throwaway_system.sh PACKAGE
set -uo pipefail
deb="$1"

check() {  # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
  fi
}
modeOf() { stat -c '%a %U:%G' "$1"; }
# Waits up to 10 seconds until FILE holds TEXT.
waitForText() {
  for _ in $(seq 200); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
install_package() {
  if ! dpkg -i "$deb" >/tmp/dpkg.log 2>&1; then
    cat /tmp/dpkg.log
    echo "FAIL dpkg -i"
    exit 1
  fi
}
purge_package() {
  if ! dpkg --purge kelvaro >/tmp/dpkg.log 2>&1; then
    cat /tmp/dpkg.log
    echo "FAIL dpkg --purge"
    exit 1
  fi
}
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }

# A system that never had kelvaro.
rm -rf /etc/kelvaro /var/log/kelvaro /var/log/kelvaro.log /var/lib/kelvaro
if getent passwd kelvaro >/dev/null; then userdel kelvaro; fi
if getent group kelvaro >/dev/null; then groupdel kelvaro; fi

# --- installed and purged at once: nothing is left ---------------------------------------------
install_package
purge_package
for path in /usr/bin/kelvaro /etc/kelvaro /var/log/kelvaro /var/log/kelvaro.log /var/lib/kelvaro /etc/logrotate.d/kelvaro \
  /lib/systemd/system/kelvaro.service /etc/systemd/system/multi-user.target.wants/kelvaro.service; do
  check "a purge right after the install leaves no $path" gone "$path"
done
check "a purge right after the install leaves no user kelvaro" bash -c '! getent passwd kelvaro >/dev/null'
check "a purge right after the install leaves no group kelvaro" bash -c '! getent group kelvaro >/dev/null'

# --- installed where a hand-run kelvaro once logged to /var/log/kelvaro.log ------------------------
echo "2026/01/01 00:00:00 a line of an earlier run" >/var/log/kelvaro.log
install_package
install_package  # again, as an upgrade would
check "the system user kelvaro" bash -c "getent passwd kelvaro >/dev/null"
check "kelvaro cannot log in" test "$(getent passwd kelvaro | cut -d: -f7)" = /usr/sbin/nologin
check "/etc/kelvaro is 2750 root:kelvaro (setgid)" test "$(modeOf /etc/kelvaro)" = "2750 root:kelvaro"
check "no live settings file" test ! -e /etc/kelvaro/settings.toml
check "/var/log/kelvaro is 755 root:adm" test "$(modeOf /var/log/kelvaro)" = "755 root:adm"
check "the log file is 640 kelvaro:adm" test "$(modeOf /var/log/kelvaro/kelvaro.log)" = "640 kelvaro:adm"
check "/var/lib/kelvaro is 750 kelvaro:kelvaro" test "$(modeOf /var/lib/kelvaro)" = "750 kelvaro:kelvaro"
check "the example settings keep the memory of alerts there" \
  grep -qxF 'STATE_FILE = "/var/lib/kelvaro/state.json"' /usr/share/doc/kelvaro/examples/settings.toml
check "/var/log/kelvaro.log links to it" test "$(readlink /var/log/kelvaro.log)" = kelvaro/kelvaro.log
check "the earlier log moved into it" grep -q "a line of an earlier run" /var/log/kelvaro/kelvaro.log
check "the service is enabled" test -L /etc/systemd/system/multi-user.target.wants/kelvaro.service
check "systemd-analyze verify accepts the installed unit" systemd-analyze verify /lib/systemd/system/kelvaro.service
check "man finds kelvaro(1)" bash -c "man -w kelvaro >/dev/null"
check "the example settings are in the documentation" test -s /usr/share/doc/kelvaro/examples/settings.toml
check "kelvaro version runs as kelvaro" test "$(runuser -u kelvaro -- kelvaro version)" = 1.8.0

# --- the service as the unit runs it: its user, its settings, the log through the link -------------
# Loopback only: the alert service is a closed port, and no notice goes out.
printf '%s\n' 'PORT = 0' 'ALERT_API_BASE_URL = "http://127.0.0.1:9"' 'NOTIFICATION_METHODS = []' \
  'STATE_FILE = "/var/lib/kelvaro/state.json"' \
  >/etc/kelvaro/settings.toml
chown root:kelvaro /etc/kelvaro/settings.toml
chmod 0640 /etc/kelvaro/settings.toml
# A reader of the configuration folder (another user in the group kelvaro) holds a lock on every
# file there that it can open, and on the folder itself: none of them is the service's lock.
check "the service's lock file is 600 kelvaro:kelvaro" test "$(modeOf /etc/kelvaro/.service.lock)" = "600 kelvaro:kelvaro"
setsid setpriv --reuid=nobody --regid=kelvaro --clear-groups -- bash -c \
  'for f in /etc/kelvaro /etc/kelvaro/* /etc/kelvaro/.[!.]*; do flock -n "$f" sleep 600 2>/dev/null & done; wait' &
reader=$!
sleep 1
# setpriv becomes kelvaro and runs the program in its own place, so that signals reach it directly.
(umask 0027 && exec setpriv --reuid=kelvaro --regid=kelvaro --init-groups -- kelvaro start) \
  >/tmp/service.out 2>/tmp/service.err &
service=$!
# However this script ends, neither the service nor the reader outlives it.
trap 'kill -KILL "$service" 2>/dev/null; kill -KILL -- "-$reader" 2>/dev/null' EXIT
check "the service starts (despite the reader's locks) and logs through the link" \
  waitForText /var/log/kelvaro/kelvaro.log "Server started at: "
second="$(runuser -u kelvaro -- kelvaro start 2>&1)"
status=$?
check "a second start exits with status 1" test "$status" -eq 1
check "kelvaro check finds the state folder writable by the service" \
  bash -c '! kelvaro check 2>&1 | grep -F /var/lib/kelvaro'

check "a second start says why" grep -q "another kelvaro service is already running with the configuration in /etc/kelvaro" <<<"$second"
check "the administrator's commands work while it runs" \
  bash -c "umask 022 && printf 'alarm\nТривога\n' | timeout 20 kelvaro template add >/dev/null 2>&1"
check "a data file a command makes is the group kelvaro's" \
  test "$(modeOf /etc/kelvaro/templates.conf)" = "644 root:kelvaro"
chmod 0640 /etc/kelvaro/templates.conf
check "a command under umask 077 rewrites a data file" \
  bash -c "umask 077 && printf 'clear\nВідбій\n' | kelvaro template add >/dev/null 2>&1"
check "the rewrite keeps the file's mode, owner and group" \
  test "$(modeOf /etc/kelvaro/templates.conf)" = "640 root:kelvaro"

# logrotate renames the file and makes a new one; its signal goes to systemd, absent here, so the
# test sends SIGHUP itself. SIGHUP, then SIGTERM: the service reopens before it stops.
check "logrotate rotates the log" logrotate --force --state /tmp/logrotate.state /etc/logrotate.d/kelvaro
check "the new log file is 640 kelvaro:adm" test "$(modeOf /var/log/kelvaro/kelvaro.log)" = "640 kelvaro:adm"
kill -HUP "$service"
# Two signals sent back to back may reach two of the service's threads in either order, so the
# test waits until the log descriptor points at the new file before it stops the service.
for _ in $(seq 100); do
  ls -l "/proc/$service/fd" 2>/dev/null | grep -q -- '-> /var/log/kelvaro/kelvaro.log$' && break
  sleep 0.1
done
kill -TERM "$service"
wait "$service"
status=$?
check "the service stops with status 0 after SIGHUP and SIGTERM" test "$status" -eq 0
check "the rotated log holds the start" grep -q "Server started at: " /var/log/kelvaro/kelvaro.log.1
check "the new log holds the stop" grep -q "server shutting down gracefully..." /var/log/kelvaro/kelvaro.log
check "the rotated log does not" bash -c '! grep -q "server shutting down" /var/log/kelvaro/kelvaro.log.1'

# --- purged with the administrator's files in place: those stay ---------------------------------
cp /etc/kelvaro/settings.toml /tmp/settings.before
cp /etc/kelvaro/templates.conf /tmp/templates.before
check "the template command left its lock file, 600" test "$(modeOf /etc/kelvaro/.kelvaro.lock)" = "600 root:kelvaro"
kill -KILL -- "-$reader" 2>/dev/null
purge_package
check "the settings stay" cmp -s /tmp/settings.before /etc/kelvaro/settings.toml
check "the data file stays" cmp -s /tmp/templates.before /etc/kelvaro/templates.conf
check "the lock files go" bash -c '! test -e /etc/kelvaro/.kelvaro.lock && ! test -e /etc/kelvaro/.service.lock'
check "the kept folder is no longer the group kelvaro's" test "$(stat -c %G /etc/kelvaro)" = root
for path in /usr/bin/kelvaro /var/log/kelvaro /var/log/kelvaro.log /var/lib/kelvaro /etc/logrotate.d/kelvaro; do
  check "the purge removes $path" gone "$path"
done
check "the purge removes the user kelvaro" bash -c '! getent passwd kelvaro >/dev/null'
check "the purge removes the group kelvaro" bash -c '! getent group kelvaro >/dev/null'
