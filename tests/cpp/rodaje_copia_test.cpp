/*
 * Checks the saved copy of a run, a text kept as a current file with a previous one behind it,
 * against a temporary data folder. A save writes the current copy and moves the former one to
 * previous only if it was valid JSON; a read returns the current text or falls back to the
 * previous. The tests plant damaged, undecodable, linked or special files at those places, then
 * call the read, save, delete and start-up tidy functions and compare both their JSON answers and
 * the files left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/rodaje_copia.hpp"
#include "support/temp_appdata.hpp"

namespace teko {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempAppData;
using testing::write_text;

TEST(RodajeCopia, ReadFallsBackToTheLastValidCopy) {
  struct Case {
    const char* name;
    const char* current;   // nullptr: no file
    const char* previous;  // nullptr: no file
    // The data is the stored text as a JSON string, not the parsed document, so " [1] " must come
    // back with its spaces. Null means neither copy was valid, and that still counts as ok.
    json expected_data;
  } cases[] = {
      {"no files", nullptr, nullptr, nullptr},
      {"current valid", "{\"a\":1}", "{\"b\":2}", "{\"a\":1}"},
      {"current damaged", "{\"a\":", "{\"b\":2}", "{\"b\":2}"},
      {"current blank", "  \n", " [1] ", " [1] "},
      {"nothing valid", "{", "", nullptr},
  };
  for (const auto& c : cases) {
    TempAppData app;
    if (c.current) write_text(app.file("rodaje-copia.json"), c.current);
    if (c.previous) write_text(app.file("rodaje-copia.prev.json"), c.previous);
    EXPECT_EQ(rodaje_copia_leer(), (json{{"ok", true}, {"data", c.expected_data}})) << c.name;
  }
}

TEST(RodajeCopia, AnUndecodableCopyFallsBackToThePreviousOne) {
  TempAppData app;
  // The bytes 0xff and 0xfe never occur in UTF-8, so this copy fails at decoding, before its JSON
  // can be judged.
  write_text(app.file("rodaje-copia.json"), "\"\xff\xfe\"");
  write_text(app.file("rodaje-copia.prev.json"), "{\"b\":2}");
  EXPECT_EQ(rodaje_copia_leer(), (json{{"ok", true}, {"data", "{\"b\":2}"}}));
  // With no good previous copy, the reading error is the answer.
  write_text(app.file("rodaje-copia.prev.json"), "roto");
  // Unlike two copies that are merely invalid JSON, which give ok with null data, an undecodable
  // current copy with no valid previous one gives ok false and an error text.
  auto r = rodaje_copia_leer();
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["data"].is_null());
  EXPECT_TRUE(r["error"].is_string());
}

// A folder, FIFO or device where the current copy goes is never read (a FIFO would block the start, a device
// never end): the previous copy serves.
TEST(RodajeCopia, WhatIsNotAFileIsNeverRead) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    TempAppData app;
    // The folder has to exist first: neither mkfifo nor create_symlink creates missing parents.
    fs::create_directories(app.dir());
    c.make(app.file("rodaje-copia.json"));
    write_text(app.file("rodaje-copia.prev.json"), "{\"b\":2}");
    EXPECT_EQ(rodaje_copia_leer(), (json{{"ok", true}, {"data", "{\"b\":2}"}})) << c.name;
  }
}

TEST(RodajeCopia, SavesKeepTheLastValidCopyAsPrevious) {
  TempAppData app;
  EXPECT_EQ(rodaje_copia_guardar("{\"v\":\"A\"}"), (json{{"ok", true}}));
  EXPECT_EQ(rodaje_copia_guardar("{\"v\":\"B\"}"), (json{{"ok", true}}));
  EXPECT_EQ(read_text(app.file("rodaje-copia.json")), "{\"v\":\"B\"}");
  EXPECT_EQ(read_text(app.file("rodaje-copia.prev.json")), "{\"v\":\"A\"}");

  // Saving C over a damaged current copy must leave A as previous; moving the damaged text there
  // would lose the last valid copy.
  write_text(app.file("rodaje-copia.json"), "dañado");
  EXPECT_EQ(rodaje_copia_guardar("{\"v\":\"C\"}")["ok"], true);
  EXPECT_EQ(read_text(app.file("rodaje-copia.prev.json")), "{\"v\":\"A\"}") << "a damaged copy is never kept";

  // C was valid, so this save moves it to previous before storing text that is not JSON. The read
  // then rejects the current copy and answers with C.
  EXPECT_EQ(rodaje_copia_guardar("no es json")["ok"], true) << "the text is stored as given";
  EXPECT_EQ(rodaje_copia_leer()["data"], "{\"v\":\"C\"}");
  EXPECT_FALSE(std::filesystem::exists(app.file("rodaje-copia.json.tmp")));
}

// Links in the data folder: one at the copies' places (symbolic, or a second name of the file outside) is replaced,
// never written through (the file outside keeps its bytes and its mode); one at the temporary file's place is moved
// aside at start, so that saves work.
TEST(RodajeCopia, LinksAreNeverWrittenThroughAndTheTemporaryOneIsSetAsideAtStart) {
  namespace fs = std::filesystem;
  const auto mode = testing::file_mode;
  struct Case {
    const char* name;
    testing::LinkMaker link;
  } cases[] = {
      {"rodaje-copia.json", testing::symbolic_link},
      {"rodaje-copia.prev.json", testing::symbolic_link},
      {"rodaje-copia.prev.json.nuevo", testing::symbolic_link},
      {"rodaje-copia.json", testing::second_name},
  };
  for (const auto& [name, link] : cases) {
    TempAppData app;
    fs::create_directories(app.dir());
    const auto elsewhere = app.root() / "ajeno.json";
    write_text(elsewhere, "{\"v\":\"ajeno\"}");
    // Mode 0644 differs from the 0600 expected of the previous copy, so a permission change made
    // through the link would show.
    fs::permissions(elsewhere, fs::perms(0644));
    // Where the link is not at the current copy, the first save needs a valid current copy to move
    // to previous, so that it has to deal with the link there.
    if (std::string(name) != "rodaje-copia.json") write_text(app.file("rodaje-copia.json"), "{\"v\":\"A\"}");
    link(elsewhere, app.file(name));
    EXPECT_EQ(rodaje_copia_guardar("{\"v\":\"B\"}"), (json{{"ok", true}})) << name;
    // The second save makes B the previous copy in every case, whatever the link's place held
    // before: after B and then C, current is C and previous is B.
    EXPECT_EQ(rodaje_copia_guardar("{\"v\":\"C\"}"), (json{{"ok", true}})) << name;
    EXPECT_EQ(read_text(elsewhere), "{\"v\":\"ajeno\"}") << name;
    EXPECT_EQ(mode(elsewhere), fs::perms(0644)) << name;
    EXPECT_EQ(read_text(app.file("rodaje-copia.prev.json")), "{\"v\":\"B\"}") << name;
    EXPECT_FALSE(fs::is_symlink(app.file("rodaje-copia.prev.json"))) << name;
    EXPECT_EQ(mode(app.file("rodaje-copia.prev.json")), fs::perms(0600)) << name;
  }

  TempAppData app;
  fs::create_directories(app.dir());
  const auto elsewhere = app.root() / "ajeno.txt";
  write_text(elsewhere, "del usuario");
  fs::create_symlink(elsewhere, app.file("rodaje-copia.json.tmp"));
  // With the link at the temporary file's place the save fails and does not remove it; only the
  // tidy step clears the way.
  EXPECT_EQ(rodaje_copia_guardar("{\"v\":\"A\"}")["ok"], false) << "a link is never written through";
  run_copy_tidy_leftovers(app.dir());
  EXPECT_EQ(rodaje_copia_guardar("{\"v\":\"A\"}"), (json{{"ok", true}}));
  EXPECT_EQ(read_text(app.file("rodaje-copia.json")), "{\"v\":\"A\"}");
  // The link itself was renamed with the suffix -1, so it still exists, its target is unchanged,
  // and the log names the path where it was found.
  EXPECT_TRUE(fs::is_symlink(app.file("rodaje-copia.json.tmp-1")));
  EXPECT_EQ(read_text(elsewhere), "del usuario");
  EXPECT_NE(read_text(app.file("dalu.log")).find(app.file("rodaje-copia.json.tmp").string()), std::string::npos);
  // A file a cut-short save left behind stays, to be written over.
  write_text(app.file("rodaje-copia.json.tmp"), "a medias");
  run_copy_tidy_leftovers(app.dir());
  EXPECT_EQ(read_text(app.file("rodaje-copia.json.tmp")), "a medias");
}

TEST(RodajeCopia, DeleteRemovesAllThreeAndToleratesNone) {
  TempAppData app;
  EXPECT_EQ(rodaje_copia_borrar(), (json{{"ok", true}}));
  // Both texts are valid JSON documents, so the second save leaves a current and a previous copy;
  // with the temporary file written by hand, all three exist before the delete.
  rodaje_copia_guardar("1");
  rodaje_copia_guardar("2");
  write_text(app.file("rodaje-copia.json.tmp"), "x");
  EXPECT_EQ(rodaje_copia_borrar(), (json{{"ok", true}}));
  for (auto n : {"rodaje-copia.json", "rodaje-copia.prev.json", "rodaje-copia.json.tmp"})
    EXPECT_FALSE(std::filesystem::exists(app.file(n))) << n;
}

}  // namespace
}  // namespace teko
