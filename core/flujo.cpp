/*
 * Expands nested macro steps into a flat list by recursion. Called macros and loop bodies are
 * walked by the same function, one level deeper, all appending to a single output list. Both share
 * one depth count, which is also what ends a macro that calls itself. A false result climbs
 * through every level and stops the walk, leaving in the list the steps gathered so far.
 */
#include "core/flujo.hpp"

#include "core/macro_doc.hpp"

namespace teko {

using Json = nlohmann::json;

namespace {

// The index of the "loop_end" that closes the block opened at `start`, or the list's size.
std::size_t matching_loop_end(const Json& steps, std::size_t start) {
  // Counts inner blocks still open. With two starts at 0 and 1 and two ends at 2 and 3, the end at
  // 2 closes the inner block and 3 is returned for the outer one.
  int nesting = 0;
  for (std::size_t j = start + 1; j < steps.size(); ++j) {
    const std::string type = step_type(steps[j]);
    if (type == "loop_start") {
      ++nesting;
    } else if (type == "loop_end") {
      if (nesting == 0) return j;
      --nesting;
    }
  }
  // An unclosed block thus runs to the end of the list, and the caller's jump past it ends its
  // walk.
  return steps.size();
}

// The repeat count of a block: a non-negative integer "count", 0 read as 1; anything else 1.
std::uint64_t loop_count(const Json& step) {
  if (!step.is_object()) return 1;
  auto it = step.find("count");
  if (it == step.end()) return 1;
  auto n = json_uint(*it);
  if (!n || *n == 0) return 1;
  return *n;
}

}  // namespace

bool walk_flow(const Json& steps, const MacroResolver& resolve, unsigned depth, std::vector<Json>& out) {
  if (!steps.is_array()) return true;
  std::size_t i = 0;
  while (i < steps.size()) {
    const Json& step = steps[i];
    const std::string type = step_type(step);
    if (type == "call") {
      // A call that is too deep, has no valid id or does not resolve adds nothing, and the walk
      // goes on after it.
      if (depth < kFlowMaxDepth && resolve) {
        auto it = step.find("macro");
        std::optional<std::uint64_t> id = it != step.end() ? json_uint(*it) : std::nullopt;
        if (id) {
          if (auto called = resolve(*id)) {
            if (!walk_flow(*called, resolve, depth + 1, out)) return false;
          }
        }
      }
      ++i;
      continue;
    }
    if (type == "loop_end") {  // not closing a block handled here
      ++i;
      continue;
    }
    if (type == "loop_start") {
      const std::size_t end = matching_loop_end(steps, i);
      if (depth < kFlowMaxDepth) {
        Json body = Json::array();
        for (std::size_t j = i + 1; j < end; ++j) body.push_back(steps[j]);
        // The count has no upper bound of its own. A one-step body repeated 1000000 times is
        // stopped by the list's size limit.
        const std::uint64_t count = loop_count(step);
        for (std::uint64_t pass = 0; pass < count; ++pass) {
          const std::size_t before = out.size();
          if (!walk_flow(body, resolve, depth + 1, out)) return false;
          if (out.size() == before) break;  // a pass that adds nothing would only spin
        }
      }
      // Runs also when the block was too deep to expand, so its body is skipped whole instead of
      // being walked once as plain steps.
      i = end + 1;
      continue;
    }
    // Tested before adding, so a flow of exactly kFlowMaxSteps leaf steps still succeeds; only one
    // more makes it fail.
    if (out.size() >= kFlowMaxSteps) return false;
    out.push_back(step);
    ++i;
  }
  return true;
}

std::vector<Json> flatten_actions(const Json& steps, const MacroResolver& resolve) {
  std::vector<Json> out;
  walk_flow(steps, resolve, 0, out);
  return out;
}

std::optional<Json> find_macro_actions(const Json& macros, std::uint64_t id) {
  const Json* entry = find_macro_entry(macros, id);
  if (!entry) return std::nullopt;
  auto it = entry->find("actions");
  if (it == entry->end() || !it->is_array()) return std::nullopt;
  return *it;
}

}  // namespace teko
