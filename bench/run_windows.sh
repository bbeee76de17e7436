#!/usr/bin/env bash
# The Windows build under Wine beside the POSIX build, on the same machine,
# disk and run: cipher cores and whole-file work per algorithm. Each
# measurement is taken once from each build in turn (POSIX, Windows, POSIX,
# Windows ...), so that load on the machine hits both; the table shows the
# medians over RUNS rounds and the ratio Windows / POSIX of those medians.
#
#   bench/run_windows.sh POSIX_BUILD WIN64_BUILD [WORK_DIR] [RUNS]
#
# POSIX_BUILD is a release build (cmake --preset release && cmake --build
# --preset release --target cipher_run filecore_run filecrypt_run), WIN64_BUILD the
# win64-bench one (cmake --preset win64-bench && cmake --build --preset
# win64-bench); this script builds nothing. WORK_DIR (default
# /work/tmp/zavik-winbench) must be on the disk being measured and visible
# to Wine through drive Z:. RUNS defaults to 5. Environment:
#   WINEPREFIX   the Wine prefix to run in; unset: WORK_DIR/wine-64, booted
#                here on first use and its server stopped at the end. The
#                programs replace the prefix's ZavikDeploy.ini: never share
#                the prefix with tests that run meanwhile
#   SECTIONS     any of "cores files filecore" (default "cores files")
#   BIG_MIB      size of the file in MiB (default 256)
#   REPS         timed passes per cipher_run process, after one warm-up (5)
#   FILE_THREADS FileThreads setting of the file rows (default unset: as many
#                as the machine has hardware threads, at most 16)
#
# Rows:
#   core <alg>/<direction>  CipherProcessContent in 1 MiB calls over 64 MiB,
#                           milliseconds per 64 MiB (bench/cipher_run)
#   <size> <alg> <kind>     one file encrypted or decrypted to a new name or
#                           in place through VeskEncryptFileW/VeskDecryptFileW
#                           against the in-process reference driver and tray
#                           (bench/filecrypt_run), seconds
#   core <size> <alg> <kind>  (section filecore) the same through the
#                           exports' file core with the key given directly
#                           (bench/filecore_run): no driver or tray, and both
#                           builds' ciphertexts must be equal
set -euo pipefail

posix=${1:?usage: run_windows.sh POSIX_BUILD WIN64_BUILD [WORK_DIR] [RUNS]}
win=${2:?usage: run_windows.sh POSIX_BUILD WIN64_BUILD [WORK_DIR] [RUNS]}
work=${3:-/work/tmp/zavik-winbench}
runs=${4:-5}
sections=${SECTIONS:-cores files}
big_mib=${BIG_MIB:-256}
reps=${REPS:-5}
runner=filecrypt_run

for program in "$posix/bench/cipher_run" "$posix/bench/filecore_run" "$posix/bench/filecrypt_run" \
    "$win/bin/cipher_run.exe" "$win/bin/filecore_run.exe" "$win/bin/filecrypt_run.exe"; do
    [[ -f $program ]] || { echo "no $program (build the release and win64-bench presets first)" >&2; exit 1; }
done
command -v wine > /dev/null || { echo "wine is not installed (scripts/ci-windows.sh)" >&2; exit 1; }

mkdir -p "$work"
work=$(cd "$work" && pwd -P)

# Wine: a quiet, headless prefix with a persistent server, so that a
# program's start costs a tenth of a second, not a server start.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
own_prefix=0
if [[ -z ${WINEPREFIX:-} ]]; then
    export WINEPREFIX=$work/wine-64
    own_prefix=1
fi
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    mkdir -p "$WINEPREFIX"
    echo "booting the Wine prefix $WINEPREFIX" >&2
    wineserver -p
    # Never into a pipe: the prefix's services keep it open.
    wineboot -i > "$work/wineboot.log" 2>&1
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f > /dev/null 2>&1
else
    wineserver -p 2> /dev/null || true
fi
((own_prefix)) && trap 'wineserver -k 2> /dev/null || true' EXIT
[[ -e $WINEPREFIX/dosdevices/z: ]] || { echo "$WINEPREFIX has no drive Z:" >&2; exit 1; }
# The Windows name of a POSIX path, through drive Z: (the root).
winpath() { local p=$1; echo "Z:${p//\//\\}"; }

median() {
    printf '%s\n' "$@" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

declare -A posix_times win_times
order=()
note() { [[ -n ${posix_times[$1]+x} ]] || order+=("$1"); }

# One cipher_run process per build and round; each prints every row.
section_cores() {
    local run line name s
    for ((run = 1; run <= runs; run++)); do
        for side in posix win; do
            if [[ $side == posix ]]; then
                out=$("$posix/bench/cipher_run" --reps "$reps" --root "$work/posix-root")
            else
                out=$(wine "$win/bin/cipher_run.exe" --reps "$reps")
            fi
            while read -r line; do
                [[ $line =~ ^row=([^ ]+)\ median_s=([0-9.]+) ]] || continue
                name="core ${BASH_REMATCH[1]}" s=$(awk -v s="${BASH_REMATCH[2]}" 'BEGIN { printf "%.3f", s * 1000 }')
                note "$name"
                if [[ $side == posix ]]; then posix_times[$name]+="$s "; else win_times[$name]+="$s "; fi
            done <<< "$out"
        done
    done
}

# One whole-file operation through $runner (filecrypt_run or filecore_run);
# prints its seconds.
file_op() {
    local side=$1 alg=$2 op=$3 from=$4 to=$5 out
    sync
    if [[ $side == posix ]]; then
        out=$("$posix/bench/$runner" --root "$work/posix-root" --alg "$alg" "$op" "$from" "$to")
    else
        out=$(wine "$win/bin/$runner.exe" --root - --alg "$alg" "$op" "$(winpath "$from")" "$(winpath "$to")")
    fi
    [[ $out =~ seconds=([0-9.]+).*result=0 ]] || { echo "$side $op of algorithm $alg failed: $out" >&2; exit 1; }
    echo "${BASH_REMATCH[1]}"
}

name_of() { case $1 in 1) echo SEAL;; 2) echo RC4;; 3) echo AES-256;; 4) echo SM4;; esac; }

run_files() {
    local label=$1 big=$work/big.bin f=$work/files run alg side n s name
    [[ -f $big && $(stat -c %s "$big") -eq $((big_mib << 20)) ]] || head -c $((big_mib << 20)) /dev/urandom > "$big"
    mkdir -p "$f"
    for ((run = 1; run <= runs; run++)); do
        for alg in 1 2 3 4; do
            n="$label${big_mib} MiB $(name_of "$alg")"
            for kind in enc-new enc-inplace dec-new dec-inplace; do note "$n $kind"; done
            for side in posix win; do
                rm -f "$f"/*
                s=$(file_op $side "$alg" encrypt "$big" "$f/enc"); record "$side" "$n enc-new" "$s"
                cp "$big" "$f/inplace"
                s=$(file_op $side "$alg" encrypt "$f/inplace" "$f/inplace"); record "$side" "$n enc-inplace" "$s"
                s=$(file_op $side "$alg" decrypt "$f/enc" "$f/dec"); record "$side" "$n dec-new" "$s"
                cmp -s "$big" "$f/dec" || { echo "$side: decryption of $n did not restore the file" >&2; exit 1; }
                s=$(file_op $side "$alg" decrypt "$f/inplace" "$f/inplace"); record "$side" "$n dec-inplace" "$s"
                cmp -s "$big" "$f/inplace" || { echo "$side: $n in place did not restore the file" >&2; exit 1; }
                # The file core writes no header of its own making: both
                # builds' bytes must be the same.
                if [[ $runner == filecore_run ]]; then
                    if [[ $side == posix ]]; then mv "$f/enc" "$work/posix.enc"; else
                        cmp -s "$f/enc" "$work/posix.enc" || { echo "$n: the builds' ciphertexts differ" >&2; exit 1; }
                    fi
                fi
            done
        done
    done
    rm -rf "$f" "$work/posix.enc"
}
section_files() { runner=filecrypt_run; run_files ""; }
section_filecore() { runner=filecore_run; run_files "core "; }
record() { if [[ $1 == posix ]]; then posix_times[$2]+="$3 "; else win_times[$2]+="$3 "; fi; }

for section in $sections; do
    case $section in
        cores | files | filecore) "section_$section" ;;
        *) echo "unknown section: $section" >&2; exit 2 ;;
    esac
done

echo "== $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg); $(wine --version); $runs rounds, medians"
echo "== cores: ms per 64 MiB; files: s per operation; ratio = Windows / POSIX"
printf '%-34s %10s %10s %7s\n' row POSIX Windows ratio
for name in "${order[@]}"; do
    # shellcheck disable=SC2086  # the lists are space-separated numbers
    l=$(median ${posix_times[$name]}) w=$(median ${win_times[$name]})
    printf '%-34s %10s %10s %7s\n' "$name" "$l" "$w" "$(awk -v a="$w" -v b="$l" 'BEGIN { printf "%.2f", a / b }')"
done
