#include "core/json_bounded.hpp"

#include <optional>

namespace teko {

using Json = nlohmann::json;

namespace {
struct TooDeep {};

// The value of the four hexadecimal digits at `at`, or none.
std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

bool high_half(unsigned v) { return v >= 0xD800 && v <= 0xDBFF; }
bool low_half(unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; }

// The reader takes a NUL byte for the end of the text and would leave whatever follows unread; JSON has no
// place for one (inside a string it must be escaped), so a text holding one is refused in the reader's form.
std::optional<std::string> nul_error(std::string_view text) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::string(Json::parse_error::create(101, nul + 1, "syntax error - unexpected NUL byte", nullptr).what());
  return std::nullopt;
}

std::string too_deep_text() { return "anidado a más de " + std::to_string(kJsonMaxDepth) + " niveles"; }

}  // namespace

std::string repair_lone_surrogate_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    auto v = hex4(text, i + 2);
    if (!v || (!high_half(*v) && !low_half(*v))) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (high_half(*v) && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      if (auto w = hex4(text, i + 8); w && low_half(*w)) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

std::variant<Json, std::string> parse_json_bounded(std::string_view text) {
  // The callback sees each array or object as it opens, with the number of containers around it.
  auto guard = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kJsonMaxDepth)
      throw TooDeep{};
    return true;
  };
  if (auto e = nul_error(text)) return *e;
  try {
    return Json::parse(repair_lone_surrogate_escapes(text), guard);
  } catch (const TooDeep&) {
    return too_deep_text();
  } catch (const Json::exception& e) {
    return std::string(e.what());
  }
}

namespace {

// Takes out every value the pruning reader marked as left out. Walks without recursion.
void drop_discarded(Json& root) {
  std::vector<Json*> todo{&root};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end();) it = it->is_discarded() ? v->erase(it) : std::next(it);
    } else if (v->is_array()) {
      auto& a = v->get_ref<Json::array_t&>();
      std::erase_if(a, [](const Json& x) { return x.is_discarded(); });
    }
    if (v->is_structured())
      for (auto& child : *v)
        if (child.is_structured()) todo.push_back(&child);
  }
}

}  // namespace

std::variant<Json, std::string> parse_json_pruning(std::string_view text, std::vector<std::string>* pruned) {
  if (auto e = nul_error(text)) return *e;
  // Each open container: whether it is an array, the last key read in it, how many elements it has had.
  struct Frame {
    bool array = false;
    std::string key;
    std::size_t count = 0;
  };
  std::vector<Frame> open;
  int doomed = -1;  // the depth of the container to leave out when it ends
  std::string doomed_place;
  auto place_of = [&](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) {
      if (!s.empty()) s += " › ";
      const auto& f = open[static_cast<std::size_t>(i)];
      s += f.array ? std::to_string(f.count - 1) : f.key;
    }
    return s;
  };
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    const auto d = static_cast<std::size_t>(depth);
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        open.resize(d);
        if (d > 0 && open[d - 1].array) ++open[d - 1].count;
        open.push_back({event == Json::parse_event_t::array_start, {}, 0});
        if (depth >= kJsonMaxDepth && doomed < 0) {
          doomed = 1;
          for (int i = 0; i < depth; ++i)
            if (open[static_cast<std::size_t>(i)].array) {
              doomed = i + 1;
              break;
            }
          doomed_place = place_of(doomed);
        }
        return true;
      case Json::parse_event_t::key:
        if (d > 0 && d <= open.size()) open[d - 1].key = parsed.is_string() ? parsed.get<std::string>() : std::string();
        return true;
      case Json::parse_event_t::value:
        if (d > 0 && d <= open.size() && open[d - 1].array) ++open[d - 1].count;
        return true;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (depth != doomed) return true;
        doomed = -1;
        if (pruned) {
          std::string line = doomed_place;
          if (parsed.is_object())
            if (auto n = parsed.find("name"); n != parsed.end() && n->is_string()) line += " («" + n->get<std::string>() + "»)";
          pruned->push_back(std::move(line));
        }
        return false;
    }
    return true;
  };
  try {
    Json doc = Json::parse(repair_lone_surrogate_escapes(text), cb);
    drop_discarded(doc);
    return doc;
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
