/*
 * Opens the listed ports of the device vendor, one worker per port, and picks one identified
 * device as the active one. search_step scans, opens ports and hands back their workers; a
 * worker's pass feeds elapsed time and received lines to its state machine and carries out the
 * actions that come back. Commands touch no port themselves: they put bytes in a PortLink's queue
 * and call its wake, and the worker writes them. Serie is shared by all threads under its mutex,
 * taken before a PortLink's. Call start before search_begin and the steps, since it clears the
 * port list and sets the event handle.
 */
#include "src/serial/device_link.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/macro_sets.hpp"

namespace teko {

namespace {

class SteadySerialClock final : public SerialClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
};

// Joins the pieces of a message.
template <typename... Parts>
std::string cat(const Parts&... parts) {
  // The fold appends the parts from left to right. Each must convert to string_view, so numbers go
  // through std::to_string first.
  std::string s;
  (s.append(std::string_view(parts)), ...);
  return s;
}

// A diagnostic line for the standard error stream only, written in one piece.
void print_err(const std::string& line) {
  std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Answers 0 when `now` is not later than `then`; a negative count cast to unsigned would come out
// as a huge wait. Fractions are cut, so 1999.9 ms gives 1999.
std::uint64_t whole_ms_since(SerialClock::time_point now, SerialClock::time_point then) {
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

// A null that already has the json type, so it can be the other arm of a conditional whose first
// arm is a json value.
const nlohmann::json kNone = nullptr;
constexpr std::string_view kMirrorLine = "MIRROR:1\n";

// Only the string "1" counts: a missing key or a number 1 answers false.
bool mirrors(const nlohmann::json& info) {
  auto it = info.find("mirror");
  return it != info.end() && it->is_string() && it->get_ref<const std::string&>() == "1";
}

}  // namespace

std::shared_ptr<SerialClock> steady_serial_clock() { return std::make_shared<SteadySerialClock>(); }

std::vector<std::pair<std::string, std::string>> keep_device_ports(const std::vector<ListedPort>& listed) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : listed) {
    // An empty `vid` compares unequal to the constant, so a port without a vendor id is left out
    // too.
    if (!p.usb || p.vid != kDeviceVendorId) continue;
    // An empty serial counts as none and the port name takes its place, which keeps two devices
    // without serials apart.
    out.emplace_back(p.name, p.serial && !p.serial->empty() ? *p.serial : p.name);
  }
  return out;
}

// ---- DeviceLink ------------------------------------------------------------------------------------

DeviceLink::DeviceLink(DeviceLinkOptions options)
    : options_(std::move(options)),
      system_(options_.system),
      clock_(options_.clock ? options_.clock : steady_serial_clock()) {
  serie_.lost_at = clock_->now();
}

void DeviceLink::start(std::shared_ptr<App> app, MacroLineHooks hooks) {
  // Read before the lock is taken, so loading the configuration holds up nobody who waits for
  // serie_. Workers later read app_ and hooks_ without a lock, so no worker may be running yet.
  auto preferred = preferred_keyboard(config_load());
  std::lock_guard lock(serie_.mutex);
  app_ = std::move(app);
  hooks_ = std::move(hooks);
  serie_.ports.clear();
  serie_.active.reset();
  serie_.preferred = std::move(preferred);
  serie_.lost_at = clock_->now();
  serie_.active_is_fallback = false;
  serie_.rescan = false;
}

// Several callers hold serie_.mutex here. The mutex is not recursive, so a handler must not call
// back, on the same thread, into a command that locks it.
void DeviceLink::emit(const std::string& event, const nlohmann::json& payload) {
  if (app_) app_->emit(event, payload);
}

void DeviceLink::search_begin() {
  emit("serial:searching", kNone);
  // Makes the first search_step scan at once instead of after a full period.
  next_scan_ = clock_->now();
}

std::vector<std::shared_ptr<PortWorker>> DeviceLink::search_step() {
  std::vector<std::shared_ptr<PortWorker>> opened;
  const auto now = clock_->now();
  bool rescan;
  {
    std::lock_guard lock(serie_.mutex);
    // Takes the request and clears it under one lock; a reconnect that comes later stays set for
    // the next step.
    rescan = std::exchange(serie_.rescan, false);
  }
  if (rescan || now >= next_scan_) {
    // The period counts from the start of this step, however long the opens take: a scan begun at
    // 10 s makes the next one due at 13 s.
    next_scan_ = now + kScanPeriod;
    std::vector<std::string> denied;
    auto listed = system_->list_ports();
    if (listed && options_.on_listing) options_.on_listing(listed.value());
    // A failed listing counts as an empty one: nothing is opened, and ports already open stay with
    // their workers.
    for (auto& [name, serial] : keep_device_ports(listed ? listed.value() : std::vector<ListedPort>{})) {
      if (stopping_) break;
      {
        // Held for the lookup only, so that commands and workers do not wait while a port is being
        // opened.
        std::lock_guard lock(serie_.mutex);
        bool open = false;
        for (const auto& e : serie_.ports) open = open || e.name == name;
        if (open) continue;
      }
      bool refused = false;
      auto opened_port = system_->open(name, refused);
      std::unique_ptr<SerialPort> port;
      std::string error = opened_port.error();
      if (opened_port) {
        port = std::move(opened_port).value();
        // A port whose control lines cannot be set is closed and counts as not opened. It gets no
        // entry in the port list, so the next scan tries it again.
        Result<> lines = port->set_dtr(true);
        if (lines) lines = port->set_rts(true);
        if (!lines) {
          error = lines.error();
          port->close();
          port.reset();
        }
      }
      if (!port) {
        print_err(cat("[serie] no se pudo abrir ", name, ": ", error));
        if (refused) denied.push_back(name);
        continue;
      }
      print_err(cat("[serie] probando ", name));
      auto link = std::make_shared<PortLink>();
      {
        std::lock_guard lock(serie_.mutex);
        // From here on scans skip this name. Only the worker's finish takes the entry out, so the
        // caller has to run each worker it is given.
        serie_.ports.push_back(PortEntry{name, serial, link});
      }
      opened.push_back(std::make_shared<PortWorker>(shared_from_this(), name, serial, link, std::move(port)));
    }
    // A device found but refused for want of permission is the user's to mend: the page is told at every scan
    // while it lasts (a page that starts later hears of it too), and once more when it is over.
    if (!denied.empty() || !denied_.empty()) {
      // Example: a scan that is refused ttyACM0 sends a list with it, the next one that opens it
      // sends an empty list, and the one after that sends nothing.
      emit("serial:denied", {{"ports", denied}, {"rule", options_.udev_rule.empty() ? kNone : nlohmann::json(options_.udev_rule)}});
    }
    denied_ = std::move(denied);
  }
  {
    std::lock_guard lock(serie_.mutex);
    // Runs at every step, not just at scans, because devices identify themselves and the time
    // since the last loss grows between scans.
    activation_step_locked();
  }
  return opened;
}

void DeviceLink::activation_step_locked() {
  // A device that is no fallback keeps its place. A fallback is weighed again at each step, so the
  // remembered keyboard can take over when it identifies itself.
  if (serie_.active && !serie_.active_is_fallback) return;
  std::vector<std::pair<std::string, std::string>> identified;
  for (const auto& e : serie_.ports) {
    std::lock_guard l(e.link->mutex);
    if (e.link->identified) identified.emplace_back(e.name, e.serial);
  }
  std::vector<std::string> serials;
  // `serials` keeps the order of `identified`, so the index choose_port answers fits both lists.
  for (const auto& i : identified) serials.push_back(i.second);
  auto i = choose_port(serials, serie_.preferred, whole_ms_since(clock_->now(), serie_.lost_at));
  if (!i) return;
  const auto& [name, serial] = identified[*i];
  // Example: with A preferred and B chosen this is false, and B becomes a fallback. Once A is
  // chosen it is true and the name differs from the active one, so the second branch switches to
  // A.
  const bool remember = !serie_.preferred || serial == *serie_.preferred;
  if (!serie_.active) {
    activate_port_locked(name, remember);
  } else if (remember && name != *serie_.active) {
    activate_port_locked(name, true);
  }
}

bool DeviceLink::activate_port_locked(const std::string& name, bool remember) {
  PortEntry* entry = nullptr;
  for (auto& e : serie_.ports)
    if (e.name == name) entry = &e;
  // This check and the one for the information come before the first change, so a false answer
  // leaves the former device active.
  if (!entry) return false;
  std::optional<nlohmann::json> info;
  {
    std::lock_guard l(entry->link->mutex);
    if (entry->link->identified) info = entry->link->info;
  }
  if (!info) return false;
  const std::string serial = entry->serial;

  // The device that loses its place stays open and identified. If it mirrors, it gets the same
  // line that on_identified queues for a mirroring device that is not active.
  if (auto previous = std::exchange(serie_.active, std::nullopt)) {
    for (auto& e : serie_.ports) {
      if (e.name != *previous) continue;
      std::lock_guard l(e.link->mutex);
      if (e.link->info && mirrors(*e.link->info)) {
        e.link->queue.emplace_back(kMirrorLine);
        if (e.link->wake) e.link->wake();
      }
    }
    emit("serial:disconnected", kNone);
  }
  save_keyboard_change(serial);
  append_log(cat("[serie] ACTIVO: ", log_safe(name), " (", log_safe(serial), ")"));
  // A fallback leaves `preferred` as it was; otherwise the activation step could no longer tell
  // which keyboard to go back to.
  if (remember) serie_.preferred = serial;
  serie_.active_is_fallback = !remember;
  serie_.active = name;
  emit("serial:connected", *info);
  emit("serial:devices", device_list_locked());
  return true;
}

// Locks each link in turn, so the caller must hold serie_.mutex and no PortLink mutex. Ports still
// being probed are left out.
nlohmann::json DeviceLink::device_list_locked() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : serie_.ports) {
    std::lock_guard l(e.link->mutex);
    if (!e.link->identified || !e.link->info) continue;
    const auto& info = *e.link->info;
    list.push_back({{"port", e.name},
                    {"serial", e.serial},
                    {"fw", info.contains("fw") ? info["fw"] : kNone},
                    {"device", info.contains("device") ? info["device"] : kNone},
                    {"active", serie_.active == e.name}});
  }
  return list;
}

// The shared pointer keeps the link alive after the lock is gone, even if the worker's finish
// removes the entry meanwhile.
std::shared_ptr<PortLink> DeviceLink::active_port_link() {
  std::lock_guard lock(serie_.mutex);
  if (!serie_.active) return nullptr;
  for (const auto& e : serie_.ports)
    if (e.name == *serie_.active) return e.link;
  return nullptr;
}

void DeviceLink::stop() {
  // Set before the wakes, so a worker woken from its read finds it true at its next pass.
  stopping_ = true;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(serie_.mutex);
    for (const auto& e : serie_.ports) {
      std::lock_guard l(e.link->mutex);
      if (e.link->wake) wakes.push_back(e.link->wake);
    }
  }
  for (auto& wake : wakes) wake();
}

bool DeviceLink::send(const std::string& cmd) { return queue_line(active_port_link(), cmd); }

// Queues one line on the link of an identified device, its line end added, and wakes its thread.
bool DeviceLink::queue_line(const std::shared_ptr<PortLink>& link, const std::string& cmd) {
  if (!link) return false;
  std::function<void()> wake;
  {
    std::lock_guard l(link->mutex);
    if (!link->identified) return false;
    // "X" and "X\n" both queue "X\n", so the device never gets a second, empty line.
    link->queue.push_back(cmd.ends_with('\n') ? cmd : cmd + "\n");
    wake = link->wake;
  }
  if (wake) wake();
  return true;
}

bool DeviceLink::send_to(const std::string& port, const std::string& serial, const std::string& cmd) {
  std::shared_ptr<PortLink> link;
  {
    std::lock_guard lock(serie_.mutex);
    // Both must match, because a port name can pass to another device after a replug.
    for (const auto& e : serie_.ports)
      if (e.name == port && e.serial == serial) link = e.link;
  }
  return queue_line(link, cmd);
}

bool DeviceLink::send_bytes(std::span<const std::uint8_t> bytes) {
  auto link = active_port_link();
  if (!link) return false;
  const auto now = clock_->now();
  std::function<void()> wake;
  {
    std::lock_guard l(link->mutex);
    if (!link->identified) return false;
    link->queue.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Each call moves the window on: calls at 0 and 1000 ms keep the worker's reads at 1 ms or
    // less until 2500 ms. The bytes themselves are queued as they are, with no line end added.
    link->fast_until = now + kFastPollWindow;
    wake = link->wake;
  }
  if (wake) wake();
  return true;
}

nlohmann::json DeviceLink::get_info() {
  auto link = active_port_link();
  if (!link) return kNone;
  std::lock_guard l(link->mutex);
  return link->info ? *link->info : kNone;
}

std::string DeviceLink::get_status() {
  auto link = active_port_link();
  if (!link) return "searching";
  std::lock_guard l(link->mutex);
  return link->identified ? "connected" : "searching";
}

bool DeviceLink::reconnect() {
  auto link = active_port_link();
  if (link) {
    std::function<void()> wake;
    {
      std::lock_guard l(link->mutex);
      // Only a request: the worker closes its own port at its next pass. A scan that comes before
      // the worker's finish still finds the name listed and skips it.
      link->release = true;
      wake = link->wake;
    }
    if (wake) wake();
  }
  std::lock_guard lock(serie_.mutex);
  serie_.rescan = true;
  return true;
}

nlohmann::json DeviceLink::list_devices() {
  std::lock_guard lock(serie_.mutex);
  return device_list_locked();
}

bool DeviceLink::select_device(const std::string& port) {
  std::lock_guard lock(serie_.mutex);
  // With no active device the comparison is also unequal, so the port is activated and remembered.
  if (serie_.active != port) return activate_port_locked(port, true);
  // Chosen while it stands in for the remembered keyboard: it is the remembered one now, and stays when the
  // other comes back.
  if (serie_.active_is_fallback) {
    for (const auto& e : serie_.ports)
      if (e.name == port) serie_.preferred = e.serial;
    serie_.active_is_fallback = false;
  }
  return true;
}

bool DeviceLink::refresh_mirror(const std::string& port) {
  std::lock_guard lock(serie_.mutex);
  for (const auto& e : serie_.ports) {
    if (e.name != port) continue;
    std::lock_guard l(e.link->mutex);
    if (!e.link->identified || !e.link->info || !mirrors(*e.link->info)) return false;
    e.link->queue.emplace_back(kMirrorLine);
    if (e.link->wake) e.link->wake();
    return true;
  }
  return false;
}

// ---- PortWorker ------------------------------------------------------------------------------------

PortWorker::PortWorker(std::shared_ptr<DeviceLink> link, std::string name, std::string serial,
                       std::shared_ptr<PortLink> port_link, std::unique_ptr<SerialPort> port)
    : dl_(std::move(link)),
      name_(std::move(name)),
      serial_(std::move(serial)),
      link_(std::move(port_link)),
      port_(std::move(port)),
      meter_(dl_->clock().now()) {
  {
    std::lock_guard l(link_->mutex);
    link_->wake = port_->waker();
  }
  // Bytes the machine asks for here only go into outgoing_; the first pass writes them.
  apply(serie_start_probe(machine_));
}

void PortWorker::close_port() {
  if (port_) {
    port_->close();
    port_.reset();
  }
}

bool PortWorker::pass() {
  if (!port_) return false;
  if (dl_->stopping()) {
    // The machine is not reset on this path, so stopping sends no notices of a lost device.
    close_port();
    return false;
  }
  const auto now = dl_->clock().now();
  if (auto elapsed = meter_.advance(now); elapsed > 0) apply(serie_tick(machine_, elapsed));
  if (!port_) return false;  // the machine gave the port up

  bool release;
  {
    std::lock_guard l(link_->mutex);
    release = std::exchange(link_->release, false);
  }
  if (release) {
    // Closed before the reset, so a write among the reset's actions finds no port and is dropped
    // in apply.
    close_port();
    apply(serie_reset(machine_));
    return false;
  }

  int poll_ms = read_wait_ms();
  {
    // The queue moves into the worker's own buffer under the lock, and the write runs without it,
    // so a slow port does not block the commands.
    std::lock_guard l(link_->mutex);
    while (!link_->queue.empty()) {
      queue_out(link_->queue.front());
      link_->queue.pop_front();
    }
    if (link_->fast_until && now < *link_->fast_until) poll_ms = std::min(poll_ms, kFastReadTimeoutMs);
  }

  while (!outgoing_.empty()) {
    IoResult r = port_->write(outgoing_, kWriteTimeoutMs);
    if (r.kind == IoKind::Ok) {
      if (r.n == 0) break;
      written_out(r.n);
    } else if (r.kind == IoKind::Timeout) {
      // A time-out costs one item, not the port: the items behind it stay in outgoing_ and are
      // tried at the next pass.
      append_log(cat("[serie] ", log_safe(name_), " no traga: se abandona un comando (", r.error, ")"));
      drop_oldest_out();
      break;
    } else {
      append_log(cat("[serie] ", log_safe(name_), " CAIDA por error de ESCRITURA: ", r.error));
      close_port();
      apply(serie_reset(machine_));
      return false;
    }
  }

  // Bytes the port did not take yet are tried again soon.
  if (!outgoing_.empty()) poll_ms = std::min(poll_ms, kWriteRetryMs);
  char buf[kReadSize];
  IoResult r = port_->read(buf, sizeof buf, poll_ms);
  if (r.kind == IoKind::Error) {
    append_log(cat("[serie] ", log_safe(name_), " CAIDA por error de LECTURA: ", r.error));
    close_port();
    apply(serie_reset(machine_));
    return false;
  }
  if (r.kind == IoKind::Ok && r.n > 0) {
    // Noted before feed, so a line too long for several reads is not reported again while its rest
    // is being discarded.
    const bool was_discarding = framer_.discarding();
    auto lines = framer_.feed(std::string_view(buf, r.n));
    if (auto dropped = framer_.take_dropped(); dropped > 0 && !was_discarding)
      print_err(cat("[serie] ", name_, ": línea sin fin de más de ", std::to_string(LineFramer::kDefaultMaxTail),
                    " bytes; se descarta hasta el siguiente fin de línea"));
    for (const auto& line : lines) {
      // Acted on for any port, active or not, and the line still goes to the machine below.
      if (line == "GAME:OPEN" && dl_->app_) {
        const auto& exists = dl_->options_.main_window_exists;
        if (!exists || !exists()) dl_->app_->show_main_window();
      }
      apply(serie_on_line(machine_, line));
      // A line can make the machine give the port up; the remaining lines of this read are then
      // dropped.
      if (!port_) return false;
    }
  }
  return true;
}

int PortWorker::read_wait_ms() const {
  const auto due = serie_next_deadline(machine_);
  if (!due) return kMaxReadWaitMs;
  // Clamped in 64 bits before the cast, so a far deadline cannot overflow int: 0 gives 1 ms, 40
  // gives 40, 5000 gives 1000.
  return static_cast<int>(std::clamp<std::uint64_t>(*due, 1, kMaxReadWaitMs));
}

void PortWorker::finish() {
  // Closed before the entry goes; otherwise a scan could try to open a port this worker still
  // holds.
  close_port();
  auto& serie = dl_->serie();
  std::lock_guard lock(serie.mutex);
  std::erase_if(serie.ports, [&](const PortEntry& e) { return e.name == name_; });
}

void PortWorker::queue_out(const std::string& item) {
  // The lengths in outgoing_items_ add up to the size of outgoing_, with no zero among them;
  // written_out and drop_oldest_out rely on it.
  if (item.empty()) return;
  outgoing_ += item;
  outgoing_items_.push_back(item.size());
}

void PortWorker::written_out(std::size_t n) {
  outgoing_.erase(0, n);
  // Example: with items of 5 and 8 bytes and n = 7, the first goes and the second has 6 left.
  while (n > 0 && !outgoing_items_.empty()) {
    const std::size_t take = std::min(n, outgoing_items_.front());
    outgoing_items_.front() -= take;
    n -= take;
    if (outgoing_items_.front() == 0) outgoing_items_.pop_front();
  }
}

void PortWorker::drop_oldest_out() {
  if (outgoing_items_.empty()) {
    outgoing_.clear();
    return;
  }
  // Drops only what is left of the oldest item, so the next write starts at the beginning of an
  // item.
  outgoing_.erase(0, outgoing_items_.front());
  outgoing_items_.pop_front();
}

void PortWorker::run() {
  while (pass()) {
  }
  finish();
}

void PortWorker::apply(const SerieActions& actions) {
  for (const auto& action : actions) {
    if (const auto* w = std::get_if<serie_action::Write>(&action)) {
      if (port_) queue_out(w->bytes);
    } else if (std::holds_alternative<serie_action::Release>(action)) {
      append_log(cat("[serie] ", log_safe(name_), " lo suelta la MAQUINA (vigilante o saludo)"));
      close_port();
      framer_.clear();
      outgoing_.clear();
      outgoing_items_.clear();
      // This lock ends with the branch, before a later notice takes the Serie mutex, which must
      // come first in the lock order.
      std::lock_guard l(link_->mutex);
      link_->identified = false;
      link_->info.reset();
      link_->queue.clear();
    } else {
      const auto& notice = std::get<serie_action::Notify>(action).notice;
      if (const auto* id = std::get_if<serie_notice::Identified>(&notice)) {
        on_identified(id->info);
      } else if (std::holds_alternative<serie_notice::Disconnected>(notice)) {
        on_disconnected();
      } else if (const auto* line = std::get_if<serie_notice::Line>(&notice)) {
        on_line(line->text);
      } else {
        on_searching();
      }
    }
  }
}

void PortWorker::on_identified(const DeviceInfo& info) {
  auto object = info_object(info, name_);
  {
    std::lock_guard l(link_->mutex);
    link_->identified = true;
    link_->info = object;
  }
  auto fw = info.fields.find("fw");
  const std::string fw_text = fw == info.fields.end() ? std::string("?") : fw->second;
  append_log(cat("[serie] CONECTADO: fw ", log_safe(fw_text), " en ", log_safe(name_), " (", log_safe(serial_), ")"));
  auto& serie = dl_->serie();
  std::lock_guard lock(serie.mutex);
  // True when the active device identifies itself again, and the page gets its fresh information.
  // A new device is made active by search_step, not here.
  if (serie.active == name_) {
    dl_->emit("serial:connected", object);
  } else if (auto m = info.fields.find("mirror"); m != info.fields.end() && m->second == "1") {
    std::lock_guard l(link_->mutex);
    // Needs no wake: this is the worker's own thread, and it empties the queue before its next
    // read.
    link_->queue.emplace_back(kMirrorLine);
  }
  dl_->emit("serial:devices", dl_->device_list_locked());
}

void PortWorker::on_disconnected() {
  {
    std::lock_guard l(link_->mutex);
    link_->identified = false;
    link_->info.reset();
    link_->queue.clear();
  }
  append_log(cat("[serie] DESCONECTADO de ", log_safe(name_)));
  auto& serie = dl_->serie();
  std::lock_guard lock(serie.mutex);
  if (serie.active == name_) {
    serie.active.reset();
    // `preferred` is kept, and the time choose_port is given counts from here.
    serie.lost_at = dl_->clock().now();
    dl_->emit("serial:disconnected", kNone);
  }
  dl_->emit("serial:devices", dl_->device_list_locked());
}

void PortWorker::on_line(const std::string& line) {
  bool is_active;
  {
    auto& serie = dl_->serie();
    std::lock_guard lock(serie.mutex);
    // Copied so that the lock is released before the hooks run; they may then use commands that
    // take it.
    is_active = serie.active == name_;
  }
  const auto& hooks = dl_->hooks_;
  if (hooks.on_macro_line)
    hooks.on_macro_line(dl_->app_, line, is_active ? std::nullopt : std::optional<std::string>(serial_));
  if (is_active) {
    if (hooks.on_key_release_line) hooks.on_key_release_line(line);
    dl_->emit("serial:data", line);
  } else if (is_event_line(line)) {
    dl_->emit("serial:telemetria", {{"port", name_}, {"line", line}});
  }
}

void PortWorker::on_searching() {
  bool any;
  {
    auto& serie = dl_->serie();
    std::lock_guard lock(serie.mutex);
    any = serie.active.has_value();
  }
  // Probing a further port is not reported while a device is in use, so the page does not take it
  // for a loss.
  if (!any) dl_->emit("serial:searching", kNone);
}

}  // namespace teko
