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

// A configuration holding a PC copy of a full keyboard (about 1.6 MB): every access of the unchanged file
// (config_load) beside parsing its text once, which every access cost before the document was kept.
Json mirror_sized() {
  Json pages = Json::array();
  for (int i = 0; i < 32 * 10; ++i) pages.push_back({{"icono", std::string(720, 'a' + i % 6)}, {"n", i}});
  Json big = {{"deviceMirrors", {{"KB1", {{"iconos", pages}, {"relleno", std::string(1400000, 'f')}}}}}};
  return big;
}

void BM_ConfigLoadUnchanged1_6MB(benchmark::State& state) {
  Folder f;
  teko::config_update(mirror_sized());
  for (auto _ : state) benchmark::DoNotOptimize(teko::config_load());
  state.counters["bytes"] = static_cast<double>(fs::file_size(*teko::config_path()));
}

void BM_ParseSameText1_6MB(benchmark::State& state) {
  Folder f;
  teko::config_update(mirror_sized());
  const auto text = teko::config_serialize(teko::config_load());
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(BM_ConfigLoadUnchanged1_6MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSameText1_6MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigUpdate500Macros)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigSaveOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMergeSerialiseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
