#!/usr/bin/env bash
# Normal requests beside idle and slow clients: authenticated GET /v1/me over TLS (HTTP/1.1, kept
# alive, CONNS connections back to back) on one node, in slices that take turns: alone, then with
# IDLE idle TLS connections (each made one request and is kept alive) and SLOW slowloris clients
# (the start of a request header, then one header byte every 2 s) held open through the slice. A
# slowloris client the node cuts connects again, so the node faces all of them the whole time.
# Before each slice alone, the node is given time to return to its descriptor count after a
# warm-up (bounded).
# Prints p50 and p99 of each condition (medians over the slices), the ratio loaded/alone of p99
# with the slices' own ratios as the spread, and the cuts: how many, and how long after its
# connect each slowloris client was cut (the header limit is 8 s from the accept).
# Usage: bench/slow/run.sh     (env: REPS=3 DUR=10 CONNS=4 IDLE=2000 SLOW=200 NODE=... LOAD=...)
source "$(dirname "$0")/../lib/node.sh"
CONNS=${CONNS:-4} IDLE=${IDLE:-2000} SLOW=${SLOW:-200}
# The node and this load client each hold every connection open at once.
ulimit -n "$(ulimit -Hn)"
(( $(ulimit -n) > (IDLE + SLOW) * 2 + 1000 )) || { echo "open file limit $(ulimit -n) is too low for $IDLE + $SLOW connections"; exit 1; }
start_node
fds() { ls "/proc/$NODE_PID/fd" | wc -l; }
# The store opens its readers at the first requests: the count to return to is taken after some.
load slow --conns "$CONNS" --secs 1 --idle 0 --slowloris 0 >/dev/null
BASE_FDS=$(fds)
settle() {
  for _ in $(seq 1 300); do (( $(fds) <= BASE_FDS + 10 )) && return 0; sleep 0.1; done
  echo "  the node still holds $(fds) descriptors (at the start: $BASE_FDS)"
}
declare -a P50A P99A P50L P99L Q CUTMIN CUTMED CUTMAX CUTS
FAILED=0
slice() {  # idle slow
  local out
  out=$(load slow --conns "$CONNS" --secs "$DUR" --idle "$1" --slowloris "$2") || { FAILED=1; echo "  slice failed: $(grep RESULT <<<"$out")"; }
  echo "$out" | grep RESULT
}
for rep in $(seq 1 "$REPS"); do
  settle
  a=$(slice 0 0)
  l=$(slice "$IDLE" "$SLOW")
  P50A+=("$(field p50_ms <<<"$a")"); P99A+=("$(field p99_ms <<<"$a")")
  P50L+=("$(field p50_ms <<<"$l")"); P99L+=("$(field p99_ms <<<"$l")")
  Q+=("$(ratio "${P99L[-1]}" "${P99A[-1]}")")
  CUTS+=("$(field cuts <<<"$l")"); CUTMIN+=("$(field cut_min_ms <<<"$l")")
  CUTMED+=("$(field cut_p50_ms <<<"$l")"); CUTMAX+=("$(field cut_max_ms <<<"$l")")
  echo "rep $rep: alone p50 ${P50A[-1]} p99 ${P99A[-1]} ms ($(field rps <<<"$a") rps);" \
    "loaded p50 ${P50L[-1]} p99 ${P99L[-1]} ms ($(field rps <<<"$l") rps); p99 ratio ${Q[-1]};" \
    "idle $(field idle <<<"$l") open, $(field idle_dropped <<<"$l") dropped;" \
    "slowloris cut ${CUTS[-1]} times at ${CUTMIN[-1]}-${CUTMAX[-1]} ms (median ${CUTMED[-1]}), $(field slow_over_limit <<<"$l") past the limit"
done
lo=$(printf '%s\n' "${Q[@]}" | sort -g | head -1); hi=$(printf '%s\n' "${Q[@]}" | sort -g | tail -1)
cmin=$(printf '%s\n' "${CUTMIN[@]}" | sort -g | head -1); cmax=$(printf '%s\n' "${CUTMAX[@]}" | sort -g | tail -1)
total=0; for c in "${CUTS[@]}"; do total=$((total + c)); done
echo
echo "GET /v1/me over TLS, $CONNS connections, alone and beside $IDLE idle + $SLOW slowloris clients ($REPS slices of ${DUR}s each way, taking turns)"
echo "  alone:  p50 $(median "${P50A[@]}") ms, p99 $(median "${P99A[@]}") ms"
echo "  loaded: p50 $(median "${P50L[@]}") ms, p99 $(median "${P99L[@]}") ms"
echo "  p99 ratio loaded/alone $(ratio "$(median "${P99L[@]}")" "$(median "${P99A[@]}")") (of the medians; slices $lo-$hi)  (goal <= 2.00)"
echo "  slowloris clients cut $total times, $(awk -v a="$cmin" -v b="$cmax" 'BEGIN{printf "%.1f-%.1f s", a/1000, b/1000}') after their connect (median of the slices' medians $(awk -v m="$(median "${CUTMED[@]}")" 'BEGIN{printf "%.1f s", m/1000}'); limit 8 s)"
exit "$FAILED"
