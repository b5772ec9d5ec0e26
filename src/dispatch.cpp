/*
 * Ties the command names the page calls to the work behind them and carries each answer back
 * through a reply callback. A table built once holds a row per command: its declared arguments and
 * a small body that forwards to a service, the shared state or the shell. A call is looked up by
 * name, its arguments are checked against the row, and the row's kind decides where the work runs:
 * on the calling thread, in a service, or on the blocking pool. Bodies read arguments by key
 * without testing for them, so they depend on that check. Refused arguments and thrown exceptions
 * both come back as a CommandError.
 */
#include "src/dispatch.hpp"

#include <algorithm>
#include <exception>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/rodaje_copia.hpp"

namespace teko {

namespace {

using A = ArgType;

// Wraps a value as a successful result; a nullptr passed here becomes JSON null, the answer of
// commands that have nothing to tell.
CommandResult ok(Json v) { return CommandResult{std::move(v)}; }

// Only Text and Bool get here from decode_args: a Value accepts whatever is present, and the
// nullable and raw types are handled before the type test.
std::string type_word(ArgType t) {
  switch (t) {
    case A::Text: return "un texto";
    case A::Bool: return "un booleano";
    default: return "un valor";
  }
}

// Each row gives the name, an empty kind that the loop at the end fills in, the declared arguments
// and the body. A key read in a body must be spelled as in its row's declaration, because CallArgs
// looks it up with at(), which throws when the key is absent.
std::vector<CommandDef> make_table() {
  std::vector<CommandDef> t = {
      // ---- configuration, start with the session, filming-mode copies
      {"config_get", {}, {}, [](CommandHost&, const CallArgs&) { return ok(config_get()); }},
      {"config_set", {}, {{"patch", A::Value}},
       [](CommandHost&, const CallArgs& a) -> CommandResult {
         // The result holds either an error text or the JSON answer, so the string alternative is
         // tested first and turned into the command's error.
         auto r = config_set(a.value("patch"));
         if (auto* err = std::get_if<std::string>(&r)) return CommandError{*err};
         return std::get<Json>(std::move(r));
       }},
      {"autostart_get", {}, {}, [](CommandHost& s, const CallArgs&) { return ok(s.services().storage.autostart_get()); }},
      {"autostart_set", {}, {{"enabled", A::Bool}},
       [](CommandHost& s, const CallArgs& a) { return ok(s.services().storage.autostart_set(a.boolean("enabled"))); }},
      {"rodaje_copia_leer", {}, {}, [](CommandHost&, const CallArgs&) { return ok(rodaje_copia_leer()); }},
      {"rodaje_copia_guardar", {}, {{"texto", A::Text}},
       [](CommandHost&, const CallArgs& a) { return ok(rodaje_copia_guardar(a.text("texto"))); }},
      {"rodaje_copia_borrar", {}, {}, [](CommandHost&, const CallArgs&) { return ok(rodaje_copia_borrar()); }},
      // ---- window
      {"window_close", {}, {}, [](CommandHost& s, const CallArgs&) {
         s.hide_to_tray_notice();
         return ok(nullptr);
       }},
      {"window_minimize", {}, {}, [](CommandHost& s, const CallArgs&) {
         s.window_minimize();
         return ok(nullptr);
       }},
      {"window_maximize", {}, {}, [](CommandHost& s, const CallArgs&) {
         s.window_maximize();
         return ok(nullptr);
       }},
      {"mouse_get_position", {}, {}, [](CommandHost& s, const CallArgs&) { return ok(s.mouse_get_position()); }},
      {"app_avisos", {}, {}, [](CommandHost& s, const CallArgs&) { return ok(s.take_page_notices()); }},
      // ---- device link
      {"serial_send", {}, {{"cmd", A::Text}},
       [](CommandHost& s, const CallArgs& a) { return ok(s.services().serial->send(a.text("cmd"))); }},
      {"serial_send_bytes", {}, {{"", A::RawBytes}},
       [](CommandHost& s, const CallArgs& a) {
         // Named JSON arguments are no byte frame: nothing is sent.
         if (!a.raw_given) return ok(false);
         // The test above is on raw_given and not on the size, so an empty byte body still reaches
         // the service as a frame of zero bytes.
         return ok(s.services().serial->send_bytes(a.raw));
       }},
      {"serial_get_info", {}, {}, [](CommandHost& s, const CallArgs&) { return ok(s.services().serial->get_info()); }},
      {"serial_get_status", {}, {}, [](CommandHost& s, const CallArgs&) { return ok(s.services().serial->get_status()); }},
      {"serial_reconnect", {}, {}, [](CommandHost& s, const CallArgs&) { return ok(s.services().serial->reconnect()); }},
      {"serial_list_devices", {}, {},
       [](CommandHost& s, const CallArgs&) { return ok(s.services().serial->list_devices()); }},
      {"serial_select_device", {}, {{"port", A::Text}},
       [](CommandHost& s, const CallArgs& a) { return ok(s.services().serial->select_device(a.text("port"))); }},
      {"serial_refresh_mirror", {}, {{"port", A::Text}},
       [](CommandHost& s, const CallArgs& a) { return ok(s.services().serial->refresh_mirror(a.text("port"))); }},
      // ---- application updater
      {"updater_get", {}, {}, [](CommandHost& s, const CallArgs&) { return ok(s.state().updater.get()); }},
      {"updater_check", {}, {},
       [](CommandHost& s, const CallArgs&) {
         // The task may still be running after this body has returned, so it captures its own
         // copies of the service pointer and the handle, not the host reference.
         auto updates = s.services().updates;
         AppHandle app = s.handle();
         s.facilities().tasks->spawn_blocking([updates, app] { updates->run_update_check_task(app); });
         // Answers the state as it stands right after the task is queued; the check may not have
         // started by then, so this is not its outcome.
         return ok(s.state().updater.get());
       }},
      {"updater_install", {}, {},
       [](CommandHost& s, const CallArgs&) {
         Json st = s.state().updater.get();
         auto it = st.find("status");
         // A missing or non-text status counts as not downloaded and answers false, where a direct
         // get would throw.
         if (it != st.end() && it->is_string() && it->get<std::string>() == "downloaded") {
           // Nothing is installed here: the flag only records the request for whoever reads it,
           // and true means that it was recorded.
           s.state().flags.install_requested.store(true);
           return ok(true);
         }
         return ok(false);
       }},
      {"updater_ocupado", {}, {{"ocupado", A::Bool}},
       [](CommandHost& s, const CallArgs& a) {
         s.state().flags.interface_busy.store(a.boolean("ocupado"));
         return ok(nullptr);
       }},
      // ---- firmware
      {"firmware_get", {}, {}, [](CommandHost& s, const CallArgs&) { return s.services().updates->firmware_get(); }},
      {"firmware_cancel", {}, {}, [](CommandHost& s, const CallArgs&) { return s.services().updates->firmware_cancel(); }},
      {"firmware_idle_ms", {}, {},
       [](CommandHost& s, const CallArgs&) {
         auto idle = s.facilities().desktop->idle_ms();
         // No reading becomes null, which the page can tell from 0, a user active right now.
         return idle ? ok(*idle) : ok(nullptr);
       }},
      {"firmware_check", {}, {{"opts", A::Value}},
       [](CommandHost& s, const CallArgs& a) { return s.services().updates->firmware_check(a.value("opts")); }},
      {"firmware_update", {}, {{"opts", A::Value}},
       [](CommandHost& s, const CallArgs& a) { return s.services().updates->firmware_update(a.value("opts")); }},
      // ---- tips and backups
      {"tips_sync", {}, {}, [](CommandHost& s, const CallArgs&) { return s.services().updates->tips_sync(); }},
      {"tips_video_src", {}, {{"id", A::Text}},
       [](CommandHost& s, const CallArgs& a) { return s.services().updates->tips_video_src(a.text("id")); }},
      {"backup_save", {}, {{"data", A::Value}},
       [](CommandHost& s, const CallArgs& a) { return s.services().updates->backup_save(a.value("data")); }},
      {"backup_load", {}, {}, [](CommandHost& s, const CallArgs&) { return s.services().updates->backup_load(); }},
      // ---- plugins
      {"plugins_list", {}, {}, [](CommandHost& s, const CallArgs&) { return s.services().plugins->list(s.handle()); }},
      {"plugins_install", {}, {}, [](CommandHost& s, const CallArgs&) { return s.services().plugins->install(); }},
      {"plugins_uninstall", {}, {{"id", A::Text}},
       [](CommandHost& s, const CallArgs& a) { return s.services().plugins->uninstall(a.text("id")); }},
      {"plugins_set_enabled", {}, {{"id", A::Text}, {"enabled", A::Bool}},
       [](CommandHost& s, const CallArgs& a) {
         return s.services().plugins->set_enabled(a.text("id"), a.boolean("enabled"));
       }},
      {"plugins_get_settings", {}, {{"id", A::Text}},
       [](CommandHost& s, const CallArgs& a) { return s.services().plugins->get_settings(a.text("id")); }},
      {"plugins_set_settings", {}, {{"id", A::Text}, {"patch", A::Value}},
       [](CommandHost& s, const CallArgs& a) {
         return s.services().plugins->set_settings(a.text("id"), a.value("patch"));
       }},
      {"plugins_test", {}, {{"id", A::Text}, {"values", A::Value}},
       [](CommandHost& s, const CallArgs& a) { return s.services().plugins->test(a.text("id"), a.value("values")); }},
      // A read waits on its plugin's own threads, never on the blocking pool; a caller that gives a ticket
      // may withdraw the read with "plugins_read_cancel".
      {"plugins_read", {}, {{"id", A::Text}, {"op", A::Value}, {"ticket", A::NullableValue}}, {},
       [](CommandHost& s, const CallArgs& a, AnswerLater answer) {
         // This row leaves the ordinary body empty and fills the last slot, so it depends on being
         // listed as Deferred: under another kind, run_body would call an empty function and
         // answer an error. A caller that gives no ticket gets null passed in its place.
         s.services().plugins->read_later(a.text("id"), a.value("op"), a.value("ticket"), std::move(answer));
       }},
      {"plugins_read_cancel", {}, {{"tickets", A::Value}},
       [](CommandHost& s, const CallArgs& a) { return s.services().plugins->cancel_reads(a.value("tickets")); }},
      {"plugins_open_folder", {}, {}, [](CommandHost& s, const CallArgs&) { return s.services().plugins->open_folder(); }},
      // ---- recorder
      {"recorder_toggle", {}, {{"id", A::Value}},
       [](CommandHost& s, const CallArgs& a) { return s.services().recorder->toggle(s.handle(), a.value("id")); }},
      {"recorder_stop", {}, {},
       [](CommandHost& s, const CallArgs&) {
         // The true is a fixed answer and carries no result of the stop.
         s.services().recorder->request_session_stop(false);
         return ok(true);
       }},
      {"recorder_status", {}, {}, [](CommandHost& s, const CallArgs&) { return s.services().recorder->status(); }},
      {"recorder_finish", {}, {}, [](CommandHost& s, const CallArgs&) { return s.services().recorder->finish(s.handle()); }},
      {"recorder_set_hotkey", {}, {{"atajo", A::NullableValue}},
       [](CommandHost& s, const CallArgs& a) { return s.services().recorder->set_hotkey(a.value("atajo")); }},
      {"recorder_capture_start", {}, {{"opts", A::NullableValue}},
       [](CommandHost& s, const CallArgs& a) {
         return s.services().recorder->capture_start(s.handle(), a.value("opts"));
       }},
      {"recorder_capture_peek", {}, {{"opts", A::Value}},
       [](CommandHost& s, const CallArgs& a) { return s.services().recorder->capture_peek(a.value("opts")); }},
      {"recorder_capture_stop", {}, {{"opts", A::Value}},
       [](CommandHost& s, const CallArgs& a) { return s.services().recorder->capture_stop(a.value("opts")); }},
      // ---- foreground watcher
      {"foreground_available", {}, {},
       [](CommandHost& s, const CallArgs&) { return ok(s.services().foreground->available()); }},
      {"foreground_current", {}, {}, [](CommandHost& s, const CallArgs&) { return ok(s.services().foreground->current()); }},
      {"foreground_start", {}, {},
       [](CommandHost& s, const CallArgs&) { return ok(s.services().foreground->start(s.handle())); }},
      {"foreground_stop", {}, {},
       [](CommandHost& s, const CallArgs&) {
         s.services().foreground->stop();
         return ok(true);
       }},
      // ---- pickers
      {"apps_list_installed", {}, {},
       [](CommandHost& s, const CallArgs&) { return s.services().apps->list_installed_apps(); }},
      {"dialog_pick_app_or_file", {}, {{"kind", A::NullableValue}},
       [](CommandHost& s, const CallArgs& a) { return s.services().apps->pick_app_or_file(a.value("kind")); }},
  };
  // Where each runs comes from the context's list, the one source of the permitted names.
  for (auto& def : t) {
    // A row whose name is not in the list becomes Sync and runs on the calling thread. A new
    // command that waits on something therefore needs its entry there too, or it would hold up the
    // main loop while it runs.
    const CommandSpec* listed = find_command(def.name);
    def.kind = listed ? listed->kind : CommandKind::Sync;
  }
  return t;
}

// The pointer stays valid for the rest of the program, because the table is static and is not
// changed once built. The dispatcher relies on this when it hands the definition to a pool task.
const CommandDef* find_def(std::string_view name) {
  const auto& table = command_table();
  // Names are compared exactly; lengths first.
  for (const auto& d : table)
    if (d.name.size() == name.size() && d.name == name) return &d;
  return nullptr;
}

}  // namespace

const std::vector<CommandDef>& command_table() {
  // Built on the first call; the language guarantees a single initialization even when several
  // threads arrive together.
  static const std::vector<CommandDef> table = make_table();
  return table;
}

// Goes through the declared arguments in order and stops at the first that does not fit;
// undeclared keys are ignored. For plugins_set_enabled with {"id": "a", "enabled": 1}, "id" is
// stored, then the number fails the Bool test and the error says that "enabled" has to be "un
// booleano".
std::variant<CallArgs, CommandError> decode_args(const CommandDef& def, const CallBody& body) {
  CallArgs out;
  if (const auto* raw = std::get_if<std::vector<std::uint8_t>>(&body)) {
    // With a byte body, any named argument is an error. A command that declares no arguments
    // accepts the bytes but ignores them: the loop does not run and raw_given stays false.
    for (const auto& arg : def.args) {
      if (arg.type == A::RawBytes) {
        out.raw = *raw;
        out.raw_given = true;
      } else {
        return CommandError{"argumento \"" + std::string(arg.key) + "\" del comando " + std::string(def.name) +
                            ": se esperaban argumentos con nombre y llegaron bytes"};
      }
    }
    return out;
  }
  const Json& json = std::get<Json>(body);
  for (const auto& arg : def.args) {
    if (arg.type == A::RawBytes) continue;  // a JSON body carries no bytes; the body decides
    const std::string key(arg.key);
    const Json* v = nullptr;
    // A body that is not an object, such as null or an array, is read as one without keys:
    // nullable arguments become null and the other named ones are reported as missing.
    if (json.is_object()) {
      auto it = json.find(key);
      if (it != json.end()) v = &*it;
    }
    const std::string where = "argumento \"" + key + "\" del comando " + std::string(def.name);
    if (arg.type == A::NullableValue) {
      // The key is stored even when it was not sent, so the body can read it without at()
      // throwing. A value that was sent is kept whatever its type.
      out.named[key] = v ? *v : Json(nullptr);
      continue;
    }
    // Missing means that the key is absent. A key present with null goes on to the type test,
    // where Value takes it and Text and Bool refuse it.
    if (!v) return CommandError{where + ": falta"};
    // Nothing is converted: the text "true" and the number 1 are both refused for a Bool.
    bool fits = arg.type == A::Value || (arg.type == A::Text && v->is_string()) ||
                (arg.type == A::Bool && v->is_boolean());
    if (!fits) return CommandError{where + ": tiene que ser " + type_word(arg.type)};
    out.named[key] = *v;
  }
  return out;
}

namespace {

// What a command whose body failed answers: an error naming the command; the library's words go to the log.
CommandResult command_failed(const CommandDef& def, const char* what) {
  append_log("[comando] " + std::string(def.name) + " falló: " + what);
  return CommandResult{CommandError{"el comando " + std::string(def.name) +
                                    " no se pudo completar (los detalles están en dalu.log)"}};
}

// Runs a command's body: whatever it throws becomes the command's error, so one failing command never ends
// the program.
CommandResult run_body(const CommandDef& def, CommandHost& host, const CallArgs& args) {
  try {
    // A body that asks for a key its row does not declare also ends in the handlers below, through
    // the exception at() throws.
    return def.body(host, args);
  } catch (const std::exception& e) {
    return command_failed(def, e.what());
  } catch (...) {
    return command_failed(def, "error desconocido");
  }
}

}  // namespace

// The returned value only says whether the name is known. Refused arguments and failed bodies
// still return true, and their error travels through the reply.
bool Dispatcher::invoke(const std::string& name, CallBody body, const ReplyFn& reply) {
  const CommandDef* def = find_def(name);
  if (!def) return false;
  if (def->kind == CommandKind::Sync) {
    auto args = decode_args(*def, body);
    if (auto* err = std::get_if<CommandError>(&args)) {
      reply(*err);
      return true;
    }
    reply(run_body(*def, host_, std::get<CallArgs>(args)));
    return true;
  }
  // Taken as plain pointers so that the callbacks below can copy them; those callbacks can run
  // after this call has returned and so do not capture the dispatcher itself.
  CommandHost* host = &host_;
  EventLoop* loop = host->facilities().loop;
  if (def->kind == CommandKind::Deferred) {
    // The service answers from its own threads; the answer goes back to the main loop.
    auto args = decode_args(*def, body);
    // Arguments are read on the calling thread here, so a refusal is answered at once, before
    // invoke returns, without passing through the loop.
    if (auto* err = std::get_if<CommandError>(&args)) {
      reply(*err);
      return true;
    }
    // Holds its own copy of the reply, since the caller's reference may be gone when the service
    // answers. The inner lambda is mutable so that the result can be moved out of it.
    AnswerLater answer = [loop, reply](CommandResult result) {
      loop->post([reply, result = std::move(result)]() mutable { reply(std::move(result)); });
    };
    try {
      // A throw while starting is answered right here. A service that throws must therefore not
      // have used the callback as well, or the page would get two answers to one call.
      def->later(*host, std::get<CallArgs>(args), answer);
    } catch (const std::exception& e) {
      reply(command_failed(*def, e.what()));
    } catch (...) {
      reply(command_failed(*def, "error desconocido"));
    }
    return true;
  }
  // Waiting commands: the arguments are read and the body runs on the blocking pool; the answer goes back
  // to the main loop.
  auto self = host_.handle();  // keeps the host alive while the body runs
  // The body is moved into the task, so nothing after this point may read it here. Decoding inside
  // the task also keeps the checking of a large body off the calling thread.
  host->facilities().tasks->spawn_blocking([self, host, loop, def, body = std::move(body), reply] {
    auto args = decode_args(*def, body);
    // Refused arguments take the same route as a finished body, so for these commands even that
    // error reaches the reply through the main loop.
    CommandResult result = std::holds_alternative<CommandError>(args)
                               ? CommandResult{std::get<CommandError>(args)}
                               : run_body(*def, *host, std::get<CallArgs>(args));
    loop->post([reply, result = std::move(result)]() mutable { reply(std::move(result)); });
  });
  return true;
}

}  // namespace teko
