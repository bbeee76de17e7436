#!/usr/bin/env bash
# The whole benchmark table. Every row is timed in the same run as its
# baseline, so that a busy machine slows both; medians over RUNS runs and the
# median of the per-run ratios are printed.
#
#   bench/run_all.sh BUILD_DIR [WORK_DIR] [RUNS]
#
# BUILD_DIR is a release build (cmake --preset release && cmake --build
# --preset release): this script builds nothing. WORK_DIR (default
# /work/tmp/zavik-bench) must be on the disk being measured. RUNS defaults
# to 5. Environment:
#   SECTIONS     which parts to run (default "files cores tree meta")
#   BIG_MIB      size of the large file in MiB (default 1024)
#   TREE_FILES   files of 4 KiB in the tree and in the metadata rows (10000)
#   JOBS         workers of the parallel copy baseline and of vesk (default 8)
#   FILE_THREADS FileThreads setting of the file rows (default unset: as many
#                as the machine has hardware threads, at most 16)
#
# Rows and baselines:
#   files  encryption and decryption of one large and one 64 KiB file per
#          algorithm, to a new name and in place, against dd bs=1M conv=fsync
#          of the same file;
#   cores  the cipher cores through CipherProcessContent, 1 MiB calls (the
#          Google Benchmark program; GB/s, no baseline);
#   tree   encryption of a tree of TREE_FILES small files (the export, one
#          file after the other; vesk encrypt -r in place with one worker and
#          with JOBS workers, against the development stack, whole runs with
#          start-up and walk), against a parallel copy of the same tree with
#          an fsync per file;
#   meta   header inspection against open + pread 4096 + close per file,
#          the access decision against one bare tray exchange plus one bare
#          driver request per file, and vesk info, inventory, verify and
#          access over the same files, whole runs divided by the file count,
#          with one worker and with JOBS (bench/meta_run).
# Peak memory of whole runs is measured with GNU time.
set -euo pipefail

build=${1:?usage: run_all.sh BUILD_DIR [WORK_DIR] [RUNS]}
work=${2:-/work/tmp/zavik-bench}
runs=${3:-5}
sections=${SECTIONS:-files cores tree meta}
big_mib=${BIG_MIB:-1024}
tree_files=${TREE_FILES:-10000}
jobs=${JOBS:-8}
runner=$build/bench/filecrypt_run
meta=$build/bench/meta_run
cores=$build/bench/cipher_bench
vesk=$build/tools/vesk/vesk
for program in "$runner" "$meta" "$cores" "$vesk" /usr/bin/time; do
    [[ -x $program ]] || { echo "no $program (build the release preset first)" >&2; exit 1; }
done

mkdir -p "$work"
root=$work/root
algs=(1 2 3 4)
name_of() { case $1 in 1) echo SEAL;; 2) echo RC4;; 3) echo AES;; 4) echo SM4;; esac; }

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
median() {
    printf '%s\n' "$@" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

table=()
row() { table+=("$(printf '%-42s %12s %8s  %s' "$1" "$2" "$3" "$4")"); }

# One export call through the runner; prints its seconds and peak memory.
run_export() {
    local out
    out=$("$runner" --root "$root" --alg "$@")
    [[ $out =~ seconds=([0-9.]+).*maxrss_kib=([0-9]+).*result=0 ]] || { echo "failed: $out" >&2; exit 1; }
    echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
}

# Encryption and decryption of one file, each row against dd of that file in
# the same run.
bench_file() {
    local label=$1 src=$2 f=$work/files
    declare -A times ratios
    local peak=0
    mkdir -p "$f"
    for ((run = 1; run <= runs; run++)); do
        rm -f "$f"/*
        sync
        local t0 t1 dd s rss n alg
        t0=$(now); dd if="$src" of="$f/dd.out" bs=1M conv=fsync status=none; t1=$(now)
        dd=$(elapsed "$t0" "$t1"); times[dd]+="$dd "
        rm -f "$f/dd.out"
        for alg in "${algs[@]}"; do
            n=$(name_of "$alg")
            sync
            read -r s rss < <(run_export "$alg" encrypt "$src" "$f/enc")
            times[$n-enc-new]+="$s "; ratios[$n-enc-new]+="$(ratio "$s" "$dd") "; ((rss > peak)) && peak=$rss
            cp "$src" "$f/inplace"; sync
            read -r s rss < <(run_export "$alg" encrypt "$f/inplace" "$f/inplace")
            times[$n-enc-inplace]+="$s "; ratios[$n-enc-inplace]+="$(ratio "$s" "$dd") "; ((rss > peak)) && peak=$rss
            sync
            read -r s rss < <(run_export "$alg" decrypt "$f/enc" "$f/dec")
            times[$n-dec-new]+="$s "; ratios[$n-dec-new]+="$(ratio "$s" "$dd") "; ((rss > peak)) && peak=$rss
            cmp -s "$src" "$f/dec" || { echo "decryption of $n did not restore $src" >&2; exit 1; }
            sync
            read -r s rss < <(run_export "$alg" decrypt "$f/inplace" "$f/inplace")
            times[$n-dec-inplace]+="$s "; ratios[$n-dec-inplace]+="$(ratio "$s" "$dd") "; ((rss > peak)) && peak=$rss
            rm -f "$f/enc" "$f/dec" "$f/inplace"
        done
    done
    row "$label: dd bs=1M conv=fsync" "$(median ${times[dd]})" 1.000 "baseline"
    for alg in "${algs[@]}"; do
        n=$(name_of "$alg")
        for kind in enc-new enc-inplace dec-new dec-inplace; do
            row "$label: $n $kind" "$(median ${times[$n-$kind]})" "$(median ${ratios[$n-$kind]})" "x dd"
        done
    done
    row "$label: runner peak memory" "${peak} KiB" "" ""
}

section_files() {
    local big=$work/big.bin small=$work/small.bin
    [[ -f $big && $(stat -c %s "$big") -eq $((big_mib << 20)) ]] ||
        head -c $((big_mib << 20)) /dev/urandom > "$big"
    [[ -f $small && $(stat -c %s "$small") -eq 65536 ]] || head -c 65536 /dev/urandom > "$small"
    sync
    bench_file "${big_mib} MiB" "$big"
    bench_file "64 KiB" "$small"
}

section_cores() {
    local csv
    csv=$("$cores" --benchmark_filter='Content/.*/call:1048576/set:67108864' \
        --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
        --benchmark_format=csv 2> /dev/null)
    # name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...
    while IFS=, read -r name _ _ _ _ bps _; do
        name=${name//\"/}
        # One repetition prints the run itself, more print aggregates.
        if ((runs > 1)); then [[ $name == *_median ]] || continue; fi
        [[ $name == Content/* ]] || continue
        name=${name#Content/}
        name=${name%_median}
        name=${name%/call:1048576/set:67108864}
        name=${name/\/decrypt:0/ encrypt}
        name=${name/\/decrypt:1/ decrypt}
        row "core $name, 1 MiB calls" "$(awk -v b="$bps" 'BEGIN { printf "%.2f GB/s", b / 1e9 }')" "" ""
    done <<< "$csv"
}

section_tree() {
    local src=$work/tree dst=$work/tree.out cp=$work/tree.cp
    if [[ $(find "$src" -type f 2> /dev/null | wc -l) -ne $tree_files ]]; then
        rm -rf "$src"
        mkdir -p "$src"
        for ((i = 0; i < tree_files; i++)); do
            ((i % 100 == 0)) && mkdir -p "$src/d$((i / 100))"
            head -c 4096 /dev/urandom > "$src/d$((i / 100))/f$i.txt"
        done
    fi
    local copies=() encs=() rs=() run t0 t1 c s
    local vroot=$work/vesk-root vdst=$work/tree.vesk v1s=() v1rs=() vns=() vnrs=() peak=0 rss
    "$vesk" dev up --root "$vroot" > /dev/null 2>&1
    # vesk in place on a fresh copy of the tree; prints seconds and peak KiB.
    run_vesk() {
        rm -rf "$vdst"; cp -r "$src" "$vdst"; sync
        local a b
        a=$(now)
        ZAVIK_ROOT=$vroot /usr/bin/time -f %M -o "$work/vesk.rss" "$vesk" -q encrypt --alg aes -j "$1" -r "$vdst" ||
            { echo "vesk encrypt failed" >&2; exit 1; }
        b=$(now)
        echo "$(elapsed "$a" "$b") $(cat "$work/vesk.rss")"
    }
    for ((run = 1; run <= runs; run++)); do
        rm -rf "$dst" "$cp"; sync
        (cd "$src" && find . -type d -exec mkdir -p "$cp/{}" \;)
        t0=$(now)
        (cd "$src" && find . -type f -print0 | xargs -0 -P "$jobs" -n 250 bash -c \
            'for f; do dd if="$f" of="$0/$f" bs=64k conv=fsync status=none; done' "$cp")
        t1=$(now)
        c=$(elapsed "$t0" "$t1"); copies+=("$c")
        sync
        read -r s _ < <(run_export 3 encrypt-tree "$src" "$dst")
        encs+=("$s"); rs+=("$(ratio "$s" "$c")")
        read -r s rss < <(run_vesk 1)
        [[ -n ${rss:-} ]] || exit 1
        v1s+=("$s"); v1rs+=("$(ratio "$s" "$c")"); ((rss > peak)) && peak=$rss
        read -r s rss < <(run_vesk "$jobs")
        [[ -n ${rss:-} ]] || exit 1
        vns+=("$s"); vnrs+=("$(ratio "$s" "$c")"); ((rss > peak)) && peak=$rss
    done
    rm -rf "$dst" "$cp" "$vdst"
    "$vesk" dev down --root "$vroot" > /dev/null 2>&1
    row "$tree_files x 4 KiB: parallel copy, fsync" "$(median "${copies[@]}")" 1.000 "baseline ($jobs workers)"
    row "$tree_files x 4 KiB: AES encrypt, 1 thread" "$(median "${encs[@]}")" "$(median "${rs[@]}")" "x parallel copy"
    row "$tree_files x 4 KiB: vesk encrypt -j 1" "$(median "${v1s[@]}")" "$(median "${v1rs[@]}")" "x parallel copy"
    row "$tree_files x 4 KiB: vesk encrypt -j $jobs" "$(median "${vns[@]}")" "$(median "${vnrs[@]}")" "x parallel copy"
    row "$tree_files x 4 KiB: vesk peak memory" "${peak} KiB" "" ""
}

section_meta() {
    local line name us r base
    while read -r line; do
        [[ $line =~ row=([^ ]+)\ us_per_file=([0-9.]+)\ ratio=([0-9.]+)\ base=([^ ]+) ]] || continue
        name=${BASH_REMATCH[1]} us=${BASH_REMATCH[2]} r=${BASH_REMATCH[3]} base=${BASH_REMATCH[4]}
        if [[ $base == - ]]; then
            row "per file: $name" "$us us" 1.000 "baseline"
        else
            row "per file: $name" "$us us" "$r" "x $base"
        fi
    done < <("$meta" --root "$work/meta" --files "$tree_files" --rounds "$runs" --vesk "$vesk" --jobs "$jobs")
}

for section in $sections; do
    case $section in
        files | cores | tree | meta) "section_$section" ;;
        *) echo "unknown section: $section" >&2; exit 2 ;;
    esac
done

echo "== $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg); $runs runs, medians"
printf '%-42s %12s %8s  %s\n' row time ratio baseline
printf '%s\n' "${table[@]}"
