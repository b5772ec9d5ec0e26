// Plugins, each beside a floor measured in the same run:
// - 100 manifests read and summarised vs nlohmann::json::parse of the same bytes;
// - one action request built from its templates vs concatenating its URL by hand;
// - 10,000 coalescer pushes vs 10,000 std::unordered_map updates;
// - a 5 MB package installed vs libzip reading every entry of it;
// - one plugin request vs a bare libcurl perform, both on the same loopback server.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <unordered_map>

#include "core/plugins/acumulador.hpp"
#include "core/plugins/plantilla.hpp"
#include "src/plugins/plugins_service.hpp"
#include "tests/cpp/support/loopback_http.hpp"

namespace {

using teko::Json;
namespace fs = std::filesystem;

// Runs plugin operations next to plainer code doing comparable work. manifest_bytes builds a
// manifest as JSON text; manifests() caches a hundred of them for the parsing benchmarks, and one
// also goes into the zip that five_mb_package writes. Both package benchmarks put that zip in a
// Folder, a temporary directory that is also set as APPDATA and is deleted at the end. Both HTTP
// benchmarks talk to the one loopback server held by server(), which answers with a fixed JSON
// body.
std::string manifest_bytes(int i) {
  Json doc = {{"id", "plugin-" + std::to_string(i)}, {"name", "Complemento " + std::to_string(i)}, {"apiVersion", 2},
              {"version", "1.2.3"}, {"description", "Controla una lámpara de la red"}, {"icon", "bulb"}};
  doc["request"] = {{"base", "http://192.168.1.20:8080"}, {"timeoutMs", 2000}};
  Json actions = Json::array();
  for (int k = 0; k < 6; ++k)
    actions.push_back({{"op", "op" + std::to_string(k)}, {"label", "Acción " + std::to_string(k)},
                       {"targets", {"key", "turn"}}, {"step", 5}, {"value", {{"min", 0}, {"max", 100}}},
                       {"request", {{"method", "post"}, {"path", "/api/{{settings.room}}"}, {"query", {{"v", "{{value}}"}}}}},
                       {"coalesce", {{"ms", 150}}}});
  doc["actions"] = actions;
  doc["views"] = Json::array({{{"op", "temp"}, {"label", "Temperatura"}, {"request", {{"path", "/t"}}}, {"value", "{{response.t}}"}}});
  doc["settings"] = {{"fields", Json::array({{{"key", "room"}, {"default", "sala"}}, {{"key", "key"}, {"type", "password"}}})}};
  return doc.dump(2);
}

const std::vector<std::string>& manifests() {
  static const std::vector<std::string> m = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 100; ++i) v.push_back(manifest_bytes(i));
    return v;
  }();
  return m;
}

void BM_ManifestSummaries100(benchmark::State& state) {
  const Json config = Json::object();
  for (auto _ : state) {
    for (const auto& bytes : manifests()) {
      auto r = teko::parse_manifest_bytes(bytes);
      // std::get throws when r holds anything but a Manifiesto, so a manifest that stops being
      // valid ends the run rather than being timed as a success.
      const auto& m = std::get<teko::Manifiesto>(r);
      benchmark::DoNotOptimize(teko::plugin_summary(m, true, teko::plugin_settings_values(config, m.id, m)));
    }
  }
}

void BM_JsonParse100(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& bytes : manifests()) benchmark::DoNotOptimize(Json::parse(bytes));
}

void BM_BuildActionRequest(benchmark::State& state) {
  // Parsed outside the loop, so only building the request is timed. The templates take the room
  // from settings and the value from 7.5, matching the /api/cocina?v=7.5 that BM_ConcatUrl joins
  // by hand.
  auto m = std::get<teko::Manifiesto>(teko::parse_manifest_bytes(manifests()[0]));
  const Json settings = {{"room", "cocina"}};
  for (auto _ : state) benchmark::DoNotOptimize(teko::request_for_op(m, "op3", 7.5, settings));
}

void BM_ConcatUrl(benchmark::State& state) {
  const std::string base = "http://192.168.1.20:8080", room = "cocina", value = "7.5";
  for (auto _ : state) benchmark::DoNotOptimize(base + "/api/" + room + "?v=" + value);
}

void BM_CoalescerPush10000(benchmark::State& state) {
  for (auto _ : state) {
    teko::Acumulador a;
    for (int i = 0; i < 10000; ++i) teko::acumulador_push(a, "plugin-" + std::to_string(i % 8), "vol", 1.0, 150);
    benchmark::DoNotOptimize(a.lotes.size());
  }
}

void BM_UnorderedMapUpdate10000(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<std::string, double> m;
    // The escape \x1f ends at the v, which is not a hex digit; a name starting with a digit or a
    // to f would be swallowed by it. The map ends with 8 entries of 1250.
    for (int i = 0; i < 10000; ++i) m["plugin-" + std::to_string(i % 8) + "\x1fvol"] += 1.0;
    benchmark::DoNotOptimize(m.size());
  }
}

struct Folder {
  Folder() {
    char tmpl[] = "/tmp/teko-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("APPDATA", root.c_str(), 1);
  }
  ~Folder() { fs::remove_all(root); }
  fs::path root;
};

// A package of 40 files of 128 KiB of incompressible bytes beside its manifest: about 5 MB.
fs::path five_mb_package(const fs::path& dir) {
  const fs::path out = dir / "big.zip";
  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // libzip neither copies nor frees these buffers (the last argument of zip_source_buffer is 0)
  // and reads them at zip_close, so the strings must live until then. All are stored before the
  // first data() is taken, as growing the vector could move them.
  static std::vector<std::string> blobs;
  blobs.clear();
  // A fixed seed gives the same bytes on each call, so both package benchmarks work on equal
  // contents.
  std::mt19937 rng(7);
  blobs.push_back(manifest_bytes(1));
  for (int i = 0; i < 40; ++i) {
    std::string b(128 * 1024, '\0');
    for (auto& c : b) c = static_cast<char>(rng());
    blobs.push_back(std::move(b));
  }
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    zip_source_t* src = zip_source_buffer(z, blobs[i].data(), blobs[i].size(), 0);
    std::string name = i == 0 ? "p/plugin.json" : "p/data/blob" + std::to_string(i);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  return out;
}

void BM_InstallPackage5MB(benchmark::State& state) {
  Folder f;
  const fs::path pkg = five_mb_package(f.root);
  auto deps = teko::default_plugins_deps();
  deps.http = std::make_shared<teko::CurlHttpClient>();
  auto s = std::make_shared<teko::PluginsServiceImpl>(std::move(deps));
  s->start_plugins();
  for (auto _ : state) {
    Json r = s->plugins_install_body(pkg);
    if (r["ok"] != true) state.SkipWithError("install failed");
  }
  // 41 blocks of 128 KiB, 5,373,952 bytes an iteration, with the small manifest counted as a whole
  // block. BM_LibzipRead5MB uses the same figure, so the two throughputs compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 41 * 128 * 1024));
}

void BM_LibzipRead5MB(benchmark::State& state) {
  Folder f;
  const fs::path pkg = five_mb_package(f.root);
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    zip_t* z = zip_open(pkg.c_str(), ZIP_RDONLY, nullptr);
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
      zip_file_t* zf = zip_fopen_index(z, i, 0);
      // zip_fread gives 0 at the end of the entry and -1 on error; both end the loop.
      while (zip_fread(zf, buf.data(), buf.size()) > 0) {
      }
      zip_fclose(zf);
    }
    zip_discard(z);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 41 * 128 * 1024));
}

teko::testing::LoopbackHttp& server() {
  static teko::testing::LoopbackHttp s([](const teko::testing::LoopbackRequest&) {
    return teko::testing::LoopbackResponse{200, "OK", R"({"t": 21.5})"};
  });
  return s;
}

void BM_PluginRequest(benchmark::State& state) {
  teko::CurlHttpClient http;
  teko::PeticionPlugin p{"GET", server().base() + "/t?v=1", 5000, 0};
  for (auto _ : state) benchmark::DoNotOptimize(teko::send_plugin_request(http, p));
}

// curl takes a return other than size * n as a write error and aborts; with no callback it would
// print the body to stdout.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_BareCurlPerform(benchmark::State& state) {
  const std::string url = server().base() + "/t?v=1";
  for (auto _ : state) {
    // A new handle each time means a new connection each time, as the handle's connection cache
    // goes with curl_easy_cleanup.
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    benchmark::DoNotOptimize(curl_easy_perform(c));
    curl_easy_cleanup(c);
  }
}

}  // namespace

// Benchmarks run in registration order, so each one is followed directly by its floor.
BENCHMARK(BM_ManifestSummaries100);
BENCHMARK(BM_JsonParse100);
BENCHMARK(BM_BuildActionRequest);
BENCHMARK(BM_ConcatUrl);
BENCHMARK(BM_CoalescerPush10000);
BENCHMARK(BM_UnorderedMapUpdate10000);
BENCHMARK(BM_InstallPackage5MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibzipRead5MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PluginRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurlPerform)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
