/*
 * Keeps the registry of installed plugins, installs and removes them, and turns their operations
 * into HTTP requests. A triggered action goes through the accumulator: what it hands back runs at
 * once on a detached thread, what it holds waits for a timer pass that gives it to the worker
 * pool. Reads wait in a lane per plugin, where callers of the same waiting view share one request
 * and can withdraw by ticket. Requests carry the generation of the registry entry they began with,
 * so retries end once the plugin is removed or replaced. Detached threads use the service
 * directly, so the destructor waits for their counts to reach zero.
 */
#include "src/plugins/plugins_service.hpp"

#include <curl/curl.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include "core/config.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "src/plugins/package.hpp"
#include "src/sequences/environment.hpp"
#include "core/json_bounded.hpp"

namespace teko {

namespace fs = std::filesystem;

namespace {

// The failure shape of commands that give a reason. Reads answer {"ok": false} alone.
Json ok_false(const std::string& error) { return {{"ok", false}, {"error", error}}; }

std::string not_installed(const std::string& id) { return "[plugins] «" + id + "» no está instalado"; }

// The folder as a file URI: bytes outside the unreserved set and "/" are percent-encoded.
std::string file_uri(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // The bytes are taken as unsigned, otherwise those from 0x80 up could turn negative and index
  // `hex` out of range. A space becomes %20 and the UTF-8 letter ñ becomes %C3%B1.
  for (unsigned char c : fs::absolute(p).lexically_normal().string()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Creates the plugins folder (mode 0700) with its parents; failures are left to the caller's next step.
void make_plugins_dir(const fs::path& dir) {
  std::error_code ec;
  // create_directories answers true only when it made the folder, so the mode of one that already
  // existed is left as it is.
  if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

}  // namespace

// The picker and the opener given here do no work: with them install() answers canceled and
// open_folder() answers false until the host puts its own in.
PluginsDeps default_plugins_deps() {
  PluginsDeps d;
  d.plugins_dir = [] {
    if (auto dir = data_dir()) ensure_data_dir(*dir);
    return teko::plugins_dir();
  };
  d.config_load = [] { return config_load(); };
  d.config_update = [](const Json& patch) { config_update(patch); };
  d.pick_file = [](const std::string&, const std::vector<FileFilter>&) -> std::optional<std::string> {
    return std::nullopt;
  };
  d.open_uri = [](const std::string&) -> Result<> { return Failure{"no hay con qué abrir la carpeta"}; };
  d.diag = [](const std::string& line) { stderr_line(line); };
  d.copy_tree = [](const fs::path& from, const fs::path& to) { return copy_dir_recursive(from, to); };
  d.now = [] { return std::chrono::steady_clock::now(); };
  d.log = [](const std::string& line) { append_log(line); };
  return d;
}

// The HTTP client's result carries only text, so the failure is recognised by comparing with what
// the linked libcurl says for each code. That keeps working when the library rewords its messages;
// an unknown text gets the general sentence.
std::string plugin_transfer_error(const std::string& library_text) {
  // The library's generic texts, one per failure code; the user reads ours.
  static const std::pair<CURLcode, const char*> known[] = {
      {CURLE_COULDNT_CONNECT, "no se pudo conectar con el servicio"},
      {CURLE_COULDNT_RESOLVE_HOST, "no se encuentra el servidor"},
      {CURLE_COULDNT_RESOLVE_PROXY, "no se encuentra el proxy"},
      {CURLE_OPERATION_TIMEDOUT, "el servicio no respondió a tiempo"},
      {CURLE_PEER_FAILED_VERIFICATION, "el certificado del servidor no es válido"},
      {CURLE_SSL_CONNECT_ERROR, "no se pudo establecer una conexión segura"},
      {CURLE_SSL_CERTPROBLEM, "el certificado del servidor no es válido"},
      {CURLE_SSL_CACERT_BADFILE, "no se pudieron leer los certificados del sistema"},
      {CURLE_UNSUPPORTED_PROTOCOL, "la dirección no empieza por http:// ni https://"},
      {CURLE_URL_MALFORMAT, "la dirección no es válida"},
      {CURLE_GOT_NOTHING, "el servicio cerró la conexión sin responder"},
      {CURLE_RECV_ERROR, "la conexión se cortó"},
      {CURLE_SEND_ERROR, "la conexión se cortó"},
      {CURLE_PARTIAL_FILE, "la conexión se cortó"},
      {CURLE_WEIRD_SERVER_REPLY, "el servicio respondió algo que no es HTTP"},
      {CURLE_TOO_MANY_REDIRECTS, "demasiadas redirecciones"},
      {CURLE_OUT_OF_MEMORY, "no hay memoria suficiente"},
  };
  for (const auto& [code, text] : known)
    if (library_text == curl_easy_strerror(code)) return text;
  return "no se pudo hablar con el servicio";
}

Result<Json> send_plugin_request(HttpClient& http, const PeticionPlugin& p, const std::function<bool()>& keep_going,
                                 const std::function<void(const std::string&)>& log,
                                 const std::function<bool()>& cancelled) {
  // Transfer failures and statuses outside 200 to 299 are tried again, without a pause; a 2xx
  // status ends the loop whatever its body holds. The answer to a run of failures describes the
  // last one.
  HttpRequest req;
  req.method = is_http_token(p.method) ? p.method : "GET";
  req.url = p.url;
  req.timeout_ms = std::min(p.timeout_ms, kMaxPluginTimeoutMs);
  req.cancelled = cancelled;
  std::string last;
  // Widened before adding one, so the largest retry count cannot wrap to zero attempts. Two
  // retries make three attempts.
  const std::uint64_t attempts = static_cast<std::uint64_t>(p.retries) + 1;
  std::string library_text;
  for (std::uint64_t i = 0; i < attempts; ++i) {
    // Asked only before a retry, because the callers have looked the plugin up just before the
    // first attempt.
    if (i > 0 && keep_going && !keep_going()) return Failure{"el complemento ya no está instalado"};
    if (cancelled && cancelled()) return Failure{"nadie espera ya la respuesta"};
    HttpResult r = http.perform(req);
    // Ended because nobody waits for it: no failure worth a line in the log.
    if (!r.ok() && cancelled && cancelled()) return Failure{"nadie espera ya la respuesta"};
    if (!r.ok()) {
      library_text = r.error();
      last = plugin_transfer_error(library_text);
      continue;
    }
    // Leaves only the last attempt's transfer error for the log: a timeout followed by a status
    // 500 logs nothing.
    library_text.clear();
    const auto& resp = r.value();
    if (resp.status < 200 || resp.status > 299) {
      last = "respondió " + std::to_string(resp.status) + " " + http_reason_phrase(resp.status);
      continue;
    }
    // The server has accepted the request, so an oversized, empty or unreadable body is a success
    // with a null document, not a reason to send the request again.
    if (resp.body_too_large || resp.body.empty()) return Json(nullptr);
    auto parsed = parse_json_bounded(resp.body);
    auto* doc = std::get_if<Json>(&parsed);
    return doc ? std::move(*doc) : Json(nullptr);
  }
  // The library's own words go to the log only; the caller gets the translated text in `last`.
  if (log && !library_text.empty()) log("[plugins] petición: " + log_safe(library_text));
  return Failure{last};
}

// The whole text must be a number: "+5" and "-3.5" are read, while "5 " and "12px" are refused.
// The test for a parenthesis keeps out forms such as "nan(1)", which from_chars would accept.
std::optional<double> parse_plugin_number(const std::string& text) {
  if (text.empty() || text.find('(') != std::string::npos) return std::nullopt;
  const char* b = text.data();
  const char* e = b + text.size();
  bool negative = false;
  // from_chars does not take a plus sign, so the sign is removed by hand and applied at the end.
  // The check after it refuses a second sign; without it "+-5" would read as -5.
  if (*b == '+' || *b == '-') {
    negative = *b == '-';
    ++b;
  }
  if (b == e || *b == '+' || *b == '-') return std::nullopt;
  double v = 0;
  auto r = std::from_chars(b, e, v, std::chars_format::general);
  // Tested before the error code: on a range error the pointer still stands after the digits, so
  // "1e999x" is refused while "1e999" goes on to the branch below.
  if (r.ptr != e) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as a decimal reader rounds them. The reader is the "C"
    // locale's whatever the program's: in a locale whose decimal mark is a comma, strtod stops at the point.
    static const locale_t c_numbers = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    if (!c_numbers) return std::nullopt;
    v = ::strtod_l(std::string(b, e).c_str(), nullptr, c_numbers);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Starts no thread and touches no disk; start_plugins does both.
PluginsServiceImpl::PluginsServiceImpl(PluginsDeps deps) : deps_(std::move(deps)) {}

// Stops the detached runs first, then the detached reads, and last joins the worker and timer
// threads. All of them use members of this object, so none may be left when the destructor
// returns.
PluginsServiceImpl::~PluginsServiceImpl() {
  // Actions nobody will see end: their requests stop at once, and no thread of a run outlives the service.
  actions_abandoned_ = true;
  {
    // The flag is set under the lock that trigger_plugin_action takes before counting a new
    // thread, so none can be added once the wait has seen zero.
    std::unique_lock lock(runs_mutex_);
    runs_stopping_ = true;
    runs_gone_.wait(lock, [this] { return run_threads_ == 0; });
  }
  {
    // Reads nobody will hear: the waiting ones go unanswered, those under way stop at once.
    std::unique_lock lock(reads_mutex_);
    // Lane threads see this flag and end without calling back. Requests under way poll `abandoned`
    // through their cancellation function.
    reads_stopping_ = true;
    for (auto& entry : read_lanes_) entry.second.waiting.clear();
    for (auto& job : reads_under_way_) job->abandoned = true;
    read_tickets_.clear();
    reads_gone_.wait(lock, [this] { return read_threads_ == 0; });
  }
  {
    // Changed under the mutex, or a thread that has just tested its condition and is about to
    // sleep could miss the notification and never be joined.
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  tick_cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void PluginsServiceImpl::start(AppHandle) { start_plugins(); }

void PluginsServiceImpl::start_plugins() {
  // A second call changes nothing; otherwise the threads would be doubled and the registry
  // replaced.
  if (started_) return;
  started_ = true;
  const fs::path dir = deps_.plugins_dir();
  make_plugins_dir(dir);
  // What a killed installation left behind: a plugin folder moved aside, staged copies, extraction folders.
  settle_interrupted_installs(dir, [this](const std::string& line) { deps_.log(line); });
  remove_stale_temp_folders();
  // Scanned after the repair, so a plugin put back into place is found, and outside the lock,
  // since it reads the disk.
  PluginRegistry reg = scan_plugins(dir);
  {
    std::lock_guard lock(estado_.mutex);
    // Generations come from one counter shared with installation and guarded by this mutex, so no
    // two entries of a run get the same number.
    for (auto& [key, entry] : reg) entry.generation = next_generation_++;
    estado_.registry = std::move(reg);
    estado_.acumulador = acumulador_new();
  }
  // The threads start last, when the registry and the accumulator are ready. A setting of zero
  // workers still gives one, or submitted batches would never run.
  for (unsigned i = 0; i < std::max(1u, deps_.action_workers); ++i) threads_.emplace_back([this] { worker_main(); });
  threads_.emplace_back([this] { tick_main(); });
}

// ---------------------------------------------------------------- threads

void PluginsServiceImpl::submit(std::function<void()> job) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(job));
  }
  queue_cv_.notify_one();
}

void PluginsServiceImpl::worker_main() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue, so jobs still waiting when the service ends are dropped.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception that left a thread's function would end the whole program, so a failing job is
    // reported and the worker goes on.
    try {
      job();
    } catch (const std::exception& e) {
      deps_.diag(std::string("[plugins] ") + e.what());
    } catch (...) {
      deps_.diag("[plugins] una acción terminó con un error inesperado");
    }
  }
}

// The timer of the service's own: asleep until a batch begins, then a pass every period until none waits.
void PluginsServiceImpl::tick_main() {
  while (true) {
    {
      std::unique_lock lock(queue_mutex_);
      // tick_wake_ remembers a call made while this thread was not yet asleep, so the wake-up is
      // not lost.
      tick_cv_.wait(lock, [this] { return stopping_ || tick_wake_; });
      if (stopping_) return;
      tick_wake_ = false;
    }
    do {
      std::unique_lock lock(queue_mutex_);
      // True only when stopping; a plain timeout goes on to the pass. The lock ends with the
      // loop's body, before tick_once is called, because that function takes the same mutex
      // through submit.
      if (tick_cv_.wait_for(lock, deps_.tick_period, [this] { return stopping_; })) return;
    } while (tick_once());
  }
}

// One pass: takes the batches that are due out of the accumulator and queues them. Answers whether
// others still wait, which tells either kind of timer to go on.
bool PluginsServiceImpl::tick_once() {
  std::vector<EjecucionPendiente> runs;
  bool waiting;
  {
    std::lock_guard lock(estado_.mutex);
    const auto now = deps_.now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - tick_previous_);
    // Remainders below a millisecond are dropped, not carried.
    tick_previous_ = now;
    // The clock comes from outside, so a negative step is raised to zero; converted to unsigned it
    // would look like an enormous wait.
    runs = acumulador_drain(estado_.acumulador, static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())));
    waiting = !estado_.acumulador.lotes.empty();
    // Cleared under the lock that trigger_plugin_action holds for its test. A batch beginning
    // later therefore sees the timer stopped and arms it again.
    if (!waiting) tick_armed_ = false;
  }
  for (auto& run : runs) submit([this, run] { run_batch(run); });
  return waiting;
}

// Called after a batch began with the timer stopped (tick_armed_ already set under the lock).
void PluginsServiceImpl::arm_tick() {
  // A host with its own timers runs the passes, and the service's timer thread stays asleep.
  if (deps_.add_timer) {
    // Holds no ownership, so a pending timer does not keep the service alive; one that fires
    // afterwards finds nothing and answers false.
    deps_.add_timer(deps_.tick_period, [weak = weak_from_this()] {
      auto self = weak.lock();
      return self && self->tick_once();
    });
    return;
  }
  {
    std::lock_guard lock(queue_mutex_);
    tick_wake_ = true;
  }
  tick_cv_.notify_all();
}

void PluginsServiceImpl::run_batch(const EjecucionPendiente& run) {
  // Whatever the action does, acumulador_finish must follow, or the accumulator would go on
  // treating this plugin and operation as running.
  try {
    perform_plugin_action(run.plugin, run.op, run.value);
  } catch (...) {
    // The key is released below whatever happened.
  }
  std::lock_guard lock(estado_.mutex);
  // Looked up again because the plugin may have been replaced or removed during the request.
  // Without a valid manifest or a window for the operation, zero is passed.
  std::uint64_t window = 0;
  auto it = estado_.registry.find(run.plugin);
  if (it != estado_.registry.end())
    if (const Manifiesto* m = it->second.valid()) window = action_coalesce_ms(*m, run.op).value_or(0);
  acumulador_finish(estado_.acumulador, run.plugin, run.op, window);
}

bool PluginsServiceImpl::coalescer_idle() {
  // Looks at both the batches that wait and those being run, so it answers true only when no
  // coalesced work is left.
  std::lock_guard lock(estado_.mutex);
  return estado_.acumulador.lotes.empty() && estado_.acumulador.en_curso.empty();
}

bool PluginsServiceImpl::coalescer_ticking() {
  std::lock_guard lock(estado_.mutex);
  return tick_armed_;
}

// ---------------------------------------------------------------- registry commands

std::optional<Manifiesto> PluginsServiceImpl::installed_manifest(const std::string& id) {
  auto found = installed_plugin(id);
  if (!found) return std::nullopt;
  return std::move(found->first);
}

// Answers a copy of the manifest, so requests can be built and sent without the lock while an
// installation changes the registry. An entry whose manifest is not valid counts as not installed.
std::optional<std::pair<Manifiesto, std::uint64_t>> PluginsServiceImpl::installed_plugin(const std::string& id) {
  std::lock_guard lock(estado_.mutex);
  auto it = estado_.registry.find(id);
  if (it == estado_.registry.end() || !it->second.valid()) return std::nullopt;
  return std::pair{*it->second.valid(), it->second.generation};
}

// Compares the generation and not just the id: a plugin reinstalled under the same id gets a new
// number, so a request of the replaced version is not retried. The function refers to the service
// and must not outlive it.
std::function<bool()> PluginsServiceImpl::while_installed(const std::string& id, std::uint64_t generation) {
  return [this, id, generation] {
    std::lock_guard lock(estado_.mutex);
    auto it = estado_.registry.find(id);
    return it != estado_.registry.end() && it->second.generation == generation;
  };
}

Json PluginsServiceImpl::plugins_list() {
  // The configuration is loaded before taking the lock, so no trigger waits behind that work.
  const Json config = deps_.config_load();
  std::vector<Json> summaries;
  {
    std::lock_guard lock(estado_.mutex);
    for (const auto& [key, entry] : estado_.registry) summaries.push_back(plugin_list_entry(key, entry, config));
  }
  sort_plugin_summaries(summaries);
  return Json(std::move(summaries));
}

CommandResult PluginsServiceImpl::list(AppHandle) { return plugins_list(); }

CommandResult PluginsServiceImpl::get_settings(const std::string& id) {
  auto m = installed_manifest(id);
  // A plugin that is not installed gives an empty object, not an error.
  if (!m) return Json::object();
  return plugin_settings_values(deps_.config_load(), id, *m);
}

CommandResult PluginsServiceImpl::set_settings(const std::string& id, const Json& patch) {
  // The nested braces build {"plugins": {id: {"settings": patch}}}. The answer is read back from
  // the configuration afterwards instead of echoing the patch.
  deps_.config_update(Json{{"plugins", {{id, {{"settings", patch}}}}}});
  return get_settings(id);
}

CommandResult PluginsServiceImpl::set_enabled(const std::string& id, bool enabled) {
  bool known;
  {
    std::lock_guard lock(estado_.mutex);
    // Tests only that the entry exists, so a plugin with an invalid manifest can be switched too.
    // The new value is looked at when the next action or read runs; a request under way is not
    // stopped.
    known = estado_.registry.contains(id);
  }
  if (!known) return ok_false("no está instalado");
  deps_.config_update(Json{{"plugins", {{id, {{"enabled", enabled}}}}}});
  return Json{{"ok", true}, {"enabled", enabled}};
}

CommandResult PluginsServiceImpl::uninstall(const std::string& id) {
  std::optional<PluginEntry> removed;
  {
    std::lock_guard lock(estado_.mutex);
    // Taken out of the registry before the folder is deleted, so no new request begins and retries
    // end at their next check. The deletion runs outside the lock. The plugin's settings in the
    // configuration are not touched.
    auto node = estado_.registry.extract(id);
    if (!node.empty()) removed = std::move(node.mapped());
  }
  if (!removed) return ok_false("no está instalado");
  std::error_code ec;
  fs::remove_all(removed->folder, ec);
  if (ec) return ok_false(ec.message());
  return Json{{"ok", true}};
}

CommandResult PluginsServiceImpl::open_folder() {
  const fs::path dir = deps_.plugins_dir();
  make_plugins_dir(dir);
  return Json(deps_.open_uri(file_uri(dir)).ok());
}

// ---------------------------------------------------------------- installation

CommandResult PluginsServiceImpl::install() {
  auto picked = deps_.pick_file("Instalar complemento", {{"Complemento de Dalu", {"*.zip", "*.daluplugin"}}});
  // Closing the picker is told apart from a failure: it gives "canceled" and no error text.
  if (!picked || picked->empty()) return Json{{"ok", false}, {"canceled", true}};
  try {
    return plugins_install_body(*picked);
  } catch (const std::exception& e) {
    deps_.log("[plugins] instalación: " + log_safe(e.what()));
    return ok_false("la instalación falló por un error inesperado");
  }
}

Json PluginsServiceImpl::plugins_install_body(const fs::path& archive) {
  // One installation at a time: two of the same plugin would share the staged folder names and
  // remove each other's copies.
  std::lock_guard serial(install_mutex_);
  // Deletes the unpacked files when it goes out of scope, on the early returns as well.
  TempFolder tmp;
  if (tmp.path().empty()) return ok_false(tmp.error());
  std::string detail;
  if (auto e = extract_package(archive, tmp.path(), &detail)) {
    if (!detail.empty()) deps_.log("[plugins] paquete: " + log_safe(detail));
    // The manifest's refusal is a full message by itself; the other texts are completed with the
    // prefix.
    return ok_false(*e == manifest_too_large() ? *e : "no se pudo descomprimir: " + *e);
  }
  auto read = read_plugin_manifest(plugin_root(tmp.path()));
  if (auto* e = std::get_if<std::string>(&read)) return ok_false(*e);
  Manifiesto m = std::get<Manifiesto>(std::move(read));
  const fs::path root = plugin_root(tmp.path());

  const fs::path dir = deps_.plugins_dir();
  make_plugins_dir(dir);
  std::error_code ec;
  // The folder is named after the manifest's id, not after the archive.
  const fs::path dest = dir / m.id;
  // Killed between the two renames below, the next start finishes the installation or takes it back
  // (settle_interrupted_installs).
  const fs::path staged = staged_new_folder(dir, m.id);
  const fs::path old = staged_old_folder(dir, m.id);
  fs::remove_all(staged, ec);
  // Copied rather than moved, because the temporary folder may lie on another file system, where a
  // rename fails. From here on the steps are renames inside the plugins folder.
  if (auto e = deps_.copy_tree(root, staged)) {
    fs::remove_all(staged, ec);
    return ok_false(*e);
  }
  // The working version goes only once the new one is complete.
  fs::remove_all(old, ec);
  // Asks about the entry itself, so even a link whose target is gone counts as something to move
  // aside.
  bool had_old = fs::exists(fs::symlink_status(dest, ec));
  if (had_old) {
    fs::rename(dest, old, ec);
    if (ec) {
      // The message is saved first, since the clean-up below reuses `ec` and would overwrite it.
      std::string text = ec.message();
      fs::remove_all(staged, ec);
      return ok_false(text);
    }
  }
  fs::rename(staged, dest, ec);
  if (ec) {
    std::string text = ec.message();
    std::error_code ignore;
    // Puts the previous version back in its place, so a failed installation leaves the plugin as
    // it was when this rename succeeds.
    if (had_old) fs::rename(old, dest, ignore);
    fs::remove_all(staged, ignore);
    return ok_false(text);
  }
  fs::remove_all(old, ec);

  // Copied before the manifest is moved into the registry, because the steps after that still need
  // the id.
  const std::string id = m.id;
  {
    std::lock_guard lock(estado_.mutex);
    // Replaces the entry of an earlier version. The new generation makes requests begun with that
    // version give up their retries.
    estado_.registry.insert_or_assign(id, PluginEntry{dest, std::move(m), next_generation_++});
  }
  deps_.config_update(Json{{"plugins", {{id, {{"enabled", true}}}}}});
  const Json config = deps_.config_load();
  std::lock_guard lock(estado_.mutex);
  // Looked up again because the lock was released while the configuration was written, and an
  // uninstall may have come in between.
  auto it = estado_.registry.find(id);
  if (it == estado_.registry.end()) return ok_false("el complemento ha desaparecido mientras se instalaba");
  return Json{{"ok", true}, {"plugin", plugin_list_entry(id, it->second, config)}};
}

// ---------------------------------------------------------------- actions, reads, test

void PluginsServiceImpl::trigger_plugin_action(std::shared_ptr<App>, const std::string& plugin, const std::string& op,
                                               double value) {
  std::optional<EjecucionPendiente> now;
  bool arm = false;
  {
    std::lock_guard lock(estado_.mutex);
    auto it = estado_.registry.find(plugin);
    if (it == estado_.registry.end()) {
      deps_.diag(not_installed(plugin));
      return;
    }
    std::optional<std::uint64_t> window;
    if (const Manifiesto* m = it->second.valid()) window = action_coalesce_ms(*m, op);
    now = acumulador_push(estado_.acumulador, plugin, op, value, window);
    // No run handed back means the value waits in a batch. The first such batch starts the timer
    // and sets its reference time to now, so the idle time before it does not count as waiting.
    if (!now && !tick_armed_) {
      tick_armed_ = arm = true;
      tick_previous_ = deps_.now();
    }
  }
  // Done after the lock is released, since it may call the host's timer function.
  if (arm) arm_tick();
  if (!now) return;
  // A thread of its own, so that no other plugin's run and no batch waits behind it; but only a few per
  // plugin, so that a server that does not answer cannot gather threads without end.
  const unsigned most = std::max(1u, deps_.runs_per_plugin);
  bool room = false;
  {
    std::lock_guard lock(runs_mutex_);
    if (runs_stopping_) return;
    auto it = runs_by_plugin_.find(plugin);
    room = it == runs_by_plugin_.end() || it->second < most;
    if (room) {
      // Counted before the thread exists, so a destructor running meanwhile already waits for it.
      ++runs_by_plugin_[plugin];
      ++run_threads_;
    }
  }
  const std::string prefix = "[plugins] «" + plugin + "», acción «" + op + "»: ";
  if (!room) {
    deps_.diag(prefix + "ya hay " + std::to_string(most) + " acciones de este complemento en curso; esta no se ejecuta");
    return;
  }
  try {
    // The run is copied into the thread because `now` ends with this function. The thread is
    // detached, and run_threads_ does the work of a join.
    std::thread([this, run = *now] { run_now(run); }).detach();
  } catch (const std::exception&) {
    // A thread that could not start will never report its end, so its place is given back here;
    // otherwise the destructor would wait for ever.
    run_ended(plugin);
    deps_.diag(prefix + "no se pudo poner en marcha");
  }
}

void PluginsServiceImpl::run_now(const EjecucionPendiente& run) {
  // Everything is caught so that run_ended is always reached and the plugin's place is freed.
  try {
    perform_plugin_action(run.plugin, run.op, run.value);
  } catch (const std::exception& e) {
    deps_.diag(std::string("[plugins] ") + e.what());
  } catch (...) {
    deps_.diag("[plugins] una acción terminó con un error inesperado");
  }
  run_ended(run.plugin);
}

void PluginsServiceImpl::run_ended(const std::string& plugin) {
  std::lock_guard lock(runs_mutex_);
  auto it = runs_by_plugin_.find(plugin);
  // Removed at zero, so the map holds only plugins with something running.
  if (it != runs_by_plugin_.end() && --it->second == 0) runs_by_plugin_.erase(it);
  --run_threads_;
  // Under the lock: once it is released, the run's thread touches the service no more.
  runs_gone_.notify_all();
}

void PluginsServiceImpl::perform_plugin_action(const std::string& id, const std::string& op, double value) {
  // Used by immediate runs and batches alike. Everything is checked now rather than at the
  // trigger, because a batch may have waited while the plugin was removed, replaced or disabled.
  auto found = installed_plugin(id);
  if (!found) {
    deps_.diag(not_installed(id));
    return;
  }
  const Manifiesto* m = &found->first;
  // A disabled plugin is passed over without a message.
  if (!plugin_enabled(deps_.config_load(), id)) return;
  if (m->kind == TipoPlugin::Process) {
    deps_.diag("[plugins] «" + id + "»: los complementos de proceso todavía no se ejecutan");
    return;
  }
  const Json settings = plugin_settings_values(deps_.config_load(), id, *m);
  auto req = request_for_op(*m, op, value, settings);
  const std::string prefix = "[plugins] «" + id + "», acción «" + op + "»: ";
  if (auto* e = std::get_if<ErrorPeticion>(&req)) {
    deps_.diag(prefix + fmt_request_error(*e));
    return;
  }
  // The service's end stops the request: nobody is left to see the action done.
  auto sent = send_plugin_request(*deps_.http, std::get<PeticionPlugin>(req), while_installed(id, found->second),
                                  deps_.log, [this] { return actions_abandoned_.load(); });
  // Requests ended by the service's own shutdown are not reported as failures.
  if (!sent.ok() && !actions_abandoned_) deps_.diag(prefix + sent.error());
}

Json PluginsServiceImpl::plugins_read_body(const std::string& id, const std::string& op,
                                           const std::function<bool()>& cancelled) {
  // The caller gets this one answer for every failure and learns no reason; a failed transfer can
  // still leave a line in the log.
  const Json fail = {{"ok", false}};
  auto found = installed_plugin(id);
  if (!found) return fail;
  const Manifiesto* m = &found->first;
  if (m->kind == TipoPlugin::Process) return fail;
  if (!plugin_enabled(deps_.config_load(), id)) return fail;
  const Json settings = plugin_settings_values(deps_.config_load(), id, *m);
  // A read sends no value, unlike an action.
  auto req = request_for_op(*m, op, std::nullopt, settings);
  if (std::holds_alternative<ErrorPeticion>(req)) return fail;
  auto sent = send_plugin_request(*deps_.http, std::get<PeticionPlugin>(req), while_installed(id, found->second),
                                  deps_.log, cancelled);
  if (!sent.ok()) return fail;
  const Json& response = sent.value();
  auto views = m->doc().find("views");
  if (views == m->doc().end() || !views->is_array()) return fail;
  // The first view whose "op" equals the requested one supplies the template. This is looked up
  // after the request, so an operation without a view is still sent and then answered as failed.
  const Json* view = nullptr;
  for (const auto& v : *views) {
    if (!v.is_object()) continue;
    auto vop = v.find("op");
    if (vop != v.end() && vop->is_string() && vop->get_ref<const std::string&>() == op) {
      view = &v;
      break;
    }
  }
  if (!view) return fail;
  auto tmpl = view->find("value");
  if (tmpl == view->end() || !tmpl->is_string()) return fail;
  // Only the response is offered to the template. The resulting text must be a complete number for
  // the read to succeed.
  auto text = expand_template(tmpl->get_ref<const std::string&>(), DatosPlantilla{std::nullopt, nullptr, &response});
  if (std::holds_alternative<ErrorPeticion>(text)) return fail;
  auto number = parse_plugin_number(std::get<std::string>(text));
  if (!number) return fail;
  // JSON has no infinity or NaN. A text such as "1e999" reads as infinity and is answered as a
  // success with a null value.
  Json value = std::isfinite(*number) ? Json(*number) : Json(nullptr);
  return {{"ok", true}, {"value", value}};
}

Json PluginsServiceImpl::plugins_test_body(const std::string& id, const Json& values) {
  auto found = installed_plugin(id);
  if (!found) return ok_false("no está instalado");
  const Manifiesto* m = &found->first;
  if (m->kind == TipoPlugin::Process) return ok_false("los complementos de proceso todavía no se ejecutan");
  // The values being tried replace the stored settings in this copy only and nothing is saved.
  // Whether the plugin is enabled is not asked, so it can be tested before switching it on.
  Json settings = plugin_settings_values(deps_.config_load(), id, *m);
  if (values.is_object())
    for (auto it = values.begin(); it != values.end(); ++it) settings[it.key()] = it.value();
  auto req = build_test_request(*m, settings);
  if (auto* e = std::get_if<ErrorPeticion>(&req)) return ok_false(fmt_request_error(*e));
  auto sent =
      send_plugin_request(*deps_.http, std::get<PeticionPlugin>(req), while_installed(id, found->second), deps_.log);
  if (!sent.ok()) return ok_false(sent.error());
  std::string detail_tmpl = "Responde";
  auto test = m->doc().find("test");
  if (test != m->doc().end() && test->is_object()) {
    auto d = test->find("detail");
    if (d != test->end() && d->is_string()) detail_tmpl = d->get<std::string>();
  }
  const Json& response = sent.value();
  auto detail = expand_template(detail_tmpl, DatosPlantilla{std::nullopt, nullptr, &response});
  // A detail template that cannot be expanded does not turn the test into a failure, since the
  // server did answer; the general word is used instead.
  std::string text = std::holds_alternative<std::string>(detail) ? std::get<std::string>(detail) : "Responde";
  return {{"ok", true}, {"detail", text}};
}

CommandResult PluginsServiceImpl::read(const std::string& id, const Json& op) {
  // Runs the request on the caller's thread and returns when it ends, without a lane or a ticket;
  // read_later is the form that does not block.
  if (!op.is_string()) return Json{{"ok", false}};
  try {
    return plugins_read_body(id, op.get<std::string>());
  } catch (...) {
    return Json{{"ok", false}};
  }
}

// ---------------------------------------------------------------- reads on the plugins' own lanes

// A read for the key screens: it waits on its plugin's lane, never on the shared pool, so a plugin whose
// server does not answer holds at most `reads_per_plugin` threads of its own and nothing else waits
// behind it. A read of a view that already waits its turn takes the new caller along.
void PluginsServiceImpl::read_later(const std::string& id, const Json& op, const Json& ticket,
                                    std::function<void(CommandResult)> done) {
  const Json fail = {{"ok", false}};
  if (!op.is_string()) {
    done(fail);
    return;
  }
  const std::string name = op.get<std::string>();
  // Tickets are compared by their JSON text, so the number 7 and the string "7" differ. A null
  // ticket gives an empty key, and that read cannot be withdrawn.
  const std::string key = ticket.is_null() ? std::string() : ticket.dump();
  bool start = false;
  {
    std::unique_lock lock(reads_mutex_);
    if (reads_stopping_) {
      // Released before answering, because `done` is the caller's code and may come back into the
      // service.
      lock.unlock();
      done(fail);
      return;
    }
    ReadLane& lane = read_lanes_[id];
    std::shared_ptr<ReadJob> job;
    // Only reads still waiting are shared. One already under way may carry an answer older than
    // this call, so the view is queued again.
    for (const auto& queued : lane.waiting)
      if (queued->op == name) job = queued;
    if (!job) {
      job = std::make_shared<ReadJob>();
      job->plugin = id;
      job->op = name;
      lane.waiting.push_back(job);
    }
    job->waiters.push_back(ReadWaiter{key, std::move(done)});
    if (!key.empty()) read_tickets_[key] = job;
    // With two reads per plugin, the first two calls start a thread each and a third waits in the
    // lane until one of them takes it. Both counts rise under the lock, before the thread exists.
    if (lane.running < std::max(1u, deps_.reads_per_plugin)) {
      ++lane.running;
      ++read_threads_;
      start = true;
    }
  }
  if (!start) return;
  try {
    std::thread([this, id] { read_lane_main(id); }).detach();
  } catch (const std::system_error&) {
    // No thread: the lane's reads are answered as failed, now.
    std::vector<ReadWaiter> failed;
    {
      std::lock_guard lock(reads_mutex_);
      ReadLane& lane = read_lanes_[id];
      --lane.running;
      --read_threads_;
      // If another thread of this lane is still running it will take the waiting reads, so they
      // are failed only when none is left.
      if (lane.running == 0) {
        for (auto& job : lane.waiting)
          for (auto& w : job->waiters) {
            if (!w.ticket.empty()) read_tickets_.erase(w.ticket);
            failed.push_back(std::move(w));
          }
        read_lanes_.erase(id);
      }
      reads_gone_.notify_all();
    }
    for (auto& w : failed) w.done(fail);
  }
}

// Takes one read after another until the lane is empty, then ends; the next read_later starts a
// new thread.
void PluginsServiceImpl::read_lane_main(const std::string& plugin) {
  for (;;) {
    std::shared_ptr<ReadJob> job;
    {
      std::lock_guard lock(reads_mutex_);
      auto lane = read_lanes_.find(plugin);
      if (reads_stopping_ || lane == read_lanes_.end() || lane->second.waiting.empty()) {
        // The last thread to leave removes the lane, so the map keeps no entry for an idle plugin.
        if (lane != read_lanes_.end() && --lane->second.running == 0 && lane->second.waiting.empty())
          read_lanes_.erase(lane);
        --read_threads_;
        // Under the lock: once it is released, this thread touches the service no more.
        reads_gone_.notify_all();
        return;
      }
      job = std::move(lane->second.waiting.front());
      lane->second.waiting.pop_front();
      // From here the job is no longer in the lane, which cancel_reads learns from this flag, and
      // new callers cannot join it. Being listed as under way lets the destructor abandon it.
      job->started = true;
      reads_under_way_.insert(job);
    }
    Json reply = {{"ok", false}};
    try {
      if (!job->abandoned) reply = plugins_read_body(plugin, job->op, [job] { return job->abandoned.load(); });
    } catch (...) {
      reply = {{"ok", false}};
    }
    std::vector<ReadWaiter> waiters;
    {
      std::lock_guard lock(reads_mutex_);
      reads_under_way_.erase(job);
      // Taken under the lock and only after the request, so a caller can withdraw up to this
      // moment. Each callback ends up either here or in cancel_reads, never in both.
      waiters = std::move(job->waiters);
      job->waiters.clear();
      for (const auto& w : waiters) {
        auto it = read_tickets_.find(w.ticket);
        // The ticket may have been used again for a newer read; its entry is erased only when it
        // still points to this one.
        if (!w.ticket.empty() && it != read_tickets_.end() && it->second == job) read_tickets_.erase(it);
      }
      if (reads_stopping_) waiters.clear();
    }
    // Called without the lock, since these are the callers' functions and may ask for another
    // read.
    for (auto& w : waiters) w.done(reply);
  }
}

CommandResult PluginsServiceImpl::cancel_reads(const Json& tickets) {
  // The callbacks are gathered under the lock and called after it. Accepts one ticket or an array,
  // passes over null and unknown ones, and answers how many reads were withdrawn.
  std::vector<std::function<void(CommandResult)>> withdrawn;
  {
    std::lock_guard lock(reads_mutex_);
    auto withdraw = [&](const Json& ticket) {
      if (ticket.is_null()) return;
      const std::string key = ticket.dump();
      auto it = read_tickets_.find(key);
      if (it == read_tickets_.end()) return;
      // A pointer of its own keeps the job alive while its ticket's entry is erased.
      std::shared_ptr<ReadJob> job = it->second;
      read_tickets_.erase(it);
      auto& ws = job->waiters;
      for (auto w = ws.begin(); w != ws.end(); ++w) {
        if (w->ticket != key) continue;
        withdrawn.push_back(std::move(w->done));
        ws.erase(w);
        break;
      }
      // Others still wait for the same read, so it goes on for them.
      if (!ws.empty()) return;
      // Nobody waits for this read any more: a waiting one leaves its lane, one under way stops.
      job->abandoned = true;
      // A started job has already left the lane; its request sees the flag through the
      // cancellation function.
      if (job->started) return;
      auto lane = read_lanes_.find(job->plugin);
      if (lane == read_lanes_.end()) return;
      auto& waiting = lane->second.waiting;
      waiting.erase(std::remove(waiting.begin(), waiting.end(), job), waiting.end());
    };
    if (tickets.is_array())
      for (const auto& t : tickets) withdraw(t);
    else
      withdraw(tickets);
  }
  const Json fail = {{"ok", false}};
  for (auto& done : withdrawn) done(fail);
  return Json(withdrawn.size());
}

int PluginsServiceImpl::reads_running() {
  // Counts the threads the lanes have in use, including one that has just started and has not
  // taken a read yet.
  std::lock_guard lock(reads_mutex_);
  int running = 0;
  for (const auto& [plugin, lane] : read_lanes_) running += static_cast<int>(lane.running);
  return running;
}

CommandResult PluginsServiceImpl::test(const std::string& id, const Json& values) {
  try {
    return plugins_test_body(id, values);
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the user gets a general sentence.
    deps_.log("[plugins] prueba de «" + log_safe(id) + "»: " + log_safe(e.what()));
    return ok_false("la prueba falló por un error inesperado");
  }
}

}  // namespace teko
