#!/usr/bin/env bash
# Whole-file encryption timed side by side with dd and cp of the same file.
#
#   bench/filecrypt_bench.sh BUILD_DIR [WORK_DIR] [RUNS]
#
# BUILD_DIR is a release build that holds bench/filecrypt_run (this script
# builds nothing). WORK_DIR (default /work/tmp/filecrypt-bench) must be on the
# disk being measured; it receives a 1 GiB and a 64 KiB file. Each run times,
# in this order and on the same source: dd bs=1M conv=fsync, cp, then for
# every algorithm the encryption to a new name and in place (the in-place
# copy is made and synced before the clock starts). Medians over RUNS
# (default 5) and the median of the per-run ratios to dd are printed.
set -euo pipefail

build=${1:?usage: filecrypt_bench.sh BUILD_DIR [WORK_DIR] [RUNS]}
work=${2:-/work/tmp/filecrypt-bench}
runs=${3:-5}
runner=$build/bench/filecrypt_run
[[ -x $runner ]] || { echo "no $runner (build the release preset first)" >&2; exit 1; }

mkdir -p "$work"
root=$work/root
algs=(1 2 3 4)
name_of() { case $1 in 1) echo SEAL;; 2) echo RC4;; 3) echo AES;; 4) echo SM4;; esac; }

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# Runs one export; prints its seconds (the export call alone).
export_seconds() {
    local out
    out=$("$runner" --root "$root" --alg "$1" encrypt "$2" "$3")
    [[ $out =~ seconds=([0-9.]+).*maxrss_kib=([0-9]+).*result=0 ]] || { echo "failed: $out" >&2; exit 1; }
    echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
}

bench_file() {
    local label=$1 src=$2
    declare -A times ratios
    local rss_line=""
    for ((run = 1; run <= runs; run++)); do
        rm -f "$work"/dd.out "$work"/cp.out "$work"/enc.out "$work"/inplace.bin*
        sync
        local t0 t1 dd cp
        t0=$(now); dd if="$src" of="$work/dd.out" bs=1M conv=fsync status=none; t1=$(now)
        dd=$(elapsed "$t0" "$t1"); times[dd]+="$dd "
        sync
        t0=$(now); cp "$src" "$work/cp.out"; t1=$(now)
        cp=$(elapsed "$t0" "$t1"); times[cp]+="$cp "; ratios[cp]+="$(ratio "$cp" "$dd") "
        for alg in "${algs[@]}"; do
            local n s rss
            n=$(name_of "$alg")
            rm -f "$work/enc.out"; sync
            read -r s rss < <(export_seconds "$alg" "$src" "$work/enc.out")
            times[$n-new]+="$s "; ratios[$n-new]+="$(ratio "$s" "$dd") "
            rss_line+="$n:${rss}KiB "
            cp "$src" "$work/inplace.bin"; sync
            read -r s rss < <(export_seconds "$alg" "$work/inplace.bin" "$work/inplace.bin")
            times[$n-inplace]+="$s "; ratios[$n-inplace]+="$(ratio "$s" "$dd") "
            rm -f "$work/inplace.bin"
        done
    done
    echo "== $label: $runs runs, medians (seconds; ratio = median of per-run ratios to dd)"
    printf '%-14s %10s %8s\n' operation seconds ratio
    printf '%-14s %10s %8s\n' dd "$(median ${times[dd]})" 1.000
    printf '%-14s %10s %8s\n' cp "$(median ${times[cp]})" "$(median ${ratios[cp]})"
    for alg in "${algs[@]}"; do
        local n
        n=$(name_of "$alg")
        for kind in new inplace; do
            printf '%-14s %10s %8s\n' "$n-$kind" "$(median ${times[$n-$kind]})" "$(median ${ratios[$n-$kind]})"
        done
    done
    echo "peak memory of the runner per run: ${rss_line% }" | fold -w 120
    rm -f "$work"/dd.out "$work"/cp.out "$work"/enc.out
}

big=$work/big.bin
small=$work/small.bin
[[ -f $big && $(stat -c %s "$big") -eq $((1 << 30)) ]] || head -c $((1 << 30)) /dev/urandom > "$big"
[[ -f $small && $(stat -c %s "$small") -eq 65536 ]] || head -c 65536 /dev/urandom > "$small"
sync

bench_file "1 GiB file" "$big"
bench_file "64 KiB file" "$small"
