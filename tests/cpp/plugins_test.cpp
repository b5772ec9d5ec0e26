// Plugins: registry and commands on fixture trees, package installation, requests against a loopback HTTP
// server, actions, reads, the test and coalesced runs.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstring>
#include <set>
#include <fstream>
#include <map>
#include <future>
#include <thread>

#include "core/config.hpp"
#include "src/plugins/package.hpp"
#include "src/plugins/plugins_service.hpp"
#include "support/fake_facilities.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_appdata.hpp"

// Builds plugin folders, ZIP packages and small loopback servers on the real file system and
// network, then drives the plugins service through them and compares its answers, mostly as dumped
// JSON. Fixture supplies the service's outside dependencies and records what it says or opens;
// LiveFixture adds a server that answers, and DeadServer stands for one that stays silent. Folders
// are laid out first, then the service is built and start_plugins reads them, so a second service
// on the same folders plays the part of a restart. Runs and reads happen on other threads, so the
// tests wait with a bound on a condition variable, a server's request count or a polled state
// before they compare. Fixtures and servers are declared before the service that uses them,
// because its callbacks point back into them.
extern char** environ;

namespace teko {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttp;
using testing::LoopbackRequest;
using testing::LoopbackResponse;
using testing::read_text;
using testing::TempAppData;
using testing::write_text;

// The extra text is spliced in raw after apiVersion, so it has to begin with a comma, and nothing
// is escaped, so id and name must not hold quotes. For example ("lamp", "Lamp", `, "version":
// "1"`) gives {"id": "lamp", "name": "Lamp", "apiVersion": 2, "version": "1"}.
std::string manifest_text(const std::string& id, const std::string& name, const std::string& extra = "") {
  return R"({"id": ")" + id + R"(", "name": ")" + name + R"(", "apiVersion": 2)" + extra + "}";
}

// Lines written by the service instead of the standard error stream.
struct Diag {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // Returns a copy taken under the lock, so a test can sort or walk it while runs are still adding
  // lines.
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return lines;
  }
  // Waits until `ready(lines so far)` holds; false after a minute.
  bool wait(const std::function<bool(const std::vector<std::string>&)>& ready) {
    // The predicate runs with the mutex held: it must use the vector it is given, since calling
    // get() from inside it would lock the same mutex twice.
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return ready(lines); });
  }
};

// The callbacks made by deps() capture this object, so a Fixture must outlive the services built
// from it. Both `opened` and `picked` are consulted when a callback runs, which lets a test change
// the picked file between two installs.
struct Fixture {
  TempAppData appdata;
  std::shared_ptr<Diag> diag = std::make_shared<Diag>();
  std::vector<std::string> opened;
  std::optional<std::string> picked;
  fs::path plugins() const { return appdata.dir() / "plugins"; }

  PluginsDeps deps() {
    PluginsDeps d = default_plugins_deps();
    // The line sink holds its own share of the Diag instead of a pointer to the fixture, so the
    // Diag lives as long as some service still keeps the callback.
    auto diag_copy = diag;
    d.diag = [diag_copy](const std::string& line) {
      // Lines arrive from the threads that run actions as well as from the caller, hence the lock;
      // the notification wakes a test blocked in wait().
      std::lock_guard l(diag_copy->m);
      diag_copy->lines.push_back(line);
      diag_copy->cv.notify_all();
    };
    d.http = std::make_shared<CurlHttpClient>();
    d.open_uri = [this](const std::string& uri) -> Result<> {
      opened.push_back(uri);
      return {};
    };
    // Checks the dialog's title and filters at each call, then answers with whatever the test put
    // in `picked`; an empty optional plays a dialog the user closed.
    d.pick_file = [this](const std::string& title, const std::vector<FileFilter>& filters) {
      EXPECT_EQ(title, "Instalar complemento");
      EXPECT_EQ(filters.size(), 1u);
      EXPECT_EQ(filters[0].name, "Complemento de Dalu");
      EXPECT_EQ(filters[0].patterns, (std::vector<std::string>{"*.zip", "*.daluplugin"}));
      return picked;
    };
    return d;
  }
  std::shared_ptr<PluginsServiceImpl> service() {
    // Construction alone does not bring the plugins in: start_plugins does, and it also clears
    // what an interrupted install left. A test that wants folders listed writes them before
    // calling this.
    auto s = std::make_shared<PluginsServiceImpl>(deps());
    s->start_plugins();
    return s;
  }
  // The folder name and the manifest's id are independent here, which lets tests place the id
  // "lamp" in a folder called "lamp-old".
  void plugin(const std::string& folder, const std::string& json) { write_text(plugins() / folder / "plugin.json", json); }
};

// A CommandError is first recorded as a failure with its text, because the std::get that follows
// throws for it and its message alone would not say what went wrong.
Json as_json(const CommandResult& r) {
  if (auto* e = std::get_if<CommandError>(&r)) ADD_FAILURE() << e->text;
  return std::get<Json>(r);
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s["id"].get<std::string>() + "=" + s["name"].get<std::string>());
  return out;
}

// ---------------------------------------------------------------- registry

TEST(PluginRegistry, ScanAndList) {
  Fixture f;
  // Folder and id differ on purpose, and 1.0 is written with a decimal to see how whole numbers
  // come out in the summary.
  f.plugin("lamp-old", manifest_text("lamp", "Lámpara", R"(, "version": "1.0", "actions": [
      {"op": "x", "label": "X", "step": 1.0, "value": {"min": 0, "max": 0.25}}])"));
  f.plugin("zeta", manifest_text("zeta", "Zeta"));
  f.plugin("nandu", manifest_text("nandu", "Ñandú"));
  f.plugin("oso", manifest_text("oso", "oso"));
  // A folder without a manifest is still listed, under its folder name and with an error, whereas
  // the plain file, the symbolic link and the dot folder made below are passed over.
  fs::create_directories(f.plugins() / "empty");
  f.plugin("bad", R"({"id": "bad"})");
  write_text(f.plugins() / "a-file", "x");
  // The link's target holds a valid manifest, so its absence from the list can only come from its
  // being a link.
  fs::create_directories(f.appdata.root() / "elsewhere");
  write_text(f.appdata.root() / "elsewhere" / "plugin.json", manifest_text("linked", "Linked"));
  fs::create_directory_symlink(f.appdata.root() / "elsewhere", f.plugins() / "link");
  f.plugin(".hidden", manifest_text("hidden", "Hidden"));

  auto s = f.service();
  Json list = s->plugins_list();
  // The order is by name, ignoring case and accents: by plain bytes "Zeta" would come before "bad"
  // and "Ñandú" after "oso".
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"bad=bad", "empty=empty", "lamp=Lámpara", "nandu=Ñandú",
                                                      "oso=oso", "zeta=Zeta"}));
  const Json& bad = list[0];
  // A plugin that cannot be used stays visible with its reason, counts as disabled and shows a
  // dash for the version it lacks.
  EXPECT_EQ(bad["error"], "al complemento le falta el campo «name»");
  EXPECT_EQ(bad["enabled"], false);
  EXPECT_EQ(bad["version"], "\u2014");
  EXPECT_EQ(list[1]["error"], "no se encuentra plugin.json");
  const Json& lamp = list[2];
  EXPECT_EQ(lamp["error"], nullptr);
  EXPECT_EQ(lamp["enabled"], true);
  // The dumps are compared as text because 1 and 1.0 are equal as JSON numbers; only the text
  // shows that the whole number lost its decimal.
  EXPECT_EQ(lamp["actions"][0]["step"].dump(), "1");
  EXPECT_EQ(lamp["actions"][0]["value"].dump(), R"({"default":0,"max":0.25,"min":0,"step":1})");
  EXPECT_EQ(lamp["hasRead"], false);
  EXPECT_EQ(lamp["settings"], nullptr);
  // The registry is shared with the service's other threads, so it is read under its mutex. The
  // guard is declared after the service and is therefore released before the service is destroyed.
  std::lock_guard lock(s->estado().mutex);
  EXPECT_EQ(s->estado().registry.at("lamp").folder, f.plugins() / "lamp-old");
}

TEST(PluginRegistry, TwoFoldersOfOneKey) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> folders;  // name, manifest (empty: none)
    // Folder expected to be kept. In the second case neither folder is named as the key, and the
    // later name in order wins: "b-lamp" over "a-lamp".
    std::string winner;
  } cases[] = {
      // The folder named as the key wins over an older name that sorts later.
      {{{"lamp", manifest_text("lamp", "New")}, {"lamp-old", manifest_text("lamp", "Old")}}, "lamp"},
      {{{"a-lamp", manifest_text("lamp", "A")}, {"b-lamp", manifest_text("lamp", "B")}}, "b-lamp"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, since folders left by the previous one would compete for the
    // same key.
    Fixture f;
    for (const auto& [name, json] : c.folders) f.plugin(name, json);
    auto reg = scan_plugins(f.plugins());
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg.at("lamp").folder.filename(), c.winner);
  }
  // A valid plugin beats a broken folder carrying its key as name.
  Fixture f;
  // Without a manifest this folder takes its key from its name, so both candidates claim "lamp".
  // Being named as the key would normally win, but validity is weighed first and "z" is kept.
  fs::create_directories(f.plugins() / "lamp");
  f.plugin("z", manifest_text("lamp", "Z"));
  auto reg = scan_plugins(f.plugins());
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_TRUE(reg.at("lamp").valid());
}

TEST(PluginRegistry, SettingsValues) {
  Fixture f;
  f.plugin("room", manifest_text("room", "Room", R"(, "settings": {"fields": [
      {"key": "room", "default": "sala"}, {"key": "n", "default": null}, {"key": "pw", "type": "password"}]}, "test": {})"));
  auto s = f.service();
  // Fields without a stored value show their default, a null default included. The password field
  // has no value yet and is left out instead of shown as null.
  EXPECT_EQ(as_json(s->get_settings("room")).dump(), R"({"n":null,"room":"sala"})");
  // A patch is merged into what is stored: "extra" is kept although no field declares it, and the
  // second patch below adds "pw" without losing "room" or "extra".
  EXPECT_EQ(as_json(s->set_settings("room", {{"room", "cocina"}, {"extra", 1}})).dump(),
            R"({"extra":1,"n":null,"room":"cocina"})");
  EXPECT_EQ(as_json(s->set_settings("room", {{"pw", "x"}})).dump(), R"({"extra":1,"n":null,"pw":"x","room":"cocina"})");
  // Null in place of a patch drops the stored values, "extra" and "pw" with them, and the defaults
  // show through again.
  EXPECT_EQ(as_json(s->set_settings("room", nullptr)).dump(), R"({"n":null,"room":"sala"})");
  Json summary = s->plugins_list()[0];
  // An empty "test" object is enough to count as having a test.
  EXPECT_EQ(summary["settings"]["hasTest"], true);
  EXPECT_EQ(summary["settings"]["fields"][2]["type"], "password");
  // An unknown id stores its patch and answers {}.
  EXPECT_EQ(as_json(s->set_settings("ghost", {{"a", 1}})), Json::object());
  EXPECT_EQ(config_load()["plugins"]["ghost"]["settings"]["a"], 1);
  EXPECT_EQ(as_json(s->get_settings("ghost")), Json::object());
}

TEST(PluginRegistry, EnablingUninstallAndFolder) {
  Fixture f;
  f.plugin("lamp-old", manifest_text("lamp", "Lamp"));
  fs::create_directories(f.plugins() / "broken");
  auto s = f.service();
  EXPECT_EQ(as_json(s->set_enabled("lamp", false)).dump(), R"({"enabled":false,"ok":true})");
  // Index 1 is the lamp, because the broken folder, listed under its folder name, sorts before
  // "Lamp".
  EXPECT_EQ(s->plugins_list()[1]["enabled"], false);
  // A broken plugin can be switched on because it is in the registry; what is refused below is an
  // id the registry does not hold.
  EXPECT_EQ(as_json(s->set_enabled("broken", true))["ok"], true);
  EXPECT_EQ(as_json(s->set_enabled("nope", true)).dump(), R"({"error":"no está instalado","ok":false})");
  // The string "no" is not a boolean, so it does not count as switched off: the plugin, disabled a
  // moment ago, is listed as enabled again.
  config_update({{"plugins", {{"lamp", {{"enabled", "no"}}}}}});
  EXPECT_EQ(s->plugins_list()[1]["enabled"], true);

  EXPECT_EQ(as_json(s->uninstall("lamp")).dump(), R"({"ok":true})");
  // The folder is found through the registry, not by the id: asking to uninstall "lamp" removes
  // "lamp-old".
  EXPECT_FALSE(fs::exists(f.plugins() / "lamp-old"));
  EXPECT_EQ(as_json(s->uninstall("lamp")).dump(), R"({"error":"no está instalado","ok":false})");
  EXPECT_TRUE(config_load()["plugins"].contains("lamp"));  // settings survive for a reinstall

  // With the whole folder gone, opening it has to create it first, or the file manager would be
  // sent to a path that does not exist.
  fs::remove_all(f.plugins());
  EXPECT_EQ(as_json(s->open_folder()), true);
  EXPECT_TRUE(fs::is_directory(f.plugins()));
  ASSERT_EQ(f.opened.size(), 1u);
  EXPECT_EQ(f.opened[0], "file://" + f.plugins().string());
}

// ---------------------------------------------------------------- packages

struct ZipEntry {
  // One member of a test archive. `mode` holds Unix mode bits with the file type, so 0120777 makes
  // a symbolic link whose data is the target and 010644 a named pipe. `repeat` multiplies the
  // data, which keeps the listing small for large members.
  std::string name;
  std::string data;
  std::optional<int> mode = std::nullopt;
  int repeat = 1;
};

// Hands the entries to a Python script through a JSON file, which allows names and modes that an
// ordinary archiver would refuse or tidy. The ASSERT macros need a void function and leave this
// one alone: the calling test is marked as failed but carries on.
void make_zip(const fs::path& out, const std::vector<ZipEntry>& entries) {
  Json listing = Json::array();
  for (const auto& e : entries) {
    Json j = {{"name", e.name}, {"data", e.data}};
    if (e.mode) j["mode"] = *e.mode;
    if (e.repeat != 1) j["repeat"] = e.repeat;
    listing.push_back(j);
  }
  const fs::path entries_path = out.string() + ".entries.json";
  write_text(entries_path, listing.dump());
  // In the tests' support folder, wherever the test is started from.
  std::string script = (fs::path(TEKO_TEST_SUPPORT_DIR) / "make_zip.py").string();
  std::vector<std::string> args = {"python3", script, out.string(), entries_path.string()};
  // The pointers refer into the strings of `args`, so that vector must not change from here until
  // the spawn; the null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  // Waiting for the script is what guarantees a complete archive before the test reads it; a
  // normal exit and a zero status are both required.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The listing lies beside the archive, and the test that checks what is in the root folder would
  // count it as a stray file.
  fs::remove(entries_path);
}

// Relative paths of what lies below a folder, with "@" after a symbolic link so that a link cannot
// pass for the file or folder it points to.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  // A missing root gives an empty set, so a refused install reads the same whether or not the
  // plugins folder was ever created.
  if (!fs::exists(root)) return out;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec))
    out.insert(fs::relative(it->path(), root).string() + (it->is_symlink() ? "@" : ""));
  return out;
}

// Nothing named dalu-plugin-* stays in the temporary folder of the test.
struct TempDirWatch {
  fs::path dir;
  // Empty stands for a TMPDIR that was not set; the destructor then removes the variable again
  // instead of leaving it empty.
  std::string old;
  // Changes the environment of the whole process, so the tests create this before they start a
  // service; extraction then lands in this folder and leftovers can be seen.
  TempDirWatch(const fs::path& root) : dir(root / "tmp") {
    fs::create_directories(dir);
    if (const char* t = std::getenv("TMPDIR")) old = t;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // Declared after the Fixture, so it runs first and TMPDIR no longer points into the temporary
  // tree when that tree is removed.
  ~TempDirWatch() {
    if (old.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old.c_str(), 1);
  }
  bool empty() const { return fs::is_empty(dir); }
};

TEST(PluginInstall, SingleRootFolderBesideAReadme) {
  Fixture f;
  TempDirWatch tmp(f.appdata.root());
  const fs::path pkg = f.appdata.root() / "lamp.daluplugin";
  // The manifest is not at the root but in the one folder there. That folder becomes the plugin,
  // renamed from "x" to the id "lamp", and the README beside it is not installed.
  make_zip(pkg, {{"README.txt", "hola"},
                 {"x/plugin.json", manifest_text("lamp", "Lamp")},
                 {"x/img/icon.svg", "<svg/>"}});
  auto s = f.service();
  f.picked = pkg.string();
  Json r = as_json(s->install());
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["plugin"]["id"], "lamp");
  EXPECT_EQ(tree(f.plugins()), (std::set<std::string>{"lamp", "lamp/img", "lamp/img/icon.svg", "lamp/plugin.json"}));
  EXPECT_TRUE(tmp.empty());
  // An empty choice is reported as canceled, which lets the page tell it from a failure: there is
  // no "error" in the answer.
  f.picked.reset();
  EXPECT_EQ(as_json(s->install()).dump(), R"({"canceled":true,"ok":false})");
}

TEST(PluginInstall, RefusedPackagesInstallNothing) {
  // Each package breaks one rule. The two folders leave no single root to choose, the link's
  // target is not read as a manifest, and the long name fits the manifest's size bound but not the
  // 400 characters of the field.
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string error;
  } cases[] = {
      {"two folders", {{"a/plugin.json", manifest_text("aa", "A")}, {"b/plugin.json", manifest_text("bb", "B")}},
       "no se encuentra plugin.json"},
      {"refused manifest", {{"plugin.json", manifest_text("Bad", "B")}},
       "el identificador «Bad» no vale: solo minúsculas, dígitos y guiones, entre 2 y 39 caracteres, y sin empezar "
       "por guion"},
      {"manifest behind a link", {{"plugin.json", "/etc/hostname", 0120777}}, "no se encuentra plugin.json"},
      {"name of 10,000 characters", {{"plugin.json", manifest_text("long", std::string(10000, 'n'))}},
       "el campo «name» es demasiado largo: como mucho 400 caracteres"},
      // 4 MiB that deflate to a few KB: refused by the manifest's bound, not unpacked whole.
      {"manifest past its bound", {{"big/plugin.json", "          ", std::nullopt, (4 << 20) / 10}},
       "el plugin.json es demasiado grande: como mucho 256 KB"},
      {"manifest of 300 KB", {{"plugin.json", manifest_text("big", "Big") + std::string(300 << 10, ' ')}},
       "el plugin.json es demasiado grande: como mucho 256 KB"},
  };
  // For the size cases, (4 << 20) / 10 = 419430 repeats of ten blanks make 4194300 bytes, and 300
  // << 10 = 307200 blanks follow a manifest that is valid in itself, so its size is the ground for
  // refusing it.
  for (const auto& c : cases) {
    Fixture f;
    TempDirWatch tmp(f.appdata.root());
    const fs::path pkg = f.appdata.root() / "p.zip";
    make_zip(pkg, c.entries);
    auto s = f.service();
    Json r = s->plugins_install_body(pkg);
    // The whole answer is compared, so a stray key would fail too; the checks after it see that
    // neither the plugins folder nor the temporary one kept anything.
    EXPECT_EQ(r.dump(), Json({{"ok", false}, {"error", c.error}}).dump()) << c.what;
    EXPECT_TRUE(tree(f.plugins()).empty()) << c.what;
    EXPECT_TRUE(tmp.empty()) << c.what;
    EXPECT_TRUE(s->plugins_list().empty());
  }
}

TEST(PluginInstall, HostileNamesAndLinksWriteNothingOutside) {
  Fixture f;
  TempDirWatch tmp(f.appdata.root());
  const fs::path pkg = f.appdata.root() / "evil.zip";
  const std::string victim = (f.appdata.root() / "victim.txt").string();
  // Mixes names that climb out, absolute names, drive letters and backslashes with two harmless
  // spellings, a link to a folder outside and a file sent through that link. The install is
  // expected to go on and leave out the members it cannot place.
  make_zip(pkg, {{"plugin.json", manifest_text("evil", "Evil")},
                 {"../escape.txt", "x"},
                 {"a/../../escape2.txt", "x"},
                 {"..\\escape3.txt", "x"},
                 {"/abs.txt", "x"},
                 {"\\unc.txt", "x"},
                 {"C:x.txt", "x"},
                 {"C:/y.txt", "x"},
                 {"sub/./ok.txt", "ok"},
                 {"sub\\win.txt", "w"},
                 {"lnk", f.appdata.root().string(), 0120777},
                 {"lnk/through.txt", "x"},
                 {"fifo", "", 010644}});
  auto s = f.service();
  Json r = s->plugins_install_body(pkg);
  ASSERT_EQ(r["ok"], true) << r.dump();
  // "sub/./ok.txt" is tidied and the backslash in "sub\win.txt" acts as a separator. The link
  // itself is not created, so "lnk" is a real folder made to hold "through.txt"; the pipe is
  // skipped.
  EXPECT_EQ(tree(f.plugins() / "evil"),
            (std::set<std::string>{"plugin.json", "sub", "sub/ok.txt", "sub/win.txt", "lnk", "lnk/through.txt"}));
  // symlink_status does not follow links: a link leading to a folder would fail here, while
  // is_directory on the plain path would accept it.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(f.plugins() / "evil" / "lnk")));
  // Only the appdata folder, the package and the (empty) tmp folder lie in the root.
  EXPECT_EQ(tree(f.appdata.root()).count("escape.txt") + tree(f.appdata.root()).count("through.txt"), 0u);
  // Catches strays by their place in the root, whatever their name, which the two exact names
  // checked above would not.
  for (const auto& p : tree(f.appdata.root()))
    EXPECT_TRUE(p.starts_with("DaluGUI") || p.starts_with("tmp") || p == "evil.zip") << p;
  EXPECT_TRUE(tmp.empty());
  // The last name is built with its length, because a plain literal would end at the zero byte and
  // arrive as the acceptable "a".
  for (const std::string& n : {std::string("../a"), std::string("a/../b"), std::string(".."), std::string("/a"),
                               std::string("\\a"), std::string("C:a"), std::string("c:/a"), std::string("./"),
                               std::string("a\0b", 3)})
    EXPECT_FALSE(safe_entry_path(n)) << n;
  EXPECT_EQ(*safe_entry_path("a/./b\\c"), fs::path("a/b/c"));
}

TEST(PluginInstall, DamagedAndOversizedArchives) {
  Fixture f;
  TempDirWatch tmp(f.appdata.root());
  const fs::path pkg = f.appdata.root() / "p.zip";
  // The blanks give the compressor something to work on, so the byte changed below falls inside
  // compressed data.
  make_zip(pkg, {{"plugin.json", manifest_text("lamp", "Lamp") + std::string(5000, ' ')}});
  std::string bytes = read_text(pkg);
  // Flip a byte of the compressed data (just after the local header and the name).
  bytes[30 + std::string("plugin.json").size() + 3] ^= 0x55;
  write_text(pkg, bytes);
  auto s = f.service();
  Json r = s->plugins_install_body(pkg);
  // The program's own words; the archive reader's English text only in the log.
  EXPECT_EQ(r.dump(), R"({"error":"no se pudo descomprimir: el archivo ZIP está dañado","ok":false})");
  EXPECT_TRUE(tree(f.plugins()).empty());
  // Same path, new contents: the service opens the package again for each install, so one service
  // can be shown several archives.
  write_text(pkg, "not a zip");
  EXPECT_EQ(s->plugins_install_body(pkg)["error"], "no se pudo descomprimir: no es un archivo ZIP");
  const std::string log = read_text(f.appdata.file("dalu.log"));
  EXPECT_NE(log.find("[plugins] paquete: Not a zip archive"), std::string::npos) << log;
  // The first and last occurrence differ only when there are at least two such lines, one for each
  // of the two refused archives.
  EXPECT_NE(log.find("[plugins] paquete: "), log.rfind("[plugins] paquete: ")) << log;  // the damaged one too

  std::vector<ZipEntry> many;
  // The members are empty, so it is their number, 10001, and not the size of their data that makes
  // the package too large.
  for (int i = 0; i < 10001; ++i) many.push_back({"f" + std::to_string(i), ""});
  make_zip(pkg, many);
  EXPECT_EQ(s->plugins_install_body(pkg)["error"], "no se pudo descomprimir: el paquete es demasiado grande");
  EXPECT_TRUE(tmp.empty());
}

TEST(PluginInstall, ReinstallKeepsSettingsAndFailedCopyKeepsOldVersion) {
  Fixture f;
  TempDirWatch tmp(f.appdata.root());
  const fs::path pkg = f.appdata.root() / "p.zip";
  make_zip(pkg, {{"plugin.json", manifest_text("lamp", "Lamp", R"(, "version": "1")")}, {"v1.txt", "1"}});
  auto s = f.service();
  ASSERT_EQ(s->plugins_install_body(pkg)["ok"], true);
  // Leaves a stored value and a disabled state behind, to see which of the two a reinstall keeps:
  // the value stays, and the plugin comes back enabled.
  s->set_settings("lamp", {{"room", "cocina"}});
  s->set_enabled("lamp", false);
  make_zip(pkg, {{"plugin.json", manifest_text("lamp", "Lamp", R"(, "version": "2")")}, {"v2.txt", "2"}});
  Json r = s->plugins_install_body(pkg);
  EXPECT_EQ(r["plugin"]["version"], "2");
  EXPECT_EQ(r["plugin"]["enabled"], true);
  EXPECT_EQ(r["plugin"]["values"]["room"], "cocina");
  // "v1.txt" is gone: the new version replaces the folder and is not merged into it.
  EXPECT_EQ(tree(f.plugins()), (std::set<std::string>{"lamp", "lamp/plugin.json", "lamp/v2.txt"}));

  // A copy that stops half-way (the disk fills up): the working version stays.
  auto deps = f.deps();
  // Stands in for the copying step: it writes part of the tree, then reports a failure through its
  // returned text, which becomes the error of the install.
  deps.copy_tree = [](const fs::path& from, const fs::path& to) -> std::optional<std::string> {
    fs::create_directories(to);
    fs::copy_file(from / "plugin.json", to / "plugin.json");
    return "No space left on device";
  };
  // Built by hand because service() would take the fixture's unchanged dependencies; its start
  // reads version 2 from the same folder.
  auto s2 = std::make_shared<PluginsServiceImpl>(deps);
  s2->start_plugins();
  make_zip(pkg, {{"plugin.json", manifest_text("lamp", "Lamp", R"(, "version": "3")")}, {"v3.txt", "3"}});
  EXPECT_EQ(s2->plugins_install_body(pkg).dump(), R"({"error":"No space left on device","ok":false})");
  // Still the files of version 2, and no half-written folder beside them.
  EXPECT_EQ(tree(f.plugins()), (std::set<std::string>{"lamp", "lamp/plugin.json", "lamp/v2.txt"}));
  EXPECT_EQ(s2->plugins_list()[0]["version"], "2");
  EXPECT_TRUE(tmp.empty());
  // After a restart the reinstalled version is the one listed, beside an older folder of that id.
  f.plugin("zz-lamp-old", manifest_text("lamp", "Lamp", R"(, "version": "0")"));
  // By name order "zz-lamp-old" would win, but the folder named as the key goes first.
  EXPECT_EQ(scan_plugins(f.plugins()).at("lamp").folder.filename(), "lamp");
}

// ---------------------------------------------------------------- requests

PeticionPlugin peticion(const std::string& method, const std::string& url, std::uint64_t timeout = 5000,
                        std::uint32_t retries = 0) {
  // The time-out is in milliseconds, and `retries` counts the attempts after the first: 2 can put
  // three requests on the wire.
  return PeticionPlugin{method, url, timeout, retries};
}

TEST(PluginRequests, WhatGoesOnTheWire) {
  // The branches look for a piece of the request line, so the query and the method do not matter
  // to them; a path that matches none gets a body that is not JSON.
  LoopbackHttp server([](const LoopbackRequest& r) {
    if (r.line.find("/json") != std::string::npos) return LoopbackResponse{200, "OK", R"({"a": 1})"};
    if (r.line.find("/empty") != std::string::npos) return LoopbackResponse{204, "No Content", ""};
    if (r.line.find("/moved") != std::string::npos)
      return LoopbackResponse{302, "Found", "", {"Location: /json"}};
    if (r.line.find("/missing") != std::string::npos) return LoopbackResponse{404, "Not Found", ""};
    if (r.line.find("/busy") != std::string::npos) return LoopbackResponse{503, "Service Unavailable", ""};
    if (r.line.find("/big") != std::string::npos) return LoopbackResponse{200, "OK", std::string(9u << 20, ' ')};
    return LoopbackResponse{200, "OK", "ok"};
  });
  CurlHttpClient http;
  const std::string b = server.base();
  struct Case {
    PeticionPlugin req;
    std::string expected;  // result's dump, or "ERR " and the text
    // Request lines the server must receive for this case, one per attempt. A single line for
    // "/moved" shows that the redirect is not followed, and the empty list goes with a time-out of
    // 0, which fails before a request reaches the server.
    std::vector<std::string> lines;
  } cases[] = {
      {peticion("GET", b + "/json?a=x%26y&b=2"), R"({"a":1})", {"GET /json?a=x%26y&b=2 HTTP/1.1"}},
      {peticion("POST", b + "/ok"), "null", {"POST /ok HTTP/1.1"}},
      {peticion("HEAD", b + "/ok"), "null", {"HEAD /ok HTTP/1.1"}},
      {peticion("GET\r\nX-Evil: 1", b + "/ok"), "null", {"GET /ok HTTP/1.1"}},
      {peticion("GE T", b + "/ok"), "null", {"GET /ok HTTP/1.1"}},
      {peticion("GET", b + "/cocina 2/é"), "null", {"GET /cocina%202/%C3%A9 HTTP/1.1"}},
      {peticion("GET", b + "/empty"), "null", {"GET /empty HTTP/1.1"}},
      {peticion("GET", b + "/moved"), "ERR respondió 302 Found", {"GET /moved HTTP/1.1"}},
      {peticion("GET", b + "/missing"), "ERR respondió 404 Not Found", {"GET /missing HTTP/1.1"}},
      {peticion("GET", b + "/busy", 5000, 2), "ERR respondió 503 Service Unavailable",
       {"GET /busy HTTP/1.1", "GET /busy HTTP/1.1", "GET /busy HTTP/1.1"}},
      {peticion("GET", b + "/big"), "null", {"GET /big HTTP/1.1"}},
      {peticion("GET", b + "/json", 0, 3), "ERR el servicio no respondió a tiempo", {}},
  };
  // Number of lines that belong to earlier cases; the server keeps one growing list, and each case
  // compares only what came after this point.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    // A body that is not JSON, or an empty one, is a success with null, while a status such as
    // 302, 404 or 503 is an error. A method that is not a plain token is sent as GET.
    auto r = send_plugin_request(http, c.req);
    std::string got = r.ok() ? r.value().dump() : "ERR " + r.error();
    EXPECT_EQ(got, c.expected) << c.req.method << " " << c.req.url;
    // Waits for the count first, because the lines are recorded on the server's side; comparing up
    // to the end of the list then also shows an extra request that has already arrived.
    ASSERT_TRUE(server.wait_for(seen + c.lines.size()));
    auto all = server.lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + seen, all.end()), c.lines) << c.req.url;
    seen = all.size();
  }
  // Index 3 is the request whose method carried a line break: the three cases before it sent one
  // request each. The whole head is searched, since an injected header would not be in the request
  // line.
  auto head = server.requests()[3].head;
  EXPECT_EQ(head.find("X-Evil"), std::string::npos);
}

TEST(PluginRequests, RefusedSchemesAndErrorsWithoutTheUrl) {
  CurlHttpClient http;
  std::vector<std::string> logged;
  // The optional log callback receives the library's wording, kept apart from the error that the
  // caller gets.
  const auto log = [&](const std::string& line) { logged.push_back(line); };
  auto file = send_plugin_request(http, peticion("GET", "file:///etc/hostname"), {}, log);
  ASSERT_FALSE(file.ok());
  // The program's words reach the page; the library's own stay in the log.
  EXPECT_EQ(file.error(), "la dirección no empieza por http:// ni https://");
  EXPECT_EQ(logged, std::vector<std::string>{"[plugins] petición: Unsupported protocol"});
  int port;
  {
    // Started just to learn a port, then closed at the end of the block, so that the next request
    // finds nobody listening there.
    LoopbackHttp closed([](const LoopbackRequest&) { return LoopbackResponse{}; });
    port = closed.port();
  }
  auto refused =
      send_plugin_request(http, peticion("GET", "http://127.0.0.1:" + std::to_string(port) + "/s?token=secreto", 2000, 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "no se pudo conectar con el servicio");
  // Names under ".invalid" are reserved and do not resolve, so this fails at the name lookup
  // without depending on a real host.
  auto unknown = send_plugin_request(http, peticion("GET", "http://nadie.invalid/"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "no se encuentra el servidor");
  EXPECT_EQ(plugin_transfer_error("SSL peer certificate or SSH remote key was not OK"),
            "el certificado del servidor no es válido");
  // A text the translation does not know gets a general sentence instead of being passed through.
  EXPECT_EQ(plugin_transfer_error("something new"), "no se pudo hablar con el servicio");
  // The address held a token in its query, so neither that nor the host may appear in the words
  // shown to the user.
  EXPECT_EQ(refused.error().find("secreto"), std::string::npos);
  EXPECT_EQ(refused.error().find("127.0.0.1"), std::string::npos);
}

// Read the same whatever the locale: the desktop's toolkit takes the user's at start, and in Spanish the decimal
// mark is a comma. Values past a double's range read as a number reader rounds them: infinity or zero.
TEST(PluginRequests, NumbersReadFromViews) {
  struct Case {
    std::string text;
    // An empty optional means the text is refused as a whole: blanks around the number,
    // hexadecimal and trailing characters are not trimmed or read in part.
    std::optional<double> value;
  } cases[] = {{"21.5", 21.5}, {"-3", -3}, {"+2", 2}, {"1e3", 1000}, {".5", 0.5}, {"5.", 5}, {" 21.5", std::nullopt},
               {"21.5 ", std::nullopt}, {"", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt},
               {"--1", std::nullopt}, {"nan(1)", std::nullopt}, {"1e999", HUGE_VAL}, {"1.5e999", HUGE_VAL},
               {"-1.5e999", -HUGE_VAL}, {"1.5e-999", 0.0}, {"-1.5e-999", -0.0}, {"1.5e999x", std::nullopt}};
  struct RestoreLocale {
    // Copied into a string because setlocale returns storage that its next call may overwrite. The
    // destructor puts the locale back even when an ASSERT leaves the test early.
    std::string was = std::setlocale(LC_ALL, nullptr);
    ~RestoreLocale() { std::setlocale(LC_ALL, was.c_str()); }
  } restore;
  for (const char* locale : {"C", "es_ES.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr)
        << locale << " is not installed: scripts/install-deps.sh makes it";
    // In the Spanish locale a locale-aware reader would stop at the point in "21.5" and accept
    // "1,5"; both must come out as in "C". Since 0.0 equals -0.0, the sign of an underflowed zero
    // is not checked here.
    for (const auto& c : cases) EXPECT_EQ(parse_plugin_number(c.text), c.value) << locale << ": " << c.text;
    // Checked apart from the table because NaN does not compare equal to itself.
    EXPECT_TRUE(std::isnan(*parse_plugin_number("NaN"))) << locale;
    EXPECT_TRUE(std::isinf(*parse_plugin_number("-Infinity"))) << locale;
  }
}

// ---------------------------------------------------------------- actions, reads, test

struct LiveFixture : Fixture {
  // A member, so it is already listening when the constructor body writes its address into the
  // manifests. "/slow" answers after 300 ms, longer than the 200 ms window of the "vol" action.
  LoopbackHttp server{[](const LoopbackRequest& r) {
    if (r.line.find("/temp") != std::string::npos)
      return LoopbackResponse{200, "OK", R"({"temp": "21.5", "blank": " 21.5", "n": "1e3", "nan": "NaN", "count": 3})"};
    if (r.line.find("/slow") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return LoopbackResponse{200, "OK", "{}"};
  }};
  LiveFixture() {
    // Two views share the op "t" so that a test can see the first one win, and the fields of
    // "/temp" cover a number as text, leading blanks, an exponent, NaN and a real number.
    plugin("lamp", manifest_text("lamp", "Lamp", R"(, "request": {"base": ")" + server.base() + R"("},
      "actions": [
        {"op": "on", "label": "On", "request": {"path": "/on/{{settings.room}}", "query": {"v": "{{value}}", "k": "{{settings.key}}"}}},
        {"op": "vol", "label": "Vol", "targets": ["turn"], "step": 5, "coalesce": {"ms": 200},
         "request": {"path": "/slow", "query": {"d": "{{value}}"}}},
        {"op": "nope", "label": "No request"}
      ],
      "views": [
        {"op": "t", "label": "T", "request": {"path": "/temp"}, "value": "{{response.temp}}"},
        {"op": "t", "label": "T2", "request": {"path": "/temp"}, "value": "{{response.n}}"},
        {"op": "blank", "label": "B", "request": {"path": "/temp"}, "value": "{{response.blank}}"},
        {"op": "n", "label": "N", "request": {"path": "/temp"}, "value": "{{response.n}}"},
        {"op": "nan", "label": "NaN", "request": {"path": "/temp"}, "value": "{{response.nan}}"},
        {"op": "gone", "label": "G", "request": {"path": "/temp"}, "value": "{{response.zzz}}"}
      ],
      "settings": {"fields": [{"key": "room", "default": "sala"}, {"key": "key", "type": "password"}]},
      "test": {"request": {"path": "/temp", "query": {"room": "{{settings.room}}"}}, "detail": "Hay {{response.count}} avisos"})"));
    plugin("proc", manifest_text("proc", "Proc", R"(, "kind": "process", "test": {"request": {}})"));
    // No request base here: the test's path is a complete address. The detail names a value that
    // does not exist, and the view has no request, which gives two ways to fall back.
    plugin("nodetail", manifest_text("nodetail", "Nd", R"(, "test": {"request": {"path": ")" + server.base() +
                                                            R"(/temp"}, "detail": "{{valor}}"}, "views": [{"op": "v", "label": "V"}])"));
    fs::create_directories(plugins() / "broken");
  }
};

TEST(PluginActions, RunsAndTheirMessages) {
  LiveFixture f;
  auto s = f.service();
  s->set_settings("lamp", {{"room", "cocina 2"}, {"key", "s3cr3t"}});
  s->trigger_plugin_action(nullptr, "lamp", "on", 2.5);
  ASSERT_TRUE(f.server.wait_for(1));
  // The room's blank is encoded in the path, and the query comes out sorted by key, "k" before
  // "v", although the manifest writes them the other way round.
  EXPECT_EQ(f.server.lines()[0], "GET /on/cocina%202?k=s3cr3t&v=2.5 HTTP/1.1");

  // Five presses that each fail for a different reason: unknown plugin, broken folder, process
  // plugin, unknown action and an action without a request.
  s->trigger_plugin_action(nullptr, "ghost", "on", 1);
  s->trigger_plugin_action(nullptr, "broken", "on", 1);
  s->trigger_plugin_action(nullptr, "proc", "on", 1);
  s->trigger_plugin_action(nullptr, "lamp", "missing", 1);
  s->trigger_plugin_action(nullptr, "lamp", "nope", 1);
  // Runs are not ordered, and each reads whether its plugin is enabled when it runs: wait for the five
  // messages before switching the plugin off.
  const auto wait_lines = [&](size_t n) {
    // Polls for at most 2000 × 5 ms, about ten seconds, and returns what has come so far; the
    // comparison then shows what is missing. Sorting makes the result independent of the order in
    // which the runs end.
    for (int i = 0; i < 2000 && f.diag->get().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto lines = f.diag->get();
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const std::vector<std::string> expected = {
      "[plugins] «broken» no está instalado",
      "[plugins] «ghost» no está instalado",
      "[plugins] «lamp», acción «missing»: la acción «missing» no existe en este complemento",
      "[plugins] «lamp», acción «nope»: la acción «nope» no declara ninguna petición",
      "[plugins] «proc»: los complementos de proceso todavía no se ejecutan",
  };
  EXPECT_EQ(wait_lines(5), expected);
  s->set_enabled("lamp", false);
  s->trigger_plugin_action(nullptr, "lamp", "on", 1);  // silent
  s->trigger_plugin_action(nullptr, "broken", "on", 1);
  auto with_second = expected;
  // Placed at the front to keep the list sorted, since wait_lines sorts the two equal lines next
  // to each other.
  with_second.insert(with_second.begin(), "[plugins] «broken» no está instalado");
  EXPECT_EQ(wait_lines(6), with_second);
  // Still the single request of the first press: neither the failed presses nor the one on the
  // disabled plugin reached the server.
  EXPECT_EQ(f.server.lines().size(), 1u);
  for (const auto& l : f.diag->get()) EXPECT_EQ(l.find("s3cr3t"), std::string::npos);
}

TEST(PluginActions, FiveQuickStepsMakeOneRequestWithTheSum) {
  LiveFixture f;
  auto s = f.service();
  // The third step goes back: 5 + 5 - 5 + 5 + 5 = 15, the value in the one request expected below.
  for (int i = 0; i < 5; ++i) s->trigger_plugin_action(nullptr, "lamp", "vol", i == 2 ? -5 : 5);
  ASSERT_TRUE(f.server.wait_for(1));
  // Waits until nothing is pending or running, at most about twenty seconds, so that a second
  // request, had there been one, would already be in the server's list.
  for (int i = 0; i < 4000 && !s->coalescer_idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(s->coalescer_idle());
  EXPECT_EQ(f.server.lines(), (std::vector<std::string>{"GET /slow?d=15 HTTP/1.1"}));
}

TEST(PluginActions, ReadsAndTest) {
  LiveFixture f;
  auto s = f.service();
  struct Case {
    // "t" gives 21.5 from the first of the two views with that op, and NaN becomes null with ok
    // still true, as JSON has no such number. Leading blanks, a missing field, an action's op and
    // a view without a request give a bare {"ok": false}.
    std::string id, op, reply;
  } cases[] = {{"lamp", "t", R"({"ok":true,"value":21.5})"},
               {"lamp", "n", R"({"ok":true,"value":1000.0})"},
               {"lamp", "nan", R"({"ok":true,"value":null})"},
               {"lamp", "blank", R"({"ok":false})"},
               {"lamp", "gone", R"({"ok":false})"},
               {"lamp", "on", R"({"ok":false})"},
               {"proc", "t", R"({"ok":false})"},
               {"ghost", "t", R"({"ok":false})"},
               {"nodetail", "v", R"({"ok":false})"}};
  for (const auto& c : cases) EXPECT_EQ(as_json(s->read(c.id, c.op)).dump(), c.reply) << c.id << " " << c.op;
  // An op that is not a string is answered like an unknown one, not with a CommandError.
  EXPECT_EQ(as_json(s->read("lamp", 5)).dump(), R"({"ok":false})");

  // The values passed in replace the stored ones for this test alone: the request carries "patio"
  // while the settings still say "sala".
  EXPECT_EQ(as_json(s->test("lamp", {{"room", "patio"}})).dump(), R"({"detail":"Hay 3 avisos","ok":true})");
  EXPECT_EQ(f.server.lines().back(), "GET /temp?room=patio HTTP/1.1");
  EXPECT_EQ(as_json(s->get_settings("lamp"))["room"], "sala");  // nothing stored
  // The detail template leads nowhere, so the general word is shown and the test still succeeds.
  EXPECT_EQ(as_json(s->test("nodetail", nullptr)).dump(), R"({"detail":"Responde","ok":true})");
  EXPECT_EQ(as_json(s->test("proc", nullptr)).dump(),
            R"({"error":"los complementos de proceso todavía no se ejecutan","ok":false})");
  EXPECT_EQ(as_json(s->test("ghost", nullptr)).dump(), R"({"error":"no está instalado","ok":false})");
  s->set_enabled("lamp", false);
  EXPECT_EQ(as_json(s->read("lamp", "t")).dump(), R"({"ok":false})");
  EXPECT_EQ(as_json(s->test("lamp", nullptr))["ok"], true);  // a disabled plugin can be tested
}

TEST(PluginActions, ATestRetriesAFewTimesAtMostAndStopsWhenItsPluginGoes) {
  // A server that keeps answering "busy": a test asking for 4294967295 retries makes six requests.
  std::promise<void> arrived;
  // Holds back the answers to "/hold" until the test lets go. It is waited on through a shared
  // future because more than one request may wait for it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A promise can be set once, and a second attempt at "/hold" would set it again; the exchange
  // lets the first request alone through.
  std::atomic<bool> first{true};
  LoopbackHttp server([&](const LoopbackRequest& r) {
    if (r.line.find("/hold") != std::string::npos) {
      if (first.exchange(false)) arrived.set_value();
      released.wait();
    }
    return LoopbackResponse{503, "Service Unavailable", ""};
  });
  // Declared after the server, so it lets go of waiting handlers before the server is destroyed
  // when an ASSERT ends the test early. On the normal path the promise has been set already and
  // set_value throws, hence the empty catch.
  struct Release {
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (...) {
      }
    }
  } guard{release};
  Fixture f;
  f.plugin("busy", manifest_text("busy", "Busy", R"(, "request": {"base": ")" + server.base() + R"("},
      "settings": {"fields": []}, "test": {"request": {"path": "/busy"}, "retries": 4294967295})"));
  f.plugin("hold", manifest_text("hold", "Hold", R"(, "request": {"base": ")" + server.base() + R"("},
      "test": {"request": {"path": "/hold"}, "retries": 5})"));
  auto s = f.service();
  EXPECT_EQ(as_json(s->test("busy", nullptr)).dump(), R"({"error":"respondió 503 Service Unavailable","ok":false})");
  // One attempt plus five retries: the huge number in the manifest is cut to five.
  EXPECT_EQ(server.lines().size(), 6u);

  // Uninstalled while its first attempt waits: no attempt follows.
  auto answer = std::async(std::launch::async, [&] { return as_json(s->test("hold", nullptr)); });
  // The uninstall must fall while the attempt is in progress, so the test waits until the server
  // has the request in hand.
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(as_json(s->uninstall("hold"))["ok"], true);
  release.set_value();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(answer.get().dump(), R"({"error":"el complemento ya no está instalado","ok":false})");
  // Six from "busy" and one from "hold", whose own five retries did not follow the uninstall.
  ASSERT_TRUE(server.wait_for(7));
  EXPECT_EQ(server.lines().size(), 7u);
}

TEST(PluginActions, TheCoalescerTimerRunsOnlyWhileABatchWaits) {
  LiveFixture f;
  testing::CallLog calls;
  testing::FakeEventLoop loop(calls);
  // The time that the service sees, in milliseconds: it moves only when the test adds to it, so
  // the batch window does not depend on how fast the machine is.
  auto clock_ms = std::make_shared<std::atomic<long long>>(0);
  auto deps = f.deps();
  // Sends the service's timer to the fake loop, which runs ticks when the test asks. In the checks
  // below `timers` counts those ever set, while `timer_ticks` holds those still active.
  deps.add_timer = [&loop](std::chrono::milliseconds period, std::function<bool()> tick) {
    EXPECT_EQ(period, std::chrono::milliseconds(15));
    loop.add_timer(period, std::move(tick));
  };
  deps.now = [clock_ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms->load())); };
  auto s = std::make_shared<PluginsServiceImpl>(deps);
  s->start_plugins();
  // Nothing pending: no timer, nothing wakes the program.
  EXPECT_TRUE(loop.timer_ticks.empty());
  // Neither an action run at once nor a read sets one.
  s->trigger_plugin_action(nullptr, "lamp", "on", 1);
  ASSERT_TRUE(f.server.wait_for(1));
  EXPECT_EQ(as_json(s->read("lamp", "t"))["ok"], true);
  EXPECT_TRUE(loop.timer_ticks.empty());
  EXPECT_EQ(loop.timers, 0);

  // A batch begins: one timer, however many values join it.
  for (int i = 0; i < 3; ++i) s->trigger_plugin_action(nullptr, "lamp", "vol", 5);
  EXPECT_EQ(loop.timers, 1);
  EXPECT_TRUE(s->coalescer_ticking());
  *clock_ms += 100;
  EXPECT_EQ(loop.fire_timers(), 1);
  EXPECT_EQ(loop.timer_ticks.size(), 1u);  // its window (200 ms) is not over
  *clock_ms += 150;
  // The clock now stands at 100 + 150 = 250 ms, past the 200 ms window, so this tick sends the
  // batch and ends its timer.
  EXPECT_EQ(loop.fire_timers(), 1);
  EXPECT_TRUE(loop.timer_ticks.empty());  // the batch went: the timer stopped with it
  EXPECT_FALSE(s->coalescer_ticking());
  ASSERT_TRUE(f.server.wait_for(3));
  // Index 2: the earlier "on" action and the read of "t" made the first two requests.
  EXPECT_EQ(f.server.lines()[2], "GET /slow?d=15 HTTP/1.1");
  for (int i = 0; i < 4000 && !s->coalescer_idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(s->coalescer_idle());
  EXPECT_TRUE(loop.timer_ticks.empty());
  // The next batch sets it again.
  s->trigger_plugin_action(nullptr, "lamp", "vol", -5);
  // Two set in all, one active: the first was not kept and a new one was made for this batch.
  EXPECT_EQ(loop.timers, 2);
  EXPECT_EQ(loop.timer_ticks.size(), 1u);
}

TEST(PluginInstall, AReinstallKilledBetweenItsRenamesIsSettledAtTheNextStart) {
  struct Case {
    const char* what;
    bool installed;                  // version 1 installed first
    bool moved_aside;                // the installed folder was renamed to ".lamp.viejo"
    std::optional<std::string> staged;  // ".lamp.nuevo" with this version ("": without its manifest)
    std::string listed;              // the version listed after the restart ("": none)
  } cases[] = {
      {"killed between the two renames", true, true, "2", "2"},
      {"the staged copy has no manifest", true, true, "", "1"},
      {"the staged copy is gone", true, true, std::nullopt, "1"},
      {"killed while copying a reinstall", true, false, "", "1"},
      {"killed after the second rename", true, false, std::nullopt, "1"},
      {"killed while copying a first install", false, false, "2", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    TempDirWatch tmp(f.appdata.root());
    const fs::path pkg = f.appdata.root() / "p.zip";
    make_zip(pkg, {{"plugin.json", manifest_text("lamp", "Lamp", R"(, "version": "1")")}, {"v1.txt", "1"}});
    // A real install, so that the state before the interruption is what the service itself
    // produces.
    if (c.installed) {
      auto s = f.service();
      ASSERT_EQ(s->plugins_install_body(pkg)["ok"], true) << c.what;
    }
    const fs::path dest = f.plugins() / "lamp";
    if (c.moved_aside) fs::rename(dest, f.plugins() / ".lamp.viejo");
    // The state after the second rename: the new version is in place and the old one still lies
    // aside. A copy without options takes just the files directly in the folder, which is enough
    // for this package.
    if (c.installed && !c.moved_aside && !c.staged) fs::copy(dest, f.plugins() / ".lamp.viejo");  // not yet removed
    if (c.staged) {
      fs::create_directories(f.plugins() / ".lamp.nuevo");
      // An empty version leaves the staged folder without a manifest, as when the copying was cut
      // short.
      if (!c.staged->empty())
        write_text(f.plugins() / ".lamp.nuevo" / "plugin.json",
                   manifest_text("lamp", "Lamp", R"(, "version": ")" + *c.staged + R"(")"));
    }
    // The restart.
    auto s = f.service();
    Json list = s->plugins_list();
    // Nothing had been installed before, so the staged version 2 is dropped and not adopted. The
    // staged copy is taken when the old version had already been moved aside and the copy has its
    // manifest.
    if (c.listed.empty()) {
      EXPECT_TRUE(list.empty()) << c.what << list.dump();
    } else {
      ASSERT_EQ(list.size(), 1u) << c.what;
      EXPECT_EQ(list[0]["version"], c.listed) << c.what;
      EXPECT_TRUE(fs::is_regular_file(dest / "plugin.json")) << c.what;
    }
    // Whatever the case, neither ".lamp.nuevo" nor ".lamp.viejo" may outlast the start.
    for (const auto& p : tree(f.plugins())) EXPECT_FALSE(p.starts_with(".")) << c.what << " " << p;
  }
}

TEST(PluginInstall, ExtractionFoldersOfAKilledInstallGoAtStart) {
  Fixture f;
  TempDirWatch tmp(f.appdata.root());
  // Produces a process number that is no longer in use: the child ends at once and the waitpid
  // below reaps it. _exit keeps the child from running the exit handlers and flushing the buffers
  // it shares with the test.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const auto folder = [&](const std::string& name) {
    write_text(tmp.dir / name / "plugin.json", "{}");
    return name;
  };
  folder("dalu-plugin-" + std::to_string(gone) + "-a1b2c3");  // its process is gone
  // The parent of the test process is sure to be another process that is running, so its folder
  // has to be left alone.
  const auto live = folder("dalu-plugin-" + std::to_string(::getppid()) + "-d4e5f6");  // a live process's
  const auto fresh = folder("dalu-plugin-Q7r8S9");  // older name, just made
  const auto aged = folder("dalu-plugin-T1u2V3");   // older name, untouched for two hours
  const auto other = folder("something-else");
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // Set after the manifest has been written, because creating a file in the folder renews the
  // folder's time.
  fs::last_write_time(tmp.dir / aged, two_hours_ago);
  // The cleaning happens during the start; the service itself is not needed and is dropped at
  // once.
  f.service();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.dir)) left.insert(e.path().filename().string());
  // The folders of the ended process and of two hours ago are gone. A recent one without a process
  // number stays, as an install may still be using it, and so does a name of another pattern.
  EXPECT_EQ(left, (std::set<std::string>{live, fresh, other}));
}

TEST(PluginActions, AnUnexpectedFailureReachesThePageInOurWords) {
  LiveFixture f;
  auto deps = f.deps();
  auto logged = std::make_shared<std::vector<std::string>>();
  deps.log = [logged](const std::string& line) { logged->push_back(line); };
  // Makes the test of a plugin fail inside the service with a library-like message, which must
  // reach the log but not the answer.
  deps.config_load = []() -> Json { throw std::runtime_error("[json.exception.type_error.302] type must be string"); };
  deps.pick_file = [&f](const std::string&, const std::vector<FileFilter>&) -> std::optional<std::string> {
    return (f.appdata.root() / "missing.zip").string();
  };
  auto s = std::make_shared<PluginsServiceImpl>(deps);
  s->start_plugins();
  EXPECT_EQ(as_json(s->test("lamp", nullptr)).dump(),
            R"({"error":"la prueba falló por un error inesperado","ok":false})");
  // One line also means that the start logged nothing of its own.
  ASSERT_EQ(logged->size(), 1u);
  EXPECT_EQ((*logged)[0], "[plugins] prueba de «lamp»: [json.exception.type_error.302] type must be string");
  // A package that cannot be read: our words, the archive reader's in the log.
  EXPECT_EQ(as_json(s->install()).dump(), R"({"error":"no se pudo descomprimir: no se encuentra el archivo","ok":false})");
  ASSERT_EQ(logged->size(), 2u);
  EXPECT_TRUE((*logged)[1].starts_with("[plugins] paquete: ")) << (*logged)[1];
}

// ---------------------------------------------------------------- reads on their plugin's own threads

// A plugin server that takes every connection and never answers; it knows which connections its peers still
// hold open and which paths they asked for.
class DeadServer {
 public:
  // The port is filled in by the listening call before the thread starts, so base() can be used as
  // soon as the object exists.
  DeadServer() {
    fd_ = teko::testing::listen_on_loopback(64, port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread notices the flag within one poll interval of 20 ms. The connections are closed
  // after the join, because until then the list belongs to that thread.
  ~DeadServer() {
    stop_ = true;
    thread_.join();
    for (const auto& c : conns_) ::close(c.fd);
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits until `ready(open connections, paths asked so far)` holds; false after a minute.
  bool wait(const std::function<bool(int, const std::vector<std::string>&)>& ready) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ready(open_, asked_); });
  }
  int most_open() {
    std::lock_guard lock(m_);
    return most_open_;
  }

 private:
  // A connection and the bytes received until its request line is complete.
  struct Conn {
    int fd;
    std::string head;
  };
  // One thread serves the listener and the connections by polling. It reads and notes what arrives
  // but sends nothing, and a connection ends here when the peer closes it or it fails.
  void serve() {
    while (!stop_) {
      // Index 0 is the listener, so connection i of the list is at fds[i + 1]; the list must not
      // change between filling this vector and reading the results.
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<Conn> kept;
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn c = conns_[i];
        if (fds[i + 1].revents != 0) {
          char buf[4096];
          ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          // Zero bytes mean that the peer closed its end, and errors other than "nothing to read
          // yet" count the same. Skipping the push into `kept` is what removes the connection.
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(c.fd);
            std::lock_guard lock(m_);
            --open_;
            cv_.notify_all();
            continue;
          }
          // Once the first line is complete, later bytes are read and thrown away, so one
          // connection adds one line to `asked_` even when its head arrives in pieces.
          if (n > 0 && c.head.find("\r\n") == std::string::npos) {
            c.head.append(buf, static_cast<std::size_t>(n));
            if (auto end = c.head.find("\r\n"); end != std::string::npos) {
              std::lock_guard lock(m_);
              asked_.push_back(c.head.substr(0, end));
              cv_.notify_all();
            }
          }
        }
        kept.push_back(std::move(c));
      }
      conns_ = std::move(kept);
      // Accepting comes after the list has been replaced, so the new connection is first polled in
      // the next round; several callers at once are taken one per round.
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          conns_.push_back({c, ""});
          std::lock_guard lock(m_);
          // The count goes up before the comparison, so the maximum includes the connection just
          // accepted. It does not fall again, which lets a test check a limit after the
          // connections are gone.
          most_open_ = std::max(most_open_, ++open_);
          cv_.notify_all();
        }
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Conn> conns_;  // the server thread's own
  // Guards the two counters and the request lines below, which the server thread writes and the
  // tests read.
  std::mutex m_;
  std::condition_variable cv_;
  int open_ = 0;
  int most_open_ = 0;
  std::vector<std::string> asked_;
};

// The answers of reads handed to the service, by ticket.
struct Answers {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::string> by_ticket;
  // Makes the callback for one read: it files the dumped answer under the ticket. It keeps a
  // pointer to this object, which must therefore be alive when the answer comes.
  std::function<void(CommandResult)> to(const std::string& ticket) {
    return [this, ticket](CommandResult r) {
      std::lock_guard lock(m);
      by_ticket[ticket] = std::get<Json>(r).dump();
      cv.notify_all();
    };
  }
  // An empty optional after a minute means no answer; compared with the expected text, it simply
  // fails the check.
  std::optional<std::string> wait(const std::string& ticket) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return by_ticket.contains(ticket); })) return std::nullopt;
    return by_ticket[ticket];
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return by_ticket.size();
  }
};

// Ten views of a plugin whose server never answers and whose time-out never ends: four of them run, on the
// plugin's own threads, the rest wait their turn (a second read of a waiting view joins it); another plugin's
// read answers meanwhile; withdrawn, every read answers {"ok": false} at once and the connections go.
TEST(PluginReads, ADeadServerHoldsAFewThreadsOfItsPluginAndLetsGoOfWithdrawnReads) {
  DeadServer dead;
  LiveFixture f;
  std::string views;
  for (int i = 0; i < 10; ++i)
    views += std::string(i ? "," : "") + R"({"op": "v)" + std::to_string(i) + R"(", "label": "V", "request": {"path": "/v)" +
             std::to_string(i) + R"("}, "value": "{{response.t}}"})";
  // The time-out of 4294967295 ms is close to fifty days, so within the test a read can end only
  // by being withdrawn or by the end of the service.
  f.plugin("muerto", manifest_text("muerto", "Muerto", R"(, "request": {"base": ")" + dead.base() +
                                                           R"(", "timeoutMs": 4294967295}, "views": [)" + views + "]"));
  auto s = f.service();
  Answers answers;
  for (int i = 0; i < 10; ++i) s->read_later("muerto", "v" + std::to_string(i), "t" + std::to_string(i), answers.to("t" + std::to_string(i)));
  // "v9" is the last of ten and still waiting for a thread, so this second read joins it instead
  // of adding to the queue.
  s->read_later("muerto", "v9", "again", answers.to("again"));
  ASSERT_TRUE(dead.wait([](int open, const std::vector<std::string>& asked) { return open == 4 && asked.size() == 4; }));
  EXPECT_EQ(s->reads_running(), 4);

  // Another plugin's read is not kept waiting by them.
  s->read_later("lamp", "t", nullptr, answers.to("lamp"));
  EXPECT_EQ(answers.wait("lamp"), R"({"ok":true,"value":21.5})");
  // Only the lamp's answer so far: none of the eleven reads of the silent plugin has been
  // answered.
  EXPECT_EQ(answers.count(), 1u);
  EXPECT_EQ(dead.most_open(), 4);

  // Withdrawn: each caller hears {"ok": false} before the call returns, and nothing stays at the server.
  Json tickets = Json::array({"again"});
  for (int i = 0; i < 10; ++i) tickets.push_back("t" + std::to_string(i));
  // Eleven tickets, the ten reads and the one that joined. With the lamp's answer that makes the
  // twelve counted next, without a wait, since the callbacks have run before the call returns.
  EXPECT_EQ(as_json(s->cancel_reads(tickets)), Json(11));
  EXPECT_EQ(answers.count(), 12u);
  for (const auto& t : tickets) EXPECT_EQ(answers.wait(t.get<std::string>()), R"({"ok":false})") << t;
  ASSERT_TRUE(dead.wait([](int open, const std::vector<std::string>&) { return open == 0; }));
  EXPECT_EQ(dead.most_open(), 4);
  // Still the first four paths: the six views that were waiting were dropped without ever
  // connecting.
  EXPECT_TRUE(dead.wait([](int, const std::vector<std::string>& asked) { return asked.size() == 4; }));
  EXPECT_EQ(as_json(s->cancel_reads(tickets)), Json(0));  // nothing left to withdraw

  // A read without a ticket cannot be withdrawn; the service's end stops it all the same.
  s->read_later("muerto", "v0", nullptr, answers.to("last"));
  // A fifth path after the earlier four, and it is the one connection open, so the read has begun
  // when the service is ended.
  ASSERT_TRUE(dead.wait([](int open, const std::vector<std::string>& asked) { return open == 1 && asked.size() == 5; }));
  // The test holds the one reference, so this destroys the service; its running read has to let go
  // of the connection without any answer from the server.
  s.reset();
  EXPECT_TRUE(dead.wait([](int open, const std::vector<std::string>&) { return open == 0; }));
}

// ---------------------------------------------------------------- actions of a plugin whose server is dead

std::string one_action_plugin(const std::string& id, const std::string& base, const std::string& timeout) {
  // The id serves as the name too, and the time-out is put in as bare text, so it must be written
  // as a JSON number.
  return manifest_text(id, id, R"(, "request": {"base": ")" + base + R"(", "timeoutMs": )" + timeout +
                                   R"(}, "actions": [{"op": "on", "label": "On", "request": {"path": "/on"}}])");
}

// A peer that takes the connection and never answers, and one that never completes it (a listener whose only
// place in its queue another connection holds): either way the request ends with its time-out.
TEST(PluginRequests, ASilentPeerEndsTheRequestAtItsTimeOut) {
  DeadServer accepts;
  int port = 0;
  // The first argument is the length of the listener's queue and the second receives the port.
  // This listener is not accepted from until the end of the test, so the holder's connection keeps
  // its place.
  const int full = teko::testing::listen_on_loopback(0, port);
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closes both sockets however the test ends, also when an ASSERT leaves it early.
  struct Close {
    int a, b;
    ~Close() {
      ::close(a);
      ::close(b);
    }
  } close_both{holder, full};
  struct Case {
    const char* what;
    std::string url;
  } cases[] = {{"accepts, never answers", accepts.base() + "/on"},
               {"never accepts", "http://127.0.0.1:" + std::to_string(port) + "/on"}};
  CurlHttpClient http;
  for (const auto& c : cases) {
    // Should the time-out not end it, the test gives up on the request (a failure of its own words).
    std::atomic<bool> gave_up{false};
    // Sent from another thread so that the test can watch the clock. The last argument is asked
    // whether to give up, and it is the way out should the 300 ms time-out not work.
    auto sent = std::async(std::launch::async, [&] {
      return send_plugin_request(http, peticion("GET", c.url, 300), {}, {}, [&] { return gave_up.load(); });
    });
    if (sent.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      gave_up = true;
      ADD_FAILURE() << c.what << ": the time-out did not end the request";
    }
    auto r = sent.get();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), "el servicio no respondió a tiempo") << c.what;
  }
  // The first peer was asked; the second never saw the request.
  EXPECT_TRUE(accepts.wait([](int open, const std::vector<std::string>& asked) {
    // No open connection means that the client closed its side when it timed out, instead of
    // leaving it behind.
    return open == 0 && asked == std::vector<std::string>{"GET /on HTTP/1.1"};
  }));
  pollfd p{full, POLLIN, 0};
  // A poll without waiting: the holder's connection is ready to be accepted. Once it has been
  // taken, the queue must be empty, so the timed-out request left nothing in it.
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  const int first = ::accept4(full, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(first, 0);
  ::close(first);
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // only the holder had been queued
}

// Twenty presses of a key whose plugin's server takes the connection and never answers: four runs, each on a
// thread of its own, and sixteen presses dropped with a line each; another plugin's action and a batch of the
// coalescer reach their server meanwhile; the service's end lets go of the four.
TEST(PluginActions, ADeadServerHoldsFourRunsOfItsPluginAndKeepsNoOtherActionWaiting) {
  DeadServer dead;
  LiveFixture f;
  f.plugin("muerto", one_action_plugin("muerto", dead.base(), "4294967295"));
  auto s = f.service();
  for (int i = 0; i < 20; ++i) s->trigger_plugin_action(nullptr, "muerto", "on", i);
  // Four connections and four request lines: the runs are all at the server before the other
  // plugin's action is tried.
  ASSERT_TRUE(dead.wait([](int open, const std::vector<std::string>& asked) { return open == 4 && asked.size() == 4; }));

  s->trigger_plugin_action(nullptr, "lamp", "on", 1);
  ASSERT_TRUE(f.server.wait_for(1));
  EXPECT_TRUE(f.server.lines()[0].starts_with("GET /on/sala?")) << f.server.lines()[0];
  // This action goes through the coalescer, so it shows that batches too are sent while the four
  // runs hang; with a single step the sum is 5.
  s->trigger_plugin_action(nullptr, "lamp", "vol", 5);
  ASSERT_TRUE(f.server.wait_for(2));
  EXPECT_EQ(f.server.lines()[1], "GET /slow?d=5 HTTP/1.1");

  EXPECT_EQ(dead.most_open(), 4);
  const std::string dropped =
      "[plugins] «muerto», acción «on»: ya hay 4 acciones de este complemento en curso; esta no se ejecuta";
  // Twenty presses less the four that run. The lines can be compared without waiting because a
  // press that finds no place is refused at once.
  EXPECT_EQ(f.diag->get(), std::vector<std::string>(16, dropped));
  s.reset();
  EXPECT_TRUE(dead.wait([](int open, const std::vector<std::string>&) { return open == 0; }));
  EXPECT_EQ(f.diag->get().size(), 16u);  // the runs stopped by the end say nothing
}

// Runs end at their plugin's time-out and give their places back: the next press runs again.
TEST(PluginActions, ARunEndsAtItsTimeOutAndGivesItsPlaceBack) {
  DeadServer dead;
  Fixture f;
  f.plugin("lento", one_action_plugin("lento", dead.base(), "1500"));
  auto s = f.service();
  for (int i = 0; i < 5; ++i) s->trigger_plugin_action(nullptr, "lento", "on", 1);
  const std::string late = "[plugins] «lento», acción «on»: el servicio no respondió a tiempo";
  const std::string dropped =
      "[plugins] «lento», acción «on»: ya hay 4 acciones de este complemento en curso; esta no se ejecuta";
  // Five presses end in five lines: one refused and four that reach their time-out of 1500 ms.
  ASSERT_TRUE(f.diag->wait([&](const std::vector<std::string>& lines) { return lines.size() == 5; }));
  // The order is certain here: the fifth press is refused at once, while the four runs report
  // after their time-out.
  EXPECT_EQ(f.diag->get(), (std::vector<std::string>{dropped, late, late, late, late}));
  ASSERT_TRUE(dead.wait([](int open, const std::vector<std::string>& asked) { return open == 0 && asked.size() == 4; }));

  s->trigger_plugin_action(nullptr, "lento", "on", 1);
  // The fifth request line shows that the new press ran and was not refused; the maximum of four
  // open connections was not passed on the way.
  EXPECT_TRUE(dead.wait([](int, const std::vector<std::string>& asked) { return asked.size() == 5; }));
  EXPECT_EQ(dead.most_open(), 4);
}

}  // namespace
}  // namespace teko
