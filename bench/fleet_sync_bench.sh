#!/usr/bin/env bash
# fleet_sync over N meters (default 2000) with mediator_sim answering after
# DELAY ms (default 20), pool 15: wall time against the ideal
# (meters x mediator calls per meter x delay / pool), peak memory, database
# round trips per meter, connections opened, the fleet_sync process's CPU
# time (user, system, per meter) and context switches, and the CPU time of
# PostgreSQL (its reaped backends) and of mediator_sim over the run.
#   bench/fleet_sync_bench.sh [meters] [delay_ms]
# Sharded mode: the same fleet (default 20,000 meters) first by one process,
# then split over SHARDS concurrent processes (--shard I/SHARDS) against the
# same PostgreSQL and mediator_sim; wall time against the ideal for each.
#   SHARDS=4 bench/fleet_sync_bench.sh [meters] [delay_ms]
# REST mode: the same run through the REST backend, over HTTPS to
# rest_gateway in front of the bench database; the gateway holds every
# request DB_DELAY_MS (default 20) and every new connection CONNECT_DELAY_MS
# (default twice that: the TCP and TLS round trips of a far server). Runs
# with connection reuse, then with SUPABASE_HTTP_KEEPALIVE=false (KEEPALIVE=1
# or KEEPALIVE=0 runs one of them); each on a fresh copy of the database.
# Prints database requests, connections and TLS handshakes (from the
# gateway), wall time against the ideal that counts both kinds of round trip
# (meters x (mediator calls per meter x mediator delay + database requests
# per meter x database delay) / pool), and the pool that 100,000 meters need
# to finish within an hour at the measured time per meter.
#   MODE=rest MAX_PARALLEL_JOBS=30 bench/fleet_sync_bench.sh [meters] [delay_ms]
# Latency mode: mediator_sim draws each call's delay from a log-normal
# distribution (--delay-dist; SEED, default 1, fixes the draws), as meters
# answer with a long tail: meters per hour, wall time against the ideal (the
# drawn delays summed, over the pool), the drawn delays' percentiles, the CPU
# per meter of fleet_sync, PostgreSQL and mediator_sim, the peak thread count
# of fleet_sync and of the simulator (sampled every 0.1 s), fleet_sync's peak
# memory and its context switches per meter. Single process only.
#   DELAY_DIST=lognormal:1000:0.5 MAX_PARALLEL_JOBS=500 bench/fleet_sync_bench.sh [meters]
# Stop mode: how long a run takes to end after SIGTERM with its database
# frozen. The database (the PostgreSQL postmaster and its backends; with
# BACKEND=rest the plain-HTTP rest_gateway in front of it) is stopped with
# SIGSTOP FREEZE_AT seconds (default 3) after the run started and SIGTERM
# sent at TERM_AT (default 4); prints the seconds from SIGTERM to the end,
# the exit status and the run summary. SUPABASE_TIMEOUT_SECONDS and
# MEDIATOR_DEADLINE_SECONDS default to 5 here (SUPABASE_CONNECT_TIMEOUT_SECONDS
# to the first); the run is killed 600 s after SIGTERM.
#   MODE=stop MAX_PARALLEL_JOBS=2000 bench/fleet_sync_bench.sh [meters] [delay_ms]
# MAX_PARALLEL_JOBS sets the pool; PERF_DATA=FILE records a call-graph
# profile of fleet_sync into FILE (single-process and latency modes; its CPU figures then
# include perf's own); PERF_ARGS replaces perf record's default "-g", e.g.
# PERF_ARGS="-F 400 --call-graph dwarf,12288" for call chains through libraries
# built without frame pointers (gRPC, libpq, libc).
set -euo pipefail
cd "$(dirname "$0")/.."
shards=${SHARDS:-1}
if [ "$shards" -gt 1 ]; then meters=${1:-20000}; else meters=${1:-2000}; fi
delay=${2:-20}
pool=${MAX_PARALLEL_JOBS:-15}
BUILD_DIR=${BUILD_DIR:-build}
mode=${MODE:-}
dist=${DELAY_DIST:-}
seed=${SEED:-1}
if [ -n "$dist" ]; then
  if [ "$shards" -gt 1 ] || [ -n "$mode" ]; then
    echo "DELAY_DIST runs one process on the direct backend: not with SHARDS or MODE" >&2; exit 2
  fi
  if [ $# -gt 1 ]; then echo "DELAY_DIST replaces the delay_ms argument" >&2; exit 2; fi
fi
targets=(fleet_sync mediator_sim)
[ "$mode" = rest ] || [ "$mode" = stop ] && targets+=(rest_gateway)
cmake --build "$BUILD_DIR" --target "${targets[@]}" >/dev/null
work=$(mktemp -d /tmp/meterops-fsbench.XXXXXX)
chmod 755 "$work"  # the database server runs as postgres
sim_pid=""
gw_pid=""
frozen=()
cleanup() {
  [ ${#frozen[@]} -gt 0 ] && kill -CONT "${frozen[@]}" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null
  scripts/testdb stop "$work/db"; rm -rf "$work"
}
trap cleanup EXIT
eval "$(scripts/testdb start "$work/db")"
url="$METEROPS_TEST_PG/bench"
psql -q "$METEROPS_TEST_PG/postgres" -c "CREATE DATABASE bench TEMPLATE meterops_template"
psql -q "$url" <<SQL
INSERT INTO escos (id, code) VALUES ('e1', 'BENCH');
INSERT INTO meter_registry (id, serial, esco, mode, ip_address, hardware, firmware_version, prepay_enabled)
SELECT 'm' || g, 'S' || g, 'e1', 'active', '10.0.0.1', 'P1.ax', '1.0.0', true FROM generate_series(1, $meters) g;
INSERT INTO meter_metrics (name, run_frequency, enabled)
SELECT n, 'hourly', true FROM unnest(ARRAY['EnergyTotalsSyncer','ModelCodeSyncer','FirmwareLevelSyncer',
  'PaymentModeSyncer','TariffStateSyncer','EventJournalSyncer']) n;
SQL
sim_delay=(--delay-ms "$delay")
[ -n "$dist" ] && sim_delay=(--delay-dist "$dist" --seed "$seed")
LOG_LEVEL=warning "$BUILD_DIR/bin/mediator_sim" --listen 127.0.0.1:0 --port-file "$work/port" "${sim_delay[@]}" \
  --journal "$work/journal" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "mediator_sim did not start:" >&2; cat "$work/sim.log" >&2; exit 1; }

# CPU seconds (user + system) of a process and of the children it reaped:
# the postmaster reaps every backend, so its figure is the database's CPU.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13 + $14 + $15) / hz }' "/proc/$1/stat"
}
pg_pid() { head -1 "$work/db/data/postmaster.pid"; }

stat() { psql -At "$url" -c "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = 'bench'"; }
sessions() { psql -At "$url" -c "SELECT sessions FROM pg_stat_database WHERE datname = 'bench'"; }
sync_env=(SUPABASE_URL="$url" SUPABASE_ANON_KEY=b FLOWS_ROLE_KEY=b MEDIATOR_SERVER="127.0.0.1:$(cat "$work/port")"
          MAX_PARALLEL_JOBS=$pool LOG_LEVEL=warning)

if [ "$mode" = stop ]; then
  freeze_at=${FREEZE_AT:-3}
  term_at=${TERM_AT:-4}
  timeout=${SUPABASE_TIMEOUT_SECONDS:-5}
  sync_url="$url"
  if [ "${BACKEND:-direct}" = rest ]; then
    "$BUILD_DIR/bin/rest_gateway" --database "$url" --listen 127.0.0.1:0 --port-file "$work/gw.port" \
      --threads $((pool + 34)) 2>"$work/gw.log" &
    gw_pid=$!
    for _ in $(seq 1 100); do [ -s "$work/gw.port" ] && break; sleep 0.1; done
    [ -s "$work/gw.port" ] || { echo "rest_gateway did not start:" >&2; cat "$work/gw.log" >&2; exit 1; }
    sync_url="http://127.0.0.1:$(cat "$work/gw.port")"
  fi
  start=$(date +%s.%N)
  env "${sync_env[@]}" SUPABASE_URL="$sync_url" SUPABASE_TIMEOUT_SECONDS="$timeout" \
    SUPABASE_CONNECT_TIMEOUT_SECONDS="${SUPABASE_CONNECT_TIMEOUT_SECONDS:-$timeout}" \
    MEDIATOR_DEADLINE_SECONDS="${MEDIATOR_DEADLINE_SECONDS:-5}" LOG_LEVEL=info LOG_FORMAT=json \
    "$BUILD_DIR/bin/fleet_sync" --freq hourly --esco BENCH 2>"$work/log" &
  sync_pid=$!
  # Sleeps until $1 seconds after the start (at once when past).
  until_offset() {
    local left
    left=$(echo "$1 - ($(date +%s.%N) - $start)" | bc)
    if [ "$(echo "$left > 0" | bc)" = 1 ]; then sleep "$left"; fi
  }
  until_offset "$freeze_at"
  if [ -n "$gw_pid" ]; then
    frozen=("$gw_pid")
  else
    postmaster=$(pg_pid)
    kill -STOP "$postmaster"  # first: it starts no backend once stopped
    frozen=("$postmaster" $(pgrep -P "$postmaster"))
  fi
  kill -STOP "${frozen[@]}"
  froze=$(date +%s.%N)
  until_offset "$term_at"
  kill -TERM "$sync_pid"
  term=$(date +%s.%N)
  ended=""
  for _ in $(seq 1 6000); do
    kill -0 "$sync_pid" 2>/dev/null || { ended=$(date +%s.%N); break; }
    sleep 0.1
  done
  [ -n "$ended" ] || { kill -KILL "$sync_pid" 2>/dev/null; ended=$(date +%s.%N); }
  status=0
  wait "$sync_pid" || status=$?
  kill -CONT "${frozen[@]}" 2>/dev/null || true
  frozen=()
  echo "meters: $meters (pool $pool, mediator delay ${delay} ms); backend ${BACKEND:-direct}"
  echo "time-outs: database ${timeout} s, mediator ${MEDIATOR_DEADLINE_SECONDS:-5} s"
  echo "frozen at:               $(printf '%.2f' "$(echo "$froze - $start" | bc)") s; SIGTERM at $(printf '%.2f' "$(echo "$term - $start" | bc)") s"
  echo "SIGTERM to exit:         $(printf '%.2f' "$(echo "$ended - $term" | bc)") s (status $status)"
  echo "database failures logged: $(grep -c 'did not answer\|cannot connect\|Timeout was reached' "$work/log" || true)"
  echo "summary:                 $(grep '"run summary"' "$work/log" | tail -1)"
  exit 0
fi

if [ "$mode" = rest ]; then
  db_delay=${DB_DELAY_MS:-20}
  connect_delay=${CONNECT_DELAY_MS:-$((2 * db_delay))}
  case "${KEEPALIVE:-both}" in
    1 | true) runs=(on) ;;
    0 | false) runs=(off) ;;
    both) runs=(on off) ;;
    *) echo "KEEPALIVE must be 1, 0 or both" >&2; exit 2 ;;
  esac
  # A throw-away CA and a certificate for 127.0.0.1; fleet_sync trusts the CA.
  tls="$work/tls"
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=meterops bench CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  echo "subjectAltName=IP:127.0.0.1" >"$tls/san.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
    -extfile "$tls/san.ext" -out "$tls/server.pem" 2>/dev/null
  stat_of() { grep -o "\"$1\":[0-9]*" "$2" | cut -d: -f2; }
  declare -A fig
  # Every kept connection holds a gateway thread: room for the pool, the
  # main thread and spare.
  for keep in "${runs[@]}"; do
    db="rest_$keep"
    psql -q "$METEROPS_TEST_PG/postgres" -c "CREATE DATABASE $db TEMPLATE bench"
    SUPABASE_POOL_SIZE=$((pool + 4)) "$BUILD_DIR/bin/rest_gateway" --database "$METEROPS_TEST_PG/$db" \
      --listen 127.0.0.1:0 --port-file "$work/gw.$keep.port" --stats-file "$work/gw.$keep.stats" \
      --delay-ms "$db_delay" --connect-delay-ms "$connect_delay" --threads $((pool + 34)) \
      --tls-cert "$tls/server.pem" --tls-key "$tls/server.key" 2>"$work/gw.$keep.log" &
    gw_pid=$!
    for _ in $(seq 1 100); do [ -s "$work/gw.$keep.port" ] && break; sleep 0.1; done
    [ -s "$work/gw.$keep.port" ] || { echo "rest_gateway did not start:" >&2; cat "$work/gw.$keep.log" >&2; exit 1; }
    calls_before=$(wc -l < "$work/journal")
    start=$(date +%s.%N)
    env "${sync_env[@]}" SUPABASE_URL="https://127.0.0.1:$(cat "$work/gw.$keep.port")" SUPABASE_CA_FILE="$tls/ca.pem" \
      SUPABASE_HTTP_KEEPALIVE=$([ "$keep" = on ] && echo true || echo false) \
      /usr/bin/time -v -o "$work/time.$keep" "$BUILD_DIR/bin/fleet_sync" --freq hourly --esco BENCH 2>"$work/log.$keep"
    end=$(date +%s.%N)
    kill "$gw_pid"; wait "$gw_pid" || true; gw_pid=""
    st="$work/gw.$keep.stats"
    calls=$(($(wc -l < "$work/journal") - calls_before))
    requests=$(stat_of requests "$st")
    wall=$(printf '%.2f' "$(echo "$end - $start" | bc)")
    ideal=$(echo "scale=2; ($calls * $delay + $requests * $db_delay) / 1000 / $pool" | bc)
    per_meter=$(echo "scale=4; $wall * $pool / $meters" | bc)
    user=$(awk -F': ' '/User time \(seconds\)/ {print $2}' "$work/time.$keep")
    sys=$(awk -F': ' '/System time \(seconds\)/ {print $2}' "$work/time.$keep")
    fig[$keep,calls]="$calls ($(echo "scale=2; $calls / $meters" | bc)/m)"
    fig[$keep,requests]="$requests ($(echo "scale=2; $requests / $meters" | bc)/m)"
    fig[$keep,failed]=$(stat_of failed "$st")
    fig[$keep,connections]=$(stat_of connections "$st")
    fig[$keep,handshakes]="$(stat_of tls_handshakes "$st") ($(stat_of tls_resumed "$st") resumed)"
    fig[$keep,wall]="$wall s"
    fig[$keep,ideal]="$ideal s"
    fig[$keep,ratio]=$(echo "scale=3; $wall / $ideal" | bc)
    fig[$keep,per_meter]="$(echo "scale=1; $per_meter * 1000 / 1" | bc) ms"
    fig[$keep,pool_needed]=$(echo "scale=4; a = 100000 * $per_meter / 3600; scale=0; b = a / 1; if (a > b) b + 1 else b" | bc)
    fig[$keep,cpu]="$(echo "$user + $sys" | bc) s ($(echo "scale=3; ($user + $sys) * 1000 / $meters" | bc) ms/m)"
    fig[$keep,rss]="$(grep 'Maximum resident' "$work/time.$keep" | awk '{print $NF}') KiB"
    fig[$keep,failures]=$(grep -c 'failure occur' "$work/log.$keep" || true)
  done
  echo "meters: $meters (pool $pool); mediator delay ${delay} ms per call; database delay ${db_delay} ms per request"
  echo "and ${connect_delay} ms per new connection; REST over HTTPS to a loopback gateway"
  echo "ideal = meters x (mediator calls/m x mediator delay + database requests/m x database delay) / pool;"
  echo "time per meter = wall x pool / meters; the pool for 100,000 meters in an hour follows from it"
  row() {
    local line
    line=$(printf '%-32s' "$1")
    for keep in "${runs[@]}"; do line+=$(printf ' %-22s' "${fig[$keep,$2]}"); done
    echo "$line"
  }
  header=$(printf '%-32s' "connection reuse")
  for keep in "${runs[@]}"; do header+=$(printf ' %-22s' "$keep"); done
  echo "$header"
  row "mediator calls" calls
  row "database requests" requests
  row "requests refused by the gateway" failed
  row "connections opened" connections
  row "TLS handshakes" handshakes
  row "wall time" wall
  row "ideal" ideal
  row "ratio" ratio
  row "time per meter" per_meter
  row "pool for 100,000 meters in 1 h" pool_needed
  row "fleet_sync CPU" cpu
  row "peak memory (max RSS)" rss
  row "failures logged" failures
  exit 0
fi

if [ -n "$dist" ]; then
  # The peak of a process's thread count, sampled until it ends, into a file.
  peak_threads() {
    local pid=$1 out=$2 peak=0 key value rest
    while [ -r "/proc/$pid/status" ]; do
      while read -r key value rest; do
        if [ "$key" = Threads: ] && [ "$value" -gt "$peak" ]; then peak=$value; fi
      done 2>/dev/null <"/proc/$pid/status" || true
      echo "$peak" >"$out"
      sleep 0.1
    done
  }
  peak_threads "$sim_pid" "$work/sim.threads" &
  sim_sampler=$!
  pg_cpu_before=$(cpu_of "$(pg_pid)")
  sim_cpu_before=$(cpu_of "$sim_pid")
  start=$(date +%s.%N)
  env "${sync_env[@]}" /usr/bin/time -v -o "$work/time" ${PERF_DATA:+perf record -q ${PERF_ARGS:--g} -o "$PERF_DATA" --} \
    "$BUILD_DIR/bin/fleet_sync" --freq hourly --esco BENCH \
    2>"$work/log" &
  time_pid=$!
  sync_pid=""
  for _ in $(seq 1 100); do
    sync_pid=$(pgrep -P "$time_pid" || true)
    [ -n "$sync_pid" ] && break
    sleep 0.01
  done
  [ -n "$sync_pid" ] && peak_threads "$sync_pid" "$work/sync.threads"
  wait "$time_pid"
  end=$(date +%s.%N)
  sleep 1  # the postmaster reaps the backends
  pg_cpu=$(printf '%.2f' "$(echo "$(cpu_of "$(pg_pid)") - $pg_cpu_before" | bc)")
  sim_cpu=$(printf '%.2f' "$(echo "$(cpu_of "$sim_pid") - $sim_cpu_before" | bc)")
  kill "$sim_sampler" 2>/dev/null || true
  calls=$(wc -l < "$work/journal")
  grep -o '"delay_ms":[0-9]*' "$work/journal" | cut -d: -f2 | sort -n >"$work/delays"
  # The drawn delays: their sum over the pool is the ideal wall time.
  read -r sum p50 p90 p99 max < <(awk '
    function rank(p,  i) { i = int(p * NR); if (i < p * NR) i++; return d[i < 1 ? 1 : i] }
    { d[NR] = $1; s += $1 }
    END { if (NR == 0) { print 0, 0, 0, 0, 0; exit }
          printf "%d %d %d %d %d\n", s, rank(0.50), rank(0.90), rank(0.99), d[NR] }' "$work/delays")
  wall=$(printf '%.2f' "$(echo "$end - $start" | bc)")
  ideal=$(echo "scale=2; $sum / 1000 / $pool" | bc)
  user=$(awk -F': ' '/User time \(seconds\)/ {print $2}' "$work/time")
  sys=$(awk -F': ' '/System time \(seconds\)/ {print $2}' "$work/time")
  cpu=$(printf '%.2f' "$(echo "$user + $sys" | bc)")
  vol=$(awk -F': ' '/Voluntary context switches/ {print $2}' "$work/time")
  invol=$(awk -F': ' '/Involuntary context switches/ {print $2}' "$work/time")
  per_meter() { echo "scale=3; $1 * 1000 / $meters" | bc; }
  echo "meters:                  $meters (pool $pool); mediator delay $dist (seed $seed)"
  echo "mediator calls:          $calls ($(echo "scale=2; $calls / $meters" | bc) per meter)"
  echo "drawn delays:            p50 $p50 ms, p90 $p90 ms, p99 $p99 ms, max $max ms"
  echo "wall time:               ${wall} s"
  echo "ideal (drawn delays / pool): ${ideal} s  -> ratio $(echo "scale=3; $wall / $ideal" | bc)"
  echo "meters per hour:         $(echo "$meters * 3600 / $wall" | bc)"
  echo "fleet_sync CPU:          ${user} s user + ${sys} s sys = ${cpu} s ($(per_meter "$cpu") ms per meter)"
  echo "PostgreSQL CPU:          ${pg_cpu} s ($(per_meter "$pg_cpu") ms per meter; every backend, reaped)"
  echo "mediator_sim CPU:        ${sim_cpu} s ($(per_meter "$sim_cpu") ms per meter)"
  echo "fleet_sync threads:      peak $(cat "$work/sync.threads" 2>/dev/null || echo "?") (sampled every 0.1 s)"
  echo "mediator_sim threads:    peak $(cat "$work/sim.threads" 2>/dev/null || echo "?") (sampled every 0.1 s)"
  echo "peak memory (max RSS):   $(grep 'Maximum resident' "$work/time" | awk '{print $NF}') KiB"
  echo "context switches:        $vol voluntary + $invol involuntary ($(echo "scale=1; ($vol + $invol) / $meters" | bc) per meter)"
  echo "failures logged:         $(grep -c 'failure occur' "$work/log" || true)"
  exit 0
fi

if [ "$shards" -le 1 ]; then
  before=$(stat)
  sessions_before=$(sessions)
  pg_cpu_before=$(cpu_of "$(pg_pid)")
  sim_cpu_before=$(cpu_of "$sim_pid")
  start=$(date +%s.%N)
  env "${sync_env[@]}" /usr/bin/time -v -o "$work/time" ${PERF_DATA:+perf record -q ${PERF_ARGS:--g} -o "$PERF_DATA" --} \
    "$BUILD_DIR/bin/fleet_sync" --freq hourly --esco BENCH 2>"$work/log"
  end=$(date +%s.%N)
  sleep 1  # statistics are flushed asynchronously
  after=$(stat)
  sessions_after=$(sessions)
  pg_cpu=$(echo "$(cpu_of "$(pg_pid)") - $pg_cpu_before" | bc)
  sim_cpu=$(echo "$(cpu_of "$sim_pid") - $sim_cpu_before" | bc)
  calls=$(wc -l < "$work/journal")
  wall=$(echo "$end - $start" | bc)
  ideal=$(echo "scale=2; $calls * $delay / 1000 / $pool" | bc)
  echo "meters:                  $meters (pool $pool, mediator delay ${delay} ms)"
  echo "mediator calls:          $calls ($(echo "scale=2; $calls / $meters" | bc) per meter)"
  echo "wall time:               ${wall} s"
  echo "ideal (calls x delay / pool): ${ideal} s  -> ratio $(echo "scale=3; $wall / $ideal" | bc)"
  echo "peak memory (max RSS):   $(grep 'Maximum resident' "$work/time" | awk '{print $NF}') KiB"
  user=$(awk -F': ' '/User time \(seconds\)/ {print $2}' "$work/time")
  sys=$(awk -F': ' '/System time \(seconds\)/ {print $2}' "$work/time")
  cpu=$(echo "$user + $sys" | bc)
  echo "fleet_sync CPU:          ${user} s user + ${sys} s sys = ${cpu} s ($(echo "scale=3; $cpu * 1000 / $meters" | bc) ms per meter)"
  trips=$((after - before - 2))  # less the two statistics queries between the readings
  echo "PostgreSQL CPU:          ${pg_cpu} s ($(echo "scale=3; $pg_cpu * 1000 / $meters" | bc) ms per meter; every backend, reaped)"
  echo "mediator_sim CPU:        ${sim_cpu} s ($(echo "scale=3; $sim_cpu * 1000 / $meters" | bc) ms per meter)"
  echo "database round trips:    $trips ($(echo "scale=2; $trips / $meters" | bc) per meter)"
  vol=$(awk -F': ' '/Voluntary context switches/ {print $2}' "$work/time")
  invol=$(awk -F': ' '/Involuntary context switches/ {print $2}' "$work/time")
  echo "context switches:        $vol voluntary + $invol involuntary ($(echo "scale=1; ($vol + $invol) / $meters" | bc) per meter)"
  echo "connections opened:      $((sessions_after - sessions_before - 2)) (the script's own psql sessions left out)"
  echo "failures logged:         $(grep -c 'failure occur' "$work/log" || true)"
  exit 0
fi

# One phase: `n` concurrent processes, shard i of n each (n = 1: no shard).
phase() {
  local n=$1 calls_before before start end after calls wall ideal trips pids=() i
  calls_before=$(wc -l < "$work/journal" 2>/dev/null || echo 0)
  before=$(stat)
  start=$(date +%s.%N)
  for ((i = 0; i < n; i++)); do
    local shard_args=()
    [ "$n" -gt 1 ] && shard_args=(--shard "$i/$n")
    env "${sync_env[@]}" "$BUILD_DIR/bin/fleet_sync" --freq hourly --esco BENCH "${shard_args[@]}" 2>"$work/log.$n.$i" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  end=$(date +%s.%N)
  sleep 1
  after=$(stat)
  calls=$(($(wc -l < "$work/journal") - calls_before))
  wall=$(printf '%.2f' "$(echo "$end - $start" | bc)")
  ideal=$(echo "scale=2; $calls * $delay / 1000 / ($pool * $n)" | bc)
  trips=$((after - before - 1))
  printf '%-12s %10s %12s %9s %10s %12s %10s\n' "$n process(es)" "$calls" "${wall} s" "${ideal} s" \
    "$(echo "scale=2; $wall / $ideal" | bc)" "$(echo "scale=2; $trips / $meters" | bc)" \
    "$(cat "$work"/log."$n".* | grep -c 'failure occur' || true)"
}
echo "meters: $meters (pool $pool per process, mediator delay ${delay} ms); ideal = calls x delay / (pool x processes)"
printf '%-12s %10s %12s %9s %10s %12s %10s\n' "run" "calls" "wall" "ideal" "ratio" "db trips/m" "failures"
phase 1
phase "$shards"
