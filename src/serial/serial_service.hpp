#pragma once
// The device link as a running service: the search thread and one thread per open port, behind the
// SerialService interface the shell dispatches the serial_* commands to.
#include <memory>

#include "src/serial/device_link.hpp"
#include "src/contracts/services.hpp"

namespace teko {

// `options.system` names the ports (the program gives the Linux ones, tests fakes); the clock defaults to
// the steady clock.
std::unique_ptr<SerialService> make_serial_service(DeviceLinkOptions options);

}  // namespace teko
