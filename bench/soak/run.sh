#!/usr/bin/env bash
# Soak: a mixed load on one node for SECS seconds (default 600): SOCKETS WebSocket clients, posters,
# readers (/v1/me and a page of 50) and uploaders (256 KiB up and down again), each pausing between
# requests. The node's RSS is sampled each minute; passes with no error answer and RSS growth of at
# most 5% between minute 2 and the end.
# Usage: bench/soak/run.sh [--secs N]   (env: SECS=600 SOCKETS=500 NODE=... LOAD=...)
source "$(dirname "$0")/../lib/node.sh"
SECS=${SECS:-600}
while (($#)); do
  case $1 in
    --secs) SECS=$2; shift 2 ;;
    *) echo "usage: $0 [--secs N]"; exit 2 ;;
  esac
done
start_node
echo "node idle RSS after start $(status_kib "$NODE_PID" VmRSS) KiB; soak of ${SECS}s"
out=$(load soak --pid "$NODE_PID" --secs "$SECS" --sockets "${SOCKETS:-500}") || true
echo "$out"
g=$(field growth_pct <<<"$out")
echo
echo "Soak ${SECS}s, ${SOCKETS:-500} sockets + 8 posters + 8 readers + 2 uploaders"
echo "  requests $(field requests <<<"$out"), error answers $(field errors <<<"$out") (goal 0), events received $(field frames <<<"$out")"
echo "  RSS minute 2 $(field rss_min2_kib <<<"$out") KiB, end $(field rss_end_kib <<<"$out") KiB: growth $g% (goal <= 5)"
((SECS >= 180)) || echo "  (shorter than 3 minutes: the minute-2 sample is the first one taken)"
