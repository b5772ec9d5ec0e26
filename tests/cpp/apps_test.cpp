// The installed programs from the desktop's application entries, and the program or file picker (with a
// recording chooser, and the desktop's chooser under Xvfb).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "src/apps/apps_service.hpp"
#include "src/platform/gtk_file_dialog.hpp"
#include "src/platform/linux_facilities.hpp"
#include "support/xvfb_server.hpp"

namespace teko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of its own for each test: the process id separates test programs running at once, the
// clock value separates folders within one process.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("teko-apps-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
};

// Writes `id`.desktop with the common keys; `body` adds the name and the keys under test. The
// temporary stream closes at the end of the statement, so the file is complete before a scan.
void entry(const fs::path& dir, const std::string& id, const std::string& body) {
  fs::create_directories(dir);
  std::ofstream(dir / (id + ".desktop")) << "[Desktop Entry]\nType=Application\nExec=true\n" << body;
}

// Scans in a child process: GIO reads the XDG folders once per process.
Json scan_in_child(const fs::path& home, const fs::path& dirs) {
  int fds[2];
  // A null result is not an array, so callers fail on it instead of taking it for an empty list.
  if (::pipe(fds) != 0) return nullptr;
  pid_t pid = ::fork();
  // The environment is set before the scan: LANGUAGE selects Name[es], and the GNOME desktop
  // decides OnlyShowIn and NotShowIn. The parent must not have scanned by then, since fork would
  // hand its cached folders to the child.
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    ::setenv("LANGUAGE", "es", 1);
    Json out = Json::array();
    for (const auto& a : scan_installed_apps()) out.push_back(a.to_json());
    const std::string text = out.dump();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's write end is closed first, otherwise the pipe would not reach its end when the
  // child exits. With exceptions off, broken output parses to a discarded value, which is_array()
  // rejects.
  return Json::parse(testing::drain_child(fds[0], pid), nullptr, false);
}

std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a["name"]);
  return out;
}

// Fifteen entries are written and five survive: one is hidden by the user's copy, four by their
// keys and five by their names.
TEST(InstalledApps, MenuEntriesFilteredAndInSpanishOrder) {
  TempDir t;
  const auto home = t.path / "home", sys = t.path / "sys";
  const auto user_apps = home / "applications", sys_apps = sys / "applications";
  entry(sys_apps, "zeta", "Name=Zeta\nIcon=zeta-icon\n");
  entry(sys_apps, "abeto", "Name=abeto\n");
  entry(sys_apps / "sub", "abaco", "Name=Ábaco\n");  // entries in subfolders have ids with a dash
  // The Spanish name must be the one shown and sorted.
  entry(sys_apps, "calc", "Name=Calculator\nName[es]=Calculadora\n");
  entry(sys_apps, "foo", "Name=Sistema Foo\n");
  entry(user_apps, "foo", "Name=Mi Foo\n");  // the user's entry hides the system one
  entry(user_apps, "gone", "Name=Oculta\nHidden=true\n");
  entry(sys_apps, "nodisplay", "Name=Sin menú\nNoDisplay=true\n");
  entry(sys_apps, "kde", "Name=Solo KDE\nOnlyShowIn=KDE;\n");
  entry(sys_apps, "notgnome", "Name=Nada de GNOME\nNotShowIn=GNOME;\n");
  // From here on the entries carry no hiding key; their names alone exclude them.
  entry(sys_apps, "uninst", "Name=Desinstalar Foo\n");
  entry(sys_apps, "fhelp", "Name=Foo Help\n");
  entry(sys_apps, "helpdesk", "Name=Helpdesk\n");
  entry(sys_apps, "leeme", "Name=LÉEME\n");
  entry(sys_apps, "lic", "Name=Licencia de Foo\n");

  Json list = scan_in_child(home, sys);
  ASSERT_TRUE(list.is_array()) << list;
  // Accents and case do not decide the order: "Ábaco" precedes "abeto" because a comes before e in
  // the third letter. A plain byte comparison would put both after "Zeta".
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"Ábaco", "abeto", "Calculadora", "Mi Foo", "Zeta"}));
  ASSERT_EQ(list.size(), 5u);
  // The target is the path of the entry file, here the user's copy and not the system one.
  EXPECT_EQ(list[3]["target"], (user_apps / "foo.desktop").string());
  EXPECT_EQ(list[4]["icon"], "zeta-icon");
  // An entry without an Icon key gives an empty string.
  EXPECT_EQ(list[1]["icon"], "");
}

TEST(InstalledApps, EmptyFoldersGiveAnEmptyList) {
  TempDir t;
  fs::create_directories(t.path / "home" / "applications");
  fs::create_directories(t.path / "sys");
  // Compared with an empty array, so the null of a failed pipe does not pass.
  EXPECT_EQ(scan_in_child(t.path / "home", t.path / "sys"), Json::array());
}

TEST(InstalledApps, NameFilterAndOrderHelpers) {
  // The words are found in either case, and at the start, the end or inside a longer word, as in
  // "Helpdesk".
  for (const char* skipped : {"Desinstalar Foo", "UNINSTALL x", "Foo Help", "Helpdesk", "LÉEME", "Read Me First",
                              "Ayuda", "Sitio Web", "Website", "Support Tool", "Licencia", "License"})
    EXPECT_TRUE(excluded_app_name(skipped)) << skipped;
  // "Léelo" and "Helio" are near misses of "LÉEME" and "Help", which a match on the first letters
  // would wrongly drop.
  for (const char* kept : {"GIMP", "Léelo", "Calc", "Helio"}) EXPECT_FALSE(excluded_app_name(kept)) << kept;
  // Duplicates are judged by target, not name: "Otra" repeats /a and goes, while both "abeto"
  // stay, so five become four.
  auto out = sorted_unique_apps({{"Zeta", "/a", ""}, {"abeto", "/b", ""}, {"Otra", "/a", ""}, {"Ábaco", "/c", ""},
                                 {"abeto", "/d", ""}});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "Ábaco");
  EXPECT_EQ(out[1].target, "/b");  // equal names keep the scan order
  EXPECT_EQ(out[2].target, "/d");
  EXPECT_EQ(out[3].name, "Zeta");
}

// ------------------------------------------------------------------------------------------ the picker

class RecordingDialog final : public FileDialog {
 public:
  std::vector<OpenFileRequest> requests;
  // Left empty, it plays a user who cancels.
  std::optional<std::string> answer;
  std::optional<std::string> open_one(const OpenFileRequest& r) override {
    requests.push_back(r);
    return answer;
  }
};

// Just the exact string "file" selects the file variant; "File", null and a number fall back to
// the application one.
TEST(Picker, KindChoosesTitleAndFirstFilter) {
  struct Case {
    Json kind;
    std::string title, first;
  } cases[] = {
      {"file", "Elegir archivo", "Todos los archivos"}, {"app", "Elegir aplicación", "Programas"},
      {"File", "Elegir aplicación", "Programas"},       {nullptr, "Elegir aplicación", "Programas"},
      {7, "Elegir aplicación", "Programas"},
  };
  for (const auto& c : cases) {
    // A fresh dialog for each case keeps the request count at one.
    auto dialog = std::make_shared<RecordingDialog>();
    dialog->answer = "/home/u/Documentos/informe.odt";
    AppsServiceImpl svc({.scan = [] { return std::vector<InstalledApp>{}; }, .dialog = dialog,
                         .documents = [] { return std::string("/home/u/Documentos"); }});
    auto r = svc.pick_app_or_file(c.kind);
    ASSERT_EQ(dialog->requests.size(), 1u);
    const auto& req = dialog->requests[0];
    EXPECT_EQ(req.title, c.title) << c.kind;
    ASSERT_EQ(req.filters.size(), 2u);
    EXPECT_EQ(req.filters[0].name, c.first) << c.kind;
    EXPECT_EQ(req.folder, "/home/u/Documentos");
    EXPECT_EQ(r, CommandResult{Json({{"ok", true}, {"path", "/home/u/Documentos/informe.odt"}})});
  }
  auto dialog = std::make_shared<RecordingDialog>();
  const auto programs = pick_request("app", "").filters[0];
  EXPECT_EQ(programs.mime_types, (std::vector<std::string>{"application/x-executable", "application/x-pie-executable",
                                                           "application/x-shellscript", "application/x-desktop"}));
  EXPECT_EQ(programs.patterns, (std::vector<std::string>{"*.desktop", "*.AppImage", "*.sh"}));
  EXPECT_EQ(pick_request("file", "").filters[0].patterns, (std::vector<std::string>{"*"}));
}

TEST(Picker, CancelAndOddNames) {
  RecordingDialog d;
  EXPECT_EQ(dialog_pick_app_or_file(d, "file", ""), Json({{"ok", false}, {"canceled", true}}));
  // A lone 0xE9 is not valid UTF-8, and nlohmann::json throws when it dumps such a string. The
  // expected path has U+FFFD, the bytes EF BF BD, in its place.
  d.answer = std::string("/tmp/caf\xE9.txt");  // Latin-1 name: converted lossily
  EXPECT_EQ(dialog_pick_app_or_file(d, "file", ""), Json({{"ok", true}, {"path", "/tmp/caf\xEF\xBF\xBD.txt"}}));
}

// ------------------------------------------------------------------------- the desktop's chooser (Xvfb)

std::string run_out(const std::vector<std::string>& argv) {
  // The child of a threaded process may only make async-signal-safe calls: its arguments are built first.
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which must stay unchanged until exec.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Returns what the program printed; one that cannot be started exits with 127 and gives empty
  // text.
  return testing::drain_child(fds[0], pid);
}

// Three threads take part: this one runs the GTK loop, the worker makes the two blocking chooser
// calls, and the driver types into each window through xdotool.
TEST(Picker, DesktopChooserReturnsTypedPathOrCancels) {
  if (!testing::program_in_path("xdotool") || !testing::program_in_path("openbox")) GTEST_SKIP() << "xdotool/openbox missing";
  testing::XvfbServer x;
  auto display = x.start();
  if (!display) GTEST_SKIP() << "Xvfb missing";
  ::setenv("DISPLAY", display->c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  // The keyboard takes its final map before openbox is there: the first key typed then changes no map, so
  // openbox never drops its grabs while the chooser is being typed into.
  ASSERT_TRUE(x.settle_keyboard());
  // xdotool's windowactivate needs a window manager, and a bare Xvfb has none.
  pid_t wm = ::fork();
  if (wm == 0) {
    ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  TempDir t;
  const auto chosen = t.path / "elegido.sh";
  std::ofstream(chosen) << "#!/bin/sh\n";

  GtkEventLoop loop;
  ASSERT_TRUE(loop.init().ok());
  GtkFileDialog dialog(loop);
  auto drive = [&](const std::string& title, const std::vector<std::vector<std::string>>& keys) {
    // The driver waits for the chooser's window, focuses it and types.
    std::string id;
    // At most 200 tries with 100 ms between them, about 20 seconds besides the time xdotool takes.
    for (int i = 0; i < 200 && id.empty(); ++i) {
      id = run_out({"xdotool", "search", "--name", "^" + title + "$"});
      // xdotool prints one id on each line and the first is used; without a line break, find()
      // gives npos and the text stays whole.
      id = id.substr(0, id.find('\n'));
      if (id.empty()) std::this_thread::sleep_for(100ms);
    }
    run_out({"xdotool", "windowactivate", "--sync", id});
    for (const auto& k : keys) run_out(k);
  };
  // `canceled` starts with a value so that the final nullopt proves the second call returned.
  std::optional<std::string> picked, canceled = std::string("not yet");
  std::thread worker([&] {
    picked = dialog.open_one(pick_request("file", t.path.string()));
    canceled = dialog.open_one(pick_request("app", ""));
    // Posted after both choosers have answered; quitting earlier would leave the worker waiting on
    // a stopped loop.
    loop.post([&] { loop.quit(0); });
  });
  std::thread driver([&] {
    // The order of the two drives must match the worker's calls. Ctrl+L opens the chooser's path
    // field, the path is typed and Return accepts it.
    drive("Elegir archivo", {{"xdotool", "key", "--delay", "100", "ctrl+l"},
                             {"xdotool", "type", "--delay", "30", chosen.string()},
                             {"xdotool", "key", "--delay", "200", "Return"}});
    drive("Elegir aplicación", {{"xdotool", "key", "Escape"}});
  });
  loop.run();
  // Both threads are joined before the window manager is stopped, and before their results are
  // read.
  worker.join();
  driver.join();
  ::kill(wm, SIGTERM);
  ::waitpid(wm, nullptr, 0);
  EXPECT_EQ(picked, chosen.string());
  EXPECT_EQ(canceled, std::nullopt);
}

}  // namespace
}  // namespace teko
