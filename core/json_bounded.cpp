#include "core/json_bounded.hpp"

#include <vector>

namespace teko {

using Json = nlohmann::json;

namespace {
struct TooDeep {};
}  // namespace

std::variant<Json, std::string> parse_json_bounded(std::string_view text) {
  // The callback sees each array or object as it opens, with the number of containers around it.
  auto guard = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kJsonMaxDepth)
      throw TooDeep{};
    return true;
  };
  // The reader takes a NUL byte for the end of the text and would leave whatever follows unread; JSON has no
  // place for one (inside a string it must be escaped), so a text holding one is refused in the reader's form.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::string(Json::parse_error::create(101, nul + 1, "syntax error - unexpected NUL byte", nullptr).what());
  try {
    return Json::parse(text, guard);
  } catch (const TooDeep&) {
    return "anidado a más de " + std::to_string(kJsonMaxDepth) + " niveles";
  } catch (const Json::exception& e) {
    return std::string(e.what());
  }
}

bool json_deeper_than(const Json& j, int levels) {
  if (!j.is_structured()) return false;
  struct Frame {
    const Json* value;
    int depth;
  };
  std::vector<Frame> todo{{&j, 1}};
  while (!todo.empty()) {
    Frame f = todo.back();
    todo.pop_back();
    if (f.depth > levels) return true;
    for (const auto& child : *f.value)
      if (child.is_structured()) todo.push_back({&child, f.depth + 1});
  }
  return false;
}

}  // namespace teko
