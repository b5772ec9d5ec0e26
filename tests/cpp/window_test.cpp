// The main window's life, the tray's menu, tooltip, picture and events, and the window commands.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/window.hpp"
#include "support/fake_facilities.hpp"

namespace teko {
namespace {

using testing::ShellRig;

TEST(Tray, MenuWithoutAndWithStatus) {
  EXPECT_EQ(build_tray_menu(std::nullopt),
            (TrayMenu{{"abrir", "Abrir Teko", true, false}, {"", "", true, true}, {"salir", "Salir", true, false}}));
  EXPECT_EQ(build_tray_menu("Grabando…"), (TrayMenu{{"estado", "Grabando…", false, false},
                                                    {"parar", "Parar grabación", true, false},
                                                    {"", "", true, true},
                                                    {"abrir", "Abrir Teko", true, false},
                                                    {"", "", true, true},
                                                    {"salir", "Salir", true, false}}));
}

IconImage solid(int w, int h) {
  IconImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) img.rgba[i] = 1, img.rgba[i + 1] = 2, img.rgba[i + 2] = 3, img.rgba[i + 3] = 4;
  return img;
}

std::array<std::uint8_t, 4> px(const IconImage& img, int x, int y) {
  const auto* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(Tray, StatusDotPixels) {
  constexpr std::array<std::uint8_t, 4> red{255, 59, 48, 255}, white{255, 255, 255, 255}, orig{1, 2, 3, 4};
  // 32×32: r = 7.04, centre (23.96, 23.96).
  auto a = draw_status_dot(solid(32, 32));
  EXPECT_EQ(px(a, 24, 24), red);
  EXPECT_EQ(px(a, 30, 23), red);     // distance 6.54
  EXPECT_EQ(px(a, 31, 23), white);   // distance 7.54: in the 1.5 px border
  EXPECT_EQ(px(a, 16, 23), white);   // distance 7.46
  EXPECT_EQ(px(a, 15, 23), white);   // distance 8.47, just inside r + 1.5
  EXPECT_EQ(px(a, 14, 23), orig);    // distance 9.47
  EXPECT_EQ(px(a, 23, 15), white);
  EXPECT_EQ(px(a, 23, 14), orig);
  EXPECT_EQ(px(a, 31, 31), orig);    // corner, distance 10.66
  EXPECT_EQ(px(a, 0, 0), orig);
  int reds = 0, whites = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      reds += px(a, x, y) == red;
      whites += px(a, x, y) == white;
    }
  EXPECT_EQ(reds, 156);
  EXPECT_EQ(whites, 70);
  // Non-square: r = 0.22 × 20 = 4.4, centre (34.6, 14.6).
  auto b = draw_status_dot(solid(40, 20));
  EXPECT_EQ(px(b, 34, 14), red);
  EXPECT_EQ(px(b, 34, 19), white);  // distance 4.91
  EXPECT_EQ(px(b, 29, 14), white);  // distance 5.1
  EXPECT_EQ(px(b, 28, 14), orig);   // distance 6.1
  // No pixels: nothing drawn.
  IconImage empty{0, 0, {}};
  EXPECT_EQ(draw_status_dot(empty), empty);
}

TEST(Tray, BuiltWithIdTooltipPlainMenuAndTheDefaultIcon) {
  ShellRig rig;
  auto shell = rig.started_shell();
  ASSERT_TRUE(rig.tray.present);
  EXPECT_EQ(rig.tray.tooltip, "Teko");
  EXPECT_EQ(rig.tray.menu, build_tray_menu(std::nullopt));
  ASSERT_TRUE(rig.tray.icon.has_value());
  EXPECT_EQ(rig.tray.icon->rgba, shell->context().window_icon_rgba);
}

TEST(Tray, StatusUpdatesRebuildTheMenuEachTimeAndTheDotOnce) {
  ShellRig rig;
  auto shell = rig.started_shell();
  const auto plain = *rig.tray.icon;
  for (const char* s : {"Empieza en 3…", "Empieza en 2…", "Empieza en 1…", "Grabando…"}) {
    std::thread([&] { shell->update_tray_status(std::string(s)); }).join();
  }
  EXPECT_EQ(rig.tray.menu_sets, 0);  // carried out on the main loop
  rig.loop.drain();
  EXPECT_EQ(rig.tray.menu_sets, 4);
  EXPECT_EQ(rig.tray.icon_sets, 1);
  EXPECT_EQ(rig.tray.tooltip, "Teko · Grabando…");
  EXPECT_EQ(rig.tray.menu.at(0), (TrayItem{"estado", "Grabando…", false, false}));
  ASSERT_TRUE(rig.tray.icon.has_value());
  EXPECT_EQ(*rig.tray.icon, draw_status_dot(plain));
  // The status ends: plain menu and picture again.
  shell->update_tray_status(std::nullopt);
  rig.loop.drain();
  EXPECT_EQ(rig.tray.menu_sets, 5);
  EXPECT_EQ(rig.tray.icon_sets, 2);
  EXPECT_EQ(*rig.tray.icon, plain);
  EXPECT_EQ(rig.tray.tooltip, "Teko");
  // Repeated updates without status change nothing but the tooltip.
  shell->update_tray_status(std::nullopt);
  shell->update_tray_status(std::nullopt);
  rig.loop.drain();
  EXPECT_EQ(rig.tray.menu_sets, 5);
  EXPECT_EQ(rig.tray.icon_sets, 2);
  EXPECT_EQ(rig.tray.tooltip_sets, 7);
}

TEST(Tray, StatusUpdateWithoutTrayDoesNothing) {
  ShellRig rig;
  auto shell = rig.make_shell();
  shell->update_tray_status(std::string("Grabando…"));
  EXPECT_EQ(rig.loop.pending(), 0);
}

TEST(Tray, MenuItems) {
  ShellRig rig;
  auto shell = rig.started_shell(true);
  rig.tray.on_menu("estado");
  rig.tray.on_menu("otro");
  EXPECT_FALSE(rig.window.exists());
  EXPECT_FALSE(shell->state().flags.quitting.load());
  // "parar" runs the recorder's stop action on a thread of its own and returns at once.
  rig.tray.on_menu("parar");
  EXPECT_EQ(rig.recorder->finishes.load(), 0);
  rig.tasks.run_all();
  EXPECT_EQ(rig.recorder->finishes.load(), 1);
  rig.tray.on_menu("abrir");
  EXPECT_TRUE(rig.window.exists());
  EXPECT_TRUE(rig.window.maximized);
  EXPECT_FALSE(rig.loop.quit_code.has_value());
}

TEST(Tray, IconClicksToggleTheWindow) {
  ShellRig rig;
  auto shell = rig.started_shell();
  ASSERT_EQ(rig.window.creates, 1);
  rig.tray.on_icon(TrayEvent::LeftClickDown);
  rig.tray.on_icon(TrayEvent::Enter);
  EXPECT_TRUE(rig.window.exists());
  rig.tray.on_icon(TrayEvent::LeftClickUp);
  EXPECT_FALSE(rig.window.exists());
  rig.tray.on_icon(TrayEvent::LeftClickUp);
  EXPECT_EQ(rig.window.creates, 2);
  EXPECT_TRUE(rig.window.maximized);
  rig.tray.on_icon(TrayEvent::DoubleClick);
  EXPECT_EQ(rig.window.creates, 2);
  EXPECT_TRUE(rig.window.exists());
  // A visibility query that fails counts as not visible: show.
  rig.window.query_fails = true;
  rig.tray.on_icon(TrayEvent::LeftClickUp);
  EXPECT_TRUE(rig.window.exists());
  EXPECT_TRUE(rig.notifier.shown.empty());
}

TEST(Window, WindowCreationFailureShowsNothing) {
  ShellRig rig;
  rig.window.fail_create = true;
  auto shell = rig.started_shell();
  ASSERT_NE(shell, nullptr);
  EXPECT_FALSE(rig.window.exists());
  EXPECT_TRUE(rig.window.ops.empty());
}

TEST(Window, CreatedFromTheContextSettings) {
  ShellRig rig;
  auto shell = rig.started_shell();
  ASSERT_TRUE(rig.window.config.has_value());
  const auto& c = *rig.window.config;
  EXPECT_EQ(c.title, "Teko - Panel de control Dalu V4");
  EXPECT_EQ(c.width, 1280);
  EXPECT_EQ(c.min_height, 700);
  EXPECT_FALSE(c.decorations);
  EXPECT_FALSE(c.visible);
}

TEST(Window, MaximiseToggleAndMinimise) {
  ShellRig rig;
  auto shell = rig.started_shell();
  rig.window.maximized = false;  // the user restored it to a smaller size
  rig.window.page_call("window_maximize", Json::object());
  EXPECT_TRUE(rig.window.maximized);
  rig.window.page_call("window_maximize", Json::object());
  EXPECT_FALSE(rig.window.maximized);
  rig.window.query_fails = true;  // the question fails: maximise
  rig.window.page_call("window_maximize", Json::object());
  EXPECT_TRUE(rig.window.maximized);
  auto r = rig.window.page_call("window_minimize", Json::object());
  EXPECT_EQ(*r, CommandResult{Json(nullptr)});
  EXPECT_TRUE(rig.window.minimized);
}

TEST(Window, MousePosition) {
  ShellRig rig;
  auto shell = rig.started_shell();
  rig.desktop.cursor = std::pair{-1200, 340};
  EXPECT_EQ(*rig.window.page_call("mouse_get_position", Json::object()), CommandResult{(Json{{"x", -1200}, {"y", 340}})});
  rig.desktop.cursor.reset();
  EXPECT_EQ(*rig.window.page_call("mouse_get_position", Json::object()), CommandResult{(Json{{"x", 0}, {"y", 0}})});
}

TEST(Window, HideStopsAnEditorCaptureAndClearsTheTrayStatus) {
  ShellRig rig;
  auto shell = rig.started_shell();
  shell->update_tray_status(std::string("Grabando en el editor…"));
  rig.loop.drain();
  ASSERT_EQ(rig.tray.menu.size(), 6u);
  rig.recorder->editor_capture = true;
  rig.tray.on_icon(TrayEvent::LeftClickUp);
  rig.tasks.run_all();
  rig.loop.drain();
  EXPECT_EQ(rig.recorder->capture_stops.load(), 1);
  EXPECT_FALSE(rig.recorder->editor_capture.load());
  EXPECT_EQ(rig.tray.menu, build_tray_menu(std::nullopt));
  EXPECT_EQ(*rig.tray.icon, (IconImage{kWindowIconSize, kWindowIconSize, shell->context().window_icon_rgba}));
  // Without a capture, a hide leaves the recorder alone.
  shell->show_main_window();
  rig.tray.on_icon(TrayEvent::LeftClickUp);
  rig.tasks.run_all();
  EXPECT_EQ(rig.recorder->capture_stops.load(), 1);
}

// The guard over the page's deaths, on a clock of the test's own: the third death within two minutes stops the
// reloads; deaths further apart do not add up; another try starts the count over.
TEST(PageReload, GuardCountsDeathsWithinTwoMinutes) {
  using namespace std::chrono_literals;
  const PageReloadGuard::Clock::time_point t0{};
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> deaths;
    std::vector<bool> reloads;
  };
  const Case cases[] = {
      {"three at once", {0s, 1s, 2s}, {true, true, false}},
      {"the third just inside two minutes", {0s, 60s, 119s}, {true, true, false}},
      {"spread out", {0s, 70s, 140s, 210s, 280s}, {true, true, true, true, true}},
      {"the first out of the span by then", {0s, 100s, 120s, 130s}, {true, true, true, false}},
      {"stopped stays stopped", {0s, 1s, 2s, 500s}, {true, true, false, false}},
  };
  for (const auto& c : cases) {
    PageReloadGuard guard;
    std::vector<bool> got;
    for (auto at : c.deaths) got.push_back(guard.allow_reload(t0 + at));
    EXPECT_EQ(got, c.reloads) << c.name;
  }
  PageReloadGuard guard;
  for (auto at : {0s, 1s, 2s}) guard.allow_reload(t0 + at);
  ASSERT_TRUE(guard.stopped());
  guard.reset();
  EXPECT_FALSE(guard.stopped());
  EXPECT_TRUE(guard.allow_reload(t0 + 3s));
  EXPECT_TRUE(guard.allow_reload(t0 + 4s));
  EXPECT_FALSE(guard.allow_reload(t0 + 5s));
}

Json take_notices(ShellRig& rig) {
  auto reply = rig.window.page_call("app_avisos", Json::object());
  if (!reply->has_value() || !(*reply)->ok()) return "sin respuesta";
  return (*reply)->value();
}

// The page's web process dies: the page is loaded again and the new page is told once; a page that keeps
// dying gives way to the message with "Reintentar", which loads it again and starts the count over.
TEST(PageReload, DeadPageIsLoadedAgainAndSaysSoOnceUntilItKeepsDying) {
  ShellRig rig;
  auto shell = rig.started_shell();
  ASSERT_TRUE(rig.window.callbacks.page_gone);
  EXPECT_EQ(take_notices(rig), Json::array());

  rig.window.callbacks.page_gone();
  EXPECT_EQ(rig.window.reloads, 1);
  EXPECT_EQ(take_notices(rig), Json::array({kPageReloadedNotice}));
  EXPECT_EQ(take_notices(rig), Json::array());
  rig.window.callbacks.page_gone();
  EXPECT_EQ(rig.window.reloads, 2);
  // The third death: no reload, the message with its button in the window, which stays.
  rig.window.callbacks.page_gone();
  EXPECT_EQ(rig.window.reloads, 2);
  ASSERT_TRUE(rig.window.stopped.has_value());
  EXPECT_EQ(*rig.window.stopped, (std::pair<std::string, std::string>{kPageStoppedText, "Reintentar"}));
  EXPECT_TRUE(rig.window.exists());
  // The message stands for the notice of the reloads: none is left for the page that comes after a retry.
  EXPECT_EQ(take_notices(rig), Json::array());

  ASSERT_TRUE(rig.window.retry);
  rig.window.retry();
  EXPECT_EQ(rig.window.reloads, 3);
  EXPECT_FALSE(rig.window.stopped.has_value());
  // The count started over: two more deaths are reloaded, and their page is told once.
  rig.window.callbacks.page_gone();
  rig.window.callbacks.page_gone();
  EXPECT_EQ(rig.window.reloads, 5);
  EXPECT_FALSE(rig.window.stopped.has_value());
  EXPECT_EQ(take_notices(rig), Json::array({kPageReloadedNotice}));
}

// Without a tray host and without a notification service, the notice of a minimising close waits for the page:
// it is handed over once, and a show tells a running page that it waits. Delivered as a notification, the page
// gets nothing.
TEST(PageNotice, UndeliveredNoTrayNoticeWaitsForThePage) {
  for (bool delivered : {false, true}) {
    ShellRig rig;
    rig.tray.host = false;
    rig.notifier.fail = !delivered;
    auto shell = rig.started_shell();
    rig.window.request_close();
    EXPECT_TRUE(rig.window.minimized);
    EXPECT_EQ(rig.notifier.shown.size(), 1u);
    rig.loop.drain();
    rig.window.delivered.clear();
    shell->show_main_window();
    rig.loop.drain();
    const bool told = std::any_of(rig.window.delivered.begin(), rig.window.delivered.end(),
                                  [](const auto& e) { return e.first == "app:aviso"; });
    EXPECT_EQ(told, !delivered);
    EXPECT_EQ(take_notices(rig), delivered ? Json::array() : Json::array({kNoTrayNoticeBody}));
    EXPECT_EQ(take_notices(rig), Json::array());
    // A later close neither notifies again nor leaves anything for the page.
    rig.window.request_close();
    EXPECT_EQ(rig.notifier.shown.size(), 1u);
    EXPECT_EQ(take_notices(rig), Json::array());
  }
}

}  // namespace
}  // namespace teko
