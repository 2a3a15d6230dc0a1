#!/usr/bin/env bash
# Runs a fuzzing campaign with libFuzzer and merges what it finds into the corpora in fuzz/corpus/,
# one archive per target (<target>_seed_corpus.zip, the inputs at its root).
#
# Usage: scripts/fuzz.sh [TARGET|all] [MINUTES] [RUNS]
#   TARGET   a target of fuzz/CMakeLists.txt (settings, regions, ...); all (the default) runs every
#            target, one after another
#   MINUTES  how long each target runs (default 5; 0 for no time limit)
#   RUNS     stop each target after this many inputs (default: no limit); with MINUTES as well,
#            whichever comes first
# For example: scripts/fuzz.sh regions 10, or scripts/fuzz.sh all 0 5000000.
#
# Builds the targets in build-fuzz/ with clang, libFuzzer, ASan and UBSan (KELVARO_FUZZ_BUILD_DIR
# chooses another folder). Each target runs at nice 19 on its unpacked corpus and the regression
# inputs; afterwards the corpus is minimised (-merge=1) over its old and new inputs and the archive
# is packed again from the result, unless the result is the corpus it started from. Crashing inputs
# are kept in fuzz/findings/<target>/ and the script ends with status 1: fix the fault, then move the
# input to fuzz/regressions/<target>/. A summary line per target gives the executions, their rate
# and the coverage.
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:-all}"
minutes="${2:-5}"
runs="${3:-}"
[[ "$minutes" =~ ^[0-9]+$ ]] || { echo "MINUTES must be a whole number: $minutes" >&2; exit 2; }
[[ -z "$runs" || "$runs" =~ ^[0-9]+$ ]] || { echo "RUNS must be a whole number: $runs" >&2; exit 2; }

./scripts/install-deps.sh
fuzz_packages=(clang-16 libclang-rt-16-dev)
missing=()
for p in "${fuzz_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The targets, as fuzz/CMakeLists.txt lists them.
mapfile -t all_targets < <(sed -n '/^set(kelvaro_fuzz_targets/,/^)/{s/#.*//;p}' fuzz/CMakeLists.txt |
  grep -o '^ *[a-z_0-9]\+ *$' | tr -d ' ')
if [ "$target" = all ]; then
  targets=("${all_targets[@]}")
elif printf '%s\n' "${all_targets[@]}" | grep -qx "$target"; then
  targets=("$target")
else
  echo "unknown target: $target (one of: ${all_targets[*]})" >&2
  exit 2
fi

build="${KELVARO_FUZZ_BUILD_DIR:-build-fuzz}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Two campaigns may run at once (one per core); they take turns at configuring and building.
mkdir -p "$build"
flock "$build/.build-lock" cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DKELVARO_BUILD_FUZZERS=ON \
  -DKELVARO_WERROR=ON -DKELVARO_BUILD_TESTS=OFF -DKELVARO_BUILD_BENCHMARKS=OFF -DKELVARO_BUILD_DEMO=OFF \
  "${launcher[@]}" >/dev/null
flock "$build/.build-lock" cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

dictionary() {
  case "$1" in
    settings) echo fuzz/dict/toml.dict ;;
    subscriptions | templates | regions | alerts | alert_in_region | alert_status | turbosms | smsclub | delivery_status | etcd_reply)
      echo fuzz/dict/json.dict ;;
  esac
}

# Packs the files of folder $1 into the zip archive $2 with CMake alone: names sorted, at the root of
# the archive, all with one fixed time, so that the same inputs give the same listing.
pack_corpus() {
  local folder="$1" archive list
  archive="$(realpath -m "$2")"
  list="$scratch/pack-list"
  (cd "$folder" && find . -maxdepth 1 -type f -printf '%f\n' | LC_ALL=C sort) >"$list"
  (cd "$folder" && cmake -E tar cf "$archive.new" --format=zip --mtime="2000-01-01 00:00:00 UTC" --files-from="$list")
  mv "$archive.new" "$archive"
}

# Unpacks the zip archive $1 into the folder $2.
unpack_corpus() {
  local archive
  archive="$(realpath "$1")"
  (cd "$2" && cmake -E tar xf "$archive")
}

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failed=()
summary=()
for t in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$t"
  archive="fuzz/corpus/${t}_seed_corpus.zip"
  corpus="$scratch/$t-corpus"
  findings="fuzz/findings/$t"
  new="$scratch/$t-new"
  merged="$scratch/$t-merged"
  mkdir -p fuzz/corpus "$corpus" "$findings" "$new" "$merged"
  # A target without an archive yet starts from nothing.
  if [ -f "$archive" ]; then unpack_corpus "$archive" "$corpus"; fi
  kept="$corpus"
  inputs=("$corpus")
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
  # The timeout is generous: at nice 19 beside a build, a fuzzer can wait a minute for the CPU (seen
  # here: a 0.1 s input "timed out" after 63 s), so only a real hang should reach 5 minutes.
  options=(-timeout=300 -report_slow_units=300 -rss_limit_mb=2048 -print_final_stats=1 "-artifact_prefix=$findings/")
  [ "$minutes" -gt 0 ] && options+=("-max_total_time=$((minutes * 60))")
  [ -n "$runs" ] && options+=("-runs=$runs")
  dict="$(dictionary "$t")"
  [ -n "$dict" ] && options+=("-dict=$dict")

  echo "== $t: ${minutes} min${runs:+, $runs runs}"
  log="$scratch/$t.log"
  # New inputs go to the first folder, the empty one; the unpacked corpus is only read.
  set +e
  nice -n 19 "$program" "${options[@]}" "$new" "${inputs[@]}" 2>&1 | tee "$log" |
    grep --line-buffered -E '^(#[0-9]+ +(INITED|DONE)|==[0-9]+==|SUMMARY|stat::)'
  status=${PIPESTATUS[0]}
  set -e
  [ "$status" -eq 0 ] || failed+=("$t")

  if nice -n 19 "$program" -merge=1 "$merged" "$corpus" "$new" >"$scratch/$t.merge.log" 2>&1 &&
    [ -n "$(ls -A "$merged")" ]; then
    if diff -rq "$corpus" "$merged" >/dev/null; then
      echo "$t: no new inputs; $archive is left as it was"
    else
      pack_corpus "$merged" "$archive"
      kept="$merged"
    fi
  else
    echo "merging $t failed; its corpus is left as it was (log: $scratch/$t.merge.log)" >&2
    cp "$scratch/$t.merge.log" "fuzz/findings/$t-merge.log"
  fi
  rmdir "$findings" 2>/dev/null || true

  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  coverage=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  summary+=("$t: ${executed:-?} runs, ${rate:-?} exec/s, ${coverage:-cov: ?}, corpus $(find "$kept" -type f | wc -l) inputs, exit $status")
done

printf '%s\n' "== summary" "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "crashes in: ${failed[*]} (inputs in fuzz/findings/)" >&2
  exit 1
fi
