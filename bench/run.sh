#!/usr/bin/env bash
# Measures the module's full backup against the bare client on generated domains of the stand-in
# service, side by side in one run, and prints one table (see bench/README.md for what each row is).
#
#   bench/run.sh [--build-dir DIR] [--smoke] [--runs N] [--threads "1 2 4 8"] [--work-dir DIR]
#                [--bare-args "ARGS"] [--domains "A D B E C S U"] [--module PROGRAM] [--before PROGRAM]
#                [--syscalls]
#
# Without --build-dir it configures and builds a Release tree in build/bench (JOBS parallel jobs,
# 4 by default) with the four programs it runs; --build-dir takes the programs of a tree that is built
# already. --smoke runs every row once at a tiny size, for CI: it checks that the run finishes and
# prints its table, never the figures. --runs is the number of rounds in which the programs take
# turns (5 by default). --work-dir is where the domains' trees are written (default /dev/shm, else the
# system's temporary directory). --bare-args adds arguments to every run of the bare client (gRPC
# channel arguments, a resource quota: see bare_client.cpp). --domains runs only the domains named
# (all by default; see bench/README.md). --module measures that executable of the module in place of the
# tree's (another build), with the rest of the tree. --before runs that executable of the module as well
# on D and E (their backups, and D's restores), in the same rounds (first in every other one), for rows
# before a change beside the rows after it. --syscalls adds to A's and D's restores one untimed restore
# of each program at each T under strace -c, and the rows of its system calls a letter. Exit status 0
# when every run succeeded and the table is complete, 1 otherwise.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=""
smoke=0
runs=5
threads="1 2 4 8"
work_parent=""
bare_args=""
domains="A D B E C S U"
module_override=""
before_override=""
count_calls=0

fail() {
  echo "bench: $*" >&2
  exit 1
}

while [[ $# -gt 0 ]]; do
  case $1 in
    --build-dir) build_dir=${2:?--build-dir wants a directory}; shift 2 ;;
    --smoke) smoke=1; shift ;;
    --runs) runs=${2:?--runs wants a number}; shift 2 ;;
    --threads) threads=${2:?--threads wants a list}; shift 2 ;;
    --work-dir) work_parent=${2:?--work-dir wants a directory}; shift 2 ;;
    --bare-args) bare_args=${2?--bare-args wants arguments}; shift 2 ;;
    --domains) domains=${2:?--domains wants a list}; shift 2 ;;
    --module) module_override=${2:?--module wants a program}; shift 2 ;;
    --before) before_override=${2:?--before wants a program}; shift 2 ;;
    --syscalls) count_calls=1; shift ;;
    -h|--help) sed -n '2,21p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) fail "unknown argument: $1 (see --help)" ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || fail "--runs wants a positive number, not '$runs'"
for t in $threads; do [[ $t =~ ^[1-9][0-9]*$ ]] || fail "--threads wants positive numbers, not '$t'"; done
for d in $domains; do [[ $d =~ ^[ABCDESU]$ ]] || fail "--domains wants names of A B C D E S U, not '$d'"; done
selected() { [[ " $domains " == *" $1 "* ]]; }

# Domains: name, generator spec. The three large ones differ only in letters per user (C, for the
# incremental over a domain of 1 GB, runs the module only); D and E are the same 32 users with letters of
# 20 kB, where the files set the pace, measured against the bare client making the module's calls; the
# small ones are many small mailboxes at two user counts, so that a walk that grows faster than its users
# shows.
if [[ $smoke -eq 1 ]]; then
  runs=1
  threads="1 2"
  large_a="users=4,letters=12,letter_size=4000"
  large_b="users=4,letters=24,letter_size=4000"
  large_c="users=4,letters=18,letter_size=4000"
  large_d="users=4,letters=30,letter_size=1000"
  large_e="users=4,letters=60,letter_size=1000"
  small_a="users=10,letters=5,letter_size=2000"
  small_b="users=20,letters=5,letter_size=2000"
else
  large_a="users=32,letters=70,letter_size=100000"    # 32 x 63 sent letters of 100 kB: 202 MB
  large_b="users=32,letters=520,letter_size=100000"   # 32 x 468 sent letters: 1498 MB
  large_c="users=32,letters=350,letter_size=100000"   # 32 x 315 sent letters: 1008 MB
  large_d="users=32,letters=620,letter_size=20000"    # 32 x 558 sent letters of 20 kB: 357 MB
  large_e="users=32,letters=2600,letter_size=20000"   # 32 x 2340 sent letters of 20 kB: 1498 MB
  small_a="users=500,letters=5,letter_size=2000"
  small_b="users=2000,letters=5,letter_size=2000"
fi
largest_letter_mb=$(echo "$large_a" | sed 's/.*letter_size=\([0-9]*\).*/\1/' | awk '{printf "%.3f", $1 / 1e6}')

# ---- the programs ----
if [[ -z $build_dir ]]; then
  build_dir=$top/build/bench
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$top" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DVODUVUVA_BUILD_TESTS=OFF \
    -DVODUVUVA_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
  cmake --build "$build_dir" -j "${JOBS:-4}" --target vu_zoreri_ro_zorazede tsfd fake_workmail_server \
    bare_client >/dev/null
fi
build_dir=$(cd "$build_dir" && pwd) || fail "no build directory $build_dir"
# absolute PROGRAM: the program's path made absolute, or the run fails when its directory is not there.
absolute() {
  local directory
  directory=$(cd "$(dirname "$1")" && pwd) || fail "no program $1"
  echo "$directory/$(basename "$1")"
}
module=$build_dir/vk_workmail_module/vu_zoreri_ro_zorazede
if [[ -n $module_override ]]; then module=$(absolute "$module_override") || exit 1; fi
before_module=""
if [[ -n $before_override ]]; then before_module=$(absolute "$before_override") || exit 1; fi
agent=$build_dir/testing/fake_tsfd/tsfd
server=$build_dir/testing/fake_workmail/fake_workmail_server
bare=$build_dir/bench/bare_client
for program in "$module" ${before_module:+"$before_module"} "$agent" "$server" "$bare"; do
  [[ -x $program ]] || fail "$program is not built (build with -DVODUVUVA_BUILD_BENCH=ON)"
done
[[ -x /usr/bin/time ]] || fail "/usr/bin/time is missing (Debian package time)"
if [[ $count_calls -eq 1 ]]; then command -v strace >/dev/null || fail "strace is missing (Debian package strace)"; fi
command -v openssl >/dev/null || fail "openssl is missing"

# ---- the work directory ----
if [[ -z $work_parent ]]; then
  if [[ -d /dev/shm && -w /dev/shm ]]; then work_parent=/dev/shm; else work_parent=${TMPDIR:-/tmp}; fi
fi
# The module runs its agent from /, so every path it is given is absolute.
work_parent=$(cd "$work_parent" && pwd) || fail "no work directory $work_parent"
work=$(mktemp -d "$work_parent/vk_bench.XXXXXX")
server_pid=""
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

results=$work/results
: >"$results"
record() { echo "$1 $2" >>"$results"; }

domain=d.test
token_file=$work/token
# A token made up for this run only; the programs read it from files.
head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$token_file"
echo >>"$token_file"

# ---- TLS: an authority, and a certificate for localhost signed by it ----
tls=$work/tls
mkdir -p "$tls"
(
  cd "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
    -days 2 -subj "/CN=bench CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
    -subj /CN=localhost
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
    -extfile server.ext
) >"$work/openssl.log" 2>&1 || fail "openssl could not make the certificates, see $work/openssl.log"

export GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=$tls/ca.pem
export GRPC_DNS_RESOLVER=native

# ---- the module's installation root, with the stand-in agent behind a wrapper that times it ----
root=$work/root
mkdir -p "$root"/{etc,log,var/tasks,bin,keys}
echo master >"$root/keys/master-key"
echo secret >"$root/keys/secret-key.pem"
echo "task secret" >"$root/var/tasks/task_secret_T1"
agent_times=$work/agent_times
cat >"$root/bin/tsfd" <<EOF
#!/usr/bin/env bash
# The stand-in agent: its start, end, peak memory, processor seconds (user, system), minor page faults
# and context switches (voluntary, involuntary) appended to $agent_times.
start=\$(date +%s%N)
/usr/bin/time -f "%M %U %S %R %w %c" -o "$work/agent_rss" "$agent" "\$@"
status=\$?
echo "\$start \$(date +%s%N) \$(tail -n 1 "$work/agent_rss")" >>"$agent_times"
exit \$status
EOF
chmod +x "$root/bin/tsfd"
store=$root/var/fake_tsfd_store
tasks=$work/task
restores=$work/restore

# The service's clock: every run gets a later time than the one before it.
clock=1700000000
knobs=$work/knobs.json
set_clock() {
  clock=$((clock + 10))
  echo "{\"server_time\": $clock}" >"$knobs.new"
  mv "$knobs.new" "$knobs"
}
set_clock

port=""
# start_server SPEC: the stand-in service with one generated domain.
start_server() {
  stop_server
  rm -f "$work/port"
  "$server" --key "$tls/server.key" --cert "$tls/server.pem" --token-file "$token_file" \
    --generate "domain=$domain,$1" --server-time "$clock" --knobs "$knobs" --port-file "$work/port" \
    >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  while [[ ! -s $work/port ]]; do
    kill -0 "$server_pid" 2>/dev/null || fail "the stand-in service did not start: $(cat "$work/server.err")"
    sleep 0.05
  done
  port=$(cat "$work/port")
}

now_ns() { date +%s%N; }
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b - a) / 1e9 }'; }
peak_rss_mb() { awk '/Maximum resident set size/ { printf "%.1f", $NF / 1024 }' "$1"; }
# usage FILE: the processor seconds (user and system), minor page faults and context switches (voluntary
# and involuntary) of a /usr/bin/time -v report, one line: "CPU FAULTS SWITCHES".
usage() {
  awk -F': ' '/User time/ { cpu += $2 } /System time/ { cpu += $2 } /Minor .*page faults/ { faults = $2 }
    /context switches/ { switches += $2 } END { printf "%.3f %d %d\n", cpu, faults, switches }' "$1"
}

# ---- one run of each program ----
bare_letters=0
bare_bytes=0
bare_users=0
# bare_run THREADS CHANNELS [ARGUMENTS...]: sets bare_seconds, bare_rss.
bare_run() {
  local out=$work/bare_out
  rm -rf "$out"
  mkdir -p "$out"
  local start end
  start=$(now_ns)
  # shellcheck disable=SC2086
  if ! /usr/bin/time -v -o "$work/bare_time" "$bare" --target "localhost:$port" --token-file "$token_file" \
    --domain "$domain" --out "$out" --threads "$1" --channels "$2" --end-ts "$clock" "${@:3}" $bare_args \
    >"$work/bare.stdout" 2>"$work/bare.stderr"; then
    fail "the bare client failed: $(tail -n 5 "$work/bare.stderr")"
  fi
  end=$(now_ns)
  read -r _ bare_users _ bare_letters _ bare_bytes _ <"$work/bare.stdout" || true
  [[ $bare_bytes =~ ^[0-9]+$ && $bare_bytes -gt 0 ]] || fail "the bare client wrote nothing: $(cat "$work/bare.stdout")"
  bare_seconds=$(seconds_between "$start" "$end")
  bare_rss=$(peak_rss_mb "$work/bare_time")
  read -r bare_cpu bare_faults bare_switches < <(usage "$work/bare_time")
  if [[ -n ${keep_tree:-} ]]; then
    rm -rf "$keep_tree"
    mv "$out" "$keep_tree"
  else
    rm -rf "$out"
  fi
}

# write_configuration THREADS: the module's configuration for this service with THREADS threads.
write_configuration() {
  printf 'url localhost:%s\ntoken %s\nmax_message_size 4194304\nthreads_number %s\n' "$port" \
    "$(cat "$token_file")" "$1" >"$root/etc/vu_zoreri_ro_zorazede.conf"
}

# timed_module WHAT ARGUMENTS...: one run of the module in its root, which must succeed; sets
# module_start and module_end (ns), module_seconds (whole run), module_own_seconds (the agent's time
# taken out), module_walk_seconds (up to the agent's first start), module_after_seconds (after its last
# end), module_rss, and module_cpu, module_faults and module_switches with the agent's own taken out
# (those of tar and gzip, which the module runs, stay in). The module runs under the command of the
# array tracer when it is set (the system call counts).
tracer=()
timed_module() {
  local what=$1
  shift
  : >"$agent_times"
  module_start=$(now_ns)
  if ! VODUVUVA_ROOT=$root /usr/bin/time -v -o "$work/module_time" ${tracer[@]+"${tracer[@]}"} "$module" "$@" \
    >"$work/module.stdout" 2>"$work/module.stderr"; then
    fail "the module's $what failed: $(tail -n 5 "$work/module.stderr")"
  fi
  module_end=$(now_ns)
  [[ -s $agent_times ]] || fail "the module's $what never ran the agent"
  local agent_ns
  agent_ns=$(awk '{ total += $2 - $1 } END { printf "%.0f", total }' "$agent_times")
  module_seconds=$(seconds_between "$module_start" "$module_end")
  module_own_seconds=$(seconds_between "$((module_start + agent_ns))" "$module_end")
  # Up to the agent's first start: the process's start and what it does before the agent (a backup's
  # walk); after its last end: what it does then (a backup's removal of the data tree and packing of
  # the snapshot, a restore's checks and deployment) and the process's end.
  local first_start="" last_end=0 agent_start agent_end
  while read -r agent_start agent_end _; do
    if [[ -z $first_start ]] || ((agent_start < first_start)); then first_start=$agent_start; fi
    if ((agent_end > last_end)); then last_end=$agent_end; fi
  done <"$agent_times"
  module_walk_seconds=$(seconds_between "$module_start" "$first_start")
  module_after_seconds=$(seconds_between "$last_end" "$module_end")
  module_rss=$(peak_rss_mb "$work/module_time")
  read -r module_cpu module_faults module_switches < <(
    usage "$work/module_time" | awk -v agents="$agent_times" '{ cpu = $1; faults = $2; switches = $3 }
      END { while ((getline line < agents) > 0) { split(line, f, " "); cpu -= f[4] + f[5]; faults -= f[6];
        switches -= f[7] + f[8] } printf "%.3f %d %d\n", cpu, faults, switches }')
}

# module_run THREADS TYPE [SNAPSHOT]: a backup as the client daemon starts it, TYPE -1 (full) or -2
# (incremental from SNAPSHOT); sets what timed_module sets, agent_rss, snapshot (the meta-information
# snapshot it made).
module_run() {
  local threads=$1 type=$2 reference=${3:-}
  write_configuration "$threads"
  rm -rf "$store" "$root/log"/* "$tasks/arch" "$tasks/arch.tsfd.list" "$tasks"/d.test_*
  mkdir -p "$tasks"
  set_clock
  local arguments=("$type" -b "$domain" -d "$tasks" -n arch -m media1 -T T1)
  if [[ -n $reference ]]; then arguments+=(-s "$reference"); fi
  timed_module "backup ($type, $threads threads)" "${arguments[@]}"
  if grep -q "without a guarantee of completeness" "$work/module.stdout" "$work/module.stderr"; then
    fail "the module's backup ($type, $threads threads) is incomplete: $(grep -h Error "$root"/log/* | head -n 5)"
  fi
  agent_rss=$(awk '{ if ($3 > peak) peak = $3 } END { printf "%.1f", peak / 1024 }' "$agent_times")
  snapshot=$(sed -n 's/.*MAIN SNAPSHOT FILENAME: *//p' "$work/module.stdout" | tail -n 1)
  [[ -n $snapshot && -f $snapshot ]] || fail "the module's backup ($type) named no snapshot file"
}

# restore_run THREADS SNAPSHOT: the module's restore of the whole archive "arch" (the last run of its
# task, so that it deploys) into the service; sets what timed_module sets (the agent's fetch taken out
# of module_own_seconds; the removal of the restored tree at the end stays in).
restore_run() {
  local threads=$1 reference=$2
  write_configuration "$threads"
  rm -rf "$root/log"/* "$restores"
  mkdir -p "$restores"
  # The restore takes its meta file away: each run gets a copy.
  cp "$reference" "$work/restore_run.snap"
  timed_module "restore ($threads threads)" -r arch -d "$restores" -m media1 -T T1 -M "$work/restore_run.snap" \
    -e last:true
  [[ -z $(ls -A "$restores") ]] || fail "the module's restore left its restored tree behind"
}

# bare_restore_run THREADS TREE: the bare client's restore of TREE; sets bare_seconds, bare_rss.
bare_restore_run() {
  local start end
  start=$(now_ns)
  # shellcheck disable=SC2086
  if ! /usr/bin/time -v -o "$work/bare_time" ${tracer[@]+"${tracer[@]}"} "$bare" --target "localhost:$port" \
    --token-file "$token_file" --restore-from "$2" --threads "$1" $bare_args >"$work/bare.stdout" \
    2>"$work/bare.stderr"; then
    fail "the bare client's restore failed: $(tail -n 5 "$work/bare.stderr")"
  fi
  end=$(now_ns)
  local letters
  read -r _ _ _ letters _ <"$work/bare.stdout" || true
  [[ $letters =~ ^[0-9]+$ && $letters -gt 0 ]] || fail "the bare client restored nothing: $(cat "$work/bare.stdout")"
  bare_seconds=$(seconds_between "$start" "$end")
  bare_rss=$(peak_rss_mb "$work/bare_time")
}

# The system calls that the restore rows count, per letter: the reads, the lookups of a path by statx
# (boost's), the other lookups (glibc's stat, lstat and fstat, which are newfstatat on x86-64) and the
# opens. count_calls_into FILE has the next run of a program count them into FILE (strace -c): -f
# follows every thread, and -b execve lets go of every child at its execve (the agent, sh, tar,
# gzip), so that the counts are the program's own.
count_calls_into() {
  tracer=(strace -f -b execve -qq -c -o "$1" -e trace=read,statx,newfstatat,fstat,stat,lstat,openat,open)
}
# record_calls LABEL KEY T FILE LETTERS: the counts of the strace -c summary FILE per letter, recorded
# as LABEL.KEY_calls_read.T, ..._statx, ..._stat (the other lookups) and ..._open.
record_calls() {
  local label=$1 key=$2 t=$3 file=$4 letters=$5 kind
  [[ -s $file ]] || fail "strace wrote no counts into $file"
  for kind in read statx stat open; do
    record "$label.${key}_calls_$kind.$t" "$(awk -v want="$kind" -v letters="$letters" '
      { kind = $NF }
      kind == "newfstatat" || kind == "fstat" || kind == "lstat" { kind = "stat" }
      kind == "openat" { kind = "open" }
      $4 ~ /^[0-9]+$/ && kind == want { total += $4 }
      END { printf "%.3f", total / letters }' "$file")"
  done
}

# The letters of the archive the agent stored.
stored_letters() {
  find "$store/media1/arch/data/vk_workmail/users" -path '*/letters/*' -type f | wc -l
}

mb_per_s() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.4f", b / 1e6 / s }'; }
s_per_gb() { awk -v s="$1" -v b="$2" 'BEGIN { printf "%.4f", s / (b / 1e9) }'; }
per_s() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.3f", n / s }'; }
percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", 100 * a / b }'; }

# full_backup_rounds LABEL THREADS BYTES LETTERS KEY: one full backup by the module (KEY module) or by
# the --before build (KEY before), checked and recorded under LABEL.KEY_*.
full_backup_rounds() {
  local label=$1 t=$2 bytes=$3 letters=$4 key=$5 program=$module
  [[ $key == before ]] && module=$before_module
  module_run "$t" -1
  module=$program
  local stored
  stored=$(stored_letters)
  [[ $stored -eq $letters ]] || fail "the $key module stored $stored letters of $letters ($label, $t threads)"
  record "$label.${key}_own.$t" "$(mb_per_s "$bytes" "$module_own_seconds")"
  record "$label.${key}_all.$t" "$(mb_per_s "$bytes" "$module_seconds")"
  record "$label.${key}_walk.$t" "$(mb_per_s "$bytes" "$module_walk_seconds")"
  record "$label.${key}_after.$t" "$(awk -v s="$module_after_seconds" 'BEGIN { printf "%.0f", s * 1000 }')"
  record "$label.${key}_rss.$t" "$module_rss"
  record "$label.${key}_cpu.$t" "$(s_per_gb "$module_cpu" "$bytes")"
  record "$label.${key}_faults.$t" "$module_faults"
  record "$label.${key}_switches.$t" "$module_switches"
  [[ $key == module ]] && record "$label.agent_rss.$t" "$agent_rss"
  return 0
}

# restore_rounds LABEL THREADS BYTES KEY [untimed]: one restore by the module (KEY module) or by the
# --before build (KEY before), recorded under LABEL.KEY_restore* unless untimed.
restore_rounds() {
  local label=$1 t=$2 bytes=$3 key=$4 untimed=${5:-} program=$module
  [[ $key == before ]] && module=$before_module
  restore_run "$t" "$work/restore.snap"
  module=$program
  [[ -n $untimed ]] && return 0
  record "$label.${key}_restore.$t" "$(mb_per_s "$bytes" "$module_own_seconds")"
  record "$label.${key}_restore_all.$t" "$(mb_per_s "$bytes" "$module_seconds")"
  record "$label.${key}_restore_after.$t" "$(mb_per_s "$bytes" "$module_after_seconds")"
  record "$label.${key}_restore_after_ms.$t" "$(awk -v s="$module_after_seconds" 'BEGIN { printf "%.0f", s * 1000 }')"
  record "$label.${key}_restore_rss.$t" "$module_rss"
  return 0
}

# ---- the large domains: throughput, memory, incremental, restore ----
# large_domain LABEL SPEC [module-only|lean] [restore]: lean runs the bare client making the module's
# calls in place of its variants and leaves out the incremental; restore adds the rounds of the
# whole-domain restore.
large_domain() {
  local label=$1 spec=$2 variant=${3:-} with_restore=${4:-}
  local module_only="" lean=""
  [[ $variant == module-only ]] && module_only=1
  [[ $variant == lean ]] && lean=1
  start_server "$spec"
  # The byte count of the domain, a warm service, and the tree the bare client restores from.
  keep_tree=$work/bare_tree bare_run 1 one
  local bytes=$bare_bytes letters=$bare_letters
  record "$label.bytes" "$bytes"
  for ((run = 1; run <= runs; run++)); do
    for t in $threads; do
      if [[ -n $lean ]]; then
        bare_run "$t" one --calls all
        record "$label.bare_calls.$t" "$(mb_per_s "$bytes" "$bare_seconds")"
        record "$label.bare_rss.$t" "$bare_rss"
        record "$label.bare_cpu.$t" "$(s_per_gb "$bare_cpu" "$bytes")"
        record "$label.bare_faults.$t" "$bare_faults"
        record "$label.bare_switches.$t" "$bare_switches"
      elif [[ -z $module_only ]]; then
        bare_run "$t" one
        record "$label.bare_one.$t" "$(mb_per_s "$bytes" "$bare_seconds")"
        record "$label.bare_rss.$t" "$bare_rss"
        bare_run "$t" one --malloc defaults
        record "$label.bare_plain.$t" "$(mb_per_s "$bytes" "$bare_seconds")"
        record "$label.bare_plain_rss.$t" "$bare_rss"
        bare_run "$t" per-thread
        record "$label.bare_each.$t" "$(mb_per_s "$bytes" "$bare_seconds")"
      fi
      # With --before on D and E, the earlier build runs as well, first in every other round.
      if [[ -n $lean && -n $before_module ]] && ((run % 2 == 0)); then
        full_backup_rounds "$label" "$t" "$bytes" "$letters" before
      fi
      full_backup_rounds "$label" "$t" "$bytes" "$letters" module
      if [[ -n $lean && -n $before_module ]] && ((run % 2 == 1)); then
        full_backup_rounds "$label" "$t" "$bytes" "$letters" before
      fi
      if [[ -z $lean ]]; then
        local full_own=$module_own_seconds full_all=$module_seconds
        module_run "$t" -2 "$snapshot"
        record "$label.incr_own.$t" "$(percent "$module_own_seconds" "$full_own")"
        record "$label.incr_all.$t" "$(percent "$module_seconds" "$full_all")"
      fi
    done
  done
  if [[ -n $with_restore ]]; then
    # One full backup to restore from; the restores then take turns with the bare client's (and on D
    # with the --before build's, first in every other round).
    module_run "${threads%% *}" -1
    cp "$snapshot" "$work/restore.snap"
    for ((run = 1; run <= runs; run++)); do
      for t in $threads; do
        bare_restore_run "$t" "$work/bare_tree"
        record "$label.bare_restore.$t" "$(mb_per_s "$bytes" "$bare_seconds")"
        if [[ -n $lean && -n $before_module ]] && ((run % 2 == 0)); then
          restore_rounds "$label" "$t" "$bytes" before
        fi
        restore_rounds "$label" "$t" "$bytes" module
        if [[ -n $lean && -n $before_module ]] && ((run % 2 == 1)); then
          restore_rounds "$label" "$t" "$bytes" before
        fi
      done
    done
    if [[ $count_calls -eq 1 ]]; then
      # One more restore of each program at each T, with its system calls counted (strace slows the
      # program down, so these runs are not timed).
      for t in $threads; do
        count_calls_into "$work/calls_bare"
        bare_restore_run "$t" "$work/bare_tree"
        tracer=()
        record_calls "$label" bare "$t" "$work/calls_bare" "$letters"
        local key
        for key in module ${before_module:+before}; do
          [[ $key == before && -z $lean ]] && continue
          count_calls_into "$work/calls_$key"
          restore_rounds "$label" "$t" "$bytes" "$key" untimed
          tracer=()
          record_calls "$label" "$key" "$t" "$work/calls_$key" "$letters"
        done
      done
    fi
  fi
  rm -rf "$work/bare_tree" "$work/restore.snap"
}

# ---- the many small mailboxes: users per second ----
small_domain() {
  local label=$1 spec=$2
  start_server "$spec"
  bare_run 1 one
  for ((run = 1; run <= runs; run++)); do
    for t in $threads; do
      bare_run "$t" one
      record "$label.bare_users.$t" "$(per_s "$bare_users" "$bare_seconds")"
      bare_run "$t" one --calls all
      record "$label.bare_calls_users.$t" "$(per_s "$bare_users" "$bare_seconds")"
      module_run "$t" -1
      record "$label.module_users.$t" "$(per_s "$bare_users" "$module_own_seconds")"
      record "$label.module_users_all.$t" "$(per_s "$bare_users" "$module_seconds")"
      record "$label.module_rss.$t" "$module_rss"
    done
  done
  record "$label.users" "$bare_users"
}

load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
if selected A; then large_domain A "$large_a" "" restore; fi
if selected D; then large_domain D "$large_d" lean restore; fi
if selected B; then large_domain B "$large_b"; fi
if selected E; then large_domain E "$large_e" lean; fi
if selected C; then large_domain C "$large_c" module-only; fi
if selected S; then small_domain S "$small_a"; fi
if selected U; then small_domain U "$small_b"; fi
stop_server
load_after=$(cut -d ' ' -f 1-3 /proc/loadavg)

# ---- the table ----
# summary KEY: "median [min-max]" of the recorded values, or "-" when none.
summary() {
  awk -v key="$1" '$1 == key { print $2 }' "$results" | sort -g | awk '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "-"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      if (NR == 1) printf "%.1f\n", m; else printf "%.1f [%.1f-%.1f]\n", m, v[1], v[NR]
    }'
}
# median KEY: the median of the recorded values as they were recorded, for the ratios.
median() {
  awk -v key="$1" '$1 == key { print $2 }' "$results" | sort -g | awk '
    { v[NR] = $1 }
    END { if (NR == 0) print 0; else print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
value() { awk -v key="$1" '$1 == key { print $2; exit }' "$results"; }

row() {
  local title=$1 key=$2
  printf '%-50s' "$title"
  for t in $threads; do printf ' | %-20s' "$(summary "$key.$t")"; done
  printf '\n'
}
# ratio_row TITLE TOP BOTTOM [FIXED]: the medians of TOP over BOTTOM per T, or over BOTTOM at the
# thread count FIXED.
ratio_row() {
  local title=$1 top_key=$2 bottom_key=$3 fixed=${4:-}
  printf '%-50s' "$title"
  for t in $threads; do
    printf ' | %-20s' "$(awk -v a="$(median "$top_key.$t")" -v b="$(median "$bottom_key.${fixed:-$t}")" \
      'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
  done
  printf '\n'
}
bound_row() {
  printf '%-50s' "$1"
  for t in $threads; do printf ' | %-20s' "$(awk -v t="$t" -v l="$largest_letter_mb" 'BEGIN { printf "%.1f", 100 + t * l }')"; done
  printf '\n'
}
mb() { awk -v b="$(value "$1.bytes")" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }

first_t=${threads%% *}
# two_row TITLE KEY1 KEY2 [DECIMALS]: "median1 / median2" per T (the medians of two programs side by
# side), with DECIMALS places (default: none at 100 or more, else one).
two_row() {
  local title=$1 first=$2 second=$3 decimals=${4:-}
  printf '%-50s' "$title"
  for t in $threads; do
    if [[ -z $(value "$first.$t") || -z $(value "$second.$t") ]]; then
      printf ' | %-20s' "-"
      continue
    fi
    printf ' | %-20s' "$(awk -v a="$(median "$first.$t")" -v b="$(median "$second.$t")" -v d="$decimals" \
      'BEGIN { if (d == "") d = (a >= 100 || b >= 100) ? 0 : 1; printf "%.*f / %.*f", d, a, d, b }')"
  done
  printf '\n'
}
{
  echo "bench: $started, nproc $(nproc) of $(nproc --all), load average before $load_before, after $load_after"
  echo "bench: work directory $work_parent ($(stat -f -c %T "$work_parent")), processors $(taskset -pc $$ | sed 's/.*: //')"
  echo "bench: median [min-max] of $runs run(s); domains $domains; module $module"
  if [[ -n $before_module ]]; then echo "bench: before: $before_module"; fi
  for label in $domains; do
    case $label in
      A) echo "bench: A: $large_a ($(mb A))" ;;
      B) echo "bench: B: $large_b ($(mb B))" ;;
      C) echo "bench: C: $large_c ($(mb C))" ;;
      D) echo "bench: D: $large_d ($(mb D))" ;;
      E) echo "bench: E: $large_e ($(mb E))" ;;
      S) echo "bench: S: $small_a" ;;
      U) echo "bench: U: $small_b" ;;
    esac
  done
  echo "bench: bare client arguments: ${bare_args:-none}"
  printf '%-50s' "figure"
  for t in $threads; do printf ' | %-20s' "T=$t"; done
  printf '\n'
  for label in A B; do
    selected "$label" || continue
    row "$label: bare client, one channel, MB/s" "$label.bare_one"
    row "$label: bare client, one channel, glibc defaults, MB/s" "$label.bare_plain"
    row "$label: bare client, channel per thread, MB/s" "$label.bare_each"
    row "$label: module full, agent excluded, MB/s" "$label.module_own"
    row "$label: module full, agent included, MB/s" "$label.module_all"
    row "$label: module up to the agent's start, MB/s" "$label.module_walk"
    row "$label: module after the agent's end, ms" "$label.module_after"
    ratio_row "$label: module / bare one channel (agent excluded)" "$label.module_own" "$label.bare_one"
    ratio_row "$label: module up to the agent's start / bare" "$label.module_walk" "$label.bare_one"
    ratio_row "$label: bare one channel, speed-up over T=$first_t" "$label.bare_one" "$label.bare_one" "$first_t"
    ratio_row "$label: module (agent excl.), speed-up over T=$first_t" "$label.module_own" "$label.module_own" "$first_t"
    row "$label: module peak RSS, MB" "$label.module_rss"
    row "$label: bare client peak RSS, MB" "$label.bare_rss"
    row "$label: bare client, glibc defaults, peak RSS, MB" "$label.bare_plain_rss"
    row "$label: stand-in agent peak RSS, MB" "$label.agent_rss"
    row "$label: incremental unchanged / full, % (agent excl.)" "$label.incr_own"
    row "$label: incremental unchanged / full, % (agent incl.)" "$label.incr_all"
  done
  for label in D E; do
    selected "$label" || continue
    row "$label: bare client, same calls, MB/s" "$label.bare_calls"
    row "$label: module full, agent excluded, MB/s" "$label.module_own"
    row "$label: module up to the agent's start, MB/s" "$label.module_walk"
    row "$label: module after the agent's end, ms" "$label.module_after"
    ratio_row "$label: module / bare same calls (agent excluded)" "$label.module_own" "$label.bare_calls"
    ratio_row "$label: module up to the agent's start / bare" "$label.module_walk" "$label.bare_calls"
    two_row "$label: processor s/GB, bare / module" "$label.bare_cpu" "$label.module_cpu"
    two_row "$label: minor page faults, bare / module" "$label.bare_faults" "$label.module_faults"
    two_row "$label: context switches, bare / module" "$label.bare_switches" "$label.module_switches"
    two_row "$label: peak RSS MB, bare / module" "$label.bare_rss" "$label.module_rss"
    [[ -n $before_module ]] || continue
    row "$label: before: module full, agent excluded, MB/s" "$label.before_own"
    row "$label: before: module up to the agent's start, MB/s" "$label.before_walk"
    row "$label: before: module after the agent's end, ms" "$label.before_after"
    ratio_row "$label: before: module / bare same calls" "$label.before_own" "$label.bare_calls"
    ratio_row "$label: before: module up to the agent's start / bare" "$label.before_walk" "$label.bare_calls"
    two_row "$label: before: processor s/GB, bare / module" "$label.bare_cpu" "$label.before_cpu"
    two_row "$label: before: minor page faults, bare / module" "$label.bare_faults" "$label.before_faults"
    two_row "$label: before: context switches, bare / module" "$label.bare_switches" "$label.before_switches"
    two_row "$label: before: peak RSS MB, bare / module" "$label.bare_rss" "$label.before_rss"
  done
  for label in A D; do
    selected "$label" || continue
    row "$label: bare restore client, MB/s" "$label.bare_restore"
    for key in module before; do
      [[ $key == module || ( $label == D && -n $before_module ) ]] || continue
      prefix=$label:
      [[ $key == before ]] && prefix="$label: before:"
      row "$prefix module restore, agent excluded, MB/s" "$label.${key}_restore"
      row "$prefix module restore, agent included, MB/s" "$label.${key}_restore_all"
      row "$prefix module restore, after the agent, MB/s" "$label.${key}_restore_after"
      row "$prefix module restore, after the agent, ms" "$label.${key}_restore_after_ms"
      ratio_row "$prefix module restore / bare restore (agent excl.)" "$label.${key}_restore" "$label.bare_restore"
      ratio_row "$prefix restore after the agent / bare restore" "$label.${key}_restore_after" \
        "$label.bare_restore"
      ratio_row "$prefix restore whole run / bare restore" "$label.${key}_restore_all" "$label.bare_restore"
      row "$prefix module restore peak RSS, MB" "$label.${key}_restore_rss"
      [[ $count_calls -eq 1 ]] || continue
      two_row "$prefix restore reads a letter, bare / module" "$label.bare_calls_read" \
        "$label.${key}_calls_read" 2
      two_row "$prefix restore statx a letter, bare / module" "$label.bare_calls_statx" \
        "$label.${key}_calls_statx" 2
      two_row "$prefix restore fstat a letter, bare / module" "$label.bare_calls_stat" \
        "$label.${key}_calls_stat" 2
      two_row "$prefix restore opens a letter, bare / module" "$label.bare_calls_open" \
        "$label.${key}_calls_open" 2
    done
  done
  if selected C; then
    row "C: module full, agent excluded, MB/s" C.module_own
    row "C: module peak RSS, MB" C.module_rss
    row "C: incremental unchanged / full, % (agent excl.)" C.incr_own
    row "C: incremental unchanged / full, % (agent incl.)" C.incr_all
  fi
  bound_row "RSS bound: 100 MB + T x largest letter, MB"
  if selected A && selected B; then ratio_row "module peak RSS, B / A" B.module_rss A.module_rss; fi
  for label in S U; do
    selected "$label" || continue
    row "$label ($(value "$label.users") users): bare client, users/s" "$label.bare_users"
    row "$label ($(value "$label.users") users): bare client, same calls, users/s" "$label.bare_calls_users"
    row "$label ($(value "$label.users") users): module, users/s (agent excl.)" "$label.module_users"
    row "$label ($(value "$label.users") users): module, users/s (agent incl.)" "$label.module_users_all"
    row "$label ($(value "$label.users") users): module peak RSS, MB" "$label.module_rss"
    ratio_row "$label: module / bare same calls (agent excl.)" "$label.module_users" "$label.bare_calls_users"
  done
  if selected S && selected U; then
    ratio_row "module users/s, U / S (1.0: linear in users)" U.module_users S.module_users
  fi
} >"$work/table"
cat "$work/table"
if grep -q ' - ' "$work/table"; then fail "the table is incomplete"; fi
echo "bench: table complete"
