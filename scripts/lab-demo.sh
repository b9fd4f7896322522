#!/usr/bin/env bash
# A lab on this computer: a Mosquitto broker with passwords and the lab's
# ACL, a hub, and two headless nodes with four simulated boards each. Prints
# the address to open and the demo's logins; Ctrl+C stops it all.
#
#   scripts/lab-demo.sh [--listen 127.0.0.1:8443] [--db postgresql://...]
#
# BUILD_DIR (default build/debug) holds pulsaverde, pulsaverde-sim and
# pulsaverde-hub; everything else goes to a fresh folder under /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/debug}
LISTEN=127.0.0.1:8443
DB=
while [ $# -gt 0 ]; do
  case "$1" in
    --listen) LISTEN=$2; shift 2 ;;
    --db) DB=$2; shift 2 ;;
    *) echo "usage: $0 [--listen ADDR:PORT] [--db URL]" >&2; exit 2 ;;
  esac
done
HUB=$BUILD_DIR/src/hub/pulsaverde-hub
SIM=$BUILD_DIR/sim/pulsaverde-sim
NODE=$BUILD_DIR/src/programs/pulsaverde
for p in "$HUB" "$SIM" "$NODE"; do
  [ -x "$p" ] || { echo "$p is not built (cmake --build $BUILD_DIR)" >&2; exit 1; }
done
command -v mosquitto >/dev/null || { echo "mosquitto is missing: scripts/install-deps.sh" >&2; exit 1; }

DIR=$(mktemp -d /tmp/pulsaverde-lab-demo.XXXXXX)
chmod 700 "$DIR"
PIDS=()
stop() {
  trap - INT TERM EXIT
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "Stopped; logs and data are in $DIR"
}
trap stop INT TERM EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
secret() { openssl rand -hex 12; }

# The broker: a password per node and for the hub, the lab's ACL.
BROKER_PORT=$(free_port)
HUB_MQTT_PASSWORD=$(secret)
: > "$DIR/broker.passwd"
for node in rig-a rig-b; do
  password=$(secret)
  printf '%s\n' "$password" > "$DIR/$node.password"
  chmod 600 "$DIR/$node.password"
  printf '%s:%s\n' "$node" "$password" >> "$DIR/broker.passwd"
done
printf 'pulsaverde-hub:%s\n' "$HUB_MQTT_PASSWORD" >> "$DIR/broker.passwd"
printf '%s\n' "$HUB_MQTT_PASSWORD" > "$DIR/hub-mqtt.password"
chmod 600 "$DIR/hub-mqtt.password" "$DIR/broker.passwd"
mosquitto_passwd -U "$DIR/broker.passwd"   # hashes the file in place
cat > "$DIR/broker.acl" <<ACL
# A node writes its own tree and reads the requests sent to it.
pattern write pulsaverde/v1/%u/#
pattern read pulsaverde/v1/%u/+/cmd/+
# A person sends requests only under their own name, reads only their answers.
pattern write pulsaverde/v1/+/+/cmd/%u
pattern read pulsaverde/v1/+/reply/%u/#
# Everyone watches every node.
pattern read pulsaverde/v1/+/status
pattern read pulsaverde/v1/+/+/state
pattern read pulsaverde/v1/+/+/values
pattern read pulsaverde/v1/+/+/events
pattern read pulsaverde/v1/+/+/backlog
# The hub reads everything and sends requests in its operators' names.
user pulsaverde-hub
topic read pulsaverde/v1/#
topic write pulsaverde/v1/+/+/cmd/+
ACL
{
  echo "per_listener_settings false"
  echo "allow_anonymous false"
  echo "password_file $DIR/broker.passwd"
  echo "acl_file $DIR/broker.acl"
  echo "persistence false"
  echo "log_dest file $DIR/mosquitto.log"
  if [ "$(id -u)" -eq 0 ]; then echo "user root"; fi
  echo "listener $BROKER_PORT 127.0.0.1"
} > "$DIR/mosquitto.conf"
mosquitto -c "$DIR/mosquitto.conf" &
PIDS+=($!)

# The hub: a certificate for localhost, three logins.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$DIR/hub.key" -out "$DIR/hub.crt" -days 7 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
[ -n "$DB" ] || DB=$DIR/hub.db
declare -A LOGIN
for user in alice:operator victor:viewer admin:admin; do
  name=${user%%:*}
  LOGIN[$name]=$(secret)
  printf '%s\n' "${LOGIN[$name]}" | "$HUB" --users "$DIR/users.json" --db "$DB" \
    --add-user "$name" --role "${user##*:}"
done
cat > "$DIR/hub.json" <<JSON
{
  "name": "demo",
  "database": "$DB",
  "users": "$DIR/users.json",
  "cert": "$DIR/hub.crt",
  "key": "$DIR/hub.key",
  "listen": "$LISTEN",
  "broker": {"url": "mqtt://127.0.0.1:$BROKER_PORT", "user": "pulsaverde-hub",
             "passwordFile": "$DIR/hub-mqtt.password"}
}
JSON
"$HUB" --config "$DIR/hub.json" > "$DIR/hub.out" 2> "$DIR/hub.log" &
PIDS+=($!)

# Two nodes, four simulated boards each (links A1..A4 and B1..B4).
for n in a b; do
  prefix=${n^^}
  # Streaming from the start, so the cards have values to show.
  "$SIM" --boards 4 --name-prefix "$prefix" --serial-prefix "DEMO$prefix" --stream-all > "$DIR/sim-$n.log" 2>&1 &
  PIDS+=($!)
done
sleep 1.5
for n in a b; do
  prefix=${n^^}
  ports=()
  i=1
  for board in inlet mixer column outlet; do
    ports+=(--port "$board=$prefix$i")
    i=$((i + 1))
  done
  "$NODE" --headless "${ports[@]}" --lab-broker "mqtt://127.0.0.1:$BROKER_PORT" \
    --lab-node "rig-$n" --lab-user "rig-$n" --lab-password-file "$DIR/rig-$n.password" \
    --lab-operators alice,admin --lab-keepalive 5 > "$DIR/node-$n.log" 2>&1 &
  PIDS+=($!)
done

for _ in $(seq 1 50); do
  grep -q "HUB LISTENING" "$DIR/hub.out" 2>/dev/null && break
  sleep 0.1
done
PORT=$(awk '/HUB LISTENING/ {print $3}' "$DIR/hub.out")
[ -n "$PORT" ] || { echo "the hub did not start:" >&2; cat "$DIR/hub.log" >&2; exit 1; }
HOST=${LISTEN%:*}
[ "$HOST" = "0.0.0.0" ] || [ "$HOST" = "127.0.0.1" ] && HOST=localhost
cat <<TEXT

The lab is running (files in $DIR).

  Open https://$HOST:$PORT/  (the certificate is this demo's own: accept it once)

  operator: alice  ${LOGIN[alice]}
  viewer:   victor ${LOGIN[victor]}
  admin:    admin  ${LOGIN[admin]}

Nodes rig-a and rig-b, boards inlet, mixer, column and outlet on each.
Ctrl+C stops everything.
TEXT
wait
