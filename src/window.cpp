#include "src/window.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace teko {

std::string tray_tooltip(const std::optional<std::string>& status) {
  return status ? std::string(kTrayTooltipPrefix) + *status : std::string(kTrayTooltip);
}

TrayMenu build_tray_menu(const std::optional<std::string>& status) {
  TrayMenu menu;
  if (status) {
    menu.push_back({"estado", *status, false, false});
    menu.push_back({"parar", "Parar grabación", true, false});
    menu.push_back({"", "", true, true});
  }
  menu.push_back({"abrir", "Abrir Teko", true, false});
  menu.push_back({"", "", true, true});
  menu.push_back({"salir", "Salir", true, false});
  return menu;
}

IconImage draw_status_dot(const IconImage& icon) {
  IconImage out = icon;
  const int w = icon.width, h = icon.height;
  if (w == 0 || h == 0) return out;
  if (out.rgba.size() < static_cast<std::size_t>(w) * h * 4) return out;
  const float r = 0.22f * static_cast<float>(std::min(w, h));
  const float cx = static_cast<float>(w) - r - 1.0f;
  const float cy = static_cast<float>(h) - r - 1.0f;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - cx;
      const float dy = static_cast<float>(y) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      std::uint8_t* p = &out.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      if (d <= r) {
        p[0] = 255, p[1] = 59, p[2] = 48, p[3] = 255;
      } else if (d <= r + 1.5f) {
        p[0] = 255, p[1] = 255, p[2] = 255, p[3] = 255;
      }
    }
  }
  return out;
}

std::optional<IconImage> Shell::default_icon() const {
  if (context_.window_icon_rgba.empty()) return std::nullopt;
  return IconImage{kWindowIconSize, kWindowIconSize, context_.window_icon_rgba};
}

// ------------------------------------------------------------------------------------------ window

void Shell::show_main_window() {
  if (fx_.loop->on_main_thread()) {
    show_main_window_now();
    return;
  }
  std::weak_ptr<Shell> weak = weak_from_this();
  fx_.loop->post([weak] {
    if (auto s = weak.lock()) s->show_main_window_now();
  });
}

void Shell::show_main_window_now() {
  WindowHost& w = *fx_.window;
  if (!w.exists()) {
    std::weak_ptr<Shell> weak = weak_from_this();
    WindowCallbacks cb;
    cb.close_requested = [weak] {
      auto s = weak.lock();
      return s ? s->on_close_requested() : true;
    };
    cb.destroyed = [weak] {
      // The last window is gone: the shell asks whether the application may end.
      if (auto s = weak.lock()) s->request_exit(0);
    };
    cb.invoke = [weak](PageCall call, ReplyFn reply) {
      if (auto s = weak.lock())
        s->on_page_call(std::move(call), std::move(reply));
      else
        reply(CommandError{"la aplicación se está cerrando"});
    };
    cb.page_gone = [weak] {
      if (auto s = weak.lock()) s->on_page_gone();
    };
    if (!w.create(context_.main_window, context_.window_icon_rgba, kWindowIconSize, std::move(cb))) return;
    // A new page: nothing of the old one's hand-over is waited for, and its web process starts with a clean
    // slate of deaths.
    outbox_.clear();
    reload_guard_.reset();
  }
  if (w.is_minimized().value_or(false)) w.unminimize();
  w.maximize();
  w.show();
  w.focus();
  // A page that is already up hears that something waits for it; a new one asks by itself once it is up.
  bool waiting;
  {
    std::lock_guard lock(page_notices_mutex_);
    waiting = !page_notices_.empty();
  }
  if (waiting) emit("app:aviso", nullptr);
}

void Shell::hide_main_window() {
  if (fx_.window->exists()) fx_.window->destroy();
  // With no interface left, an editor capture in progress is stopped and its events dropped.
  auto self = shared_from_this();
  bool started = fx_.tasks->start_thread([self] {
    auto& rec = *self->services_.recorder;
    if (rec.take_editor_capture_flag()) {
      rec.stop_capture();
      self->update_tray_status(std::nullopt);
    }
  });
  if (!started) {
    std::cerr << "[ventana] no se pudo arrancar un hilo\n";
    std::abort();
  }
}

void Shell::hide_to_tray_notice() {
  // With no tray on the desktop a hidden window could not be brought back by the user: it is minimised
  // instead, stays in the task bar, and the program goes on as it would in the tray.
  if (!fx_.tray->shown()) {
    if (fx_.window->exists()) fx_.window->minimize();
    if (state_.flags.no_tray_notice_shown.exchange(true)) return;
    std::cerr << "[ventana] el escritorio no muestra iconos de bandeja: la ventana se minimiza en lugar de ocultarse\n";
    // Without a notification service nobody would read it: the window says it once it is on screen again.
    if (Result<> shown = fx_.notifier->show(kNoTrayNoticeTitle, kNoTrayNoticeBody); !shown) {
      std::cerr << "[ventana] aviso no mostrado (" << shown.error() << "): lo dirá la ventana\n";
      tell_page_once(kNoTrayNoticeBody);
    }
    return;
  }
  hide_main_window();
  if (state_.flags.tray_notice_shown.exchange(true)) return;
  fx_.notifier->show(kTrayNoticeTitle, kTrayNoticeBody);  // a failure is not retried
}

void Shell::window_minimize() {
  if (fx_.window->exists()) fx_.window->minimize();
}

void Shell::window_maximize() {
  if (!fx_.window->exists()) return;
  if (fx_.window->is_maximized().value_or(false))
    fx_.window->unmaximize();
  else
    fx_.window->maximize();
}

Json Shell::mouse_get_position() {
  auto pos = fx_.desktop->cursor_position();
  if (!pos) return Json{{"x", 0}, {"y", 0}};
  return Json{{"x", pos->first}, {"y", pos->second}};
}

// ------------------------------------------------------------------------------------------ the page's notices

bool PageReloadGuard::allow_reload(Clock::time_point now) {
  if (stopped_) return false;
  deaths_.push_back(now);
  while (!deaths_.empty() && now - deaths_.front() >= kSpan) deaths_.pop_front();
  if (static_cast<int>(deaths_.size()) >= kDeaths) stopped_ = true;
  return !stopped_;
}

void PageReloadGuard::reset() {
  deaths_.clear();
  stopped_ = false;
}

void Shell::tell_page_once(const std::string& text) {
  std::lock_guard lock(page_notices_mutex_);
  if (std::find(page_notices_.begin(), page_notices_.end(), text) == page_notices_.end()) page_notices_.push_back(text);
}

Json Shell::take_page_notices() {
  std::lock_guard lock(page_notices_mutex_);
  Json out = Json::array();
  for (auto& text : page_notices_) out.push_back(std::move(text));
  page_notices_.clear();
  return out;
}

void Shell::on_page_gone() {
  // Nothing more reaches the dead page; the new one reads the state for itself, as after a show from the tray.
  outbox_.clear();
  if (reload_guard_.allow_reload(PageReloadGuard::Clock::now())) {
    std::cerr << "[ventana] el proceso de la página terminó: se vuelve a cargar\n";
    tell_page_once(kPageReloadedNotice);
    fx_.window->reload_page();
    return;
  }
  std::cerr << "[ventana] el proceso de la página terminó varias veces seguidas: no se vuelve a cargar\n";
  // The window's message says more than the notice of a reload, and no page is there to show it.
  {
    std::lock_guard lock(page_notices_mutex_);
    std::erase(page_notices_, std::string(kPageReloadedNotice));
  }
  std::weak_ptr<Shell> weak = weak_from_this();
  fx_.window->show_page_stopped(kPageStoppedText, kPageRetryButton, [weak] {
    if (auto s = weak.lock()) s->retry_page();
  });
}

void Shell::retry_page() {
  reload_guard_.reset();
  outbox_.clear();
  fx_.window->reload_page();
}

// ------------------------------------------------------------------------------------------ tray

Result<> Shell::build_tray() {
  TrayMenu menu = build_tray_menu(std::nullopt);
  std::weak_ptr<Shell> weak = weak_from_this();
  return fx_.tray->create(
      kTrayId, kTrayTooltip, menu, default_icon(),
      [weak](const std::string& id) {
        if (auto s = weak.lock()) s->on_tray_menu_event(id);
      },
      [weak](TrayEvent e) {
        if (auto s = weak.lock()) s->on_tray_icon_event(e);
      });
}

bool Shell::main_window_exists() { return fx_.window->exists(); }

void Shell::update_tray_status(const std::optional<std::string>& status) {
  if (!fx_.tray->exists()) return;
  bool changed;
  {
    std::lock_guard lock(tray_status_mutex_);
    changed = status.has_value() != tray_status_shown_;
    tray_status_shown_ = status.has_value();
  }
  std::optional<TrayMenu> menu;
  if (status || changed) menu = build_tray_menu(status);
  std::optional<std::optional<IconImage>> picture;
  if (changed) {
    auto plain = default_icon();
    if (status && plain)
      picture = draw_status_dot(*plain);
    else
      picture = plain;
  }
  // The tray is changed on the main thread, in the order of the updates.
  std::weak_ptr<Shell> weak = weak_from_this();
  fx_.loop->post([weak, tooltip = tray_tooltip(status), menu = std::move(menu), picture = std::move(picture)] {
    auto s = weak.lock();
    if (!s) return;
    TrayHost& tray = *s->fx_.tray;
    tray.set_tooltip(tooltip);
    if (menu) tray.set_menu(*menu);  // a failure keeps the old menu
    if (picture) tray.set_icon(*picture);
  });
}

void Shell::on_tray_menu_event(const std::string& id) {
  if (id == "abrir") {
    show_main_window_now();
  } else if (id == "parar") {
    auto self = shared_from_this();
    if (!fx_.tasks->start_thread([self] { self->services_.recorder->finish_recording(self); })) {
      std::cerr << "[bandeja] no se pudo arrancar un hilo\n";
      std::abort();
    }
  } else if (id == "salir") {
    state_.flags.quitting.store(true);
    request_exit(0);
  }
}

void Shell::on_tray_icon_event(TrayEvent event) {
  switch (event) {
    case TrayEvent::LeftClickUp:
      if (fx_.window->exists() && fx_.window->is_visible().value_or(false))
        hide_main_window();
      else
        show_main_window_now();
      break;
    case TrayEvent::DoubleClick:
      show_main_window_now();
      break;
    default:
      break;
  }
}

}  // namespace teko
