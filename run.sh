#!/usr/bin/env bash
# The node's main job on this machine: installs what is missing, builds the
# optimised library, starts localnet (naming server and gateway) on
# 127.0.0.1, and runs a small host program that loads libzeph_client.so the
# way the client does. Nothing leaves loopback. Ctrl-C stops it early.
set -uo pipefail
cd "$(dirname "$0")"

seconds=${ZEPH_RUN_SECONDS:-20}
jobs=3

./scripts/install-deps.sh || { echo "run.sh: dependency install failed" >&2; exit 1; }

echo "== building (preset run) =="
cmake --preset run >/dev/null && cmake --build --preset run -j"$jobs" >/dev/null ||
    { echo "run.sh: build failed; see: cmake --build --preset run" >&2; exit 1; }
build=build/run

run_dir=$(mktemp -d /tmp/zeph_run.XXXXXX)
cfg="$run_dir/cfg"
data="$run_dir/data"
record="$run_dir/localnet-mgr.log"
net_pid=""

finish() {
    if [ -n "$net_pid" ] && kill -0 "$net_pid" 2>/dev/null; then
        kill "$net_pid"
        wait "$net_pid" 2>/dev/null
        echo "localnet (pid $net_pid) ended"
    fi
}
trap finish EXIT
trap 'echo; echo "stopping"' INT

echo "== starting localnet mgr on 127.0.0.1 =="
mkfifo "$run_dir/net.out"
"$build/localnet/localnet" mgr --record "$record" >"$run_dir/net.out" &
net_pid=$!
exec 3<"$run_dir/net.out"
naming="" gateway=""
for _ in $(seq 1 100); do
    IFS= read -r -t 0.1 line <&3 || continue
    case "$line" in
        naming\ 127.0.0.1:*) naming=${line#naming 127.0.0.1:} ;;
        gateway\ 127.0.0.1:*) gateway=${line#gateway 127.0.0.1:} ;;
    esac
    [ -n "$naming" ] && [ -n "$gateway" ] && break
done
if [ -z "$naming" ] || [ -z "$gateway" ]; then
    echo "run.sh: localnet did not report its ports" >&2
    exit 1
fi
echo "localnet pid $net_pid: naming server 127.0.0.1:$naming, gateway 127.0.0.1:$gateway"

profiles="$cfg/zeph_210/Profiles"
mkdir -p "$profiles"
cat >"$profiles/zeph.cfg" <<CFG
[dmgr]
zeph_dns_server_host=127.0.0.1
zeph_dns_server_port=$naming
zeph_gateway_server_host=127.0.0.1
zeph_gateway_server_port=$gateway
[ptl]
nat_server_addr=127.0.0.1
ping_server_addr=127.0.0.1
netcheck_server_addr=127.0.0.1
CFG

echo "== node host: libzeph_client.so for ${seconds}s =="
"$build/tools/zeph_host/zeph_host" "$build/node/libzeph_client.so" "$cfg" "$data" "$seconds"
host_rc=$?

echo "== what the gateway recorded =="
if [ -s "$record" ]; then
    sed 's/^/  /' "$record"
else
    echo "  nothing: no node logged in"
fi
echo "== the node's files =="
echo "  settings:      $profiles/zeph.cfg"
echo "  log settings:  $profiles/log.config"
echo "  data folder:   $data"
exit $host_rc
