#include "src/sequences/environment.hpp"

#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "src/platform/foreground_rect.hpp"
#include "src/platform/launcher.hpp"
#include "src/platform/x11_input.hpp"
#include "src/sequences/x11_clipboard.hpp"

namespace teko {

namespace {

// Until the plugin registry runs, no plugin is installed.
class NoPlugins : public PluginActions {
 public:
  void trigger_plugin_action(std::shared_ptr<App>, const std::string& plugin, const std::string&, double) override {
    stderr_line("[plugins] «" + plugin + "» no está instalado");
  }
};

// Until the recorder runs, recording keys have nothing to record into or play.
class NoRecorder : public RecordingKeys {
 public:
  void on_recording_key(std::shared_ptr<App>, std::uint32_t id, const nlohmann::json&) override {
    stderr_line("[grabadora] la tecla de grabación " + std::to_string(id) +
                " no hace nada: la grabadora no está en marcha");
  }
  void on_recording_reset_key(std::shared_ptr<App>, const nlohmann::json&) override {
    stderr_line("[grabadora] la tecla de borrado no hace nada: la grabadora no está en marcha");
  }
  void on_key_release_line(const std::string&) override {}
};

std::mutex& env_lock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const SequenceEnv>& env_slot() {
  static std::shared_ptr<const SequenceEnv> env;
  return env;
}
std::shared_ptr<PluginActions>& plugins_slot() {
  static std::shared_ptr<PluginActions> p = std::make_shared<NoPlugins>();
  return p;
}
std::shared_ptr<RecordingKeys>& recording_slot() {
  static std::shared_ptr<RecordingKeys> r = std::make_shared<NoRecorder>();
  return r;
}

}  // namespace

std::atomic<bool>& sequence_abort_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void stderr_line(const std::string& line) {
  // One write per line so that lines of concurrent players do not mix.
  std::string out = line;
  out += '\n';
  std::cerr << out << std::flush;
}

std::optional<std::string> start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
}

std::chrono::steady_clock::time_point SteadyPlayerClock::now() { return std::chrono::steady_clock::now(); }

void SteadyPlayerClock::sleep_for(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

SequenceEnv desktop_sequence_env() {
  SequenceEnv env;
  env.input = std::make_shared<X11InputInjector>();
  env.foreground = std::make_shared<X11ForegroundWindow>();
  env.clipboard = std::make_shared<X11ClipboardText>();
  env.launcher = std::make_shared<GioLauncher>();
  env.clock = std::make_shared<SteadyPlayerClock>();
  {
    std::lock_guard lock(env_lock());
    env.plugins = plugins_slot();
    env.recording = recording_slot();
  }
  env.diag = stderr_line;
  env.start_thread = start_detached_thread;
  env.abort = &sequence_abort_flag();
  return env;
}

std::shared_ptr<const SequenceEnv> sequence_env() {
  {
    std::lock_guard lock(env_lock());
    if (env_slot()) return env_slot();
  }
  auto built = std::make_shared<const SequenceEnv>(desktop_sequence_env());
  std::lock_guard lock(env_lock());
  if (!env_slot()) env_slot() = std::move(built);  // another thread may have been first
  return env_slot();
}

void set_sequence_env(std::shared_ptr<const SequenceEnv> env) {
  std::lock_guard lock(env_lock());
  env_slot() = std::move(env);
}

void install_plugin_actions(std::shared_ptr<PluginActions> plugins) {
  std::lock_guard lock(env_lock());
  plugins_slot() = plugins;
  if (auto& env = env_slot()) {
    auto copy = std::make_shared<SequenceEnv>(*env);
    copy->plugins = std::move(plugins);
    env = std::move(copy);
  }
}

void install_recording_keys(std::shared_ptr<RecordingKeys> recording) {
  std::lock_guard lock(env_lock());
  recording_slot() = recording;
  if (auto& env = env_slot()) {
    auto copy = std::make_shared<SequenceEnv>(*env);
    copy->recording = std::move(recording);
    env = std::move(copy);
  }
}

}  // namespace teko
