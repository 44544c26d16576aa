# shellcheck shell=bash
# Shared set-up of the node benchmarks, sourced by bench/<name>/run.sh: a scratch directory with a
# throw-away certificate, nginx beside the node, a provisioned and claimed node on loopback, and
# the small helpers the scripts share (medians, RSS). Everything is stopped by its PID on exit.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
NODE=${NODE:-$ROOT/build/release/node/cmd/quilban-group-node/quilban-group-node}
LOAD=${LOAD:-$ROOT/build/release/bench/quilban-bench-load}
REPS=${REPS:-3}
DUR=${DUR:-10}
NODE_PORT=${NODE_PORT:-8544}
NGINX_PORT=8443

NGINX_CONF=${NGINX_CONF:-$ROOT/bench/lib/nginx.conf}

[[ -x $NODE ]] || { echo "no node binary at $NODE (make node, or NODE=...)"; exit 1; }
# A script that drives no load of its own sets NO_LOAD=1 before sourcing this file.
[[ -n ${NO_LOAD:-} || -x $LOAD ]] ||
  { echo "no load client at $LOAD (cmake --build <dir> --target quilban-bench-load, or LOAD=...)"; exit 1; }
for t in wrk h2load nginx openssl curl jq; do command -v "$t" >/dev/null || { echo "missing $t (tools/setup.sh)"; exit 1; }; done

WORK=$(mktemp -d /tmp/quilban-bench-node.XXXXXX)
NGINX_PID='' NODE_PID=''
bench_cleanup() {
  [[ -n $NODE_PID ]] && kill "$NODE_PID" 2>/dev/null || true
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap bench_cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1

wait_up() {
  for _ in $(seq 1 500); do
    curl -skf -o /dev/null "$1" && return 0
    sleep 0.02
  done
  echo "not answering: $1"; exit 1
}

start_nginx() {
  mkdir -p "$WORK/nginx/logs" "$WORK/nginx/tmp" "$WORK/nginx/www/files"
  cp "$NGINX_CONF" "$WORK/nginx/nginx.conf"
  cp "$WORK/cert.pem" "$WORK/key.pem" "$WORK/nginx/"
  # Run as root, nginx's workers are another user: let them store the PUT bodies.
  chmod 755 "$WORK" "$WORK/nginx" "$WORK/nginx/www"; chmod 777 "$WORK/nginx/tmp" "$WORK/nginx/www/files"
  nginx -p "$WORK/nginx/" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
  NGINX_PID=$!
  wait_up "https://127.0.0.1:$NGINX_PORT/health"
}

# NODE_CPUS and LOAD_CPUS (taskset lists such as 0-3), when set, keep the node and the load client
# on processors of their own. The node sizes its thread pools from the processors it is given.
pinned() { [[ -n $1 ]] && printf '%s\n' taskset -c "$1"; true; }

# The processors this shell may run on, one number per line.
allowed_cpus() {
  awk '/^Cpus_allowed_list:/{n=split($2, r, ","); for(i=1;i<=n;i++){split(r[i], b, "-"); if(b[2]=="") b[2]=b[1]; for(c=b[1];c<=b[2];c++) print c}}' /proc/self/status
}

# Serves the data directory $WORK/data over TLS on NODE_PORT, once it answers: sets NODE_PID.
serve_node() {
  local pin; mapfile -t pin < <(pinned "${NODE_CPUS:-}")
  QUILBAN_NODE_DATA_DIR=$WORK/data QUILBAN_NODE_LISTEN="127.0.0.1:$NODE_PORT" \
    QUILBAN_NODE_TLS_CERT="$WORK/cert.pem" QUILBAN_NODE_TLS_KEY="$WORK/key.pem" \
    "${pin[@]}" "$NODE" serve 2>"$WORK/node.log" &
  NODE_PID=$!
  wait_up "https://127.0.0.1:$NODE_PORT/health"
}

# Provisions a fresh data directory, serves it, claims the bootstrap: sets TOKEN and GROUP.
start_node() {
  local secret gid
  secret=$(openssl rand 32 | base64 | tr '+/' '-_' | tr -d '=\n')
  gid=$(cat /proc/sys/kernel/random/uuid)
  printf '{"v":1,"group_id":"%s","title":"Bench","owner":{"display_name":"Bench"},"secret":"%s"}' "$gid" "$secret" |
    base64 -w0 | tr '+/' '-_' | tr -d '=' > "$WORK/deploy.token"
  QUILBAN_NODE_DATA_DIR=$WORK/data "$NODE" provision --token-file "$WORK/deploy.token" >/dev/null
  serve_node
  local auth
  auth=$(curl -skf -X POST -H 'Content-Type: application/json' -d "{\"secret\":\"$secret\"}" \
    "https://127.0.0.1:$NODE_PORT/v1/bootstrap/claim")
  TOKEN=$(jq -r .tokens.access_token <<<"$auth")
  GROUP=$(jq -r .group.id <<<"$auth")
  [[ -n $TOKEN && $TOKEN != null ]] || { echo "bootstrap claim failed: $auth"; exit 1; }
}

load() {
  local pin; mapfile -t pin < <(pinned "${LOAD_CPUS:-}")
  "${pin[@]}" "$LOAD" "$1" --port "$NODE_PORT" --token "$TOKEN" --group "$GROUP" "${@:2}"
}
# The value after KEY on a "RESULT k v k v" line.
field() { awk -v k="$1" '/^RESULT/{for(i=2;i<NF;i+=2) if($i==k) print $(i+1)}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END{print (NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", (b>0)?a/b:0}'; }
status_kib() { awk -v k="$2:" '$1==k{print $2}' "/proc/$1/status"; }
