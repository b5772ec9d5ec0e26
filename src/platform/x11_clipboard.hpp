#pragma once
// The clipboard's text on X11, through the CLIPBOARD selection: reading converts the selection to UTF-8
// text (falling back to Latin-1 STRING, large values arriving incrementally); writing makes this program
// the selection's owner, serving the text from a thread of its own until another program takes it.
#include <memory>
#include <string>

#include "src/sequences/facilities.hpp"

namespace teko {

class X11ClipboardText : public ClipboardText {
 public:
  // `display` empty: the one named by $DISPLAY. Connects on first use.
  explicit X11ClipboardText(std::string display = {});
  ~X11ClipboardText() override;
  X11ClipboardText(const X11ClipboardText&) = delete;
  X11ClipboardText& operator=(const X11ClipboardText&) = delete;

  Result<std::string> read_text() override;
  Result<> write_text(const std::string& text) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace teko
