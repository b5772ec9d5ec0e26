#pragma once
// The command dispatcher: the 57 commands of the page, their arguments, where each runs and its body.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/contracts/facilities.hpp"
#include "src/contracts/services.hpp"
#include "src/contracts/shell_state.hpp"

namespace teko {

// What the command bodies reach: the facilities, the services, the shared state and the window
// operations of the shell that hosts them.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  virtual Facilities& facilities() = 0;
  virtual Services& services() = 0;
  virtual ShellState& state() = 0;
  // The application handle; keeps the host alive while a waiting command runs.
  virtual AppHandle handle() = 0;
  virtual void hide_to_tray_notice() = 0;
  virtual void window_minimize() = 0;
  virtual void window_maximize() = 0;
  virtual Json mouse_get_position() = 0;
  // What the shell has to say in the page, once: the texts waiting, handed over and forgotten.
  virtual Json take_page_notices() = 0;
};

enum class ArgType { Text, Bool, Value, NullableValue, RawBytes };

struct ArgDecl {
  std::string_view key;
  ArgType type;
};

// The decoded arguments of one call.
struct CallArgs {
  Json named = Json::object();            // each declared key with a value of its type
  std::vector<std::uint8_t> raw;          // serial_send_bytes
  bool raw_given = false;                 // the body was raw bytes
  const std::string& text(std::string_view key) const { return named.at(std::string(key)).get_ref<const std::string&>(); }
  bool boolean(std::string_view key) const { return named.at(std::string(key)).get<bool>(); }
  const Json& value(std::string_view key) const { return named.at(std::string(key)); }
};

using AnswerLater = std::function<void(CommandResult)>;

struct CommandDef {
  std::string_view name;
  CommandKind kind;
  std::vector<ArgDecl> args;
  std::function<CommandResult(CommandHost&, const CallArgs&)> body;
  // Deferred commands: starts the work and returns; the answer goes through the callback, once, from any thread.
  std::function<void(CommandHost&, const CallArgs&, AnswerLater)> later = nullptr;
};

// The table, in the order of the context's command list.
const std::vector<CommandDef>& command_table();

// Reads the declared arguments of `def` from a call body. On failure answers the error text that names the
// argument's key and the command.
std::variant<CallArgs, CommandError> decode_args(const CommandDef& def, const CallBody& body);

class Dispatcher {
 public:
  explicit Dispatcher(CommandHost& host) : host_(host) {}
  // Handles a call: sync commands answer before this returns (on the calling, main thread); async ones are
  // handed to the blocking pool and deferred ones to their service, and both answer later on the main loop. False for a name that is not a command
  // (exact, case-sensitive), in which case `reply` is not called.
  bool invoke(const std::string& name, CallBody body, const ReplyFn& reply);

 private:
  CommandHost& host_;
};

}  // namespace teko
