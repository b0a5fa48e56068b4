# Shell functions that start the whole bridge stack on loopback: mosquitto
# with TLS (a throwaway CA), vsftpd serving a folder read-only to anonymous
# logins, the mock Kafka cluster, the race simulator and pyx-bridge with a
# generated configuration. Sourced (bash) by scripts/demo and the end-to-end
# benchmarks; one stack per shell. Every server listens on 127.0.0.1 only,
# every pid is recorded in STACK_PIDS and stack_stop ends them by pid.
#
# Needs root: vsftpd drops privileges and chroots for anonymous logins.

STACK_PIDS=""
STACK_DIR=""
STACK_PORTS=""
STACK_BIN=""   # folder holding src/app/pyx-bridge and tools/sim/pyx-*

# A free TCP port on 127.0.0.1 (checked against the listening sockets; the
# servers take theirs at once, so the window for a clash is small).
stack_free_port() {
  local port
  while :; do
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    case " $STACK_PORTS " in *" $port "*) continue ;; esac
    if [ -z "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]; then
      STACK_PORTS="$STACK_PORTS $port"
      echo "$port"
      return
    fi
  done
}

# Waits up to 10 s for something to listen on 127.0.0.1:PORT.
stack_wait_port() {
  local i
  for i in $(seq 100); do
    [ -n "$(ss -Hltn "src 127.0.0.1 and sport = :$1" 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

stack_track() { STACK_PIDS="$STACK_PIDS $1"; }

# Makes the private folder: 0755 so vsftpd's anonymous user can reach the
# archive folder beneath it; the secrets inside are 0600.
stack_init() {
  STACK_BIN=$1
  STACK_DIR=$(mktemp -d /tmp/pyx-stack.XXXXXX)
  chmod 755 "$STACK_DIR"
  mkdir -p "$STACK_DIR/ftp/changes" "$STACK_DIR/config" "$STACK_DIR/state" "$STACK_DIR/tls"
  chmod 700 "$STACK_DIR/config" "$STACK_DIR/state" "$STACK_DIR/tls"
}

# Stops every recorded process one at a time, newest first, so the bridge
# still has its servers while it closes its sessions: SIGTERM, then SIGKILL
# after 12 s (the bridge itself ends within 10 s).
stack_stop() {
  local pid pids="" i
  for pid in $STACK_PIDS; do pids="$pid $pids"; done
  for pid in $pids; do
    kill -TERM "$pid" 2>/dev/null || continue
    for i in $(seq 120); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  STACK_PIDS=""
  [ -n "$STACK_DIR" ] && [ -z "${STACK_KEEP:-}" ] && rm -rf "$STACK_DIR"
  return 0
}

# mosquitto on MQTT_PORT with TLS from a CA made here, a login with a random
# password (MQTT_USER, MQTT_PASS); CA file in MQTT_CA.
stack_start_mosquitto() {
  local d="$STACK_DIR/tls" ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  # shellcheck disable=SC2086
  openssl req -x509 $ec -keyout "$d/ca.key" -out "$d/ca.crt" -days 2 -subj '/CN=pyx demo CA' 2>/dev/null
  # shellcheck disable=SC2086
  openssl req $ec -keyout "$d/server.key" -out "$d/server.csr" -subj '/CN=localhost' 2>/dev/null
  echo "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$d/san.cnf"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial \
    -out "$d/server.crt" -days 2 -extfile "$d/san.cnf" 2>/dev/null
  MQTT_USER=pyx-demo
  MQTT_PASS=$(openssl rand -hex 16)
  MQTT_CA="$d/ca.crt"
  MQTT_PORT=$(stack_free_port)
  mosquitto_passwd -c -b "$d/passwd" "$MQTT_USER" "$MQTT_PASS" >/dev/null 2>&1
  (umask 077 && printf '%s\n' "$MQTT_PASS" >"$d/mqtt-password")
  # As root mosquitto would drop to its own user, which cannot read this
  # private folder.
  cat >"$d/mosquitto.conf" <<EOF
user $(id -un)
per_listener_settings false
allow_anonymous false
password_file $d/passwd
log_dest file $STACK_DIR/mosquitto.log
max_queued_messages 10000
listener $MQTT_PORT 127.0.0.1
cafile $d/ca.crt
certfile $d/server.crt
keyfile $d/server.key
EOF
  mosquitto -c "$d/mosquitto.conf" >>"$STACK_DIR/mosquitto.log" 2>&1 &
  stack_track $!
  stack_wait_port "$MQTT_PORT"
}

# The MQTT client options for the stack's broker, for mosquitto_sub/_pub.
stack_mqtt_args() {
  echo "-h 127.0.0.1 -p $MQTT_PORT --cafile $MQTT_CA -u $MQTT_USER -P $MQTT_PASS"
}

# vsftpd on FTP_PORT serving $STACK_DIR/ftp read-only to anonymous logins;
# the archives go to $STACK_DIR/ftp/changes.
stack_start_vsftpd() {
  FTP_PORT=$(stack_free_port)
  mkdir -p "$STACK_DIR/vsftpd-empty"
  cat >"$STACK_DIR/vsftpd.conf" <<EOF
listen=YES
background=NO
listen_address=127.0.0.1
listen_port=$FTP_PORT
pasv_enable=YES
pasv_address=127.0.0.1
seccomp_sandbox=NO
secure_chroot_dir=$STACK_DIR/vsftpd-empty
anonymous_enable=YES
no_anon_password=YES
anon_root=$STACK_DIR/ftp
local_enable=NO
write_enable=NO
xferlog_enable=NO
EOF
  /usr/sbin/vsftpd "$STACK_DIR/vsftpd.conf" >>"$STACK_DIR/vsftpd.log" 2>&1 &
  stack_track $!
  stack_wait_port "$FTP_PORT"
}

# The mock Kafka cluster with the topic "timing"; its address in KAFKA_PORT.
stack_start_kafka() {
  "$STACK_BIN/tools/sim/pyx-kafka-mock" --topic timing >"$STACK_DIR/kafka.log" 2>&1 &
  stack_track $!
  local i
  for i in $(seq 100); do
    KAFKA_PORT=$(sed -n 's/^bootstrap: 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$STACK_DIR/kafka.log")
    [ -n "$KAFKA_PORT" ] && return 0
    sleep 0.1
  done
  echo "the mock Kafka cluster did not start: $(cat "$STACK_DIR/kafka.log")" >&2
  return 1
}

# Writes Secrets.plist from KEY=VALUE arguments (values must need no XML
# escaping).
stack_write_secrets() {
  local f="$STACK_DIR/config/Secrets.plist" kv
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<plist version="1.0"><dict>'
    for kv in "$@"; do echo "<key>${kv%%=*}</key><string>${kv#*=}</string>"; done
    echo '</dict></plist>'
  } >"$f"
  chmod 600 "$f"
}

# The bridge's settings for this stack: plain FTP on the LAN with Kafka on,
# every address on loopback. Extra KEY=VALUE arguments are added.
stack_bridge_secrets() {
  STATUS_PORT=$(stack_free_port)
  stack_write_secrets \
    SESSION=Race \
    FEED_MODE=plain_ftp_lan \
    FTP_LAN_HOST=127.0.0.1 FTP_LAN_PORT="$FTP_PORT" \
    FTP_LAN_USERNAME=anonymous FTP_LAN_PASSWORD=demo@ FTP_LAN_CHANGES_PATH=changes \
    KAFKA_HOST=127.0.0.1 KAFKA_PORT="${KAFKA_PORT:-}" KAFKA_TOPIC=timing \
    KAFKA_GROUP_ID="pyx-demo-$$" KAFKA_OPTIONS="fetch.wait.max.ms=10" \
    MQTT_HOST=127.0.0.1 MQTT_PORT="$MQTT_PORT" MQTT_USERNAME="$MQTT_USER" MQTT_PASSWORD="$MQTT_PASS" \
    MQTT_CA_FILE="$MQTT_CA" MQTT_CLIENT_ID="pyx-demo-$$" \
    SFTP_HOST=127.0.0.1 \
    STATUS_LISTEN="127.0.0.1:$STATUS_PORT" \
    "$@"
}

stack_start_bridge() {
  "$STACK_BIN/src/app/pyx-bridge" --config-dir "$STACK_DIR/config" --state-dir "$STACK_DIR/state" \
    >>"$STACK_DIR/bridge.log" 2>&1 &
  BRIDGE_PID=$!
  stack_track "$BRIDGE_PID"
}

# The simulator writing archives to the FTP folder and envelopes to the mock
# cluster; arguments are added (--speed, --duration, --stamp-log...).
# Without a started mock cluster (KAFKA_PORT empty) only archives are written.
stack_start_sim() {
  local kafka=()
  [ -z "${KAFKA_PORT:-}" ] || kafka=(--brokers "127.0.0.1:$KAFKA_PORT" --topic timing)
  "$STACK_BIN/tools/sim/pyx-track-sim" --dir "$STACK_DIR/ftp/changes" "${kafka[@]}" "$@" \
    </dev/null >>"$STACK_DIR/sim.log" 2>&1 &
  SIM_PID=$!
  stack_track "$SIM_PID"
}
