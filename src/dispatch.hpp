#pragma once
// The command dispatcher: the 55 commands of the page, their arguments, where each runs and its body.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/facilities.hpp"

namespace teko {

class Shell;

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

struct CommandDef {
  std::string_view name;
  CommandKind kind;
  std::vector<ArgDecl> args;
  std::function<CommandResult(Shell&, const CallArgs&)> body;
};

// The table, in the order of the context's command list.
const std::vector<CommandDef>& command_table();

// Reads the declared arguments of `def` from a call body. On failure answers the error text that names the
// argument's key and the command.
std::variant<CallArgs, CommandError> decode_args(const CommandDef& def, const CallBody& body);

class Dispatcher {
 public:
  explicit Dispatcher(Shell& shell) : shell_(shell) {}
  // Handles a call: sync commands answer before this returns (on the calling, main thread); async ones are
  // handed to the blocking pool and answer later on the main loop. False for a name that is not a command
  // (exact, case-sensitive), in which case `reply` is not called.
  bool invoke(const std::string& name, CallBody body, const ReplyFn& reply);

 private:
  Shell& shell_;
};

}  // namespace teko
