/*
 * Turns the bytes of a plugin.json into a Manifiesto, or into an ErrorManifiesto that
 * fmt_manifest_error words for the user. parse_manifest_bytes settles byte-level matters and hands
 * the parsed value to parse_manifest, which checks id, name, apiVersion and kind in that order and
 * stops at the first failure. After those, a malformed optional field falls back to a default or
 * is skipped, except an unknown settings field type, which refuses the manifest. The length check
 * runs last, over the finished struct, and the raw document is then stored beside it for lookups
 * of members the struct does not hold.
 */
#include "core/plugins/manifiesto.hpp"
#include "core/json_bounded.hpp"

namespace teko {

namespace {

// A non-object and a missing key both give null, so callers test one pointer. It aims into obj and
// lasts no longer than obj does.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_of(const Json& obj, const char* key, std::string_view fallback) {
  return text_or_default(member(obj, key), fallback);
}

// An element of "actions" or "views" counts only when it is an object with both "op" and "label".
bool listed_element(const Json& e) { return e.is_object() && e.contains("op") && e.contains("label"); }

// Without numeric min and max there is no range, while a bad step or default is replaced: {"min":
// 10, "max": 50, "step": 0} gives step 1 and default_value 10.
std::optional<RangoValor> parse_value_range(const Json* v) {
  if (!v || !v->is_object()) return std::nullopt;
  const Json* min = member(*v, "min");
  const Json* max = member(*v, "max");
  if (!min || !max || !min->is_number() || !max->is_number()) return std::nullopt;
  RangoValor r;
  r.min = min->get<double>();
  r.max = max->get<double>();
  const Json* step = member(*v, "step");
  r.step = (step && step->is_number() && step->get<double>() > 0) ? step->get<double>() : 1.0;
  const Json* def = member(*v, "default");
  r.default_value = (def && def->is_number()) ? def->get<double>() : r.min;
  return r;
}

AccionPlugin parse_action(const Json& e) {
  AccionPlugin a;
  a.op = text_of(e, "op", "");
  a.label = text_of(e, "label", "");
  if (const Json* t = member(e, "targets"); t && t->is_array())
    for (const auto& x : *t) a.targets.push_back(text_or_default(&x, ""));
  // Covers an absent member, one that is not an array and an empty array alike, and so keeps
  // targets from ever being empty.
  if (a.targets.empty()) a.targets = {"key"};
  if (const Json* s = member(e, "step"); s && s->is_number()) a.step = s->get<double>();
  a.hint = text_of(e, "hint", "");
  a.value = parse_value_range(member(e, "value"));
  return a;
}

VistaPlugin parse_view(const Json& e) {
  // Filled by position, so the order must stay that of VistaPlugin's members.
  return VistaPlugin{text_of(e, "op", ""), text_of(e, "label", ""), text_of(e, "icon", "oled")};
}

// Characters of UTF-8 text: every byte that does not continue a sequence.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, which the mask reduces to 0x80. The text "año" is
  // four bytes, 61 C3 B1 6F, and counts three.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first text of the manifest longer than the bound, by the name of its field.
std::optional<std::string> overlong_text(const Manifiesto& m) {
  std::optional<std::string> found;
  // Later calls leave the first hit in place, so the order of the checks below decides which field
  // is named. Exactly kMaxManifestText characters still pass.
  auto check = [&](const std::string& text, const std::string& where) {
    if (!found && char_count(text) > kMaxManifestText) found = where;
  };
  // The id is not checked here because validate_plugin_id has already held it to 39 bytes.
  check(m.name, "name");
  check(m.version, "version");
  check(m.description, "description");
  check(m.author, "author");
  check(m.icon, "icon");
  for (std::size_t i = 0; i < m.actions.size(); ++i) {
    const auto& a = m.actions[i];
    const std::string at = "actions[" + std::to_string(i) + "].";
    check(a.op, at + "op");
    check(a.label, at + "label");
    check(a.hint, at + "hint");
    for (const auto& t : a.targets) check(t, at + "targets");
  }
  for (std::size_t i = 0; i < m.views.size(); ++i) {
    const auto& v = m.views[i];
    const std::string at = "views[" + std::to_string(i) + "].";
    check(v.op, at + "op");
    check(v.label, at + "label");
    check(v.icon, at + "icon");
  }
  if (m.settings) {
    check(m.settings->description, "settings.description");
    for (std::size_t i = 0; i < m.settings->fields.size(); ++i) {
      const auto& f = m.settings->fields[i];
      const std::string at = "settings.fields[" + std::to_string(i) + "].";
      check(f.key, at + "key");
      check(f.label, at + "label");
      check(f.placeholder, at + "placeholder");
      check(f.hint, at + "hint");
      for (const auto& o : f.options) {
        check(o.value, at + "options");
        check(o.label, at + "options");
      }
    }
  }
  return found;
}

// The match is exact, so "Text" is refused. A type added here also belongs in the BadFieldType
// message, which lists them.
bool known_field_type(const std::string& t) {
  return t == "text" || t == "password" || t == "number" || t == "toggle" || t == "select";
}

}  // namespace

// A Manifiesto without a document gets a shared null value, on which lookups find nothing.
// Otherwise the reference lasts as long as some copy still holds the document.
const Json& Manifiesto::doc() const {
  static const Json none;
  return document ? *document : none;
}

std::optional<std::uint64_t> json_unsigned(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // The library's parser stores non-negative integers as unsigned; this branch serves a Json built
  // in code from a signed integer. 3.0 is a float and gives none.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::string text_or_default(const Json* value, std::string_view fallback) {
  if (value) {
    if (value->is_string() && !value->get_ref<const std::string&>().empty()) return value->get<std::string>();
    if (value->is_number()) return value->dump();
  }
  return std::string(fallback);
}

// The length test comes first, so front() is not called on an empty id.
bool validate_plugin_id(std::string_view id) {
  // Every accepted character is one byte, so bytes count characters here.
  if (id.size() < 2 || id.size() > 39 || id.front() == '-') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

ManifestResult parse_manifest(const Json& doc) {
  const Json* id = member(doc, "id");
  // A missing or non-string id becomes empty text, which fails the length rule and ends as BadId
  // too.
  std::string id_text = (id && id->is_string()) ? id->get<std::string>() : std::string();
  if (!validate_plugin_id(id_text)) return ErrorManifiesto{ErrorManifiesto::Kind::BadId, id_text};

  const Json* name = member(doc, "name");
  // The name must be a JSON string: a number, which text_of accepts for other fields, is refused
  // here.
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty())
    return ErrorManifiesto{ErrorManifiesto::Kind::MissingName, ""};

  const Json* api = member(doc, "apiVersion");
  // A value that json_unsigned rejects counts as version 0, so "apiVersion": "2" written as a
  // string is reported as version 0.
  std::uint64_t found = json_unsigned(api).value_or(0);
  if (found != kPluginApiVersion) return ErrorManifiesto{ErrorManifiesto::Kind::WrongApiVersion, "", found};

  Manifiesto m;
  // An absent or non-string kind keeps the default Http; a string naming neither kind is refused.
  if (const Json* k = member(doc, "kind"); k && k->is_string()) {
    const auto& ks = k->get_ref<const std::string&>();
    if (ks == "process")
      m.kind = TipoPlugin::Process;
    else if (ks != "http")
      return ErrorManifiesto{ErrorManifiesto::Kind::WrongKind, ks};
  }
  m.id = id_text;
  m.name = name->get<std::string>();
  m.version = text_of(doc, "version", "\u2014");
  m.description = text_of(doc, "description", "");
  m.author = text_of(doc, "author", "");
  m.icon = text_of(doc, "icon", "plug");

  // Elements lacking op or label are dropped without an error and the rest of the list is still
  // read.
  if (const Json* a = member(doc, "actions"); a && a->is_array())
    for (const auto& e : *a)
      if (listed_element(e)) m.actions.push_back(parse_action(e));
  if (const Json* v = member(doc, "views"); v && v->is_array())
    for (const auto& e : *v)
      if (listed_element(e)) m.views.push_back(parse_view(e));

  // The member's presence engages m.settings, even when it is not an object; fields and
  // description then stay empty.
  if (const Json* s = member(doc, "settings")) {
    AjustesPlugin block;
    if (const Json* fields = member(*s, "fields"); fields && fields->is_array()) {
      for (const auto& f : *fields) {
        const Json* key = member(f, "key");
        // The key is tested before the type, so a field without a string key is skipped even if
        // its type is unknown.
        if (!key || !key->is_string()) continue;
        CampoAjuste c;
        c.key = key->get<std::string>();
        c.type = text_of(f, "type", "text");
        // An absent or empty type has already become "text" by now.
        if (!known_field_type(c.type)) return ErrorManifiesto{ErrorManifiesto::Kind::BadFieldType, c.type};
        c.label = text_of(f, "label", c.key);
        c.placeholder = text_of(f, "placeholder", "");
        c.hint = text_of(f, "hint", "");
        if (const Json* opts = member(f, "options"); opts && opts->is_array()) {
          for (const auto& o : *opts) {
            OpcionCampo oc;
            oc.value = text_of(o, "value", "");
            oc.label = text_of(o, "label", oc.value);
            c.options.push_back(std::move(oc));
          }
        }
        block.fields.push_back(std::move(c));
      }
    }
    block.description = text_of(*s, "description", "");
    m.settings = std::move(block);
  }
  // Presence is enough, whatever the value; build_test_request finds out later whether a request
  // is inside.
  m.has_test = doc.is_object() && doc.contains("test");
  if (auto field = overlong_text(m)) return ErrorManifiesto{ErrorManifiesto::Kind::TextTooLong, *field};
  // Copied once, after the last check, so a refused manifest does not pay for it.
  m.document = std::make_shared<const Json>(doc);
  return m;
}

ManifestResult parse_manifest_bytes(std::string_view bytes) {
  // The reader would skip a byte-order mark silently; the file format has none.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    return ErrorManifiesto{ErrorManifiesto::Kind::Unreadable, "empieza con una marca de orden de bytes (BOM)"};
  // Checked before parsing, so an oversized file costs no parser work. A file of exactly 262144
  // bytes passes.
  if (bytes.size() > kMaxManifestBytes) return ErrorManifiesto{ErrorManifiesto::Kind::TooLarge, ""};
  auto parsed = parse_json_bounded(bytes);
  if (auto* e = std::get_if<std::string>(&parsed)) {
    // The reader's own messages are English and technical: the user reads ours, the log keeps theirs.
    if (e->starts_with("[json.exception"))
      return ErrorManifiesto{ErrorManifiesto::Kind::Unreadable, "no es un JSON válido", 0, *e};
    return ErrorManifiesto{ErrorManifiesto::Kind::Unreadable, *e};
  }
  return parse_manifest(std::get<Json>(parsed));
}

std::string fmt_manifest_error(const ErrorManifiesto& e) {
  using K = ErrorManifiesto::Kind;
  switch (e.kind) {
    case K::BadId:
      return "el identificador «" + e.text +
             "» no vale: solo minúsculas, dígitos y guiones, entre 2 y 39 caracteres, y sin empezar por guion";
    case K::MissingName: return "al complemento le falta el campo «name»";
    case K::WrongApiVersion:
      return "este complemento usa la versión " + std::to_string(e.version) +
             " de la API y esta versión de DaluGUI habla la " + std::to_string(kPluginApiVersion) +
             ". Hace falta una versión actualizada.";
    case K::WrongKind: return "el tipo de complemento «" + e.text + "» no existe: usa «http» o «process»";
    case K::Unreadable: return "el plugin.json no se puede leer: " + e.text;
    case K::TooLarge:
      return "el plugin.json es demasiado grande: como mucho " + std::to_string(kMaxManifestBytes / 1024) + " KB";
    case K::TextTooLong:
      return "el campo «" + e.text + "» es demasiado largo: como mucho " + std::to_string(kMaxManifestText) +
             " caracteres";
    case K::BadFieldType:
      return "el tipo de ajuste «" + e.text + "» no existe: usa «text», «password», «number», «toggle» o «select»";
  }
  // Reached only with a value outside the enum, since each case returns.
  return {};
}

}  // namespace teko
