#!/usr/bin/env bash
# The module's main job, run as the client daemon runs it, on this project's stand-in VK WorkMail service
# and stand-in transfer agent: the client check, the resource listing, a full backup of a generated
# domain, a change in the service, an incremental backup, a restore of the whole domain into a second,
# empty service (compared object by object with the first), and a granular restore of a few letters into
# a named folder of another user.
#
#   scripts/demo.sh [--users N] [--letters N] [--letter-size BYTES] [--build-dir DIR] [--keep]
#
# Without --build-dir it installs the missing packages (scripts/install-deps.sh) and builds a Release tree
# in build/release, once; later runs rebuild what changed. --build-dir takes the executables of a tree
# that is built already. --keep leaves both stand-in services running. Everything goes into a new
# directory under ${TMPDIR:-/tmp}, which is left for a look. The exit status is that of the first step
# that fails, 0 when all pass.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly top
readonly module_name=vu_zoreri_ro_zorazede
readonly media=media1
readonly task_id=T1
readonly first_clock=1700000000  # the stand-in's clock at the full backup; generated times lie before it
readonly second_clock=1700000100 # and at the change and the incremental backup
readonly new_letters=2           # per user, by the change in the service
readonly granular_letters=3
readonly exit_check_failed=1     # a comparison or a check of the demo itself that fails

users=20
letters=200
letter_size=16384
build_dir=
keep=no
jobs=${JOBS:-$(nproc)}

usage() {
  sed -n '2,14s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
}

# ---- output -----------------------------------------------------------------------------------------

if [[ -t 1 ]]; then progress_in_place=yes; else progress_in_place=no; fi

# One line per step: its name, then what came of it.
step_line() { printf '%-24s %s\n' "$1" "$2"; }

# Fails the demo: the message on standard error, then the exit.
die() {
  local code=$1
  shift
  printf 'demo: %s\n' "$*" >&2
  exit "$code"
}

# Fails the demo in a step, after the table of the steps so far and where their files are.
fail_step() { # code message
  printf 'demo: %s\n' "$2"
  print_table
  print_locations
  exit "$1"
}

# The agent's progress lines of a running step, as the module passes them on.
show_progress() {
  local label=$1 line
  while IFS= read -r line; do
    case $line in
      Packed:* | Unpacked:* | Transferred:*)
        if [[ $progress_in_place == yes ]]; then
          printf '\r\033[K  %s: %s' "$label" "$line"
        else
          printf '  %s: %s\n' "$label" "$line"
        fi
        ;;
    esac
  done
  if [[ $progress_in_place == yes ]]; then printf '\r\033[K'; fi
}

# ---- the rows of the final table --------------------------------------------------------------------

row_names=() row_exits=() row_users=() row_letters=() row_bytes=() row_nanoseconds=()

add_row() { # name exit users letters bytes nanoseconds
  row_names+=("$1") row_exits+=("$2") row_users+=("$3") row_letters+=("$4") row_bytes+=("$5")
  row_nanoseconds+=("$6")
}

print_table() {
  [[ ${#row_names[@]} -gt 0 ]] || return 0
  echo
  printf '%-24s %4s %6s %8s %9s %8s %8s\n' step exit users letters MB seconds MB/s
  local i
  for i in "${!row_names[@]}"; do
    awk -v name="${row_names[i]}" -v code="${row_exits[i]}" -v users="${row_users[i]}" \
      -v letters="${row_letters[i]}" -v bytes="${row_bytes[i]}" -v ns="${row_nanoseconds[i]}" 'BEGIN {
        seconds = ns / 1e9
        mb = bytes == "-" ? "-" : sprintf("%.2f", bytes / 1e6)
        rate = (bytes == "-" || seconds <= 0) ? "-" : sprintf("%.1f", bytes / 1e6 / seconds)
        printf "%-24s %4s %6s %8s %9s %8.2f %8s\n", name, code, users, letters, mb, seconds, rate
      }'
  done
}

# ---- command line -----------------------------------------------------------------------------------

number_option() { # name value: a whole number, since it becomes part of the stand-in's command line
  [[ $2 =~ ^[0-9]+$ ]] || die 2 "$1 wants a whole number, got '$2'"
  printf '%d' "$((10#$2))"
}

parse_arguments() {
  while [[ $# -gt 0 ]]; do
    case $1 in
      --users | --letters | --letter-size | --build-dir)
        [[ $# -ge 2 ]] || die 2 "$1 wants a value"
        case $1 in
          --users) users=$(number_option "$1" "$2") ;;
          --letters) letters=$(number_option "$1" "$2") ;;
          --letter-size) letter_size=$(number_option "$1" "$2") ;;
          --build-dir) build_dir=$2 ;;
        esac
        shift 2
        ;;
      --keep) keep=yes && shift ;;
      -h | --help) usage && exit 0 ;;
      *) usage >&2 && die 2 "unknown argument '$1'" ;;
    esac
  done
  [[ $users -ge 2 ]] || die 2 "--users must be at least 2: the granular restore goes to another user"
  [[ $letters -ge 1 ]] || die 2 "--letters must be at least 1"
  [[ $letter_size -ge 256 ]] || die 2 "--letter-size must be at least 256 bytes"
}

# ---- build ------------------------------------------------------------------------------------------

module_bin='' server_bin='' agent_bin=''

find_executables() { # build tree
  module_bin=$1/vk_workmail_module/$module_name
  server_bin=$1/testing/fake_workmail/fake_workmail_server
  agent_bin=$1/testing/fake_tsfd/tsfd
  local file
  for file in "$module_bin" "$server_bin" "$agent_bin"; do
    [[ -x $file ]] || die 2 "no executable $file in the build tree $1"
  done
}

# The Release tree under build/, configured once and brought up to date on every run.
build_release() {
  local tree=$top/build/release log=$work/build.log started
  started=$(date +%s%N)
  "$top/scripts/install-deps.sh" || die $? "scripts/install-deps.sh failed"
  if [[ ! -f $tree/CMakeCache.txt || ! -f $tree/Makefile ]]; then  # also after a configuration that failed
    local launcher=()
    if command -v ccache >/dev/null; then
      launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S "$top" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DVODUVUVA_BUILD_TESTS=OFF "${launcher[@]}" \
      >"$log" 2>&1 || { tail -n 20 "$log" >&2; die 1 "configuring $tree failed, see $log"; }
  fi
  if [[ $progress_in_place == yes ]]; then printf 'build                    %s' "building $tree (-j$jobs)..."; fi
  cmake --build "$tree" -j "$jobs" --target "$module_name" fake_workmail_server tsfd >>"$log" 2>&1 ||
    { tail -n 20 "$log" >&2; die 1 "the build failed, see $log"; }
  if [[ $progress_in_place == yes ]]; then printf '\r\033[K'; fi
  find_executables "$tree"
  step_line "build" "$tree up to date in $(awk -v ns="$(($(date +%s%N) - started))" 'BEGIN { printf "%.1f", ns / 1e9 }') s"
}

# ---- the installation root, certificates and the stand-ins ------------------------------------------

work='' root='' steps='' snapshots='' token_file=''
service_pids=() service_ports=()

make_root() {
  root=$work/root steps=$work/steps snapshots=$work/snapshots
  mkdir -p "$root"/{etc,log,var/tasks,bin,keys} "$steps" "$snapshots" "$work/task" "$work/restore" "$work/tls"
  ln -s "$agent_bin" "$root/bin/tsfd"
  (
    umask 077
    openssl rand -hex 16 >"$root/keys/master-key"
    openssl rand -hex 16 >"$root/keys/secret-key.pem"
    openssl rand -hex 16 >"$root/var/tasks/task_secret_$task_id"
    openssl rand -hex 24 >"$work/tls/access-token"
  )
  token_file=$work/tls/access-token
}

# A certificate authority and a certificate for localhost signed by it, which the module trusts through
# GRPC_DEFAULT_SSL_ROOTS_FILE_PATH.
make_certificates() {
  local tls=$work/tls log=$work/tls/openssl.log
  (
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/ca.key" \
      -out "$tls/ca.pem" -days 2 -subj "/CN=demo CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/server.key" \
        -out "$tls/server.csr" -subj "/CN=localhost" &&
      printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
        "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" >"$tls/server.ext" &&
      openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
        -out "$tls/server.pem" -days 2 -extfile "$tls/server.ext"
  ) >"$log" 2>&1 || die 1 "openssl failed to make the certificates, see $log"
}

# Waits until a file exists, as long as the process that makes it lives (at most a minute).
wait_for_file() { # file pid what
  local deadline=$((SECONDS + 60))
  until [[ -s $1 ]]; do
    kill -0 "$2" 2>/dev/null || die 1 "$3 ended before it wrote $1"
    [[ $SECONDS -lt $deadline ]] || die 1 "$3 did not write $1 within a minute"
    sleep 0.05
  done
}

# Starts a stand-in service with the generated domain; it listens on a port the system picks. Its dump
# file holds its objects, one line each, after every SIGUSR1 and when it stops.
start_service() { # number [knob file text]
  local dir=$work/service-$1 pid
  mkdir -p "$dir"
  if [[ $# -ge 2 ]]; then replace_file "$dir/knobs.json" "$2"; fi
  "$server_bin" --key "$work/tls/server.key" --cert "$work/tls/server.pem" --token-file "$token_file" \
    --generate "domain=$domain,users=$users,letters=$letters,letter_size=$letter_size" \
    --server-time "$first_clock" --knobs "$dir/knobs.json" --port-file "$dir/port" \
    --dump-file "$dir/dump.txt" --dump-mode content --dump-format objects \
    </dev/null >"$dir/stdout.log" 2>"$dir/stderr.log" &
  pid=$!
  service_pids[$1]=$pid
  wait_for_file "$dir/port" "$pid" "stand-in service $1"
  service_ports[$1]=$(<"$dir/port")
}

# The service's objects now, into a file.
dump_service() { # number file
  local dump=$work/service-$1/dump.txt
  rm -f "$dump"
  kill -USR1 "${service_pids[$1]}"
  wait_for_file "$dump" "${service_pids[$1]}" "stand-in service $1"
  LC_ALL=C sort "$dump" >"$2"
}

# Replaces a file by writing beside it and renaming.
replace_file() { # file text
  printf '%s\n' "$2" >"$1.new"
  mv -f "$1.new" "$1"
}

# The module's configuration for a stand-in service.
configure_module_for() { # service number
  local max_message_size=$((letter_size * 2 > 4194304 ? letter_size * 2 : 4194304))
  (
    umask 077
    replace_file "$root/etc/$module_name.conf" "$(printf '%s\n' "url localhost:${service_ports[$1]}" \
      "token $(<"$token_file")" "max_message_size $max_message_size" "threads_number 4")"
  )
}

stop_services() {
  local pid
  for pid in "${service_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || continue
    wait "$pid" 2>/dev/null || true
  done
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ ${#service_pids[@]} -gt 0 ]]; then
    if [[ $keep == yes ]]; then
      echo "The stand-in services run on: service 1 pid ${service_pids[1]} port ${service_ports[1]-?}," \
        "service 2 pid ${service_pids[2]-} port ${service_ports[2]-?}; stop them with: kill ${service_pids[*]}"
      echo "The module runs on them with: VODUVUVA_ROOT=$root GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=$work/tls/ca.pem" \
        "GRPC_DNS_RESOLVER=native $module_bin ..."
    else
      stop_services
    fi
  fi
  exit "$status"
}

# ---- the module's runs ------------------------------------------------------------------------------

step_number=0 step_out='' step_exit=0 step_ns=0

# Runs the module as the client daemon does, with the agent's progress shown, and keeps what it printed
# in the steps directory. A run that fails ends the demo with its exit code.
run_module() { # label args...
  local label=$1 started
  shift
  step_number=$((step_number + 1))
  step_out=$steps/$step_number.out
  local err=$steps/$step_number.err
  printf '%s\n' "$*" >"$steps/$step_number.args"
  started=$(date +%s%N)
  set +e
  (cd "$work" && env VODUVUVA_ROOT="$root" GRPC_DEFAULT_SSL_ROOTS_FILE_PATH="$work/tls/ca.pem" \
    GRPC_DNS_RESOLVER=native "$module_bin" "$@" </dev/null 2>"$err") | tee "$step_out" | show_progress "$label"
  step_exit=${PIPESTATUS[0]}
  set -e
  step_ns=$(($(date +%s%N) - started))
  if [[ $step_exit -ne 0 ]]; then
    add_row "$label" "$step_exit" - - - "$step_ns"
    step_line "$label" "FAILED with exit code $step_exit; its first errors:"
    # Without the colours, the time and the program name of the log lines.
    sed -E 's/\x1b\[[0-9;]*m//g; s/^\[[^]]*\] [^ ]+ //' "$err" | grep -m 5 '^Error' | cut -c 1-300 |
      sed 's/^/    /' || true
    fail_step "$step_exit" "$label ended with exit code $step_exit; its output is in $steps/$step_number.*"
  fi
}

# The last "<prefix> N bytes" or "<prefix> F files, N bytes" figure of the step's output.
agent_bytes() { # prefix
  grep "^$1" "$step_out" | tail -n 1 | sed -E 's/.* ([0-9]+) bytes$/\1/' | grep -E '^[0-9]+$' || echo 0
}

archive_data() { echo "$root/var/fake_tsfd_store/$media/$1/data/vk_workmail"; }

# Users and letters that a backup stored in its archive.
archive_counts() { # archive
  local data
  data=$(archive_data "$1")
  archived_users=$(find "$data/users" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | wc -l)
  archived_letters=$(find "$data/users" -mindepth 3 -maxdepth 3 -path '*/letters/*' -type f 2>/dev/null | wc -l)
}

# The objects of a service dump that are new or changed against an earlier dump, and the users and
# letters among them.
arrivals() { # before after
  LC_ALL=C comm -13 "$1" "$2" >"$work/arrived.txt"
  arrived_letters=$(grep -c '^domain "[^"]*" user "[^"]*" letter ' "$work/arrived.txt" || true)
  arrived_users=$(grep -o '^domain "[^"]*" user "[^"]*"' "$work/arrived.txt" | sort -u | wc -l)
}

snapshot_of_step() { # name: the meta-information snapshot the step made, moved to the snapshots directory
  local file
  file=$(sed -n 's/^MAIN SNAPSHOT FILENAME: *//p' "$step_out" | tail -n 1)
  [[ -n $file && -f $file ]] || fail_step "$exit_check_failed" "the backup named no meta-information snapshot"
  mv "$file" "$snapshots/$1.snap"
}

# A copy of a kept snapshot for a run, which takes the file it is given away.
snapshot_copy() { # name
  cp "$snapshots/$1.snap" "$work/task/$1-$step_number.snap"
  echo "$work/task/$1-$step_number.snap"
}

# The differences of two dumps: what the first holds that the second misses or holds otherwise, then
# what only the second holds; one line each, by object name.
dump_differences() { # expected actual
  local expected_names=$work/expected.names actual_names=$work/actual.names
  cut -f 1 "$1" >"$expected_names"
  cut -f 1 "$2" >"$actual_names"
  {
    LC_ALL=C comm -23 "$expected_names" "$actual_names" | sed 's/^/missing: /'
    LC_ALL=C join -t $'\t' "$1" "$2" | awk -F '\t' '$2 != $3 { print "differs: " $1 }'
    LC_ALL=C comm -13 "$expected_names" "$actual_names" | sed 's/^/unexpected: /'
  }
}

# ---- the steps --------------------------------------------------------------------------------------

domain=example.test

client_check() {
  run_module "client check (-t)" -t
  add_row "client check (-t)" 0 - - - "$step_ns"
  step_line "client check (-t)" "$(grep -m 1 '^Module version' "$step_out"), API $(sed -n 's/^VK WorkMail API version: //p' "$step_out")"
}

resource_listing() {
  run_module "resource listing (-l)" -l
  add_row "resource listing (-l)" 0 - - - "$step_ns"
  grep -qx "$domain" "$step_out" || fail_step "$exit_check_failed" "the listing does not name $domain"
  step_line "resource listing (-l)" "domains: $(paste -s -d ' ' "$step_out")"
}

backup() { # label archive type [-s snapshot]
  local label=$1 archive=$2
  shift 2
  run_module "$label" "$@" -b "$domain" -d "$work/task" -n "$archive" -m "$media" -T "$task_id"
  snapshot_of_step "$archive"
  archive_counts "$archive"
  add_row "$label" 0 "$archived_users" "$archived_letters" "$(agent_bytes Transferred:)" "$step_ns"
  step_line "$label" "archive '$archive': $archived_users users, $archived_letters letters"
}

change_service() {
  replace_file "$work/service-1/knobs.json" \
    "{\"server_time\": $second_clock, \"add_letters\": {\"count\": $new_letters, \"size\": $letter_size}}"
  step_line "change in the service" "$new_letters new letters for every user, clock $first_clock -> $second_clock"
}

# The whole domain into the second service: the full archive and then the incremental one into one
# restore directory, the deployment with the last of the chain.
restore_domain() {
  local before=$work/service-2.empty.txt
  dump_service 2 "$before"
  configure_module_for 2
  local chain=(-r R1 -d "$work/restore" -m "$media" -T "$task_id") bytes ns
  run_module "restore 1/2 (full)" "${chain[@]}" -M "$(snapshot_copy full)"
  bytes=$(agent_bytes Unpacked:) ns=$step_ns
  step_line "restore 1/2 (full)" "archive 'full' fetched; deployed with the last archive of the chain"
  run_module "restore 2/2 (incr.)" "${chain[@]}" -M "$(snapshot_copy incremental)" -e last:true
  dump_service 2 "$work/service-2.restored.txt"
  arrivals "$before" "$work/service-2.restored.txt"
  add_row "domain restore" 0 "$arrived_users" "$arrived_letters" "$((bytes + $(agent_bytes Unpacked:)))" \
    "$((ns + step_ns))"
  step_line "restore 2/2 (incr.)" "archive 'incremental' fetched; service 2 received $arrived_letters letters of $arrived_users users"
}

# Three letters of the first user, from the full archive, into a new folder of the second user.
granular_restore() {
  local from=user0000@$domain to=user0001@$domain folder=Restored list=$work/granular.json names
  local stored
  stored=$(archive_data full)/users/$from/letters
  [[ -d $stored ]] || fail_step "$exit_check_failed" "the full archive holds no letters of $from"
  names=$(find "$stored" -type f -printf '%f\n' | LC_ALL=C sort | head -n "$granular_letters")
  local count members=
  count=$(wc -l <<<"$names")
  while IFS= read -r name; do members+=", \"$name\": {}"; done <<<"$names"
  replace_file "$list" "{\"info\": {\"type\": \"list_of_mailbox_messages\", \"email\": \"$from\"}$members}"
  local parameters=last:true,restore_profiles:no,restore_calendars:no,restore_personal_ab:no,restore_common_ab:no
  parameters+=,deployments_scenario:mailbox_extension_specified_folder,another_user_email:$to,catalog_for_letters:$folder
  run_module "granular restore" -r R2 -d "$work/restore" -m "$media" -T "$task_id" -M "$(snapshot_copy full)" \
    -g "$list" -e "$parameters"
  dump_service 2 "$work/service-2.granular.txt"
  arrivals "$work/service-2.restored.txt" "$work/service-2.granular.txt"
  add_row "granular restore" 0 "$arrived_users" "$arrived_letters" "$(agent_bytes Unpacked:)" "$step_ns"
  local into
  into=$(grep -c "^domain \"$domain\" user \"$to\" letter " "$work/arrived.txt" || true)
  [[ $arrived_letters -eq $count && $into -eq $count ]] || fail_step "$exit_check_failed" \
    "the granular restore gave $to $into of $count letters ($arrived_letters arrived in all)"
  step_line "granular restore" "$count letters of $from into folder '$folder' of $to (paced: one a second)"
}

# Both services object by object, after the restore of the domain: the same objects, or the first
# differences, which fail the demo.
round_trip() {
  local summary=$work/round-trip.txt differences=$work/round-trip.differences
  dump_service 1 "$work/service-1.final.txt"
  dump_differences "$work/service-1.final.txt" "$work/service-2.restored.txt" >"$differences"
  if [[ ! -s $differences ]]; then
    local objects letters_held
    objects=$(wc -l <"$work/service-1.final.txt")
    letters_held=$(grep -c '^domain "[^"]*" user "[^"]*" letter ' "$work/service-1.final.txt" || true)
    printf '\nRound trip: both services hold the same %s objects (%s letters).\n' "$objects" "$letters_held" \
      >"$summary"
    return
  fi
  {
    printf '\n%s\n' "Round trip: $(wc -l <"$differences") objects differ; the first ones:"
    head -n 10 "$differences" | cut -c 1-200 | sed 's/^/  /'
  } >"$summary"
  print_table
  cat "$summary"
  print_locations
  exit "$exit_check_failed"
}

# No log or output of the runs shows the access token.
token_check() {
  if grep -rqF -f "$token_file" "$root/log" "$steps" "$work"/service-*/*.log; then
    fail_step "$exit_check_failed" "the access token appears in the logs or the output"
  fi
}

# Where the demo left its files, relative to its work directory.
print_locations() {
  local store=root/var/fake_tsfd_store/$media
  echo
  echo "Left in $work (remove it with: rm -rf $work):"
  echo "  archives:  $store/ ($(ls -m "$work/$store" 2>/dev/null || true))"
  echo "  snapshots: snapshots/ ($(ls -m "$snapshots"))"
  echo "  logs:      root/log/$module_name.log, steps/ (each run's command and output), service-1/, service-2/"
}

main() {
  parse_arguments "$@"
  work=$(mktemp -d "${TMPDIR:-/tmp}/vk_workmail_demo.XXXXXX")
  trap cleanup EXIT
  trap 'echo "demo: interrupted" >&2; exit 130' INT
  trap 'echo "demo: terminated" >&2; exit 143' TERM

  if [[ -n $build_dir ]]; then
    find_executables "$(cd "$build_dir" && pwd)"
  else
    build_release
  fi
  make_root
  make_certificates
  step_line "installation root" "$root (configuration, certificates, agent at bin/tsfd)"
  start_service 1
  start_service 2 '{"clear_content": true}'
  step_line "stand-in services" "ports ${service_ports[1]} and ${service_ports[2]}: $users users x $letters letters of $letter_size bytes; service 2 emptied"
  configure_module_for 1

  client_check
  resource_listing
  backup "full backup" full -1
  change_service
  backup "incremental backup" incremental -2 -s "$(snapshot_copy full)"
  restore_domain
  round_trip
  granular_restore
  token_check

  print_table
  cat "$work/round-trip.txt"
  print_locations
}

main "$@"
