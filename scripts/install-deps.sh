#!/usr/bin/env bash
# Installs the Debian packages that Halvorin needs.
#   install-deps.sh          what building and running the program need (`make run`)
#   install-deps.sh --dev    that, and what the tests and benchmarks need (`make test`, `make bench`, CI)
#   --list                   prints the packages instead of installing them
# Safe to run again: packages already present are left alone.
set -euo pipefail

dev=0
list=0
for argument in "$@"; do
    case "$argument" in
        --dev) dev=1 ;;
        --list) list=1 ;;
        *)
            echo "install-deps: unknown option $argument (use --dev, --list)" >&2
            exit 2
            ;;
    esac
done

packages=(
    # build
    cmake ninja-build g++ pkg-config ccache make
    # engine libraries
    nlohmann-json3-dev libsqlite3-dev libsqlitecpp-dev libcurl4-openssl-dev uuid-dev libicu-dev
    libsecret-1-dev libglib2.0-dev libsodium-dev
    # user interface
    qt6-base-dev qt6-svg-dev libgl-dev fonts-noto-cjk
    # the X window manager's answers about the dashboard window are read from X events
    libxcb1-dev
    # Qt's own texts (context menus, standard dialog buttons) in Korean: qtbase_ko.qm
    qt6-translations-l10n
    # running: every poll goes through the user's own ssh client
    openssh-client
)
dev_packages=(
    # the tests draw with these fonts alone (tests/app/fonts.conf.in)
    fonts-dejavu-core
    # tests and benchmarks: real peers on loopback
    libgtest-dev libgmock-dev libbenchmark-dev openssh-server procps
    # the sanitizer builds (`make sanitize`, `make sanitize-thread`) use Clang and its sanitizer runtimes
    clang libclang-rt-14-dev
    libcpp-httplib-dev openssl python3 python3-dbusmock dbus gnome-keyring xvfb xauth zsh dash bash
    # the dashboard window's tests split the X server's screen into monitors with xrandr
    x11-xserver-utils
    # tests: the Firebase Authentication emulator (npm firebase-tools, pinned in testing/fake-cloud) runs on these
    nodejs default-jre-headless
)
if [ "$dev" -eq 1 ]; then
    packages+=("${dev_packages[@]}")
    # A Node.js from another source may bring npm along; Debian's own Node.js has it as a separate package.
    if ! command -v npm >/dev/null 2>&1; then
        packages+=(npm)
    fi
fi

if [ "$list" -eq 1 ]; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    echo "install-deps: all packages present"
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
as_root apt-get "${apt_opts[@]}" update
as_root apt-get "${apt_opts[@]}" install -y --no-install-recommends "${missing[@]}"
