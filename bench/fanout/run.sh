#!/usr/bin/env bash
# Event fan-out: CLIENTS WebSocket clients in one group while RATE messages per second are posted;
# the latency from each post's answer to the last client's receipt of its event. Prints p50/p99,
# dropped clients and events that missed a client. One run of DUR seconds of posting.
# Usage: bench/fanout/run.sh     (env: CLIENTS=1000 RATE=200 DUR=10 LOAD_THREADS=4 NODE=... LOAD=...)
source "$(dirname "$0")/../lib/node.sh"
start_node
out=$(load fanout --threads "${LOAD_THREADS:-4}" --clients "${CLIENTS:-1000}" --rate "${RATE:-200}" --secs "$DUR") || true
echo "$out"
echo
echo "Fan-out to $(field connected <<<"$out") of $(field clients <<<"$out") sockets, $(field posted <<<"$out") posts at ${RATE:-200}/s"
echo "  post answer -> last receipt: p50 $(field p50_ms <<<"$out") ms, p99 $(field p99_ms <<<"$out") ms (goal <= 20), max $(field max_ms <<<"$out") ms"
echo "  dropped clients $(field dropped <<<"$out"), events missing a client $(field missed <<<"$out"), post errors $(field post_errors <<<"$out") (goal 0)"
echo "  node RSS after the run $(( $(status_kib "$NODE_PID" VmRSS) / 1024 )) MiB"
