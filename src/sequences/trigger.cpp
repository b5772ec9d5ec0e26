/*
 * Turns a macro line of the device into a run. on_macro_line reads the number, takes a place under
 * the limit and starts a thread, which loads the configuration and looks up the macro. Recording
 * keys go to the recorder; a sequence is played on a second thread, or on the same one when the
 * press names a keyboard. The place travels along as a shared pointer and is given back when its
 * last holder is gone.
 */
#include "src/sequences/trigger.hpp"

#include "core/config.hpp"
#include "core/macro_doc.hpp"
#include "core/macro_sets.hpp"
#include "core/serie.hpp"
#include "src/sequences/player.hpp"

namespace teko {

using Json = nlohmann::json;

namespace {

void diag(const SequenceEnv& env, const std::string& line) {
  if (env.diag) env.diag(line);
}

// Starts `body` on a detached thread of the environment; a thread that cannot start is reported, and so is
// a body that fails (a detached thread must not take the program down with it).
void start(const std::shared_ptr<const SequenceEnv>& env, std::uint32_t n, std::function<void()> body) {
  // The closure holds its own share of the environment, which keeps it alive for the message after
  // a failure.
  auto guarded = [env, n, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      diag(*env, "[secuencias] la " + std::to_string(n) + " se detuvo: " + e.what());
    }
  };
  Result<> started = env->start_thread ? env->start_thread(std::move(guarded)) : Failure{"sin hilos"};
  if (!started)
    diag(*env, "[secuencias] no se pudo arrancar el hilo de la " + std::to_string(n) + ": " + started.error());
}

}  // namespace

void on_macro_line(std::shared_ptr<const SequenceEnv> env, std::shared_ptr<App> app, const std::string& line,
                   std::optional<std::string> keyboard) {
  auto n = parse_macro_line(line);
  // A line that does not parse as a macro line is ignored without a message.
  if (!n) return;
  std::shared_ptr<const void> place;
  if (auto limit = env->limit) {
    if (!limit->try_enter()) {
      // Without a clock the once-a-second rule cannot be applied, so each dropped press is
      // reported.
      if (!env->clock || limit->note_due(env->clock->now()))
        diag(*env, "[secuencias] ya van " + std::to_string(kMaxRunningSequences) +
                       " a la vez: se descarta la " + std::to_string(*n));
      return;
    }
    // Given back when the last part of the run lets go of it (a thread that never starts included).
    place = std::shared_ptr<const void>(nullptr, [limit](const void*) { limit->leave(); });
  }
  // The captures are moved on into the entry function, so this body can be run just once.
  start(env, *n, [env, app = std::move(app), n = *n, keyboard = std::move(keyboard), place]() mutable {
    macro_trigger_thread_entry(std::move(env), std::move(app), n, std::move(keyboard), std::move(place));
  });
}

MacroLineHooks macro_line_hooks(std::shared_ptr<const SequenceEnv> env) {
  MacroLineHooks hooks;
  // Each hook holds a share of the environment, so the hooks may outlive the caller's pointer.
  hooks.on_macro_line = [env](std::shared_ptr<App> app, const std::string& line, std::optional<std::string> keyboard) {
    on_macro_line(env, std::move(app), line, std::move(keyboard));
  };
  hooks.on_key_release_line = [env](const std::string& line) {
    if (env->recording) env->recording->on_key_release_line(line);
  };
  return hooks;
}

// A press that names a keyboard plays before this function returns, so its `place` parameter stays
// held for the whole run.
void macro_trigger_thread_entry(std::shared_ptr<const SequenceEnv> env, std::shared_ptr<App> app, std::uint32_t n,
                                std::optional<std::string> keyboard, std::shared_ptr<const void> place) {
  if (keyboard)
    trigger_keyboard_macro(std::move(env), std::move(app), n, *keyboard);
  else
    trigger_macro(std::move(env), std::move(app), n, std::move(place));
}

void trigger_macro(std::shared_ptr<const SequenceEnv> env, std::shared_ptr<App> app, std::uint32_t n,
                   std::shared_ptr<const void> place) {
  const ConfigDocument doc = config_load();
  const Json* macros = nullptr;
  // `macros` and `entry` point into `doc` and are valid only as long as it lives. If "macros" is
  // absent or not an array, the press is reported as an unknown macro.
  if (auto it = doc.find("macros"); it != doc.end() && it->is_array()) macros = &*it;
  const Json* entry = macros ? find_macro_entry(*macros, n) : nullptr;
  if (!entry) {
    diag(*env, "[secuencias] disparo de la " + std::to_string(n) + ", que no existe en la configuración");
    return;
  }
  switch (macro_kind(*entry)) {
    case MacroKind::Recording:
      if (env->recording) env->recording->on_recording_key(std::move(app), n, *entry);
      return;
    case MacroKind::RecordingReset:
      if (env->recording) env->recording->on_recording_reset_key(std::move(app), *entry);
      return;
    case MacroKind::Sequence: break;
  }
  // The macro and the list are copied because `doc` ends with this function while the new thread
  // goes on. `place` is not moved out of the closure, so it stays taken while the sequence plays.
  start(env, n, [env, app = std::move(app), macro = *entry, list = *macros, place = std::move(place)]() mutable {
    sequence_once_thread_entry(std::move(env), std::move(app), std::move(macro), std::move(list));
  });
}

void trigger_keyboard_macro(std::shared_ptr<const SequenceEnv> env, std::shared_ptr<App> app, std::uint32_t n,
                            const std::string& keyboard) {
  const ConfigDocument doc = config_load();
  const auto macros = macros_for_keyboard(doc, keyboard);
  // An unknown keyboard and an unknown number both end in the message below.
  const Json* entry = macros ? find_macro_entry(*macros, n) : nullptr;
  if (!entry) {
    diag(*env, "[secuencias] disparo de la " + std::to_string(n) + " de " + keyboard +
                   ", que este PC no conoce: elígelo una vez");
    return;
  }
  // Recording and recording-reset entries are reported here and not passed to the recorder.
  if (macro_kind(*entry) != MacroKind::Sequence) {
    diag(*env, "[secuencias] la " + std::to_string(n) + " de " + keyboard +
                   " es una grabación: solo va con ese teclado activo");
    return;
  }
  // Plays on the calling thread, so `doc` and `macros` outlive the run. With a null stop flag, the
  // environment's abort flag is what can end it early.
  run_actions(*env, std::move(app), *entry, *macros, nullptr);
}

// Takes the JSON by value, so the thread owns what it plays.
void sequence_once_thread_entry(std::shared_ptr<const SequenceEnv> env, std::shared_ptr<App> app, Json macro,
                                Json macros) {
  run_actions(*env, std::move(app), macro, macros, nullptr);
}

}  // namespace teko
