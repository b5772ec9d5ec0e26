#pragma once
// The desktop's open-file chooser (GtkFileChooserNative: the portal's chooser where there is one, GTK's
// own otherwise), shown on the main loop over the main window; the caller's thread waits for the answer.
#include "src/contracts/facilities.hpp"
#include "src/dialog/file_dialog.hpp"

namespace teko {

class GtkFileDialog final : public FileDialog {
 public:
  explicit GtkFileDialog(EventLoop& loop) : loop_(loop) {}
  std::optional<std::string> open_one(const OpenFileRequest& request) override;

 private:
  EventLoop& loop_;
};

}  // namespace teko
