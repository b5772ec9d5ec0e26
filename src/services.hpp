#pragma once
// The contracts between the shell (start-up, command dispatch) and the services that own command bodies.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "src/app.hpp"

namespace teko {

// What the device link hands to the PC macro services. Both return at once.
struct MacroLineHooks {
  // Every line of every open port; `keyboard` is the sending keyboard's serial number when that device is
  // not the active one.
  std::function<void(std::shared_ptr<App>, const std::string& line, std::optional<std::string> keyboard)> on_macro_line;
  // Every line of the active device, before it is emitted as "serial:data".
  std::function<void(const std::string& line)> on_key_release_line;
};

// The device link as the shell sees it: start-up and the serial_* command bodies.
class SerialService {
 public:
  virtual ~SerialService() = default;
  // Registers the shared port table and starts the search thread.
  virtual void start(std::shared_ptr<App> app, MacroLineHooks hooks) = 0;
  virtual bool send(const std::string& cmd) = 0;
  virtual bool send_bytes(std::span<const std::uint8_t> bytes) = 0;
  virtual nlohmann::json get_info() = 0;  // information object or null
  virtual std::string get_status() = 0;   // "connected" or "searching"
  virtual bool reconnect() = 0;
  virtual nlohmann::json list_devices() = 0;
  virtual bool select_device(const std::string& port) = 0;
  virtual bool refresh_mirror(const std::string& port) = 0;
};

}  // namespace teko
