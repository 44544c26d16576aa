#!/usr/bin/env bash
# Authenticated reads over TLS at 64 connections: GET /v1/me and a page of 50 messages, beside the
# node's /health and nginx's /health, with wrk (HTTP/1.1, bearer header) and h2load (HTTP/2, -H).
# All targets interleaved REPS times in one run; prints median requests/s, p99 and the ratios.
# Usage: bench/reads/run.sh     (env: REPS=3 DUR=10 NODE=... LOAD=...)
source "$(dirname "$0")/../lib/node.sh"
start_nginx
start_node
load post --conns 4 --secs 1 >/dev/null   # messages for the page of 50
n=$(curl -skf -H "Authorization: Bearer $TOKEN" "https://127.0.0.1:$NODE_PORT/v1/groups/$GROUP/messages?limit=50" | jq '.messages|length')
[[ $n == 50 ]] || { echo "expected a page of 50 messages, got $n"; exit 1; }

AUTH="Authorization: Bearer $TOKEN"
NAMES=(me page health nginx)
declare -A URL=(
  [me]="https://127.0.0.1:$NODE_PORT/v1/me"
  [page]="https://127.0.0.1:$NODE_PORT/v1/groups/$GROUP/messages?limit=50"
  [health]="https://127.0.0.1:$NODE_PORT/health"
  [nginx]="https://127.0.0.1:$NGINX_PORT/health"
)
# "rps p99_ms" of one wrk run; any non-2xx answer or socket error is reported.
h1() {
  local o; o=$(wrk -t4 -c64 -d"${DUR}s" --latency -H "$AUTH" "$1")
  grep -qE 'Non-2xx|Socket errors' <<<"$o" && echo "  wrk $1: $(grep -E 'Non-2xx|Socket errors' <<<"$o")" >&2
  awk '/^Requests\/sec/{r=$2} $1=="99%"{v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[a-z]/,"",v);
       p=(u=="us")?v/1000:(u=="s")?v*1000:(u=="m")?v*60000:v} END{print r, p}' <<<"$o"
}
h2() {
  local o log=$WORK/h2.log; rm -f "$log"
  o=$(h2load -D "$DUR" --warm-up-time=1 -c 64 -m 10 -t 4 -H "$AUTH" --log-file="$log" "$1")
  # Failed or errored streams, 4xx and 5xx answers (warm-up requests are not in the 2xx count).
  local bad; bad=$(awk '/^requests:/{gsub(",","");f=$10+$12} /^status codes:/{gsub(",","");b=$7+$9} END{print f+b}' <<<"$o")
  [[ $bad == 0 ]] || echo "  h2load $1: $(grep -E '^requests:|^status codes:' <<<"$o" | tr '\n' ' ')" >&2
  local r; r=$(awk '/^finished in/{gsub(",","");print $4}' <<<"$o")
  local p; p=$(cut -f3 "$log" | sort -n | awk '{a[NR]=$1} END{i=int(0.99*(NR-1)+0.5)+1; printf "%.2f", a[i]/1000}')
  echo "$r $p"
}
declare -A R1 P1 R2 P2
for rep in $(seq 1 "$REPS"); do
  for k in "${NAMES[@]}"; do
    read -r r p < <(h1 "${URL[$k]}"); R1[$k]+="$r "; P1[$k]+="$p "
    read -r r p < <(h2 "${URL[$k]}"); R2[$k]+="$r "; P2[$k]+="$p "
  done
  echo "rep $rep done"
done
echo
echo "Authenticated reads over TLS, 64 connections (medians of $REPS runs of ${DUR}s; ratios to nginx /health and to node /health)"
m() { median $1; }
for proto in 1 2; do
  [[ $proto == 1 ]] && echo "  HTTP/1.1 (wrk):" || echo "  HTTP/2 (h2load -m 10):"
  for k in "${NAMES[@]}"; do
    if [[ $proto == 1 ]]; then r=$(m "${R1[$k]}"); p=$(m "${P1[$k]}"); rn=$(m "${R1[nginx]}"); rh=$(m "${R1[health]}")
    else r=$(m "${R2[$k]}"); p=$(m "${P2[$k]}"); rn=$(m "${R2[nginx]}"); rh=$(m "${R2[health]}"); fi
    printf '    %-7s %10.0f rps  p99 %7.2f ms  /nginx %s  /node-health %s\n' "$k" "$r" "$p" "$(ratio "$r" "$rn")" "$(ratio "$r" "$rh")"
  done
done
