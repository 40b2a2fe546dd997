#!/usr/bin/env bash
# Fuzzes the mDNS packet parser for a bounded time.
#   tests/fuzz/discovery/run.sh [SECONDS]        (default 30)
# With clang it builds a libFuzzer target with AddressSanitizer and UBSan; without clang it
# builds a standalone mutation driver with g++ and the same sanitizers. Work files (binary,
# growing corpus, crash inputs) go to $FV_FUZZ_DIR, default /tmp/fv-fuzz-discovery.
set -euo pipefail
secs=${1:-30}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${FV_FUZZ_DIR:-/tmp/fv-fuzz-discovery}
mkdir -p "$out/corpus"
srcs=("$root/src/discovery/dnsmsg.cpp" "$root/src/base/error.cpp" "$here/dnsmsg_fuzz.cpp")
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"$root/src")

if command -v clang++ >/dev/null 2>&1; then
  clang++ "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    "${srcs[@]}" -o "$out/dnsmsg_fuzz"
  cd "$out"
  exec ./dnsmsg_fuzz -max_total_time="$secs" -timeout=5 -rss_limit_mb=2048 -max_len=9000 \
    -print_final_stats=1 corpus "$here/seeds"
else
  g++ "${flags[@]}" -fsanitize=address,undefined -fno-sanitize-recover=undefined \
    "${srcs[@]}" "$here/standalone_main.cpp" -o "$out/dnsmsg_fuzz_standalone"
  exec "$out/dnsmsg_fuzz_standalone" "$secs" "$here"/seeds/*
fi
