#!/bin/sh
# Starts a private sshd on 127.0.0.1 that plays a GPU server, with its state in the folder given as $1.
#
# The folder gets: host and client keys, sshd_config, ssh_config, `ssh` (a wrapper that runs /usr/bin/ssh with that
# client configuration), `port`, `sshd.pid`, `sshd.log`, `bin/nvidia-smi`, `session` and an empty `home`. The
# client reaches the server as the host alias "fake-gpu-host". The client sends HALVORIN_FAKE_GPU_STATE and the
# server accepts it: the fake nvidia-smi reads the folder it names, and `session`, through which every session
# runs, adds that folder's own commands and Python packages (see session).
#
# Prints nothing on success. Stop the server with stop.sh and the same folder.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 STATE_FOLDER" >&2
    exit 64
fi

here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
state=$(cd "$1" && pwd)

# A server left running from an earlier run in the same folder is stopped first.
sh "$here/stop.sh" "$state"
rm -rf "$state/bin" "$state/home"
rm -f "$state"/host_key* "$state"/client_key* "$state/known_hosts" "$state/port" "$state/sshd.pid" \
    "$state/sshd.log" "$state/sshd_config" "$state/ssh_config" "$state/ssh" "$state/session"

mkdir -p "$state/bin" "$state/home"
cp "$here/bin/nvidia-smi" "$state/bin/nvidia-smi"
chmod 0755 "$state/bin/nvidia-smi"
cp "$here/session" "$state/session"
chmod 0755 "$state/session"

ssh-keygen -q -t ed25519 -N '' -C fake-gpu-host -f "$state/host_key"
ssh-keygen -q -t ed25519 -N '' -C fake-gpu-host-client -f "$state/client_key"
cp "$state/client_key.pub" "$state/authorized_keys"

user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
    install -d -m 0755 /run/sshd
fi

free_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

write_configs() {
    port=$1
    cat >"$state/sshd_config" <<CONFIG
Port $port
ListenAddress 127.0.0.1
HostKey "$state/host_key"
PidFile "$state/sshd.pid"
AuthorizedKeysFile "$state/authorized_keys"
AllowUsers $user
UsePAM no
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
PrintMotd no
PrintLastLog no
UseDNS no
MaxStartups 200
MaxSessions 200
AcceptEnv HALVORIN_FAKE_GPU_STATE
SetEnv "PATH=$state/bin:/usr/bin:/bin" "HOME=$state/home"
ForceCommand "$state/session"
CONFIG
    cat >"$state/ssh_config" <<CONFIG
Host fake-gpu-host
    HostName 127.0.0.1
    Port $port
    User $user
Host *
    IdentityFile "$state/client_key"
    IdentitiesOnly yes
    UserKnownHostsFile "$state/known_hosts"
    GlobalKnownHostsFile /dev/null
    StrictHostKeyChecking yes
    UpdateHostKeys no
    ControlMaster no
    ControlPath none
    SendEnv HALVORIN_FAKE_GPU_STATE
    LogLevel ERROR
CONFIG
    printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 "$state/host_key.pub")" >"$state/known_hosts"
}

# The free port is only free when asked; another program may take it before sshd binds it, so a bind failure
# tries another port.
attempt=0
while :; do
    attempt=$((attempt + 1))
    port=$(free_port)
    write_configs "$port"
    if /usr/sbin/sshd -f "$state/sshd_config" -E "$state/sshd.log"; then
        break
    fi
    if [ "$attempt" -ge 5 ]; then
        echo "fake-gpu-host: sshd did not start; see $state/sshd.log" >&2
        exit 1
    fi
done

# sshd listens before it detaches; its pid file follows from the detached process.
waited=0
while [ ! -s "$state/sshd.pid" ]; do
    if [ "$waited" -ge 100 ]; then
        echo "fake-gpu-host: sshd wrote no pid file; see $state/sshd.log" >&2
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done
printf '%s\n' "$port" >"$state/port"

cat >"$state/ssh" <<WRAPPER
#!/bin/sh
exec /usr/bin/ssh -F "$state/ssh_config" "\$@"
WRAPPER
chmod 0755 "$state/ssh"
