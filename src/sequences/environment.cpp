/*
 * Gives running sequences their basic services: line logging, detached threads, a cap on
 * concurrent runs, a steady clock, and fallbacks that only log. A successful try_enter must be
 * paired with one leave. The run count and the note time share one mutex.
 */
#include "src/sequences/environment.hpp"

#include <iostream>
#include <system_error>
#include <thread>

namespace teko {

void stderr_line(const std::string& line) {
  // One write per line so that lines of concurrent players do not mix.
  std::string out = line;
  out += '\n';
  std::cerr << out << std::flush;
}

Result<> start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    // Thread creation failed, so body never runs and the caller gets the reason.
    return Failure{e.what()};
  }
}

bool SequenceLimit::try_enter() {
  std::lock_guard lock(m_);
  // Checked and incremented under one lock, so two callers cannot both take the last slot.
  if (running_ >= kMaxRunningSequences) return false;
  ++running_;
  return true;
}

void SequenceLimit::leave() {
  std::lock_guard lock(m_);
  if (running_ > 0) --running_;
}

bool SequenceLimit::note_due(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(m_);
  // A refusal keeps the old time: after a note at 0 s, 0.9 s is refused and 1.0 s passes.
  if (last_note_ && now - *last_note_ < std::chrono::seconds(1)) return false;
  last_note_ = now;
  return true;
}

std::chrono::steady_clock::time_point SteadyPlayerClock::now() { return std::chrono::steady_clock::now(); }

void SteadyPlayerClock::sleep_for(std::chrono::nanoseconds d) {
  // A wait already overdue returns at once.
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

void NoPluginActions::trigger_plugin_action(std::shared_ptr<App>, const std::string& plugin, const std::string&,
                                            double) {
  stderr_line("[plugins] «" + plugin + "» no está instalado");
}

void NoRecordingKeys::on_recording_key(std::shared_ptr<App>, std::uint32_t id, const nlohmann::json&) {
  stderr_line("[grabadora] la tecla de grabación " + std::to_string(id) +
              " no hace nada: la grabadora no está en marcha");
}

void NoRecordingKeys::on_recording_reset_key(std::shared_ptr<App>, const nlohmann::json&) {
  stderr_line("[grabadora] la tecla de borrado no hace nada: la grabadora no está en marcha");
}

}  // namespace teko
