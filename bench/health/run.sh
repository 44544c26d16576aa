#!/usr/bin/env bash
# GET /health over TLS with keep-alive: the node side by side with nginx serving the same small
# JSON with the same four headers (nginx.conf here). wrk for HTTP/1.1 at 64 connections, h2load
# for HTTP/2, the two servers interleaved; prints requests per second and the ratio node/nginx,
# the node's idle RSS after start and the stripped size of the static node.
# Usage: bench/health/run.sh [NODE_BINARY]   (REPS=3 by default; every run is bounded by -d/-D)
NODE=${1:-${NODE:-}}
# Read by the set-up sourced below: no load client needed; the nginx reference set-up of this
# benchmark, not the other benchmarks' one.
# shellcheck disable=SC2034
NO_LOAD=1 NGINX_CONF=$(dirname "$0")/nginx.conf
source "$(dirname "$0")/../lib/node.sh"
start_nginx
serve_node

# The node's idle memory once it has started: it answers /health (from this process, not an
# earlier one still on the port) and its threads and RSS have stopped changing. On a loaded
# machine the first answer can come while other threads are still starting.
idle_rss() {
  local last='' now i
  for i in $(seq 1 100); do
    kill -0 "$NODE_PID" 2>/dev/null || { echo "the node ended:" >&2; cat "$WORK/node.log" >&2; exit 1; }
    curl -skf -o /dev/null "https://127.0.0.1:$NODE_PORT/health" || { sleep 0.1; continue; }
    now="$(ls "/proc/$NODE_PID/task" | wc -l) $(status_kib "$NODE_PID" VmRSS)"
    [[ $now == "$last" ]] && { echo "${now#* }"; return; }
    last=$now
    sleep 0.3
  done
  echo "the node's RSS did not settle" >&2; exit 1
}
IDLE_RSS=$(idle_rss)

# Both sides must be measured with the same TLS: protocol, cipher and key-exchange group as the
# clients here negotiate them (the defaults of the one OpenSSL both servers and clients use).
tls_params() {
  openssl s_client -connect "$1" -servername localhost </dev/null 2>/dev/null |
    awk '/^New, /{p=$2; c=$5; sub(/,$/,"",p)} /^Server Temp Key:/{sub(/^Server Temp Key: /,"");k=$0} END{print p, c, k}'
}
TLS_NODE=$(tls_params "127.0.0.1:$NODE_PORT")
TLS_NGINX=$(tls_params "127.0.0.1:$NGINX_PORT")
if [[ $TLS_NODE != "$TLS_NGINX" ]]; then
  echo "TLS differs: node [$TLS_NODE], nginx [$TLS_NGINX]"; exit 1
fi
NGINX_WORKERS=$(pgrep -c -P "$NGINX_PID" || true)
NODE_THREADS=$(ls "/proc/$NODE_PID/task" | wc -l)


h1() { wrk -t4 -c64 -d"${DUR}s" "$1" | awk '/^Requests\/sec/{print $2}'; }
h2() { h2load -D "$DUR" --warm-up-time=1 -c 64 -m 10 -t 4 "$1" | awk '/^finished in/{gsub(",","");print $4}'; }

declare -a N1 X1 N2 X2
for rep in $(seq 1 "$REPS"); do
  N1+=("$(h1 "https://127.0.0.1:$NODE_PORT/health")")
  X1+=("$(h1 "https://127.0.0.1:$NGINX_PORT/health")")
  N2+=("$(h2 "https://127.0.0.1:$NODE_PORT/health")")
  X2+=("$(h2 "https://127.0.0.1:$NGINX_PORT/health")")
  echo "rep $rep: http/1.1 node ${N1[-1]} nginx ${X1[-1]}; h2 node ${N2[-1]} nginx ${X2[-1]}"
done
BUSY_RSS=$(status_kib "$NODE_PID" VmRSS)

mn1=$(median "${N1[@]}"); mx1=$(median "${X1[@]}"); mn2=$(median "${N2[@]}"); mx2=$(median "${X2[@]}")

STRIPPED=$WORK/node.stripped
strip -o "$STRIPPED" "$NODE"
SIZE=$(stat -c %s "$STRIPPED")
STATIC=$(file -b "$NODE" | grep -q 'statically linked' && echo static || echo "NOT static")

echo
echo "GET /health over TLS, keep-alive, 64 connections (medians of $REPS runs of ${DUR}s)"
echo "  TLS on both: $TLS_NODE; nginx workers: $NGINX_WORKERS; node threads: $NODE_THREADS (with the store's); cores: $(nproc)"
awk -v a="$mn1" -v b="$mx1" 'BEGIN{printf "  HTTP/1.1 (wrk):   node %10.0f rps  nginx %10.0f rps  ratio %.2f  (goal >= 1.00)\n", a, b, a/b}'
awk -v a="$mn2" -v b="$mx2" 'BEGIN{printf "  HTTP/2 (h2load):  node %10.0f rps  nginx %10.0f rps  ratio %.2f  (goal >= 1.00)\n", a, b, a/b}'
awk -v r="$IDLE_RSS" -v b="$BUSY_RSS" 'BEGIN{printf "  node RSS: idle after start %.1f MiB (goal <= 8), after the load %.1f MiB\n", r/1024, b/1024}'
awk -v s="$SIZE" -v k="$STATIC" 'BEGIN{printf "  stripped node binary: %.1f MiB, %s (goal <= 8)\n", s/1048576, k}'
