#pragma once
// The recorder over the X11 desktop: the capture on XInput2 raw events, the hotkey on XGrabKey.
#include <atomic>
#include <memory>

#include "src/recorder/recorder.hpp"

namespace teko {

// `sequence_abort`: the macro player's abort flag, set by the recorder's shutdown.
std::shared_ptr<Recorder> make_linux_recorder(std::atomic<bool>* sequence_abort);

}  // namespace teko
