# Shared shell functions of the test networks; sourced by `pair` and `world`.
# Every namespace is named "cvn-<creator pid>-<tag>-<role>", so a run finds and
# removes what an earlier, killed run left behind, and parallel runs never
# collide. Links are created directly inside the namespaces: nothing is ever
# attached to the machine's own network namespace.

CVNET_PREFIX=cvn

# Removes the namespaces (and their /etc/netns files) and the work folders
# ("${TMPDIR:-/tmp}/cvn-<pid>-...") of creators that are gone.
cvnet_sweep() {
  local ns pid dir
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case "$ns" in
      "$CVNET_PREFIX"-*) ;;
      *) continue ;;
    esac
    pid=${ns#"$CVNET_PREFIX"-}
    pid=${pid%%-*}
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && continue
    cvnet_remove_ns "$ns"
  done
  for dir in "${TMPDIR:-/tmp}/$CVNET_PREFIX"-*; do
    [ -d "$dir" ] || continue
    pid=${dir##*/"$CVNET_PREFIX"-}
    pid=${pid%%-*}
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && continue
    rm -rf "$dir"
  done
}

# Ends every process inside the namespace, then deletes it.
cvnet_remove_ns() {
  local ns=$1 pids tries
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  if [ -n "$pids" ]; then
    kill -TERM $pids 2>/dev/null || true
    for tries in 1 2 3 4 5 6 7 8 9 10; do
      pids=$(ip netns pids "$ns" 2>/dev/null || true)
      [ -z "$pids" ] && break
      sleep 0.1
    done
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns"
}

# A fresh namespace with loopback up and forwarding as asked (0 or 1).
cvnet_add_ns() {
  local ns=$1 forward=${2:-0}
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward="$forward" \
    net.ipv6.conf.all.forwarding="$forward" net.ipv6.conf.default.accept_dad=0 \
    net.ipv6.conf.all.accept_dad=0 >/dev/null
}

# A veth pair between two namespaces: cvnet_link NS1 IF1 NS2 IF2.
cvnet_link() {
  ip -n "$1" link add "$2" type veth peer name "$4" netns "$3"
  ip -n "$1" link set "$2" up
  ip -n "$3" link set "$4" up
}

# Unique tag for this run.
cvnet_tag() {
  echo "$CVNET_PREFIX-$$-$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
}
