#!/usr/bin/env bash
# `cmake --install` of a build into a scratch DESTDIR: the three programs
# under the build's prefix, the GUI's terms file and the service's unit at
# their fixed paths, and nothing else; systemd-analyze accepts the unit; the
# installed corvaned starts under a private root and the installed cvcli
# reaches it. Everything it made goes on every exit.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$1
source=$2
work=$(mktemp -d /tmp/corvane-install-XXXXXX)
service_pid=
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -KILL "$service_pid"
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "install test: $*" >&2
  exit 1
}
# Waits up to 60 s for a command to succeed.
eventually() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ -n "$prefix" ] || fail "no CMAKE_INSTALL_PREFIX in $build/CMakeCache.txt"
dest=$work/dest
DESTDIR=$dest cmake --install "$build" > "$work/install.txt" 2>&1 ||
  fail "cmake --install failed: $(cat "$work/install.txt")"

# The layout.
for program in "$prefix/sbin/corvaned" "$prefix/bin/cvcli" "$prefix/bin/corvane"; do
  [ -f "$dest$program" ] && [ -x "$dest$program" ] || fail "$program is not installed as a program"
done
cmp -s "$source/gui/doc/license.html" "$dest/opt/Quenmark/corvane/doc/license.html" ||
  fail "the terms file is not /opt/Quenmark/corvane/doc/license.html"
unit=$dest/lib/systemd/system/corvaned.service
[ -f "$unit" ] || fail "no unit /lib/systemd/system/corvaned.service"
grep -qx "ExecStart=$prefix/sbin/corvaned --disable-daemonize" "$unit" ||
  fail "the unit does not run $prefix/sbin/corvaned in the foreground"
installed=$(cd "$dest" && find . -type f | sort)
[ "$(echo "$installed" | wc -l)" -eq 5 ] || fail "installed more or less than five files: $installed"

# The unit as the service manager reads it, with the installed program in
# place of its final path; warnings count as failures.
mkdir "$work/unit"
sed "s|^ExecStart=$prefix/sbin/corvaned |ExecStart=$dest$prefix/sbin/corvaned |" "$unit" \
  > "$work/unit/corvaned.service"
said=$(systemd-analyze verify --man=no "$work/unit/corvaned.service" 2>&1) ||
  fail "systemd-analyze verify: $said"
[ -z "$said" ] || fail "systemd-analyze verify: $said"

# The installed service under a private root, on a machine without an account
# and without the host controller, and the installed cvcli against it.
root=$work/root
mkdir -p "$root/etc/Quenmark/corvane" "$root/var/lib/dbus"
ln -s /proc "$root/proc"
echo 0123456789abcdef0123456789abcdef > "$root/var/lib/dbus/machine-id"
port=$("$source/testing/net/free-loopback-port")
printf '{"gui_port":"%s","daemon_log_stderr":"1","daemon_log_level":"4"}\n' "$port" \
  > "$root/etc/Quenmark/corvane/main.conf"
CORVANE_ROOT=$root "$dest$prefix/sbin/corvaned" --disable-daemonize > "$work/service.txt" 2>&1 &
service_pid=$!
launched() {
  kill -0 "$service_pid" 2>/dev/null || fail "corvaned ended: $(tail -20 "$work/service.txt")"
  grep -q "Control::Host successfully launched at 127.0.0.1:$port\." "$work/service.txt"
}
eventually launched || fail "corvaned did not listen: $(tail -20 "$work/service.txt")"
expected="Login required in order to connect local computer to central server.
USB driver installation problem. Re-install the software."
status=
# The first client waits for its request key to be made: asked again, as a
# user would, until the service asks for a login.
asks_login() {
  status=$(CORVANE_ROOT=$root HOME=$root "$dest$prefix/bin/cvcli" status)
  [[ $status == *"Login required"* ]]
}
eventually asks_login || fail "cvcli status said: $status"
[ "$status" = "$expected" ] || fail "cvcli status said: $status"

kill -TERM "$service_pid"
code=0
wait "$service_pid" || code=$?
service_pid=
[ "$code" -eq 15 ] || fail "corvaned ended with $code after SIGTERM"
echo "install test: passed"
