#pragma once
// The sequence player: a macro's steps as synthetic input, typed text, opened programs, power actions
// and plugin actions. It runs in its caller's thread and reports problems on the standard error stream
// with the tag "[secuencias]".
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/keycodes.hpp"
#include "src/sequences/environment.hpp"

namespace teko {

// Plays the macro's "actions" (flattened, "call" steps resolved in `macros`). Stops before a step or a
// delay slice once the abort flag or `stop` is set. Keys and buttons still held at the end are released,
// the last pressed first.
void run_actions(const SequenceEnv& env, std::shared_ptr<App> app, const nlohmann::json& macro,
                 const nlohmann::json& macros, const std::atomic<bool>* stop);

// The keys pressed in order in one batch, then released in reverse order in a second one.
void send_chord(const SequenceEnv& env, const std::vector<VkKey>& keys);

// Types text: short texts as Unicode characters, longer ones pasted through the clipboard (whose earlier
// text is put back afterwards).
void type_text(const SequenceEnv& env, const std::string& text);

// Opens a program, file, folder, URL or application entry.
void open_target(const SequenceEnv& env, const std::string& target);

// Starts the power action of a mode.
void run_power_action(const SequenceEnv& env, const std::string& mode);

// The release events of the held keys, the last pressed first.
std::vector<InputRecord> build_key_up_inputs(const std::vector<VkKey>& held);

// Serialises saving, pasting and restoring the clipboard across all players.
std::mutex& clipboard_typing_lock();

// Texts of fewer characters than this are typed as Unicode characters.
inline constexpr std::size_t kPasteMinChars = 5;

}  // namespace teko
