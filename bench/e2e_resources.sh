#!/usr/bin/env bash
# CPU time and peak memory of the real pyx-bridge process over a simulated
# race, at real-time rate and at 10x, in the demo's setup (plain FTP on the
# LAN with Kafka on, mosquitto over TLS, all on loopback). Alongside, in the
# same run, the stock-tools baseline of the Kafka path (kcat piped into
# mosquitto_pub -l) consumes the same topic; its two processes are measured
# the same way. Figures from /proc: utime + stime of /proc/PID/stat and
# VmHWM of /proc/PID/status, read when the race has ended, before anything
# is stopped.
#
#   bench/e2e_resources.sh [BUILD_DIR] [SECONDS]
#   (defaults build and 60: each run lasts 60 s of wall time)
#
# Needs root (vsftpd). Prints one table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-60}
tick=$(getconf CLK_TCK)

# shellcheck source=e2e_stack.sh
. "$root/bench/e2e_stack.sh"

cpu_s() { awk -v t="$tick" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / t }' "/proc/$1/stat"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# One run at SPEED: prints "CPU_S HWM_KIB MESSAGES BASE_CPU_S BASE_HWM_KIB".
run() {
  local speed=$1
  trap stack_stop EXIT
  stack_init "$build_dir"
  stack_start_mosquitto
  stack_start_vsftpd
  stack_start_kafka
  stack_bridge_secrets STATUS_LISTEN=off
  # shellcheck disable=SC2046
  mosquitto_sub $(stack_mqtt_args) -t 'pyx/zelt/#' -F '%t' >"$STACK_DIR/received.log" 2>/dev/null &
  stack_track $!
  mkfifo "$STACK_DIR/stock.fifo"
  # shellcheck disable=SC2046
  mosquitto_pub $(stack_mqtt_args) -i pyx-bench-stock -l -t pyx/baseline/raw <"$STACK_DIR/stock.fifo" &
  local pub=$!
  stack_track "$pub"
  kcat -C -q -u -o end -b "127.0.0.1:$KAFKA_PORT" -t timing -X fetch.wait.max.ms=10 >"$STACK_DIR/stock.fifo" &
  local cat=$!
  stack_track "$cat"
  stack_start_bridge
  sleep 4.5  # the bridge's consumer group forms
  stack_start_sim --speed "$speed" --duration $((speed * seconds)) --session Race --progress 0
  wait "$SIM_PID" || true
  sleep 1  # the last records
  echo "$(cpu_s "$BRIDGE_PID") $(hwm_kib "$BRIDGE_PID") $(wc -l <"$STACK_DIR/received.log")" \
    "$(awk -v a="$(cpu_s "$cat")" -v b="$(cpu_s "$pub")" 'BEGIN { printf "%.2f", a + b }')" \
    "$(( $(hwm_kib "$cat") + $(hwm_kib "$pub") ))"
  stack_stop
}

trap stack_stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "pyx-bridge over a simulated race (30 cars), $seconds s of wall time per run; baseline: kcat | mosquitto_pub -l" \
  "on the same Kafka topic in the same run (its two processes added up)"
echo
echo "| rate | messages published | CPU s | CPU ms per 1000 messages | peak memory MiB | baseline CPU s | baseline peak MiB | CPU / baseline | peak memory / baseline |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for speed in 1 10; do
  read -r cpu hwm messages base_cpu base_hwm < <(run "$speed")
  awk -v s="$speed" -v c="$cpu" -v h="$hwm" -v m="$messages" -v bc="$base_cpu" -v bh="$base_hwm" 'BEGIN {
    printf "| %d× real time | %d | %.2f | %.1f | %.1f | %.2f | %.1f | %.2f× | %.2f× |\n",
      s, m, c, (m > 0 ? c * 1000000 / m : 0), h / 1024, bc, bh / 1024, (bc > 0 ? c / bc : 0), h / bh }'
done
