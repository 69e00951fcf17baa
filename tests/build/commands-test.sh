#!/usr/bin/env bash
# The README's commands: `make run` is a user's build (what building and running need, warnings left as warnings);
# the developers' commands keep warnings as errors and install the test packages too.
set -uo pipefail
src=${1:?usage: commands-test.sh <source folder>}
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The commands a target runs, without running them.
commands() {
    make --no-print-directory -n -C "$src" "$1" 2>&1
}

run=$(commands run)
grep -q -- '-DHALVORIN_WERROR=OFF' <<<"$run" || fail "make run does not turn warnings-as-errors off"
grep -q -- 'HALVORIN_WERROR=ON' <<<"$run" && fail "make run builds with warnings as errors"
grep -q 'install-deps.sh' <<<"$run" || fail "make run installs nothing"
grep -q 'install-deps.sh.*--dev' <<<"$run" && fail "make run installs the developers' packages"

for target in test bench sanitize sanitize-thread; do
    out=$(commands "$target")
    grep -q -- '-DHALVORIN_WERROR=ON' <<<"$out" || fail "make $target does not build with warnings as errors"
    grep -q 'install-deps.sh --dev' <<<"$out" || fail "make $target does not install the developers' packages"
done
grep -q 'install-deps.sh --dev' "$src/.ci/run" || fail "CI does not install the developers' packages"

user=$(bash "$src/scripts/install-deps.sh" --list) || fail "install-deps.sh --list failed"
dev=$(bash "$src/scripts/install-deps.sh" --dev --list) || fail "install-deps.sh --dev --list failed"
for package in openssh-server nodejs default-jre-headless gnome-keyring xvfb fonts-dejavu-core libgtest-dev \
    libbenchmark-dev python3-dbusmock clang libclang-rt-14-dev; do
    grep -qx "$package" <<<"$user" && fail "a user's install brings the test package $package"
    grep -qx "$package" <<<"$dev" || fail "the developers' install lacks $package"
done
for package in g++ cmake qt6-base-dev libsqlite3-dev fonts-noto-cjk openssh-client; do
    grep -qx "$package" <<<"$user" || fail "a user's install lacks $package"
done
# Every Qt module a user installs is one the program links: qt6-<module>-dev brings Qt6::<Module> (qt6-base-dev the core).
for package in $(grep -x 'qt6-.*-dev' <<<"$user" | grep -vx 'qt6-base-dev'); do
    module=${package#qt6-}
    module=${module%-dev}
    grep -rqi --include=CMakeLists.txt "Qt6::$module\b" "$src/src" || fail "a user's install brings $package, which nothing links"
done
bash "$src/scripts/install-deps.sh" --unknown >/dev/null 2>&1 && fail "install-deps.sh accepts an unknown option"

[ "$failures" -eq 0 ] && echo "ok"
exit $((failures > 0))
