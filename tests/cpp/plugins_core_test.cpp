// Plugin manifests, request templates, the coalescer and Spanish name order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/collate.hpp"
#include "core/plugins/acumulador.hpp"
#include "core/plugins/manifiesto.hpp"
#include "core/plugins/plantilla.hpp"

namespace teko {
namespace {

// About the smallest manifest that is accepted. Tests add fields to it, so a refusal can be traced
// to what they added.
Json base_doc() { return Json{{"id", "lamp"}, {"name", "Lámpara"}, {"apiVersion", 2}}; }

Manifiesto parse_ok(const Json& doc) {
  auto r = parse_manifest(doc);
  // ADD_FAILURE records the message but does not stop the test. The std::get below then throws on
  // the error alternative, so no test goes on with a manifest that was refused.
  if (auto* e = std::get_if<ErrorManifiesto>(&r)) ADD_FAILURE() << fmt_manifest_error(*e);
  return std::get<Manifiesto>(r);
}

// Folds both outcomes into one string, which lets a table hold accepted and refused inputs side by
// side and compare them in the same way.
std::string refusal(const std::string& bytes) {
  auto r = parse_manifest_bytes(bytes);
  if (std::holds_alternative<Manifiesto>(r)) return "<accepted>";
  return fmt_manifest_error(std::get<ErrorManifiesto>(r));
}

TEST(PluginManifest, Ids) {
  // The pairs sit on each side of a limit: 1 and 2 characters, 39 and 40. A hyphen may end an id
  // but not begin it, a digit may begin it, and letters outside ASCII are refused.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{"ab", true},       {std::string(39, 'a'), true}, {"ab-", true}, {"0-9", true},
               {"a", false},       {std::string(40, 'a'), false}, {"-ab", false}, {"Ab", false},
               {"a_b", false},     {"añ", false},                {"", false}};
  for (const auto& c : cases) EXPECT_EQ(validate_plugin_id(c.id), c.ok) << c.id;
}

TEST(PluginManifest, RefusalsAndTheirMessages) {
  const std::string bad_id_tail =
      "» no vale: solo minúsculas, dígitos y guiones, entre 2 y 39 caracteres, y sin empezar por guion";
  const std::string api = "este complemento usa la versión ";
  const std::string api_tail = " de la API y esta versión de DaluGUI habla la 2. Hace falta una versión actualizada.";
  // JSON that is not an object is treated as having an empty id, hence the same message for an
  // array and a number. A version that is not a non-negative integer reads as 0, so 2.0 is refused
  // although it equals 2. Kinds and field types are compared by exact case, and a type that is a
  // number is quoted as text.
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"[1,2]", "el identificador «" + bad_id_tail},
      {"5", "el identificador «" + bad_id_tail},
      {R"({"id":"Ab","name":"x","apiVersion":2})", "el identificador «Ab" + bad_id_tail},
      {R"({"id":"ab","name":"","apiVersion":2})", "al complemento le falta el campo «name»"},
      {R"({"id":"ab","name":7,"apiVersion":2})", "al complemento le falta el campo «name»"},
      {R"({"id":"ab","name":"x","apiVersion":2.0})", api + "0" + api_tail},
      {R"({"id":"ab","name":"x","apiVersion":3})", api + "3" + api_tail},
      {R"({"id":"ab","name":"x","apiVersion":-2})", api + "0" + api_tail},
      {R"({"id":"ab","name":"x"})", api + "0" + api_tail},
      {R"({"id":"ab","name":"x","apiVersion":2,"kind":"HTTP"})",
       "el tipo de complemento «HTTP» no existe: usa «http» o «process»"},
      {R"({"id":"ab","name":"x","apiVersion":2,"settings":{"fields":[{"key":"k","type":"Text"}]}})",
       "el tipo de ajuste «Text» no existe: usa «text», «password», «number», «toggle» o «select»"},
      {R"({"id":"ab","name":"x","apiVersion":2,"settings":{"fields":[{"key":"k","type":5}]}})",
       "el tipo de ajuste «5» no existe: usa «text», «password», «number», «toggle» o «select»"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.bytes), c.message) << c.bytes;
  // The id is checked before anything else.
  EXPECT_EQ(refusal(R"({"id":"-x","apiVersion":1})"), "el identificador «-x" + bad_id_tail);
}

TEST(PluginManifest, UnreadableBytes) {
  const std::string good = R"({"id":"ab","name":"x","apiVersion":2})";
  // The same object without any addition is accepted, so the refusals below are due only to the
  // bytes placed around or inside it.
  EXPECT_EQ(refusal(good), "<accepted>");
  using namespace std::string_literals;
  const std::string unreadable = "el plugin.json no se puede leer: no es un JSON válido";
  // Junk after the object is refused alike whether or not a NUL byte comes first, and so are NUL bytes with
  // nothing but white space after them (only the configuration passes those over).
  const std::string nuls(64, '\0');
  // The s suffix keeps the NUL bytes: without it a literal would be converted from a char pointer
  // and end at the first one, and the cases would test nothing.
  for (const std::string& bytes : {"{"s, R"({"id":"ab"} x)"s, good + " junk"s, good + "\0junk"s, good + "\0"s,
                                   good + nuls, good + "\n"s + nuls + " \n"s + nuls,
                                   "{\0}"s, R"({"id":"ab",)"s + "\0"s + R"("name":"x","apiVersion":2})"s})
    EXPECT_EQ(refusal(bytes), unreadable) << testing::PrintToString(bytes);
  // A byte order mark is not skipped, so the otherwise valid object behind it is refused as
  // unreadable.
  EXPECT_TRUE(refusal("\xEF\xBB\xBF" + good).starts_with("el plugin.json no se puede leer: "));
}

TEST(PluginManifest, OverlongTextsAndFilesAreRefused) {
  const std::string at_bound(kMaxManifestText, 'x');
  const std::string over(kMaxManifestText + 1, 'x');
  // Characters, not bytes: the bound of "ñ" (two bytes each) is reached at the same count.
  std::string ene_at_bound;
  // Gives 400 characters in 800 bytes, so a bound counted in bytes would refuse it.
  for (std::size_t i = 0; i < kMaxManifestText; ++i) ene_at_bound += "ñ";
  const std::string tail = "» es demasiado largo: como mucho 400 caracteres";
  // Messages name the place in the manifest's own terms, with the index of the action, view or
  // field. Items inside "targets" and "options" carry no index of their own: only the list is
  // named.
  struct Case {
    const char* field;  // a JSON pointer into base_doc()
    std::string text;
    std::string message;  // empty: accepted
  } cases[] = {
      {"/name", over, "el campo «name" + tail},
      {"/name", at_bound, ""},
      {"/name", ene_at_bound, ""},
      {"/name", ene_at_bound + "ñ", "el campo «name" + tail},
      {"/description", over, "el campo «description" + tail},
      {"/version", over, "el campo «version" + tail},
      {"/author", over, "el campo «author" + tail},
      {"/icon", over, "el campo «icon" + tail},
      {"/actions/1/label", over, "el campo «actions[1].label" + tail},
      {"/actions/0/hint", over, "el campo «actions[0].hint" + tail},
      {"/actions/0/op", over, "el campo «actions[0].op" + tail},
      {"/actions/0/targets/0", over, "el campo «actions[0].targets" + tail},
      {"/views/0/label", over, "el campo «views[0].label" + tail},
      {"/views/0/icon", over, "el campo «views[0].icon" + tail},
      {"/settings/description", over, "el campo «settings.description" + tail},
      {"/settings/fields/0/label", over, "el campo «settings.fields[0].label" + tail},
      {"/settings/fields/0/placeholder", over, "el campo «settings.fields[0].placeholder" + tail},
      {"/settings/fields/0/hint", over, "el campo «settings.fields[0].hint" + tail},
      {"/settings/fields/0/key", over, "el campo «settings.fields[0].key" + tail},
      {"/settings/fields/0/options/0/label", over, "el campo «settings.fields[0].options" + tail},
      // A request template is no shown text: only the file's bound holds it.
      {"/actions/0/request/path", over, ""},
  };
  // The document is rebuilt for every case and one place is then overwritten, so a single text is
  // too long at a time. Assigning through the pointer also creates members that base_doc lacks,
  // such as "author" or "icon".
  for (const auto& c : cases) {
    Json doc = base_doc();
    doc["actions"] = Json::parse(R"([{"op": "a", "label": "A", "hint": "h", "targets": ["key"], "request": {"path": "/"}},
                                     {"op": "b", "label": "B"}])");
    doc["views"] = Json::parse(R"([{"op": "v", "label": "V", "icon": "sun"}])");
    doc["settings"] = Json::parse(R"({"description": "d", "fields": [{"key": "k", "type": "select", "label": "K",
                                      "placeholder": "p", "hint": "h", "options": [{"value": "1", "label": "Uno"}]}]})");
    doc[Json::json_pointer(c.field)] = c.text;
    EXPECT_EQ(refusal(doc.dump()), c.message.empty() ? "<accepted>" : c.message) << c.field << " " << c.text.size();
  }
  // The file itself: a few hundred KB at most, refused by its size before it is parsed.
  const std::string head = R"({"id":"ab","name":"x","apiVersion":2,"description":"d")";
  // The head has no closing brace, so the padding leaves one byte for it and the total is exactly
  // kMaxManifestBytes.
  const std::string fits = head + std::string(kMaxManifestBytes - head.size() - 1, ' ') + "}";
  EXPECT_EQ(refusal(fits), "<accepted>");
  // One more space leaves the JSON valid, so only the size can be the reason for refusing it.
  EXPECT_EQ(refusal(fits + " "), "el plugin.json es demasiado grande: como mucho 256 KB");
  // This text is also malformed and far too deeply nested. Getting the size message shows that the
  // size is checked first.
  EXPECT_EQ(refusal("{" + std::string(kMaxManifestBytes, '[')), "el plugin.json es demasiado grande: como mucho 256 KB");
}

TEST(PluginManifest, ReaderMessagesStayOutOfTheText) {
  auto r = parse_manifest_bytes("{\"id\": ");
  ASSERT_TRUE(std::holds_alternative<ErrorManifiesto>(r));
  const auto& e = std::get<ErrorManifiesto>(r);
  EXPECT_EQ(fmt_manifest_error(e), "el plugin.json no se puede leer: no es un JSON válido");
  // The parser's English text is kept apart in detail, so the message shown to the user stays the
  // same whatever the parser says.
  EXPECT_TRUE(e.detail.starts_with("[json.exception.parse_error")) << e.detail;  // for the log
  // The nesting bound's text is the program's own and stays.
  EXPECT_EQ(refusal(std::string(300, '[') + std::string(300, ']')),
            "el plugin.json no se puede leer: anidado a más de 256 niveles");
}

TEST(PluginManifest, CopiesShareTheDocument) {
  Json doc = base_doc();
  doc["actions"] = Json::parse(R"([{"op": "a", "label": "A", "request": {"path": "/x"}}])");
  Manifiesto m = parse_ok(doc);
  Manifiesto copy = m;
  // Copying a manifest copies the pointer to its parsed document and not the JSON tree, so both
  // objects read the same data and a change made through one would be seen by the other.
  EXPECT_EQ(copy.document.get(), m.document.get());
  EXPECT_EQ(copy.doc()["actions"][0]["op"], "a");
}

TEST(PluginManifest, LenientFieldsAndDefaults) {
  Json doc = base_doc();
  doc["kind"] = 5;
  doc["version"] = 1.5;
  doc["icon"] = "";
  // Four of the six entries survive. An action needs "op" and a "label" member, but a null label
  // is enough and becomes empty text; the first entry has no label and the last is not an object,
  // and both are dropped without refusing the manifest.
  doc["actions"] = Json::parse(R"([
    {"op": "x"},
    {"op": "a", "label": null},
    {"op": "b", "label": "B", "targets": [], "step": 2.5, "value": {"min": 0, "max": 100, "step": -5}},
    {"op": "c", "label": "C", "targets": ["turn", 7], "value": {"min": "0", "max": 100}},
    {"op": "d", "label": "D", "value": {"min": -10, "max": 10, "step": 0.5, "default": 3}},
    "nope"
  ])");
  doc["views"] = Json::parse(R"([{"op": "t", "label": "Temp"}, {"label": "no op"}])");
  // A key must be a text, so 3 drops the field, yet an empty text is accepted. That leaves two
  // fields of the three.
  doc["settings"] = Json::parse(R"({"fields": [
    {"key": 3}, {"key": "", "type": null},
    {"key": "room", "type": "select", "options": ["bare", {"value": 2}, {"value": "a", "label": "A"}]}
  ]})");
  // The member is present even though its value is null, and presence is what has_test reports.
  doc["test"] = nullptr;
  Manifiesto m = parse_ok(doc);
  // A kind that is not a text falls back to http, whereas a text that names no known kind refuses
  // the manifest.
  EXPECT_EQ(m.kind, TipoPlugin::Http);
  EXPECT_EQ(m.version, "1.5");
  EXPECT_EQ(m.icon, "plug");
  EXPECT_EQ(m.description, "");
  ASSERT_EQ(m.actions.size(), 4u);
  EXPECT_EQ(m.actions[0].op, "a");
  EXPECT_EQ(m.actions[0].label, "");
  // A missing list of targets and an empty one both mean "key", so an action always has somewhere
  // to be assigned.
  EXPECT_EQ(m.actions[0].targets, std::vector<std::string>{"key"});
  EXPECT_EQ(m.actions[1].targets, std::vector<std::string>{"key"});
  EXPECT_EQ(m.actions[1].step, 2.5);
  ASSERT_TRUE(m.actions[1].value);
  // A step has to be positive: -5 is replaced by 1. The action's own step, 2.5, is a separate
  // field and is left alone.
  EXPECT_EQ(m.actions[1].value->step, 1);
  EXPECT_EQ(m.actions[1].value->default_value, 0);
  EXPECT_EQ(m.actions[2].targets, (std::vector<std::string>{"turn", "7"}));
  // The minimum is the text "0" and not a number, so the whole range is dropped while the action
  // itself stays.
  EXPECT_FALSE(m.actions[2].value);
  EXPECT_EQ(m.actions[3].value->step, 0.5);
  EXPECT_EQ(m.actions[3].value->default_value, 3);
  ASSERT_EQ(m.views.size(), 1u);
  EXPECT_EQ(m.views[0].icon, "oled");
  ASSERT_TRUE(m.settings);
  ASSERT_EQ(m.settings->fields.size(), 2u);
  EXPECT_EQ(m.settings->fields[0].type, "text");
  EXPECT_EQ(m.settings->fields[0].label, "");
  const auto& opts = m.settings->fields[1].options;
  // Options are not filtered as fields are: the bare string stays as an option with empty value
  // and label. An option without a label shows its value, here the number 2 turned into text.
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts[0].value, "");
  EXPECT_EQ(opts[0].label, "");
  EXPECT_EQ(opts[1].value, "2");
  EXPECT_EQ(opts[1].label, "2");
  EXPECT_EQ(opts[2].label, "A");
  // A field without a label shows its key, which is also why the field with the empty key above
  // ends up with an empty label.
  EXPECT_EQ(m.settings->fields[1].label, "room");
  EXPECT_TRUE(m.has_test);

  Json bare = base_doc();
  bare["settings"] = nullptr;
  bare["kind"] = "process";
  bare["version"] = "";
  Manifiesto b = parse_ok(bare);
  EXPECT_EQ(b.kind, TipoPlugin::Process);
  EXPECT_EQ(b.version, "\u2014");
  // A null "settings" still counts as declared and gives a settings block with no fields.
  ASSERT_TRUE(b.settings);
  EXPECT_TRUE(b.settings->fields.empty());
  EXPECT_FALSE(b.has_test);
}

// ---------------------------------------------------------------- templates

TEST(PluginTemplate, ValueText) {
  // Whole numbers print without a decimal point and are held to the signed 64-bit range, so 1e21
  // becomes 9223372036854775807. Other values get the shortest digits that read back as the same
  // double, without an exponent. Negative zero loses its sign.
  struct Case {
    double v;
    std::string text;
  } cases[] = {{3, "3"},
               {-0.0, "0"},
               {-3, "-3"},
               {2.5, "2.5"},
               {0.1 + 0.2, "0.30000000000000004"},
               {1e-7, "0.0000001"},
               {1e21, "9223372036854775807"},
               {-1e21, "-9223372036854775808"},
               {std::nan(""), "NaN"},
               {std::numeric_limits<double>::infinity(), "inf"},
               {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(value_text(c.v), c.text) << c.v;
}

TEST(PluginTemplate, JsonToTextAndPercentEncoding) {
  EXPECT_EQ(json_to_text(nullptr), "");
  EXPECT_EQ(json_to_text(true), "true");
  EXPECT_EQ(json_to_text(-7), "-7");
  // A float keeps its ".0" here, while value_text prints the same number as "3"; the two
  // conversions are not interchangeable.
  EXPECT_EQ(json_to_text(Json::parse("3.0")), "3.0");
  EXPECT_EQ(json_to_text(21.5), "21.5");
  EXPECT_EQ(json_to_text("a \"b\""), "a \"b\"");
  // Members come out sorted by key and without spaces, because the JSON object type keeps its keys
  // in order. The same input thus gives the same text whatever order it was written in.
  EXPECT_EQ(json_to_text(Json::parse(R"({"z": [1, 2], "a": null})")), R"({"a":null,"z":[1,2]})");
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  // Encoding works on bytes, so "é" gives two escapes. Slash and plus are escaped too, which makes
  // the result fit for a query value but not for a whole path.
  EXPECT_EQ(percent_encode("x y+/é"), "x%20y%2B%2F%C3%A9");
}

// Puts "ERR " before an error so that it cannot be mistaken for expanded text in the table below.
std::string expand_ok(const std::string& t, const DatosPlantilla& d) {
  auto r = expand_template(t, d);
  if (auto* e = std::get_if<ErrorPeticion>(&r)) return "ERR " + fmt_template_error(*e);
  return std::get<std::string>(r);
}

TEST(PluginTemplate, Expansion) {
  Json settings = {{"city", "x y"}, {"n", 2}, {"z", nullptr}, {"a.b", "dotted"}};
  Json response = Json::parse(R"({"temp": 21.5, "t3": 3.0, "list": [1, 2]})");
  Json list_response = Json::array({1});
  // The data holds pointers to the settings and the response, so those objects must outlive every
  // expansion that uses it.
  DatosPlantilla value3{3.0, &settings, nullptr};
  DatosPlantilla none{std::nullopt, &settings, nullptr};
  DatosPlantilla resp{std::nullopt, nullptr, &response};
  // A name runs from the first opening braces to the next closing ones, so four opening braces
  // give the unknown name "{{value". Unclosed braces stay as text. A missing value counts as 0,
  // and a missing or null setting as empty. Everything after "settings." is one key, dots
  // included. Having no response is an error, but a response without the asked member gives empty
  // text.
  struct Case {
    std::string tmpl;
    DatosPlantilla data;
    std::string out;
  } cases[] = {
      {"{{ value }}", value3, "3"},
      {"{{\u00a0value\u3000}}", value3, "3"},
      {"{{value}}", none, "0"},
      {"{{Value}}", value3, "ERR plantilla desconocida: {{Value}}"},
      {"{{}}", value3, "ERR plantilla desconocida: {{}}"},
      {"{{{{value}}", value3, "ERR plantilla desconocida: {{{{value}}"},
      {"a{{value", value3, "a{{value"},
      {"a}}b", value3, "a}}b"},
      {"/{{settings.city}}", none, "/x y"},
      {"{{settings.n}}|{{settings.z}}|{{settings.missing}}|{{settings.a.b}}", none, "2|||dotted"},
      {"{{response.temp}}", none, "ERR {{response.temp}} no se puede usar aquí: no hay respuesta"},
      {"{{response.temp}} {{response.t3}} {{response.list}}", resp, "21.5 3.0 [1,2]"},
      {"[{{response.temp}}]", DatosPlantilla{std::nullopt, nullptr, &list_response}, "[]"},
      {"{{value}}/{{value}}", DatosPlantilla{9.0, nullptr, nullptr}, "9/9"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_ok(c.tmpl, c.data), c.out) << c.tmpl;
  // Expanded text is never scanned again.
  Json tricky = {{"t", "{{value}}"}};
  EXPECT_EQ(expand_ok("{{settings.t}}", DatosPlantilla{5.0, &tricky, nullptr}), "{{value}}");
}

// Each action here bends one part of a request: query types, time-out, method, or no request at
// all. "both" is an action and a view at once, to show which of them is chosen.
Manifiesto request_manifest() {
  Json doc = base_doc();
  doc["request"] = {{"base", "http://h:1"}, {"timeoutMs", 2000}};
  doc["actions"] = Json::parse(R"([
    {"op": "set", "label": "S", "request": {"method": "post", "path": "/api",
      "query": {"b": "2", "a": "x&y", "c": "{{settings.city}}", "v": "{{value}}"}}},
    {"op": "types", "label": "T", "request": {"path": "/t", "query": {"n": 5, "f": true, "z": null, "o": {"k": 1}}}},
    {"op": "slow", "label": "L", "request": {"timeoutMs": "100", "method": "poſt"}},
    {"op": "neg", "label": "N", "request": {"timeoutMs": -1, "method": ""}},
    {"op": "both", "label": "A", "request": {"path": "/action"}},
    {"op": "bare", "label": "B"},
    {"op": "bad", "label": "X", "request": {"path": "/{{nope}}"}}
  ])");
  doc["views"] = Json::parse(R"([{"op": "both", "label": "V", "request": {"path": "/view"}},
                                 {"op": "only-view", "request": {"path": "/ov", "timeoutMs": 0}}])");
  return parse_ok(doc);
}

// Like parse_ok, it reports the error and then throws from std::get, so a failed request cannot be
// compared as if it had been built.
PeticionPlugin built(const RequestResult& r) {
  if (auto* e = std::get_if<ErrorPeticion>(&r)) ADD_FAILURE() << fmt_request_error(*e);
  return std::get<PeticionPlugin>(r);
}

// However long a manifest asks a request to wait, 30 s is the most it waits: on the request itself, as the
// manifest's default, for actions, views and the test alike.
TEST(PluginTemplate, TimeOutsStopAtThirtySeconds) {
  // The request's own time-out wins over the manifest's, 5000 applies when neither is given, and
  // the limit is applied to whichever was chosen. The values at 2^32 - 1 and 2^64 - 1 would shrink
  // or turn negative if narrowed before the comparison.
  struct Case {
    Json own;       // the request's "timeoutMs", or null for none
    Json fallback;  // the manifest's "request"."timeoutMs", or null for none
    std::uint64_t expected;
  } cases[] = {
      {4294967295u, nullptr, 30000},   {60000, nullptr, 30000},          {30001, nullptr, 30000},
      {30000, nullptr, 30000},         {29999, nullptr, 29999},          {nullptr, 4294967295u, 30000},
      {nullptr, 18446744073709551615u, 30000}, {nullptr, 60000, 30000}, {nullptr, 1500, 1500},
      {nullptr, nullptr, 5000},
  };
  for (const auto& c : cases) {
    Json doc = base_doc();
    doc["request"] = {{"base", "http://h:1"}};
    // Null in the table stands for an absent member, so it must not be stored: a null time-out in
    // the document would be a different case.
    if (!c.fallback.is_null()) doc["request"]["timeoutMs"] = c.fallback;
    Json request = {{"path", "/x"}};
    if (!c.own.is_null()) request["timeoutMs"] = c.own;
    doc["actions"] = Json::array({{{"op", "a"}, {"label", "A"}, {"request", request}}});
    doc["views"] = Json::array({{{"op", "v"}, {"label", "V"}, {"request", request}}});
    doc["test"] = {{"request", request}};
    Manifiesto m = parse_ok(doc);
    const std::string where = c.own.dump() + " / " + c.fallback.dump();
    // The same request is reached as an action, as a view and as the test, so that the limit
    // cannot be applied on one route and forgotten on another.
    EXPECT_EQ(built(request_for_op(m, "a", 1.0, Json::object())).timeout_ms, c.expected) << where;
    EXPECT_EQ(built(request_for_op(m, "v", std::nullopt, Json::object())).timeout_ms, c.expected) << where;
    EXPECT_EQ(built(build_test_request(m, Json::object())).timeout_ms, c.expected) << where;
  }
}

TEST(PluginTemplate, RequestsForOps) {
  Manifiesto m = request_manifest();
  Json settings = {{"city", "x y"}};
  PeticionPlugin set = built(request_for_op(m, "set", 2.5, settings));
  EXPECT_EQ(set.method, "POST");
  // Parameters are sorted by name, not kept in the order of the manifest. Templates are expanded
  // before encoding, so the space in the city becomes %20.
  EXPECT_EQ(set.url, "http://h:1/api?a=x%26y&b=2&c=x%20y&v=2.5");
  EXPECT_EQ(set.timeout_ms, 2000u);
  EXPECT_EQ(set.retries, 0u);
  // A null query value is written as "null", unlike a null setting inside a template, which leaves
  // nothing. The object is turned into compact JSON and then encoded.
  EXPECT_EQ(built(request_for_op(m, "types", std::nullopt, settings)).url,
            "http://h:1/t?f=true&n=5&o=%7B%22k%22%3A1%7D&z=null");
  PeticionPlugin slow = built(request_for_op(m, "slow", std::nullopt, settings));
  // A time-out that is present but not a non-negative integer gives the built-in 5000 and not the
  // manifest's 2000, which serves only requests that state none.
  EXPECT_EQ(slow.timeout_ms, 5000u);
  // The method "poſt" is written with a long s, whose Unicode upper case is S; an ASCII-only
  // conversion would leave it as it was.
  EXPECT_EQ(slow.method, "POST");
  EXPECT_EQ(slow.url, "http://h:1");
  EXPECT_EQ(built(request_for_op(m, "neg", std::nullopt, settings)).timeout_ms, 5000u);
  EXPECT_EQ(built(request_for_op(m, "neg", std::nullopt, settings)).method, "");
  // When an action and a view share an op, the action's request is used.
  EXPECT_EQ(built(request_for_op(m, "both", std::nullopt, settings)).url, "http://h:1/action");
  PeticionPlugin ov = built(request_for_op(m, "only-view", std::nullopt, settings));
  EXPECT_EQ(ov.url, "http://h:1/ov");
  // Zero is a valid number and is kept; it is not taken as "not given" and replaced by a default.
  EXPECT_EQ(ov.timeout_ms, 0u);

  struct Err {
    std::string op;
    std::string message;
  } errors[] = {{"bare", "la acción «bare» no declara ninguna petición"},
                {"missing", "la acción «missing» no existe en este complemento"},
                {"bad", "plantilla desconocida: {{nope}}"}};
  for (const auto& e : errors) {
    auto r = request_for_op(m, e.op, std::nullopt, settings);
    ASSERT_TRUE(std::holds_alternative<ErrorPeticion>(r)) << e.op;
    EXPECT_EQ(fmt_request_error(std::get<ErrorPeticion>(r)), e.message);
  }
}

TEST(PluginTemplate, TestRequestRetries) {
  // Retries stop at 5, and whatever is not a non-negative integer counts as 0. The limit has to be
  // applied before narrowing to 32 bits: 4294967297 is 2^32 + 1 and would otherwise become 1.
  struct Case {
    Json retries;
    std::uint32_t expected;
  } cases[] = {{2, 2}, {5, 5}, {6, 5}, {4294967295ULL, 5}, {4294967297ULL, 5}, {-1, 0}, {1.5, 0}, {"3", 0}};
  for (const auto& c : cases) {
    Json doc = base_doc();
    doc["test"] = {{"request", {{"path", "http://h/ping"}}}, {"retries", c.retries}};
    EXPECT_EQ(built(build_test_request(parse_ok(doc), Json::object())).retries, c.expected) << c.retries;
  }
  Json no_test = base_doc();
  auto r1 = build_test_request(parse_ok(no_test), Json::object());
  EXPECT_EQ(fmt_request_error(std::get<ErrorPeticion>(r1)), "la acción «test» no existe en este complemento");
  // A null "test" exists but holds no request, so the error differs from the one for a manifest
  // without the member.
  no_test["test"] = nullptr;
  auto r2 = build_test_request(parse_ok(no_test), Json::object());
  EXPECT_EQ(fmt_request_error(std::get<ErrorPeticion>(r2)), "la acción «test» no declara ninguna petición");
}

// ---------------------------------------------------------------- coalescer

TEST(PluginCoalescer, BurstRunsOnceAfterItsWindow) {
  Acumulador a = acumulador_new();
  // With a window the push only stores the value and returns nothing to run; the batch comes out
  // later, from a drain.
  EXPECT_FALSE(acumulador_push(a, "p", "vol", 1, 300));
  EXPECT_TRUE(acumulador_drain(a, 100).empty());
  acumulador_push(a, "p", "vol", 1, 300);
  EXPECT_TRUE(acumulador_drain(a, 150).empty());
  acumulador_push(a, "p", "vol", 1, 300);  // at 250: does not postpone the batch
  EXPECT_TRUE(acumulador_drain(a, 45).empty());
  // The drains advance the clock by 100, 150, 45 and 5, which reaches 300, the window counted from
  // the first push. The three values pushed at 0, 100 and 250 come out as a single run with their
  // sum.
  auto runs = acumulador_drain(a, 5);
  ASSERT_EQ(runs, (std::vector<EjecucionPendiente>{{"p", "vol", 3}}));
  // A value during the run starts a batch that waits for the run's end, then its window again.
  acumulador_push(a, "p", "vol", -1, 300);
  EXPECT_TRUE(acumulador_drain(a, 2000).empty());
  // The run ends at 2300 on the clock, so the waiting batch falls due at 2600 and not at the time
  // it was pushed plus 300.
  acumulador_finish(a, "p", "vol", 300);
  EXPECT_TRUE(acumulador_drain(a, 299).empty());
  EXPECT_EQ(acumulador_drain(a, 1), (std::vector<EjecucionPendiente>{{"p", "vol", -1}}));
  acumulador_finish(a, "p", "vol", 300);
  // Finishing with nothing waiting removes the last trace of the pair, so the maps do not grow
  // with every plugin and op ever used.
  EXPECT_TRUE(a.lotes.empty());
  EXPECT_TRUE(a.en_curso.empty());
}

TEST(PluginCoalescer, ZeroSumsWindowZeroAndOrder) {
  Acumulador a;
  acumulador_push(a, "p", "vol", 1, 300);
  acumulador_push(a, "p", "vol", -1, 300);
  // Opposite values cancel out but the run still takes place, with 0; the batch is not dropped.
  EXPECT_EQ(acumulador_drain(a, 300), (std::vector<EjecucionPendiente>{{"p", "vol", 0}}));

  Acumulador z;
  acumulador_push(z, "p", "x", 2, 0);
  acumulador_push(z, "p", "x", 3, 0);
  // A window of 0 is still a window: the values wait for the next drain and are added up, even
  // when that drain advances no time.
  EXPECT_EQ(acumulador_drain(z, 0), (std::vector<EjecucionPendiente>{{"p", "x", 5}}));
  acumulador_push(z, "p", "x", 1, 0);
  EXPECT_TRUE(acumulador_drain(z, 15).empty());  // still under way
  acumulador_finish(z, "p", "x", 0);
  EXPECT_EQ(acumulador_drain(z, 0).size(), 1u);

  Acumulador o;
  // All four fall due in the same drain and are pushed out of order on purpose. They come out
  // sorted by plugin and then by op, not in order of arrival.
  for (auto [id, op] : {std::pair{"b-plugin", "aaa"}, {"a-plugin", "vol"}, {"a", "xy"}, {"a", "x"}})
    acumulador_push(o, id, op, 1, 10);
  auto runs = acumulador_drain(o, 10);
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& r : runs) order.emplace_back(r.plugin, r.op);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                       {"a", "x"}, {"a", "xy"}, {"a-plugin", "vol"}, {"b-plugin", "aaa"}}));
}

TEST(PluginCoalescer, WithoutWindowRunsAtOnceAndTimesSaturate) {
  Acumulador a;
  // No window at all means the run is handed back by the push itself, and no batch is left behind
  // for a drain.
  EXPECT_EQ(acumulador_push(a, "p", "x", 4, std::nullopt), (EjecucionPendiente{"p", "x", 4}));
  EXPECT_TRUE(a.lotes.empty());
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  acumulador_drain(a, 10);
  acumulador_push(a, "p", "x", 1, max);  // due time saturates instead of wrapping to 9
  // Moving the clock to 10 first is what makes the sum overflow. A wrapped due time would lie in
  // the past, and the batch would run at the very next drain.
  EXPECT_EQ(a.lotes.begin()->second.vence_ms, max);
  EXPECT_TRUE(acumulador_drain(a, 100).empty());
  EXPECT_EQ(acumulador_drain(a, max).size(), 1u);  // the clock saturates too
  EXPECT_EQ(a.reloj_ms, max);
}

TEST(PluginCoalescer, WindowOfAnAction) {
  Json doc = base_doc();
  doc["actions"] = Json::parse(R"([
    {"op": "a", "label": "A", "coalesce": {"ms": 300}},
    {"op": "a", "label": "A2", "coalesce": {"ms": 5}},
    {"op": "s", "label": "S", "coalesce": {"ms": "300"}},
    {"op": "f", "label": "F", "coalesce": {"ms": 1.5}},
    {"op": "n", "label": "N", "coalesce": {"ms": -1}},
    {"op": "z", "label": "Z", "coalesce": {"ms": 0}},
    {"op": "none", "label": "None"}
  ])");
  doc["views"] = Json::parse(R"([{"op": "v", "label": "V", "coalesce": {"ms": 300}}])");
  Manifiesto m = parse_ok(doc);
  // Two actions share this op and the first one decides, so the 5 ms of the second is ignored.
  EXPECT_EQ(action_coalesce_ms(m, "a"), 300u);
  EXPECT_EQ(action_coalesce_ms(m, "z"), 0u);
  // A window must be a non-negative integer on an action. Text, fractions, negative numbers and
  // windows declared on a view all count as none, which makes those values run at once.
  for (const char* op : {"s", "f", "n", "none", "v", "missing"}) EXPECT_FALSE(action_coalesce_ms(m, op)) << op;
}

TEST(SpanishNames, Order) {
  EXPECT_LT(compare_names_es("ñandú", "oso"), 0);
  // "ñ" is a letter of its own between "n" and "o". If it were an accented "n", the next letters
  // would decide and "ña" would come before "nu".
  EXPECT_GT(compare_names_es("ñandú", "nube"), 0);
  // Accents and capitals do not outweigh the letters themselves; compared by bytes, "á" would come
  // after "B".
  EXPECT_LT(compare_names_es("árbol", "Bote"), 0);
  EXPECT_LT(compare_names_es("a", "A"), 0);  // tertiary: case decides last
  EXPECT_EQ(compare_names_es("Lámpara", "Lámpara"), 0);
}

}  // namespace
}  // namespace teko
