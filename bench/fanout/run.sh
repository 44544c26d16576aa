#!/usr/bin/env bash
# Event fan-out: CLIENTS WebSocket clients in one group while RATE messages per second are posted;
# the latency from each post's answer to the last client's receipt of its event (0 when every
# client had it before the poster read the answer). Prints p50/p99, the spread from the first
# client's receipt to the last one's (how long the fan-out itself took, whenever the answer came),
# dropped clients, events that missed a client, and the CPU the node and the load client spent
# while the posts fanned out (a load client near its threads' limit measures itself, not the
# node). REPS runs of DUR seconds of posting against one node, then the medians.
# The node and the load client run on separate halves of the processors, the node on the first
# half, as they would on separate machines: sharing them, every burst of deliveries finds the
# node's event loops queued behind the client's threads. SPLIT=0 lets them share every processor.
# NODE_PROCS=N gives the node only the first N processors (it then runs N event loops) and the load
# client the others: the small machine's case is NODE_PROCS=1 CLIENTS=5000 RATE=20 (goal: p99 <=
# 50 ms, no client dropped, no event missed). The node's CPU per delivery (one event written to
# one socket) is printed beside the CPU per post.
# Usage: bench/fanout/run.sh     (env: CLIENTS=1000 RATE=200 DUR=10 REPS=3 LOAD_THREADS=4 SPLIT=1
#                                 NODE_PROCS= NODE=... LOAD=...)
source "$(dirname "$0")/../lib/node.sh"
mapfile -t procs < <(allowed_cpus)
# Thousands of sockets need more descriptors than a shell's default on both sides.
# As root the hard limit rises too; otherwise the soft one goes up to it.
ulimit -n 1048576 2>/dev/null || ulimit -n "$(ulimit -Hn)"
# The node lets one address hold a quarter of its descriptors: the clients come from several.
SOURCES=$(( (4 * ${CLIENTS:-1000}) / ($(ulimit -n) - 1024) + 1 ))
if [[ -n ${NODE_PROCS:-} ]]; then
  (( NODE_PROCS >= 1 && NODE_PROCS < ${#procs[@]} )) || { echo "NODE_PROCS must be 1 to $(( ${#procs[@]} - 1 ))"; exit 1; }
  NODE_CPUS=$(IFS=,; echo "${procs[*]:0:NODE_PROCS}") LOAD_CPUS=$(IFS=,; echo "${procs[*]:NODE_PROCS}")
  echo "node on processors $NODE_CPUS, load client on processors $LOAD_CPUS"
elif [[ ${SPLIT:-1} != 0 && ${#procs[@]} -ge 4 ]]; then
  half=$(( ${#procs[@]} / 2 ))
  NODE_CPUS=$(IFS=,; echo "${procs[*]:0:half}") LOAD_CPUS=$(IFS=,; echo "${procs[*]:half}")
  echo "node on processors $NODE_CPUS, load client on processors $LOAD_CPUS"
else
  echo "node and load client share processors $(IFS=,; echo "${procs[*]}")"
fi
start_node
threads=${LOAD_THREADS:-4}
p50s=() p99s=() maxs=() spreads=() cpus=() loads=() perdel=() drops=() misses=()
for rep in $(seq 1 "$REPS"); do
  out=$(load fanout --threads "$threads" --clients "${CLIENTS:-1000}" --rate "${RATE:-200}" --secs "$DUR" \
    --pid "$NODE_PID" --sources "$SOURCES") || true
  echo "$out"
  win=$(field window_s <<<"$out")
  echo "Run $rep: fan-out to $(field connected <<<"$out") of $(field clients <<<"$out") sockets, $(field posted <<<"$out") posts at ${RATE:-200}/s"
  echo "  post answer -> last receipt: p50 $(field p50_ms <<<"$out") ms, p99 $(field p99_ms <<<"$out") ms (goal <= 20), max $(field max_ms <<<"$out") ms"
  echo "  first receipt -> last receipt: p50 $(field spread_p50_ms <<<"$out") ms, p99 $(field spread_p99_ms <<<"$out") ms"
  echo "  dropped clients $(field dropped <<<"$out"), events missing a client $(field missed <<<"$out"), post errors $(field post_errors <<<"$out") (goal 0)"
  echo "  node CPU $(field node_cpu_s <<<"$out") s in $win s ($(field node_cpu_s_per_1k <<<"$out") s per 1000 posts," \
    "$(field node_cpu_us_per_delivery <<<"$out") us per delivery);" \
    "load client CPU $(field load_cpu_s <<<"$out") s of $threads threads ($(awk -v c="$(field load_cpu_s <<<"$out")" -v w="$win" -v t="$threads" 'BEGIN{printf "%.0f", (w>0)?100*c/(w*t):0}')% busy)"
  p50s+=("$(field p50_ms <<<"$out")") p99s+=("$(field p99_ms <<<"$out")") maxs+=("$(field max_ms <<<"$out")")
  spreads+=("$(field spread_p99_ms <<<"$out")")
  cpus+=("$(field node_cpu_s_per_1k <<<"$out")") loads+=("$(field load_cpu_s <<<"$out")")
  perdel+=("$(field node_cpu_us_per_delivery <<<"$out")")
  drops+=("$(field dropped <<<"$out")") misses+=("$(field missed <<<"$out")")
done
echo
echo "Medians of $REPS runs: p50 $(median "${p50s[@]}") ms, p99 $(median "${p99s[@]}") ms, max $(median "${maxs[@]}") ms," \
  "first to last receipt p99 $(median "${spreads[@]}") ms," \
  "node CPU $(median "${cpus[@]}") s per 1000 posts, $(median "${perdel[@]}") us per delivery (goal <= 8)," \
  "load client CPU $(median "${loads[@]}") s"
echo "  dropped clients per run: ${drops[*]}; events missing a client per run: ${misses[*]} (goal 0)"
echo "  node RSS after the runs $(( $(status_kib "$NODE_PID" VmRSS) / 1024 )) MiB"
