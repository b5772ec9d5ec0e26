#pragma once
// Flattening of a macro's control flow: "call" steps become the steps of the macro they name and a
// "loop_start" … "loop_end" block becomes its body repeated. The player only ever sees leaf steps.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace teko {

// The steps of the macro with the given id, or none.
using MacroResolver = std::function<std::optional<nlohmann::json>(std::uint64_t id)>;

// Calls and loop bodies nest at most this deep; deeper ones are dropped.
inline constexpr unsigned kFlowMaxDepth = 8;
// The flat list never holds more than this many steps.
inline constexpr std::size_t kFlowMaxSteps = 100000;

// The flat list of leaf steps (copies); the list built so far when the size limit stopped the walk.
std::vector<nlohmann::json> flatten_actions(const nlohmann::json& steps, const MacroResolver& resolve);

// Appends the leaf steps of `steps` at `depth` to `out`; false once the size limit is reached.
bool walk_flow(const nlohmann::json& steps, const MacroResolver& resolve, unsigned depth,
               std::vector<nlohmann::json>& out);

// The "actions" of the first entry of `macros` whose "id" is the non-negative integer `id`; none when
// that entry has no list of actions (later entries with the same id are not consulted).
std::optional<nlohmann::json> find_macro_actions(const nlohmann::json& macros, std::uint64_t id);

}  // namespace teko
