// The firmware updater: state and commands, the release check, the download and both devices' updates,
// on a fake clock, fake drive and bootloader, against a loopback HTTP server through the real client; and
// the application's install beside it, as the updates service joins them.
#include "src/firmware/firmware.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sodium.h>
#include <thread>
#include <utility>

#include "support/caterina_peer.hpp"
#include "support/fake_facilities.hpp"
#include "support/loopback_site.hpp"
#include "support/serial_fakes.hpp"
#include "src/updater/updates_service.hpp"

namespace teko {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CaterinaPeer;
using testing::LoopbackSite;
using testing::RecordingApp;

// What reaches the host besides the bootloader's answers to this exchange: bytes waiting in the port when
// it is opened (an answer a cut-short exchange left unread), bytes that arrive after the first discard, just
// ahead of the next answer (one still on its way then). Counts the discards.
struct PortLeftovers {
  std::vector<std::uint8_t> waiting;
  std::vector<std::uint8_t> late;
  int discards = 0;
};

class PeerLink : public BootloaderLink {
 public:
  PeerLink(CaterinaPeer& p, bool& closed, std::function<void()>& after_write, PortLeftovers& leftovers)
      : peer_(p), closed_(closed), after_write_(after_write), leftovers_(leftovers),
        out_(leftovers.waiting.begin(), leftovers.waiting.end()) {}
  std::string write(const std::vector<std::uint8_t>& bytes) override {
    if (leftovers_.discards > 0) {
      out_.insert(out_.end(), leftovers_.late.begin(), leftovers_.late.end());
      leftovers_.late.clear();
    }
    auto r = peer_.feed(bytes);
    out_.insert(out_.end(), r.begin(), r.end());
    if (after_write_) after_write_();
    return {};
  }
  std::string read(std::size_t n, std::vector<std::uint8_t>& out) override {
    if (out_.size() < n) return "tiempo de espera agotado";
    out.assign(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    return {};
  }
  void discard_input() override {
    ++leftovers_.discards;
    out_.clear();
  }
  void close() override { closed_ = true; }

 private:
  CaterinaPeer& peer_;
  bool& closed_;
  std::function<void()>& after_write_;
  PortLeftovers& leftovers_;
  std::deque<std::uint8_t> out_;
};

std::string sha256_of(const std::string& data) {
  unsigned char h[32];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char buf[65];
  for (int i = 0; i < 32; ++i) std::snprintf(buf + 2 * i, 3, "%02x", h[i]);
  return std::string("sha256:") + buf;
}

const std::string kKeyboardPort = "/dev/ttyACM0";
const std::string kWheelPort = "/dev/ttyACM1";

// Everything the updater touches, faked; the HTTP client is the real one on a loopback server.
struct Rig {
  LoopbackSite server;
  std::shared_ptr<CurlWebClient> http;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::mutex m;
  std::chrono::steady_clock::time_point clock{};
  std::function<void(int sleeps)> on_sleep;  // runs at each sleep of the fake clock
  int sleeps = 0;
  // The update drive of the keyboard the tests update, and other keyboards' drives that are there.
  std::optional<fs::path> drive;
  std::vector<fs::path> other_drives;
  // The devices the device link has identified, and the port of the one in use.
  std::vector<FirmwareTarget> devices = {{kKeyboardPort, "KB1", "DALU_V4", "4.36"}, {kWheelPort, "W1", kWheelModel, "1.2"}};
  // Keyboards off serial in their update mode: each comes back at `next_fw` once a copy has made its drive go.
  std::vector<FirmwareTarget> restarting;
  std::string next_fw = "4.37";
  std::string active = kKeyboardPort;
  std::vector<std::string> sent;        // the lines that reached a device
  std::vector<std::string> sent_ports;  // and the port of each
  std::function<void()> after_lookup;   // runs (under `m`) once an update has looked its device up
  std::vector<std::string> logs;
  std::vector<std::pair<fs::path, fs::path>> copies;
  std::optional<CopyResult> copy_result;  // none: really copy
  bool drive_leaves_after_copy = true;
  std::vector<PortListing> ports;
  CaterinaPeer peer;
  bool link_closed = false;
  std::function<void()> after_peer_write;  // runs after each write to the bootloader
  PortLeftovers leftovers;
  std::shared_ptr<testing::FakeInhibitor> inhibitor = std::make_shared<testing::FakeInhibitor>();
  fs::path dir;
  // The updates service around the firmware updater, as the program builds it.
  std::unique_ptr<FirmwareUpdatesService> service;
  FirmwareUpdater* fw = nullptr;

  // `tweak` changes the client's options and the system before the updater is made.
  explicit Rig(std::function<void(CurlWebOptions&, FirmwareSystem&)> tweak = {}) {
    CurlWebOptions options;
    options.test_origin = server.origin();
    FirmwareSystem s;
    if (tweak) tweak(options, s);
    http = std::make_shared<CurlWebClient>(options);
    char tmpl[] = "/tmp/teko-fw-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "dl");
    fs::create_directories(dir / "drive");
    s.http = http;
    s.release_sources = {server.url("/descargas/releases.json"), server.url("/repos/x/y/releases?per_page=50")};
    s.find_device = [this](const std::string& port) -> std::optional<FirmwareTarget> {
      std::optional<FirmwareTarget> found;
      std::lock_guard l(m);
      for (const auto& d : devices)
        if (port.empty() ? d.port == active : d.port == port) found = d;
      if (after_lookup) after_lookup();
      return found;
    };
    s.send_to = [this](const FirmwareTarget& t, const std::string& c) {
      std::lock_guard l(m);
      for (const auto& d : devices)
        if (d.port == t.port && d.serial == t.serial) {
          sent.push_back(c);
          sent_ports.push_back(d.port);
          // A keyboard told "BOOTSEL" leaves the serial link (its drive shows when the test says).
          if (c == "BOOTSEL" && d.device != kWheelModel) leave_serial_locked(d.port);
          return true;
        }
      return false;
    };
    s.find_bootsel_drives = [this] {
      std::lock_guard l(m);
      std::vector<fs::path> all = other_drives;
      if (drive) all.push_back(*drive);
      return all;
    };
    s.list_devices = [this] {
      std::lock_guard l(m);
      return devices;
    };
    s.copy_file = [this](const fs::path& a, const fs::path& b) {
      CopyResult r;
      {
        std::lock_guard l(m);
        copies.emplace_back(a, b);
      }
      if (copy_result) {
        r = *copy_result;
      } else {
        fs::copy_file(a, b, fs::copy_options::overwrite_existing);
      }
      std::lock_guard l(m);
      if (drive_leaves_after_copy && drive) {
        drive.reset();
        for (auto k : restarting) {
          k.fw = next_fw;
          devices.push_back(k);
        }
        restarting.clear();
      }
      return r;
    };
    s.list_ports = [this]() -> std::optional<std::vector<PortListing>> {
      std::lock_guard l(m);
      return ports;
    };
    s.open_bootloader = [this](const std::string& port, std::string& error) -> std::unique_ptr<BootloaderLink> {
      if (port == "/dev/nope") {
        error = "Permission denied";
        return nullptr;
      }
      return std::make_unique<PeerLink>(peer, link_closed, after_peer_write, leftovers);
    };
    s.download_dir = [this](std::string&) { return dir / "dl"; };
    s.now = [this] {
      std::lock_guard l(m);
      return clock;
    };
    s.sleep = [this](std::chrono::milliseconds d) {
      int n;
      {
        std::lock_guard l(m);
        clock += d;
        n = ++sleeps;
      }
      if (on_sleep) on_sleep(n);
    };
    s.log = [this](const std::string& line) {
      std::lock_guard l(m);
      logs.push_back(line);
    };
    s.inhibitor = inhibitor;
    service = std::make_unique<FirmwareUpdatesService>(std::move(s));
    fw = &service->firmware();
    fw->state_new(app);
  }
  ~Rig() { fs::remove_all(dir); }

  void leave_serial_locked(const std::string& port) {
    for (auto it = devices.begin(); it != devices.end(); ++it)
      if (it->port == port) {
        restarting.push_back(*it);
        devices.erase(it);
        return;
      }
  }
  // The keyboard on `port` leaves serial for its update mode, its drive there (as a user's replug with BOOTSEL
  // held does).
  void to_update_mode(const std::string& port = kKeyboardPort) {
    std::lock_guard l(m);
    leave_serial_locked(port);
    drive = dir / "drive";
  }
  // A keyboard (KB2) already waiting in its update mode, as a copy cut short leaves it; `alone`: the only
  // keyboard known (KB1 not on serial).
  void keyboard_waiting(bool alone = true) {
    std::lock_guard l(m);
    drive = dir / "drive";
    restarting = {{"/dev/ttyACM2", "KB2", "DALU_V4", ""}};
    if (alone) std::erase_if(devices, [](const FirmwareTarget& d) { return d.device != kWheelModel; });
  }

  // Publishes `body` as a release asset and makes it the state's "latest".
  void publish(const std::string& name, const std::string& body, json extra_asset = json::object(),
               json route_extra = json::object()) {
    json route = {{"body_file", server.file("asset-" + std::to_string(std::hash<std::string>{}(name)), body)}};
    route.update(route_extra);
    server.route("/dl/" + name, route);
    json asset = {{"name", name}, {"browser_download_url", server.url("/dl/" + name)}, {"size", body.size()}};
    asset.update(extra_asset);
    fw->set({{"latest", {{"version", "4.37"}, {"asset", asset}}}});
  }
  // (status, percent) of every "firmware:state" event after the first `from`.
  std::vector<std::pair<std::string, int>> steps(std::size_t from = 0) {
    std::vector<std::pair<std::string, int>> out;
    auto ev = app->events();
    for (std::size_t i = from; i < ev.size(); ++i)
      out.emplace_back(ev[i].payload["status"].get<std::string>(), ev[i].payload["percent"].get<int>());
    return out;
  }
  std::size_t event_count() { return app->events().size(); }
};

std::string body_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + 1);
  return s;
}

using Steps = std::vector<std::pair<std::string, int>>;

// A listing entry with one file and its digest.
json release(const std::string& tag, const std::string& name, const std::string& url) {
  json file = {{"name", name}, {"browser_download_url", url}, {"size", 5}, {"digest", sha256_of(name)}};
  return {{"tag_name", tag}, {"assets", json::array({file})}};
}

TEST(FirmwareState, StartsIdleAndMergesPatchesShallowly) {
  Rig r;
  EXPECT_EQ(r.fw->get(), initial_firmware_state());
  EXPECT_TRUE(r.app->events().empty());
  r.fw->set({{"latest", {{"version", "1"}, {"asset", {{"name", "a"}}}}}});
  auto st = r.fw->set({{"latest", {{"version", "2"}}}});
  EXPECT_EQ(st["latest"], (json{{"version", "2"}}));
  EXPECT_EQ(r.fw->set({{"latest", nullptr}})["latest"], nullptr);
  EXPECT_EQ(r.fw->set(json::array({1}))["status"], "idle");
  auto ev = r.app->events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1].name, "firmware:state");
  EXPECT_EQ(ev[1].payload["latest"], (json{{"version", "2"}}));
}

TEST(FirmwareState, BusyRefusalAndCancelByStatus) {
  Rig r;
  for (std::string status : {"idle", "checking", "done", "error", "flashing", "downloading", "bootsel"}) {
    SCOPED_TRACE(status);
    r.fw->set({{"status", status}, {"percent", 40}, {"manual", true}});
    bool busy = status == "downloading" || status == "bootsel" || status == "flashing";
    EXPECT_EQ(r.fw->is_busy(), busy);
    auto before = r.fw->get();
    if (busy) {
      auto n = r.event_count();
      EXPECT_EQ(r.fw->update({{"aparato", "rueda"}, {"puerto", kWheelPort}}), before);
      EXPECT_EQ(r.event_count(), n);
    }
    auto after = r.fw->cancel();
    EXPECT_TRUE(r.fw->is_cancelled());
    if (status == "downloading" || status == "bootsel") {
      EXPECT_EQ(after["status"], "idle");
      EXPECT_EQ(after["percent"], 0);
      EXPECT_EQ(after["manual"], false);
    } else {
      EXPECT_EQ(after, before);
    }
  }
  // The next update clears the flag, even when it has nothing to install.
  r.fw->set({{"status", "idle"}, {"latest", nullptr}, {"manual", true}});
  auto st = r.fw->update(nullptr);
  EXPECT_FALSE(r.fw->is_cancelled());
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["error"], "No hay ninguna versión que instalar");
  EXPECT_EQ(st["manual"], true);  // that patch does not name "manual"
}

TEST(FirmwareCheck, PicksTheLatestAndComparesWithTheDevice) {
  Rig r;
  json listing = json::array({release("fw-v4.38", "k38.uf2", "u38"), release("fw-v4.37.1", "k.uf2", "u"),
                              release("rueda-fw-v1.2", "w.hex", "w")});
  r.server.route("/descargas/releases.json", {{"body", listing.dump()}});

  auto st = r.fw->check({{"maxFw", "4.37.9"}, {"currentFw", "4.37"}});
  EXPECT_EQ(st["status"], "idle");
  EXPECT_EQ(st["current"], "4.37");
  EXPECT_EQ(st["latest"]["version"], "4.37.1");
  EXPECT_EQ(st["available"], true);
  EXPECT_EQ(r.app->events().front().payload["status"], "checking");

  // Without "currentFw" the stored one is used and kept; "maxFw" as a number is ignored.
  st = r.fw->check({{"maxFw", 4.37}});
  EXPECT_EQ(st["current"], "4.37");
  EXPECT_EQ(st["latest"]["version"], "4.38");

  st = r.fw->check({{"aparato", "rueda"}, {"currentFw", "1.2"}, {"maxFw", "0.1"}});
  EXPECT_EQ(st["latest"]["asset"]["name"], "w.hex");
  EXPECT_EQ(st["available"], false);
  // A device with no version to tell (a wheel in its bootloader) is not judged by the one stored before.
  r.fw->set({{"current", "1.1"}});
  st = r.fw->check({{"aparato", "rueda"}, {"currentFw", nullptr}});
  EXPECT_EQ(st["current"], nullptr);
  EXPECT_EQ(st["latest"]["version"], "1.2");
  EXPECT_EQ(st["available"], false);
  EXPECT_EQ(r.fw->check({{"aparato", "Rueda"}, {"currentFw", "4.0"}})["latest"]["version"], "4.38");

  auto reqs = r.server.requests();
  ASSERT_EQ(reqs.size(), 5u);  // the first source answered every time
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/vnd.github+json");
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], "DaluGUI");
  EXPECT_TRUE(r.logs.empty());
}

TEST(FirmwareCheck, FallsBackToTheSecondSourceAndLogsEachFailure) {
  Rig r;
  json listing = json::array({release("fw-v4.37", "k.uf2", "u")});
  r.server.route("/repos/x/y/releases", {{"body", listing.dump()}});
  auto st = r.fw->check({{"currentFw", "4.36"}});
  EXPECT_EQ(st["status"], "idle");
  EXPECT_EQ(st["available"], true);
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_EQ(r.logs[0], "[firmware] " + r.server.url("/descargas/releases.json") +
                           " no responde: No se pudo consultar las versiones: estado HTTP 404 Not Found");
  EXPECT_EQ(r.server.requests().back()["path"], "/repos/x/y/releases?per_page=50");

  // A first source answering JSON decides, even without releases: the second is not asked.
  r.server.route("/descargas/releases.json", {{"body", "{}"}});
  auto n = r.server.requests().size();
  st = r.fw->check({{"currentFw", "4.36"}});
  EXPECT_EQ(st["status"], "idle");
  EXPECT_EQ(st["latest"], nullptr);
  EXPECT_EQ(st["available"], false);
  EXPECT_EQ(r.server.requests().size(), n + 1);

  // Both failing: the last failure's text; "latest" and "available" keep their values.
  r.fw->set({{"latest", {{"version", "9"}}}, {"available", true}});
  r.server.route("/descargas/releases.json", {{"body", "not json"}});
  r.server.route("/repos/x/y/releases", {{"body", "", }, {"status", 503}});
  st = r.fw->check(nullptr);
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["error"], "No se pudo consultar las versiones: estado HTTP 503 Service Unavailable");
  EXPECT_EQ(st["latest"], (json{{"version", "9"}}));
  EXPECT_EQ(st["available"], true);
  EXPECT_EQ(r.logs.size(), 3u);
}

TEST(FirmwareUpdate, KeyboardAlreadyInItsUpdateModeGetsTheWholeFile) {
  Rig r;
  std::string body = body_of(3 * 65536 + 100);
  r.publish("fw-4.37.uf2", body, {{"digest", sha256_of(body)}});
  r.keyboard_waiting();
  auto from = r.event_count();
  auto st = r.fw->update({{"enEspera", true}});
  EXPECT_EQ(st["status"], "done");
  EXPECT_EQ(st["available"], false);
  EXPECT_EQ(r.steps(from), (Steps{{"downloading", 0}, {"downloading", 33}, {"downloading", 66}, {"downloading", 99},
                                  {"downloading", 100}, {"flashing", 100}, {"done", 100}}));
  std::ifstream in(r.dir / "drive" / "fw-4.37.uf2", std::ios::binary);
  std::string copied((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(copied, body);
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(r.server.requests().back()["headers"]["user-agent"], "DaluGUI");
}

TEST(FirmwareUpdate, KeyboardIsAskedIntoItsUpdateModeOrTheUserIs) {
  for (bool via : {true, false}) {
    SCOPED_TRACE(via);
    Rig r;
    r.publish("FW.UF2", "abc", json::object(), {{"no_length", true}});
    r.fw->set({{"latest", {{"version", "4.37"}, {"asset", {{"name", "FW.UF2"}, {"browser_download_url", r.server.url("/dl/FW.UF2")}, {"size", 0}}}}}});
    std::vector<json> seen;
    r.on_sleep = [&](int n) {
      seen.push_back(r.fw->get());
      if (n == 3) r.to_update_mode();
    };
    auto from = r.event_count();
    auto st = r.fw->update({{"viaBootsel", via}});
    EXPECT_EQ(st["status"], "done");
    // No length and no size: no progress until "flashing".
    EXPECT_EQ(r.steps(from), (Steps{{"downloading", 0}, {"bootsel", 0}, {"flashing", 100}, {"done", 100}}));
    EXPECT_EQ(seen.front()["manual"], !via);
    EXPECT_EQ(r.sent, via ? std::vector<std::string>{"BOOTSEL"} : std::vector<std::string>{});
    EXPECT_EQ(st["manual"], false);
  }
}

struct FailureCase {
  const char* label;
  std::function<void(Rig&)> arrange;
  json opts;
  std::string error;
  bool downloads;
};

TEST(FirmwareUpdate, EachFailureEndsWithItsText) {
  std::vector<FailureCase> cases = {
      {"wrong kind", [](Rig& r) { r.publish("w.hex", "x"); }, json::object(), "Vuelve a comprobar si hay actualización", false},
      {"keyboard file for the wheel", [](Rig& r) { r.publish("k.uf2", "x"); }, {{"aparato", "rueda"}, {"puerto", kWheelPort}},
       "Vuelve a comprobar si hay actualización", false},
      {"short name", [](Rig& r) { r.publish("uf2", "x"); }, json::object(), "Vuelve a comprobar si hay actualización", false},
      {"status", [](Rig& r) { r.publish("k.uf2", "x", json::object(), {{"status", 404}}); }, json::object(),
       "La descarga falló (404 Not Found)", true},
      {"unknown status", [](Rig& r) { r.publish("k.uf2", "x", json::object(), {{"status", 599}}); }, json::object(),
       "La descarga falló (599 <unknown status code>)", true},
      {"longer than the size", [](Rig& r) { r.publish("k.uf2", "0123456789", {{"size", 4}}, {{"no_length", true}}); },
       json::object(), "La descarga es más larga de lo anunciado (llegaron 10 bytes, se anunciaron 4)", true},
      {"shorter than the size", [](Rig& r) { r.publish("k.uf2", "0123", {{"size", 10}}, {{"no_length", true}}); },
       json::object(), "La descarga llegó incompleta (4 de 10 bytes)", true},
      {"shorter than announced",
       [](Rig& r) { r.publish("k.uf2", "0123", json::object(), {{"length", 10}}); }, json::object(),
       "La descarga falló: ", true},
      {"digest", [](Rig& r) { r.publish("k.uf2", "abc", {{"digest", sha256_of("abd")}}); }, json::object(),
       "La descarga no coincide con la publicada", true},
      {"a name of dots fails the suffix test", [](Rig& r) { r.publish("k.uf2", "abc"); r.fw->set({{"latest", {{"asset", {{"name", "a/../.."}, {"browser_download_url", r.server.url("/dl/k.uf2")}}}}}}); },
       json::object(), "Vuelve a comprobar si hay actualización", false},
      {"no address", [](Rig& r) { r.fw->set({{"latest", {{"asset", {{"name", "k.uf2"}}}}}}); }, json::object(),
       "La descarga falló: ", false},
      {"no keyboard", [](Rig& r) { r.publish("k.uf2", "abc"); }, json::object(),
       "El teclado no ha aparecido en modo de actualización", true},
      {"drive stays",
       [](Rig& r) {
         r.publish("k.uf2", "abc");
         r.keyboard_waiting();
         r.drive_leaves_after_copy = false;
       },
       {{"enEspera", true}}, "El teclado sigue en modo de carga: desenchúfalo y vuelve a intentarlo", true},
      {"restarted before the copy",
       [](Rig& r) {
         r.publish("k.uf2", "abc");
         r.keyboard_waiting();
         r.copy_result = CopyResult{CopyOutcome::Quiet, "No such device", false};
       },
       {{"enEspera", true}}, "El teclado se reinició antes de recibir el firmware: vuelve a intentarlo", true},
      {"download not saved",
       [](Rig& r) {
         r.publish("k.uf2", "abc");
         fs::create_directories(r.dir / "dl" / "k.uf2" / "inside");
       },
       json::object(), "No se pudo guardar la descarga: es una carpeta", true},
      // A copy that stopped short is a failure even when the drive then goes away.
      {"drive full",
       [](Rig& r) {
         r.publish("k.uf2", "abc");
         r.keyboard_waiting();
         r.copy_result = CopyResult{CopyOutcome::Failed, "No space left on device", true, false, true};
       },
       {{"enEspera", true}}, "El firmware no cabe en la unidad del teclado: vuelve a intentarlo", true},
      {"write cut short",
       [](Rig& r) {
         r.publish("k.uf2", "abc");
         r.keyboard_waiting();
         r.copy_result = CopyResult{CopyOutcome::Quiet, "No such device", true, false, false};
       },
       {{"enEspera", true}}, "La copia al teclado se quedó a medias: sigue en modo de actualización; termina la actualización", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r;
    c.arrange(r);
    auto st = r.fw->update(c.opts);
    EXPECT_EQ(st["status"], "error");
    EXPECT_EQ(st["error"].get<std::string>().substr(0, c.error.size()), c.error);
    EXPECT_EQ(st["manual"], false);
    EXPECT_EQ(!r.server.requests().empty(), c.downloads);
  }
}

TEST(FirmwareUpdate, TheWaitsTakeTheirTime) {
  Rig r;
  r.publish("k.uf2", "abc");
  auto st = r.fw->update(json::object());
  EXPECT_EQ(st["error"], "El teclado no ha aparecido en modo de actualización");
  EXPECT_EQ(r.sleeps, 226);  // a pass every 400 ms until 90 s have passed

  Rig s;
  s.publish("k.uf2", "abc");
  s.keyboard_waiting();
  s.drive_leaves_after_copy = false;
  ::testing::internal::CaptureStderr();
  s.copy_result = CopyResult{CopyOutcome::Failed, "Input/output error", true};
  st = s.fw->update({{"enEspera", true}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.sleeps, 20);  // 20 looks, 500 ms apart, and 500 ms more
  EXPECT_NE(err.find("[firmware] fallo copiando a " + (s.dir / "drive" / "k.uf2").string() + ": Input/output error"),
            std::string::npos);
}

TEST(FirmwareUpdate, ACopyFailureIsNotTheResult) {
  Rig r;
  r.publish("k.uf2", "abc");
  r.keyboard_waiting();
  r.copy_result = CopyResult{CopyOutcome::Failed, "No such device", true};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(r.fw->update({{"enEspera", true}})["status"], "done");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[firmware] fallo copiando a"), std::string::npos);
  r.copy_result = CopyResult{CopyOutcome::Quiet, "Permission denied", true};
  r.keyboard_waiting();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(r.fw->update({{"enEspera", true}})["status"], "done");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Waits (without a time limit of its own) until `pred` holds on the state.
void wait_for(FirmwareUpdater& fw, std::function<bool(const json&)> pred) {
  while (!pred(fw.get())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(FirmwareUpdate, CancelWhileDownloadingOrWaiting) {
  {
    Rig r;
    r.publish("k.uf2", "abc", json::object(), {{"stall_ms", 60000}});
    json result;
    std::thread worker([&] { result = r.fw->update(json::object()); });
    wait_for(*r.fw, [](const json& s) { return s["status"] == "downloading"; });
    auto reply = r.fw->cancel();
    EXPECT_EQ(reply["status"], "idle");
    EXPECT_EQ(reply["percent"], 0);
    worker.join();
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["error"], "Actualización cancelada");
    EXPECT_EQ(r.app->events().back().payload["error"], "Actualización cancelada");
  }
  {
    Rig r;
    r.publish("k.uf2", "abc");
    r.on_sleep = [&](int n) {
      if (n == 2) {
        EXPECT_EQ(r.fw->cancel()["status"], "idle");
      }
    };
    auto st = r.fw->update(json::object());
    EXPECT_EQ(st["error"], "Actualización cancelada");
    EXPECT_EQ(r.sleeps, 2);
    EXPECT_TRUE(r.copies.empty());
  }
}

// After a cancel the state reads "idle" at once, but the worker is still on its way out: until it has
// ended, the updater counts as busy and a second update starts nothing.
TEST(FirmwareUpdate, ACancelledUpdateEndsBeforeTheNextOneStarts) {
  Rig r;
  r.publish("k.uf2", "abc");
  json refused;
  bool busy_meanwhile = false;
  std::size_t requests_meanwhile = 0;
  r.on_sleep = [&](int n) {
    if (n != 1) return;
    EXPECT_EQ(r.fw->cancel()["status"], "idle");
    busy_meanwhile = r.fw->is_busy();
    auto events = r.event_count();
    refused = r.fw->update(json::object());
    EXPECT_EQ(r.event_count(), events);
    requests_meanwhile = r.server.requests().size();
  };
  auto first = r.fw->update(json::object());
  EXPECT_EQ(first["error"], "Actualización cancelada");
  EXPECT_TRUE(busy_meanwhile);
  EXPECT_EQ(refused["status"], "idle");
  EXPECT_EQ(requests_meanwhile, 1u);
  EXPECT_FALSE(r.fw->is_busy());

  r.on_sleep = nullptr;
  r.keyboard_waiting();
  EXPECT_EQ(r.fw->update({{"enEspera", true}})["status"], "done");
  EXPECT_EQ(r.copies.size(), 1u);
}

// While an update runs, a check (the one the interface makes after the fallback connection, say) answers
// the state as it is: no "checking", no new "latest", and the status stays busy for the application updater.
TEST(FirmwareCheck, DuringAnUpdateAnswersTheStateAndChangesNothing) {
  json listing = json::array({release("fw-v9.9", "k99.uf2", "u99")});
  for (std::string status : {"downloading", "bootsel", "flashing"}) {
    SCOPED_TRACE(status);
    Rig r;
    r.server.route("/descargas/releases.json", {{"body", listing.dump()}});
    auto before = r.fw->set({{"status", status}, {"percent", 40}});
    auto events = r.event_count();
    EXPECT_EQ(r.fw->check({{"currentFw", "4.0"}}), before);
    EXPECT_EQ(r.event_count(), events);
    EXPECT_TRUE(r.server.requests().empty());
  }

  // A real worker waiting for the keyboard: a check in the middle, and a check that began before the
  // update and ends in the middle of it.
  Rig r;
  r.server.route("/descargas/releases.json", {{"body", listing.dump()}, {"stall_ms", 300}});
  json early_reply;
  std::thread early([&] { early_reply = r.fw->check({{"currentFw", "4.0"}}); });
  wait_for(*r.fw, [](const json& s) { return s["status"] == "checking"; });
  r.publish("k.uf2", "abc");
  std::vector<json> seen;
  r.on_sleep = [&](int n) {
    if (n == 1) {
      early.join();  // its end lands while the update waits
      seen.push_back(r.fw->get());
      seen.push_back(r.fw->check({{"currentFw", "4.0"}}));
      seen.push_back(r.fw->get());
    }
    if (n == 2) {
      std::lock_guard l(r.m);
      r.drive = r.dir / "drive";
    }
  };
  auto from = r.event_count();
  auto st = r.fw->update({{"viaBootsel", true}});
  EXPECT_EQ(st["status"], "done");
  EXPECT_EQ(early_reply["status"], "bootsel");
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s["status"], "bootsel");
    EXPECT_EQ(s["latest"]["asset"]["name"], "k.uf2");
  }
  EXPECT_EQ(r.steps(from), (Steps{{"downloading", 0}, {"downloading", 100}, {"bootsel", 100}, {"flashing", 100},
                                  {"done", 100}}));
  EXPECT_EQ(st["latest"]["asset"]["name"], "k.uf2");
}

// The download has no limit on its whole length: a slow server finishes; one that goes silent fails with
// the program's own words, and a body without end stops at the bound.
TEST(FirmwareUpdate, ASlowDownloadFinishesAStalledOrEndlessOneFails) {
  auto quick_limits = [](CurlWebOptions& o, FirmwareSystem& s) {
    o.default_timeout = std::chrono::milliseconds(1000);
    s.download_stall = std::chrono::milliseconds(1000);
  };
  {
    Rig r(quick_limits);
    std::string body = body_of(24 * 1024);
    r.publish("slow.uf2", body, {{"digest", sha256_of(body)}}, {{"piece", 1024}, {"every_ms", 100}});
    r.keyboard_waiting();
    auto st = r.fw->update({{"enEspera", true}});
    EXPECT_EQ(st["status"], "done") << st.dump();
    std::ifstream in(r.dir / "drive" / "slow.uf2", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), body);
  }
  struct Case {
    const char* label;
    json route;
    std::string error;
    json asset = json::object();
  } cases[] = {
      {"stalled", {{"stall_after", 1000}}, "La descarga falló: el servidor dejó de enviar datos"},
      // A listing without a size leaves the bound as the only limit.
      {"endless", {{"endless", true}}, "La descarga falló: la respuesta pasa de 16 MB", {{"size", nullptr}}},
      {"announces too much", {{"length", kFirmwareFileBound + 1}, {"stall_after", 0}},
       "La descarga falló: la respuesta pasa de 16 MB"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r(quick_limits);
    r.publish("k.uf2", body_of(4000), c.asset, c.route);
    r.keyboard_waiting();
    auto st = r.fw->update({{"enEspera", true}});
    EXPECT_EQ(st["status"], "error");
    EXPECT_EQ(st["error"], c.error);
    EXPECT_TRUE(r.copies.empty());
  }
}

// A body longer than the listing's size is not the published file: it stops as soon as it passes that
// size, whether the server announces no length, a larger one or sends without end, and the progress never
// passes 100 on the way.
TEST(FirmwareUpdate, ABodyLongerThanItsListedSizeStopsThere) {
  struct Case {
    const char* label;
    json route;
  } cases[] = {
      {"no length", {{"no_length", true}}},
      {"a larger length", json::object()},
      {"endless", {{"endless", true}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r;
    r.publish("k.uf2", body_of(300 * 1024), {{"size", 1000}}, c.route);
    r.keyboard_waiting();
    auto from = r.event_count();
    auto st = r.fw->update({{"enEspera", true}});
    EXPECT_EQ(st["status"], "error");
    const std::string error = st["error"];
    const std::string head = "La descarga es más larga de lo anunciado (llegaron ", tail = " bytes, se anunciaron 1000)";
    ASSERT_TRUE(error.starts_with(head) && error.ends_with(tail)) << error;
    EXPECT_GT(std::stoull(error.substr(head.size())), 1000u) << error;
    for (auto& [status, percent] : r.steps(from)) EXPECT_LE(percent, 100) << status;
    EXPECT_TRUE(r.copies.empty());
    EXPECT_TRUE(fs::is_empty(r.dir / "dl"));
  }
}

// The application's install and a firmware update are one busy state. The install begins only once no
// firmware update and no release check runs, even one that starts right after the gate looked; from then
// to the restart, a firmware update is refused with the program's text and a check changes nothing.
class InstallFacility : public UpdaterFacility {
 public:
  std::function<void()> on_install;
  std::string install_error;
  std::vector<std::string> calls;
  void init(std::function<void()>) override {}
  Result<> install(const std::string&) override { return Failure{"no"}; }
  void run_before_exit() override {}
  Result<> build(const UpdaterSettings&, const std::string&) override { return {}; }
  Result<std::optional<AppUpdateFound>> check() override { return std::optional<AppUpdateFound>(AppUpdateFound{"2.0.0", "u", "s"}); }
  Result<std::string> download(const AppUpdateFound&, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& cb) override {
    cb(7, 7);
    return std::string("program");
  }
  Result<> install_bytes(const std::string&) override {
    calls.push_back("install");
    if (on_install) on_install();
    if (!install_error.empty()) return Failure{install_error};
    return {};
  }
  void restart() override { calls.push_back("restart"); }
};

// The recorder's look is the gate's step after the firmware's: whatever it runs lands in between.
class WindowRecorder : public RecorderService {
 public:
  std::function<void()> on_look;
  bool quick_recorder_idle() override {
    if (auto f = std::exchange(on_look, nullptr)) f();
    return true;
  }
};

// Waits until an event of the firmware updater satisfies `pred`.
void wait_for_event(Rig& r, std::function<bool(const json&)> pred) {
  auto seen = [&] {
    for (auto& e : r.app->events())
      if (e.name == "firmware:state" && pred(e.payload)) return true;
    return false;
  };
  while (!seen()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(FirmwareAndAppInstall, OneBusyStateFromTheGateToTheRestart) {
  const json listing = json::array({release("rueda-fw-v1.3", "r13.hex", "u13")});
  enum class Slips { Update, Check };
  for (Slips slips : {Slips::Update, Slips::Check}) {
    SCOPED_TRACE(slips == Slips::Update ? "an update in the gate's window" : "a check in the gate's window");
    Rig r;
    ShellState shell;
    InstallFacility facility;
    auto recorder = std::make_shared<WindowRecorder>();
    UpdaterSettings settings;
    settings.firmware_releases = {r.server.url("/descargas/releases.json")};
    r.service->attach(shell, &facility, recorder, settings, "1.3.0");
    // Both answer late, so that the work is still under way when the gate's next step comes.
    r.publish("k.uf2", "abc", json::object(), {{"stall_ms", 1000}});
    r.server.route("/descargas/releases.json", {{"body", listing.dump()}, {"stall_ms", 1000}});
    r.keyboard_waiting();

    std::thread slipped;
    recorder->on_look = [&] {
      if (slips == Slips::Update) {
        slipped = std::thread([&] { r.fw->update({{"enEspera", true}}); });
        wait_for_event(r, [](const json& s) { return s["status"] == "downloading"; });
      } else {
        slipped = std::thread([&] { r.fw->check({{"aparato", "rueda"}, {"currentFw", "1.2"}}); });
        wait_for_event(r, [](const json& s) { return s["status"] == "checking"; });
      }
    };
    json at_install, refused, checked;
    std::size_t requests_before = 0, requests_after = 0;
    facility.on_install = [&] {
      at_install = r.fw->get();
      // The new program is being written: an update of the wheel, and a check, change nothing.
      requests_before = r.server.requests().size();
      refused = r.fw->update({{"aparato", "rueda"}, {"puerto", kWheelPort}});
      checked = r.fw->check({{"aparato", "rueda"}, {"currentFw", "1.2"}});
      requests_after = r.server.requests().size();
    };
    r.service->run_update_check_task(r.app);
    slipped.join();

    // The work that slipped in had ended before the install began.
    EXPECT_EQ(at_install["status"], slips == Slips::Update ? "done" : "idle") << at_install.dump();
    if (slips == Slips::Check) {
      EXPECT_EQ(at_install["latest"]["asset"]["name"], "r13.hex");
    }
    EXPECT_EQ(facility.calls, (std::vector<std::string>{"install", "restart"}));
    EXPECT_EQ(refused["status"], "error");
    EXPECT_EQ(refused["error"], kAppInstallingText);
    EXPECT_EQ(checked, refused);
    EXPECT_EQ(requests_after, requests_before);
    EXPECT_EQ(shell.updater.get()["status"], "downloaded");
    // Until the restart nothing changes.
    EXPECT_EQ(r.fw->update({{"aparato", "rueda"}, {"puerto", kWheelPort}})["error"], kAppInstallingText);
    EXPECT_TRUE(r.sent.empty());
  }

  // An install that fails gives the firmware updater back: the program goes on.
  Rig r;
  ShellState shell;
  InstallFacility facility;
  facility.install_error = "no se pudo sustituir el programa";
  r.service->attach(shell, &facility, nullptr, UpdaterSettings{}, "1.3.0");
  facility.on_install = [&] { EXPECT_EQ(r.fw->update(json::object())["error"], kAppInstallingText); };
  r.service->run_update_check_task(r.app);
  EXPECT_EQ(shell.updater.get()["status"], "error");
  r.publish("k.uf2", "abc");
  r.keyboard_waiting();
  EXPECT_EQ(r.fw->update({{"enEspera", true}})["status"], "done");
}

// The listing is bounded too, and a library's words never reach the state: the program's text does, the
// detail goes to the log.
TEST(FirmwareCheck, AnEndlessOrBrokenListingFailsWithTheProgramsText) {
  Rig r;
  r.server.route("/descargas/releases.json", {{"endless", true}, {"body", "[{\"tag_name\": \"fw-v1\"},"}});
  r.server.route("/repos/x/y/releases", {{"body", "[1, 2"}});
  auto st = r.fw->check({{"currentFw", "4.0"}});
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["error"], "No se pudo consultar las versiones: la respuesta no es JSON");
  ASSERT_EQ(r.logs.size(), 2u);
  EXPECT_NE(r.logs[0].find("la respuesta pasa de 4 MB"), std::string::npos) << r.logs[0];
  EXPECT_NE(r.logs[1].find("la respuesta no es JSON ("), std::string::npos) << r.logs[1];  // the parser's detail

  // Bodies that end short of their announced length.
  r.server.route("/descargas/releases.json", {{"body", "[]"}, {"length", 10}});
  r.server.route("/repos/x/y/releases", {{"body", "[]"}, {"length", 5}});
  st = r.fw->check(nullptr);
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["error"], "No se pudo consultar las versiones: la conexión se cortó antes de terminar");
}

std::string hex_record(int n, int addr, int type, const std::vector<int>& data) {
  std::vector<int> b = {n, addr >> 8, addr & 0xFF, type};
  b.insert(b.end(), data.begin(), data.end());
  int sum = 0;
  for (int x : b) sum += x;
  b.push_back((256 - sum % 256) % 256);
  std::string s = ":";
  char buf[3];
  for (int x : b) {
    std::snprintf(buf, 3, "%02X", x & 0xFF);
    s += buf;
  }
  return s + "\n";
}

// 129 bytes: two pages.
std::string hex_129() {
  std::string text;
  for (int at = 0; at < 129; at += 16) {
    int n = std::min(16, 129 - at);
    std::vector<int> d;
    for (int i = 0; i < n; ++i) d.push_back((at + i) * 3 & 0xFF);
    text += hex_record(n, at, 0, d);
  }
  return text + ":00000001FF\n";
}

TEST(FirmwareUpdate, WheelIsWrittenFromTheLastPageAndReadBack) {
  Rig r;
  r.publish("rueda.hex", hex_129());
  r.on_sleep = [&](int n) {
    if (n == 4) {
      std::lock_guard l(r.m);
      r.ports = {{"/dev/ttyS0", false, 0x2341, 0x36}, {"/dev/ttyACM3", true, 0x2341, 0x0036}};
    }
  };
  auto from = r.event_count();
  auto st = r.fw->update({{"aparato", "rueda"}, {"puerto", kWheelPort}, {"viaBootsel", false}});
  EXPECT_EQ(st["status"], "done");
  EXPECT_EQ(r.sent, std::vector<std::string>{"BOOTSEL"});
  EXPECT_EQ(r.steps(from), (Steps{{"downloading", 0}, {"downloading", 100}, {"bootsel", 100}, {"flashing", 0},
                                  {"flashing", 0}, {"flashing", 25}, {"flashing", 50}, {"flashing", 75}, {"done", 100}}));
  EXPECT_EQ(r.peer.commands, (std::vector<std::string>{"S", "e", "A", "B", "A", "B", "A", "g", "A", "g", "E"}));
  for (int i = 0; i < 129; ++i) ASSERT_EQ(r.peer.flash[i], (i * 3) & 0xFF) << i;
  EXPECT_EQ(r.peer.flash[129], 0xFF);
  EXPECT_TRUE(r.link_closed);
}

// "BOOTSEL" goes to the device the update is for, pinned by its port and serial number when the update is asked,
// whichever device is in use by then; when that device has gone (or another has taken its port) the update stops,
// names it, and no device is sent anything.
TEST(FirmwareUpdate, BootselGoesOnlyToTheDeviceTheUpdateIsFor) {
  struct Case {
    const char* label;
    bool wheel;
    json opts;
    std::function<void(Rig&)> meanwhile;  // once the update has named its device, before "BOOTSEL"
    std::vector<std::string> ports;       // where "BOOTSEL" went
    std::string error;                    // empty: the device came back in its update mode and was written
  };
  auto unplug = [](const std::string& port, const std::string& now_active) {
    return [=](Rig& r) {
      std::erase_if(r.devices, [&](const FirmwareTarget& d) { return d.port == port; });
      r.active = now_active;
    };
  };
  const std::vector<Case> cases = {
      {"wheel picked, the keyboard in use by the time it restarts", true, {{"aparato", "rueda"}, {"puerto", kWheelPort}},
       [](Rig& r) { r.active = kKeyboardPort; }, {kWheelPort}, ""},
      {"wheel unplugged during the download", true, {{"aparato", "rueda"}, {"puerto", kWheelPort}},
       unplug(kWheelPort, kKeyboardPort), {},
       "La rueda (/dev/ttyACM1) se ha desconectado: la actualización se ha detenido sin tocar ningún otro aparato"},
      {"another device on the wheel's port", true, {{"aparato", "rueda"}, {"puerto", kWheelPort}},
       [](Rig& r) { r.devices[1].serial = "W2"; }, {},
       "La rueda (/dev/ttyACM1) se ha desconectado: la actualización se ha detenido sin tocar ningún otro aparato"},
      {"keyboard unplugged during its automatic download", false, {{"aparato", "teclado"}, {"viaBootsel", true}},
       unplug(kKeyboardPort, kWheelPort), {},
       "El teclado (/dev/ttyACM0) se ha desconectado: la actualización se ha detenido sin tocar ningún otro aparato"},
      {"the wheel asked for while the keyboard is in use, no port named", true, {{"aparato", "rueda"}}, [](Rig&) {}, {},
       "La rueda no está conectada: la actualización se ha detenido sin tocar ningún otro aparato"},
      {"the wheel's bootloader gone before its finish", true, {{"aparato", "rueda"}, {"enEspera", true}},
       [](Rig&) {}, {}, "La rueda ya no está en su cargador: no se ha grabado nada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r;
    if (c.wheel) r.publish("rueda.hex", hex_129());
    else r.publish("fw-4.37.uf2", body_of(1000));
    r.active = c.opts.value("aparato", "") == "rueda" && c.opts.contains("puerto") ? kWheelPort : kKeyboardPort;
    r.after_lookup = [&] { c.meanwhile(r); };
    // A device that got "BOOTSEL" comes back in its update mode.
    r.on_sleep = [&](int) {
      std::lock_guard l(r.m);
      if (r.sent.empty()) return;
      if (c.wheel) r.ports = {{"/dev/ttyACM5", true, 0x2341, 0x0036}};
      else r.drive = r.dir / "drive";
    };
    auto st = r.fw->update(c.opts);
    EXPECT_EQ(r.sent_ports, c.ports);
    if (c.error.empty()) {
      EXPECT_EQ(st["status"], "done") << st.dump();
    } else {
      EXPECT_EQ(st["status"], "error");
      EXPECT_EQ(st["error"], c.error);
      EXPECT_TRUE(r.peer.commands.empty());
      EXPECT_TRUE(r.copies.empty());
    }
  }
}

// An answer the last exchange left in the port (the program ended in the middle of a flash) does not shift the
// next one: the port is emptied before the bootloader is asked who it is, and one that arrives only after
// that makes the question asked once more, the port emptied again.
TEST(FirmwareUpdate, WheelAnswersLeftInThePortAreDropped) {
  const std::vector<std::string> once = {"S", "e", "A", "B", "A", "B", "A", "g", "A", "g", "E"};
  std::vector<std::string> twice = once;
  twice.insert(twice.begin(), "S");
  struct Case {
    const char* label;
    std::vector<std::uint8_t> waiting, late;
    std::vector<std::string> commands;
    int discards;
  } cases[] = {
      {"an accept waiting", {0x0D}, {}, once, 1},
      {"an identification and an accept waiting", {'C', 'A', 'T', 'E', 'R', 'I', 'N', 0x0D}, {}, once, 1},
      {"an accept arriving late", {}, {0x0D}, twice, 2},
      {"one waiting, one late", {0x0D}, {0x0D}, twice, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r;
    r.publish("rueda.hex", hex_129());
    r.ports = {{"/dev/ttyACM0", true, 0x2341, 0x0036}};
    r.leftovers.waiting = c.waiting;
    r.leftovers.late = c.late;
    auto st = r.fw->update({{"aparato", "rueda"}, {"puerto", kWheelPort}});
    EXPECT_EQ(st["status"], "done") << st.dump();
    EXPECT_EQ(r.peer.commands, c.commands);
    EXPECT_EQ(r.leftovers.discards, c.discards);
    for (int i = 0; i < 129; ++i) ASSERT_EQ(r.peer.flash[i], (i * 3) & 0xFF) << i;
    EXPECT_TRUE(r.peer.left);
  }
  // A bootloader that still does not say who it is after the second question is not written.
  Rig r;
  r.publish("rueda.hex", hex_129());
  r.ports = {{"/dev/ttyACM0", true, 0x2341, 0x0036}};
  r.peer.identity = "AVRBOOT";
  r.leftovers.waiting = {0x0D};
  auto st = r.fw->update({{"aparato", "rueda"}, {"puerto", kWheelPort}});
  EXPECT_EQ(st["error"], "/dev/ttyACM0 no es el cargador de la rueda");
  EXPECT_EQ(r.peer.commands, (std::vector<std::string>{"S", "S"}));
}

TEST(FirmwareUpdate, WheelFaults) {
  struct Case {
    const char* label;
    std::function<void(Rig&)> arrange;
    std::string error;
  } cases[] = {
      {"answer 0x3f", [](Rig& r) { r.peer.fault_letter = 'A'; }, "El cargador ha contestado 0x3f en vez de aceptar"},
      {"silence", [](Rig& r) { r.peer.silent_letter = 'e'; }, "El cargador no responde: tiempo de espera agotado"},
      {"wrong read-back", [](Rig& r) { r.peer.corrupt_page = 1; },
       "La comprobación ha fallado en la página 1: vuelve a intentarlo"},
      {"a stranger", [](Rig& r) { r.peer.identity = "AVRBOOT"; }, "/dev/ttyACM0 no es el cargador de la rueda"},
      {"no identity", [](Rig& r) { r.peer.identity = "CAT"; }, "El cargador no se presenta: tiempo de espera agotado"},
      {"cannot open", [](Rig& r) { r.ports = {{"/dev/nope", true, 0x1B4F, 1}}; },
       "No se pudo abrir el cargador (/dev/nope): Permission denied"},
      {"never comes", [](Rig& r) { r.ports = {{"/dev/ttyACM0", true, 0x2341, 0x8036}}; },
       "La rueda no ha entrado en modo de actualización"},
      {"bad hex", [](Rig& r) { r.publish("rueda.hex", ":00000001FF\n"); }, "El .hex no trae datos"},
      {"not text", [](Rig& r) { r.publish("rueda.hex", std::string("\xff\xfe:00", 5)); },
       "No se pudo leer la descarga: el archivo no es texto"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r;
    r.publish("rueda.hex", hex_129());
    r.ports = {{"/dev/ttyACM0", true, 0x2341, 0x0036}};
    c.arrange(r);
    auto st = r.fw->update({{"aparato", "rueda"}, {"puerto", kWheelPort}});
    EXPECT_EQ(st["status"], "error");
    EXPECT_EQ(st["error"], c.error);
    EXPECT_EQ(st["manual"], false);
  }
}

// Shutdown and sleep are held back from the wheel's erase to its "E", or for the copy onto the keyboard's drive,
// and let go however the write ends; nothing is held when no write starts, and an update goes on when the
// system has no lock to give.
TEST(FirmwareWrites, TheLockSpansTheWriteHoweverItEnds) {
  struct Case {
    const char* label;
    bool wheel;
    std::function<void(Rig&)> arrange;
    const char* status;
    std::vector<std::string> inhibitor;
  } cases[] = {
      {"wheel written", true, [](Rig&) {}, "done", {"take:Se está grabando el firmware de la rueda", "release"}},
      {"wheel silent at a page", true, [](Rig& r) { r.peer.silent_letter = 'B'; }, "error",
       {"take:Se está grabando el firmware de la rueda", "release"}},
      {"wheel read back wrong", true, [](Rig& r) { r.peer.corrupt_page = 0; }, "error",
       {"take:Se está grabando el firmware de la rueda", "release"}},
      {"wheel refuses \"E\"", true, [](Rig& r) { r.peer.fault_letter = 'E'; }, "error",
       {"take:Se está grabando el firmware de la rueda", "release"}},
      {"not the wheel's bootloader", true, [](Rig& r) { r.peer.identity = "AVRBOOT"; }, "error", {}},
      {"no lock to give", true, [](Rig& r) { r.inhibitor->offers_none = true; }, "done",
       {"take:Se está grabando el firmware de la rueda"}},
      {"keyboard copied", false, [](Rig&) {}, "done", {"take:Se está grabando el firmware del teclado", "release"}},
      {"keyboard copy cut short", false,
       [](Rig& r) { r.copy_result = CopyResult{CopyOutcome::Failed, "Input/output error", true, false, false}; },
       "error", {"take:Se está grabando el firmware del teclado", "release"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r;
    if (c.wheel) {
      r.publish("rueda.hex", hex_129());
      r.ports = {{"/dev/ttyACM0", true, 0x2341, 0x0036}};
    } else {
      r.publish("fw-4.37.uf2", body_of(1000));
      r.keyboard_waiting();
    }
    // What the bootloader had been told, and whether a write counted, at each take and release.
    std::vector<std::string> seen;
    r.inhibitor->on_entry = [&](const std::string& entry) {
      std::string told;
      for (const auto& cmd : r.peer.commands) told += cmd;
      seen.push_back(entry.substr(0, 4) + " " + told + (r.fw->writing() ? " writing" : ""));
    };
    c.arrange(r);
    auto st = r.fw->update(c.wheel ? json{{"aparato", "rueda"}, {"viaBootsel", true}} : json{{"aparato", "teclado"}, {"enEspera", true}});
    EXPECT_EQ(st["status"], c.status) << st.dump();
    EXPECT_EQ(r.inhibitor->entries(), c.inhibitor);
    EXPECT_EQ(r.inhibitor->locks_held(), 0);
    EXPECT_FALSE(r.fw->writing());
    if (std::string(c.label) == "wheel written") {
      // Taken after the bootloader answered who it is and before the erase, let go after "E".
      EXPECT_EQ(seen, (std::vector<std::string>{"take S writing", "rele SeABABAgAgE writing"}));
    }
  }
}

// The exit's gate: a write under way runs to its end and then lets the exit go; from the gate on no write
// starts, and the update that would write fails before the bootloader is erased.
TEST(FirmwareWrites, TheExitWaitsForTheWriteAndNoNewOneStarts) {
  Rig r;
  r.publish("rueda.hex", hex_129());
  r.ports = {{"/dev/ttyACM0", true, 0x2341, 0x0036}};
  EXPECT_FALSE(r.fw->writing());
  // The first page written: the update stops there until the exit has asked.
  std::mutex gate;
  std::condition_variable cv;
  bool at_page = false, asked = false;
  r.after_peer_write = [&] {
    if (std::count(r.peer.commands.begin(), r.peer.commands.end(), "B") != 1) return;
    std::unique_lock lock(gate);
    at_page = true;
    cv.notify_all();
    cv.wait(lock, [&] { return asked; });
  };
  json first;
  std::thread update([&] { first = r.fw->update({{"aparato", "rueda"}, {"puerto", kWheelPort}}); });
  std::atomic<int> ended{0};
  {
    std::unique_lock lock(gate);
    cv.wait(lock, [&] { return at_page; });
    EXPECT_TRUE(r.fw->writing());
    EXPECT_FALSE(r.fw->close_writes([&] {
      EXPECT_TRUE(r.peer.left);
      EXPECT_EQ(r.inhibitor->locks_held(), 0);
      ++ended;
    }));
    EXPECT_EQ(ended.load(), 0);
    asked = true;
    cv.notify_all();
  }
  update.join();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(first["status"], "done");
  for (int i = 0; i < 129; ++i) ASSERT_EQ(r.peer.flash[i], (i * 3) & 0xFF) << i;

  // Closed: nothing is being written, and a new update does not erase the wheel.
  EXPECT_TRUE(r.fw->close_writes([&] { ++ended; }));
  r.after_peer_write = nullptr;
  r.peer.commands.clear();
  auto second = r.fw->update({{"aparato", "rueda"}, {"puerto", kWheelPort}});
  EXPECT_EQ(second["status"], "error");
  EXPECT_EQ(second["error"], kClosingText);
  EXPECT_EQ(r.peer.commands, std::vector<std::string>{"S"});
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(r.inhibitor->entries().size(), 2u);  // the first update's take and release only
}

// Which drive a keyboard's update writes: the one drive that shows once the keyboard it asked to restart has left the
// serial link. A drive that was there before is another keyboard's, waiting in its own update mode, and is never
// written; a drive that cannot be told to be this keyboard's stops the update with the reason, nothing copied.
TEST(FirmwareUpdate, OnlyTheRestartedKeyboardsOwnDriveIsWritten) {
  const std::string nothing = ": la actualización se ha detenido sin copiar nada";
  struct Case {
    const char* label;
    bool via_bootsel;
    // at each sleep once the update has started waiting (under the rig's lock)
    std::function<void(Rig&, int)> meanwhile;
    std::string error;  // empty: KB1's own drive was written and KB1 came back at 4.37
  };
  const fs::path kb2_drive = "kb2-drive";
  auto other_keyboard_leaves = [](Rig& r) {
    for (auto it = r.devices.begin(); it != r.devices.end(); ++it)
      if (it->port == "/dev/ttyACM3") {
        r.devices.erase(it);
        break;
      }
    r.other_drives.push_back(r.dir / "kb3-drive");
  };
  const std::vector<Case> cases = {
      {"KB2 waits as its drive; KB1's shows after its restart", true,
       [](Rig& r, int n) {
         if (n == 3) r.drive = r.dir / "drive";
       },
       ""},
      {"KB1 put in its update mode by hand beside KB2's drive", false,
       [](Rig& r, int n) {
         if (n == 3) {
           r.leave_serial_locked(kKeyboardPort);
           r.drive = r.dir / "drive";
         }
       },
       ""},
      {"KB1 never shows: KB2's drive is left alone", true, [](Rig&, int) {}, "El teclado (/dev/ttyACM0) no ha aparecido en modo de actualización"},
      {"KB3 leaves serial and shows its drive while KB1 restarts", true,
       [&](Rig& r, int n) {
         if (n == 2) other_keyboard_leaves(r);
         if (n == 4) r.drive = r.dir / "drive";
       },
       "Otro teclado (/dev/ttyACM3) ha dejado la conexión a la vez y no se sabe cuál de ellos es la unidad que ha aparecido" + nothing},
      {"two drives at once", true,
       [](Rig& r, int n) {
         if (n != 2) return;
         r.drive = r.dir / "drive";
         r.other_drives.push_back(r.dir / "stranger");
       },
       "Han aparecido dos unidades de actualización a la vez y no se sabe cuál es la del teclado (/dev/ttyACM0)" + nothing},
      {"a drive while KB1 stays on serial (not replugged)", false,
       [](Rig& r, int n) {
         if (n == 2) r.drive = r.dir / "drive";
       },
       "Ha aparecido una unidad de actualización, pero el teclado (/dev/ttyACM0) sigue conectado: no es la suya" + nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r;
    r.publish("fw-4.37.uf2", body_of(1000));
    r.devices.push_back({"/dev/ttyACM3", "KB3", "DALU_V4", "4.36"});
    fs::create_directories(r.dir / kb2_drive);
    r.other_drives = {r.dir / kb2_drive};  // KB2, waiting since before the update
    r.on_sleep = [&](int n) {
      std::lock_guard l(r.m);
      c.meanwhile(r, n);
    };
    auto st = r.fw->update({{"aparato", "teclado"}, {"viaBootsel", c.via_bootsel}, {"puerto", kKeyboardPort}});
    EXPECT_EQ(r.sent_ports, c.via_bootsel ? std::vector<std::string>{kKeyboardPort} : std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(r.dir / kb2_drive));
    if (c.error.empty()) {
      EXPECT_EQ(st["status"], "done") << st.dump();
      ASSERT_EQ(r.copies.size(), 1u);
      EXPECT_EQ(r.copies[0].second, r.dir / "drive" / "fw-4.37.uf2");
    } else {
      EXPECT_EQ(st["status"], "error");
      EXPECT_EQ(st["error"], c.error);
      EXPECT_TRUE(r.copies.empty());
    }
  }
}

// "done" only once the keyboard the update was for is back on serial reporting the new version; its drive showing
// again instead is a copy cut short. A keyboard waiting in its update mode is written on the drive the page names,
// and is the keyboard that comes back.
TEST(FirmwareUpdate, DoneOnlyOnceTheKeyboardReportsTheNewVersion) {
  struct Case {
    const char* label;
    bool waiting;
    std::function<void(Rig&)> arrange;
    std::string error;
    bool drive_back = false;  // the drive shows again once the copy has made it go
  };
  const std::vector<Case> cases = {
      {"back at 4.37", false, [](Rig&) {}, ""},
      {"back at 4.36", false, [](Rig& r) { r.next_fw = "4.36"; },
       "El teclado ha vuelto con la 4.36, no con la 4.37: no ha tomado el firmware"},
      {"never back", false, [](Rig& r) { r.next_fw = ""; },
       "El firmware se copió, pero el teclado no ha vuelto a conectarse: desenchúfalo, vuelve a enchufarlo y comprueba su versión"},
      {"its drive back (power lost at the end of the copy)", false, [](Rig& r) { r.next_fw = ""; },
       "La copia al teclado se quedó a medias: sigue en modo de actualización; termina la actualización", true},
      {"a waiting keyboard back at 4.37", true, [](Rig&) {}, ""},
      {"a waiting keyboard back at 4.36", true, [](Rig& r) { r.next_fw = "4.36"; },
       "El teclado ha vuelto con la 4.36, no con la 4.37: no ha tomado el firmware"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r;
    r.publish("fw-4.37.uf2", body_of(1000));
    c.arrange(r);
    // A keyboard that never comes back: the copy makes its drive go and nothing joins the serial link.
    const bool never = r.next_fw.empty();
    json opts;
    if (c.waiting) {
      r.keyboard_waiting();
      opts = {{"enEspera", true}, {"unidad", (r.dir / "drive").string()}};
    } else {
      r.on_sleep = [&](int) {
        std::lock_guard l(r.m);
        if (!r.sent.empty() && r.copies.empty()) r.drive = r.dir / "drive";
        if (never) r.restarting.clear();
        if (c.drive_back && !r.copies.empty()) r.drive = r.dir / "drive";
      };
      opts = {{"viaBootsel", true}, {"puerto", kKeyboardPort}};
    }
    auto st = r.fw->update(opts);
    ASSERT_EQ(r.copies.size(), 1u);
    if (c.error.empty()) {
      EXPECT_EQ(st["status"], "done") << st.dump();
      // The port the keyboard came back on: the page judges the install against that keyboard alone.
      EXPECT_EQ(st["puerto"], c.waiting ? "/dev/ttyACM2" : kKeyboardPort);
    } else {
      EXPECT_EQ(st["status"], "error");
      EXPECT_EQ(st["error"], c.error);
    }
  }
}

// With more than one keyboard known every text names the keyboard: by its port, or by its drive when it waits in
// its update mode with no port known. A copy cut short names the keyboard and the way out, and the drive it left
// is told with that keyboard's port from then on.
TEST(FirmwareUpdate, WithTwoKeyboardsEachTextNamesItsKeyboard) {
  Rig r;
  r.publish("fw-4.37.uf2", body_of(1000));
  r.devices.push_back({"/dev/ttyACM3", "KB3", "DALU_V4", "4.36"});
  r.copy_result = CopyResult{CopyOutcome::Quiet, "No such device", true, false, false};
  r.drive_leaves_after_copy = false;
  r.on_sleep = [&](int) {
    std::lock_guard l(r.m);
    if (!r.sent.empty()) r.drive = r.dir / "drive";
  };
  auto st = r.fw->update({{"viaBootsel", true}, {"puerto", kKeyboardPort}});
  EXPECT_EQ(st["error"], "La copia al teclado (/dev/ttyACM0) se quedó a medias: sigue en modo de actualización; termina la actualización");
  r.fw->note_ports({});
  EXPECT_EQ(r.fw->get()["unidades"], json::array({{{"raiz", (r.dir / "drive").string()}, {"puerto", kKeyboardPort}}}));
  EXPECT_EQ(r.fw->get()["teclados"], 2);

  // Another keyboard's drive beside KB3: no port known for it, its drive names it.
  Rig s;
  s.publish("fw-4.37.uf2", body_of(1000));
  s.keyboard_waiting(false);
  s.drive.reset();  // the drive the page named has gone; another one is there
  s.other_drives = {s.dir / "other"};
  st = s.fw->update({{"enEspera", true}, {"unidad", (s.dir / "drive").string()}});
  EXPECT_EQ(st["error"], "El teclado (unidad " + (s.dir / "drive").string() + ") ya no está en modo de actualización: no se ha copiado nada");
}

// "bootloader" follows the device link's listings; an unchanged listing emits nothing.
TEST(FirmwareState, TellsWhetherTheWheelsBootloaderIsListed) {
  Rig r;
  const std::vector<PortListing> with = {{"/dev/ttyACM0", true, 0xCAFE, 0x4004}, {"/dev/ttyACM1", true, 0x2341, 0x0036}};
  const std::vector<PortListing> without = {{"/dev/ttyACM0", true, 0xCAFE, 0x4004}, {"/dev/ttyACM1", true, 0x2341, 0x8036}};
  r.fw->note_ports(without);
  EXPECT_EQ(r.fw->get()["teclados"], 1);  // the first search tells the keyboards known
  r.app->clear();
  r.fw->note_ports(with);
  r.fw->note_ports(with);
  r.fw->note_ports(without);
  std::vector<bool> told;
  for (const auto& e : r.app->events()) told.push_back(e.payload["bootloader"].get<bool>());
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.fw->get()["bootloader"], false);
  // The keyboards' update drives, looked for at each search, are told the same way, whatever else is connected: a
  // keyboard running beside a drive does not make the drive any less a keyboard waiting in its update mode. The
  // keyboards known (on serial and waiting) are counted.
  r.app->clear();
  r.drive = r.dir / "drive";
  r.fw->note_ports(without);
  r.fw->note_ports(without);
  r.drive.reset();
  r.fw->note_ports(without);
  std::vector<json> told_drives;
  for (const auto& e : r.app->events())
    told_drives.push_back({e.payload["unidad"], e.payload["unidades"], e.payload["teclados"]});
  const json waiting = json::array({{{"raiz", (r.dir / "drive").string()}, {"puerto", nullptr}}});
  EXPECT_EQ(told_drives, (std::vector<json>{{true, waiting, 2}, {false, json::array(), 1}}));
}

}  // namespace
}  // namespace teko
