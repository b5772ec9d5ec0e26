#include "src/firmware/firmware.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/firmware_release.hpp"
#include "core/os_error_text.hpp"
#include "core/utf8.hpp"
#include "core/json_bounded.hpp"

namespace teko {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kCancelled = "Actualización cancelada";

bool is_text(const Json& v) { return v.is_string(); }

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The last component of a name, "/" and "\" both separating; empty when there is none.
std::string last_component(const std::string& name) {
  auto cut = name.find_last_of("/\\");
  std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  if (last == "." || last == "..") return {};
  return last;
}

std::string sha256_hex(const std::string& data) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : out) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Writes `data` to `dir`/`name` through a private temporary file and a rename; no symlink is followed.
// 0, or the system's error number.
int save_file(const fs::path& dir, const std::string& name, const std::string& data) {
  fs::path final_path = dir / name;
  fs::path tmp = dir / ("." + name + ".part");
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return e;
  }
  return 0;
}

std::string hex_byte(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

}  // namespace

Json initial_firmware_state() {
  return Json{{"status", "idle"}, {"current", nullptr}, {"latest", nullptr}, {"available", false}, {"percent", 0},
              {"manual", false},  {"error", nullptr},   {"bootloader", false}, {"unidad", false},
              {"unidades", Json::array()}, {"teclados", 0}};
}

class FirmwareUpdater::WriteHold {
 public:
  WriteHold(FirmwareUpdater& u, std::unique_ptr<ShutdownInhibitor::Lock> held) : u_(u), held_(std::move(held)) {}
  ~WriteHold() { u_.end_write(std::move(held_)); }
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

 private:
  FirmwareUpdater& u_;
  std::unique_ptr<ShutdownInhibitor::Lock> held_;
};

std::unique_ptr<FirmwareUpdater::WriteHold> FirmwareUpdater::begin_write(const std::string& why) {
  {
    std::lock_guard lock(m_);
    if (writes_closed_) return nullptr;
    ++writes_;
  }
  std::unique_ptr<ShutdownInhibitor::Lock> held;
  try {
    if (sys_.inhibitor) held = sys_.inhibitor->take(why);
  } catch (const std::exception& e) {
    std::cerr << "[firmware] no se pudo retener el apagado: " << e.what() << std::endl;
  }
  return std::make_unique<WriteHold>(*this, std::move(held));
}

void FirmwareUpdater::end_write(std::unique_ptr<ShutdownInhibitor::Lock> held) {
  held.reset();  // shutdown and sleep may go ahead again
  std::vector<std::function<void()>> ended;
  {
    std::lock_guard lock(m_);
    if (--writes_ == 0) ended.swap(after_writes_);
  }
  for (auto& f : ended) f();
}

bool FirmwareUpdater::close_writes(std::function<void()> ended) {
  std::lock_guard lock(m_);
  writes_closed_ = true;
  if (writes_ == 0) return true;
  if (ended) after_writes_.push_back(std::move(ended));
  return false;
}

bool FirmwareUpdater::writing() const {
  std::lock_guard lock(m_);
  return writes_ > 0;
}

Json FirmwareUpdater::drives_patch() {
  // Every update drive is a keyboard in its update mode, whatever else is connected: off the serial link, without
  // its firmware until an update writes it whole. The keyboards known are those on serial and those waiting so.
  const auto drives = sys_.find_bootsel_drives ? sys_.find_bootsel_drives() : std::vector<fs::path>{};
  int keyboards = static_cast<int>(drives.size());
  if (sys_.list_devices)
    for (const auto& d : sys_.list_devices())
      if (d.device != kWheelModel) ++keyboards;
  Json waiting = Json::array();
  std::lock_guard lock(m_);
  for (const auto& root : drives) {
    Json port = nullptr;
    for (const auto& [owned, owner] : drive_owners_)
      if (owned == root.string()) port = owner;
    waiting.push_back({{"raiz", root.string()}, {"puerto", port}});
  }
  return {{"unidad", !drives.empty()}, {"unidades", waiting}, {"teclados", keyboards}};
}

void FirmwareUpdater::note_ports(const std::vector<PortListing>& ports) {
  Json patch = drives_patch();
  patch["bootloader"] = pick_bootloader_port(ports).has_value();
  {
    std::lock_guard lock(m_);
    bool same = true;
    for (auto& [k, v] : patch.items()) {
      auto it = state_.find(k);
      if (it == state_.end() || *it != v) same = false;
    }
    if (same) return;
  }
  set(patch);
}

// A worker's view of its own update: whether it was cancelled.
struct FirmwareUpdater::Run {
  FirmwareUpdater& u;

  // A check point: none to go on, else the failure.
  std::optional<std::string> checkpoint() {
    if (u.is_cancelled()) return std::string(kCancelled);
    return std::nullopt;
  }
  void patch(const Json& p) { u.set(p); }
};

FirmwareUpdater::FirmwareUpdater(FirmwareSystem system) : sys_(std::move(system)), state_(initial_firmware_state()) {}

void FirmwareUpdater::state_new(std::shared_ptr<App> app) {
  std::lock_guard lock(m_);
  state_ = initial_firmware_state();
  cancel_ = false;
  app_ = std::move(app);
}

void FirmwareUpdater::set_release_sources(const std::vector<std::string>& configured) {
  std::vector<std::string> sources;
  for (const auto& c : configured) sources.push_back(sys_.http ? sys_.http->endpoint(c) : c);
  std::lock_guard lock(m_);
  sys_.release_sources = std::move(sources);
}

Json FirmwareUpdater::get() const {
  std::lock_guard lock(m_);
  return state_;
}

Json FirmwareUpdater::set(const Json& patch) {
  Json copy;
  std::shared_ptr<App> app;
  {
    std::lock_guard lock(m_);
    if (patch.is_object() && state_.is_object())
      for (auto& [k, v] : patch.items()) state_[k] = v;
    copy = state_;
    app = app_;
  }
  if (app) app->emit("firmware:state", copy);
  return copy;
}

Json FirmwareUpdater::patch_unless_busy(const Json& patch, bool* applied, bool starts_check) {
  Json copy;
  std::shared_ptr<App> app;
  {
    std::lock_guard lock(m_);
    if (applied) *applied = false;
    if (busy_locked() || app_installing_) return state_;
    for (auto& [k, v] : patch.items()) state_[k] = v;
    if (applied) *applied = true;
    if (starts_check) ++checks_running_;
    copy = state_;
    app = app_;
  }
  if (app) app->emit("firmware:state", copy);
  return copy;
}

static bool busy_status(const Json& state) {
  auto it = state.find("status");
  if (it == state.end() || !it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  return s == "downloading" || s == "bootsel" || s == "flashing";
}

bool FirmwareUpdater::busy_locked() const { return worker_running_ || busy_status(state_); }

bool FirmwareUpdater::is_busy() const {
  std::lock_guard lock(m_);
  return busy_locked();
}

void FirmwareUpdater::set_cancel(bool on) {
  std::lock_guard lock(m_);
  cancel_ = on;
}

bool FirmwareUpdater::is_cancelled() const {
  std::lock_guard lock(m_);
  return cancel_;
}

bool FirmwareUpdater::claim_for_app_install() {
  std::lock_guard lock(m_);
  if (app_installing_ || busy_locked() || checks_running_ > 0) return false;
  app_installing_ = true;
  return true;
}

void FirmwareUpdater::end_app_install() {
  std::lock_guard lock(m_);
  app_installing_ = false;
}

Json FirmwareUpdater::cancel() {
  std::string status;
  {
    std::lock_guard lock(m_);
    cancel_ = true;
    if (auto it = state_.find("status"); it != state_.end() && it->is_string()) status = it->get<std::string>();
  }
  if (status == "bootsel" || status == "downloading") return set({{"status", "idle"}, {"percent", 0}, {"manual", false}});
  return get();
}

// ------------------------------------------------------------------------------------------ check

Json FirmwareUpdater::check(const Json& opts) {
  auto opt = [&](const char* key) -> const Json* {
    if (!opts.is_object()) return nullptr;
    auto it = opts.find(key);
    return it == opts.end() ? nullptr : &*it;
  };
  const Json* ap = opt("aparato");
  bool wheel = ap && ap->is_string() && ap->get<std::string>() == "rueda";
  std::optional<std::string> max_fw;
  if (const Json* m = opt("maxFw"); m && m->is_string()) max_fw = m->get<std::string>();
  // "currentFw" given is the device's own version, null for one that has none to tell (a wheel waiting in its
  // bootloader): the version stored from an earlier check of some device is used only when none is given.
  Json current = nullptr;
  if (const Json* c = opt("currentFw"); c && (c->is_string() || c->is_null())) {
    current = *c;
  } else {
    Json stored = get()["current"];
    if (stored.is_string()) current = stored;
  }
  // An update under way keeps its state: a check in the middle (after a device came back, say) answers it.
  // So does the application's install: the program is about to restart.
  bool started = false;
  Json st = patch_unless_busy({{"status", "checking"}, {"error", nullptr}, {"current", current}}, &started, true);
  if (!started) return st;
  // Counted from its first patch (made under the same lock) to its last, whatever way it ends.
  struct Counted {
    FirmwareUpdater& u;
    ~Counted() {
      std::lock_guard lock(u.m_);
      --u.checks_running_;
    }
  } counted{*this};

  std::optional<Json> listing;
  std::string last_error = "No se pudo consultar las versiones: no hay fuentes";
  std::vector<std::string> sources;
  {
    std::lock_guard lock(m_);
    sources = sys_.release_sources;
  }
  for (const auto& source : sources) {
    WebRequest req;
    req.url = source;
    req.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "DaluGUI"}};
    req.timeout = 20s;
    req.max_body = kReleaseListingBound;
    auto r = sys_.http->fetch(req);
    std::string failure, detail;
    if (!r.ok()) {
      failure = r.error;
    } else if (r.status >= 400 && r.status <= 599) {
      failure = "estado HTTP " + http_status_text(r.status);
    } else {
      auto parsed = parse_json_bounded(r.body);
      if (auto* doc = std::get_if<Json>(&parsed)) {
        listing = std::move(*doc);
        break;
      }
      failure = "la respuesta no es JSON";
      detail = " (" + std::get<std::string>(parsed) + ")";
    }
    last_error = "No se pudo consultar las versiones: " + failure;
    if (sys_.log) sys_.log("[firmware] " + source + " no responde: " + last_error + detail);
  }
  if (!listing) return patch_unless_busy({{"status", "error"}, {"error", last_error}});

  auto releases = wheel ? select_firmware_releases(*listing, "rueda-fw-v", ".hex", std::nullopt)
                        : select_keyboard_firmware(*listing, max_fw);
  Json latest = releases.empty() ? Json(nullptr) : releases.front().to_json();
  bool available = current.is_string() && !releases.empty() &&
                   compare_versions(releases.front().version, current.get<std::string>()) > 0;
  return patch_unless_busy({{"status", "idle"}, {"latest", latest}, {"available", available}});
}

// ------------------------------------------------------------------------------------------ update

Json FirmwareUpdater::update(const Json& opts) {
  auto opt = [&](const char* key) -> Json {
    if (!opts.is_object()) return nullptr;
    auto it = opts.find(key);
    return it == opts.end() ? Json(nullptr) : *it;
  };
  Json ap = opt("aparato"), vb = opt("viaBootsel"), pt = opt("puerto"), waiting = opt("enEspera");
  const bool wheel = ap.is_string() && ap.get<std::string>() == "rueda";
  const bool via_bootsel = vb.is_boolean() && vb.get<bool>();
  // The device the update is for: the one on the port the page names (the one in use when it names none),
  // pinned by its serial number now; every line of the update goes to it alone. None for a device that waits
  // in its update mode ("enEspera": the wheel in its bootloader, the keyboard as its drive), which is
  // written where it waits and is never sent a line.
  Aim aim;
  aim.waiting = waiting.is_boolean() && waiting.get<bool>();
  aim.port = pt.is_string() ? pt.get<std::string>() : "";
  if (!aim.waiting && sys_.find_device) {
    aim.device = sys_.find_device(aim.port);
    // A device of the other kind is not the one the update is for.
    if (aim.device && (aim.device->device == kWheelModel) != wheel) aim.device.reset();
    if (aim.device) aim.port = aim.device->port;
  }
  if (!wheel) {
    // A keyboard waiting in its update mode is named by its drive (and by its port when a copy of this run was
    // cut short on that drive). With more than one keyboard known, every text of the update names its keyboard.
    if (Json d = opt("unidad"); aim.waiting && d.is_string()) aim.drive = d.get<std::string>();
    const auto drives = sys_.find_bootsel_drives ? sys_.find_bootsel_drives() : std::vector<fs::path>{};
    std::size_t known = drives.size();
    if (sys_.list_devices)
      for (const auto& d : sys_.list_devices())
        if (d.device != kWheelModel) ++known;
    aim.named = known > 1;
    std::lock_guard lock(m_);
    for (const auto& [root, port] : drive_owners_)
      if (aim.waiting && root == aim.drive) aim.port = port;
  }

  // The busy test, the cleared cancel flag and the first patch are one step: a second update never starts
  // between them, nor while a cancelled worker has not ended yet, nor once the application's install has
  // taken the updater.
  std::string name, url;
  std::uint64_t expected = 0;
  std::optional<std::string> digest;
  Json first_patch, after;
  std::shared_ptr<App> app;
  bool started = false;
  {
    std::lock_guard lock(m_);
    if (busy_locked()) return state_;
    cancel_ = false;
    const Json latest = state_.value("latest", Json(nullptr));
    if (latest.is_object() && latest.contains("version") && latest["version"].is_string())
      aim.version = latest["version"].get<std::string>();
    const Json* asset = latest.is_object() && latest.contains("asset") && latest["asset"].is_object()
                            ? &latest["asset"] : nullptr;
    if (app_installing_) {
      first_patch = {{"status", "error"}, {"error", kAppInstallingText}, {"manual", false}};
    } else if (!asset) {
      first_patch = {{"status", "error"}, {"error", "No hay ninguna versión que instalar"}};
    } else {
      name = asset->contains("name") && is_text((*asset)["name"]) ? (*asset)["name"].get<std::string>() : "firmware.uf2";
      url = asset->contains("browser_download_url") && is_text((*asset)["browser_download_url"])
                ? (*asset)["browser_download_url"].get<std::string>() : "";
      if (asset->contains("size")) {
        const Json& s = (*asset)["size"];
        if (s.is_number_unsigned() || (s.is_number_integer() && s.get<std::int64_t>() >= 0)) expected = s.get<std::uint64_t>();
      }
      if (asset->contains("digest") && (*asset)["digest"].is_string()) digest = (*asset)["digest"].get<std::string>();
      const std::string suffix = wheel ? ".hex" : ".uf2";
      std::string lower = ascii_lower(name);
      if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, suffix) != 0) {
        first_patch = {{"status", "error"}, {"error", "Vuelve a comprobar si hay actualización"}, {"manual", false}};
      } else {
        first_patch = {{"status", "downloading"}, {"percent", 0}, {"error", nullptr}};
        started = true;
      }
    }
    for (auto& [k, v] : first_patch.items()) state_[k] = v;
    worker_running_ = started;
    after = state_;
    app = app_;
  }
  if (app) app->emit("firmware:state", after);
  if (!started) return after;

  // The worker counts as running until its last patch is made, whatever way it ends.
  struct Ended {
    FirmwareUpdater& u;
    ~Ended() {
      std::lock_guard lock(u.m_);
      u.worker_running_ = false;
    }
  } ended{*this};
  Run run{*this};
  fs::path saved;
  std::optional<std::string> failure = download(run, name, url, expected, digest, saved);
  std::string back;
  if (!failure) failure = wheel ? flash_wheel(run, saved, aim) : flash_keyboard(run, saved, via_bootsel, aim, back);
  // A keyboard's update ends with the drives as they are now: the one it wrote has gone, one it left is waiting.
  Json last = wheel ? Json::object() : drives_patch();
  if (failure) {
    last.update({{"status", "error"}, {"error", *failure}, {"manual", false}});
  } else {
    // "puerto": the port the keyboard came back on (a keyboard that waited in its update mode had none before).
    last.update({{"status", "done"}, {"percent", 100}, {"available", false}, {"manual", false}});
    if (!wheel) last["puerto"] = back.empty() ? Json(nullptr) : Json(back);
  }
  run.patch(last);
  return get();
}

std::optional<std::string> FirmwareUpdater::download(Run& run, const std::string& name, const std::string& url,
                                                     std::uint64_t expected, const std::optional<std::string>& digest,
                                                     fs::path& saved) {
  std::string data;
  std::uint64_t total = 0;
  std::optional<std::string> failure;
  WebStreamHandler h;
  h.chunk_size = 65536;
  const std::string too_large = "La descarga falló: " + body_too_large_text(kFirmwareFileBound);
  // The most the body may hold: the listing's size when it gives one, else the announced length. A body
  // that goes past it is not the published file, and stops there.
  std::uint64_t most = 0;
  auto incomplete = [](std::uint64_t received, std::uint64_t of) {
    return "La descarga llegó incompleta (" + std::to_string(received) + " de " + std::to_string(of) + " bytes)";
  };
  auto too_long = [](std::uint64_t received, std::uint64_t of) {
    return "La descarga es más larga de lo anunciado (llegaron " + std::to_string(received) + " bytes, se anunciaron " +
           std::to_string(of) + ")";
  };
  h.on_head = [&](long status, std::optional<std::uint64_t> length) {
    if (status < 200 || status > 299) {
      failure = "La descarga falló (" + http_status_text(status) + ")";
      return false;
    }
    total = length ? *length : expected;
    if (total > kFirmwareFileBound) {
      failure = too_large;
      return false;
    }
    most = expected != 0 ? expected : total;
    if (total != 0 && total < most) most = total;
    return true;
  };
  h.on_chunk = [&](std::span<const char> chunk) {
    if (auto stop = run.checkpoint()) {
      failure = *stop;
      return false;
    }
    const std::uint64_t received = data.size() + chunk.size();
    if (most != 0 && received > most) {
      failure = too_long(received, most);
      return false;
    }
    if (received > kFirmwareFileBound) {
      failure = too_large;
      return false;
    }
    data.append(chunk.data(), chunk.size());
    if (total != 0) run.patch({{"percent", received * 100 / total}});  // `most` is at most `total`: 100 at the end
    return true;
  };
  h.should_abort = [&] { return is_cancelled(); };
  WebRequest req;
  req.url = url;
  req.headers = {{"User-Agent", "DaluGUI"}};
  req.stall = sys_.download_stall;  // a slow link finishes; only a silent one fails
  auto r = sys_.http->stream(req, h);
  if (failure) return failure;
  if (!r.ok()) {
    if (auto stop = run.checkpoint()) return stop;
    return "La descarga falló: " + r.error;
  }
  if (auto stop = run.checkpoint()) return stop;  // cancelled while the last piece was on its way
  if (total != 0 && data.size() != total) return incomplete(data.size(), total);
  if (digest && ascii_lower(*digest) != "sha256:" + sha256_hex(data)) return std::string("La descarga no coincide con la publicada");
  std::string file = last_component(name);
  if (file.empty()) return std::string("El nombre de la descarga no es válido");
  std::string dir_error;
  fs::path dir = sys_.download_dir(dir_error);
  if (!dir_error.empty()) return "No se pudo guardar la descarga: " + dir_error;
  if (int e = save_file(dir, file, data); e != 0) {
    if (sys_.log) sys_.log("[firmware] no se pudo guardar " + (dir / file).string() + ": " + std::strerror(e));
    return "No se pudo guardar la descarga: " + os_error_text(e);
  }
  saved = dir / file;
  return std::nullopt;
}

std::optional<std::string> FirmwareUpdater::send_bootsel(const Aim& aim, bool wheel) {
  if (aim.device && sys_.send_to && sys_.send_to(*aim.device, "BOOTSEL")) return std::nullopt;
  const std::string who = wheel ? "La rueda" : "El teclado";
  const std::string where = aim.port.empty() ? "" : " (" + aim.port + ")";
  if (sys_.log) sys_.log("[firmware] " + who + where + " no está: no se envía BOOTSEL a ningún aparato");
  const std::string what = aim.port.empty() ? (wheel ? " no está conectada" : " no está conectado") : " se ha desconectado";
  return who + where + what + ": la actualización se ha detenido sin tocar ningún otro aparato";
}

namespace {

bool holds(const std::vector<fs::path>& drives, const fs::path& root) {
  return std::find(drives.begin(), drives.end(), root) != drives.end();
}

// The keyboards of a device listing (the wheel left aside).
std::vector<FirmwareTarget> keyboards_of(const std::vector<FirmwareTarget>& listed) {
  std::vector<FirmwareTarget> out;
  for (const auto& d : listed)
    if (d.device != kWheelModel) out.push_back(d);
  return out;
}

bool listed_as(const std::vector<FirmwareTarget>& listed, const FirmwareTarget& k) {
  return std::any_of(listed.begin(), listed.end(),
                     [&](const FirmwareTarget& d) { return d.port == k.port && d.serial == k.serial; });
}

}  // namespace

std::string FirmwareUpdater::keyboard_words(const Aim& aim) const {
  if (!aim.named) return "";
  if (!aim.port.empty()) return " (" + aim.port + ")";
  if (!aim.drive.empty()) return " (unidad " + aim.drive + ")";
  return "";
}

std::optional<std::string> FirmwareUpdater::await_own_drive(Run& run, const Aim& aim, const std::vector<fs::path>& before,
                                                            const std::vector<FirmwareTarget>& listed, fs::path& drive) {
  const std::string who = "El teclado" + keyboard_words(aim);
  const std::string nothing = ": la actualización se ha detenido sin copiar nada";
  const auto was_there = keyboards_of(listed);
  const auto deadline = sys_.now() + 90s;
  // A drive is the keyboard's when it is the one drive that was not there before the keyboard was asked to
  // restart, and the keyboard (when the update knows it) is the one keyboard that has left the serial link
  // since. It has to read so on two looks in a row: a keyboard's drive may show a moment before the link
  // notices its port has gone.
  std::optional<fs::path> seen;
  int unclaimed = 0;  // looks in a row with a new drive while the keyboard is still on serial
  while (true) {
    if (sys_.now() > deadline) return who + " no ha aparecido en modo de actualización";
    if (auto stop = run.checkpoint()) return stop;
    if (sys_.mount_bootsel_drive) sys_.mount_bootsel_drive();
    std::vector<fs::path> fresh;
    for (const auto& root : sys_.find_bootsel_drives())
      if (!holds(before, root)) fresh.push_back(root);
    if (fresh.size() > 1)
      return "Han aparecido dos unidades de actualización a la vez y no se sabe cuál es la del teclado" +
             keyboard_words(aim) + nothing;
    if (fresh.empty()) {
      seen.reset();
      unclaimed = 0;
    } else {
      const auto now_listed = sys_.list_devices ? sys_.list_devices() : std::vector<FirmwareTarget>{};
      std::string others;
      for (const auto& k : was_there) {
        if (aim.device && k.port == aim.device->port && k.serial == aim.device->serial) continue;
        if (!listed_as(now_listed, k)) others += (others.empty() ? "" : ", ") + k.port;
      }
      if (!others.empty())
        return "Otro teclado (" + others + ") ha dejado la conexión a la vez y no se sabe cuál de ellos es la unidad " +
               "que ha aparecido" + nothing;
      const bool left = !aim.device || !listed_as(now_listed, *aim.device);
      if (!left) {
        seen.reset();
        if (++unclaimed >= 5)
          return "Ha aparecido una unidad de actualización, pero el teclado" + keyboard_words(aim) +
                 " sigue conectado: no es la suya" + nothing;
      } else if (seen && *seen == fresh.front()) {
        drive = fresh.front();
        return std::nullopt;
      } else {
        seen = fresh.front();
        unclaimed = 0;
      }
    }
    sys_.sleep(400ms);
  }
}

std::string FirmwareUpdater::copy_cut(const Aim& aim, const fs::path& drive) {
  if (!aim.port.empty()) {
    std::lock_guard lock(m_);
    std::erase_if(drive_owners_, [&](const auto& o) { return o.first == drive.string(); });
    drive_owners_.emplace_back(drive.string(), aim.port);
  }
  return "La copia al teclado" + keyboard_words(aim) + " se quedó a medias: sigue en modo de actualización; termina la actualización";
}

std::optional<std::string> FirmwareUpdater::await_new_version(const Aim& aim, const fs::path& drive,
                                                              const std::vector<FirmwareTarget>& listed_before,
                                                              std::string& back) {
  const std::string who = "El teclado" + keyboard_words(aim);
  const auto before = keyboards_of(listed_before);
  // The keyboard the update was for: the one it restarted (by its serial number), or for a keyboard that waited
  // in its update mode, a keyboard that was not on serial before the copy.
  auto is_it = [&](const FirmwareTarget& d) {
    if (d.device == kWheelModel) return false;
    if (aim.device) return d.serial == aim.device->serial;
    return !std::any_of(before.begin(), before.end(), [&](const FirmwareTarget& b) { return b.serial == d.serial; });
  };
  const auto deadline = sys_.now() + 45s;
  while (true) {
    // Its drive back instead (its power lost during the copy, say): it is waiting in its update mode again.
    if (holds(sys_.find_bootsel_drives(), drive)) return copy_cut(aim, drive);
    const auto listed = sys_.list_devices ? sys_.list_devices() : std::vector<FirmwareTarget>{};
    for (const auto& d : listed) {
      if (!is_it(d)) continue;
      if (aim.version.empty() || d.fw == aim.version) {
        back = d.port;
        return std::nullopt;
      }
      return who + " ha vuelto con la " + (d.fw.empty() ? std::string("?") : d.fw) + ", no con la " + aim.version +
             ": no ha tomado el firmware";
    }
    if (sys_.now() > deadline)
      return "El firmware se copió, pero el teclado" + keyboard_words(aim) +
             " no ha vuelto a conectarse: desenchúfalo, vuelve a enchufarlo y comprueba su versión";
    sys_.sleep(500ms);
  }
}

std::optional<std::string> FirmwareUpdater::flash_keyboard(Run& run, const fs::path& saved, bool via_bootsel, const Aim& aim,
                                                           std::string& back) {
  const std::string sfx = keyboard_words(aim);
  const std::string who = "El teclado" + sfx;
  const auto drives_before = sys_.find_bootsel_drives();
  fs::path drive;
  if (aim.waiting) {
    // A keyboard waiting in its update mode is written on the drive the page named (the only one there when it
    // names none), and nowhere else.
    if (aim.drive.empty() && drives_before.size() > 1)
      return std::string("Hay más de un teclado en modo de actualización: elige cuál terminar; no se ha copiado nada");
    if (aim.drive.empty() && !drives_before.empty()) drive = drives_before.front();
    else if (!aim.drive.empty() && holds(drives_before, aim.drive)) drive = aim.drive;
    if (drive.empty()) return who + " ya no está en modo de actualización: no se ha copiado nada";
  } else {
    // A drive that is there before the keyboard is asked to restart belongs to another keyboard, waiting in its
    // own update mode: it is never this update's.
    const auto listed = sys_.list_devices ? sys_.list_devices() : std::vector<FirmwareTarget>{};
    if (auto stop = run.checkpoint()) return stop;
    if (via_bootsel)
      if (auto gone = send_bootsel(aim, false)) return gone;
    run.patch({{"status", "bootsel"}, {"manual", !via_bootsel}});
    if (auto failure = await_own_drive(run, aim, drives_before, listed, drive)) return failure;
  }
  if (auto stop = run.checkpoint()) return stop;
  run.patch({{"status", "flashing"}, {"percent", 100}});
  const auto listed_before_copy = sys_.list_devices ? sys_.list_devices() : std::vector<FirmwareTarget>{};
  fs::path dest = drive / saved.filename();
  CopyResult copied;
  {
    auto hold = begin_write("Se está grabando el firmware del teclado");
    if (!hold) return std::string(kClosingText);
    copied = sys_.copy_file(saved, dest);
  }
  if (copied.outcome == CopyOutcome::Failed)
    std::cerr << "[firmware] fallo copiando a " << dest.string() << ": " << copied.error << std::endl;
  const bool wrote_nothing = copied.outcome != CopyOutcome::Done && !copied.opened;
  // A copy that stopped short is never the keyboard's new firmware, whether or not the drive goes away; the
  // drive, there now or when the keyboard is back in its update mode, is named as this keyboard's.
  if (copied.outcome != CopyOutcome::Done && copied.opened && !copied.whole) {
    if (sys_.log) sys_.log("[firmware] copia incompleta en " + dest.string() + ": " + copied.error);
    std::string cut = copy_cut(aim, drive);
    return copied.no_space ? "El firmware no cabe en la unidad del teclado" + sfx + ": vuelve a intentarlo" : cut;
  }
  for (int look = 1;; ++look) {
    if (!holds(sys_.find_bootsel_drives(), drive)) {
      if (wrote_nothing) return who + " se reinició antes de recibir el firmware: vuelve a intentarlo";
      std::lock_guard lock(m_);
      std::erase_if(drive_owners_, [&](const auto& o) { return o.first == drive.string(); });
      break;
    }
    sys_.sleep(500ms);
    if (look == 20) return who + " sigue en modo de carga: desenchúfalo y vuelve a intentarlo";
  }
  return await_new_version(aim, drive, listed_before_copy, back);
}

std::optional<std::string> FirmwareUpdater::flash_wheel(Run& run, const fs::path& saved, const Aim& aim) {
  std::string text;
  {
    std::ifstream in(saved, std::ios::binary);
    if (!in) return "No se pudo leer la descarga: " + os_error_text(errno);
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    if (!is_valid_utf8(text)) return std::string("No se pudo leer la descarga: el archivo no es texto");
  }
  auto parsed = parse_hex(text);
  if (auto* e = std::get_if<std::string>(&parsed)) return *e;
  const FlashImage& image = std::get<FlashImage>(parsed);

  auto find_port = [&]() -> std::optional<std::string> {
    auto ports = sys_.list_ports();
    if (!ports) return std::nullopt;
    return pick_bootloader_port(*ports);
  };
  auto port = find_port();
  if (!port && aim.waiting) return std::string("La rueda ya no está en su cargador: no se ha grabado nada");
  if (!port) {
    if (auto stop = run.checkpoint()) return stop;
    if (auto gone = send_bootsel(aim, true)) return gone;
    run.patch({{"status", "bootsel"}, {"manual", false}});
    const auto deadline = sys_.now() + 7s;
    while (true) {
      if (sys_.now() > deadline) return std::string("La rueda no ha entrado en modo de actualización");
      if (auto stop = run.checkpoint()) return stop;
      if ((port = find_port())) break;
      sys_.sleep(100ms);
    }
  }
  if (auto stop = run.checkpoint()) return stop;
  run.patch({{"status", "flashing"}, {"percent", 0}});

  std::string open_error;
  auto link = sys_.open_bootloader(*port, open_error);
  if (!link) return "No se pudo abrir el cargador (" + *port + "): " + open_error;
  struct Closer {
    BootloaderLink* l;
    ~Closer() { l->close(); }
  } closer{link.get()};

  auto command = [&](const std::vector<std::uint8_t>& bytes) -> std::optional<std::string> {
    if (std::string e = link->write(bytes); !e.empty()) return "El cargador no responde: " + e;
    std::vector<std::uint8_t> answer;
    if (std::string e = link->read(1, answer); !e.empty()) return "El cargador no responde: " + e;
    if (answer[0] != 0x0D) return "El cargador ha contestado " + hex_byte(answer[0]) + " en vez de aceptar";
    return std::nullopt;
  };

  // An answer left unread in the port (a flash cut short by the program's end leaves one) would shift every
  // answer that follows: the port is emptied before the bootloader is asked who it is. One that arrives only
  // after that shows as a wrong identification, and the port is emptied and asked once more.
  std::optional<std::string> not_identified;
  for (int attempt = 0; attempt < 2; ++attempt) {
    link->discard_input();
    if (std::string e = link->write({'S'}); !e.empty()) return e;
    std::vector<std::uint8_t> id;
    if (std::string e = link->read(7, id); !e.empty()) {
      not_identified = "El cargador no se presenta: " + e;
    } else if (std::string(id.begin(), id.end()) != "CATERIN") {
      not_identified = *port + " no es el cargador de la rueda";
    } else {
      not_identified.reset();
      break;
    }
  }
  if (not_identified) return not_identified;
  // From the erase on the wheel has no firmware until its last page is written: the exit waits for the end
  // and shutdown is held back.
  auto hold = begin_write("Se está grabando el firmware de la rueda");
  if (!hold) return std::string(kClosingText);
  if (auto e = command({'e'})) return e;

  auto pages = image_pages(image);
  const std::size_t n = pages.size();
  for (std::size_t j = 0; j < n; ++j) {
    const FlashPage& page = pages[n - 1 - j];
    if (auto e = command(caterina_address_command(page.word_address))) return e;
    if (auto e = command(caterina_block_command(page))) return e;
    run.patch({{"percent", j * 100 / (2 * n)}});
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (auto e = command(caterina_address_command(pages[i].word_address))) return e;
    if (std::string e = link->write(caterina_read_command()); !e.empty()) return e;
    std::vector<std::uint8_t> back;
    if (std::string e = link->read(kFlashPageSize, back); !e.empty()) return "No se pudo comprobar lo grabado: " + e;
    if (!std::equal(back.begin(), back.end(), pages[i].data.begin()))
      return "La comprobación ha fallado en la página " + std::to_string(i) + ": vuelve a intentarlo";
    run.patch({{"percent", (n + i) * 100 / (2 * n)}});
  }
  if (auto e = command({'E'})) return e;
  return std::nullopt;
}

}  // namespace teko
