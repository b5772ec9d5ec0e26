// config_update of a document holding 500 macros (load, merge, save) beside a bare write + fsync + rename
// of the same bytes. Counter "bytes" is what one update writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/config.hpp"
#include "core/data_dir.hpp"

namespace {

using teko::Json;
namespace fs = std::filesystem;

struct Folder {
  Folder() {
    char tmpl[] = "/tmp/teko-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("APPDATA", root.c_str(), 1);
  }
  ~Folder() { fs::remove_all(root); }
  fs::path root;
};

Json macros(int n) {
  Json list = Json::array();
  for (int i = 1; i <= n; ++i) {
    Json actions = Json::array();
    for (int k = 0; k < 6; ++k)
      actions.push_back({{"type", "hotkey"}, {"modifier", 2}, {"keycode", 4 + k}, {"repeat", 1}});
    actions.push_back({{"type", "text"}, {"text", "Hola, mundo número " + std::to_string(i)}});
    list.push_back({{"id", i}, {"name", "Macro " + std::to_string(i)}, {"mode", "once"}, {"actions", actions}});
  }
  return list;
}

void BM_ConfigUpdate500Macros(benchmark::State& state) {
  Folder f;
  teko::config_update({{"macros", macros(500)}});
  int n = 0;
  for (auto _ : state) teko::config_update({{"demoJuegos", (++n % 2) == 0}});
  auto size = fs::file_size(*teko::config_path());
  state.counters["bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_BareWriteFsyncRename(benchmark::State& state) {
  Folder f;
  teko::config_update({{"macros", macros(500)}});
  const auto text = teko::config_serialize(teko::config_load());
  const auto path = *teko::config_path();
  for (auto _ : state) {
    auto err = teko::write_file_atomic(path, teko::config_sibling(path, "json.tmp"), text);
    if (!err.empty()) state.SkipWithError(err.c_str());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The save step alone (serialise, temporary file, fsync, safety copy, rename).
void BM_ConfigSaveOnly(benchmark::State& state) {
  Folder f;
  teko::config_update({{"macros", macros(500)}});
  const auto doc = teko::config_load();
  for (auto _ : state) {
    auto err = teko::config_save(doc);
    if (!err.empty()) state.SkipWithError(err.c_str());
  }
}

// The parts of an update without the disk: parse + merge + serialise.
void BM_LoadMergeSerialiseOnly(benchmark::State& state) {
  Folder f;
  teko::config_update({{"macros", macros(500)}});
  int n = 0;
  for (auto _ : state) {
    auto doc = teko::merge_json(teko::config_load(), {{"demoJuegos", (++n % 2) == 0}});
    benchmark::DoNotOptimize(teko::config_serialize(doc));
  }
}

}  // namespace

BENCHMARK(BM_ConfigUpdate500Macros)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigSaveOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMergeSerialiseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
