#!/usr/bin/env bash
# Builds the frame-reader fuzz target with clang and libFuzzer (plus AddressSanitizer and
# UBSan) and runs it for a bounded time.
#
#   tests/unit/transport/fuzz/run-frame-fuzz.sh [seconds (default 30)] [build dir]
#
# Exits non-zero when the fuzzer finds a crash, a leak or a time-out; the reproducer is left in
# the build dir (crash-*, leak-*, timeout-*). FV_FUZZ_SOURCE_DIR overrides the source tree.
set -euo pipefail
secs=${1:-30}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
build=${2:-${TMPDIR:-/tmp}/ferrovane-fuzz-build}
src=${FV_FUZZ_SOURCE_DIR:-$root}

command -v clang++ >/dev/null || { echo "run-frame-fuzz: clang++ not installed" >&2; exit 2; }
san="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFV_FUZZ=ON -DFV_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j2 --target transport_frame_fuzz
bin=$(find "$build" -name transport_frame_fuzz -type f -perm -u+x | head -n1)

# Seeds: two control bytes (stream chunking, body limit) and then well-formed frames.
corpus="$build/frame-corpus"
mkdir -p "$corpus"
be32() { local n=$1; printf "\\$(printf %03o $((n >> 24 & 255)))\\$(printf %03o $((n >> 16 & 255)))\\$(printf %03o $((n >> 8 & 255)))\\$(printf %03o $((n & 255)))"; }
seed() {  # name json [body]
  { printf '\005\100'; be32 ${#2}; printf '%s%s' "$2" "${3:-}"; } >"$corpus/$1"
}
seed ping '{"msg_type":"ping"}'
seed clip '{"msg_type":"clip_update","content_type":"text","hash":"sha256:ab","timestamp":17,"body_len":5}' hello
seed hello '{"msg_type":"hello","device_id":"0123456789abcdef","device_name":"\u00e9","version":1}'
seed bigbody '{"msg_type":"file_chunk","body_len":99999999}'

cd "$build"
exec "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=300000 -timeout=10 "$corpus"
