#!/usr/bin/env bash
# Message post throughput: authenticated POST /v1/groups/{id}/messages over TLS at 64 connections
# (each post a new client id), side by side with the database limit: the same store statements
# (bearer check, insert, read-back) through the same store on a file of its own beside the node's,
# with the node's settings and as many callers as connections, no HTTP in the way. Both files start
# empty and grow through the run alike. SQLite removes the write-ahead log when the last connection
# closes, and commits into a log that is still growing sync slower than into the node's long-grown
# one, so the database limit posts unmeasured for a second after each open (dbpost --warmup_ms).
# Every post waits for its commit to reach the disk, so both figures follow the disk's sync time,
# which drifts within seconds with whatever else the machine writes. To keep that drift out of the
# ratio, the two take turns in many short slices (in alternating order), so both see the same
# disk; the ratio is that of the mean rates over all slices, and the slices' own ratios give the
# spread. Also printed: the medians and the post p99.
# Usage: bench/messages/run.sh     (env: REPS=10 DUR=2 CONNS=64 NODE=... LOAD=...)
REPS=${REPS:-10}
DUR=${DUR:-2}
source "$(dirname "$0")/../lib/node.sh"
CONNS=${CONNS:-64}
start_node
declare -a N D P DP Q
rm -rf "$WORK/db"
node_run() {
  out=$(load post --conns "$CONNS" --secs "$DUR")
  N+=("$(field rps <<<"$out")"); P+=("$(field p99_ms <<<"$out")")
  [[ $(field errors <<<"$out") == 0 ]] || echo "  node: $(grep RESULT <<<"$out")"
}
db_run() {
  out=$("$LOAD" dbpost --dir "$WORK/db" --threads "$CONNS" --secs "$DUR")
  D+=("$(field rps <<<"$out")"); DP+=("$(field p99_ms <<<"$out")")
}
for rep in $(seq 1 "$REPS"); do
  if (( rep % 2 )); then node_run; db_run; else db_run; node_run; fi
  Q+=("$(ratio "${N[-1]}" "${D[-1]}")")
  echo "rep $rep: node ${N[-1]} posts/s (p99 ${P[-1]} ms); database limit ${D[-1]} posts/s (p99 ${DP[-1]} ms); ratio ${Q[-1]}"
done
mn=$(median "${N[@]}"); md=$(median "${D[@]}")
lo=$(printf '%s\n' "${Q[@]}" | sort -g | head -1); hi=$(printf '%s\n' "${Q[@]}" | sort -g | tail -1)
echo
echo "POST messages over TLS, $CONNS connections ($REPS slices of ${DUR}s each way, taking turns)"
echo "  node $mn posts/s, p99 $(median "${P[@]}") ms; database limit $md posts/s (its p99 $(median "${DP[@]}") ms)"
mean() { printf '%s\n' "$@" | awk '{s+=$1} END{print (NR>0)?s/NR:0}'; }
echo "  ratio node/database $(ratio "$(mean "${N[@]}")" "$(mean "${D[@]}")") (of the mean rates; slices $lo-$hi, median $(median "${Q[@]}"))  (goal >= 0.80)"
