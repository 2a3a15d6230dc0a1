#!/usr/bin/env bash
# The demonstration: builds kelvaro into a sandbox (settings, data files and log under .demo/, never
# the machine's /etc/kelvaro or /var/log), starts the simulated outside services (demo/simulator.cpp)
# in the background and runs `kelvaro start` against them in the foreground. Ctrl-C stops both.
# When kelvaro ends otherwise (stopped or killed from another terminal), it is started again after
# KELVARO_DEMO_RESTART_SECONDS (default 15), as systemd would restart it, while the simulated alerts
# go on changing: its memory of alerts (.demo/state.json) carries over the restart.
# The ports are KELVARO_DEMO_PORT (default 18600) and the five after it.
# With --pair, the demonstration of a failover pair instead: see scripts/run-pair.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --pair ]; then
  exec ./scripts/run-pair.sh
fi
./scripts/install-deps.sh

sandbox="$PWD/.demo"
mkdir -p "$sandbox/etc"
if [ ! -e build-demo/kelvaro ]; then
  echo "Building kelvaro and the simulator; the first build takes a few minutes..." >&2
fi
cmake -S . -B build-demo -G Ninja -DKELVARO_BUILD_TESTS=OFF -DKELVARO_BUILD_BENCHMARKS=OFF -DKELVARO_BUILD_DEMO=ON \
  -DKELVARO_CONFIG_DIR="$sandbox/etc" -DKELVARO_LOG_FILE="$sandbox/kelvaro.log" >/dev/null
cmake --build build-demo --target kelvaro kelvaro_simulator

port="${KELVARO_DEMO_PORT:-18600}"
alerts_port=$((port + 1))
turbosms_port=$((port + 2))
smsclub_port=$((port + 3))
push_port=$((port + 4))
smtp_port=$((port + 5))

# Rewritten at every run, so that it always matches the simulator's ports.
cat > "$sandbox/etc/settings.toml" <<EOF
PORT = $port
ALERT_API_KEY = "demo-alert-key"
ALERT_API_BASE_URL = "http://127.0.0.1:$alerts_port"
ALERT_POLLING_FREQUENCY_SECONDS = 1
ALERT_TIMEOUT_AFTER_ERROR_SECONDS = 5
TURBOSMS_API_BASE_URL = "http://127.0.0.1:$turbosms_port"
SMSCLUB_API_BASE_URL = "http://127.0.0.1:$smsclub_port"
MINIMUM_PROVIDER_BALANCE = 100
SMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES = 1
NOTIFICATION_METHODS = ["email", "push"]
PUSH_NOTIFICATION_BASE_URL = "http://127.0.0.1:$push_port/"
PUSH_NOTIFICATION_CHANNEL = "kelvaro-demo"
SMTP_HOST = "localhost"
SMTP_PORT = $smtp_port
SMTP_USERNAME = "kelvaro@localhost"
SMTP_PASSWORD = "demo-password"
SMTP_RECEIVERS = ["operator@localhost"]
HEALTH_CHECK_URL = "http://127.0.0.1:$alerts_port/health"
HEALTH_CHECK_DURATION_SECONDS = 30
STATE_FILE = "$sandbox/state.json"
DELIVERY_REPORTS = true

[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "turbosms"
SMS_PROVIDER_PRIORITY = 1
SMS_ORIGINATOR = "KELVARO"
SMS_API_KEY = "demo-turbosms-key"

[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "smsclub"
SMS_PROVIDER_PRIORITY = 2
SMS_ORIGINATOR = "KELVARO"
SMS_API_KEY = "demo-smsclub-key"
EOF
# It holds (demo) keys and passwords: only its owner reads it, as `kelvaro check` expects.
chmod 600 "$sandbox/etc/settings.toml"
# The subscription (Kyiv oblast with its districts, two phones) and the two templates: written only
# when missing, so that changes made with `kelvaro monitor add` or `template add` stay.
[ -s "$sandbox/etc/storage.data" ] || cp demo/storage.data "$sandbox/etc/storage.data"
[ -s "$sandbox/etc/templates.conf" ] || cp demo/templates.conf "$sandbox/etc/templates.conf"

./build-demo/demo/kelvaro_simulator --regions demo/regions.json --period 10 \
  --alerts-port "$alerts_port" --turbosms-port "$turbosms_port" --smsclub-port "$smsclub_port" \
  --push-port "$push_port" --smtp-port "$smtp_port" &
simulator=$!
stop_simulator() {
  kill -TERM "$simulator" 2>/dev/null || true
  wait "$simulator" 2>/dev/null || true
}
trap stop_simulator EXIT
# Ctrl-C reaches kelvaro, which stops by itself; the script then goes on and stops the simulator.
# (Started in the background by this script, the simulator ignores Ctrl-C.)
interrupted=0
trap 'interrupted=1' INT

# Wait until the simulator listens (or has given up: a port is taken).
for _ in $(seq 100); do
  kill -0 "$simulator" 2>/dev/null || { echo "the simulator did not start" >&2; exit 1; }
  (exec 3<>"/dev/tcp/127.0.0.1/$smtp_port") 2>/dev/null && break
  sleep 0.1
done

echo "kelvaro: settings and data in $sandbox/etc, log in $sandbox/kelvaro.log," \
  "GET http://127.0.0.1:$port/version; Ctrl-C stops the demo." >&2
restart="${KELVARO_DEMO_RESTART_SECONDS:-15}"
for (( ; ; )); do
  status=0
  ./build-demo/kelvaro start || status=$?
  [ "$interrupted" = 1 ] && break
  echo "kelvaro ended (status $status); it starts again in $restart s while the alerts go on changing." \
    "Ctrl-C stops the demo." >&2
  sleep "$restart" || true
  [ "$interrupted" = 1 ] && break
done
exit "$status"
