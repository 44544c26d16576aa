#!/usr/bin/env bash
# Memory per member: the node's RSS before and after MEMBERS idle WebSocket members connect (each
# socket a member's own share of the per-member cap, after 50 events have reached every socket),
# per member; then the node, and beside it nginx with one worker and the same certificate, each
# holding MEMBERS idle TLS keep-alive connections after one GET /health each, per connection. A
# fresh node (and a fresh nginx) for every measurement, so that one's freed memory is not the
# next one's. The node and nginx run on the first half of the processors, the load client on the
# other half, as on separate machines; the open-file limit is raised for both sides.
# COMPARE=<other node binary> measures that one as well in every repeat, alternating with NODE:
# before and after a change, side by side in one run.
# Usage: bench/members/run.sh   (env: MEMBERS=10000 REPS=3 COMPARE= NODE=... LOAD=...)
# Ports of its own, so that other benchmarks on the machine do not answer in its place.
NODE_PORT=${NODE_PORT:-8744}
source "$(dirname "$0")/../lib/node.sh"
NGINX_PORT=${MEMBERS_NGINX_PORT:-8743}
N=${MEMBERS:-10000}
# As root the hard limit rises too; otherwise the soft one goes up to it.
ulimit -n 1048576 2>/dev/null || ulimit -n "$(ulimit -Hn)"
(( $(ulimit -n) > N + 2048 )) || { echo "open-file limit $(ulimit -n) too low for $N members"; exit 1; }
# The node lets one address hold a quarter of its descriptors: the clients come from several.
SOURCES=$(( (4 * N) / ($(ulimit -n) - 1024) + 1 ))
mapfile -t procs < <(allowed_cpus)
if (( ${#procs[@]} >= 2 )); then
  half=$(( ${#procs[@]} / 2 ))
  NODE_CPUS=$(IFS=,; echo "${procs[*]:0:half}") LOAD_CPUS=$(IFS=,; echo "${procs[*]:half}")
  echo "node and nginx on processors $NODE_CPUS, load client on processors $LOAD_CPUS"
fi
sed -e "s/worker_connections [0-9]*;/worker_connections $(( N + 1024 ));/" -e "s/127.0.0.1:8443/127.0.0.1:$NGINX_PORT/" \
  "$(dirname "$0")/nginx.conf" >"$WORK/members-nginx.conf"
NGINX_CONF=$WORK/members-nginx.conf

# A fresh node from $1: provisioned, serving and claimed.
fresh_node() {
  if [[ -n $NODE_PID ]]; then kill "$NODE_PID" 2>/dev/null || true; wait "$NODE_PID" 2>/dev/null || true; fi
  NODE_PID=''
  rm -rf "$WORK/data"
  NODE=$1 start_node
}
node_rss() { status_kib "$NODE_PID" VmRSS; }
nginx_rss() { local sum=0 p; for p in $(pgrep -P "$NGINX_PID"); do sum=$(( sum + $(status_kib "$p" VmRSS) )); done; echo "$sum"; }

# Waits (bounded) for a line starting with $1 in the file $2.
wait_line() {
  for _ in $(seq 1 3000); do grep -q "^$1" "$2" && return 0; sleep 0.1; done
  echo "no $1 line from the load client:"; cat "$2"; exit 1
}

# Holds N idle clients of kind $1 on port $2, reading the RSS with $3 before and once they are
# ready: prints the KiB per client; the load client's RESULT goes to stderr.
per_client() {
  local kind=$1 port=$2 rss=$3 out=$WORK/members.out before after
  : >"$out"
  before=$($rss)
  load members --kind "$kind" --port "$port" --clients "$N" --hold_secs 3 --sources "$SOURCES" >"$out" 2>&1 &
  local lp=$!
  if [[ $kind == ws ]]; then wait_line JOINED "$out"; before=$($rss); fi
  wait_line READY "$out"
  after=$($rss)
  wait "$lp" || { echo "load client failed:" >&2; cat "$out" >&2; }
  grep '^RESULT' "$out" >&2
  awk -v a="$after" -v b="$before" -v n="$N" 'BEGIN{printf "%.1f %.1f %.1f\n", (a-b)/n, b/1024, a/1024}'
}

nodes=("$NODE")
[[ -n ${COMPARE:-} ]] && nodes=("$COMPARE" "$NODE")
declare -A WSK TLSK
NGX=()
for rep in $(seq 1 "$REPS"); do
  for i in "${!nodes[@]}"; do
    fresh_node "${nodes[$i]}"
    read -r per b a < <(per_client ws "$NODE_PORT" node_rss)
    echo "rep $rep ${nodes[$i]}: $N WebSocket members: RSS $b -> $a MiB, $per KiB per member"
    WSK[$i]+="$per "
    fresh_node "${nodes[$i]}"
    read -r per b a < <(per_client tls "$NODE_PORT" node_rss)
    echo "rep $rep ${nodes[$i]}: $N idle TLS connections: RSS $b -> $a MiB, $per KiB per connection"
    TLSK[$i]+="$per "
  done
  start_nginx
  [[ -n ${NODE_CPUS:-} ]] && for p in "$NGINX_PID" $(pgrep -P "$NGINX_PID"); do taskset -pc "$NODE_CPUS" "$p" >/dev/null; done
  read -r per b a < <(per_client tls "$NGINX_PORT" nginx_rss)
  echo "rep $rep nginx: $N idle TLS connections: worker RSS $b -> $a MiB, $per KiB per connection"
  NGX+=("$per")
  kill "$NGINX_PID"; wait "$NGINX_PID" 2>/dev/null || true; NGINX_PID=''
  # Its worker may outlive the master for a moment, still holding the port.
  for _ in $(seq 1 100); do curl -sk -o /dev/null "https://127.0.0.1:$NGINX_PORT/health" || break; sleep 0.1; done
done
echo
echo "Medians of $REPS runs, $N clients:"
for i in "${!nodes[@]}"; do
  # shellcheck disable=SC2086
  echo "  ${nodes[$i]}: $(median ${WSK[$i]}) KiB per WebSocket member (goal <= 24)," \
    "$(median ${TLSK[$i]}) KiB per idle TLS connection (goal <= nginx's)"
done
echo "  nginx (one worker): $(median "${NGX[@]}") KiB per idle TLS connection"
