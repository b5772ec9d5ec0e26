#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "core/config.hpp"
#include "support/temp_appdata.hpp"

namespace teko {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testing::read_text;
using testing::TempAppData;
using testing::write_text;

// The default document exactly as the first save writes it.
constexpr const char* kDefaultText = R"({
  "autoProfile": {
    "enabled": false,
    "fallback": null,
    "rules": []
  },
  "demoJuegos": true,
  "deviceMirror": null,
  "deviceMirrors": {},
  "grabadora": {
    "atajo": null,
    "cuentaAtras": 0,
    "macroAtajo": null,
    "teclaParada": null,
    "ultima": null
  },
  "macros": [],
  "macrosOnDevice": null,
  "plugins": {},
  "profileVariants": [],
  "rodaje": {
    "activo": false,
    "estado": "apagado",
    "hash": null,
    "ts": null,
    "ui": {
      "verEtiqueta": true,
      "verPildora": true
    }
  },
  "wheelDial": {
    "invert": true,
    "marker": "dot",
    "offsetDeg": 62
  }
})";

TEST(Config, FirstSetWritesTheDefaultDocumentByteForByte) {
  TempAppData app;
  auto doc = config_get();
  EXPECT_EQ(doc, default_config());
  EXPECT_EQ(doc.size(), 11u);
  EXPECT_FALSE(std::filesystem::exists(app.dir())) << "reading writes nothing";

  auto r = config_set(Json::object());
  ASSERT_TRUE(std::holds_alternative<Json>(r));
  EXPECT_EQ(read_text(app.file("dalu-config.json")), kDefaultText);
  EXPECT_FALSE(std::filesystem::exists(app.file("dalu-config.json.prev")));
  EXPECT_FALSE(std::filesystem::exists(app.file("dalu-config.json.tmp")));
  auto perms = std::filesystem::status(app.file("dalu-config.json")).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Config, MergeRules) {
  struct Case {
    const char* name;
    const char* base;
    const char* patch;
    const char* expected;
  } cases[] = {
      {"objects merge key by key", R"({"w":{"invert":true,"offsetDeg":62,"marker":"dot"}})",
       R"({"w":{"invert":false}})", R"({"w":{"invert":false,"offsetDeg":62,"marker":"dot"}})"},
      {"mirror replaced whole", R"({"deviceMirror":{"b":2}})", R"({"deviceMirror":{"a":1}})",
       R"({"deviceMirror":{"a":1}})"},
      {"mirrors replaced whole", R"({"deviceMirrors":{"x":{"b":2}}})", R"({"deviceMirrors":{"y":{}}})",
       R"({"deviceMirrors":{"y":{}}})"},
      {"mirror rule at depth", R"({"a":{"deviceMirror":{"b":2},"k":1}})", R"({"a":{"deviceMirror":{"c":3}}})",
       R"({"a":{"deviceMirror":{"c":3},"k":1}})"},
      {"arrays replace", R"({"m":[1,2,3]})", R"({"m":[4]})", R"({"m":[4]})"},
      {"null stored", R"({"autoProfile":{"enabled":false}})", R"({"autoProfile":null})", R"({"autoProfile":null})"},
      {"object over non-object", R"({"autoProfile":null})", R"({"autoProfile":{"enabled":true}})",
       R"({"autoProfile":{"enabled":true}})"},
      {"new keys kept", R"({"a":1})", R"({"b":{"c":2}})", R"({"a":1,"b":{"c":2}})"},
      {"patch not an object", R"({"a":1})", R"([1,2])", R"({"a":1})"},
      {"base not an object", R"(7)", R"({"a":1})", R"({"a":1})"},
      {"number kinds replaced", R"({"n":1})", R"({"n":-2.5})", R"({"n":-2.5})"},
  };
  for (const auto& c : cases) {
    Json base = Json::parse(c.base), patch = Json::parse(c.patch);
    Json before_base = base, before_patch = patch;
    EXPECT_EQ(merge_json(base, patch), Json::parse(c.expected)) << c.name;
    EXPECT_EQ(base, before_base) << c.name << ": base untouched";
    EXPECT_EQ(patch, before_patch) << c.name << ": patch untouched";
  }
}

TEST(Config, PatchesThroughTheFile) {
  TempAppData app;
  config_set(Json::parse(R"({"wheelDial":{"invert":false},"deviceMirror":{"b":2},"extra":{"x":1}})"));
  auto doc = config_set(Json::parse(R"({"deviceMirror":{"a":1}})"));
  auto d = std::get<Json>(doc);
  EXPECT_EQ(d["wheelDial"], Json::parse(R"({"invert":false,"offsetDeg":62,"marker":"dot"})"));
  EXPECT_EQ(d["deviceMirror"], Json::parse(R"({"a":1})"));
  EXPECT_EQ(d["extra"], Json::parse(R"({"x":1})")) << "unknown keys survive load, merge and save";

  config_set(Json::parse(R"({"autoProfile":null})"));
  EXPECT_TRUE(config_get()["autoProfile"].is_null());
  auto after = std::get<Json>(config_set(Json::parse(R"({"autoProfile":{"enabled":true}})")));
  EXPECT_EQ(after["autoProfile"], Json::parse(R"({"enabled":true})"));
  EXPECT_EQ(Json::parse(read_text(app.file("dalu-config.json")))["autoProfile"], Json::parse(R"({"enabled":true})"));
  EXPECT_EQ(config_get()["autoProfile"], Json::parse(R"({"enabled":true,"rules":[],"fallback":null})"));
}

TEST(Config, LoadFallbacksAndMessages) {
  TempAppData app;
  const auto main = app.file("dalu-config.json").string();
  const auto kept = " (copia dañada en " + main + ".corrupto)\n";
  struct Case {
    const char* name;
    const char* main_text;  // nullptr: no file
    const char* prev_text;  // nullptr: no file
    Json expect_patch;      // what the loaded document holds over the defaults
    std::string message;    // expected stderr ("" for none); "*" marks the parser's own text
  } cases[] = {
      {"missing file", nullptr, nullptr, Json::object(), ""},
      {"damaged with good prev", "{\"demoJuegos\": fal", R"({"demoJuegos":false})",
       Json::parse(R"({"demoJuegos":false})"), "[config] " + main + " está corrupto (*): se usa la copia anterior" + kept},
      {"damaged without prev", "{oops", nullptr, Json::object(),
       "[config] " + main + " está corrupto (*) y no hay copia anterior: se usan los valores por defecto" + kept},
      {"damaged with damaged prev", "{oops", "also bad", Json::object(),
       "[config] " + main + " está corrupto (*) y no hay copia anterior: se usan los valores por defecto" + kept},
      {"array root with good prev", "[1,2]", R"({"demoJuegos":false})", Json::parse(R"({"demoJuegos":false})"),
       "[config] " + main + " está corrupto (*): se usa la copia anterior" + kept},
      {"number root, array prev", "42", "[3]", Json::object(),
       "[config] " + main + " está corrupto (*) y no hay copia anterior: se usan los valores por defecto" + kept},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(app.dir());
    if (c.main_text) write_text(app.file("dalu-config.json"), c.main_text);
    if (c.prev_text) write_text(app.file("dalu-config.json.prev"), c.prev_text);
    CaptureStderr();
    auto doc = config_load();
    auto err = GetCapturedStderr();
    EXPECT_EQ(doc, merge_json(default_config(), c.expect_patch)) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      auto star = c.message.find('*');
      EXPECT_TRUE(err.starts_with(c.message.substr(0, star))) << c.name << ": " << err;
      EXPECT_TRUE(err.ends_with(c.message.substr(star + 1))) << c.name << ": " << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name;
      EXPECT_EQ(read_text(app.file("dalu-config.json.corrupto")), c.main_text) << c.name;
    }
  }
}

// Documents the JSON library cannot hold are damaged files like any other: the program goes on with the
// safety copy or the defaults, the bytes are kept as they were, and the log names where.
TEST(Config, UnrepresentableDocumentsAreKeptAndLogged) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"number out of range", R"({"wheelDial":{"offsetDeg":1e400}})"},
      {"negative number out of range", R"({"macros":[-1e999]})"},
      {"invalid UTF-8 in a string", "{\"demoJuegos\":\"\xC3\x28\xFF\"}"},
      {"root is an array", "[{\"demoJuegos\":false}]"},
  };
  for (const auto& c : cases) {
    TempAppData app;
    const auto main = app.file("dalu-config.json");
    const auto kept = app.file("dalu-config.json.corrupto");
    write_text(main, c.text);
    CaptureStderr();
    auto doc = config_load();
    GetCapturedStderr();
    EXPECT_EQ(doc, default_config()) << c.name;
    ASSERT_EQ(read_text(kept), c.text) << c.name;
    auto perms = std::filesystem::status(kept).permissions() & std::filesystem::perms::all;
    EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << c.name;
    const auto log = read_text(app.file("dalu.log"));
    EXPECT_NE(log.find("[config] " + main.string() + " está corrupto ("), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find("(copia dañada en " + kept.string() + ")"), std::string::npos) << c.name << ": " << log;

    // The file did not change: a later load answers the same document and tells nothing again.
    CaptureStderr();
    EXPECT_EQ(config_load(), default_config()) << c.name;
    EXPECT_EQ(GetCapturedStderr().find("está corrupto"), std::string::npos) << c.name;
    EXPECT_EQ(read_text(app.file("dalu.log")), log) << c.name;

    // The next save replaces the main file, keeps the damaged bytes and makes no safety copy of them.
    CaptureStderr();
    auto r = config_set(Json::parse(R"({"demoJuegos":false})"));
    GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<Json>(r)) << c.name;
    EXPECT_EQ(Json::parse(read_text(main))["demoJuegos"], false) << c.name;
    EXPECT_EQ(read_text(kept), c.text) << c.name;
    EXPECT_FALSE(std::filesystem::exists(app.file("dalu-config.json.prev"))) << c.name;
  }
}

// One odd part of a document costs only itself: half a character (an escape of a lone surrogate, as a name cut
// inside an emoji leaves it) reads as U+FFFD, and a part nested past the limit leaves out only the list entry, or
// the setting, holding it. The file as it was is kept beside it, and the page is told what was left out and where.
TEST(Config, OneOddPartCostsOnlyItself) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s + "1" + std::string(100000, '}');
  }();
  const std::string ok = R"({"actions":[],"id":1,"name":"PC-ok"})";
  struct Case {
    const char* name;
    std::string text;
    Json expect_patch;   // what the loaded document holds over the defaults
    std::string left;    // what the notice names as left out; empty: nothing left out, nothing told
  } cases[] = {
      {"a lone surrogate in a name", R"({"macros":[)" + ok + R"(,{"id":2,"name":"\ud800lone"},{"id":3,"name":"\udc00\ud83d\ude00"}]})",
       Json{{"macros", Json::array({Json::parse(ok), {{"id", 2}, {"name", "\xEF\xBF\xBDlone"}}, {{"id", 3}, {"name", "\xEF\xBF\xBD\xF0\x9F\x98\x80"}}})}},
       ""},
      {"an entry nested 300 deep beside PC-ok", R"({"demoJuegos":false,"macros":[)" + ok + R"(,{"id":2,"name":"Honda","actions":)" + deep + "}]}",
       Json{{"demoJuegos", false}, {"macros", Json::array({Json::parse(ok)})}}, "Una parte de la configuración estaba anidada a más de 256 niveles y se ha dejado fuera: macros › 1 («Honda»)."},
      {"100000 nested objects beside a setting", R"({"demoJuegos":false,"a":)" + deep_objects + "}", Json{{"demoJuegos", false}},
       "Una parte de la configuración estaba anidada a más de 256 niveles y se ha dejado fuera: a."},
      {"another keyboard's entry and a retired one", R"({"porTeclado":{"KB2":{"macros":[)" + deep + "," + ok + R"(]}},"macrosRetiradas":[)" + deep + "]}",
       Json{{"porTeclado", {{"KB2", {{"macros", Json::array({Json::parse(ok)})}}}}}, {"macrosRetiradas", Json::array()}},
       "2 partes de la configuración estaban anidadas a más de 256 niveles y se han dejado fuera: porTeclado › KB2 › macros › 0; macrosRetiradas › 0."},
  };
  for (const auto& c : cases) {
    TempAppData app;
    const auto main = app.file("dalu-config.json");
    const auto kept = app.file("dalu-config.json.corrupto");
    write_text(main, c.text);
    (void)config_take_notice();  // one an earlier test left untold
    CaptureStderr();
    Json got = config_get();
    GetCapturedStderr();
    if (c.left.empty()) {
      EXPECT_FALSE(got.contains(kConfigNoticeKey)) << c.name;
      EXPECT_FALSE(std::filesystem::exists(kept)) << c.name;
    } else {
      ASSERT_TRUE(got.contains(kConfigNoticeKey)) << c.name;
      EXPECT_EQ(got[kConfigNoticeKey], c.left + " El archivo tal como estaba se ha guardado en " + kept.string() + ".") << c.name;
      got.erase(kConfigNoticeKey);
      EXPECT_EQ(read_text(kept), c.text) << c.name;
      EXPECT_NE(read_text(app.file("dalu.log")).find("[config] " + main.string() + " tenía partes anidadas"), std::string::npos) << c.name;
    }
    EXPECT_EQ(got, merge_json(default_config(), c.expect_patch)) << c.name;
    // What is saved next reads back as it was read.
    auto r = config_set(Json{{"wheelDial", {{"invert", false}}}});
    ASSERT_TRUE(std::holds_alternative<Json>(r)) << c.name;
    got["wheelDial"]["invert"] = false;
    EXPECT_EQ(std::get<Json>(r), got) << c.name;
    EXPECT_EQ(Json::parse(read_text(main)), got) << c.name;
  }
}

// A crash while saving can leave the file padded with NUL bytes past the document on some file systems: the user's
// document is read all the same, once said in the log. NUL bytes anywhere else, or anything after them but white
// space, leave the file damaged as before.
TEST(Config, ADocumentPaddedWithNulBytesIsReadAndLogged) {
  using namespace std::string_literals;
  const std::string doc = R"({"demoJuegos":false,"macros":[{"id":1,"name":"Copiar"}]})";
  const std::string nuls(64, '\0');
  struct Case {
    const char* name;
    std::string text;
    std::size_t padding;  // 0: damaged
  } cases[] = {
      {"64 NULs after the document", doc + nuls, 64},
      {"NULs and white space after it", doc + "\n"s + nuls + " \t\r\n"s + nuls, 64 + 4 + 64},
      {"junk after the NULs", doc + nuls + "x"s, 0},
      {"a second document after the NULs", doc + nuls + doc, 0},
      {"a NUL inside the document", R"({"demoJuegos":)"s + "\0"s + R"(false})"s + nuls, 0},
      {"NULs only", nuls, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempAppData app;
    const auto main = app.file("dalu-config.json");
    write_text(main, c.text);
    CaptureStderr();
    auto loaded = config_load();
    GetCapturedStderr();
    const auto log = read_text(app.file("dalu.log"));
    if (c.padding != 0) {
      EXPECT_EQ(loaded, merge_json(default_config(), Json::parse(doc)));
      EXPECT_FALSE(std::filesystem::exists(app.file("dalu-config.json.corrupto")));
      const std::string line = "[config] " + main.string() + " tenía " + std::to_string(c.padding) +
                               " bytes nulos tras el documento (restos de una escritura cortada): se usa el documento\n";
      ASSERT_TRUE(log.ends_with(line)) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      // Read again while the file stays as it is: nothing more is said.
      CaptureStderr();
      EXPECT_EQ(config_load(), loaded);
      EXPECT_EQ(GetCapturedStderr(), "");
      // The next save writes the document without the padding.
      CaptureStderr();
      ASSERT_TRUE(std::holds_alternative<Json>(config_set(Json{{"demoJuegos", true}})));
      GetCapturedStderr();
      const auto saved = read_text(main);
      EXPECT_EQ(saved.find('\0'), std::string::npos);
      EXPECT_EQ(Json::parse(saved)["macros"], Json::parse(doc)["macros"]);
    } else {
      EXPECT_EQ(loaded, default_config());
      EXPECT_EQ(read_text(app.file("dalu-config.json.corrupto")), c.text);
      EXPECT_NE(log.find("[config] " + main.string() + " está corrupto ("), std::string::npos) << log;
      EXPECT_EQ(log.find("bytes nulos"), std::string::npos) << log;
    }
  }
}

// Whatever stands at the configuration's place, loading answers at once, never reads what is not a file of
// bounded size, moves it out of the way so that the next save works, and tells the page once.
TEST(Config, WhatIsNotARegularFileIsSetAsideAndTheDefaultsUsed) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "dentro"); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    TempAppData app;
    fs::create_directories(app.dir());
    const auto main = app.file("dalu-config.json");
    c.make(main);
    CaptureStderr();
    Json got = config_get();
    GetCapturedStderr();
    ASSERT_TRUE(got.contains(kConfigNoticeKey)) << c.name;
    EXPECT_EQ(got[kConfigNoticeKey], "La configuración estaba dañada y se ha vuelto a los valores por defecto. Lo que había en su lugar se ha apartado a " +
                                         app.file("dalu-config.json.corrupto").string() + ".")
        << c.name;
    got.erase(kConfigNoticeKey);
    EXPECT_EQ(got, default_config()) << c.name;
    // Told once: the next answer is the plain document.
    EXPECT_FALSE(config_get().contains(kConfigNoticeKey)) << c.name;

    // What stood there is kept whole under the damaged copy's name, and the place is free for a save.
    const auto kept = app.file("dalu-config.json.corrupto");
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << c.name;
    auto r = config_set(Json{{"demoJuegos", false}, {kConfigNoticeKey, "no se guarda"}});
    ASSERT_TRUE(std::holds_alternative<Json>(r)) << c.name << ": " << std::get<std::string>(r);
    const auto saved = Json::parse(read_text(main));
    EXPECT_EQ(saved["demoJuegos"], false) << c.name;
    EXPECT_FALSE(saved.contains(kConfigNoticeKey)) << c.name;
    EXPECT_NE(read_text(app.file("dalu.log")).find(main.string()), std::string::npos) << c.name;
  }
}

// A document past kConfigMaxBytes costs only its parts that do not fit, the largest first, and is told as too large
// with where the file went; one that cannot be read or made to fit is set aside whole, told as too large too.
TEST(Config, ADocumentPastTheBoundCostsOnlyWhatDoesNotFit) {
  namespace fs = std::filesystem;
  const std::string huge(kConfigMaxBytes, 'x');
  const std::string ok = R"({"actions":[],"id":1,"name":"PC-ok"})";
  const std::string mb = std::to_string(kConfigMaxBytes / (1024 * 1024));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    Json expect_patch;  // what the loaded document holds over the defaults
    std::string told;   // the notice before where the file went
    bool whole;         // the file set aside whole (else kept as it was in the copy, and left in place until a save)
  } cases[] = {
      {"one huge text step beside PC-ok", [&](const fs::path& p) {
         write_text(p, R"({"demoJuegos":false,"macros":[)" + ok + R"(,{"id":2,"name":"Grande","actions":[{"type":"text","text":")" + huge + R"("}]}]})");
       },
       Json{{"demoJuegos", false}, {"macros", Json::array({Json::parse(ok)})}},
       "La configuración ocupaba más de " + mb + " MB y se ha dejado fuera la parte que no cabía: macros › 1 («Grande»). El archivo tal como estaba se ha guardado en ", false},
      {"a huge setting beside another", [&](const fs::path& p) { write_text(p, R"({"demoJuegos":false,"relleno":")" + huge + "\"}"); },
       Json{{"demoJuegos", false}},
       "La configuración ocupaba más de " + mb + " MB y se ha dejado fuera la parte que no cabía: relleno. El archivo tal como estaba se ha guardado en ", false},
      {"two entries that fit only apart", [&](const fs::path& p) {
         const std::string half(kConfigMaxBytes / 2, 'y');
         write_text(p, R"({"macros":[{"id":1,"name":"A","actions":[{"type":"text","text":")" + half + R"(y"}]},{"id":2,"name":"B","actions":[{"type":"text","text":")" + half + R"("}]}]})");
       },
       Json{{"macros", Json::array({{{"id", 2}, {"name", "B"}, {"actions", Json::array({{{"type", "text"}, {"text", std::string(kConfigMaxBytes / 2, 'y')}}})}}})}},
       "La configuración ocupaba más de " + mb + " MB y se ha dejado fuera la parte que no cabía: macros › 0 («A»). El archivo tal como estaba se ha guardado en ", false},
      {"garbage past the bound", [](const fs::path& p) { write_text(p, std::string(kConfigMaxBytes + 1, '{')); }, Json::object(),
       "La configuración ocupaba más de " + mb + " MB y no se ha podido leer: se ha vuelto a los valores por defecto. El archivo se ha apartado a ", true},
      {"a file past what is read at all", [](const fs::path& p) {
         write_text(p, "{}");
         fs::resize_file(p, kConfigReadMaxBytes + 1);
       },
       Json::object(), "La configuración ocupaba más de " + mb + " MB y no se ha podido leer: se ha vuelto a los valores por defecto. El archivo se ha apartado a ", true},
  };
  for (const auto& c : cases) {
    TempAppData app;
    fs::create_directories(app.dir());
    const auto main = app.file("dalu-config.json");
    const auto kept = app.file("dalu-config.json.corrupto");
    c.make(main);
    const auto size = fs::file_size(main);
    (void)config_take_notice();  // one an earlier test left untold
    CaptureStderr();
    Json got = config_get();
    GetCapturedStderr();
    ASSERT_TRUE(got.contains(kConfigNoticeKey)) << c.name;
    EXPECT_EQ(got[kConfigNoticeKey], c.told + kept.string() + ".") << c.name;
    got.erase(kConfigNoticeKey);
    EXPECT_EQ(got, merge_json(default_config(), c.expect_patch)) << c.name;
    EXPECT_EQ(fs::file_size(kept), size) << c.name;
    EXPECT_EQ(fs::exists(main), !c.whole) << c.name;
    EXPECT_NE(read_text(app.file("dalu.log")).find("[config] " + main.string()), std::string::npos) << c.name;
    // What is saved next reads back as it was read, and the file as it was stays in the copy.
    auto r = config_set(Json{{"wheelDial", {{"invert", false}}}});
    ASSERT_TRUE(std::holds_alternative<Json>(r)) << c.name << ": " << std::get<std::string>(r);
    got["wheelDial"]["invert"] = false;
    EXPECT_EQ(std::get<Json>(r), got) << c.name;
    EXPECT_EQ(Json::parse(read_text(main)), got) << c.name;
    EXPECT_EQ(fs::file_size(kept), size) << c.name;
    EXPECT_FALSE(config_get().contains(kConfigNoticeKey)) << c.name;
  }
}

// A folder where the safety copies go must not make every save fail.
TEST(Config, FoldersAtTheCopiesPlacesAreMovedAside) {
  namespace fs = std::filesystem;
  for (const char* sibling : {"dalu-config.json.prev", "dalu-config.json.corrupto"}) {
    TempAppData app;
    const auto main = app.file("dalu-config.json");
    fs::create_directories(app.file(sibling));
    // A parsing main file gets a ".prev" copy at the save; a damaged one a ".corrupto" copy.
    write_text(main, std::string(sibling).ends_with("prev") ? R"({"demoJuegos":false})" : "{roto");
    CaptureStderr();
    config_load();
    auto r = config_set(Json{{"wheelDial", {{"offsetDeg", 10}}}});
    GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<Json>(r)) << sibling << ": " << std::get<std::string>(r);
    EXPECT_TRUE(fs::is_regular_file(app.file(sibling))) << sibling;
    EXPECT_TRUE(fs::is_directory(app.file(std::string(sibling) + "-1"))) << sibling;
  }
}

// The document is kept between accesses, but a file changed behind the program's back is read again.
TEST(Config, KeptDocumentFollowsTheFile) {
  TempAppData app;
  const auto main = app.file("dalu-config.json");
  write_text(main, R"({"demoJuegos":false})");
  EXPECT_EQ(config_load()["demoJuegos"], false);
  // Rewritten in place with the same length: a new modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_text(main, R"({"demoJuegos":true })");
  EXPECT_EQ(config_load()["demoJuegos"], true);
  // Replaced by a rename, as every save does.
  write_text(app.file("otro.json"), R"({"demoJuegos":false,"macros":[1]})");
  std::filesystem::rename(app.file("otro.json"), main);
  EXPECT_EQ(config_load()["macros"], Json::array({1}));
  // Removed: the defaults again.
  std::filesystem::remove(main);
  EXPECT_EQ(config_load(), default_config());
}

// The program's own saves, read meanwhile on another thread, are never taken for another program changing the
// file (which is told to the page once it keeps happening).
TEST(Config, OwnSavesReadOnAnotherThreadAreNotOutsideChanges) {
  TempAppData app;
  config_save(default_config());
  (void)config_take_notice();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) (void)config_load();
  });
  for (int i = 0; i < 400; i++) config_update(Json{{"demoJuegos", i % 2 == 0}});
  done = true;
  reader.join();
  EXPECT_EQ(config_take_notice(), "");
}

// What could not be read back is never written.
TEST(Config, SaveRefusesADocumentPastTheBound) {
  TempAppData app;
  config_set(Json{{"demoJuegos", false}});
  const auto before = read_text(app.file("dalu-config.json"));
  CaptureStderr();
  auto r = config_set(Json{{"relleno", std::string(kConfigMaxBytes, 'x')}});
  GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_NE(std::get<std::string>(r).find("MB"), std::string::npos);
  EXPECT_EQ(read_text(app.file("dalu-config.json")), before);
  EXPECT_FALSE(config_load().contains("relleno"));
}

TEST(Config, NestingUpToTheLimitLoadsAndDeeperPatchesAreRefused) {
  TempAppData app;
  // 256 levels: the document object and 255 arrays inside it.
  const std::string deepest = "{\"macros\":" + std::string(255, '[') + std::string(255, ']') + "}";
  write_text(app.file("dalu-config.json"), deepest);
  CaptureStderr();
  auto doc = config_load();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(doc["macros"], Json::parse(deepest)["macros"]);

  Json patch = Json::object();
  for (int i = 0; i < 300; ++i) patch = Json{{"x", std::move(patch)}};
  EXPECT_EQ(merge_json(default_config(), patch), default_config()) << "a patch past the limit is not merged";
  CaptureStderr();
  auto r = config_set(patch);
  auto err = GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_NE(err.find("[config] no se pudo guardar: "), std::string::npos);
  EXPECT_EQ(read_text(app.file("dalu-config.json")), deepest) << "nothing was written";
}

TEST(Config, LoadWithoutAnyDataFolderUsesDefaults) {
  TempAppData app;
  ::unsetenv("APPDATA");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string old_xdg = xdg ? xdg : "", old_home = home ? home : "";
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  CaptureStderr();
  auto doc = config_load();
  EXPECT_EQ(GetCapturedStderr(), "[config] sin APPDATA: se usan los valores por defecto\n");
  EXPECT_EQ(doc, default_config());
  CaptureStderr();
  auto r = config_set(Json::parse(R"({"demoJuegos":false})"));
  auto err = GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<std::string>(r)) << "a save that did not happen is not answered as saved";
  EXPECT_NE(std::get<std::string>(r).find("sin APPDATA"), std::string::npos);
  EXPECT_NE(err.find("[config] no se pudo guardar: sin APPDATA\n"), std::string::npos);
  EXPECT_EQ(config_update(Json::parse(R"({"demoJuegos":false})"))["demoJuegos"], false)
      << "backend writers still get the merged document";
  if (xdg) ::setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
  if (home) ::setenv("HOME", old_home.c_str(), 1);
}

TEST(Config, SaveOverDamagedFileKeepsPrevAndMovesItToCorrupto) {
  TempAppData app;
  config_set(Json::parse(R"({"demoJuegos":false})"));
  config_set(Json::parse(R"({"macros":[1]})"));
  const auto good_prev = read_text(app.file("dalu-config.json.prev"));
  EXPECT_EQ(Json::parse(good_prev)["macros"], Json::array());
  write_text(app.file("dalu-config.json"), "{ damaged");

  CaptureStderr();
  auto r = config_set(Json::parse(R"({"macros":[2]})"));
  GetCapturedStderr();
  auto d = std::get<Json>(r);
  EXPECT_EQ(d["demoJuegos"], false) << "the prev copy was the base";
  EXPECT_EQ(d["macros"], Json::parse("[2]"));
  EXPECT_EQ(read_text(app.file("dalu-config.json.corrupto")), "{ damaged");
  EXPECT_EQ(read_text(app.file("dalu-config.json.prev")), good_prev);
  EXPECT_EQ(Json::parse(read_text(app.file("dalu-config.json"))), d);
}

TEST(Config, NonObjectPatchRewritesAndRefreshesPrev) {
  TempAppData app;
  config_set(Json::parse(R"({"demoJuegos":false})"));
  auto before = read_text(app.file("dalu-config.json"));
  auto r = config_set(Json::parse("[1]"));
  EXPECT_EQ(std::get<Json>(r)["demoJuegos"], false);
  EXPECT_EQ(read_text(app.file("dalu-config.json.prev")), before);
}

TEST(Config, FailedSaveAnswersTheErrorAndKeepsTheFile) {
  TempAppData app;
  config_set(Json::parse(R"({"demoJuegos":false})"));
  const auto before = read_text(app.file("dalu-config.json"));
  // A folder where the temporary file must go makes the first save step fail.
  std::filesystem::create_directory(app.file("dalu-config.json.tmp"));
  CaptureStderr();
  auto r = config_set(Json::parse(R"({"demoJuegos":true})"));
  auto err = GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_NE(err.find("[config] no se pudo guardar: "), std::string::npos);
  EXPECT_EQ(read_text(app.file("dalu-config.json")), before);
  EXPECT_EQ(config_get()["demoJuegos"], false);
}

// While running, what stands at the temporary file's place makes the save fail at once and say why in the
// user's words (the system's text goes to the log); it is never written through, and nothing is changed.
TEST(Config, OddThingsAtTheTemporaryPlaceFailTheSaveInSpanish) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& tmp, const fs::path& elsewhere)> make;
    const char* reason;  // in the answer
    int err;             // the system's error, whose own text goes to the log only
  } cases[] = {
      {"a folder", [](const fs::path& tmp, const fs::path&) { fs::create_directory(tmp); }, "es una carpeta", EISDIR},
      {"a FIFO", [](const fs::path& tmp, const fs::path&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); },
       "no es un archivo normal", ENXIO},
      {"a link to another file", [](const fs::path& tmp, const fs::path& elsewhere) { fs::create_symlink(elsewhere, tmp); },
       "es un enlace", ELOOP},
  };
  for (const auto& c : cases) {
    TempAppData app;
    config_set(Json::parse(R"({"demoJuegos":false})"));
    const auto before = read_text(app.file("dalu-config.json"));
    const auto tmp = app.file("dalu-config.json.tmp");
    const auto elsewhere = app.root() / "ajeno.txt";
    write_text(elsewhere, "del usuario");
    c.make(tmp, elsewhere);
    CaptureStderr();
    auto r = config_set(Json::parse(R"({"demoJuegos":true})"));
    GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.name;
    const auto& error = std::get<std::string>(r);
    EXPECT_EQ(error.rfind("no se pudo guardar la configuración: no se pudo crear " + tmp.string() + ": ", 0), 0u)
        << c.name << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find(std::strerror(c.err)), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(read_text(app.file("dalu.log")).find("[archivos] no se pudo crear " + tmp.string() + ": " + std::strerror(c.err)),
              std::string::npos)
        << c.name;
    EXPECT_EQ(read_text(app.file("dalu-config.json")), before) << c.name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app.file("dalu-config.json")))) << c.name;
    EXPECT_EQ(read_text(elsewhere), "del usuario") << c.name;
  }
}

// At start, the same things are moved to a free name beside their place, so that saves work from then on.
TEST(Config, OddThingsAtTheTemporaryPlacesAreSetAsideAtStart) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* sibling;
    const char* main;  // the main file's text; none: missing
    std::function<void(const fs::path& p, const fs::path& elsewhere)> make;
  } cases[] = {
      {"a folder", "dalu-config.json.tmp", nullptr, [](const fs::path& p, const fs::path&) { fs::create_directories(p / "dentro"); }},
      {"a FIFO", "dalu-config.json.tmp", nullptr, [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link", "dalu-config.json.tmp", nullptr, [](const fs::path& p, const fs::path& elsewhere) { fs::create_symlink(elsewhere, p); }},
      {"a folder where a damaged file's copy is written", "dalu-config.json.corrupto.tmp", "{roto",
       [](const fs::path& p, const fs::path&) { fs::create_directories(p / "dentro"); }},
  };
  for (const auto& c : cases) {
    TempAppData app;
    fs::create_directories(app.dir());
    const auto place = app.file(c.sibling);
    const auto elsewhere = app.root() / "ajeno.txt";
    write_text(elsewhere, "del usuario");
    if (c.main) write_text(app.file("dalu-config.json"), c.main);
    c.make(place, elsewhere);
    CaptureStderr();
    config_tidy_leftovers();
    auto r = config_set(Json{{"demoJuegos", false}});
    GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<Json>(r)) << c.name << ": " << std::get<std::string>(r);
    EXPECT_EQ(Json::parse(read_text(app.file("dalu-config.json")))["demoJuegos"], false) << c.name;
    if (c.main) {
      EXPECT_EQ(read_text(app.file("dalu-config.json.corrupto")), c.main) << c.name;
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(app.file(std::string(c.sibling) + "-1")))) << c.name;
    EXPECT_NE(read_text(app.file("dalu.log")).find(place.string()), std::string::npos) << c.name;
    EXPECT_EQ(read_text(elsewhere), "del usuario") << c.name;
  }
  // A file a cut-short save left behind is simply written over.
  TempAppData app;
  write_text(app.file("dalu-config.json.tmp"), "{ a medias");
  config_tidy_leftovers();
  EXPECT_EQ(read_text(app.file("dalu-config.json.tmp")), "{ a medias");
  EXPECT_TRUE(std::holds_alternative<Json>(config_set(Json{{"demoJuegos", false}})));
  EXPECT_FALSE(fs::exists(app.file("dalu-config.json.tmp-1")));
}

// A link at the place of the file or of its copies, symbolic or a second name of the file outside, is replaced by
// a file of the data folder: the file outside keeps its bytes and its mode.
TEST(Config, LinksAtTheFilesPlacesNeverReachTheFileOutside) {
  namespace fs = std::filesystem;
  const auto mode = testing::file_mode;
  const std::string outside_text = R"({"demoJuegos":false})";
  struct Case {
    const char* name;
    testing::LinkMaker link;
  } cases[] = {
      {"dalu-config.json", testing::symbolic_link},
      {"dalu-config.json.prev", testing::symbolic_link},
      {"dalu-config.json.prev.nuevo", testing::symbolic_link},
      {"dalu-config.json", testing::second_name},
  };
  for (const auto& [name, link] : cases) {
    TempAppData app;
    fs::create_directories(app.dir());
    const auto elsewhere = app.root() / "ajeno.json";
    write_text(elsewhere, outside_text);
    fs::permissions(elsewhere, fs::perms(0644));
    if (std::string(name) != "dalu-config.json") write_text(app.file("dalu-config.json"), R"({"tema":"claro"})");
    link(elsewhere, app.file(name));
    auto r = config_set(Json{{"macros", Json::array({1})}});
    ASSERT_TRUE(std::holds_alternative<Json>(r)) << name << ": " << std::get<std::string>(r);
    EXPECT_EQ(mode(elsewhere), fs::perms(0644)) << name;
    EXPECT_EQ(read_text(elsewhere), outside_text) << name;
    for (const char* own : {"dalu-config.json", "dalu-config.json.prev"}) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app.file(own)))) << name << ": " << own;
      EXPECT_EQ(mode(app.file(own)), fs::perms(0600)) << name << ": " << own;
      EXPECT_FALSE(fs::equivalent(app.file(own), elsewhere)) << name << ": " << own;
    }
    EXPECT_EQ(Json::parse(read_text(app.file("dalu-config.json")))["macros"], Json::array({1})) << name;
    if (std::string(name) == "dalu-config.json") {
      EXPECT_EQ(read_text(app.file("dalu-config.json.prev")), outside_text) << "the document read is the one kept aside";
    }
  }
}

// The new safety copy is made beside the old one: when it cannot be made, the old one is still there.
TEST(Config, FailedSafetyCopyKeepsTheOldOne) {
  TempAppData app;
  config_set(Json::parse(R"({"demoJuegos":false})"));
  config_set(Json::parse(R"({"demoJuegos":true})"));
  const auto prev = read_text(app.file("dalu-config.json.prev"));
  ASSERT_EQ(Json::parse(prev)["demoJuegos"], false);
  // A non-empty folder where the new copy must be made: it can be neither removed nor written.
  std::filesystem::create_directories(app.file("dalu-config.json.prev.nuevo") / "dentro");
  CaptureStderr();
  auto r = config_set(Json::parse(R"({"tema":"oscuro"})"));
  GetCapturedStderr();
  EXPECT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(read_text(app.file("dalu-config.json.prev")), prev);
  EXPECT_EQ(Json::parse(read_text(app.file("dalu-config.json")))["demoJuegos"], true);
}

// A writer killed at any moment of a save leaves the old or the new document, never a damaged one.
TEST(Config, KilledWriterNeverLeavesADamagedDocument) {
  TempAppData app;
  const std::string pad(20000, 'x');
  config_set(Json{{"n", 0}, {"pad", pad}});
  std::mt19937 rng(1234);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 1;; ++i) config_update(Json{{"n", i}, {"pad", pad}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto stored = read_config_file(app.file("dalu-config.json"));
    ASSERT_TRUE(std::holds_alternative<Json>(stored)) << "round " << round;
    const auto& doc = std::get<Json>(stored);
    EXPECT_TRUE(doc["n"].is_number_integer()) << "round " << round;
    EXPECT_EQ(doc["pad"], pad) << "round " << round;
    CaptureStderr();
    auto loaded = config_load();
    EXPECT_EQ(GetCapturedStderr(), "") << "round " << round;
    EXPECT_EQ(loaded["n"], doc["n"]);
  }
}

// Whatever modes an older run or another program left, the folder ends 0700 and every file written 0600.
TEST(Config, DataFolderAndItsFilesAreTheUsersAlone) {
  namespace fs = std::filesystem;
  const auto mode = testing::file_mode;
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  TempAppData app;
  fs::create_directories(app.dir());
  fs::permissions(app.dir(), fs::perms(0755));
  write_text(app.file("dalu-config.json"), R"({"demoJuegos":false})");
  fs::permissions(app.file("dalu-config.json"), fs::perms(0644));
  write_text(app.file("dalu.log"), "older line\n");
  fs::permissions(app.file("dalu.log"), fs::perms(0644));

  ASSERT_TRUE(std::holds_alternative<Json>(config_set(Json::parse(R"({"macros":[1]})"))));
  EXPECT_EQ(mode(app.dir()), fs::perms::owner_all);
  EXPECT_EQ(mode(app.file("dalu-config.json")), rw);
  EXPECT_EQ(mode(app.file("dalu-config.json.prev")), rw) << "the safety copy does not keep the old file's mode";

  write_text(app.file("dalu-config.json"), "{ damaged");
  fs::permissions(app.file("dalu-config.json"), fs::perms(0644));
  CaptureStderr();
  config_set(Json::parse(R"({"macros":[2]})"));
  GetCapturedStderr();
  EXPECT_EQ(read_text(app.file("dalu-config.json.corrupto")), "{ damaged");
  EXPECT_EQ(mode(app.file("dalu-config.json.corrupto")), rw);
  EXPECT_EQ(mode(app.file("dalu.log")), rw) << "the log written to keeps no older mode";
  EXPECT_EQ(read_text(app.file("dalu.log")).rfind("older line\n", 0), 0u);
}

}  // namespace
}  // namespace teko
