#!/usr/bin/env bash
# Peak memory of the real pyx-bridge while someone publishes a huge message
# on its command topic: mosquitto (TLS) and vsftpd on loopback, the bridge
# connected and idle, then one message of SIZE_MB megabytes on pyx/ctrl/cmd
# and a small command after it. Prints the bridge's VmHWM and VmRSS before
# and after, and whether the small command was still answered.
#
#   bench/huge_command.sh [BUILD_DIR] [SIZE_MB]     (defaults build, 100)
#
# Needs root (vsftpd).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)
size_mb=${2:-100}

# shellcheck source=e2e_stack.sh
. "$root/bench/e2e_stack.sh"
STACK_KEEP=${STACK_KEEP:-}
trap stack_stop EXIT
trap 'exit 130' INT

stack_init "$build_dir"
stack_start_mosquitto
stack_start_vsftpd
stack_bridge_secrets KAFKA_HOST= KAFKA_PORT= KAFKA_TOPIC= PREFER_SOURCE=ftp
stack_start_bridge
# shellcheck disable=SC2046
mosquitto_sub $(stack_mqtt_args) -t pyx/ctrl/ack -v >"$STACK_DIR/acks.txt" 2>/dev/null &
stack_track $!
stack_wait_bridge_connected
echo "before:  $(stack_bridge_memory)"
head -c "$((size_mb * 1024 * 1024))" /dev/zero | tr '\0' 'x' >"$STACK_DIR/huge.txt"
# shellcheck disable=SC2046
mosquitto_pub $(stack_mqtt_args) -q 1 -t pyx/ctrl/cmd -f "$STACK_DIR/huge.txt"
sleep 3
# shellcheck disable=SC2046
mosquitto_pub $(stack_mqtt_args) -q 1 -t pyx/ctrl/cmd -m '{"cmd":"set_poll_interval","id":"after","args":{"seconds":0.25}}'
sleep 2
echo "after ${size_mb} MB command:  $(stack_bridge_memory)"
if grep -q '"id":"after"' "$STACK_DIR/acks.txt"; then echo "the next command was answered"; else echo "the next command was NOT answered"; fi
grep -i "too large\|refus" "$STACK_DIR/bridge.log" | head -3 || true
