#!/usr/bin/env bash
# The backup feed's whole path on the real pyx-bridge process: from a new
# update archive on the FTP server (vsftpd on loopback, over the simulator's
# archive folder) to its messages at an MQTT subscriber, at the default poll
# interval of 0.25 s, with Kafka off (PREFER_SOURCE ftp). The simulator's
# stamp log gives each message's send time (taken just before the archive is
# written); mosquitto_sub's own timestamps give the arrival. The floor is half
# the interval (an archive waits for the next poll) plus one listing and one
# download, each timed here with curl on the same server over one logged-in
# connection.
#
#   bench/e2e_ftp_path.sh [BUILD_DIR] [SPEED] [SECONDS]
#   (defaults build, 4 and 60: a race at 4x real time for 60 s)
#
# Needs root (vsftpd). Prints one table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)
speed=${2:-4}
seconds=${3:-60}
poll_ms=250

# shellcheck source=e2e_stack.sh
. "$root/bench/e2e_stack.sh"
stack_init "$build_dir"
trap stack_stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

stack_start_mosquitto
stack_start_vsftpd
KAFKA_PORT=""
stack_bridge_secrets PREFER_SOURCE=ftp STATUS_LISTEN=off
# shellcheck disable=SC2046
mosquitto_sub $(stack_mqtt_args) -t 'pyx/zelt/race/#' -F '%U %t %p' >"$STACK_DIR/received.log" 2>/dev/null &
stack_track $!
stack_start_bridge
sleep 2  # the bridge's first listing, so the first archive is a new one
stack_start_sim --speed "$speed" --duration $((speed * seconds)) --session Race --progress 0 \
  --stamp-log "$STACK_DIR/stamp.log"
wait "$SIM_PID" || true
sleep 2  # the last poll

# One listing and one download of an archive on a logged-in connection, as
# the bridge keeps its own: 21 transfers over one curl connection, the first
# (with the login) left out, the median of the rest.
last=$(ls "$STACK_DIR/ftp/changes" | grep '_UPDATE_V_' | sort | tail -n 1)
curl_ms() {
  local args=() i
  for i in $(seq 21); do args+=(-o /dev/null "$1"); done
  curl -s --user anonymous:demo@ -w '%{time_total}\n' "${args[@]}" | tail -n +2 |
    awk '{ print $1 * 1000 }' | sort -n | sed -n 10p
}
list_ms=$(curl_ms "ftp://127.0.0.1:$FTP_PORT/changes/")
get_ms=$(curl_ms "ftp://127.0.0.1:$FTP_PORT/changes/$last")

stack_latencies
samples=$(wc -l <"$STACK_DIR/latency.txt")
stamped=$STACK_STAMPED
archives=$(ls "$STACK_DIR/ftp/changes" | grep -c '_UPDATE_V_' || true)
if [ "$samples" -eq 0 ]; then
  echo "no message arrived; bridge log:" >&2
  tail -n 20 "$STACK_DIR/bridge.log" >&2
  exit 1
fi
p50=$(stack_percentile 0.50)
p99=$(stack_percentile 0.99)
floor=$(awk -v p="$poll_ms" -v l="$list_ms" -v g="$get_ms" 'BEGIN { printf "%.1f", p / 2 + l + g }')

echo "New archive on FTP to MQTT subscriber: poll interval $poll_ms ms, race at ${speed}x for $seconds s," \
  "$archives archives, $samples of $stamped stamped messages received" \
  "(unchanged classification rows are withheld)"
echo
echo "| path | p50 ms | p99 ms | floor ms (½ interval + listing + download) | p50 − floor ms | p50 / floor |"
echo "|---|---:|---:|---:|---:|---:|"
awk -v p50="$p50" -v p99="$p99" -v f="$floor" -v l="$list_ms" -v g="$get_ms" -v h="$((poll_ms / 2))" 'BEGIN {
  printf "| pyx-bridge, plain FTP | %.1f | %.1f | %.1f (%d + %.1f + %.1f) | %.1f | %.2f× |\n",
    p50, p99, f, h, l, g, p50 - f, p50 / f }'
