#pragma once
// The capture's input source on X11: one thread with its own connections selects XInput2 raw events on
// the root window (delivered whatever grabs are active) and hands them to the capture as neutral records.
// It sleeps in poll() on its connections and an eventfd that wakes it to change the stop-key grab or to
// end. Input from an XTest device (synthetic input, ours included) is marked "injected". The stop key is
// grabbed on the root window so that the focused client never sees it.
#include <memory>
#include <string>

#include "src/recorder/capture.hpp"

namespace teko {

class X11CaptureSource : public CaptureSource {
 public:
  // `display` empty: the one named by $DISPLAY.
  explicit X11CaptureSource(std::string display = {});
  std::unique_ptr<SourceThread> start(CaptureSink& sink) override;

 private:
  std::string display_;
};

}  // namespace teko
