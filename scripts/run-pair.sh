#!/usr/bin/env bash
# The pair demonstration (scripts/run.sh --pair): a one-member etcd on loopback ports with its data
# in a temporary folder under .demo/, the simulated outside services (demo/simulator.cpp), and two
# kelvaro nodes, node-a and node-b, coordinated through that etcd. Each node has its own folder
# (.demo/node-a, .demo/node-b: settings, data files, log), baked into its own copy of the program
# (kelvaro-node-a, kelvaro-node-b; see demo/CMakeLists.txt). Their output is shown with the node's
# name in front; the simulator tells which node sent an SMS by its originator (NODE-A, NODE-B).
# A node that ends (killed from another terminal, say) starts again after
# KELVARO_DEMO_RESTART_SECONDS (default 15), as systemd would restart it. Ctrl-C stops everything and
# removes etcd's data.
# The ports are KELVARO_DEMO_PORT (default 18600) and the eight after it: node-a, the simulator's
# five, node-b, etcd's client and peer ports.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh etcd-server

sandbox="$PWD/.demo"
mkdir -p "$sandbox/node-a" "$sandbox/node-b"
if [ ! -e build-demo/demo/kelvaro-node-a ]; then
  echo "Building the two nodes and the simulator; the first build takes a few minutes..." >&2
fi
cmake -S . -B build-demo -G Ninja -DKELVARO_BUILD_TESTS=OFF -DKELVARO_BUILD_BENCHMARKS=OFF -DKELVARO_BUILD_DEMO=ON \
  -DKELVARO_CONFIG_DIR="$sandbox/etc" -DKELVARO_LOG_FILE="$sandbox/kelvaro.log" \
  -DKELVARO_DEMO_PAIR_DIR="$sandbox" >/dev/null
cmake --build build-demo --target kelvaro-node-a kelvaro-node-b kelvaro_simulator

port="${KELVARO_DEMO_PORT:-18600}"
alerts_port=$((port + 1))
turbosms_port=$((port + 2))
smsclub_port=$((port + 3))
push_port=$((port + 4))
smtp_port=$((port + 5))
declare -A node_port=([a]="$port" [b]=$((port + 6)))
etcd_port=$((port + 7))
etcd_peer_port=$((port + 8))
restart="${KELVARO_DEMO_RESTART_SECONDS:-15}"

# Rewritten at every run, so that they always match the ports. The two files differ only in the
# node's name, port, originator and state file.
for n in a b; do
  upper="${n^^}"
  cat > "$sandbox/node-$n/settings.toml" <<EOT
PORT = ${node_port[$n]}
HTTP_LISTEN_ADDRESS = "127.0.0.1"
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
STATE_FILE = "$sandbox/node-$n/state.json"
ETCD_ENDPOINTS = ["http://127.0.0.1:$etcd_port"]
CLUSTER_NAME = "demo"
NODE_NAME = "node-$n"
LEADER_LEASE_SECONDS = 5

[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "turbosms"
SMS_PROVIDER_PRIORITY = 1
SMS_ORIGINATOR = "NODE-$upper"
SMS_API_KEY = "demo-turbosms-key"

[[SMS_PROVIDER]]
SMS_PROVIDER_NAME = "smsclub"
SMS_PROVIDER_PRIORITY = 2
SMS_ORIGINATOR = "NODE-$upper"
SMS_API_KEY = "demo-smsclub-key"
EOT
  chmod 600 "$sandbox/node-$n/settings.toml"
  # The same subscription and templates on both nodes, written only when missing: a change made on
  # one node only (`kelvaro-node-a monitor add ...`) shows as data files that differ from the leader's.
  [ -s "$sandbox/node-$n/storage.data" ] || cp demo/storage.data "$sandbox/node-$n/storage.data"
  [ -s "$sandbox/node-$n/templates.conf" ] || cp demo/templates.conf "$sandbox/node-$n/templates.conf"
done

etcd_data="$(mktemp -d "$sandbox/etcd.XXXXXX")"
stopping="$etcd_data/stopping"
etcd_pid=""
simulator=""
loops=()
# Stops the nodes first (so that the leader gives up its lease while etcd still answers), then the
# simulator and etcd, and removes etcd's data.
stop_all() {
  trap '' INT
  touch "$stopping"
  for n in a b; do
    [ -s "$sandbox/node-$n/pid" ] && kill -TERM "$(cat "$sandbox/node-$n/pid")" 2>/dev/null || true
  done
  for loop in "${loops[@]}"; do wait "$loop" 2>/dev/null || true; done
  rm -f "$sandbox/node-a/pid" "$sandbox/node-b/pid"
  for p in $simulator $etcd_pid; do
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$etcd_data"
}
trap stop_all EXIT
# Ctrl-C reaches the script, which then stops everything itself. (The simulator, started in the
# background, ignores it; the nodes stop by themselves.)
interrupted=0
trap 'interrupted=1' INT

# In a session of its own: etcd catches Ctrl-C itself, and must outlive the nodes' goodbyes.
setsid etcd --name demo --data-dir "$etcd_data/data" \
  --listen-client-urls "http://127.0.0.1:$etcd_port" --advertise-client-urls "http://127.0.0.1:$etcd_port" \
  --listen-peer-urls "http://127.0.0.1:$etcd_peer_port" --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer_port" \
  --initial-cluster "demo=http://127.0.0.1:$etcd_peer_port" >"$sandbox/etcd.log" 2>&1 &
etcd_pid=$!

./build-demo/demo/kelvaro_simulator --regions demo/regions.json --period 10 \
  --alerts-port "$alerts_port" --turbosms-port "$turbosms_port" --smsclub-port "$smsclub_port" \
  --push-port "$push_port" --smtp-port "$smtp_port" &
simulator=$!

# Wait until etcd answers its health check and the simulator listens.
etcd_healthy() {
  exec 3<>"/dev/tcp/127.0.0.1/$etcd_port" || return 1
  printf 'GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  grep -q '"health":"true"' <&3
  local found=$?
  exec 3>&-
  return $found
}
for i in $(seq 101); do
  [ "$i" = 101 ] && { echo "etcd did not start; see $sandbox/etcd.log" >&2; exit 1; }
  kill -0 "$etcd_pid" 2>/dev/null || { echo "etcd did not start; see $sandbox/etcd.log" >&2; exit 1; }
  etcd_healthy 2>/dev/null && break
  sleep 0.1
done
for _ in $(seq 100); do
  kill -0 "$simulator" 2>/dev/null || { echo "the simulator did not start" >&2; exit 1; }
  (exec 3<>"/dev/tcp/127.0.0.1/$smtp_port") 2>/dev/null && break
  sleep 0.1
done

# Runs node $1 (a or b) until the demo stops, starting it again whenever it ends.
run_node() {
  local n="$1" status
  while [ ! -e "$stopping" ]; do
    status=0
    # The name goes in front of each line; the filter outlives Ctrl-C to show the node's last lines.
    "./build-demo/demo/kelvaro-node-$n" start > >(trap '' INT; exec sed -u "s/^/[node-$n] /") 2>&1 &
    echo $! > "$sandbox/node-$n/pid"
    wait $! 2>/dev/null || status=$?
    # Ctrl-C reaches the nodes too: give the script a moment to say that the demo stops.
    for (( i = 0; i < 10; i++ )); do
      [ -e "$stopping" ] && break
      sleep 0.1
    done
    [ -e "$stopping" ] && break
    echo "[node-$n] kelvaro ended (status $status); it starts again in $restart s." >&2
    for (( i = 0; i < restart * 10; i++ )); do
      [ -e "$stopping" ] && break
      sleep 0.1
    done
  done
}

# node-a first, so that it leads; node-b joins as the standby.
run_node a &
loops+=($!)
sleep 1
run_node b &
loops+=($!)
sleep 1

cat >&2 <<EOT

The pair runs: node-a at http://127.0.0.1:${node_port[a]}, node-b at http://127.0.0.1:${node_port[b]}
(settings, data files and logs in $sandbox/node-a and node-b; etcd at http://127.0.0.1:$etcd_port).
Who leads:      curl -s http://127.0.0.1:${node_port[b]}/healthz    (or ./build-demo/demo/kelvaro-node-b status)
Kill the leader without warning, from another terminal, while node-a leads:
                pkill -KILL -f kelvaro-node-a
The standby (node-b) takes over when the leader's lease ends (5 s), texts the alerts that started or
ended in the gap once, and texts the next alert (SMS from NODE-B). node-a starts again after $restart s
and stays the standby. A plain stop (pkill -TERM -f kelvaro-node-a) hands over at once.
Ctrl-C stops the demo.

EOT
while [ "$interrupted" = 0 ]; do
  sleep 0.2 || true
done
