// The application updater: the run and its gate on fakes, the schedule, minisign signatures made by the
// minisign tool, and the Linux facility against a loopback server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "src/updater/app_updater.hpp"
#include "src/updater/linux_updater.hpp"
#include "src/updater/minisign.hpp"
#include "support/loopback_site.hpp"
#include "support/serial_fakes.hpp"

namespace teko {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LoopbackSite;
using testing::RecordingApp;

// Stands in for the download and install side of the updater. Each step that takes part in a run
// adds a line to `calls`, so a test can compare the whole order at once. The defaults describe a
// run that succeeds; a non-empty error string makes its step fail after the call has been
// recorded.
class FakeFacility : public UpdaterFacility {
 public:
  std::vector<std::string> calls;
  std::string build_error;
  std::string check_error;
  std::optional<AppUpdateFound> found = AppUpdateFound{"2.0.0", "u", "s"};
  // Four chunks of 10 against an announced length of 40 give progress of 25, 50, 75 and 100
  // percent.
  std::vector<std::size_t> chunks = {10, 10, 10, 10};
  std::optional<std::uint64_t> length = 40;
  std::string download_error;
  std::string install_error;
  std::function<void()> during_download;
  std::function<void()> before;

  void init(std::function<void()> b) override { before = std::move(b); }
  Result<> install(const std::string&) override { return Failure{"no"}; }
  void run_before_exit() override {
    calls.push_back("before_exit");
    if (before) before();
  }
  Result<> build(const UpdaterSettings&, const std::string& v) override {
    calls.push_back("build " + v);
    if (!build_error.empty()) return Failure{build_error};
    return {};
  }
  Result<std::optional<AppUpdateFound>> check() override {
    calls.push_back("check");
    if (!check_error.empty()) return Failure{check_error};
    return found;
  }
  Result<std::string> download(const AppUpdateFound& u,
                               const std::function<void(std::size_t, std::optional<std::uint64_t>)>& cb) override {
    calls.push_back("download " + u.version);
    // Runs before the first chunk is reported, while the updater is still inside its download
    // step, which lets a test call the updater again from within a run.
    if (during_download) during_download();
    for (auto c : chunks) cb(c, length);
    // The failure comes after the chunks, so the progress they reported is already in the state
    // when the error arrives.
    if (!download_error.empty()) return Failure{download_error};
    return std::string("program");
  }
  Result<> install_bytes(const std::string& b) override {
    calls.push_back("install " + b);
    if (!install_error.empty()) return Failure{install_error};
    return {};
  }
  void restart() override {
    calls.push_back("restart");
    // A restart goes through the exit hook, as it does in the Linux facility, so a run that ends
    // in a restart also shows whether the recorder was shut down.
    run_before_exit();
  }
};

// The defaults describe a recorder with nothing going on, which leaves the install gate open; a
// test closes it by changing these flags.
class FakeRecorder : public RecorderService {
 public:
  bool quick_idle = true, capture = false, playback = false;
  int shutdowns = 0;
  bool quick_recorder_idle() override { return quick_idle; }
  bool capture_active() override { return capture; }
  bool playback_active() override { return playback; }
  void shutdown() override { ++shutdowns; }
};

// Thrown from the fake sleep to get out of the schedule, which otherwise keeps looping. It does
// not derive from std::exception, so a handler for that type would not swallow it.
struct StopSchedule {};

// An updater wired to fakes. The callbacks capture `this` and the updater holds pointers to
// members, so a rig must stay where it was built. `updater` is declared last and is therefore
// destroyed first, while all it points to is still alive.
struct UpdaterRig {
  ShellState shell;
  FakeFacility facility;
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  bool firmware_busy = false;
  std::vector<long long> sleeps;
  std::function<void(int)> on_sleep;
  RecordingApp app;
  std::unique_ptr<AppUpdater> updater;

  UpdaterRig() {
    shell.updater.set({{"status", "idle"}, {"version", "1.3.0"}, {"newVersion", nullptr}, {"percent", 0}, {"error", nullptr}},
                      nullptr);
    AppUpdaterDeps d;
    d.state = &shell.updater;
    d.flags = &shell.flags;
    d.facility = &facility;
    d.version = "1.3.0";
    d.firmware_busy = [this] { return firmware_busy; };
    d.recorder = recorder;
    // Nothing really waits: the length asked for is recorded and `on_sleep` gets the number of
    // sleeps so far, starting at 1. Tests use it to change conditions between two looks at the
    // gate.
    d.sleep = [this](std::chrono::milliseconds ms) {
      sleeps.push_back(ms.count());
      if (on_sleep) on_sleep(static_cast<int>(sleeps.size()));
    };
    updater = std::make_unique<AppUpdater>(d);
    // Set after the updater exists, since the hook calls into it; this is what links the
    // facility's restart to the updater's before_exit().
    facility.init([this] { updater->before_exit(); });
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    // One entry per event, as the status and the percentage, such as "downloading 25".
    for (auto& e : app.events()) out.push_back(e.payload["status"].get<std::string>() + " " + e.payload["percent"].dump());
    return out;
  }
};

TEST(AppUpdater, DownloadsWaitsAtTheGateInstallsAndRestarts) {
  UpdaterRig r;
  auto st = r.updater->run_update_guarded(&r.app);
  // "downloading 0" is sent before the first chunk, and each of the four chunks then adds 10 of
  // 40, that is 25 percent.
  EXPECT_EQ(r.statuses(), (std::vector<std::string>{"checking 0", "downloading 0", "downloading 25", "downloading 50",
                                                    "downloading 75", "downloading 100", "downloaded 100"}));
  EXPECT_EQ(r.facility.calls,
            (std::vector<std::string>{"build 1.3.0", "check", "download 2.0.0", "install program", "restart", "before_exit"}));
  // The shutdown is reached through restart, the exit hook and before_exit(), and must happen
  // exactly once.
  EXPECT_EQ(r.recorder->shutdowns, 1);
  EXPECT_EQ(st["newVersion"], "2.0.0");
  // An open gate lets the install go on at once, without a first wait.
  EXPECT_TRUE(r.sleeps.empty());
}

TEST(AppUpdater, FailuresBecomeTheirStates) {
  {
    UpdaterRig r;
    r.facility.build_error = "clave rota";
    auto st = r.updater->run_app_update(&r.app);
    EXPECT_EQ(st["status"], "error");
    // The reason only: nothing meant for whoever publishes the releases.
    EXPECT_EQ(st["error"], "No se pudo comprobar si hay versión nueva: clave rota.");
  }
  {
    UpdaterRig r;
    r.facility.check_error = "estado HTTP 404 Not Found";
    EXPECT_EQ(r.updater->run_app_update(&r.app)["error"], "No se pudo comprobar si hay versión nueva: estado HTTP 404 Not Found.");
  }
  {
    UpdaterRig r;
    // No update found is not a failure: the state goes back to idle and no new version is named.
    r.facility.found.reset();
    auto st = r.updater->run_app_update(&r.app);
    EXPECT_EQ(st["status"], "idle");
    EXPECT_EQ(st["newVersion"], nullptr);
  }
  {
    UpdaterRig r;
    r.facility.chunks = {10, 7};
    r.facility.download_error = "la firma no es válida";
    auto st = r.updater->run_app_update(&r.app);
    EXPECT_EQ(st["status"], "error");
    EXPECT_EQ(st["error"], "No se pudo descargar la versión 2.0.0: la firma no es válida");
    EXPECT_EQ(st["newVersion"], "2.0.0");
    // 17 of 40 bytes are 42.5 percent, cut to 42. The percentage reached stays in the state next
    // to the error.
    EXPECT_EQ(st["percent"], 42);
  }
  {
    UpdaterRig r;
    // Without an announced length no percentage can be worked out, so the chunks send no events
    // and the state goes straight from 0 to 100.
    r.facility.length.reset();
    r.facility.install_error = "disco lleno";
    auto st = r.updater->run_app_update(&r.app);
    EXPECT_EQ(r.statuses(), (std::vector<std::string>{"checking 0", "downloading 0", "downloaded 100", "error 100"}));
    EXPECT_EQ(st["error"], "No se pudo instalar la versión 2.0.0: disco lleno");
    // The install is the last call, so a failed one neither restarts the program nor runs the exit
    // hook.
    EXPECT_EQ(r.facility.calls.back(), "install program");
  }
}

// All five conditions hold at the start and are lifted one at a time, so the blocker named at each
// wait shows which one is looked at first.
TEST(AppUpdater, TheGateHoldsInItsOrderAndTheRequestOpensOnlyTheInterfaceCondition) {
  UpdaterRig r;
  r.shell.flags.interface_busy = true;
  r.firmware_busy = true;
  r.recorder->quick_idle = false;
  r.recorder->capture = true;
  r.recorder->playback = true;
  std::vector<std::string> blockers;
  r.on_sleep = [&](int n) {
    // The blocker is read before this sleep changes anything. At sleep 2 it is still the
    // interface; the request made there shows at sleep 3, which names the firmware. The null check
    // matters because no blocker is a null pointer, from which a std::string cannot be built.
    blockers.push_back(r.updater->gate_blocker() ? r.updater->gate_blocker() : "-");
    if (n == 2) r.shell.flags.install_requested = true;  // the user asks: the interface no longer holds it
    if (n == 3) r.firmware_busy = false;
    if (n == 4) r.recorder->quick_idle = true;
    if (n == 5) r.recorder->capture = false;
    if (n == 6) r.recorder->playback = false;
  };
  r.updater->run_app_update(&r.app);
  EXPECT_EQ(blockers, (std::vector<std::string>{"interfaz ocupada", "interfaz ocupada", "firmware", "grabación rápida",
                                                "captura", "reproducción"}));
  // One wait of 3 seconds for each of the six blockers read; after the sixth the gate is open and
  // no further wait is made.
  EXPECT_EQ(r.sleeps, std::vector<long long>(6, 3000));
  // The request is used up by the run, so it does not open the gate for a later update.
  EXPECT_FALSE(r.shell.flags.install_requested.load());
  EXPECT_EQ(r.facility.calls.back(), "before_exit");

  UpdaterRig idle;  // not busy before the interface ever says so
  idle.updater->run_app_update(&idle.app);
  EXPECT_TRUE(idle.sleeps.empty());
}

TEST(AppUpdater, OneRunAtATimeAndTheSchedule) {
  UpdaterRig r;
  json inner;
  // Calls the guarded run again on the same thread, in the middle of the download. It must answer
  // the current state at once; waiting for the first run to end would hang here.
  r.facility.during_download = [&] { inner = r.updater->run_update_guarded(&r.app); };
  r.updater->run_update_guarded(&r.app);
  EXPECT_EQ(inner["status"], "downloading");
  EXPECT_EQ(std::count(r.facility.calls.begin(), r.facility.calls.end(), "check"), 1);

  UpdaterRig s;
  // With nothing to install, a run never reaches the gate, whose waits would land in the same list
  // as those of the schedule.
  s.facility.found.reset();
  s.on_sleep = [&](int n) {
    // Sleep 1 is the 5-second delay after the start and sleep 2 the 6 hours after the first check.
    // The third is cut short by the exception, which leaves exactly two checks.
    if (n == 3) throw StopSchedule{};
  };
  EXPECT_THROW(s.updater->run_update_schedule(&s.app), StopSchedule);
  EXPECT_EQ(s.sleeps, (std::vector<long long>{5000, 21600000, 21600000}));
  EXPECT_EQ(std::count(s.facility.calls.begin(), s.facility.calls.end(), "check"), 2);
}

// ------------------------------------------------------------------------------------------ minisign

int run(std::vector<std::string> argv, const std::string& input = "") {
  // Runs a program with `input` on its standard input and its output discarded. Answers the exit
  // code, 127 when the program cannot be started, or -1 when there is no pipe or a signal ended
  // it.
  int in[2];
  if (::pipe(in) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // execvp wants a null-terminated array of writable pointers. They point into the strings of
    // `argv`, which must not change from here on.
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  ::close(in[0]);
  // With no input the write end is just closed, so a child that reads sees the end of file at
  // once. The odd cast silences the warning about an unused result.
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A key pair made by the minisign tool, without a password.
struct MinisignKey {
  fs::path dir;
  explicit MinisignKey(const fs::path& d) : dir(d) {
    fs::create_directories(d);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and GoogleTest
    // does not allow that in a constructor.
    EXPECT_EQ(run({"minisign", "-G", "-W", "-f", "-p", (d / "k.pub").string(), "-s", (d / "k.sec").string()}), 0);
  }
  std::string pub() const { return slurp(dir / "k.pub"); }
  // Signs `file` (legacy: the whole file; else its BLAKE2b hash); answers the signature file's text.
  std::string sign(const fs::path& file, bool legacy, const std::string& comment = "teko test") const {
    // The text after -t becomes the trusted comment, which the tool signs together with the
    // signature itself.
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir / "k.sec").string(), "-m", file.string(), "-t", comment};
    if (legacy) argv.push_back("-l");
    EXPECT_EQ(run(argv), 0);
    // The tool writes next to the signed file, so signing the same file with a second key replaces
    // the first signature on disk. Callers keep the returned text instead.
    return slurp(file.string() + ".minisig");
  }
};

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/teko-upd-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Minisign, ChecksSignaturesMadeByTheTool) {
  TempDir t;
  MinisignKey key(t.path / "a"), other(t.path / "b");
  std::string data(100000, 'x');
  // 31 is odd, so the low byte goes through all 256 values before it repeats, zero and those above
  // 127 included.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  std::ofstream(t.path / "prog", std::ios::binary) << data;
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy);
    std::string sig = key.sign(t.path / "prog", legacy);
    EXPECT_EQ(minisign_verify(key.pub(), sig, data), "");
    std::string changed = data;
    // A single flipped bit, well inside the data, must be enough to fail the check.
    changed[5000] ^= 1;
    EXPECT_EQ(minisign_verify(key.pub(), sig, changed), "la firma no es válida");
    // A signature made with another key gets its own message, apart from the one for changed data.
    EXPECT_EQ(minisign_verify(other.pub(), sig, data), "la firma es de otra clave");
    std::string edited = sig;
    auto at = edited.find("teko test");
    ASSERT_NE(at, std::string::npos);
    // Replaces exactly the 9 characters of "teko test", so the length and the layout stay the
    // same. The program's own signature still fits; what fails is the one that covers the trusted
    // comment.
    edited.replace(at, 9, "teko TEST");
    EXPECT_EQ(minisign_verify(key.pub(), edited, data), "el comentario de confianza no es válido");
    EXPECT_EQ(minisign_verify(key.pub(), "rubbish", data), "la firma no es válida");
  }
}

// ------------------------------------------------------------------------------------------ Linux facility

std::string b64(const std::string& s) {
  // Plain base64 with padding: three bytes become four characters, so "abc" gives "YWJj". The
  // manifest's signatures and the test key are wrapped this way around the text the tool writes.
  std::string out;
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  // Written as `i + 2 < size` because the size is unsigned: `size - 2` would wrap round for a
  // string of fewer than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts keep bytes above 127 from being extended with their sign, which would set bits
    // outside their own eight.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {t[v >> 18], t[v >> 12 & 63], t[v >> 6 & 63], t[v & 63]};
  }
  // One byte left over gives two characters and "=="; two left over give three and a single "=".
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += {t[v >> 18], t[v >> 12 & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {t[v >> 18], t[v >> 12 & 63], t[v >> 6 & 63], '='};
  }
  return out;
}

TEST(LinuxUpdater, ChecksDownloadsVerifiesInstallsAndRestarts) {
  // Declared first and so destroyed last: the folder outlives the server that sends a file from
  // it.
  TempDir t;
  LoopbackSite server;
  MinisignKey key(t.path / "k"), other(t.path / "o");
  std::string program = "#!/bin/sh\necho new\n" + std::string(200000, '#');
  std::ofstream(t.path / "teko-2", std::ios::binary) << program;
  std::string good = key.sign(t.path / "teko-2", false);
  // Signed by the other key over the same program, so the bytes are right and only the signer is
  // wrong. `good` was read into memory before this call replaced the signature file.
  std::string foreign = other.sign(t.path / "teko-2", true);
  server.route("/dl/teko-2", {{"body_file", (t.path / "teko-2").string()}});
  auto manifest = [&](const std::string& version, const std::string& sig) {
    return json{{"version", version}, {"linux-x86_64", {{"url", server.url("/dl/teko-2")}, {"signature", b64(sig)}}}}.dump();
  };
  // The first endpoint answers 500, so the check can succeed only by going on to the second one.
  server.route("/descargas/latest.json", {{"status", 500}, {"body", "down"}});
  server.route("/x/y/releases/latest/download/latest.json", {{"body", manifest("2.0.0", good)}});

  fs::path target = t.path / "teko";
  std::ofstream(target) << "old program";
  int restarts = 0, before = 0;
  CurlWebOptions http_options;
  // Both endpoints name public hosts, yet their requests land on the loopback server, where the
  // path alone tells them apart.
  http_options.test_origin = server.origin();
  LinuxUpdaterOptions options;
  options.http = std::make_shared<CurlWebClient>(http_options);
  options.target = target;
  options.platform_key = "linux-x86_64";
  // Takes the place of the key in the settings, which is set to unusable text below; the download
  // passes only if this one is used.
  options.test_key = b64(key.pub());
  options.restart = [&] { ++restarts; };
  LinuxUpdater u(options);
  u.init([&] { ++before; });
  UpdaterSettings settings;
  settings.endpoints = {"https://www.dalu.es/descargas/latest.json",
                        "https://github.com/x/y/releases/latest/download/latest.json"};
  settings.public_key = "not this one";
  // The message after << is evaluated only when the assertion fails, so build() runs once on the
  // normal path.
  ASSERT_TRUE(u.build(settings, "1.3.0")) << u.build(settings, "1.3.0").error();
  auto found = u.check();
  ASSERT_TRUE(found) << found.error();
  // Two separate questions: the result says whether the check worked, the optional inside it
  // whether there is a newer version.
  ASSERT_TRUE(found.value());
  EXPECT_EQ(found.value()->version, "2.0.0");

  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
  auto downloaded = u.download(*found.value(), [&](std::size_t n, auto len) { chunks.emplace_back(n, len); });
  ASSERT_TRUE(downloaded) << downloaded.error();
  const std::string bytes = downloaded.value();
  EXPECT_EQ(bytes, program);
  // The program is 19 + 200000 = 200019 bytes; in pieces of 65536 that is three full ones and a
  // last one of 3411.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], (std::pair<std::size_t, std::optional<std::uint64_t>>{65536, program.size()}));

  AppUpdateFound forged = *found.value();
  forged.signature = b64(foreign);
  // The address is unchanged, so the same bytes arrive and the signature alone makes it fail. No
  // program is returned, and the call also shows that the progress callback may be null.
  EXPECT_EQ(u.download(forged, nullptr).error(), "la firma no es válida");

  ASSERT_TRUE(u.install_bytes(bytes));
  EXPECT_EQ(slurp(target), program);
  // The target was created as an ordinary file without this bit, so the install itself must set it
  // or the restart could not run the new program.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // No file is left under this second name beside the target once the install is done.
  EXPECT_FALSE(fs::exists(t.path / "teko.nuevo"));
  u.restart();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(restarts, 1);

  // Not newer: nothing to do. No entry for this machine: an error.
  server.route("/x/y/releases/latest/download/latest.json", {{"body", manifest("1.3.0", good)}});
  // The manifest offers 1.3.0, the very version given to build(), so the check succeeds with an
  // empty optional.
  auto none = u.check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value());
  server.route("/x/y/releases/latest/download/latest.json", {{"body", json{{"version", "9.0"}}.dump()}});
  EXPECT_EQ(u.check().error(), "el manifiesto no trae linux-x86_64");
}

// The new program's download has no limit on its whole length, only a stall watch: a slow server finishes
// (here in longer than the client's default time-out), a silent one and one without end fail with the
// program's own text; so does a manifest without end.
TEST(LinuxUpdater, ASlowDownloadFinishesAStalledOrEndlessOneFails) {
  TempDir t;
  LoopbackSite server;
  MinisignKey key(t.path / "k");
  // 10 + 24576 = 24586 bytes, which the slow route below sends in 25 pieces of up to 1024, some
  // 2.4 seconds in all. That is over the client's 1-second default, while each gap of 100 ms stays
  // far below the 1-second stall limit.
  std::string program = "#!/bin/sh\n" + std::string(24 * 1024, '#');
  std::ofstream(t.path / "teko-2", std::ios::binary) << program;
  const std::string sig = b64(key.sign(t.path / "teko-2", false));
  fs::path target = t.path / "teko";
  std::ofstream(target) << "old program";
  CurlWebOptions http_options;
  http_options.test_origin = server.origin();
  http_options.default_timeout = std::chrono::milliseconds(1000);
  LinuxUpdaterOptions options;
  options.http = std::make_shared<CurlWebClient>(http_options);
  options.target = target;
  options.platform_key = "linux-x86_64";
  options.test_key = b64(key.pub());
  options.download_stall = std::chrono::milliseconds(1000);
  LinuxUpdater u(options);
  UpdaterSettings settings;
  settings.endpoints = {"https://www.dalu.es/descargas/latest.json"};
  ASSERT_TRUE(u.build(settings, "1.3.0"));
  // Built by hand, so the download is tested without a manifest or a check before it.
  const AppUpdateFound update{"2.0.0", server.url("/dl/teko-2"), sig};

  server.route("/dl/teko-2", {{"body_file", (t.path / "teko-2").string()}, {"piece", 1024}, {"every_ms", 100}});
  auto slow = u.download(update, nullptr);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow.value(), program);

  // The limit is worked out from the size of the program installed now, so the test takes it from
  // the same function and the same file.
  const std::string too_large = body_too_large_text(update_download_bound(fs::file_size(target)));
  // The stalled route stops after 4096 of 24586 bytes. The last one announces one byte more than
  // the limit and then sends no body, so its error must come from the announced length: waiting
  // for data would end in the stall message instead.
  struct Case {
    const char* label;
    json route;
    std::string error;
  } cases[] = {
      {"stalled", {{"body_file", (t.path / "teko-2").string()}, {"stall_after", 4096}}, "el servidor dejó de enviar datos"},
      {"endless", {{"endless", true}}, too_large},
      {"announces too much", {{"length", update_download_bound(fs::file_size(target)) + 1}, {"stall_after", 0}}, too_large},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.route("/dl/teko-2", c.route);
    auto r = u.download(update, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Fixes the wording and the number, which the cases above take from the program's own functions
  // and so could not see change.
  EXPECT_EQ(too_large, "la respuesta pasa de 33 MB");

  // The body starts as valid JSON and goes on without end. The manifest has its own, much smaller
  // limit of 1 MB, so the check stops there.
  server.route("/descargas/latest.json", {{"endless", true}, {"body", "{\"version\": \"9\","}});
  EXPECT_EQ(u.check().error(), "la respuesta pasa de 1 MB");
}

}  // namespace
}  // namespace teko
