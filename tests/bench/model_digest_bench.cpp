// Size and digest of installed payloads: what an install's check and the hub
// tool's publishing cost per byte. Run by hand: build/tests/bench/model_digest_bench
#include <benchmark/benchmark.h>

#include "support/testutil.h"
#include "voxmill/models/installation.h"

namespace {

// 64 MiB: one file, or 16 files of 4 MiB in two folders.
class Payload {
 public:
  Payload() {
    std::string chunk(4 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 17);
    std::string whole;
    for (int i = 0; i < 16; ++i) {
      sonara::testing::write_file(dir_ / ("tree/" + std::string(i < 8 ? "a/" : "b/") + std::to_string(i) + ".bin"), chunk);
      whole += chunk;
    }
    sonara::testing::write_file(dir_ / "single.bin", whole);
  }
  std::filesystem::path path(const char* rel) const { return dir_ / rel; }

 private:
  sonara::testing::TempDir dir_;
};

const Payload& payload() {
  static const Payload p;
  return p;
}

void BM_PathSha256File(benchmark::State& state) {
  const auto path = payload().path("single.bin");
  for (auto _ : state) benchmark::DoNotOptimize(voxmill::_path_sha256(path));
  state.SetBytesProcessed(state.iterations() * (64LL << 20));
}
BENCHMARK(BM_PathSha256File)->Unit(benchmark::kMillisecond);

void BM_PathSha256Tree(benchmark::State& state) {
  const auto path = payload().path("tree");
  for (auto _ : state) benchmark::DoNotOptimize(voxmill::_path_sha256(path));
  state.SetBytesProcessed(state.iterations() * (64LL << 20));
}
BENCHMARK(BM_PathSha256Tree)->Unit(benchmark::kMillisecond);

void BM_PathSizeTree(benchmark::State& state) {
  const auto path = payload().path("tree");
  for (auto _ : state) benchmark::DoNotOptimize(voxmill::_path_size(path));
}
BENCHMARK(BM_PathSizeTree)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
