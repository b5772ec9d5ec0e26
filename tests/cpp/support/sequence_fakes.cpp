/*
 * Implements the recording side of the fakes. The input, clipboard, launcher and clock fakes write
 * to one shared log as they are called, while the plugin, recording-key and app fakes only fill
 * their own lists. FakeDesktop::env() bundles the fakes with callbacks for diagnostics and thread
 * starts.
 */
#include "support/sequence_fakes.hpp"

#include <sstream>

namespace teko::testing {

// One call gives one log entry however many records it holds, so batch boundaries stay visible.
// The records are copied because the span only borrows them.
void FakeInjector::send(std::span<const InputRecord> batch) {
  batches.emplace_back(batch.begin(), batch.end());
  std::ostringstream os;
  os << "send";
  for (const auto& r : batch) os << " " << r;
  log_->add(os.str());
}

void FakeInjector::set_cursor_pos(std::int32_t x, std::int32_t y) {
  cursor.emplace_back(x, y);
  log_->add("cursor " + std::to_string(x) + "," + std::to_string(y));
}

Result<std::string> FakeClipboard::read_text() {
  log_->add("clipboard read");
  // An empty string in `current` still reads as success; only an unset value or `fail_read` fails.
  if (fail_read || !current) return Failure{"sin texto"};
  return Result<std::string>{*current};
}

Result<> FakeClipboard::write_text(const std::string& text) {
  log_->add("clipboard write " + text);
  // A failed write is in the log but leaves `writes` and `current` untouched.
  if (fail_write) return Failure{"no se pudo escribir"};
  writes.push_back(text);
  current = text;
  return {};
}

// The launch methods record first and ask for this answer last, so failed calls are recorded too.
Result<> FakeLauncher::answer() const {
  if (error) return Failure{*error};
  return {};
}

Result<> FakeLauncher::open_uri(const std::string& uri) {
  log_->add("open " + uri);
  uris.push_back(uri);
  return answer();
}

Result<> FakeLauncher::launch_desktop_entry(const std::string& file_or_id) {
  log_->add("entry " + file_or_id);
  entries.push_back(file_or_id);
  return answer();
}

Result<> FakeLauncher::spawn(const std::vector<std::string>& argv) {
  std::string e = "spawn";
  // Brackets keep argument boundaries: {"a", "b c"} logs as "spawn [a] [b c]".
  for (const auto& a : argv) e += " [" + a + "]";
  log_->add(e);
  spawned.push_back(argv);
  return answer();
}

std::chrono::steady_clock::time_point FakeClock::now() { return std::chrono::steady_clock::time_point(elapsed_); }

void FakeClock::sleep_for(std::chrono::nanoseconds d) {
  sleeps.push_back(d);
  elapsed_ += d;
  // The log drops fractions, so 1,500,000 ns shows as "sleep 1ms", while `sleeps` keeps the exact
  // value.
  log_->add("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms");
  if (on_sleep) on_sleep(elapsed_);
}

void FakePlugins::trigger_plugin_action(std::shared_ptr<App> app, const std::string& plugin, const std::string& op,
                                        double value) {
  calls.emplace_back(plugin, op, value);
  apps.push_back(std::move(app));
}

void FakeRecordingKeys::on_recording_key(std::shared_ptr<App>, std::uint32_t id, const nlohmann::json& macro) {
  recording.emplace_back(id, macro);
}

void FakeRecordingKeys::on_recording_reset_key(std::shared_ptr<App>, const nlohmann::json& macro) {
  resets.push_back(macro);
}

void FakeRecordingKeys::on_key_release_line(const std::string& line) { release_lines.push_back(line); }

void FakeApp::emit(const std::string& event, const nlohmann::json& payload) { events.emplace_back(event, payload); }

FakeDesktop::FakeDesktop()
    : input(std::make_shared<FakeInjector>(log)),
      foreground(std::make_shared<FakeForeground>()),
      clipboard(std::make_shared<FakeClipboard>(log)),
      launcher(std::make_shared<FakeLauncher>(log)),
      clock(std::make_shared<FakeClock>(log)),
      plugins(std::make_shared<FakePlugins>()),
      recording(std::make_shared<FakeRecordingKeys>()) {}

SequenceEnv FakeDesktop::env() {
  SequenceEnv e;
  e.input = input;
  e.foreground = foreground;
  e.clipboard = clipboard;
  e.launcher = launcher;
  e.clock = clock;
  e.plugins = plugins;
  e.recording = recording;
  // Holds its own shared pointers, so it keeps working without the FakeDesktop, and borrows the
  // log's mutex to guard the lines.
  e.diag = [lines = lines, log = log](const std::string& line) {
    std::lock_guard g(log->m);
    lines->push_back(line);
  };
  // The body finishes before this returns. The callback captures `this` and the environment points
  // at `abort`, so the FakeDesktop must outlive both.
  e.start_thread = [this](std::function<void()> body) -> Result<> {
    if (threads_fail) return Failure{"Resource temporarily unavailable"};
    ++*threads_started;
    body();
    return {};
  };
  e.abort = &abort;
  return e;
}

}  // namespace teko::testing
