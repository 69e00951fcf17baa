#!/bin/sh
# Stops what start.sh started in the folder given as $1, each by its recorded pid. Succeeds when nothing runs.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 STATE_FOLDER" >&2
    exit 64
fi

state=$(cd "$1" 2>/dev/null && pwd) || exit 0

# Each was started with setsid, so its pid names its own process group: the emulator's children stop with it.
stop_recorded() {
    pidfile=$1
    [ -s "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    rm -f "$pidfile"
    case "$pid" in
        '' | *[!0-9]*) return 0 ;;
    esac
    # Only a process group that still belongs to this folder's programs is ours.
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$2" || return 0
    /bin/kill -TERM -- "-$pid" 2>/dev/null || return 0
    waited=0
    while [ -r "/proc/$pid/stat" ] && ! sed 's/.*) //' "/proc/$pid/stat" | grep -q '^Z'; do
        if [ "$waited" -ge 100 ]; then
            /bin/kill -KILL -- "-$pid" 2>/dev/null || true
            return 0
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

stop_recorded "$state/server.pid" "$state/server.pem"
stop_recorded "$state/emulator.pid" "$state/npm/"
