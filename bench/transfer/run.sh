#!/usr/bin/env bash
# A 100 MiB file uploaded to and downloaded from the node (multipart POST /v1/groups/{id}/files,
# GET .../files/{id}) with curl over TLS, side by side with curl putting the same file to nginx
# (a PUT location that stores the body) and getting it back as a static file; interleaved REPS
# times. Prints median throughput, the ratios and the node's peak RSS growth over its idle figure
# (peak RSS is reset before each transfer).
# Usage: bench/transfer/run.sh   (env: REPS=3 NODE=... LOAD=...)
source "$(dirname "$0")/../lib/node.sh"
start_nginx
start_node
F=$WORK/big.bin
head -c $((100 * 1024 * 1024)) /dev/urandom > "$F"
SIZE=$(stat -c %s "$F")
AUTH="Authorization: Bearer $TOKEN"
NODEURL=https://127.0.0.1:$NODE_PORT/v1/groups/$GROUP/files
# One warm-up request, so the idle figure is that of a node that has served something.
curl -skf -o /dev/null -H "$AUTH" "https://127.0.0.1:$NODE_PORT/v1/me"
IDLE=$(status_kib "$NODE_PID" VmRSS)
echo "node idle RSS $IDLE KiB (anon $(status_kib "$NODE_PID" RssAnon), file $(status_kib "$NODE_PID" RssFile))"
reset_peak() { echo 5 > "/proc/$NODE_PID/clear_refs"; }
mibs() { awk -v s="$SIZE" -v t="$1" 'BEGIN{printf "%.1f", s/1048576/t}'; }
declare -a NU ND XU XD PU PD
for rep in $(seq 1 "$REPS"); do
  reset_peak
  out=$(curl -sk --max-time 300 -H "$AUTH" -F "file=@$F;type=application/octet-stream" -w '\n%{http_code} %{time_total}' "$NODEURL")
  read -r code t <<<"$(tail -1 <<<"$out")"
  [[ $code == 201 ]] || { echo "node upload answered $code: $(head -c 200 <<<"$out")"; exit 1; }
  PU+=($(( $(status_kib "$NODE_PID" VmHWM) - IDLE ))); NU+=("$(mibs "$t")")
  id=$(head -n -1 <<<"$out" | jq -r .id)
  reset_peak
  read -r code t <<<"$(curl -sk --max-time 300 -H "$AUTH" -o "$WORK/down.bin" -w '%{http_code} %{time_total}' "$NODEURL/$id")"
  [[ $code == 200 ]] && cmp -s "$F" "$WORK/down.bin" || { echo "node download answered $code or other bytes"; exit 1; }
  PD+=($(( $(status_kib "$NODE_PID" VmHWM) - IDLE ))); ND+=("$(mibs "$t")")
  read -r code t <<<"$(curl -sk --max-time 300 -T "$F" -o /dev/null -w '%{http_code} %{time_total}' "https://127.0.0.1:$NGINX_PORT/files/big$rep.bin")"
  [[ $code == 201 ]] || { echo "nginx PUT answered $code"; exit 1; }
  XU+=("$(mibs "$t")")
  read -r code t <<<"$(curl -sk --max-time 300 -o "$WORK/down.bin" -w '%{http_code} %{time_total}' "https://127.0.0.1:$NGINX_PORT/files/big$rep.bin")"
  [[ $code == 200 ]] && cmp -s "$F" "$WORK/down.bin" || { echo "nginx GET answered $code or other bytes"; exit 1; }
  XD+=("$(mibs "$t")")
  rm -f "$WORK/down.bin"
  echo "rep $rep: upload node ${NU[-1]} nginx ${XU[-1]} MiB/s; download node ${ND[-1]} nginx ${XD[-1]} MiB/s;" \
    "peak growth up ${PU[-1]} down ${PD[-1]} KiB; RSS now $(status_kib "$NODE_PID" VmRSS) KiB" \
    "(anon $(status_kib "$NODE_PID" RssAnon), file $(status_kib "$NODE_PID" RssFile))"
done
nu=$(median "${NU[@]}"); nd=$(median "${ND[@]}"); xu=$(median "${XU[@]}"); xd=$(median "${XD[@]}")
echo
echo "100 MiB through the node vs nginx, curl over TLS (medians of $REPS)"
echo "  upload:   node $nu MiB/s, nginx $xu MiB/s, ratio $(ratio "$nu" "$xu") (goal >= 0.70)"
echo "  download: node $nd MiB/s, nginx $xd MiB/s, ratio $(ratio "$nd" "$xd") (goal >= 0.70)"
echo "  node RSS idle $((IDLE / 1024)) MiB; peak growth over idle: upload $(median "${PU[@]}") KiB, download $(median "${PD[@]}") KiB (goal <= 4096 KiB)"
