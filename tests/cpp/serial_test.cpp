// The device link driven step by step with fake ports and a fake clock: search, workers, the active
// device, events, log lines and the serial commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/config.hpp"
#include "src/serial/device_link.hpp"
#include "support/serial_fakes.hpp"
#include "support/temp_appdata.hpp"

namespace teko {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeClock;
using testing::FakeDevice;
using testing::FakeSerialSystem;
using testing::RecordingApp;
using testing::TempAppData;
using Names = std::vector<std::string>;

// The link splits this line at the colons into the fields that kb_info() expects. "hostapp=1" is
// why the link writes "HOST_APP:1" to the device; tests that count or compare written bytes use an
// identification without it, so that only the greeting is written.
constexpr const char* kKbIdent = "DALU_V4:fw=4.36:hostapp=1";
// "mirror=1" makes the link write "MIRROR:1" while the device is not the active one, and makes
// refresh_mirror() accept its port.
constexpr const char* kWheelIdent = "DALU_WHEEL:fw=1.2:mirror=1";

// The link with fake ports: passes of 20 ms (the read time-out) and a search step every 200 ms.
struct Rig {
  // Declared first, so that it exists before the constructor body writes the configuration and is
  // destroyed after the link and the workers, members being destroyed in reverse order.
  TempAppData appdata;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeSerialSystem> sys = std::make_shared<FakeSerialSystem>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<DeviceLink> link;
  // The workers that search_step() handed out and that are still running. No threads exist here: a
  // worker moves on only when pass_all() calls it.
  std::vector<std::shared_ptr<PortWorker>> workers;
  // Each line with the keyboard it was reported for: no value when it came from the active device,
  // otherwise the serial number, or the port name when the device has none.
  std::vector<std::pair<std::string, std::optional<std::string>>> macro_lines;
  std::vector<std::string> release_lines;
  // Read through a callback each time the link asks, so a test may change it while the link runs.
  bool window_exists = false;
  // Copied into the options by begin(), so a test has to set it before that call.
  std::string udev_rule;
  SerialClock::time_point next_search;

  // `preferred`: the keyboard that owns the macro set in the stored configuration.
  explicit Rig(std::optional<std::string> preferred = std::nullopt) {
    // The file has to be there before begin() starts the link, which is why the preference is a
    // constructor argument and not a later setting.
    if (preferred)
      testing::write_text(appdata.file("dalu-config.json"), json{{"tecladoDeLasMacros", *preferred}}.dump());
  }

  // Devices plugged in before this call are opened by it, because the first search step runs
  // before the clock moves. The times in the tests therefore count from 0 ms here.
  void begin() {
    DeviceLinkOptions o;
    o.system = sys;
    o.clock = clock;
    o.main_window_exists = [this] { return window_exists; };
    o.udev_rule = udev_rule;
    link = std::make_shared<DeviceLink>(o);
    MacroLineHooks hooks;
    hooks.on_macro_line = [this](std::shared_ptr<App> a, const std::string& line, std::optional<std::string> kb) {
      EXPECT_EQ(a, app);
      macro_lines.emplace_back(line, kb);
    };
    hooks.on_key_release_line = [this](const std::string& line) { release_lines.push_back(line); };
    link->start(app, hooks);
    link->search_begin();
    // Due at once: search_due() runs the first step now and sets the next one for 200 ms.
    next_search = clock->now();
    search_due();
  }
  void search_due() {
    // Adding to the due time instead of to the present time keeps the steps on the 200 ms grid
    // whatever the size of the clock step. With 0.3 ms steps the one due at 200 ms runs at 200.1
    // ms, and the next is still due at 400 ms.
    while (clock->now() >= next_search) {
      for (auto& w : link->search_step()) workers.push_back(w);
      next_search += 200ms;
    }
  }
  void pass_all() {
    // The index moves on only when the worker stays: erasing shifts the next one into the same
    // place, and advancing as well would skip its pass.
    for (std::size_t i = 0; i < workers.size();) {
      if (workers[i]->pass()) {
        ++i;
      } else {
        // A false pass() is the worker's last; finish() has to run before the worker is dropped
        // from the list.
        workers[i]->finish();
        workers.erase(workers.begin() + static_cast<long>(i));
      }
    }
  }
  // Each step moves the clock, then searches, then lets the workers pass, so a port opened in a
  // step gets its first pass in that same step. The span is rounded up to whole steps: 1400 ms in
  // steps of 0.3 ms takes 4667 steps and ends at 1400.1 ms.
  void run(std::chrono::milliseconds d, std::chrono::nanoseconds step = 20ms) {
    const auto until = clock->now() + d;
    while (clock->now() < until) {
      clock->advance(step);
      search_due();
      pass_all();
    }
  }
  std::vector<std::string> log() {
    std::vector<std::string> out;
    std::istringstream in(testing::read_text(appdata.file("dalu.log")));
    // Cuts the time stamp, which is everything up to the first space. A line without a space is
    // kept whole, since npos + 1 wraps to 0.
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  // Loads the configuration at each call, so it shows what the link has stored by then and not
  // what the constructor wrote.
  std::optional<std::string> macro_keyboard() {
    auto doc = config_load();
    if (doc.contains("tecladoDeLasMacros")) return doc["tecladoDeLasMacros"].get<std::string>();
    return std::nullopt;
  }
  bool port_open(const std::string& name) {
    // The port table is shared with the link and is read under its mutex.
    std::lock_guard l(link->serie().mutex);
    for (const auto& e : link->serie().ports)
      if (e.name == name) return true;
    return false;
  }
};

// The announced information for a device that sent kKbIdent. The values stay text, "4.36" and "1",
// and the whole line is kept under "raw".
json kb_info(const std::string& port) {
  return {{"fw", "4.36"}, {"hostapp", "1"}, {"device", "DALU_V4"}, {"raw", kKbIdent}, {"port", port}};
}

TEST(SerialLink, DeviceTextCannotForgeLogLines) {
  Rig r;
  r.sys->plug("/dev/ttyACM0", "KB1\n2026-01-01T00:00:00.000 [serie] falso\x1b[2J", "DALU_V4:fw=4.36\r\x07:hostapp=1");
  r.begin();
  // Past 3000 ms, so that the activation line, which prints the serial number too, is also
  // checked.
  r.run(3200ms);
  EXPECT_EQ(r.log(), (Names{"[serie] CONECTADO: fw 4.36?? en /dev/ttyACM0 (KB1?2026-01-01T00:00:00.000 [serie] falso?[2J)",
                            "[serie] ACTIVO: /dev/ttyACM0 (KB1?2026-01-01T00:00:00.000 [serie] falso?[2J)"}));
}

TEST(SerialLink, FirstDeviceBecomesActiveAfter3000msAndIsRemembered) {
  Rig r;
  auto kb = r.sys->plug("/dev/ttyACM0", "KB1", kKbIdent);
  r.begin();
  // The keyboard has identified and is listed, but nobody prefers it, so up to 3000 ms it is shown
  // as not active and the status remains "searching".
  r.run(2900ms);
  EXPECT_EQ(r.app->names(), (Names{"serial:searching", "serial:devices"}));
  EXPECT_EQ(r.link->get_status(), "searching");
  EXPECT_TRUE(r.link->get_info().is_null());
  EXPECT_EQ(r.app->payloads("serial:devices")[0],
            json::parse(R"([{"port":"/dev/ttyACM0","serial":"KB1","fw":"4.36","device":"DALU_V4","active":false}])"));
  // Crosses the 3000 ms mark, ending at 3100 ms.
  r.run(200ms);
  EXPECT_EQ(r.app->names(), (Names{"serial:searching", "serial:devices", "serial:connected", "serial:devices"}));
  EXPECT_EQ(r.app->payloads("serial:connected")[0], kb_info("/dev/ttyACM0"));
  EXPECT_EQ(r.app->payloads("serial:devices")[1],
            json::parse(R"([{"port":"/dev/ttyACM0","serial":"KB1","fw":"4.36","device":"DALU_V4","active":true}])"));
  EXPECT_EQ(r.app->payloads("serial:searching")[0], json(nullptr));
  EXPECT_EQ(r.link->get_status(), "connected");
  EXPECT_EQ(r.link->get_info(), kb_info("/dev/ttyACM0"));
  EXPECT_EQ(r.log(), (Names{"[serie] CONECTADO: fw 4.36 en /dev/ttyACM0 (KB1)", "[serie] ACTIVO: /dev/ttyACM0 (KB1)"}));
  // The first activation also stores the keyboard as the owner of the macro set.
  EXPECT_EQ(r.macro_keyboard(), "KB1");
  EXPECT_EQ(kb->written_lines(), (Names{"ACK", "HOST_APP:1"}));
  EXPECT_EQ(kb->modem, (Names{"dtr", "rts"}));
  EXPECT_EQ(r.link->list_devices(), r.app->payloads("serial:devices")[1]);
}

TEST(SerialLink, PreferredKeyboardIsActivatedAtOnce) {
  Rig r("KB1");
  r.sys->plug("/dev/ttyACM0", "KB1", kKbIdent);
  r.begin();
  // Well short of the 3000 ms wait, so only the stored preference can explain the activation.
  r.run(1000ms);
  EXPECT_EQ(r.app->names(), (Names{"serial:searching", "serial:devices", "serial:connected", "serial:devices"}));
}

TEST(SerialLink, FallbackGivesWayToThePreferredKeyboard) {
  Rig r("KB2");
  auto wheel = r.sys->plug("/dev/ttyACM0", "W1", kWheelIdent);
  r.begin();
  r.run(2900ms);
  EXPECT_EQ(r.link->get_status(), "searching");
  // The time is now 3200 ms. A wheel will do as the fallback when no preferred keyboard has shown
  // up.
  r.run(300ms);
  EXPECT_EQ(r.link->get_info()["device"], "DALU_WHEEL");
  EXPECT_EQ(r.macro_keyboard(), "W1");  // every activation switches the macro set
  EXPECT_EQ(wheel->count_written("MIRROR:1"), 1u);  // at identification, while not active
  // The preferred keyboard is not there: the fallback stays.
  r.app->clear();
  r.run(2000ms);
  EXPECT_TRUE(r.app->names().empty());
  r.sys->plug("/dev/ttyACM1", "KB2", "DALU_V4:fw=4.40");
  r.run(1500ms);  // next scan at 6000 ms
  // The newcomer is first listed as not active, then the old device is let go before the new one
  // is announced, and the last list shows the final state.
  EXPECT_EQ(r.app->names(), (Names{"serial:devices", "serial:disconnected", "serial:connected", "serial:devices"}));
  EXPECT_EQ(r.app->payloads("serial:connected")[0]["port"], "/dev/ttyACM1");
  EXPECT_EQ(r.app->payloads("serial:devices")[1],
            json::parse(R"([{"port":"/dev/ttyACM0","serial":"W1","fw":"1.2","device":"DALU_WHEEL","active":false},
                            {"port":"/dev/ttyACM1","serial":"KB2","fw":"4.40","device":"DALU_V4","active":true}])"));
  EXPECT_EQ(wheel->count_written("MIRROR:1"), 2u);  // again when it stopped being active
  EXPECT_EQ(r.macro_keyboard(), "KB2");
  EXPECT_EQ(r.log().back(), "[serie] ACTIVO: /dev/ttyACM1 (KB2)");
}

// The keyboard standing in for the remembered one, chosen by the user, stays when the remembered one comes back.
TEST(SerialLink, FallbackChosenStaysWhenThePreferredKeyboardComesBack) {
  Rig r("KB1");
  r.sys->plug("/dev/ttyACM1", "KB2", kKbIdent);
  r.begin();
  r.run(3200ms);
  ASSERT_EQ(r.link->get_info()["port"], "/dev/ttyACM1");
  r.app->clear();
  // Choosing the device that is already active announces nothing but still counts as a choice.
  // Without this call KB1 would take over on its return, as it does in
  // LossOfTheActiveDeviceAndItsReturn.
  EXPECT_TRUE(r.link->select_device("/dev/ttyACM1"));
  EXPECT_TRUE(r.app->names().empty());
  r.sys->plug("/dev/ttyACM0", "KB1", kKbIdent);
  // Runs from 3200 to 6700 ms, past the scan at 6000 ms that opens KB1.
  r.run(3500ms);
  EXPECT_EQ(r.link->get_info()["port"], "/dev/ttyACM1");
  EXPECT_EQ(r.macro_keyboard(), "KB2");
  EXPECT_EQ(std::ranges::count(r.app->names(), std::string("serial:connected")), 0);
}

TEST(SerialLink, LossOfTheActiveDeviceAndItsReturn) {
  Rig r;
  auto kb1 = r.sys->plug("/dev/ttyACM0", "KB1", kKbIdent);
  r.sys->plug("/dev/ttyACM1", "KB2", kKbIdent);
  r.begin();
  r.run(3100ms);
  ASSERT_EQ(r.link->get_info()["port"], "/dev/ttyACM0");
  r.app->clear();
  r.sys->unplug("/dev/ttyACM0");
  // The first pass after the unplugging, at 3120 ms, meets the read error. The 3000 ms wait for a
  // fallback counts from there.
  r.run(40ms);
  EXPECT_EQ(r.app->names(), (Names{"serial:disconnected", "serial:devices", "serial:searching"}));
  EXPECT_EQ(r.app->payloads("serial:devices")[0],
            json::parse(R"([{"port":"/dev/ttyACM1","serial":"KB2","fw":"4.36","device":"DALU_V4","active":false}])"));
  auto log = r.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "[serie] /dev/ttyACM0 CAIDA por error de LECTURA: Input/output error");
  EXPECT_EQ(log.back(), "[serie] DESCONECTADO de /dev/ttyACM0");
  EXPECT_FALSE(r.port_open("/dev/ttyACM0"));
  EXPECT_TRUE(kb1->closed);
  // KB1 stays the preferred one: KB2 only takes over 3000 ms after the loss.
  r.run(2800ms);
  EXPECT_EQ(r.link->get_status(), "searching");
  // The two runs bracket the end of the wait, near 6120 ms: the first stops at 5940 ms and the
  // second at 6340 ms.
  r.run(400ms);
  EXPECT_EQ(r.link->get_info()["port"], "/dev/ttyACM1");
  EXPECT_EQ(r.macro_keyboard(), "KB2");
  // KB1 comes back and takes over from the fallback.
  r.sys->plug("/dev/ttyACM0", "KB1", kKbIdent);
  r.app->clear();
  r.run(3500ms);
  // The stored macro keyboard was already KB2 at this point, yet KB1 takes over: the link keeps
  // its preferred device apart from the stored value, which follows each activation.
  EXPECT_EQ(r.link->get_info()["port"], "/dev/ttyACM0");
  EXPECT_EQ(r.app->names(), (Names{"serial:devices", "serial:disconnected", "serial:connected", "serial:devices"}));
  EXPECT_EQ(r.macro_keyboard(), "KB1");
}

TEST(SerialLink, ReturningPreferredDeviceIsActivatedAsSoonAsItIdentifies) {
  Rig r("KB2");
  r.sys->plug("/dev/ttyACM1", "KB2", kKbIdent);
  r.begin();
  r.run(1000ms);
  ASSERT_EQ(r.link->get_info()["port"], "/dev/ttyACM1");
  r.sys->unplug("/dev/ttyACM1");
  r.run(100ms);
  r.sys->plug("/dev/ttyACM1", "KB2", kKbIdent);
  // Cleared after the loss has been handled, so the list below holds only the events of the
  // return.
  r.app->clear();
  r.run(3500ms);  // reopened at the next scan, activated as soon as it identifies
  EXPECT_EQ(r.app->names(), (Names{"serial:devices", "serial:connected", "serial:devices"}));
}

TEST(SerialLink, SilentDeviceIsGivenUpAndReopened) {
  Rig r;
  auto dev = r.sys->plug("/dev/ttyACM0", "X", std::nullopt);
  r.begin();
  r.run(2900ms);
  // The greeting is sent twice before the port is let go.
  EXPECT_EQ(dev->written_lines(), (Names{"ACK", "ACK"}));
  EXPECT_FALSE(r.port_open("/dev/ttyACM0"));
  EXPECT_EQ(r.log(), (Names{"[serie] /dev/ttyACM0 lo suelta la MAQUINA (vigilante o saludo)"}));
  // There is no "serial:devices" here: a port whose device never identified itself is not listed,
  // so its loss changes no list.
  EXPECT_EQ(r.app->names(), (Names{"serial:searching", "serial:searching"}));
  r.run(200ms);  // the scan at 3000 ms opens it again
  EXPECT_TRUE(r.port_open("/dev/ttyACM0"));
  EXPECT_EQ(r.sys->open_count("/dev/ttyACM0"), 2);
}

TEST(SerialLink, UnansweredSilencePingLosesTheDevice) {
  Rig r("KB1");
  // An identification without "hostapp=1", so the link sends no heartbeat and the silence ping is
  // the only traffic to expect.
  auto kb = r.sys->plug("/dev/ttyACM0", "KB1", "DALU_V4:fw=4.36");
  r.begin();
  r.run(700ms);
  ASSERT_EQ(r.link->get_status(), "connected");
  // From here on the device takes what is written but leaves "ACK" unanswered.
  kb->answers_ack = false;
  r.app->clear();
  r.run(11700ms);
  // This one is the greeting from the start; at 12400 ms the ping is still to come.
  EXPECT_EQ(kb->count_written("ACK"), 1u);
  r.run(100ms);
  EXPECT_EQ(kb->count_written("ACK"), 2u);  // the ping, more than 12000 ms after the last line
  // The ping went out between 12400 and 12500 ms. At 16400 ms the link is still waiting for the
  // answer, and by 16500 ms it has given up, about 4000 ms after the ping.
  r.run(3900ms);
  EXPECT_TRUE(r.app->names().empty());
  r.run(100ms);
  EXPECT_EQ(r.app->names(), (Names{"serial:disconnected", "serial:devices", "serial:searching"}));
  auto log = r.log();
  EXPECT_EQ(Names(log.end() - 2, log.end()), (Names{"[serie] /dev/ttyACM0 lo suelta la MAQUINA (vigilante o saludo)",
                                                    "[serie] DESCONECTADO de /dev/ttyACM0"}));
  EXPECT_FALSE(r.port_open("/dev/ttyACM0"));
}

TEST(SerialLink, LinesOfActiveAndOtherDevicesAndMacroHooks) {
  Rig r("KB1");
  auto kb = r.sys->plug("/dev/ttyACM0", "KB1", kKbIdent);
  auto wheel = r.sys->plug("/dev/ttyACM1", "W1", kWheelIdent);
  // It has no serial number and never identifies itself. Its lines still reach the macro hook,
  // under the port name, but they are neither data nor telemetry.
  auto mute = r.sys->plug("/dev/ttyACM2", std::nullopt, std::nullopt);
  r.begin();
  r.run(700ms);
  r.app->clear();
  // Several lines in one read, with and without a carriage return: each is delivered on its own,
  // with its line end removed.
  kb->send("KEY_EV:1:0\r\nMACRO:5\nGAME:OPEN\n");
  r.run(20ms);
  wheel->send("WHEEL:3:100\nMACRO:7\nPROFILE:OK:1\n");
  r.run(20ms);
  mute->send("MACRO:9\n");
  r.run(20ms);
  // Of the wheel's three lines only the "WHEEL:" one becomes telemetry. "MACRO:7" and
  // "PROFILE:OK:1" go to the macro hook alone, so the interface sees no macro of a device that is
  // not active.
  EXPECT_EQ(r.app->names(), (Names{"serial:data", "serial:data", "serial:data", "serial:telemetria"}));
  EXPECT_EQ(r.app->payloads("serial:data"), (std::vector<json>{"KEY_EV:1:0", "MACRO:5", "GAME:OPEN"}));
  EXPECT_EQ(r.app->payloads("serial:telemetria")[0], (json{{"port", "/dev/ttyACM1"}, {"line", "WHEEL:3:100"}}));
  using ML = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(r.macro_lines, (ML{{"KEY_EV:1:0", std::nullopt},
                               {"MACRO:5", std::nullopt},
                               {"GAME:OPEN", std::nullopt},
                               {"WHEEL:3:100", "W1"},
                               {"MACRO:7", "W1"},
                               {"PROFILE:OK:1", "W1"},
                               {"MACRO:9", "/dev/ttyACM2"}}));
  // The release hook gets the lines of the active device only, whereas the macro hook gets those
  // of all three.
  EXPECT_EQ(r.release_lines, (Names{"KEY_EV:1:0", "MACRO:5", "GAME:OPEN"}));
  EXPECT_EQ(r.app->shows(), 1);  // no window: "GAME:OPEN" brings it back
  r.window_exists = true;
  kb->send_line("GAME:OPEN");
  r.run(20ms);
  // The count is still 1: with a window present the line is passed on as data and nothing is
  // brought back.
  EXPECT_EQ(r.app->shows(), 1);
  EXPECT_EQ(r.app->payloads("serial:data").back(), "GAME:OPEN");
}

TEST(SerialLink, IdentificationOfTheActiveDeviceAgain) {
  Rig r("KB1");
  auto kb = r.sys->plug("/dev/ttyACM0", "KB1", kKbIdent);
  r.begin();
  r.run(700ms);
  r.app->clear();
  kb->send_line(kKbIdent);  // same line: nothing announced, no data
  r.run(20ms);
  EXPECT_TRUE(r.app->names().empty());
  // A changed identification updates the active device in place: it is announced again without a
  // "serial:disconnected" before it.
  kb->send_line("DALU_V4:fw=4.37:mode=GAME");
  r.run(20ms);
  EXPECT_EQ(r.app->names(), (Names{"serial:connected", "serial:devices"}));
  EXPECT_EQ(r.app->payloads("serial:connected")[0]["mode"], "GAME");
  EXPECT_EQ(r.log().back(), "[serie] CONECTADO: fw 4.37 en /dev/ttyACM0 (KB1)");
}

TEST(SerialLink, TelemetryOnlyKeyboard) {
  Rig r("KB1");
  auto kb = r.sys->plug("/dev/ttyACM0", "KB1", std::nullopt);
  r.begin();
  r.run(100ms);
  // A key event is enough to recognise the keyboard, which then has "?" for its version and a
  // substitute text as its raw line.
  kb->send_line("KEY_EV:2:1");
  r.run(3000ms);
  EXPECT_EQ(r.link->get_info()["raw"], "DALU_V4 (detectado por telemetría)");
  EXPECT_EQ(r.log().front(), "[serie] CONECTADO: fw ? en /dev/ttyACM0 (KB1)");
  // The telemetry keeps the port open while the greeting is repeated: four in 3100 ms, where a
  // wholly silent device gets two and is let go.
  EXPECT_EQ(kb->count_written("ACK"), 4u);
}

TEST(SerialLink, CommandsWithoutDevice) {
  Rig r;
  r.begin();
  const std::uint8_t frame[] = {1, 2, 3};
  // With no active device a command is refused, not kept for the next one to connect.
  EXPECT_FALSE(r.link->send("BOOTSEL"));
  EXPECT_FALSE(r.link->send_bytes(frame));
  EXPECT_EQ(r.link->get_status(), "searching");
  EXPECT_TRUE(r.link->get_info().is_null());
  EXPECT_EQ(r.link->list_devices(), json::array());
  EXPECT_FALSE(r.link->select_device("/dev/ttyACM0"));
  EXPECT_FALSE(r.link->refresh_mirror("/dev/ttyACM0"));
  // reconnect answers true and scans at the next wake instead of 3 s later.
  int lists = r.sys->lists;
  r.run(400ms);
  EXPECT_EQ(r.sys->lists, lists);
  EXPECT_TRUE(r.link->reconnect());
  r.run(200ms);
  EXPECT_EQ(r.sys->lists, lists + 1);
}

TEST(SerialLink, SendQueuesWholeLinesAndRawFrames) {
  Rig r("KB1");
  auto kb = r.sys->plug("/dev/ttyACM0", "KB1", "DALU_V4:fw=4.36");
  r.begin();
  r.run(700ms);
  kb->clear_written();
  EXPECT_TRUE(r.link->send("GET_STATE"));
  // This line already ends in a line feed and gets no second one; the empty text below becomes a
  // lone line feed.
  EXPECT_TRUE(r.link->send("SET_LABEL:0:1:a:b\n"));
  EXPECT_TRUE(r.link->send(""));
  const std::uint8_t frame[] = {0x0A, 0x00, 0xFF, 'G'};
  EXPECT_TRUE(r.link->send_bytes(frame));
  r.run(20ms);
  // The length is explicit because the frame holds a zero byte, at which a plain literal would
  // end: 10 + 18 + 1 bytes of lines and the 4 of the frame, unchanged, make 33.
  EXPECT_EQ(kb->written(), std::string("GET_STATE\nSET_LABEL:0:1:a:b\n\n\n\0\xFFG", 33));
  // Fast polling for 1.5 s after the frame, then back to waiting for the machine's next deadline (the silence
  // ping 12 s away and the heartbeat 8 s away are beyond the longest wait).
  kb->read_timeouts.clear();
  // Steps of 1 ms match the short read time-out. The two runs end on either side of the 1.5 s
  // limit, so the last time-out recorded in each shows which mode the worker was in.
  r.run(1400ms, 1ms);
  EXPECT_EQ(kb->read_timeouts.back(), 1);
  r.run(200ms, 1ms);
  EXPECT_EQ(kb->read_timeouts.back(), kMaxReadWaitMs);
}

TEST(SerialLink, SelectDeviceAndRefreshMirror) {
  Rig r("KB1");
  r.sys->plug("/dev/ttyACM0", "KB1", kKbIdent);
  auto wheel = r.sys->plug("/dev/ttyACM1", "W1", kWheelIdent);
  r.begin();
  r.run(700ms);
  ASSERT_EQ(r.link->get_info()["port"], "/dev/ttyACM0");
  EXPECT_EQ(wheel->count_written("MIRROR:1"), 1u);
  EXPECT_TRUE(r.link->refresh_mirror("/dev/ttyACM1"));
  EXPECT_TRUE(r.link->refresh_mirror("/dev/ttyACM1"));
  EXPECT_FALSE(r.link->refresh_mirror("/dev/ttyACM0"));  // no "mirror" 1
  EXPECT_FALSE(r.link->refresh_mirror("/dev/ttyACM9"));
  r.run(20ms);
  // One from the identification and two from the accepted calls: repeated requests are not merged
  // into one.
  EXPECT_EQ(wheel->count_written("MIRROR:1"), 3u);

  r.app->clear();
  EXPECT_TRUE(r.link->select_device("/dev/ttyACM0"));
  EXPECT_TRUE(r.app->names().empty());
  EXPECT_FALSE(r.link->select_device("/dev/ttyACM9"));
  EXPECT_TRUE(r.link->select_device("/dev/ttyACM1"));
  // No device list comes first here, as it does when a preferred keyboard takes over on arrival,
  // because the wheel was already listed.
  EXPECT_EQ(r.app->names(), (Names{"serial:disconnected", "serial:connected", "serial:devices"}));
  EXPECT_EQ(r.macro_keyboard(), "W1");
  // Remembered: the keyboard does not take over again.
  r.run(4000ms);
  EXPECT_EQ(r.link->get_info()["port"], "/dev/ttyACM1");
}

// A line for one device goes to that device only while its port still holds it (same serial number,
// identified), whichever device is in use; otherwise nothing is sent anywhere.
TEST(SerialLink, SendToReachesOnlyTheNamedDevice) {
  Rig r("KB1");
  auto kb = r.sys->plug("/dev/ttyACM0", "KB1", kKbIdent);
  auto wheel = r.sys->plug("/dev/ttyACM1", "W1", kWheelIdent);
  r.begin();
  r.run(700ms);
  ASSERT_EQ(r.link->get_info()["port"], "/dev/ttyACM0");
  EXPECT_TRUE(r.link->send_to("/dev/ttyACM1", "W1", "BOOTSEL"));
  // The port is right but the serial number is not: both have to match, so a line meant for a
  // device that has moved cannot reach its successor on the port.
  EXPECT_FALSE(r.link->send_to("/dev/ttyACM1", "KB1", "BOOTSEL"));  // not the device on that port
  EXPECT_FALSE(r.link->send_to("/dev/ttyACM9", "W1", "BOOTSEL"));
  r.run(20ms);
  EXPECT_EQ(wheel->count_written("BOOTSEL"), 1u);
  EXPECT_EQ(kb->count_written("BOOTSEL"), 0u);
  // The wheel gone: refused, and the keyboard in use gets nothing.
  r.sys->unplug("/dev/ttyACM1");
  r.run(100ms);
  EXPECT_FALSE(r.link->send_to("/dev/ttyACM1", "W1", "BOOTSEL"));
  r.run(20ms);
  EXPECT_EQ(kb->count_written("BOOTSEL"), 0u);
}

TEST(SerialLink, ReconnectClosesTheActivePortAndReopensIt) {
  Rig r("KB1");
  auto kb = r.sys->plug("/dev/ttyACM0", "KB1", kKbIdent);
  r.begin();
  r.run(700ms);
  r.app->clear();
  // With an active device this lets go of its port, and the loss is announced like any other. The
  // port is then opened afresh by a later scan.
  EXPECT_TRUE(r.link->reconnect());
  r.run(20ms);
  EXPECT_TRUE(kb->closed);
  EXPECT_EQ(r.app->names(), (Names{"serial:disconnected", "serial:devices", "serial:searching"}));
  r.run(3500ms);
  EXPECT_EQ(r.sys->open_count("/dev/ttyACM0"), 2);
  EXPECT_EQ(r.link->get_status(), "connected");
}

TEST(SerialLink, WriteTimeOutDropsOneCommand) {
  // In the first case only "A:1" is lost. In the third the frame goes as a whole: had the cut been
  // made at its leading line feed, the two bytes after it would have reached the device in front
  // of "B:2".
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // queued raw, in order
    std::string after;                // what reaches the device once it reads again
  } cases[] = {
      {"two commands", {"A:1\n", "B:2\n"}, "B:2\n"},
      {"no line end at all", {std::string("\x01\x02\x03", 3)}, ""},
      {"frame starting with a line end", {std::string("\n\x05\x06", 3), "B:2\n"}, "B:2\n"},
  };
  for (const auto& c : cases) {
    Rig r("KB1");
    auto kb = r.sys->plug("/dev/ttyACM0", "KB1", "DALU_V4:fw=4.36");
    r.begin();
    r.run(700ms);
    kb->clear_written();
    kb->stalled = true;
    for (const auto& f : c.frames)
      r.link->send_bytes(std::span(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()));
    // One pass only, so there is a single time-out and a single command given up; the rest stays
    // queued for the pass after the stall.
    r.run(20ms);
    EXPECT_EQ(r.log().back(), "[serie] /dev/ttyACM0 no traga: se abandona un comando (Operation timed out)") << c.name;
    kb->stalled = false;
    r.run(40ms);
    EXPECT_EQ(kb->written(), c.after) << c.name;
    // A write that times out costs a command, not the connection, unlike a write error.
    EXPECT_EQ(r.link->get_status(), "connected") << c.name;
  }
}

TEST(SerialLink, WriteTimeOutInTheMiddleOfAFrameDropsTheRestOfThatFrame) {
  Rig r("KB1");
  auto kb = r.sys->plug("/dev/ttyACM0", "KB1", "DALU_V4:fw=4.36");
  r.begin();
  r.run(700ms);
  kb->clear_written();
  std::string frame = "\nGAME_BIN:1:4\n";
  frame += std::string(360, '\n');  // screen bytes that look like line ends
  // The header takes 14 bytes, so the device accepts it and 6 screen bytes before it stalls. The
  // other 354 bytes must all go: dropping only up to the next line feed would remove one byte and
  // leave the rest in front of "GAME_SHOW".
  kb->stall_after = 20;
  r.link->send_bytes(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
  r.link->send("GAME_SHOW");
  r.run(20ms);
  EXPECT_EQ(r.log().back(), "[serie] /dev/ttyACM0 no traga: se abandona un comando (Operation timed out)");
  kb->stall_after.reset();
  r.run(40ms);
  EXPECT_EQ(kb->written(), frame.substr(0, 20) + "GAME_SHOW\n");
}

TEST(SerialLink, PartialWritesKeepTheirOrder) {
  Rig r("KB1");
  auto kb = r.sys->plug("/dev/ttyACM0", "KB1", "DALU_V4:fw=4.36");
  r.begin();
  r.run(700ms);
  kb->clear_written();
  // The two lines make 30 bytes, so they need ten writes of 3. All of them happen in the single
  // pass below: a pass goes on writing after a partial write.
  kb->write_chunk = 3;
  r.link->send("SET_NAME:0:Uno");
  r.link->send("SET_NAME:1:Dos");
  r.run(20ms);
  EXPECT_EQ(kb->written(), "SET_NAME:0:Uno\nSET_NAME:1:Dos\n");
  // A port that takes nothing keeps the bytes for a later pass.
  kb->clear_written();
  kb->zero_writes = true;
  r.link->send("PING");
  // Three passes in which each write takes nothing. Unlike a time-out, this drops no command.
  r.run(60ms);
  EXPECT_EQ(kb->written(), "");
  kb->zero_writes = false;
  r.run(20ms);
  EXPECT_EQ(kb->written(), "PING\n");
}

TEST(SerialLink, WriteErrorLosesTheDevice) {
  Rig r("KB1");
  auto kb = r.sys->plug("/dev/ttyACM0", "KB1", "DALU_V4:fw=4.36");
  r.begin();
  r.run(700ms);
  r.app->clear();
  // The error shows only when there is something to write, hence the command below.
  kb->write_error = "Broken pipe";
  r.link->send("GET_STATE");
  r.run(20ms);
  EXPECT_EQ(r.app->names(), (Names{"serial:disconnected", "serial:devices", "serial:searching"}));
  auto log = r.log();
  EXPECT_EQ(Names(log.end() - 2, log.end()),
            (Names{"[serie] /dev/ttyACM0 CAIDA por error de ESCRITURA: Broken pipe", "[serie] DESCONECTADO de /dev/ttyACM0"}));
  EXPECT_FALSE(r.port_open("/dev/ttyACM0"));
}

TEST(SerialLink, PortsThatFailToOpenAreRetried) {
  Rig r;
  r.sys->plug("/dev/ttyACM0", "A", kKbIdent);
  auto b = r.sys->plug("/dev/ttyACM1", "B", kKbIdent);
  // This port opens, but setting RTS fails. The link closes it again and reports it as a port that
  // could not be opened.
  b->rts_error = "Input/output error";
  r.sys->open_errors["/dev/ttyACM0"] = "Permission denied";
  ::testing::internal::CaptureStderr();
  r.begin();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[serie] no se pudo abrir /dev/ttyACM0: Permission denied\n"), std::string::npos);
  EXPECT_NE(err.find("[serie] no se pudo abrir /dev/ttyACM1: Input/output error\n"), std::string::npos);
  // The "probando" line is printed only for ports that opened completely.
  EXPECT_EQ(err.find("probando"), std::string::npos);
  EXPECT_TRUE(b->closed);
  EXPECT_EQ(b->modem, (Names{"dtr", "rts"}));
  EXPECT_TRUE(r.link->list_devices().empty());
  r.sys->open_errors.clear();
  b->rts_error.clear();
  ::testing::internal::CaptureStderr();
  r.run(3000ms);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[serie] probando /dev/ttyACM0\n"), std::string::npos);
  EXPECT_NE(err.find("[serie] probando /dev/ttyACM1\n"), std::string::npos);
  EXPECT_TRUE(r.port_open("/dev/ttyACM0"));
  EXPECT_TRUE(r.port_open("/dev/ttyACM1"));
  // The first opening counts too, although the port was closed again at once.
  EXPECT_EQ(r.sys->open_count("/dev/ttyACM1"), 2);
}

// A device the user may not open is named to the page with the rule that lets them, at every scan while it
// lasts (a page that starts later hears of it too) and once more when the port opens; other failures to open
// are not the user's to mend and are not named.
TEST(SerialLink, PortsRefusedForPermissionAreToldUntilTheyOpen) {
  for (const std::string rule : {"/home/ana/.local/share/teko/60-dalu.rules", ""}) {
    SCOPED_TRACE(rule);
    Rig r;
    r.udev_rule = rule;
    r.sys->plug("/dev/ttyACM0", "A", kKbIdent);
    r.sys->plug("/dev/ttyACM1", "B", kWheelIdent);
    r.sys->open_errors["/dev/ttyACM0"] = "Permission denied";
    // The mark that the refusal is one of permission. It matters only while opening fails: further
    // down only the open error is removed, and the port opens.
    r.sys->denied.insert("/dev/ttyACM0");
    r.sys->open_errors["/dev/ttyACM1"] = "Device or resource busy";
    ::testing::internal::CaptureStderr();
    r.begin();
    r.run(3000ms);
    ::testing::internal::GetCapturedStderr();
    // Without a rule file the page receives null, not an empty text.
    const json named = rule.empty() ? json(nullptr) : json(rule);
    const json refused = {{"ports", {"/dev/ttyACM0"}}, {"rule", named}};
    // One report for the scan at 0 ms and one for that at 3000 ms. The busy port is in neither.
    EXPECT_EQ(r.app->payloads("serial:denied"), (std::vector<json>{refused, refused}));
    // The user installs the rule: the port opens at the next scan, and the page hears it is over, once.
    r.sys->open_errors.erase("/dev/ttyACM0");
    r.app->clear();
    ::testing::internal::CaptureStderr();
    // Covers the scans at 6000, 9000 and 12000 ms. Only the first reports the empty list; the
    // later ones have nothing refused and nothing left to call off.
    r.run(9000ms);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.app->payloads("serial:denied"), (std::vector<json>{{{"ports", json::array()}, {"rule", named}}}));
    EXPECT_TRUE(r.port_open("/dev/ttyACM0"));
    EXPECT_EQ(r.app->payloads("serial:connected").size(), 1u);
  }
  // A port that fails to open for another reason is not named at all.
  Rig r;
  r.sys->plug("/dev/ttyACM0", "A", kKbIdent);
  r.sys->open_errors["/dev/ttyACM0"] = "Device or resource busy";
  ::testing::internal::CaptureStderr();
  r.begin();
  r.run(6000ms);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.app->payloads("serial:denied").empty());
}

TEST(SerialLink, OpenPortsAreNotOpenedTwiceAndListingFailureIsHarmless) {
  Rig r;
  r.sys->plug("/dev/ttyACM0", "A", kKbIdent);
  r.begin();
  // The scans at 3000 and 6000 ms find the port again and leave it alone, as it is already open.
  r.run(7000ms);
  EXPECT_EQ(r.sys->open_count("/dev/ttyACM0"), 1);
  r.sys->listing_fails = true;
  // Takes in the scan at 9000 ms, which fails. A failed listing is not read as an empty one: the
  // open port stays.
  r.run(3000ms);
  EXPECT_TRUE(r.port_open("/dev/ttyACM0"));
}

TEST(SerialLink, KeepDevicePorts) {
  std::vector<ListedPort> listed = {
      {"/dev/ttyS0", false, std::nullopt, std::nullopt, std::nullopt},
      {"/dev/ttyUSB0", true, 0x0403, 0x6001, "FT1"},
      {"/dev/ttyACM0", true, 0xCAFE, 0x4004, "KB1"},
      {"/dev/ttyACM1", true, 0xCAFE, 0x1234, std::nullopt},
      {"/dev/ttyACM2", true, 0xCAFE, 0x4004, ""},
      {"/dev/ttyACM3", false, 0xCAFE, 0x4004, "X"},
  };
  using P = std::vector<std::pair<std::string, std::string>>;
  // Kept are USB ports with vendor 0xCAFE, whatever the product, as 0x1234 shows. The second value
  // identifies the device: its serial number, or the port name when that is missing or empty.
  EXPECT_EQ(keep_device_ports(listed),
            (P{{"/dev/ttyACM0", "KB1"}, {"/dev/ttyACM1", "/dev/ttyACM1"}, {"/dev/ttyACM2", "/dev/ttyACM2"}}));
}

TEST(SerialLink, OverlongLineIsDroppedAndTheLinkGoesOn) {
  Rig r("KB1");
  auto kb = r.sys->plug("/dev/ttyACM0", "KB1", "DALU_V4:fw=4.36");
  r.begin();
  r.run(700ms);
  r.app->clear();
  ::testing::internal::CaptureStderr();
  // Sends 102400 bytes without a line end, in pieces over 100 passes, so the line has to be
  // recognised as one and the same from pass to pass.
  for (int i = 0; i < 100; ++i) {
    kb->send(std::string(1024, 'x'));
    r.run(20ms);
  }
  // The first line feed ends the overlong line, whose tail "xx" is dropped with it. The key event
  // behind it has to arrive intact.
  kb->send("xx\nKEY_EV:1:1\n");
  r.run(20ms);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.app->payloads("serial:data"), (std::vector<json>{"KEY_EV:1:1"}));
  // One diagnostic for the whole overlong line.
  auto first = err.find("línea sin fin");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(err.find("línea sin fin", first + 1), std::string::npos);
}

TEST(SerialLink, MachineClockKeepsPaceDuringFastPolling) {
  Rig r("KB1");
  auto kb = r.sys->plug("/dev/ttyACM0", "KB1", kKbIdent);
  r.begin();
  r.run(700ms);
  ASSERT_EQ(kb->count_written("HOST_APP:1"), 1u);
  const std::uint8_t frame[] = {'\n'};
  // Passes of 0.3 ms, as while fast polling: the heartbeat still comes 8000 ms later.
  for (int i = 0; i < 6; ++i) {
    // A new frame every 1400 ms, before the 1.5 s of fast polling run out, so the worker never
    // falls back to long waits.
    r.link->send_bytes(frame);
    r.run(1400ms, 300us);
  }
  EXPECT_EQ(kb->count_written("HOST_APP:1"), 2u);
  ASSERT_EQ(r.workers.size(), 1u);
  // The parts of a millisecond have to be carried over from pass to pass. Rounding each 0.3 ms
  // down would stop the machine's clock, and rounding it up to 1 ms would make it run more than
  // three times too fast.
  EXPECT_NEAR(static_cast<double>(r.workers[0]->machine().now_ms), static_cast<double>(700 + 8400), 25.0);
}

}  // namespace
}  // namespace teko
