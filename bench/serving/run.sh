#!/usr/bin/env bash
# The serving benchmarks of kivd, on the release build (make build):
#
#   bench/serving/run.sh plain    vs-ceiling.sh against kivd (2 serving threads, a 100-byte
#                                 `return 200`), then the resident memory after a wrk run
#   bench/serving/run.sh h2       h2load over HTTP/2 with TLS, 16 clients with 16 streams each,
#                                 and the resident memory after it
#   bench/serving/run.sh counts   instructions (callgrind), heap allocations (a preloaded
#                                 counting allocator, count_allocs.c) and system calls
#                                 (strace -c, and untraced with perf stat where perf may read
#                                 the kernel's tracepoints) per request of one serving
#                                 thread: figures that hold on a busy machine, where requests
#                                 per second do not
#   bench/serving/run.sh files    static files from 2 serving threads, 64 keep-alive
#                                 connections: vs-ceiling.sh for a 100-byte file, then wrk
#                                 for a 64 KiB and a 4 MiB file (requests and GB per second)
#   bench/serving/run.sh proxy    kivd (2 serving threads, cores 0-1) proxying to the fixed
#                                 100-byte answer of bench_http1_fixed (2 threads, cores 2-3),
#                                 wrk with 64 keep-alive connections on the other cores:
#                                 requests per second, then the upstream connections open and
#                                 in TIME_WAIT (the pool should hold them at its size)
#   bench/serving/run.sh files-syscalls
#                                 the system calls (strace -c -f) of the 64 KiB and the 4 MiB
#                                 file: how many sendfile calls, reads and writes a response
#                                 costs
#
# Environment: PORT (18600), VS_CEILING (the shared kit's vs-ceiling.sh, by default
# ../shared/bench/vs-ceiling.sh beside the repository), KIVD (build/release/kivd/kivd), CONF
# (the configuration of plain and counts: plain.conf, or logged.conf for the same answer with
# a combined access log, or files.conf with TARGET=/100.txt for a 100-byte static file, or
# types.conf, the same with a full table of content types, or proxy.conf for the fixed
# upstream's answer proxied), TARGET (the path counts asks for: /),
# REQUESTS (the requests of each count: 50000), FIXED (the fixed upstream counts starts for
# proxy.conf: build/release/bench/http1-fixed/bench_http1_fixed), SECONDS_PER_RUN (the wrk
# runs of files: 5).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
port=${PORT:-18600}
kivd=${KIVD:-$root/build/release/kivd/kivd}
vs_ceiling=${VS_CEILING:-$root/../shared/bench/vs-ceiling.sh}
mode=${1:-plain}
plain_conf=${CONF:-plain.conf}
[ -x "$kivd" ] || { echo "no $kivd: run make build first" >&2; exit 2; }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export KIV_NO_BROKER=1

# conf TEMPLATE [THREADS]: the configuration with this run's port, directory and threads.
conf() {
  sed -e "s|@PORT@|$port|g" -e "s|@UPSTREAM@|$((port + 1))|g" -e "s|@DIR@|$work|g" \
    "$here/$1" >"$work/$1"
  [ -z "${2:-}" ] || sed -i "s|worker_processes 2;|worker_processes $2;|" "$work/$1"
  echo "$work/$1"
}
wait_port() {
  for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && return 0; sleep 0.05; done
  echo "kivd does not listen on $port" >&2; return 1
}
rss() { awk '/^VmRSS/ {print $2, $3}' "/proc/$1/status"; }

# The files of `files` and `files-syscalls`, in $work/files: 100 bytes of text, and 64 KiB and
# 4 MiB that do not compress (so no layer can make them smaller on the way).
make_files() {
  mkdir -p "$work/files"
  printf '%099d\n' 0 >"$work/files/100.txt"
  head -c 65536 /dev/urandom >"$work/files/64k.bin"
  head -c 4194304 /dev/urandom >"$work/files/4m.bin"
}
# As vs-ceiling.sh runs: the server on cores 0-1 and wrk on the others when there are 4 or more.
cores=$(nproc)
if [ "$cores" -ge 4 ]; then
  on_server_cores=(taskset -c 0,1); on_load_cores=(taskset -c "2-$((cores - 1))")
  load_threads=$((cores - 2))
else
  on_server_cores=(); on_load_cores=(); load_threads=2
fi

case "$mode" in
  plain)
    [ -x "$vs_ceiling" ] || { echo "no $vs_ceiling: set VS_CEILING" >&2; exit 2; }
    c=$(conf "$plain_conf")
    "$vs_ceiling" --port "$port" -- "$kivd" -c "$c"
    "$kivd" -c "$c" >"$work/kivd.log" 2>&1 & pid=$!
    wait_port
    wrk -t2 -c64 -d5s "http://127.0.0.1:$port/" | grep -E "Requests/sec"
    echo "kivd resident memory after the run: $(rss $pid)"
    kill $pid; wait $pid || true
    ;;
  h2)
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
      -subj /CN=localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
    c=$(conf h2.conf)
    "$kivd" -c "$c" >"$work/kivd.log" 2>&1 & pid=$!
    wait_port
    h2load -c16 -m16 -D3 "https://127.0.0.1:$port/" >/dev/null 2>&1 || true  # warm-up
    h2load -c16 -m16 -D10 "https://127.0.0.1:$port/" | grep -E "^(finished|requests|status codes)"
    echo "kivd resident memory after the run: $(rss $pid)"
    kill $pid; wait $pid || true
    ;;
  counts)
    n=${REQUESTS:-50000}
    target=${TARGET:-/}
    make_files
    c=$(conf "$plain_conf" 1)
    # A configuration that proxies (proxy.conf) gets the fixed 100-byte upstream, on its own
    # cores where there are enough, for the whole run.
    if grep -q @UPSTREAM@ "$here/$plain_conf"; then
      fixed=${FIXED:-$root/build/release/bench/http1-fixed/bench_http1_fixed}
      [ -x "$fixed" ] || { echo "no $fixed: run make build first" >&2; exit 2; }
      on_upstream_cores=(); [ "$cores" -ge 4 ] && on_upstream_cores=(taskset -c 2,3)
      "${on_upstream_cores[@]}" "$fixed" $((port + 1)) 2 >"$work/upstream.log" 2>&1 & upid=$!
      for _ in $(seq 200); do
        (exec 3<>/dev/tcp/127.0.0.1/$((port + 1))) 2>/dev/null && break
        sleep 0.05
      done
      trap 'kill $upid 2>/dev/null; wait $upid 2>/dev/null; rm -rf "$work"' EXIT
    fi
    # Instructions: a run with requests less a run without.
    for requests in 0 $n; do
      valgrind --tool=callgrind --callgrind-out-file="$work/cg.$requests" "$kivd" -c "$c" \
        >"$work/cg.$requests.log" 2>&1 & pid=$!
      wait_port
      [ "$requests" -eq 0 ] || h2load --h1 -n "$requests" -c 4 "http://127.0.0.1:$port$target" >/dev/null
      kill -TERM $pid; wait $pid || true
    done
    total() { awk '/Collected/ {print $NF}' "$work/cg.$1.log"; }
    echo "instructions per request: $(( ($(total $n) - $(total 0)) / n ))"
    # Heap allocations, the same way: every allocation the process makes is counted.
    cc -O2 -shared -fPIC -o "$work/count_allocs.so" "$here/count_allocs.c" -ldl
    for requests in 0 $n; do
      KIV_ALLOC_COUNT_OUT="$work/allocs.$requests" LD_PRELOAD="$work/count_allocs.so" \
        "$kivd" -c "$c" >"$work/allocs.$requests.log" 2>&1 & pid=$!
      wait_port
      [ "$requests" -eq 0 ] || h2load --h1 -n "$requests" -c 4 "http://127.0.0.1:$port$target" >/dev/null
      kill -TERM $pid; wait $pid || true
    done
    echo "heap allocations per request: $(awk -v a="$(cat "$work/allocs.0")" \
      -v b="$(cat "$work/allocs.$n")" -v n="$n" 'BEGIN {printf "%.2f", (b - a) / n}')"
    # System calls of the serving threads while they answer.
    "$kivd" -c "$c" >"$work/kivd.log" 2>&1 & pid=$!
    wait_port
    strace -c -f -p $pid -o "$work/strace" & tracer=$!
    sleep 1
    h2load --h1 -n "$n" -c 4 "http://127.0.0.1:$port$target" >/dev/null
    kill -INT $tracer; wait $tracer || true
    kill $pid; wait $pid || true
    calls=$(awk '$NF == "total" {print $4}' "$work/strace")
    echo "system calls per request: $(awk -v c="$calls" -v n="$n" 'BEGIN {printf "%.2f", c / n}')"
    # Each call a request makes 0.01 times or more, and how often it failed (EAGAIN, mostly).
    awk -v n="$n" '$NF != "total" && $NF ~ /^[a-z_0-9]+$/ {
      errors = NF == 6 ? $5 : 0
      if ($4 / n >= 0.01) printf "  %-14s %6.2f  (failed %.2f)\n", $NF, $4 / n, errors / n }' \
      "$work/strace"
    # strace stops the process at every call, which gives a peer time to answer before the
    # next read: reads that find nothing, and the waits that follow them, mostly do not show.
    # perf counts the calls without slowing the process down, where it may read the kernel's
    # tracepoints.
    if perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then
      "$kivd" -c "$c" >"$work/kivd.log" 2>&1 & pid=$!
      wait_port
      h2load --h1 -n 2000 -c 4 "http://127.0.0.1:$port$target" >/dev/null
      events=raw_syscalls:sys_enter
      for call in recvfrom sendmsg epoll_wait epoll_ctl timerfd_settime read write; do
        events+=",syscalls:sys_enter_$call"
      done
      perf stat -x, -e "$events" -e syscalls:sys_exit_recvfrom --filter 'ret == -11' -p $pid \
        -o "$work/perf" 2>/dev/null & counter=$!
      sleep 1
      h2load --h1 -n "$n" -c 4 "http://127.0.0.1:$port$target" >/dev/null
      kill -INT $counter; wait $counter || true
      kill $pid; wait $pid || true
      awk -F, -v n="$n" '
        $3 == "raw_syscalls:sys_enter" { printf "system calls per request, untraced: %.2f\n", $1 / n }
        $3 ~ /sys_enter_/ && $1 / n >= 0.01 { name = $3; sub(/.*sys_enter_/, "", name)
          printf "  %-14s %6.2f\n", name, $1 / n }
        $3 ~ /sys_exit_recvfrom/ { printf "  %-14s %6.2f\n", "(EAGAIN)", $1 / n }' "$work/perf"
    fi
    ;;
  files)
    [ -x "$vs_ceiling" ] || { echo "no $vs_ceiling: set VS_CEILING" >&2; exit 2; }
    make_files
    c=$(conf files.conf)
    echo "100-byte file (/100.txt):"
    "$vs_ceiling" --port "$port" --path /100.txt -- "$kivd" -c "$c"
    "${on_server_cores[@]}" "$kivd" -c "$c" >"$work/kivd.log" 2>&1 & pid=$!
    wait_port
    seconds=${SECONDS_PER_RUN:-5}
    for f in 64k.bin:65536 4m.bin:4194304; do
      name=${f%%:*} size=${f##*:}
      url="http://127.0.0.1:$port/$name"
      # Every answer must be the whole file, or the figures mean nothing.
      got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$url")
      [ "$got" = "200 $size" ] || { echo "/$name answered $got, not 200 $size" >&2; exit 1; }
      "${on_load_cores[@]}" wrk -t"$load_threads" -c64 -d1s "$url" >/dev/null 2>&1 || true
      rps=$("${on_load_cores[@]}" wrk -t"$load_threads" -c64 -d"${seconds}s" "$url" \
        | awk '/Requests\/sec/ {print $2}')
      awk -v n="$name" -v r="$rps" -v s="$size" \
        'BEGIN {printf "%-8s %10.0f req/s  %6.2f GB/s\n", n, r, r * s / 1e9}'
    done
    echo "kivd resident memory after the runs: $(rss $pid)"
    kill $pid; wait $pid || true
    ;;
  proxy)
    [ "$cores" -ge 6 ] || { echo "proxy needs 6 cores or more" >&2; exit 2; }
    fixed=${FIXED:-$root/build/release/bench/http1-fixed/bench_http1_fixed}
    [ -x "$fixed" ] || { echo "no $fixed: run make build first" >&2; exit 2; }
    upstream=$((port + 1))
    taskset -c 2,3 "$fixed" "$upstream" 2 >"$work/upstream.log" 2>&1 & upid=$!
    c=$(conf proxy.conf)
    taskset -c 0,1 "$kivd" -c "$c" >"$work/kivd.log" 2>&1 & pid=$!
    wait_port
    url="http://127.0.0.1:$port/"
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$url")
    [ "$got" = "200 100" ] || { echo "/ answered $got, not 200 100" >&2; exit 1; }
    taskset -c "4-$((cores - 1))" wrk -t"$((cores - 4))" -c64 -d2s "$url" >/dev/null 2>&1 || true
    taskset -c "4-$((cores - 1))" wrk -t"$((cores - 4))" -c64 -d"${SECONDS_PER_RUN:-8}s" "$url" \
      | grep -E "Requests/sec|Non-2xx|Socket errors"
    echo "upstream connections established: $(ss -Htn state established "( dport = :$upstream )" | wc -l)"
    echo "upstream connections in TIME_WAIT: $(ss -Htn state time-wait "( dport = :$upstream or sport = :$upstream )" | wc -l)"
    echo "kivd resident memory after the run: $(rss $pid)"
    kill $pid $upid; wait $pid $upid || true
    ;;
  files-syscalls)
    make_files
    c=$(conf files.conf)
    "$kivd" -c "$c" >"$work/kivd.log" 2>&1 & pid=$!
    wait_port
    for f in 64k.bin:20000 4m.bin:1000; do
      name=${f%%:*} n=${f##*:}
      strace -c -f -S calls -p $pid -o "$work/strace.$name" 2>/dev/null & tracer=$!
      sleep 1
      h2load --h1 -n "$n" -c 4 "http://127.0.0.1:$port/$name" | grep -E "^status codes"
      kill -INT $tracer; wait $tracer || true
      echo "/$name, $n responses: system calls per response (at least 0.01)"
      awk -v n="$n" '$4 ~ /^[0-9]+$/ && $NF != "total" && $4 / n >= 0.01 {
        printf "  %-14s %8.2f\n", $NF, $4 / n }' "$work/strace.$name"
    done
    kill $pid; wait $pid || true
    ;;
  *) sed -n '2,27p' "$0"; exit 2;;
esac
