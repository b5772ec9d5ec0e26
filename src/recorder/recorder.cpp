/*
 * Runs the macro recorder: quick recordings, the editor's capture, playback of recordings and the
 * global hotkey. A quick recording moves through quick_recorder_step from idle, by way of an
 * optional countdown, to recording; when it finishes, the captured events become steps saved in
 * the configuration. That function decides under phase_lock_ and acts after releasing it, so slow
 * work does not hold the phase. The editor and the quick recorder share one input capture, and the
 * editor_capture flag tells whose it is. One playback session is current at a time, and starting
 * another tells the previous one to stop.
 */
#include "src/recorder/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>

#include "core/config.hpp"
#include "core/macro_doc.hpp"
#include "core/macro_sets.hpp"
#include "core/pasos_grabados.hpp"
#include "src/sequences/player.hpp"
#include "src/sequences/trigger.hpp"

namespace teko {

namespace {

using namespace std::chrono_literals;

// Bounds both the start of the hotkey thread and the wait for its answer in set_hotkey.
constexpr auto kHotkeyAnswerWait = 2000ms;

const char* phase_text(QuickPhase p) {
  switch (p) {
    case QuickPhase::Wait: return "wait";
    case QuickPhase::Recording: return "recording";
    default: return "idle";
  }
}

// `keyboard`'s macro set in `doc` (the top level when it owns it or none is named), when it has a list.
Json* macro_set(Json& doc, const std::optional<std::string>& keyboard) {
  if (!doc.is_object()) return nullptr;
  Json* set = &doc;
  // If the preferred keyboard is "k1", asking for "k1" or for none gives the top level, and "k2"
  // gives porTeclado.k2. The pointer returned leads into doc and shares its lifetime.
  if (keyboard && preferred_keyboard(doc) != keyboard) {
    auto pt = doc.find("porTeclado");
    if (pt == doc.end() || !pt->is_object()) return nullptr;
    auto member = pt->find(*keyboard);
    if (member == pt->end() || !member->is_object()) return nullptr;
    set = &*member;
  }
  auto m = set->find("macros");
  if (m == set->end() || !m->is_array()) return nullptr;
  return set;
}

// A change of a set's list is saved together with the mark that the keyboard's macro store lacks it, so no
// save leaves a list the store has not received without saying so.
void mark_store_behind(Json& set) {
  Json& store = set["macroStore"];
  // Other members of an existing macroStore are kept; a value that is not an object is replaced.
  if (!store.is_object()) store = Json::object();
  store["pending"] = true;
}

// Loads the configuration, lets change modify the entry with this id, and saves. The lock spans
// all three, so an edit made elsewhere under it cannot be overwritten by an older copy. A false
// return means the set or the id was not found, or the save failed; the change then exists only in
// the discarded doc.
template <class Fn>
bool edit_macro(std::uint32_t id, const std::optional<std::string>& keyboard, Fn&& change) {
  std::lock_guard lock(config_lock());
  Json doc = config_load();
  Json* set = macro_set(doc, keyboard);
  if (!set) return false;
  Json* list = &(*set)["macros"];
  Json* entry = nullptr;
  for (auto& e : *list) {
    if (!e.is_object()) continue;
    auto it = e.find("id");
    if (it == e.end()) continue;
    // The comparison is made before any narrowing, so a stored id of 4294967297 does not match 1.
    // The first match is the one edited.
    if (auto v = json_uint(*it); v && *v == id) {
      entry = &e;
      break;
    }
  }
  if (!entry) return false;
  change(*entry);
  mark_store_behind(*set);
  auto err = config_save(doc);
  if (!err.empty()) {
    std::cerr << "[config] no se pudo guardar: " << err << "\n";
    return false;
  }
  return true;
}

}  // namespace

bool store_macro_actions(std::uint32_t id, const Json& steps, const std::optional<std::string>& keyboard) {
  return edit_macro(id, keyboard, [&steps](Json& e) {
    e["actions"] = steps;
    // play_recorded_macro falls back to "events" when "actions" is empty, so old events left here
    // could play in place of the new steps.
    e["events"] = Json::array();
  });
}

bool set_macro_events(std::uint32_t id, const Json& events, const std::optional<std::string>& keyboard) {
  // Steps already in "actions" stay, and playback prefers them to these events.
  return edit_macro(id, keyboard, [&events](Json& e) { e["events"] = events; });
}

bool is_key_release_line(const std::string& line) {
  if (line.size() < 7 || line.compare(0, 7, "KEY_EV:") != 0) return false;
  std::vector<std::string> fields;
  std::size_t start = 7;
  // Empty fields are kept: "KEY_EV:5:0" gives "5" and "0", "KEY_EV::0" gives an empty field and
  // "0", and both count as a release. "KEY_EV:" gives one empty field and does not.
  while (true) {
    auto colon = line.find(':', start);
    fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // The state is the field after the key ("KEY_EV:5:0", and "KEY_EV:5:0:<us>" with the device's clock), or
  // the only field of a line without a key ("KEY_EV:0").
  if (fields.size() == 1) return fields[0] == "0";
  return (fields.size() == 2 || fields.size() == 3) && fields[1] == "0";
}

Recorder::Recorder(RecorderDeps deps) : deps_(std::move(deps)), capture_(deps_.capture) {}

// Playback and toggle read env_ without a lock, and play_recording dereferences it, so it has to
// be set before they are used.
void Recorder::set_sequences(std::shared_ptr<const SequenceEnv> env) { env_ = std::move(env); }

AppHandle Recorder::app() {
  std::lock_guard lock(app_lock_);
  return app_;
}

bool Recorder::spawn(std::function<void()> body) {
  // On a false return the body will not run, so a caller that has set up state for it must undo
  // that, as play_recorded_macro does.
  auto r = deps_.start_thread(std::move(body));
  if (!r) std::cerr << "[grabadora] no se pudo arrancar un hilo: " << r.error() << "\n";
  return r.ok();
}

void Recorder::store_app_handle(AppHandle app) {
  {
    std::lock_guard lock(app_lock_);
    // The first handle stays, which matches the capture keeping its first stop action.
    if (app_) return;
    app_ = app;
  }
  // The recorder owns the capture and the capture owns this action, so a strong pointer would form
  // a cycle that keeps both alive. The recorder itself must be held by a shared_ptr for this to
  // work.
  std::weak_ptr<Recorder> weak = weak_from_this();
  capture_->set_stop_action([weak, app] {
    auto self = weak.lock();
    if (!self) return;
    // A new thread is needed because finish_recording can reach stop_capture, which waits for the
    // source thread that runs this action.
    self->spawn([self, app] { self->finish_recording(app); });
  });
}

// ------------------------------------------------------------------------------------------ state report

void Recorder::emit_recorder_state(const AppHandle& app, std::uint32_t id, const char* phase,
                                   std::optional<std::uint32_t> left) {
  if (!app) return;
  app->emit("recorder:state", Json{{"id", id}, {"phase", phase}, {"left", left ? Json(*left) : Json(nullptr)}});
  // The tray shows text for "recording" and for a "wait" with its seconds; the other phases, such
  // as "saved" or "empty", clear it.
  std::string p = phase;
  if (p == "recording")
    app->update_tray_status(std::string("Grabando…"));
  else if (p == "wait" && left)
    app->update_tray_status("Empieza en " + std::to_string(*left) + "…");
  else
    app->update_tray_status(std::nullopt);
}

// ------------------------------------------------------------------------------------------ phase machine

QuickRecorderPhase Recorder::recorder_phase() {
  std::lock_guard lock(phase_lock_);
  return phase_;
}

void Recorder::reset_phase() {
  {
    std::lock_guard lock(phase_lock_);
    phase_.phase = QuickPhase::Idle;
  }
  // Makes the tick of a countdown still sleeping stale; run_countdown compares this number when it
  // wakes.
  generation_.fetch_add(1);
}

void Recorder::quick_recorder_step(AppHandle app, RecorderInput in) {
  Action action = Action::None;
  std::uint32_t id = 0, left = 0;
  {
    // Only the transition happens under the lock. id and left are copied out because another
    // thread may move the phase once it is released, and run_begin and run_finish take phase_lock_
    // themselves.
    std::lock_guard lock(phase_lock_);
    auto& p = phase_;
    using K = RecorderInput::Kind;
    switch (p.phase) {
      case QuickPhase::Idle:
        // From idle only a press starts something; a late tick or a stop is ignored.
        if (in.kind == K::Press) {
          p.id = in.id;
          if (in.countdown > 0) {
            p.phase = QuickPhase::Wait;
            p.left = in.countdown;
            action = Action::Countdown;
          } else {
            p.phase = QuickPhase::Recording;
            p.left = 0;
            action = Action::Begin;
          }
        }
        break;
      case QuickPhase::Wait:
        if (in.kind == K::Tick) {
          // A countdown of 3 reports 3, 2 and 1, and the tick that finds 1 begins the recording,
          // so there are three sleeps of a second.
          if (p.left <= 1) {
            p.phase = QuickPhase::Recording;
            action = Action::Begin;
          } else {
            p.left -= 1;
            action = Action::Countdown;
          }
        } else {
          // Another press during the countdown cancels it, just as a stop does.
          p.phase = QuickPhase::Idle;
          action = Action::Cancel;
        }
        break;
      case QuickPhase::Recording:
        // Both a press and a stop finish the recording. The id of the press is not looked at: the
        // result goes to the macro that started it.
        if (in.kind != K::Tick) {
          p.phase = QuickPhase::Idle;
          action = Action::Finish;
        }
        break;
    }
    id = p.id;
    left = p.left;
  }
  switch (action) {
    case Action::Countdown: run_countdown(app, id, left); break;
    case Action::Begin: run_begin(app, id); break;
    case Action::Cancel:
      // The countdown thread may still be asleep, and its tick must not act on a later countdown.
      generation_.fetch_add(1);
      emit_recorder_state(app, id, "idle");
      break;
    case Action::Finish: run_finish(app, id); break;
    case Action::None: break;
  }
}

void Recorder::run_countdown(const AppHandle& app, std::uint32_t id, std::uint32_t left) {
  emit_recorder_state(app, id, "wait", left);
  // fetch_add returns the old value, hence the + 1. From generation 4 this countdown gets 5; if a
  // cancel makes it 6 during the sleep, the thread wakes, sees 6 and sends no tick. Otherwise the
  // tick leads to the next step, which starts a new thread with its own number.
  std::uint32_t g = generation_.fetch_add(1) + 1;
  auto self = shared_from_this();
  spawn([self, app, g] {
    self->deps_.sleep(1000ms);
    if (self->generation_.load() == g) self->quick_recorder_step(app, RecorderInput::tick());
  });
}

void Recorder::run_begin(const AppHandle& app, std::uint32_t id) {
  // The configuration is read and written outside the recorder's locks.
  Json doc = config_load();
  auto settings = recorder_settings(doc);
  {
    // capture_start takes the same lock, so checking for a running capture and starting one form a
    // single step, and the editor and the quick recorder cannot both pass the check.
    std::lock_guard order(begin_lock_);
    if (capture_->capture_active()) {
      {
        std::lock_guard lock(phase_lock_);
        // The running capture belongs to someone else, so it is left alone and this recording goes
        // back to idle.
        phase_.phase = QuickPhase::Idle;
      }
      emit_recorder_state(app, id, "idle");
      return;
    }
    {
      std::lock_guard lock(phase_lock_);
      // Remembers whose macro set was at the top level at the start. If the preferred keyboard
      // changes during the recording, run_finish still finds that set under porTeclado.
      recording_set_ = preferred_keyboard(doc);
    }
    capture_->start_capture();
    // Must follow start_capture, which resets the stop key to none. The mask keeps the modifier
    // byte and the usage byte: 0x30129 becomes 0x0129.
    if (settings.tecla_parada) capture_->set_stop_key(static_cast<std::int32_t>(*settings.tecla_parada & 0xFFFF));
  }
  // Written only when it changes, and after begin_lock_ is released.
  if (settings.ultima != id) config_update(Json{{"grabadora", {{"ultima", id}}}});
  emit_recorder_state(app, id, "recording");
}

void Recorder::run_finish(const AppHandle& app, std::uint32_t id) {
  std::optional<std::string> set;
  {
    std::lock_guard lock(phase_lock_);
    set = recording_set_;
  }
  // Waits for the source thread to end, up to its bound.
  auto captured = capture_->stop_capture();
  StepOptions options;
  options.delay = DelayMode::Real;
  Json steps = events_to_steps(clean_events(captured.events), options);
  // A recording without steps leaves the stored macro as it was.
  if (steps.empty()) {
    emit_recorder_state(app, id, "empty");
    return;
  }
  if (store_macro_actions(id, steps, set)) {
    emit_recorder_state(app, id, "saved");
  } else {
    std::cerr << "[grabadora] la grabación no se guardó: la macro " << id << " ya no existe o no se pudo escribir\n";
    // Reported as "idle" and not "saved", so the interface leaves the recording state without
    // taking the macro as changed.
    emit_recorder_state(app, id, "idle");
  }
}

void Recorder::on_recorder_hotkey(AppHandle app) {
  if (recorder_phase().phase != QuickPhase::Idle) {
    // The step reads the id and the countdown only when idle, so zeros do here: the press cancels
    // a countdown or finishes a recording.
    quick_recorder_step(app, RecorderInput::press(0, 0));
    return;
  }
  if (capture_->capture_active()) {
    // With the quick recorder idle, the editor is normally the one capturing. It learns of the
    // request through the "stop" field of capture_peek.
    capture_->capture_stop_requested.store(true);
    return;
  }
  auto [id, countdown] = ensure_quick_recording_macro();
  // Silent, so the end of this playback does not send an "idle" over the states of the recording
  // about to start.
  if (auto playing = current_session_id(); playing && *playing == id) request_session_stop(true);
  quick_recorder_step(app, RecorderInput::press(id, countdown));
}

// Stops what is being recorded and tells whether there was anything to stop. A quick recording is
// finished and saved, or its countdown cancelled; an editor capture is ended by the editor itself
// while its window exists.
bool Recorder::finish_recording(AppHandle app) {
  if (recorder_phase().phase != QuickPhase::Idle) {
    quick_recorder_step(app, RecorderInput::stop());
    return true;
  }
  if (capture_->capture_active() && capture_->editor_capture.load()) {
    if (app && app->main_window_exists()) {
      capture_->capture_stop_requested.store(true);
    } else if (capture_->editor_capture.exchange(false)) {
      capture_->stop_capture();
      if (app) app->update_tray_status(std::nullopt);
    }
    return true;
  }
  return false;
}

std::pair<std::uint32_t, std::uint32_t> Recorder::ensure_quick_recording_macro() {
  // Held from the load to the save, so the id chosen below cannot be taken by another edit made
  // under the lock.
  std::lock_guard lock(config_lock());
  Json doc = config_load();
  auto settings = recorder_settings(doc);
  std::uint32_t countdown = settings.cuenta_atras;
  auto list = doc.find("macros");
  // Without a macro list nothing is created, and id 0 is returned.
  if (list == doc.end() || !list->is_array()) return {0, countdown};
  auto is_recording = [&](std::uint32_t id) {
    const Json* e = find_macro_entry(*list, id);
    return e && e->is_object() && macro_kind(*e) == MacroKind::Recording;
  };
  // The macro set for the hotkey comes first, then the last one recorded, then the first recording
  // with the quick recorder's name; a new one is added when none of them fits. An id whose macro
  // was deleted or is of another kind is passed over.
  for (auto cand : {settings.macro_atajo, settings.ultima})
    if (cand && is_recording(*cand)) return {*cand, countdown};
  for (const auto& e : *list) {
    if (!e.is_object() || macro_kind(e) != MacroKind::Recording) continue;
    auto name = e.find("name");
    if (name == e.end() || !name->is_string() || *name != kQuickRecordingName) continue;
    if (auto v = json_uint(e.value("id", Json())); v) return {static_cast<std::uint32_t>(*v), countdown};
    break;
  }
  // The new macro gets the lowest free id from 1 up: with 1, 2 and 4 in use it is 3.
  std::set<std::uint64_t> used;
  for (const auto& e : *list)
    if (e.is_object())
      if (auto v = json_uint(e.value("id", Json()))) used.insert(*v);
  std::uint32_t id = 1;
  while (used.count(id)) ++id;
  list->push_back(Json{{"id", id},
                       {"kind", "recording"},
                       {"name", kQuickRecordingName},
                       {"mode", "once"},
                       {"keyMode", "record"},
                       {"actions", Json::array()},
                       {"events", Json::array()}});
  mark_store_behind(doc);
  auto err = config_save(doc);
  if (!err.empty()) std::cerr << "[config] no se pudo guardar: " << err << "\n";
  return {id, countdown};
}

// ------------------------------------------------------------------------------------------ sessions

void Recorder::begin_playback_session(std::shared_ptr<RecorderSession> s) {
  std::lock_guard lock(session_lock_);
  // The older session is only told to stop. Its thread may run a little longer and later calls
  // end_playback_session, which must then leave the new session alone.
  if (current_) current_->stop.store(true);
  current_ = std::move(s);
  capture_->playback_active.store(true);
}

void Recorder::end_playback_session(const AppHandle& app, const std::shared_ptr<RecorderSession>& s) {
  bool emit = false;
  {
    std::lock_guard lock(session_lock_);
    // If s is still current, playback is over. If another session has taken its place,
    // playback_active stays set for that one, and "idle" is reported only when the ids differ: for
    // the same macro it would hide the "playing" of the new session.
    if (current_ == s) {
      current_.reset();
      capture_->playback_active.store(false);
      emit = true;
    } else if (current_) {
      emit = current_->id != s->id;
    } else {
      emit = true;
    }
  }
  if (emit && !s->silent.load()) emit_recorder_state(app, s->id, "idle");
}

void Recorder::request_session_stop(bool silent) {
  std::lock_guard lock(session_lock_);
  if (!current_) return;
  // Stored before stop, because the playback thread may end as soon as it sees stop and then reads
  // silent.
  current_->silent.store(silent);
  current_->stop.store(true);
}

std::optional<std::uint32_t> Recorder::current_session_id() {
  std::lock_guard lock(session_lock_);
  if (!current_) return std::nullopt;
  return current_->id;
}

void Recorder::on_key_release_line(const std::string& line) {
  if (!is_key_release_line(line)) return;
  {
    std::lock_guard lock(session_lock_);
    // Only the mode is checked here, not which key was released. The block ends before
    // request_session_stop, which takes session_lock_ again.
    if (!current_ || current_->mode != "hold") return;
  }
  request_session_stop(false);
}

// Plays the steps of a macro or, without steps, its raw events, on a thread of its own. False
// means there was nothing to play, which on_recording_key takes as the cue to record. A thread
// that could not start still gives true.
bool Recorder::play_recorded_macro(AppHandle app, std::uint32_t id, const Json& macro) {
  auto session = std::make_shared<RecorderSession>();
  auto mode = macro.find("mode");
  session->mode = mode != macro.end() && mode->is_string() ? mode->get<std::string>() : "once";
  session->id = id;
  auto actions = macro.find("actions");
  if (actions != macro.end() && actions->is_array() && !actions->empty()) {
    Json doc = config_load();
    // The thread works on this copy of the list and on a copy of macro, so edits saved during
    // playback do not reach it.
    Json macros = doc.contains("macros") && doc["macros"].is_array() ? doc["macros"] : Json::array();
    begin_playback_session(session);
    emit_recorder_state(app, id, "playing");
    auto self = shared_from_this();
    auto env = env_;
    bool started = spawn([self, env, app, macros = std::move(macros), macro, session] {
      // sequence_repeat_thread_entry
      do {
        // The steps run at least once. The stop flag is handed down as well, so a stop can take
        // effect inside a run and not just between two repeats.
        if (env) run_actions(*env, app, macro, macros, &session->stop);
      } while (!session->stop.load() && session->repeats() && !(env && env->abort && env->abort->load()));
      self->end_playback_session(app, session);
    });
    // The body that would end the session will not run, so without this the session would stay
    // current and playback_active would stay set.
    if (!started) end_playback_session(app, session);
    return true;
  }
  auto events = parse_events(macro.value("events", Json()));
  if (events.empty()) return false;
  double speed = 3.0;
  // A missing, non-numeric, zero or negative speed leaves the default of 3.
  if (auto s = macro.find("speed"); s != macro.end() && s->is_number() && s->get<double>() > 0) speed = s->get<double>();
  emit_recorder_state(app, id, "playing");
  begin_playback_session(session);
  auto self = shared_from_this();
  bool started = spawn([self, app, session, events = std::move(events), speed]() mutable {
    self->play_recording(app, session, std::move(events), speed);
  });
  if (!started) end_playback_session(app, session);
  return true;
}

void Recorder::play_recording(AppHandle app, std::shared_ptr<RecorderSession> session, std::vector<Evento> events,
                              double speed) {
  double s = speed > 0 ? speed : 1.0;
  std::vector<std::uint32_t> keys, buttons;
  auto& clock = *env_->clock;
  auto& input = *env_->input;
  bool stopped = false;
  auto send = [&input](const InputRecord& r) { input.send(std::span<const InputRecord>(&r, 1)); };
  while (!stopped) {
    // Times are measured from the start of the pass and not from the previous event, so small
    // delays do not add up.
    auto start = clock.now();
    for (const auto& e : events) {
      if (session->stop.load()) {
        stopped = true;
        break;
      }
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
      // An event at 500 ms with speed 2 is due at 250 ms; if 100 ms have passed, 150 remain. A
      // late event gives a negative number and is sent at once.
      double due = static_cast<double>(e.t) / s - static_cast<double>(elapsed);
      if (due > 0) {
        auto wait = static_cast<long long>(std::ceil(due));
        while (wait > 0) {
          if (session->stop.load()) break;
          // Sleeping in slices of at most 10 ms lets a stop take effect during a long pause.
          auto slice = std::min<long long>(wait, 10);
          clock.sleep_for(std::chrono::milliseconds(slice));
          wait -= slice;
        }
        if (session->stop.load()) {
          stopped = true;
          break;
        }
      }
      switch (e.kind) {
        case Evento::Kind::TeclaAbajo:
        case Evento::Kind::TeclaArriba: {
          bool up = e.kind == Evento::Kind::TeclaArriba;
          // keys holds what is down at this moment, each code once even when auto-repeats were
          // recorded, so release_held_inputs sends one release per key. The repeats themselves are
          // still sent.
          if (up)
            keys.erase(std::remove(keys.begin(), keys.end(), e.code), keys.end());
          else if (std::find(keys.begin(), keys.end(), e.code) == keys.end())
            keys.push_back(e.code);
          if (auto vk = code_to_vk(e.code)) send(InputRecord::key(*vk, up));
          break;
        }
        case Evento::Kind::BotonAbajo:
        case Evento::Kind::BotonArriba: {
          bool down = e.kind == Evento::Kind::BotonAbajo;
          if (!down)
            buttons.erase(std::remove(buttons.begin(), buttons.end(), e.code), buttons.end());
          else if (std::find(buttons.begin(), buttons.end(), e.code) == buttons.end())
            buttons.push_back(e.code);
          std::uint32_t flag = 0;
          if (e.code == 1) flag = down ? kMouseLeftDown : kMouseLeftUp;
          if (e.code == 2) flag = down ? kMouseRightDown : kMouseRightUp;
          if (e.code == 3) flag = down ? kMouseMiddleDown : kMouseMiddleUp;
          // A button other than 1, 2 and 3 is not played, and the pointer does not move for it
          // either.
          if (!flag) break;
          // The pointer moves first so that the click lands where it was recorded.
          input.set_cursor_pos(e.x, e.y);
          send(InputRecord::mouse(flag));
          break;
        }
        case Evento::Kind::Rueda: {
          // A recorded count is negative away from the user and the delta sent has the opposite
          // sign: -2 becomes +2 * kWheelDelta. A count of 0 plays as one notch.
          std::int32_t r = e.r == 0 ? 1 : e.r;
          send(InputRecord::mouse(e.d == 4 ? kMouseHWheel : kMouseWheel, 0, 0, -kWheelDelta * r));
          break;
        }
        case Evento::Kind::Mover:
          input.set_cursor_pos(e.x, e.y);
          break;
      }
    }
    if (stopped || session->stop.load() || !session->repeats()) break;
  }
  // Both a finished and a stopped playback come through here. After a stop between a press and its
  // release, the key or button would otherwise stay down on the desktop. It runs before the
  // session ends, while playback_active still keeps these releases out of a running capture.
  release_held_inputs(keys, buttons);
  end_playback_session(app, session);
}

void Recorder::release_held_inputs(std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& buttons) {
  auto& input = *env_->input;
  for (auto code : keys)
    if (auto vk = code_to_vk(code)) {
      auto r = InputRecord::key(*vk, true);
      input.send(std::span<const InputRecord>(&r, 1));
    }
  for (auto b : buttons) {
    std::uint32_t flag = b == 1 ? kMouseLeftUp : b == 2 ? kMouseRightUp : b == 3 ? kMouseMiddleUp : 0;
    if (!flag) continue;
    auto r = InputRecord::mouse(flag);
    input.send(std::span<const InputRecord>(&r, 1));
  }
  keys.clear();
  buttons.clear();
}

// ------------------------------------------------------------------------------------------ recording keys

void Recorder::on_recording_key(AppHandle app, std::uint32_t id, const Json& macro) {
  // While a quick recording is under way, a recording key cancels or finishes it, even when the
  // key belongs to another macro.
  if (recorder_phase().phase != QuickPhase::Idle) {
    quick_recorder_step(app, RecorderInput::press(id, 0));
    return;
  }
  if (capture_->capture_active()) {
    std::cerr << "[grabadora] la tecla " << id << " no hace nada mientras graba el editor de macros\n";
    return;
  }
  // A second press of the key that is playing stops it. The stop is not silent, so the interface
  // gets its "idle".
  if (auto playing = current_session_id(); playing && *playing == id) {
    request_session_stop(false);
    return;
  }
  auto key_mode = macro.find("keyMode");
  bool record_mode = key_mode != macro.end() && key_mode->is_string() && *key_mode == "record";
  // A macro in record mode is not played by its own key; on_recording_reset_key plays it instead.
  // In the other modes an empty macro falls through to the recording below, so the first press
  // records and later ones play.
  if (!record_mode && play_recorded_macro(app, id, macro)) return;
  auto settings = recorder_settings(config_load());
  quick_recorder_step(app, RecorderInput::press(id, settings.cuenta_atras));
}

void Recorder::on_recording_reset_key(AppHandle app, const Json& macro) {
  auto target_it = macro.find("target");
  std::optional<std::uint64_t> target;
  if (target_it != macro.end()) target = json_uint(*target_it);
  if (!target) {
    std::cerr << "[grabadora] una tecla de borrado sin «target» no sabe qué borrar\n";
    return;
  }
  auto id = static_cast<std::uint32_t>(*target);
  Json doc = config_load();
  Json entry;
  if (doc.contains("macros") && doc["macros"].is_array())
    if (const Json* e = find_macro_entry(doc["macros"], id)) entry = *e;
  bool record_mode = entry.is_object() && entry.contains("keyMode") && entry["keyMode"] == "record";
  // In record mode this key is the play key: it finishes a recording, stops the playback of its
  // macro or starts it. Nothing is erased.
  if (record_mode) {
    if (recorder_phase().phase != QuickPhase::Idle) {
      quick_recorder_step(app, RecorderInput::stop());
    } else if (auto playing = current_session_id(); playing && *playing == id) {
      request_session_stop(false);
    } else if (!play_recorded_macro(app, id, entry)) {
      emit_recorder_state(app, id, "empty");
    }
    return;
  }
  // Going to idle before the capture ends means that nothing is left to save: run_finish is not
  // reached and the captured events are discarded. A capture of the editor is spared.
  reset_phase();
  if (capture_->capture_active() && !capture_->editor_capture.load()) capture_->stop_capture();
  // Silent, so no "idle" from this playback follows the "reset" sent below.
  if (auto playing = current_session_id(); playing && *playing == id) request_session_stop(true);
  // No keyboard is named, which selects the top-level set, the one the entry was looked up in.
  set_macro_events(id, Json::array(), std::nullopt);
  store_macro_actions(id, Json::array(), std::nullopt);
  emit_recorder_state(app, id, "reset");
}

// ------------------------------------------------------------------------------------------ commands

CommandResult Recorder::capture_start(AppHandle app, const Json& opts) {
  // Keeps run_begin from starting its capture between these checks and start_capture.
  std::lock_guard order(begin_lock_);
  if (capture_->capture_active()) return Json(false);
  if (recorder_phase().phase != QuickPhase::Idle) return Json(false);
  // Set before the capture becomes active: on_recording_reset_key stops an active capture that
  // lacks this mark.
  capture_->editor_capture.store(true);
  capture_->start_capture();
  if (app) app->update_tray_status(std::string(kEditorCaptureStatus));
  // Applies when opts has no "stopKey". One given with both fields zero means no stop key.
  std::int32_t stop_key = 41;
  if (opts.is_object() && opts.contains("stopKey")) {
    const Json& sk = opts["stopKey"];
    auto field = [&sk](const char* k) -> std::uint64_t {
      if (!sk.is_object() || !sk.contains(k)) return 0;
      return json_uint(sk[k]).value_or(0);
    };
    // Packed as in run_begin: modifier 1 and keycode 41 give 256 + 41 = 297. The remainders keep
    // each part within its own byte.
    std::uint64_t modifier = field("modifier"), keycode = field("keycode");
    if (modifier == 0 && keycode == 0)
      stop_key = -1;
    else
      stop_key = static_cast<std::int32_t>(((modifier * 256) % 65536) + (keycode % 256));
  }
  // Comes after start_capture, which has already set the key to none, so -1 needs no call.
  if (stop_key != -1) capture_->set_stop_key(stop_key);
  return Json(true);
}

CommandResult Recorder::capture_peek(const Json& opts) {
  auto copy = capture_->peek();
  bool stop = capture_->capture_stop_requested.load();
  if (!copy) return Json{{"recording", false}, {"stop", stop}, {"steps", Json::array()}};
  auto options = step_options(opts, copy->window);
  // Works on the copy, so the running buffer keeps its own times and the editor can peek again and
  // again.
  rebase_events(copy->events);
  return Json{{"recording", true}, {"stop", stop}, {"steps", events_to_steps(clean_events(copy->events), options)}};
}

CommandResult Recorder::capture_stop(const Json& opts) {
  // Whoever clears the flag owns the capture. If finish_recording or take_editor_capture_flag was
  // first, or a quick recording is running, the reply is an empty list and the capture is left
  // alone.
  if (!capture_->editor_capture.exchange(false)) return Json::array();
  auto captured = capture_->stop_capture();
  if (auto a = app()) a->update_tray_status(std::nullopt);
  auto options = step_options(opts, captured.window);
  return events_to_steps(clean_events(captured.events), options);
}

bool Recorder::take_editor_capture_flag() { return capture_->editor_capture.exchange(false); }

void Recorder::stop_capture() { capture_->stop_capture(); }

CommandResult Recorder::toggle(AppHandle app, const Json& id_value) {
  auto id = json_uint(id_value);
  if (id && env_) trigger_macro(env_, app, static_cast<std::uint32_t>(*id));
  // Read straight after the trigger, so the reply gives the state at that moment and not the
  // outcome of work still under way.
  auto playing = current_session_id();
  bool same = id && playing && *playing == static_cast<std::uint32_t>(*id);
  return Json{{"recording", capture_->capture_active()}, {"playing", same}};
}

CommandResult Recorder::finish(AppHandle app) {
  finish_recording(std::move(app));
  return Json(true);
}

CommandResult Recorder::status() {
  // The values are read one after another under separate locks, so a change in between can show in
  // some of them and not in others.
  auto p = recorder_phase();
  auto elapsed = capture_->elapsed_ms();
  bool recording = capture_->capture_active();
  auto playing = current_session_id();
  bool editor = capture_->editor_capture.load();
  // phase_ keeps the id of the last recording after it returns to idle, so the id is reported only
  // while busy.
  bool busy = p.phase != QuickPhase::Idle;
  return Json{{"recording", recording},
              {"playingId", playing ? Json(*playing) : Json(nullptr)},
              {"phase", phase_text(p.phase)},
              {"id", busy ? Json(p.id) : Json(nullptr)},
              {"left", p.phase == QuickPhase::Wait ? Json(p.left) : Json(nullptr)},
              {"elapsedMs", elapsed ? Json(*elapsed) : Json(nullptr)},
              {"editor", editor}};
}

bool Recorder::quick_recorder_idle() { return recorder_phase().phase == QuickPhase::Idle; }
bool Recorder::capture_active() { return capture_->capture_active(); }
bool Recorder::playback_active() { return capture_->playback_active.load(); }

// ------------------------------------------------------------------------------------------ hotkey

void Recorder::start_hotkey_thread(AppHandle app) {
  auto settings = recorder_settings(config_load());
  HotkeyThreadStart start;
  // The thread is started even when no hotkey is stored or the stored text does not parse, because
  // set_hotkey needs its link to register one later.
  if (settings.atajo)
    if (auto parsed = parse_hotkey(*settings.atajo); auto* hk = std::get_if<RecorderHotkey>(&parsed))
      start.initial = *hk;
  std::weak_ptr<Recorder> weak = weak_from_this();
  // Runs on the hotkey thread, so the work goes to another one: it reads the configuration and may
  // wait for the source thread to end.
  start.on_press = [weak, app] {
    auto self = weak.lock();
    if (self) self->spawn([self, app] { self->on_recorder_hotkey(app); });
  };
  // These callbacks need just the capture, whose on_key uses the two values to recognise the
  // hotkey.
  auto capture = capture_;
  start.registered = [capture](std::uint32_t modifiers, std::uint32_t vk) {
    capture->hotkey_modifiers.store(modifiers);
    capture->hotkey_vk.store(vk);
  };
  if (!deps_.hotkeys) return;
  auto r = deps_.hotkeys->start(std::move(start), kHotkeyAnswerWait);
  if (auto* err = std::get_if<std::string>(&r)) {
    std::cerr << "[atajo] el hilo del atajo no arrancó: " << *err << "\n";
    return;
  }
  // Taken after the start, so a set_hotkey call made meanwhile does not wait for it and gets the
  // error that the thread is not running.
  std::lock_guard lock(hotkey_lock_);
  hotkey_link_ = std::get<std::shared_ptr<HotkeyLink>>(std::move(r));
}

CommandResult Recorder::set_hotkey(const Json& atajo) {
  std::optional<RecorderHotkey> want;
  Json shown = nullptr;  // the text the reply names
  // Null, an empty string and a string of blanks all leave want empty, which asks for the hotkey
  // to be removed.
  if (atajo.is_string() && !trim_blanks(atajo.get<std::string>()).empty()) {
    std::string trimmed = trim_blanks(atajo.get<std::string>());
    shown = trimmed;
    auto parsed = parse_hotkey(trimmed);
    if (auto* e = std::get_if<std::string>(&parsed))
      return Json{{"ok", false}, {"atajo", trimmed}, {"error", *e}};
    want = std::get<RecorderHotkey>(parsed);
  } else if (!atajo.is_null() && !atajo.is_string()) {
    return Json{{"ok", false}, {"atajo", nullptr}, {"error", "atajo vacío o mal escrito"}};
  }
  std::optional<std::string> error;
  std::optional<bool> answer;
  {
    // Held from the request to its answer, so two callers cannot take each other's answers.
    std::lock_guard lock(hotkey_lock_);
    if (!hotkey_link_) {
      error = "el hilo del atajo no arrancó";
    } else {
      // An answer that came after an earlier request had timed out would otherwise be read as the
      // answer to this one.
      hotkey_link_->answers.drain();
      if (auto e = hotkey_link_->post(want)) {
        error = "no se pudo hablar con el hilo del atajo: " + *e;
      } else {
        answer = hotkey_link_->answers.pop_for(kHotkeyAnswerWait);
        if (!answer) error = "el hilo del atajo no contestó";
      }
    }
  }
  if (error) return Json{{"ok", false}, {"atajo", shown}, {"error", *error}};
  Json canonical = want ? Json(format_hotkey(*want)) : Json(nullptr);
  // A missing answer has already returned as an error, so the dereference is valid. Removing the
  // hotkey counts as done whatever the answer. A new hotkey is saved only once the thread holds
  // it, so after a refusal the stored one stays.
  if (*answer || !canonical.is_string()) {
    config_update(Json{{"grabadora", {{"atajo", canonical}}}});
    return Json{{"ok", true}, {"atajo", canonical}, {"error", nullptr}};
  }
  return Json{{"ok", false},
              {"atajo", canonical},
              {"error", canonical.get<std::string>() + " ya lo usa otro programa o el escritorio: elige otra combinación"}};
}

// ------------------------------------------------------------------------------------------ shutdown

void Recorder::shutdown() {
  // Both kinds of playback are told to stop before the wait, so that their threads can release
  // held keys and end their sessions.
  if (deps_.sequence_abort) deps_.sequence_abort->store(true);
  request_session_stop(true);
  deps_.sleep(100ms);
  // At most 50 more sleeps of 10 ms, 600 ms together with the one above; after that the shutdown
  // goes on even if a playback has not ended.
  for (int waited = 0; capture_->playback_active.load() && waited < 500; waited += 10) deps_.sleep(10ms);
  {
    std::lock_guard lock(phase_lock_);
    phase_.phase = QuickPhase::Idle;
  }
  // As in reset_phase, a countdown still sleeping must not begin a recording now.
  generation_.fetch_add(1);
  // A recording in progress is discarded, not saved. With the buffer gone, events that arrive
  // while the thread quits are ignored.
  capture_->drop_capture();
  capture_->stop_source_thread();
}

}  // namespace teko
