#include "src/platform/linux_recorder.hpp"

#include <thread>

#include "src/platform/x11_capture.hpp"
#include "src/platform/x11_hotkey.hpp"

namespace teko {

std::shared_ptr<Recorder> make_linux_recorder(std::atomic<bool>* sequence_abort) {
  RecorderDeps deps;
  deps.capture = std::make_shared<InputCapture>(std::make_shared<X11CaptureSource>());
  deps.hotkeys = std::make_shared<X11HotkeyRegistrar>();
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  deps.start_thread = start_detached_thread;
  deps.sequence_abort = sequence_abort;
  return std::make_shared<Recorder>(std::move(deps));
}

}  // namespace teko
