/*
 * Checks how one config document holds a set of macros for each keyboard. The set in use sits at
 * top level with its serial in tecladoDeLasMacros; the others wait under porTeclado, keyed by
 * serial. Swaps and MacrosForKeyboard work on documents in memory, while the other two tests go
 * through dalu-config.json in a TempAppData, where the order of save_keyboard_change and
 * config_update calls decides which set a list lands in.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/macro_sets.hpp"
#include "support/temp_appdata.hpp"

namespace teko {
namespace {

using teko::testing::read_text;
using teko::testing::TempAppData;
using teko::testing::write_text;

Json J(const char* s) { return Json::parse(s); }

TEST(MacroSets, Swaps) {
  // On a change, the four keys macros, macroStore, macrosRetiradas and macrosOnDevice move under
  // the old serial, as far as they are present, and the new serial's set is taken out of
  // porTeclado. Keys it lacks are filled with [], {}, [] and null; others, such as grabadora, stay
  // where they are. With no current keyboard only the serial is written.
  struct Case {
    const char* name;
    const char* doc;
    const char* serial;
    const char* expected;  // nullptr: no change
  } cases[] = {
      {"first activation keeps the top-level set", R"({"macros":[{"id":1}],"plugins":{}})", "A",
       R"({"macros":[{"id":1}],"plugins":{},"tecladoDeLasMacros":"A"})"},
      {"same keyboard again", R"({"macros":[],"tecladoDeLasMacros":"A"})", "A", nullptr},
      {"new keyboard gets empty set", R"({"macros":[{"id":1}],"macroStore":{"crc":5},"grabadora":{"x":1},"tecladoDeLasMacros":"A"})",
       "B",
       R"({"macros":[],"macroStore":{},"macrosRetiradas":[],"macrosOnDevice":null,"grabadora":{"x":1},
           "porTeclado":{"A":{"macros":[{"id":1}],"macroStore":{"crc":5}}},"tecladoDeLasMacros":"B"})"},
      {"known keyboard comes back, missing keys filled",
       R"({"macros":[],"macroStore":{},"macrosRetiradas":[],"macrosOnDevice":null,
           "porTeclado":{"A":{"macros":[{"id":1}]}},"tecladoDeLasMacros":"B"})",
       "A",
       R"({"macros":[{"id":1}],"macroStore":{},"macrosRetiradas":[],"macrosOnDevice":null,
           "porTeclado":{"B":{"macros":[],"macroStore":{},"macrosRetiradas":[],"macrosOnDevice":null}},
           "tecladoDeLasMacros":"A"})"},
      {"porTeclado not an object is replaced", R"({"macros":[{"id":2}],"porTeclado":7,"tecladoDeLasMacros":"A"})", "B",
       R"({"macros":[],"macroStore":{},"macrosRetiradas":[],"macrosOnDevice":null,
           "porTeclado":{"A":{"macros":[{"id":2}]}},"tecladoDeLasMacros":"B"})"},
      {"non-text current keyboard counts as none", R"({"macros":[{"id":3}],"tecladoDeLasMacros":5})", "A",
       R"({"macros":[{"id":3}],"tecladoDeLasMacros":"A"})"},
  };
  for (const auto& c : cases) {
    auto out = swap_keyboard_macros(J(c.doc), c.serial);
    // No result tells the caller that there is nothing to save.
    if (!c.expected) {
      EXPECT_FALSE(out.has_value()) << c.name;
    } else {
      ASSERT_TRUE(out.has_value()) << c.name;
      EXPECT_EQ(*out, J(c.expected)) << c.name;
    }
  }
}

TEST(MacroSets, MacrosForKeyboard) {
  auto doc = J(R"({"macros":[{"id":1}],"porTeclado":{"B":{"macros":[{"id":2}]},"C":{"macroStore":{}}},
                   "tecladoDeLasMacros":"A"})");
  // A is in use, so its list comes from the top level, B's from porTeclado.
  EXPECT_EQ(macros_for_keyboard(doc, "A"), J(R"([{"id":1}])"));
  EXPECT_EQ(macros_for_keyboard(doc, "B"), J(R"([{"id":2}])"));
  EXPECT_EQ(macros_for_keyboard(doc, "C"), std::nullopt) << "a set without macros";
  EXPECT_EQ(macros_for_keyboard(doc, "Z"), std::nullopt);
  // With no keyboard in use, the top-level list answers even for a serial the document does not
  // know.
  EXPECT_EQ(macros_for_keyboard(J(R"({"macros":[{"id":9}]})"), "Z"), J(R"([{"id":9}])"));
  EXPECT_EQ(preferred_keyboard(doc), "A");
  EXPECT_EQ(preferred_keyboard(J(R"({"tecladoDeLasMacros":1})")), std::nullopt);
}

TEST(MacroSets, SaveKeyboardChangeRoundTripsThroughTheFile) {
  TempAppData app;
  config_update(J(R"({"macros":[{"id":1,"name":"m1"}]})"));
  save_keyboard_change("A");
  // A took over the top-level list just before; this call moves it under porTeclado and leaves B
  // an empty one.
  save_keyboard_change("B");
  auto doc = config_load();
  EXPECT_EQ(doc["macros"], Json::array());
  EXPECT_EQ(doc["porTeclado"]["A"]["macros"], J(R"([{"id":1,"name":"m1"}])"));
  auto before = read_text(app.file("dalu-config.json"));
  save_keyboard_change("B");
  // Comparing raw text also catches a rewrite that changes only the layout.
  EXPECT_EQ(read_text(app.file("dalu-config.json")), before) << "re-activation saves nothing";
  save_keyboard_change("A");
  doc = config_load();
  EXPECT_EQ(doc["macros"], J(R"([{"id":1,"name":"m1"}])"));
  // A set lives in one place: once A is in use again, its copy under porTeclado is gone.
  EXPECT_FALSE(doc["porTeclado"].contains("A"));
  EXPECT_TRUE(doc["porTeclado"].contains("B"));
}

// Another program keeps putting back an older copy of the file, made while A was in use, after B became the
// keyboard in use: every read has B's own set at top level, a change of the list goes into B's set and never into
// A's, and the page is told once that the file keeps changing.
TEST(MacroSets, AnOlderCopyPutBackKeepsTheKeyboardInUsesSet) {
  TempAppData app;
  const auto main = app.file("dalu-config.json");
  config_update(J(R"({"macros":[{"id":1,"name":"de A"}]})"));
  save_keyboard_change("A");
  save_keyboard_change("B");
  config_update(J(R"({"macros":[{"id":4,"name":"de B"}]})"));
  save_keyboard_change("A");
  // This copy has A at top level and B's list, with id 4 only, under porTeclado.
  const auto older = read_text(main);
  save_keyboard_change("B");
  EXPECT_FALSE(config_get().contains(kConfigNoticeKey));
  std::vector<Json> notices;
  for (int i = 0; i < 4; ++i) {
    write_text(main, older);
    auto doc = config_get();
    EXPECT_EQ(doc["tecladoDeLasMacros"], "B") << i;
    // The "nueva" saved in the previous round was lost with the overwritten file, so B's list is
    // again the one from the older copy.
    EXPECT_EQ(doc["macros"], J(R"([{"id":4,"name":"de B"}])")) << i;
    EXPECT_EQ(doc["porTeclado"]["A"]["macros"], J(R"([{"id":1,"name":"de A"}])")) << i;
    if (doc.contains(kConfigNoticeKey)) notices.push_back(doc[kConfigNoticeKey]);
    // The page writes B's list again: into B's set.
    auto saved = config_update(J(R"({"macros":[{"id":4,"name":"de B"},{"id":5,"name":"nueva"}]})"));
    EXPECT_EQ(saved["porTeclado"]["A"]["macros"], J(R"([{"id":1,"name":"de A"}])")) << i;
  }
  // Read straight from disk, not through config_get, which could correct the document on its way
  // out.
  auto file = Json::parse(read_text(main));
  EXPECT_EQ(file["tecladoDeLasMacros"], "B");
  EXPECT_EQ(file["porTeclado"]["A"]["macros"], J(R"([{"id":1,"name":"de A"}])"));
  ASSERT_EQ(notices.size(), 1u) << "told once";
  EXPECT_NE(notices[0].get<std::string>().find("dalu-config.json"), std::string::npos);
}

}  // namespace
}  // namespace teko
