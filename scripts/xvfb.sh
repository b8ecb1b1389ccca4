#!/usr/bin/env bash
# xvfb.sh start STATE | stop STATE
# One virtual X display for a test run, so Windows programs under Wine have
# windows without a real display. start launches Xvfb on the first free
# display number (Xvfb picks it and says which) and writes "NUMBER PID" to
# STATE; stop ends that Xvfb and removes STATE. scripts/wine-run.sh reads
# STATE through ZEPH_XVFB_STATE.
set -uo pipefail
verb=${1:-}
state=${2:-}
[ -n "$state" ] || { echo "usage: xvfb.sh start|stop STATE" >&2; exit 2; }

stop() {
    [ -f "$state" ] || return 0
    local display pid
    read -r display pid <"$state"
    if [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid"
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$state"
}

case $verb in
start)
    stop
    command -v Xvfb >/dev/null || { echo "xvfb.sh: Xvfb is not installed (Debian: xvfb)" >&2; exit 1; }
    number=$(mktemp)
    # 24-bit colour so screenshots look as on a desktop; no TCP listener.
    setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$number" \
        </dev/null >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        [ -s "$number" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    display=$(tr -dc 0-9 <"$number")
    rm -f "$number"
    if [ -z "$display" ]; then
        kill "$pid" 2>/dev/null
        echo "xvfb.sh: Xvfb did not start" >&2
        exit 1
    fi
    echo "$display $pid" >"$state"
    echo "xvfb.sh: display :$display (pid $pid)"
    ;;
stop) stop ;;
*) echo "usage: xvfb.sh start|stop STATE" >&2; exit 2 ;;
esac
