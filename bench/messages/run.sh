#!/usr/bin/env bash
# Message post throughput: authenticated POST /v1/groups/{id}/messages over TLS at 64 connections
# (each post a new client id), side by side with the database limit: the same store statements
# (bearer check, insert, read-back) on a fresh file with the node's settings, no HTTP in the way.
# The two are interleaved REPS times; prints medians, the ratio and the post p99.
# Usage: bench/messages/run.sh     (env: REPS=3 DUR=10 CONNS=64 NODE=... LOAD=...)
source "$(dirname "$0")/../lib/node.sh"
CONNS=${CONNS:-64}
start_node
declare -a N D P DP
for rep in $(seq 1 "$REPS"); do
  out=$(load post --conns "$CONNS" --secs "$DUR")
  N+=("$(field rps <<<"$out")"); P+=("$(field p99_ms <<<"$out")")
  [[ $(field errors <<<"$out") == 0 ]] || echo "  node: $(grep RESULT <<<"$out")"
  rm -rf "$WORK/db"
  out=$("$LOAD" dbpost --dir "$WORK/db" --secs "$DUR")
  D+=("$(field rps <<<"$out")"); DP+=("$(field p99_ms <<<"$out")")
  echo "rep $rep: node ${N[-1]} posts/s (p99 ${P[-1]} ms); database limit ${D[-1]} posts/s"
done
mn=$(median "${N[@]}"); md=$(median "${D[@]}")
echo
echo "POST messages over TLS, $CONNS connections (medians of $REPS runs of ${DUR}s)"
echo "  node $mn posts/s, p99 $(median "${P[@]}") ms; database limit $md posts/s (its p99 $(median "${DP[@]}") ms)"
echo "  ratio node/database $(ratio "$mn" "$md")  (goal >= 0.80)"
