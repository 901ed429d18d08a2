#!/usr/bin/env bash
# The benchmark command: installs what is missing (and ser2net, the reference), builds, runs
# every benchmark in a Wine prefix of its own, once per delivery mode, and prints one table of
# figures with the modes side by side, the goals last as ratios with their verdicts. Asserts
# nothing.
#   bash scripts/bench.sh                 paced and fast mode, about 30 minutes
#   bash scripts/bench.sh --modes paced   one mode only
#   bash scripts/bench.sh --bulk N        N barcodes for the memory figures (default 100,000)
#   bash scripts/bench.sh --only main,fanout,accept,takeover,done,rogue,calls,memory,fuzz
#                                         chosen phases (fuzz only when named)
#   bash scripts/bench.sh --quick         a few of everything: checks the bench, not the system
#   bash scripts/bench.sh --json FILE     also every raw figure
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
start=$(date +%s)

# Only the table goes to standard output.
"$root/scripts/setup.sh" >&2
if ! command -v ser2net >/dev/null; then
    echo "bench: installing ser2net" >&2
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends ser2net >/dev/null
fi
export MORVIK_BUILD=${MORVIK_BUILD:-$root/build}
"$root/scripts/build.sh" >&2

. "$root/scripts/wine-prefix.sh"
prefix=$(mktemp -d /tmp/morvik-bench-wine.XXXXXX)
cleanup() { wineprefix_destroy; rm -rf "$prefix"; }
trap cleanup EXIT
wineprefix_create "$prefix" >&2

python3 "$root/bench/bench.py" --host "$MORVIK_BUILD/tools/host/morvikhost.exe" \
        --dll "$MORVIK_BUILD/module/Morvik.dll" --floor "$MORVIK_BUILD/bench/floorfwd.exe" "$@"
left=$(wineprefix_leftovers)
[ -z "$left" ] || echo "bench: programs left running in the prefix (stopped with it): $left" >&2
echo "bench: $(( $(date +%s) - start )) s wall time" >&2
