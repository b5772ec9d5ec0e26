#pragma once
// The device link as a running service: the search thread and one thread per open port, behind the
// SerialService interface the shell dispatches the serial_* commands to.
#include <memory>

#include "src/serial/device_link.hpp"
#include "src/services.hpp"

namespace teko {

// Options default to the Linux serial ports and the steady clock; tests inject fakes.
std::unique_ptr<SerialService> make_serial_service(DeviceLinkOptions options = {});

}  // namespace teko
