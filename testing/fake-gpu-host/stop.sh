#!/bin/sh
# Stops the sshd that start.sh started in the folder given as $1, by the pid it recorded. Succeeds when none runs.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 STATE_FOLDER" >&2
    exit 64
fi

state=$(cd "$1" 2>/dev/null && pwd) || exit 0
pidfile="$state/sshd.pid"
[ -s "$pidfile" ] || exit 0
pid=$(cat "$pidfile")
rm -f "$pidfile"

# A recorded pid is only ours while that process is an sshd reading this folder's configuration.
case "$pid" in
    '' | *[!0-9]*) exit 0 ;;
esac
if ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$state/sshd_config"; then
    exit 0
fi

# A zombie has stopped serving; whoever adopted it reaps it.
running() {
    [ -r "/proc/$pid/stat" ] && ! sed 's/.*) //' "/proc/$pid/stat" | grep -q '^Z'
}

kill -TERM "$pid" 2>/dev/null || exit 0
waited=0
while running; do
    if [ "$waited" -ge 100 ]; then
        echo "fake-gpu-host: sshd $pid did not stop" >&2
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done
