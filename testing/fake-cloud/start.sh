#!/bin/sh
# Starts the fake cloud for the sync tests, with its state in the folder given as $1; $2 is the halvorin_fake_cloud
# program.
#
# The folder gets: a throw-away certificate authority (`ca.pem`, the only file a client needs to trust) and the
# server's certificate for 127.0.0.1, the Firebase Authentication emulator (firebase-tools pinned in package.json,
# run offline for the project demo-halvorin), the HTTPS server in front of it, `port` (the HTTPS port), `emulator.pid`,
# `server.pid` and their logs. Stop both with stop.sh and the same folder.
#
# The emulator is installed with `npm ci` once per version of package-lock.json, into the source tree's
# .cache/fake-cloud-npm, which every build folder shares; `npm` in the state folder links to it.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 STATE_FOLDER FAKE_CLOUD_PROGRAM" >&2
    exit 64
fi

here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
state=$(cd "$1" && pwd)
program=$2

sh "$here/stop.sh" "$state"
rm -f "$state"/*.pem "$state"/*.srl "$state"/*.csr "$state"/*.cnf "$state/port" "$state"/*.log "$state/firebase.json"
mkdir -p "$state/home" "$state/emulator"

# Certificates: a CA that lives only in this folder, and the server's certificate for 127.0.0.1 signed by it.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Halvorin fake cloud CA" \
    -keyout "$state/ca-key.pem" -out "$state/ca.pem" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$state/server.cnf"
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$state/server-key.pem" -out "$state/server.csr" 2>/dev/null
openssl x509 -req -in "$state/server.csr" -CA "$state/ca.pem" -CAkey "$state/ca-key.pem" -CAcreateserial \
    -days 2 -extfile "$state/server.cnf" -out "$state/server.pem" 2>/dev/null

# The emulator, installed only when this version of the pinned packages is not installed yet. An installation is
# made in a folder of its own and renamed into place whole, so runs that start at the same time never see half of
# one: the first rename wins and the others discard theirs.
shared=$(cd "$here/../.." && pwd)/.cache/fake-cloud-npm
installed=$shared/$(sha256sum "$here/package-lock.json" | cut -c1-16)
if [ ! -x "$installed/node_modules/.bin/firebase" ]; then
    mkdir -p "$shared"
    installing=$(mktemp -d "$shared/installing.XXXXXX")
    cp "$here/package.json" "$here/package-lock.json" "$installing/"
    (cd "$installing" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >"$state/npm.log" 2>&1) || {
        rm -rf "$installing"
        echo "fake-cloud: npm ci failed; see $state/npm.log" >&2
        exit 1
    }
    # What stands there without the emulator is the rest of an installation removed by hand: it is replaced.
    if [ -e "$installed" ] && [ ! -x "$installed/node_modules/.bin/firebase" ]; then
        rm -rf "$installed"
    fi
    mv -T "$installing" "$installed" 2>/dev/null || rm -rf "$installing"
fi
rm -rf "$state/npm"
ln -s "$installed" "$state/npm"

free_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

answers() {
    /usr/bin/python3 -c 'import sys, urllib.request
try:
    urllib.request.urlopen("http://127.0.0.1:%s/" % sys.argv[1], timeout=1)
except urllib.error.HTTPError:
    pass
except Exception:
    sys.exit(1)' "$1"
}

# Free ports are only free when asked; a port taken meanwhile makes the emulator fail, and another set is tried.
attempt=0
while :; do
    attempt=$((attempt + 1))
    auth=$(free_port)
    hub=$(free_port)
    logging=$(free_port)
    cat >"$state/emulator/firebase.json" <<CONFIG
{"emulators": {"singleProjectMode": true, "auth": {"host": "127.0.0.1", "port": $auth},
  "hub": {"host": "127.0.0.1", "port": $hub}, "logging": {"host": "127.0.0.1", "port": $logging},
  "ui": {"enabled": false}}}
CONFIG
    (cd "$state/emulator" && HOME="$state/home" CI=true setsid "$state/npm/node_modules/.bin/firebase" \
        emulators:start --only auth --project demo-halvorin >"$state/emulator.log" 2>&1 </dev/null &
        echo $! >"$state/emulator.pid")
    waited=0
    while ! answers "$auth"; do
        if ! kill -0 "$(cat "$state/emulator.pid")" 2>/dev/null || [ "$waited" -ge 600 ]; then
            break
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    if answers "$auth"; then
        break
    fi
    sh "$here/stop.sh" "$state"
    if [ "$attempt" -ge 3 ]; then
        echo "fake-cloud: the authentication emulator did not start; see $state/emulator.log" >&2
        exit 1
    fi
done

setsid "$program" "$state/server.pem" "$state/server-key.pem" "$auth" "$state/port" \
    >"$state/server.log" 2>&1 </dev/null &
echo $! >"$state/server.pid"
waited=0
while [ ! -s "$state/port" ]; do
    if [ "$waited" -ge 100 ]; then
        echo "fake-cloud: the server did not start; see $state/server.log" >&2
        sh "$here/stop.sh" "$state"
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done
