#pragma once
// Recorded events to macro steps: clean-up of what does not belong to a recording, then the steps under
// the conversion options (delays real, fixed or none; pointer relative, absolute, window or none).
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/grabadora.hpp"

namespace teko {

enum class DelayMode { None, Real, Fixed };
enum class PointerMode { None, Relative, Absolute, Window };

struct StepOptions {
  DelayMode delay = DelayMode::None;
  std::uint64_t fixed_ms = 20;
  PointerMode mouse = PointerMode::None;
  WindowRect window;  // for PointerMode::Window
};

// The options object of the capture commands and the capture's window rectangle.
StepOptions step_options(const nlohmann::json& opts, const std::optional<WindowRect>& window);

// Drops releases of keys pressed before the recording, the modifier presses left over from the chord that
// stopped it, and rebases the times to the first event.
std::vector<Evento> clean_events(const std::vector<Evento>& events);

// The state of one conversion run.
struct StepConverter {
  StepOptions options;
  std::optional<std::uint64_t> last_step_t;
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer;
  std::vector<std::uint32_t> held;
  nlohmann::json steps = nlohmann::json::array();
};

void emit_delay_step(StepConverter& conv, std::uint64_t t);
void emit_pointer_step(StepConverter& conv, std::int32_t x, std::int32_t y, std::uint64_t t);

nlohmann::json events_to_steps(const std::vector<Evento>& events, const StepOptions& options);

}  // namespace teko
