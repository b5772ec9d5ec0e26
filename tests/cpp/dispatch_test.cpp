// The command table: names, where each command runs, argument reading and error replies, and the bodies
// the dispatcher owns.
#include <gtest/gtest.h>

#include <set>

#include "src/dispatch.hpp"
#include "support/fake_facilities.hpp"
#include "support/temp_appdata.hpp"

namespace teko {
namespace {

using testing::ShellRig;

// A valid set of named arguments for every command that takes some.
Json valid_args(std::string_view name) {
  // Built once, on the first call. The std::less<> comparator lets the string_view name be looked
  // up without making a std::string first.
  static const std::map<std::string, Json, std::less<>> args = {
      {"config_set", {{"patch", {{"x", 1}}}}},
      {"autostart_set", {{"enabled", false}}},
      {"rodaje_copia_guardar", {{"texto", "{}"}}},
      {"serial_send", {{"cmd", "PING"}}},
      {"serial_select_device", {{"port", "/dev/x"}}},
      {"serial_refresh_mirror", {{"port", "/dev/x"}}},
      {"updater_ocupado", {{"ocupado", true}}},
      {"firmware_check", {{"opts", Json::object()}}},
      {"firmware_update", {{"opts", Json::object()}}},
      {"tips_video_src", {{"id", "a"}}},
      {"backup_save", {{"data", Json::object()}}},
      {"plugins_uninstall", {{"id", "p"}}},
      {"plugins_set_enabled", {{"id", "p"}, {"enabled", true}}},
      {"plugins_get_settings", {{"id", "p"}}},
      {"plugins_set_settings", {{"id", "p"}, {"patch", Json::object()}}},
      {"plugins_test", {{"id", "p"}, {"values", Json::object()}}},
      {"plugins_read", {{"id", "p"}, {"op", "x"}, {"ticket", "k1"}}},
      {"plugins_read_cancel", {{"tickets", Json::array({"k1"})}}},
      {"recorder_toggle", {{"id", 3}}},
      {"recorder_set_hotkey", {{"atajo", nullptr}}},
      {"recorder_capture_start", {{"opts", nullptr}}},
      {"recorder_capture_peek", {{"opts", Json::object()}}},
      {"recorder_capture_stop", {{"opts", Json::object()}}},
      {"dialog_pick_app_or_file", {{"kind", "file"}}},
  };
  // A command with no entry gets an empty object. The argument test relies on complete entries
  // here: it takes one key out and expects the error to name that key, so a second missing key
  // could be blamed instead.
  auto it = args.find(name);
  return it == args.end() ? Json::object() : it->second;
}

// Members are built in this order and destroyed in reverse. The shell is started from the rig, so
// it comes last and goes first, while the data directory outlives both.
struct DispatchRig : ::testing::Test {
  testing::TempAppData appdata;
  ShellRig rig;
  std::shared_ptr<Shell> shell = rig.started_shell(/*hidden=*/false);

  // Gives back a slot that stays empty until the command answers, so a test can look at it before
  // and after the pool or the main loop has run.
  std::shared_ptr<std::optional<CommandResult>> call(const std::string& name, CallBody body) {
    return rig.window.page_call(name, std::move(body));
  }
  // Runs the pool and the main loop until the reply came.
  CommandResult settle(const std::shared_ptr<std::optional<CommandResult>>& r) {
    // The pool goes first: a body that ran there still has its answer to deliver on the main loop,
    // and draining first would leave that answer waiting.
    rig.tasks.run_all();
    rig.loop.drain();
    // A call still unanswered turns into an error value, so a comparison with an expected Json
    // fails instead of reading an empty optional.
    return r->value_or(CommandError{"sin respuesta"});
  }
};

// The two lists are compared position by position, so a command added to both must also stand at
// the same place in both.
TEST_F(DispatchRig, TableCoversExactlyTheContextsCommands) {
  const auto& table = command_table();
  auto names = app_commands();
  // This must stop the test, because the loop uses the table's index on the other list.
  ASSERT_EQ(table.size(), names.size());
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, names[i].name);
    EXPECT_EQ(table[i].kind, names[i].kind) << table[i].name;
    seen.insert(table[i].name);
  }
  // The set folds equal names together, so a name entered twice in both lists would show here as
  // fewer than 57. Adding or removing a command changes this number.
  EXPECT_EQ(seen.size(), 57u);
}

// Runs every command but one and checks that its declared kind matches what happens: when the
// reply appears and whether the pool was used.
TEST_F(DispatchRig, SyncCommandsAnswerAtOnceAndWaitingOnesOnTheMainLoopLater) {
  std::set<std::string_view> waiting;
  std::set<std::string_view> deferred;
  for (const auto& entry : app_commands()) {
    if (entry.name == "window_close") continue;  // hides the window that carries the calls
    const std::string name(entry.name);
    CallBody body = valid_args(name);
    // The counter keeps growing over the loop, so each command is judged by the difference from
    // this value.
    const int spawned_before = rig.tasks.blocking_spawned;
    auto r = call(name, body);
    // Neither the pool nor the loop has run since the call, so a value in the slot can only have
    // been put there during the call itself.
    if (entry.kind == CommandKind::Sync) {
      EXPECT_TRUE(r->has_value()) << name << " should answer before the call returns";
    } else if (entry.kind == CommandKind::Deferred) {
      // Handed to its service, never to the blocking pool; the answer still comes on the main loop.
      deferred.insert(entry.name);
      EXPECT_FALSE(r->has_value()) << name << " should wait";
      EXPECT_EQ(rig.tasks.blocking_spawned, spawned_before) << name;
      rig.loop.drain();
      EXPECT_TRUE(r->has_value()) << name;
      EXPECT_EQ(rig.tasks.blocking_spawned, spawned_before) << name;
    } else {
      waiting.insert(entry.name);
      EXPECT_FALSE(r->has_value()) << name << " should wait";
      EXPECT_EQ(rig.tasks.blocking_spawned, spawned_before + 1) << name;
      rig.tasks.run_all();
      // The body has finished by now, yet the reply must not be visible: it is handed over to the
      // main loop and not given from the pool's side.
      EXPECT_FALSE(r->has_value()) << name << " answers on the main loop";
      rig.loop.drain();
      EXPECT_TRUE(r->has_value()) << name;
    }
    // A command that answered at once may still have left work behind, as updater_check does with
    // its check. It is finished here so that it does not run into the next command's turn.
    rig.tasks.run_all();
    rig.loop.drain();
  }
  // The loop only shows that kind and behaviour agree. Listing the names also catches a command
  // whose kind was changed, say from waiting to sync, which would otherwise pass.
  EXPECT_EQ(waiting, (std::set<std::string_view>{"firmware_check", "firmware_update", "tips_sync", "tips_video_src",
                                                 "backup_save", "backup_load", "plugins_install", "plugins_test",
                                                 "recorder_toggle", "recorder_finish", "recorder_capture_stop",
                                                 "apps_list_installed", "dialog_pick_app_or_file"}));
  EXPECT_EQ(deferred, (std::set<std::string_view>{"plugins_read"}));
}

TEST_F(DispatchRig, MissingOrWronglyTypedArgumentsAreRefusedNamingKeyAndCommand) {
  int checked = 0;
  // Driven by the table's own argument list, so a new required argument is tested without a new
  // case, provided valid_args knows its command.
  for (const auto& def : command_table()) {
    for (const auto& arg : def.args) {
      // These two types do not refuse: a nullable argument may be left out and is passed on as
      // null, and a raw byte command answers false to a JSON body.
      if (arg.type == ArgType::NullableValue || arg.type == ArgType::RawBytes) continue;
      const std::string name(def.name), key(arg.key);
      Json args = valid_args(name);
      // The other arguments stay valid, so the refusal can only be about this key.
      args.erase(key);
      auto missing = settle(call(name, args));
      ASSERT_TRUE(std::holds_alternative<CommandError>(missing)) << name << " " << key;
      const std::string& text = std::get<CommandError>(missing).text;
      // The key is searched with its quotes because a short one such as id could also turn up
      // inside another word of the message.
      EXPECT_NE(text.find("\"" + key + "\""), std::string::npos) << text;
      EXPECT_NE(text.find(name), std::string::npos) << text;
      // A plain Value takes whatever JSON it is given, so there is no wrong type to try.
      if (arg.type != ArgType::Value) {
        // Text gets a number, the other types get a string. "true" is chosen because a reader that
        // converted strings to booleans would accept it.
        args[key] = arg.type == ArgType::Text ? Json(5) : Json("true");
        auto wrong = settle(call(name, args));
        ASSERT_TRUE(std::holds_alternative<CommandError>(wrong)) << name << " " << key;
        EXPECT_NE(std::get<CommandError>(wrong).text.find(key), std::string::npos);
      }
      // A raw byte body where named arguments are expected.
      auto raw = settle(call(name, std::vector<std::uint8_t>{1, 2}));
      EXPECT_TRUE(std::holds_alternative<CommandError>(raw)) << name;
      ++checked;
    }
  }
  // Pins how many arguments were really tried, so the loop cannot pass by skipping them. It
  // changes with each required argument added or removed.
  EXPECT_EQ(checked, 25);
  // serial_send was called without its cmd, with a number and with raw bytes; nothing sent means
  // the refusal comes before the body runs.
  EXPECT_TRUE(rig.serial->sent.empty());
}

TEST_F(DispatchRig, UnknownAndWronglyCasedNamesAreRefused) {
  // Names must match exactly: other case, a trailing space, a shorter or longer name and the empty
  // name all fail.
  for (const char* name : {"Config_get", "CONFIG_GET", "config_get ", "config", "config_gets", "", "plugin_list",
                           "window_set_position"}) {
    auto r = call(name, Json::object());
    // Read without settle: the refusal has to be there when the call returns.
    ASSERT_TRUE(r->has_value()) << name;
    ASSERT_TRUE(std::holds_alternative<CommandError>(**r)) << name;
  }
  EXPECT_EQ(rig.tasks.blocking_spawned, 0);
  // The right name from foreign content is refused too.
  auto foreign = rig.window.page_call("serial_send", Json{{"cmd", "X"}}, /*own_content=*/false);
  // Name and arguments are valid here, so only the origin of the call can be the reason for the
  // refusal.
  EXPECT_TRUE(std::holds_alternative<CommandError>(**foreign));
  EXPECT_TRUE(rig.serial->sent.empty());
}

TEST_F(DispatchRig, ConfigSetWithoutPatchLeavesTheFileAlone) {
  // The misspelt key must count as a missing patch, not as an empty one to be saved. The file
  // check below also needs that starting the shell writes no config file.
  auto r = settle(call("config_set", Json{{"patchx", {{"a", 1}}}}));
  EXPECT_TRUE(std::holds_alternative<CommandError>(r));
  EXPECT_FALSE(std::filesystem::exists(appdata.file("dalu-config.json")));
  // zzPrueba stands for a key the program does not know: it must survive in the reply, in the file
  // and in a later config_get.
  auto ok = settle(call("config_set", Json{{"patch", {{"macros", Json::array()}, {"zzPrueba", 7}}}}));
  ASSERT_TRUE(std::holds_alternative<Json>(ok));
  EXPECT_EQ(std::get<Json>(ok)["zzPrueba"], 7);
  auto stored = Json::parse(testing::read_text(appdata.file("dalu-config.json")));
  EXPECT_EQ(stored["zzPrueba"], 7);
  auto got = settle(call("config_get", Json::object()));
  EXPECT_EQ(std::get<Json>(got)["zzPrueba"], 7);
}

TEST_F(DispatchRig, SerialCommandsGoToTheDeviceLink) {
  EXPECT_EQ(settle(call("serial_send", Json{{"cmd", "PING"}})), CommandResult{Json(true)});
  EXPECT_EQ(rig.serial->sent, (std::vector<std::string>{"PING"}));
  // Raw bytes reach the link; a JSON body is no frame and answers false.
  EXPECT_EQ(settle(call("serial_send_bytes", std::vector<std::uint8_t>{0, 255, 10})), CommandResult{Json(true)});
  EXPECT_EQ(settle(call("serial_send_bytes", Json{{"bytes", Json::array({1})}})), CommandResult{Json(false)});
  // Two calls were made but one frame arrived, so the JSON body was answered without touching the
  // link.
  ASSERT_EQ(rig.serial->sent_bytes.size(), 1u);
  // The frame holds a zero, a 255 and a line feed, values that handling it as text could cut short
  // or change.
  EXPECT_EQ(rig.serial->sent_bytes[0], (std::vector<std::uint8_t>{0, 255, 10}));
  EXPECT_EQ(settle(call("serial_get_status", Json::object())), CommandResult{Json("connected")});
  EXPECT_EQ(settle(call("serial_select_device", Json{{"port", "/dev/x"}})), CommandResult{Json(true)});
}

// A body that throws answers an error naming the command, with the library's words only in the log; the
// program goes on and the next call is answered.
TEST_F(DispatchRig, AFailingBodyAnswersAnErrorAndTheProgramGoesOn) {
  // The two failures take different routes: serial_send throws during the call, tips_sync on the
  // pool. Both must be caught and turned into a reply.
  rig.serial->fail_sends = true;
  rig.updates->fail_tips = true;
  for (const char* name : {"serial_send", "tips_sync"}) {
    auto r = settle(call(name, valid_args(name)));
    ASSERT_TRUE(std::holds_alternative<CommandError>(r)) << name;
    const auto& text = std::get<CommandError>(r).text;
    EXPECT_NE(text.find(name), std::string::npos) << text;
    EXPECT_EQ(text.find("basic_"), std::string::npos) << text;
  }
  const auto log = testing::read_text(appdata.file("dalu.log"));
  // One library message for each of the two failures; the replies above were checked not to
  // contain such words.
  EXPECT_NE(log.find("basic_string::_M_create"), std::string::npos) << log;
  EXPECT_NE(log.find("basic_filebuf::underflow"), std::string::npos) << log;
  rig.serial->fail_sends = false;
  EXPECT_EQ(settle(call("serial_send", Json{{"cmd", "PING"}})), CommandResult{Json(true)});
}

TEST(DispatchDefaults, NoDeviceAndUnavailableBodies) {
  testing::TempAppData appdata;
  ShellRig rig;
  // The services of this build that are not there yet keep their base classes. The real device link would
  // search on its own threads for the whole run (the shell and the link hold each other); its answers
  // without a device are covered by the device link's tests.
  Services s;
  // Apart from the device link, the base classes are used directly, so the answers below are their
  // defaults.
  s.serial = std::make_shared<testing::NoDeviceSerial>();
  s.recorder = std::make_shared<RecorderService>();
  s.foreground = std::make_shared<ForegroundService>();
  s.plugins = std::make_shared<PluginsService>();
  s.updates = std::make_shared<UpdatesService>();
  s.storage = core_storage_hooks();
  // The core hooks are kept except this one, which does nothing here.
  s.storage.fix_autostart_entry = [] {};
  auto shell = std::make_shared<Shell>(rig.facilities(), s, build_app_context());
  ASSERT_TRUE(shell->setup_app(false).ok());
  auto call = [&](const std::string& name, CallBody body) {
    auto r = rig.window.page_call(name, std::move(body));
    rig.tasks.run_all();
    rig.loop.drain();
    // Reads the slot without a fallback, so each command called through this must have answered
    // once the pool and the loop have run.
    return **r;
  };
  // Questions that have a natural empty answer give it: false, "searching", null or an empty list.
  // Only bodies that cannot do their work, such as plugins_list and backup_load, answer an error.
  EXPECT_EQ(call("serial_send", Json{{"cmd", "X"}}), CommandResult{Json(false)});
  EXPECT_EQ(call("serial_get_status", Json::object()), CommandResult{Json("searching")});
  EXPECT_EQ(call("serial_get_info", Json::object()), CommandResult{Json(nullptr)});
  EXPECT_EQ(call("serial_list_devices", Json::object()), CommandResult{Json::array()});
  EXPECT_EQ(call("plugins_list", Json::object()), CommandResult{CommandError{"no disponible"}});
  EXPECT_EQ(call("backup_load", Json::object()), CommandResult{CommandError{"no disponible"}});
  EXPECT_EQ(call("recorder_stop", Json::object()), CommandResult{Json(true)});
  EXPECT_EQ(call("foreground_available", Json::object()), CommandResult{Json(false)});
  EXPECT_EQ(call("foreground_current", Json::object()), CommandResult{Json(nullptr)});
  EXPECT_EQ(call("foreground_stop", Json::object()), CommandResult{Json(true)});
}

TEST_F(DispatchRig, UpdaterCommands) {
  const Json initial = std::get<Json>(settle(call("updater_get", Json::object())));
  EXPECT_EQ(initial["status"], "idle");
  // A check answers the current state at once; the check itself runs on the pool.
  EXPECT_EQ(settle(call("updater_check", Json::object())), CommandResult{initial});
  EXPECT_EQ(settle(call("updater_check", Json::object())), CommandResult{initial});
  // Checks are not merged: settle finishes the first before the second is asked for, and each one
  // reaches the service.
  EXPECT_EQ(rig.updates->checks.load(), 2);
  // Install only once downloaded.
  shell->state().updater.set({{"status", "downloading"}, {"percent", 40}}, shell.get());
  EXPECT_EQ(settle(call("updater_install", Json::object())), CommandResult{Json(false)});
  EXPECT_FALSE(shell->state().flags.install_requested.load());
  // Only the status is given here; the percent set before must stay, which the event check below
  // relies on.
  shell->state().updater.set({{"status", "downloaded"}}, shell.get());
  EXPECT_EQ(settle(call("updater_install", Json::object())), CommandResult{Json(true)});
  // Installing only raises this flag, and the refused attempt above left it down.
  EXPECT_TRUE(shell->state().flags.install_requested.load());
  // The state change was emitted whole.
  ASSERT_FALSE(rig.window.delivered.empty());
  EXPECT_EQ(rig.window.delivered.back().first, "updater:state");
  // The 40 comes from the earlier set and the version from neither, so the event carries the
  // merged state and not just the last change.
  EXPECT_EQ(rig.window.delivered.back().second["percent"], 40);
  EXPECT_EQ(rig.window.delivered.back().second["version"], "1.2.5");
  // The interface's busy flag.
  EXPECT_EQ(settle(call("updater_ocupado", Json{{"ocupado", true}})), CommandResult{Json(nullptr)});
  EXPECT_TRUE(shell->state().flags.interface_busy.load());
  settle(call("updater_ocupado", Json{{"ocupado", false}}));
  EXPECT_FALSE(shell->state().flags.interface_busy.load());
}

TEST_F(DispatchRig, BodiesOfTheShell) {
  // The idle time is optional: 1234 passes through unchanged, and no value must become null, since
  // 0 would read as just used.
  rig.desktop.idle = 1234;
  EXPECT_EQ(settle(call("firmware_idle_ms", Json::object())), CommandResult{Json(1234)});
  rig.desktop.idle.reset();
  EXPECT_EQ(settle(call("firmware_idle_ms", Json::object())), CommandResult{Json(nullptr)});
  EXPECT_EQ(settle(call("recorder_stop", Json::object())), CommandResult{Json(true)});
  // Exactly one stop reached the recorder, with its argument false.
  EXPECT_EQ(rig.recorder->session_stops, (std::vector<bool>{false}));
  // Capture start without options sends null on.
  EXPECT_EQ(settle(call("recorder_capture_start", Json::object())), CommandResult{Json(true)});
  EXPECT_EQ(rig.recorder->last_capture_opts, Json(nullptr));
  // Foreground watcher.
  EXPECT_EQ(settle(call("foreground_available", Json::object())), CommandResult{Json(true)});
  EXPECT_EQ(settle(call("foreground_stop", Json::object())), CommandResult{Json(true)});
  EXPECT_EQ(settle(call("foreground_current", Json::object())), CommandResult{Json(nullptr)});
  EXPECT_EQ(settle(call("foreground_start", Json::object())), CommandResult{Json(true)});
  // Starting a second time is no error and answers true again.
  EXPECT_EQ(settle(call("foreground_start", Json::object())), CommandResult{Json(true)});
  EXPECT_EQ(std::get<Json>(settle(call("foreground_current", Json::object())))["process"], "code");
  EXPECT_EQ(settle(call("foreground_stop", Json::object())), CommandResult{Json(true)});
  // Both stops were passed to the service, including the one made before any start.
  EXPECT_EQ(rig.foreground->stops, 2);
  // The extra parentheses are for the macro: braces do not protect commas, so without them the
  // preprocessor would split this into too many arguments.
  EXPECT_EQ(settle(call("tips_sync", Json::object())), CommandResult{(Json{{"descargados", 0}, {"fallos", 0}})});
}

}  // namespace
}  // namespace teko
