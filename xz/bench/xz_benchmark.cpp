// Decodes one XZ file with this decoder and with liblzma's single-call
// buffer decoder, into the same preallocated output area, and prints the
// time ratio ours / liblzma of the best repetitions (on a busy machine the
// best time is the one least disturbed by others).
//
//   xz_benchmark FILE.xz [benchmark options]
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "xz/tests/xz_test_support.h"

using namespace xz_test;

namespace {

bytes input;
bytes output;
size_t unpacked_size;

void decode_with_ours(benchmark::State &state) {
  xz_crc32_init();
  for (auto _ : state) {
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    xz_buf b{input.data(), 0, input.size(), output.data(), 0, output.size()};
    xz_ret ret = xz_dec_run(s, &b);
    xz_dec_end(s);
    if (ret != XZ_STREAM_END || b.out_pos != unpacked_size)
      state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * unpacked_size));
}

void decode_with_liblzma(benchmark::State &state) {
  for (auto _ : state) {
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, input.data(), &in_pos, input.size(),
                                             output.data(), &out_pos, output.size());
    if (ret != LZMA_OK || out_pos != unpacked_size)
      state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * unpacked_size));
}

// Keeps the best time per iteration of each benchmark over its
// repetitions, for the ratio at the end. The repetitions of the two are
// interleaved, so that a change in the machine's load falls on both.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> seconds;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations != 0)
        seconds[r.run_name.function_name].push_back(r.real_accumulated_time / double(r.iterations));
    ConsoleReporter::ReportRuns(runs);
  }
  double best(const std::string &name) {
    std::vector<double> &v = seconds[name];
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
  }
  double median(const std::string &name) {
    std::vector<double> v = seconds[name];
    if (v.empty())
      return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

constexpr int REPETITIONS = 8;

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = int(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: xz_benchmark FILE.xz [benchmark options]\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  input.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (input.empty()) {
    std::fprintf(stderr, "xz_benchmark: cannot read %s\n", argv[1]);
    return 1;
  }
  // The unpacked size, and an output area touched once before timing.
  bytes probe;
  size_t in_pos;
  if (reference_decode(input, size_t(1) << 30, &probe, &in_pos) != LZMA_OK) {
    std::fprintf(stderr, "xz_benchmark: %s is not an XZ stream liblzma decodes\n", argv[1]);
    return 1;
  }
  unpacked_size = probe.size();
  output = std::move(probe);
  std::printf("input %zu bytes, unpacked %zu bytes\n", input.size(), unpacked_size);

  benchmark::RegisterBenchmark("decode/ours", decode_with_ours)
      ->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(REPETITIONS);
  benchmark::RegisterBenchmark("decode/liblzma", decode_with_liblzma)
      ->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(REPETITIONS);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = reporter.best("decode/ours"), theirs = reporter.best("decode/liblzma");
  if (ours > 0 && theirs > 0) {
    std::printf("median times: ours %.1f ms, liblzma %.1f ms\n", reporter.median("decode/ours") * 1e3,
                reporter.median("decode/liblzma") * 1e3);
    std::printf("best times: ours %.1f ms, liblzma %.1f ms; time ratio ours/liblzma: %.3f\n", ours * 1e3,
                theirs * 1e3, ours / theirs);
  }
  benchmark::Shutdown();
  return 0;
}
