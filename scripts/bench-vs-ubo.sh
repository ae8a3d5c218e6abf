#!/usr/bin/env bash
# Runs veloxa-bench and uBlock Origin's engine (../shared/peers/run-ubo.sh) over the same list and
# request table in one go, and prints the steps of Veloxa's loads from a data folder, both result
# lines and Veloxa's figures as ratios to uBO's (below 1: Veloxa is faster or smaller). Timings on
# a shared machine move from run to run; only ratios from one run are compared.
#
#   scripts/bench-vs-ubo.sh [BENCH] [LIST] [REQUESTS.tsv]
#
# Defaults: build/native/bench/veloxa-bench, data/easylist.txt, the unpacked request corpus of
# that build (build/native/data/requests.tsv).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build/native/bench/veloxa-bench}
list=${2:-$root/data/easylist.txt}
requests=${3:-$(dirname "$(dirname "$bench")")/data/requests.tsv}
peers=${VELOXA_PEERS:-$root/../shared/peers}
for f in "$bench" "$list" "$requests" "$peers/run-ubo.sh"; do
  [ -e "$f" ] || { echo "missing: $f" >&2; exit 2; }
done

report=$("$bench" --list "$list" --requests "$requests")
veloxa=$(tail -n 1 <<<"$report")
# How browser processes load the lists, step by step.
sed -n '/^Loads from the data folder/,/^Second engine: lists read/p' <<<"$report"
ubo=$("$peers/run-ubo.sh" "$list" "$requests")
echo "veloxa: $veloxa"
echo "ubo:    $ubo"
python3 - "$veloxa" "$ubo" <<'PY'
import json, sys
veloxa = dict(field.split('=', 1) for field in sys.argv[1].split())
ubo = json.loads(sys.argv[2])
rows = [
    ('median per request', float(veloxa['median_ns']) / 1000, ubo['median_us'], 'us'),
    ('p99 per request', float(veloxa['p99_ns']) / 1000, ubo['p99_us'], 'us'),
    ('parse', float(veloxa['parse_ms']), ubo['load_ms'], 'ms'),
    ('engine memory', float(veloxa['memory_kb']) / 1024, ubo['mem_heap_mb'], 'MB'),
    ('second-process load', float(veloxa['mapped_load_ms']), ubo['deserialize_ms'], 'ms'),
]
print(f"{'':22}{'veloxa':>12}{'ubo':>12}{'ratio':>8}")
for name, mine, theirs, unit in rows:
    print(f"{name:22}{mine:>10.2f}{unit:>2}{theirs:>10.2f}{unit:>2}{mine / theirs:>8.2f}")
print(f"{'second-process private':22}{int(veloxa['mapped_private_kb']):>9} KB")
print(f"blocked: veloxa {veloxa['blocked']}, ubo {ubo['blocked']} of {veloxa['requests']}")
PY
