/*
 * Pins the values and lookups that the application context exposes: fixed settings, the command
 * table, the permission check, the drawn icon and the embedded pages. Each test calls the
 * functions directly and shares no fixture, so the tests can run in any order. Expected values are
 * mostly literals, so a deliberate change to a setting or to the command table has to be repeated
 * here.
 */
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "teko/version.hpp"

namespace teko {
namespace {

TEST(AppContext, FixedSettings) {
  auto c = build_app_context();
  EXPECT_EQ(c.product_name, "Teko");
  EXPECT_EQ(c.version, "1.2.5");
  EXPECT_EQ(c.version, kVersion);
  EXPECT_EQ(c.identifier, "com.dalu.gui");
  const auto& w = c.main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Teko - Panel de control Dalu V4");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 820);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 700);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(w.background, (std::array<std::uint8_t, 4>{10, 10, 15, 255}));
  EXPECT_EQ(c.package.package_name, "dalu-app");
  EXPECT_EQ(c.package.version, "1.2.5");
  EXPECT_EQ(c.updater.install_mode, "passive");
  // ASSERT rather than EXPECT, because the lines below index both entries and must not run on a
  // shorter list.
  ASSERT_EQ(c.updater.endpoints.size(), 2u);
  EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.updater.endpoints[0].ends_with("/descargas/latest.json"));
  EXPECT_TRUE(c.updater.endpoints[1].ends_with("/releases/latest/download/latest.json"));
  EXPECT_EQ(c.updater.public_key.size(), 152u);
}

TEST(AppContext, CommandTableHas57NamesWith13OnThePoolAndPluginReadsOnTheirOwn) {
  auto cmds = app_commands();
  EXPECT_EQ(cmds.size(), 57u);
  int async = 0;
  // The comparison yields 0 or 1, so the sum counts the Async entries; Deferred ones are left out.
  for (const auto& c : cmds) async += c.kind == CommandKind::Async;
  EXPECT_EQ(async, 13);
  EXPECT_EQ(find_command("plugins_read")->kind, CommandKind::Deferred);
  EXPECT_EQ(event_names().size(), 14u);
}

TEST(AppContext, PermissionDecision) {
  // The rows vary the accepted first one: a capital letter, a trailing space, a foreign window or
  // own set to false is each enough to refuse config_get.
  struct Case {
    const char* window;
    bool own;
    const char* cmd;
    bool allowed;
  } cases[] = {
      {"main", true, "config_get", true},
      {"main", true, "dialog_pick_app_or_file", true},
      {"main", true, "Config_get", false},
      {"main", true, "config_get ", false},
      {"main", true, "window_set_position", false},
      {"main", true, "", false},
      {"main", false, "config_get", false},
      {"otra", true, "config_get", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(command_permitted(c.window, c.own, c.cmd), c.allowed) << c.window << " " << c.cmd;
}

TEST(AppContext, WindowIconIsTheLogo) {
  auto px = draw_window_icon();
  ASSERT_EQ(px.size(), 4096u);
  // Pixels are stored row by row, four bytes each with alpha last: (15, 17) starts at byte (17 *
  // 32 + 15) * 4 = 2236.
  auto at = [&](int x, int y) { return &px[(y * 32 + x) * 4]; };
  EXPECT_EQ(at(0, 0)[3], 0) << "rounded corner is transparent";
  EXPECT_EQ(at(15, 17)[3], 255);
  EXPECT_LT(at(15, 17)[0], 60) << "centre of the ring is the dark square";
  EXPECT_GT(at(15, 9)[0], 200) << "the ring is white";
  EXPECT_EQ(at(24, 8)[0], 0);
  EXPECT_GT(at(24, 8)[2], 200) << "the dot is cyan";
}

TEST(AppContext, EmbeddedInterfaceIsServedDecompressed) {
  const auto* index = find_asset("/");
  ASSERT_NE(index, nullptr);
  EXPECT_STREQ(index->path, "index.html");
  auto html = asset_bytes(*index);
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("Content-Security-Policy"), std::string::npos);
  // Workers come only from the page's own files, never from a blob: made at run time.
  const auto worker = html->find("worker-src ");
  ASSERT_NE(worker, std::string::npos);
  // Cuts the directive out up to its semicolon and compares it whole, so one extra source would
  // fail the test.
  EXPECT_EQ(html->substr(worker, html->find(';', worker) - worker), "worker-src 'self'");
  ASSERT_NE(find_asset("main.js"), nullptr);
  EXPECT_EQ(find_asset("../etc/passwd"), nullptr);
  EXPECT_EQ(find_asset("nada.js"), nullptr);
}

}  // namespace
}  // namespace teko
