/*
 * Expands {{...}} placeholders in plugin templates and builds requests from them. request_for_op
 * and build_test_request look up a request object in the manifest's raw document and pass it to
 * build_action_request, which joins base, path and query and settles timeout, method and retries.
 * Templates go through expand_template with one shared DatosPlantilla, and the first ErrorPeticion
 * ends the build. Nothing is sent here: the result is a PeticionPlugin for the caller.
 */
#include "core/plugins/plantilla.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/utf8.hpp"

namespace teko {

namespace {

// Accepts null so that lookups can be chained: if the outer member is missing, the inner lookup is
// null as well.
const Json* member(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode(std::string_view s) {
  auto cps = code_points(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && unicode_space(cps[b])) ++b;
  while (e > b && unicode_space(cps[e - 1])) --e;
  // With nothing to trim, the input bytes are returned without re-encoding.
  if (b == 0 && e == cps.size()) return std::string(s);
  std::string out;
  for (std::size_t i = b; i < e; ++i) append_utf8(out, cps[i]);
  return out;
}

std::optional<std::uint64_t> unsigned_integer(const Json* v) { return json_unsigned(v); }

// The template text of a JSON string member, expanded; an absent or non-string member is the empty text.
TemplateResult expand_member(const Json* v, const DatosPlantilla& data) {
  if (!v || !v->is_string()) return std::string();
  return expand_template(v->get_ref<const std::string&>(), data);
}

}  // namespace

std::string value_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (std::trunc(v) == v) {
    // 2^63 is the first double above the int64 range, hence >=; -2^63 itself still fits, hence <
    // below. A cast from outside the range would be undefined behaviour.
    if (v >= 9223372036854775808.0) return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (v < -9223372036854775808.0) return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(v));  // -0 gives "0"
  }
  // Room for the longest fixed forms: 2.2250738585072014e-308 takes 326 characters plus a sign, so
  // to_chars cannot run out of space.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string json_to_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "";
    case Json::value_t::string: return v.get<std::string>();
    default: return v.dump();  // booleans, numbers ("3.0" kept), compact arrays and objects in key order
  }
}

// Works byte by byte, so a multi-byte character gets one escape per byte: "ñ" becomes %C3%B1.
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out += "%20";
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// One pass from left to right: literal text is copied and each name between braces is replaced.
// For "a{{ value }}b" with value 3, open is 1, close is 10, the trimmed name is "value" and the
// result is "a3b". Inserted text is not scanned again, so braces inside a setting stay literal.
TemplateResult expand_template(std::string_view t, const DatosPlantilla& data) {
  std::string out;
  out.reserve(t.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t open = t.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(t.substr(pos));
      return out;
    }
    out.append(t.substr(pos, open - pos));
    std::size_t close = t.find("}}", open + 2);
    // An opening without its closing is ordinary text and is copied with its braces.
    if (close == std::string_view::npos) {
      out.append(t.substr(open));
      return out;
    }
    std::string name = trim_unicode(t.substr(open + 2, close - open - 2));
    pos = close + 2;
    if (name == "value") {
      // Without a value, as in a test, the placeholder yields "0".
      out += value_text(data.value.value_or(0.0));
    } else if (name.starts_with("settings.")) {
      // Both prefixes are nine characters long. What follows is one flat key, so "settings.a.b"
      // looks for a member named "a.b"; a missing key adds nothing.
      if (const Json* v = member(data.settings, std::string_view(name).substr(9))) out += json_to_text(*v);
    } else if (name.starts_with("response.")) {
      // Having no response at all is an error, unlike a response that merely lacks the key.
      if (!data.response) return ErrorPeticion{ErrorPeticion::Kind::NoResponse, name};
      if (const Json* v = member(data.response, std::string_view(name).substr(9))) out += json_to_text(*v);
    } else {
      return ErrorPeticion{ErrorPeticion::Kind::UnknownPlaceholder, name};
    }
  }
}

// Case mapping may change the length ("ß" becomes "SS"), so it cannot be done in place. The root
// locale keeps "i" to "I" on a Turkish system too.
std::string upper_case_full(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

RequestResult build_action_request(const Manifiesto& m, const Json& request, const DatosPlantilla& data,
                                   std::uint32_t retries) {
  // Holds the base and timeoutMs shared by the plugin's requests; when it is absent, the lookups
  // on it find nothing.
  const Json* defaults = member(&m.doc(), "request");
  auto base = expand_member(member(defaults, "base"), data);
  if (auto* e = std::get_if<ErrorPeticion>(&base)) return *e;
  auto path = expand_member(member(&request, "path"), data);
  if (auto* e = std::get_if<ErrorPeticion>(&path)) return *e;

  PeticionPlugin p;
  p.url = std::get<std::string>(std::move(base)) + std::get<std::string>(path);
  if (const Json* q = member(&request, "query"); q && q->is_object() && !q->empty()) {
    std::string pairs;
    // Json objects iterate in key order, so the query does not depend on the order in the file.
    for (auto it = q->begin(); it != q->end(); ++it) {
      std::string value;
      if (it.value().is_string()) {
        // Expansion comes before encoding, so an "&" or "=" coming from a setting is escaped and
        // cannot start another pair.
        auto ex = expand_template(it.value().get_ref<const std::string&>(), data);
        if (auto* e = std::get_if<ErrorPeticion>(&ex)) return *e;
        value = std::get<std::string>(std::move(ex));
      } else {
        value = it.value().dump();
      }
      if (!pairs.empty()) pairs.push_back('&');
      pairs += percent_encode(it.key()) + "=" + percent_encode(value);
    }
    p.url += "?" + pairs;
  }
  // The request's own timeoutMs wins by presence alone: if it is unusable, the fixed default
  // applies, not the manifest's shared value.
  if (request.is_object() && request.contains("timeoutMs"))
    p.timeout_ms = unsigned_integer(member(&request, "timeoutMs")).value_or(kDefaultPluginTimeoutMs);
  else
    p.timeout_ms = unsigned_integer(member(defaults, "timeoutMs")).value_or(kDefaultPluginTimeoutMs);
  // Caps both sources: 60000 becomes 30000.
  p.timeout_ms = std::min(p.timeout_ms, kMaxPluginTimeoutMs);
  const Json* method = member(&request, "method");
  p.method = (method && method->is_string()) ? upper_case_full(method->get_ref<const std::string&>()) : "GET";
  p.retries = retries;
  return p;
}

RequestResult request_for_op(const Manifiesto& m, std::string_view op, std::optional<double> value,
                             const Json& settings) {
  // Searches the raw document because the parsed actions and views do not carry their request.
  // Actions come first, so an op present in both lists resolves to the action, and the first match
  // decides even when it has no request.
  for (const char* list : {"actions", "views"}) {
    const Json* arr = member(&m.doc(), list);
    if (!arr || !arr->is_array()) continue;
    for (const auto& e : *arr) {
      const Json* eop = member(&e, "op");
      if (!eop || !eop->is_string() || eop->get_ref<const std::string&>() != op) continue;
      const Json* req = member(&e, "request");
      if (!req) return ErrorPeticion{ErrorPeticion::Kind::OpWithoutRequest, std::string(op)};
      // The null response makes a {{response.…}} placeholder in the request a NoResponse error.
      return build_action_request(m, *req, DatosPlantilla{value, &settings, nullptr}, 0);
    }
  }
  return ErrorPeticion{ErrorPeticion::Kind::UnknownOp, std::string(op)};
}

RequestResult build_test_request(const Manifiesto& m, const Json& settings) {
  const Json* test = member(&m.doc(), "test");
  if (!test) return ErrorPeticion{ErrorPeticion::Kind::UnknownOp, "test"};
  const Json* req = member(test, "request");
  if (!req) return ErrorPeticion{ErrorPeticion::Kind::OpWithoutRequest, "test"};
  // A test is a quick check: more retries than the cap only keep the user waiting.
  auto retries = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(unsigned_integer(member(test, "retries")).value_or(0), kMaxTestRetries));
  return build_action_request(m, *req, DatosPlantilla{std::nullopt, &settings, nullptr}, retries);
}

// Words each kind but NoResponse as an unknown placeholder, so it suits errors from
// expand_template; fmt_request_error takes out the two lookup kinds before calling it.
std::string fmt_template_error(const ErrorPeticion& e) {
  if (e.kind == ErrorPeticion::Kind::NoResponse) return "{{" + e.text + "}} no se puede usar aquí: no hay respuesta";
  return "plantilla desconocida: {{" + e.text + "}}";
}

std::string fmt_request_error(const ErrorPeticion& e) {
  switch (e.kind) {
    case ErrorPeticion::Kind::UnknownOp: return "la acción «" + e.text + "» no existe en este complemento";
    case ErrorPeticion::Kind::OpWithoutRequest: return "la acción «" + e.text + "» no declara ninguna petición";
    default: return fmt_template_error(e);
  }
}

}  // namespace teko
