#pragma once
// Macro lines from the device: "MACRO:<n>" runs macro n of the sending keyboard's macro set on a thread of
// its own; recording macros go to the recording keys, every other macro to the sequence player.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/sequences/environment.hpp"
#include "src/contracts/services.hpp"

namespace teko {

// Every line of every open port. `keyboard` is the sending keyboard's serial number when it is not the
// active device. Starts a detached trigger thread for a macro line and returns at once; with
// kMaxRunningSequences runs going, the press is dropped.
void on_macro_line(std::shared_ptr<const SequenceEnv> env, std::shared_ptr<App> app, const std::string& line,
                   std::optional<std::string> keyboard);

// The hooks the device link calls: macro lines run on `env`, and the active device's lines go to its
// recording keys (a key release may end a playback held by its key).
MacroLineHooks macro_line_hooks(std::shared_ptr<const SequenceEnv> env);

// The body of the trigger thread.
// `place`: the run's place among those that may go at once, held until the run ends.
void macro_trigger_thread_entry(std::shared_ptr<const SequenceEnv> env, std::shared_ptr<App> app, std::uint32_t n,
                                std::optional<std::string> keyboard, std::shared_ptr<const void> place = nullptr);

// Macro n of the active keyboard's set ("macros" at the top level of the configuration).
void trigger_macro(std::shared_ptr<const SequenceEnv> env, std::shared_ptr<App> app, std::uint32_t n,
                   std::shared_ptr<const void> place = nullptr);

// Macro n of another keyboard's own set, played in the calling thread.
void trigger_keyboard_macro(std::shared_ptr<const SequenceEnv> env, std::shared_ptr<App> app, std::uint32_t n,
                            const std::string& keyboard);

// The body of a one-shot sequence thread.
void sequence_once_thread_entry(std::shared_ptr<const SequenceEnv> env, std::shared_ptr<App> app,
                                nlohmann::json macro, nlohmann::json macros);

}  // namespace teko
