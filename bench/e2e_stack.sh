# Shell functions that start the whole bridge stack on loopback: mosquitto
# with TLS (a throwaway CA), vsftpd serving a folder read-only to anonymous
# logins, OpenSSH's sshd serving the same folder over SFTP, a delaying TCP
# proxy, the mock Kafka cluster, the race simulator and pyx-bridge with a
# generated configuration. Sourced (bash) by scripts/demo and the end-to-end
# benchmarks; one stack per shell. Every server listens on 127.0.0.1 only,
# every pid is recorded in STACK_PIDS and stack_stop ends them by pid.
#
# Needs root: vsftpd drops privileges and chroots for anonymous logins, and
# sshd logs in a system user of the stack's own.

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

# OpenSSH's sshd on SSHD_PORT with a host key made here, serving
# $STACK_DIR/ftp over SFTP (the archives in "changes") to the system user
# SFTP_USER, made when missing, whose password is set to a fresh random one
# (SFTP_PASS); the key's fingerprint in SFTP_HOST_KEY. sshd refuses a chroot
# below /tmp, so the session only starts in the folder.
stack_start_sshd() {
  local d="$STACK_DIR/sshd"
  SFTP_USER=pyxstack
  SFTP_PASS=$(openssl rand -hex 16)
  SSHD_PORT=$(stack_free_port)
  mkdir -p "$d" /run/sshd
  chmod 755 /run/sshd
  id "$SFTP_USER" >/dev/null 2>&1 || useradd -M -d /nonexistent -s /bin/sh "$SFTP_USER"
  printf '%s:%s\n' "$SFTP_USER" "$SFTP_PASS" | chpasswd
  ssh-keygen -q -t ed25519 -N '' -f "$d/host_ed25519"
  SFTP_HOST_KEY=$(ssh-keygen -lf "$d/host_ed25519.pub" | awk '{ print $2 }')
  cat >"$d/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $SSHD_PORT
HostKey $d/host_ed25519
PidFile none
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
AllowUsers $SFTP_USER
Subsystem sftp internal-sftp
ForceCommand internal-sftp -d $STACK_DIR/ftp
EOF
  /usr/sbin/sshd -t -f "$d/sshd_config"
  /usr/sbin/sshd -D -e -f "$d/sshd_config" >>"$STACK_DIR/sshd.log" 2>&1 &
  stack_track $!
  stack_wait_port "$SSHD_PORT"
}

# A delaying TCP proxy on 127.0.0.1 in front of 127.0.0.1:TARGET_PORT,
# DELAY_MS each way (arguments in that order); its port in PROXY_PORT.
stack_start_proxy() {
  local log="$STACK_DIR/proxy-$1.log" i
  "$STACK_BIN/bench/pyx-delay-proxy" "$1" "$2" >"$log" 2>&1 &
  stack_track $!
  for i in $(seq 100); do
    PROXY_PORT=$(sed -n 's/^listening: 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
    [ -n "$PROXY_PORT" ] && return 0
    sleep 0.1
  done
  echo "the delaying proxy did not start: $(cat "$log")" >&2
  return 1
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
    FTP_LAN_HOST=127.0.0.1 FTP_LAN_PORT="${FTP_PORT:-21}" \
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

# Waits (10 s at most) until the bridge logged its broker connection, then
# two seconds more for it to settle.
stack_wait_bridge_connected() {
  for _ in $(seq 100); do
    grep -q "CONNACK accepted" "$STACK_DIR/bridge.log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 2
}

# The bridge's peak and current resident memory, on one line.
stack_bridge_memory() { awk '/^VmHWM|^VmRSS/ {printf "%s %s kB  ", $1, $2}' "/proc/$BRIDGE_PID/status"; }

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

# The latency of every message of the stamp log that the subscriber's log
# (mosquitto_sub -F '%U %t %p') shows, in ms, one a line, sorted, to
# $STACK_DIR/latency.txt; the messages reached at least once in
# STACK_REACHED, the stamped ones in STACK_STAMPED. Topics are taken after
# pyx/zelt/race/.
stack_latencies() {
  awk -v reached="$STACK_DIR/reached.txt" '
    NR == FNR { key = substr($0, length($1) + 2); sent[key] = $1; next }
    {
      topic = $2; sub(/^pyx\/zelt\/race\//, "", topic)
      key = topic " " substr($0, length($1) + length($2) + 3)
      if (!(key in sent)) next
      split($1, t, ".")
      printf "%.3f\n", ((t[1] * 1000000 + int(t[2] / 1000)) - sent[key]) / 1000
      if (!(key in seen)) { seen[key] = 1; n++ }
    }
    END { print n + 0 >reached }' "$STACK_DIR/stamp.log" "$STACK_DIR/received.log" | sort -n >"$STACK_DIR/latency.txt"
  STACK_REACHED=$(cat "$STACK_DIR/reached.txt")
  STACK_STAMPED=$(wc -l <"$STACK_DIR/stamp.log")
}

# The P quantile (0 to 1, nearest rank) of $STACK_DIR/latency.txt.
stack_percentile() {
  local n
  n=$(wc -l <"$STACK_DIR/latency.txt")
  sed -n "$(awk -v n="$n" -v p="$1" 'BEGIN { r = int(n * p + 0.999999); if (r < 1) r = 1; print r }')p" \
    "$STACK_DIR/latency.txt"
}
