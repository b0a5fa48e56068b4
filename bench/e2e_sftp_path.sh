#!/usr/bin/env bash
# The backup feed's whole path over SFTP on the real pyx-bridge process: from
# a new update archive in the folder OpenSSH's sshd serves (on loopback, over
# the simulator's archive folder) to its messages at an MQTT subscriber,
# through a delaying TCP proxy in front of sshd, at the default poll interval
# of 0.25 s, with Kafka off (PREFER_SOURCE ftp). The simulator's stamp log
# gives each message's send time (taken just before the archive is written);
# mosquitto_sub's own timestamps give the arrival. The reference, measured in
# the same run over the same proxy, is half the interval (an archive waits for
# the next poll) plus what OpenSSH's own sftp client takes for one `ls` of the
# folder and one `get` of an archive on a logged-in session.
#
#   bench/e2e_sftp_path.sh [BUILD_DIR] [SECONDS]
#   (defaults build and 60: each race runs 60 s of wall-clock time)
#   SPEEDS="1 4 10" DELAYS="25 50" (the defaults) choose the rows: race speeds
#   and one-way delays in ms, every pair run on a fresh stack.
#
# Needs root (sshd and its login user). Prints one table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-60}
speeds=${SPEEDS:-1 4 10}
delays=${DELAYS:-25 50}
poll_ms=250

# shellcheck source=e2e_stack.sh
. "$root/bench/e2e_stack.sh"
trap stack_stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Milliseconds of one `ls` of the folder and one `get` of its newest archive
# by OpenSSH's sftp client on a logged-in session through the proxy: a
# session doing 11 pairs less one doing 1, over 10; the median of 3.
sftp_pair_ms() {
  local last one eleven i r samples=()
  last=$(ls "$STACK_DIR/ftp/changes" | grep '_UPDATE_V_' | sort | tail -n 1)
  one="$STACK_DIR/one.batch"
  eleven="$STACK_DIR/eleven.batch"
  printf 'ls changes\nget changes/%s /dev/null\n' "$last" >"$one"
  : >"$eleven"
  for i in $(seq 11); do cat "$one" >>"$eleven"; done
  session_ms() {
    local start end
    start=$(date +%s%N)
    sshpass -p "$SFTP_PASS" sftp -q -o BatchMode=no -o StrictHostKeyChecking=no \
      -o UserKnownHostsFile=/dev/null -P "$PROXY_PORT" -b "$1" "$SFTP_USER@127.0.0.1" >/dev/null 2>&1
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
  }
  for r in 1 2 3; do
    samples+=("$(($(session_ms "$eleven") - $(session_ms "$one")))")
  done
  printf '%s\n' "${samples[@]}" | sort -n | sed -n 2p | awk '{ printf "%.1f", $1 / 10 }'
}

# One row: a race at SPEED through a proxy of DELAY ms each way.
run_row() {
  local speed=$1 delay=$2 pair p50 p99 archives
  stack_init "$build_dir"
  stack_start_mosquitto
  stack_start_sshd
  stack_start_proxy "$SSHD_PORT" "$delay"
  KAFKA_PORT=""
  stack_bridge_secrets PREFER_SOURCE=ftp STATUS_LISTEN=off FEED_MODE=sftp_internet \
    SFTP_HOST=127.0.0.1 SFTP_PORT="$PROXY_PORT" SFTP_USERNAME="$SFTP_USER" SFTP_PASSWORD="$SFTP_PASS" \
    SFTP_SESSION_PATH=changes SFTP_HOST_KEY="$SFTP_HOST_KEY"
  # shellcheck disable=SC2046
  mosquitto_sub $(stack_mqtt_args) -t 'pyx/zelt/race/#' -F '%U %t %p' >"$STACK_DIR/received.log" 2>/dev/null &
  stack_track $!
  stack_start_bridge
  sleep 3  # the bridge's login and first listing, so the first archive is a new one
  stack_start_sim --speed "$speed" --duration $((speed * seconds)) --session Race --progress 0 \
    --stamp-log "$STACK_DIR/stamp.log"
  wait "$SIM_PID" || true
  sleep 3  # the last poll
  pair=$(sftp_pair_ms)

  stack_latencies
  archives=$(ls "$STACK_DIR/ftp/changes" | grep -c '_UPDATE_V_' || true)
  if [ ! -s "$STACK_DIR/latency.txt" ]; then
    echo "no message arrived at ${speed}x, $delay ms; bridge log:" >&2
    tail -n 20 "$STACK_DIR/bridge.log" >&2
    exit 1
  fi
  p50=$(stack_percentile 0.50)
  p99=$(stack_percentile 0.99)
  awk -v s="$speed" -v d="$delay" -v a="$archives" -v r="$STACK_REACHED" -v n="$STACK_STAMPED" \
    -v p50="$p50" -v p99="$p99" -v h="$((poll_ms / 2))" -v pair="$pair" 'BEGIN {
    ref = h + pair
    printf "| %dx | %d ms | %d | %d of %d | %.0f | %.0f | %.0f (%d + %.0f) | %.2f | %.2f |\n",
      s, d, a, r, n, p50, p99, ref, h, pair, p50 / ref, p99 / ref }'
  stack_stop
}

echo "New archive on SFTP (through a delaying proxy) to MQTT subscriber: poll interval $poll_ms ms," \
  "each race $seconds s of wall-clock time"
echo
echo "| race | one way | archives | messages received | p50 ms | p99 ms | reference ms (½ interval + ls + get) | p50 / ref | p99 / ref |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for delay in $delays; do
  for speed in $speeds; do
    run_row "$speed" "$delay"
  done
done
