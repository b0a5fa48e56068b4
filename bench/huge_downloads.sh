#!/usr/bin/env bash
# Peak memory of the real pyx-bridge while its FTP folder fills with archives
# far above the usual few kilobytes: mosquitto (TLS) and vsftpd on loopback,
# the bridge on plain FTP with Kafka off, then
#   1. four archives of 65 MiB at once (above the 64 MiB an archive may have),
#   2. eight archives of about 17 MB at once, each unpacking to a 30 MiB
#      document (together almost four times a poll step's 64 MiB budget),
#   3. one small archive, which must still be published.
# Prints the bridge's VmHWM and VmRSS after each phase, the refusals it
# logged, and how many of the nine passes of phases 2 and 3 a subscriber saw.
#
#   bench/huge_downloads.sh [BUILD_DIR]     (default build)
#
# Needs root (vsftpd) and python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)

# shellcheck source=e2e_stack.sh
. "$root/bench/e2e_stack.sh"
STACK_KEEP=${STACK_KEEP:-}
trap stack_stop EXIT
trap 'exit 130' INT

# archive VERSION PADDING_MIB STORED: one pass of car 7 on lap VERSION,
# padded with PADDING_MIB MiB of random hex; stored (not deflated) when STORED
# is 1. Written beside the folder, then renamed into it.
archive() {
  python3 - "$STACK_DIR/ftp" "$1" "$2" "$3" <<'EOF'
import os, sys, zipfile
folder, version, padding, stored = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
name = "BIG_UPDATE_V_%06d.ZIP" % version
# Random hex packs about 2:1, as a large real document would, not the
# 1000:1 of blanks that the bridge takes for a bomb.
doc = ("<FILE><PASS><ID>F%d</ID><DT>25.06.2023 14:31:02.500</DT><BB>7</BB><LP>%d</LP><DR>1</DR>"
       "<ST>I1</ST><IT>32000</IT></PASS><NOTE>%s</NOTE></FILE>" % (version, version, os.urandom(padding << 19).hex()))
method = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
with zipfile.ZipFile(os.path.join(folder, name), "w", method) as z:
    z.writestr("update.xml", doc)
os.rename(os.path.join(folder, name), os.path.join(folder, "changes", name))
EOF
}

stack_init "$build_dir"
stack_start_mosquitto
stack_start_vsftpd
stack_bridge_secrets KAFKA_HOST= KAFKA_PORT= KAFKA_TOPIC= PREFER_SOURCE=ftp
stack_start_bridge
# shellcheck disable=SC2046
mosquitto_sub $(stack_mqtt_args) -t 'pyx/zelt/race/car/+/pass' -v >"$STACK_DIR/passes.txt" 2>/dev/null &
stack_track $!
stack_wait_bridge_connected
echo "idle:                          $(stack_bridge_memory)"

# Written together, so that one poll step finds them all.
writers=()
for v in 1 2 3 4; do archive "$v" 65 1 & writers+=($!); done
wait "${writers[@]}"
sleep 5
echo "after 4 archives of 65 MiB:    $(stack_bridge_memory)"

writers=()
for v in 5 6 7 8 9 10 11 12; do archive "$v" 30 0 & writers+=($!); done
wait "${writers[@]}"
sleep 10
echo "after 8 documents of 30 MiB:   $(stack_bridge_memory)"

archive 13 0 0
sleep 3
echo "after a small archive:         $(stack_bridge_memory)"
echo "passes of phases 2 and 3 seen: $(grep -c '"lap":' "$STACK_DIR/passes.txt" || true) of 9"
grep -i "refused\|skipped\|budget" "$STACK_DIR/bridge.log" | sort | uniq -c | head -8 || true
