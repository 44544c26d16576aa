#!/usr/bin/env bash
# Runs the benchmarks by hand (never part of the tests): each bench/<name>/run.sh in turn, or only
# the ones named. Usage: bench/run.sh [--list] [name...]   (arguments after "--" go to each script)
#   health    GET /health, node beside nginx            messages  post throughput vs the database
#   fanout    WebSocket event fan-out latency            reads     authenticated reads, HTTP/1.1 and 2
#   soak      mixed load, RSS each minute (--secs N)     transfer  100 MiB upload and download vs nginx
#   slow      GET /v1/me beside idle and slowloris clients
#   members   node RSS per idle WebSocket member and per idle TLS connection, beside nginx
set -euo pipefail
cd "$(dirname "$0")"
names=() pass=()
while (($#)); do
  case $1 in
    --list) for d in */; do [[ -x $d/run.sh ]] && echo "${d%/}"; done; exit 0 ;;
    --) shift; pass=("$@"); break ;;
    *) names+=("$1"); shift ;;
  esac
done
if ((${#names[@]} == 0)); then
  for d in */; do [[ -x $d/run.sh ]] && names+=("${d%/}"); done
fi
for n in "${names[@]}"; do
  [[ -x $n/run.sh ]] || { echo "no benchmark named $n (bench/run.sh --list)"; exit 1; }
  echo "=== bench $n"
  "./$n/run.sh" "${pass[@]}"
done
