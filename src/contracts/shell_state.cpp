#include "src/contracts/shell_state.hpp"

#include "core/config.hpp"

namespace teko {

nlohmann::json SharedState::set(const nlohmann::json& patch, App* app) {
  nlohmann::json whole;
  {
    std::lock_guard lock(mutex_);
    value_ = merge_json(value_, patch);  // null members are kept, not removed
    whole = value_;
  }
  if (app) app->emit(event_, whole);
  return whole;
}

}  // namespace teko
