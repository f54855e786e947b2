// Measures splitMessages + parseMessage over about 100 MB of generated HL7
// text beside a plain memchr scan for CR over the same bytes, and prints the
// ratio of the two against its target.
//
//   segsift_bench [--corpus_mb=N] [Google Benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hl7gen.h"
#include "message/message.h"

namespace segsift {
namespace {

// The split and parse must run at least this fraction of the scan's speed.
constexpr double kTargetRatio = 0.25;

// Counted in units of 2^20 bytes. main must set it before the first call of theCorpus; a later
// change has no effect.
size_t corpusMB = 100;

struct corpus {
  std::vector<std::string> files;
  size_t bytes = 0;
};

// Built on the first call and kept until exit, so all benchmarks read the same bytes. They call it
// ahead of their timed loops.
const corpus& theCorpus() {
  static const corpus c = [] {
    corpus k;
    // The fixed seed keeps runs comparable. With 100, this asks for 104857600 bytes in files of at
    // least 262144, so at most 400 files.
    k.files = generateCorpus(20240101, corpusMB << 20, 256 << 10);
    for (const std::string& f : k.files) {
      k.bytes += f.size();
    }
    return k;
  }();
  return c;
}

void scanCR(benchmark::State& state) {
  const corpus& c = theCorpus();
  for (auto _ : state) {
    size_t lines = 0;
    for (const std::string& f : c.files) {
      const char* p = f.data();
      const char* const end = p + f.size();
      // After a final CR the remaining length is 0 and memchr returns null, which ends the loop. A
      // file with LF line ends takes a single call.
      while (const void* hit =
                 std::memchr(p, '\r', static_cast<size_t>(end - p))) {
        p = static_cast<const char*>(hit) + 1;
        ++lines;
      }
    }
    // Without a use of the count the compiler could drop the scan.
    benchmark::DoNotOptimize(lines);
  }
  // The library turns this into bytes_per_second, the counter rateReporter reads.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(c.bytes));
}

// Times the splitting alone, so that the distance to splitParse shows what parsing adds; it does
// not enter the ratio.
void split(benchmark::State& state) {
  const corpus& c = theCorpus();
  for (auto _ : state) {
    for (const std::string& f : c.files) {
      std::vector<std::string> texts = splitMessages(f);
      benchmark::DoNotOptimize(texts.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(c.bytes));
}

void splitParse(benchmark::State& state) {
  const corpus& c = theCorpus();
  size_t messages = 0;
  size_t segments = 0;
  for (auto _ : state) {
    // Reset in each iteration, so the counters describe one pass over the corpus and not the sum
    // of all passes.
    messages = 0;
    segments = 0;
    for (const std::string& f : c.files) {
      std::vector<std::string> texts = splitMessages(f);
      std::vector<Parsed> parsed;
      parsed.reserve(texts.size());
      for (std::string& t : texts) {
        // The text is moved, as it is not needed again. Both vectors are destroyed within the
        // loop, so freeing them is timed too.
        parsed.push_back(parseMessage(std::move(t)));
        segments += parsed.back().Msg.Segments.size();
      }
      messages += parsed.size();
      benchmark::DoNotOptimize(parsed.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(c.bytes));
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["segments"] = static_cast<double>(segments);
}

// The function names become the keys main looks up; after a rename it would find no rate and
// return 0 without a ratio.
BENCHMARK(scanCR)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(split)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(splitParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the bytes per second of each benchmark for the closing ratio line.
class rateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions only the median speaks for the benchmark.
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate &&
                                 run.aggregate_name != "median")) {
        continue;
      }
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) {
        // A later run of the same name replaces the earlier rate. The bare function name is the
        // key, without suffixes such as the minimum time.
        rates[run.run_name.function_name] = it->second.value;
      }
    }
    // The base class prints the usual table.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace segsift

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes out this program's own flag, 12 characters up to the "=", before the library sees the
    // rest.
    if (a.substr(0, 12) == "--corpus_mb=") {
      segsift::corpusMB = std::strtoull(argv[i] + 12, nullptr, 10);
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // Called after the flags are read, so the size is settled, and before the benchmarks run.
  const segsift::corpus& c = segsift::theCorpus();
  std::printf("corpus: %zu files, %.1f MB\n", c.files.size(),
              static_cast<double>(c.bytes) / 1e6);
  segsift::rateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto scan = reporter.rates.find("scanCR");
  const auto parse = reporter.rates.find("splitParse");
  // A filter may have left out one of the two; then there is nothing to compare and the run counts
  // as a success.
  if (scan == reporter.rates.end() || parse == reporter.rates.end()) {
    return 0;
  }
  // Both rates cover the same bytes: 1200 MB/s against 4000 MB/s gives 0.3, which meets the target
  // and exits 0.
  const double ratio = parse->second / scan->second;
  std::printf(
      "split+parse %.0f MB/s, memchr CR scan %.0f MB/s: ratio %.3f "
      "(target >= %.2f) %s\n",
      parse->second / 1e6, scan->second / 1e6, ratio, segsift::kTargetRatio,
      ratio >= segsift::kTargetRatio ? "met" : "NOT MET");
  return ratio >= segsift::kTargetRatio ? 0 : 1;
}
