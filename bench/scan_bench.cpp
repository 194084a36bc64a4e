// Speed of each line scan over text already in memory, apart from reading it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "measures/line_scan.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t SIZE = 256 * 1024;  // one read block

// The fixed starting state gives the same text on every run, so the scans are compared on equal
// input. For 20 and 100 the remainder is taken by 81, giving lengths from 20 to 100 before the end
// is added. The final resize may cut the last line short.
std::string text_of_lines(std::size_t low, std::size_t high, const char* end) {
  std::string text;
  std::uint64_t state = 1;
  while (text.size() < SIZE) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    text.append(low + (state >> 33) % (high - low + 1), 'x');
    text += end;
  }
  text.resize(SIZE);
  return text;
}

void scan(benchmark::State& state, filecsv::LineScan line_scan, std::size_t low, std::size_t high,
          const char* end) {
  // The scan is checked before it is called, and the return keeps a skipped benchmark out of the
  // timing loop.
  if (line_scan == nullptr) {
    state.SkipWithError("not built for this processor");
    return;
  }
  const std::string text = text_of_lines(low, high, end);
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  for (auto _ : state) {
    // Each pass starts from a fresh count, and DoNotOptimize keeps its result in use so that the
    // scan is not dropped.
    filecsv::PieceCount count;
    line_scan(count, data, text.size());
    benchmark::DoNotOptimize(count.pieces);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK_CAPTURE(scan, portable_short, filecsv::portable_line_scan(), 20, 100, "\n");
BENCHMARK_CAPTURE(scan, sse2_short, filecsv::sse2_line_scan(), 20, 100, "\n");
BENCHMARK_CAPTURE(scan, avx2_short, filecsv::avx2_line_scan(), 20, 100, "\n");
BENCHMARK_CAPTURE(scan, avx2_short_crlf, filecsv::avx2_line_scan(), 20, 100, "\r\n");
BENCHMARK_CAPTURE(scan, avx2_long, filecsv::avx2_line_scan(), 500, 1500, "\n");

}  // namespace

// A stamp's local time, as each measuring thread converts it: the listing's own conversion, and
// the C library's, which takes one process-wide lock a call. Stamps a few minutes apart over a
// year, as a directory's files often are.
template <bool OWN>
void local_time_of_stamps(benchmark::State& state) {
  if (state.thread_index() == 0) filecsv::prepare_local_time();
  std::int64_t stamp = 1700000000 + state.thread_index() * 7919;
  for (auto _ : state) {
    stamp = 1700000000 + (stamp - 1700000000 + 317) % (365 * 86400);
    std::tm parts{};
    if constexpr (OWN) {
      filecsv::local_time(stamp, parts);
    } else {
      const auto clock = static_cast<std::time_t>(stamp);
      localtime_r(&clock, &parts);
    }
    benchmark::DoNotOptimize(parts.tm_min);
  }
}
BENCHMARK_TEMPLATE(local_time_of_stamps, true)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK_TEMPLATE(local_time_of_stamps, false)->ThreadRange(1, 16)->UseRealTime();
