#!/usr/bin/env bash
# `cmake --install` of a build into a scratch DESTDIR, under the build's
# prefix and under another one given with --prefix: the three programs under
# that prefix, the GUI's terms file at its fixed path and the service's unit,
# whose ExecStart names the program installed, and nothing else;
# systemd-analyze accepts the unit. By the unit, the service manager leaves a
# service that cannot run here ended and restarts one that crashed. The
# installed corvaned starts under a private root and the installed cvcli
# reaches it. Then, for a table of prefixes, trees only configured install
# the unit alone where the service manager looks for it, each naming the
# program of its prefix. Everything it made goes on every exit.
#
#   install_test.sh BUILD_DIR SOURCE_DIR CORVANED_WITH_SUITES
set -euo pipefail

build=$1
source=$2
with_suites=$3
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

# A unit as the service manager reads it, with the program installed in $dest
# in place of its final path; warnings count as failures.
verify_unit() { # UNIT PROGRAM
  grep -qx "ExecStart=$2 --disable-daemonize" "$1" ||
    fail "${1#"$work"} does not run $2 in the foreground: $(grep ExecStart "$1")"
  rm -rf "$work/unit"
  mkdir "$work/unit"
  sed "s|^ExecStart=$2 |ExecStart=$dest$prefix/sbin/corvaned |" "$1" > "$work/unit/corvaned.service"
  said=$(systemd-analyze verify --man=no "$work/unit/corvaned.service" 2>&1) ||
    fail "systemd-analyze verify ${1#"$work"}: $said"
  [ -z "$said" ] || fail "systemd-analyze verify ${1#"$work"}: $said"
}

# The whole build installed into DIR under PREFIX, by `cmake --install` with
# the further ARGUMENTS; sets unit to the installed unit.
install_layout() { # DIR PREFIX [ARGUMENTS...]
  local dir=$1 under=$2
  shift 2
  DESTDIR=$dir cmake --install "$build" "$@" > "$work/install.txt" 2>&1 ||
    fail "cmake --install $* failed: $(cat "$work/install.txt")"
  for program in "$under/sbin/corvaned" "$under/bin/cvcli" "$under/bin/corvane"; do
    [ -f "$dir$program" ] && [ -x "$dir$program" ] ||
      fail "[$*] $program is not installed as a program"
  done
  cmp -s "$source/gui/doc/license.html" "$dir/opt/Quenmark/corvane/doc/license.html" ||
    fail "[$*] the terms file is not /opt/Quenmark/corvane/doc/license.html"
  local installed
  installed=$(cd "$dir" && find . -type f | sort)
  [ "$(echo "$installed" | wc -l)" -eq 5 ] ||
    fail "[$*] installed more or less than five files: $installed"
  [ "$(sed 's|^|.|' "$build/install_manifest.txt" | sort)" = "$installed" ] ||
    fail "[$*] the manifest lists other files: $(cat "$build/install_manifest.txt")"
  unit=$(find "$dir" -type f -name corvaned.service)
  [ -n "$unit" ] || fail "[$*] no unit corvaned.service: $installed"
  grep -qx "ExecStart=$under/sbin/corvaned --disable-daemonize" "$unit" ||
    fail "[$*] the unit does not run the installed $under/sbin/corvaned: $(grep ExecStart "$unit")"
}
# Elsewhere than configured, the unit still names the program installed with it.
elsewhere=/opt/corvane-elsewhere
install_layout "$work/moved" "$elsewhere" --prefix "$elsewhere"
rm -rf "$work/moved"
install_layout "$dest" "$prefix"
verify_unit "$unit" "$prefix/sbin/corvaned"

# What the service manager does by the unit when its program ends with
# OUTCOME, an exit status or the name of the signal that killed it: "leave"
# it ended or "restart" it (systemd.service(5): Restart=on-failure, with
# SuccessExitStatus= and RestartPreventExitStatus=).
[ "$(sed -n 's/^Restart=//p' "$unit")" = on-failure ] ||
  fail "the unit does not say Restart=on-failure: $(grep Restart= "$unit")"
after_end() { # OUTCOME
  local success prevent
  success=" $(sed -n 's/^SuccessExitStatus=//p' "$unit" | tr '\n' ' ') "
  prevent=" $(sed -n 's/^RestartPreventExitStatus=//p' "$unit" | tr '\n' ' ') "
  if [[ $prevent == *" $1 "* || $success == *" $1 "* ]]; then
    echo leave
  elif [[ $1 =~ ^[0-9]+$ ]]; then
    if [ "$1" -eq 0 ]; then echo leave; else echo restart; fi
  else
    case $1 in
      SIGHUP | SIGINT | SIGTERM | SIGPIPE) echo leave ;;
      *) echo restart ;;
    esac
  fi
}
# A crash, or a failure status that no start here ends with, restarts.
while IFS='|' read -r outcome expected; do
  got=$(after_end "$outcome")
  [ "$got" = "$expected" ] ||
    fail "after $outcome the unit makes the service manager $got the service, not $expected"
done <<'TABLE'
SIGSEGV|restart
SIGABRT|restart
SIGKILL|restart
255|restart
TABLE
# A start that cannot succeed here, and would fail the same way 2 s later,
# stays ended: what it says | program | arguments.
while IFS='|' read -r said program arguments; do
  mkdir "$work/bare"
  code=0
  read -r -a words <<< "$arguments"
  CORVANE_ROOT=$work/bare CORVANE_TEST_ANONYMOUS_SUITES=NO-SUCH-SUITE "$program" "${words[@]}" \
    > "$work/start.txt" 2>&1 || code=$?
  grep -qF "$said" "$work/start.txt" || fail "[$program $arguments] said: $(cat "$work/start.txt")"
  [ "$(after_end "$code")" = leave ] ||
    fail "after status $code of [$program $arguments] the unit restarts the service"
  rm -rf "$work/bare"
done <<TABLE
offers none of the anonymous suites NO-SUCH-SUITE|$with_suites|--disable-daemonize
usage: corvaned|$dest$prefix/sbin/corvaned|--disable-daemonize --help
TABLE

# The unit's place and program by the prefix installed to, configured or
# given to `cmake --install`: configure arguments | install arguments | unit |
# program. A tree is configured once for its arguments.
generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build/CMakeCache.txt")
cc=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
declare -A trees=()
case_number=0
while IFS='|' read -r arguments install_arguments expected program; do
  case_number=$((case_number + 1))
  staged=$work/staged-$case_number
  tree=${trees[x$arguments]:-}
  if [ -z "$tree" ]; then
    tree=$work/tree-$case_number
    trees[x$arguments]=$tree
    read -r -a words <<< "$arguments"
    cmake -S "$source" -B "$tree" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF "${words[@]}" \
      > "$work/configure.txt" 2>&1 ||
      fail "configuring with [$arguments]: $(tail -20 "$work/configure.txt")"
  fi
  read -r -a words <<< "$install_arguments"
  DESTDIR=$staged cmake --install "$tree" --component systemd_unit "${words[@]}" \
    > "$work/install.txt" 2>&1 ||
    fail "installing the unit of [$arguments] [$install_arguments]: $(cat "$work/install.txt")"
  laid=
  [ -d "$staged" ] && laid=$(cd "$staged" && find . -type f)
  [ "$laid" = ".$expected" ] ||
    fail "[$arguments] [$install_arguments] installed [$laid], not $expected"
  verify_unit "$staged$expected" "$program"
done <<'TABLE'
||/usr/local/lib/systemd/system/corvaned.service|/usr/local/sbin/corvaned
-DCMAKE_INSTALL_PREFIX=/usr||/lib/systemd/system/corvaned.service|/usr/sbin/corvaned
-DCMAKE_INSTALL_PREFIX=/opt/corvane||/opt/corvane/lib/systemd/system/corvaned.service|/opt/corvane/sbin/corvaned
-DCMAKE_INSTALL_PREFIX=/usr -DCORVANE_SYSTEMD_UNIT_DIR=/etc/systemd/system||/etc/systemd/system/corvaned.service|/usr/sbin/corvaned
-DCMAKE_INSTALL_PREFIX=/usr|--prefix /usr/local|/usr/local/lib/systemd/system/corvaned.service|/usr/local/sbin/corvaned
|--prefix /usr/|/lib/systemd/system/corvaned.service|/usr/sbin/corvaned
-DCMAKE_INSTALL_PREFIX=/usr|--prefix /opt/corvane/|/opt/corvane/lib/systemd/system/corvaned.service|/opt/corvane/sbin/corvaned
-DCMAKE_INSTALL_PREFIX=/usr -DCORVANE_SYSTEMD_UNIT_DIR=/etc/systemd/system|--prefix /opt/corvane|/etc/systemd/system/corvaned.service|/opt/corvane/sbin/corvaned
TABLE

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

# A second service on the same machine cannot run while the first holds the
# pid file: the unit leaves it ended.
code=0
CORVANE_ROOT=$root "$dest$prefix/sbin/corvaned" --disable-daemonize > "$work/second.txt" 2>&1 ||
  code=$?
grep -q "another corvaned holds it" "$work/second.txt" ||
  fail "a second corvaned said: $(cat "$work/second.txt")"
[ "$(after_end "$code")" = leave ] ||
  fail "after status $code of a second start the unit restarts the service"

kill -TERM "$service_pid"
code=0
wait "$service_pid" || code=$?
service_pid=
[ "$code" -eq 15 ] || fail "corvaned ended with $code after SIGTERM"
[ "$(after_end "$code")" = leave ] || fail "after a stop the unit restarts corvaned"
echo "install test: passed"
