#pragma once
// A private Xvfb for one test binary: started on a free display (the server picks it and tells us through
// -displayfd), stopped at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace teko::testing {

inline bool program_in_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string dirs = path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// What a started child writes into `fd` (the read end of its pipe) until it ends: read to the end, the pipe
// closed and the child waited for.
inline std::string drain_child(int fd, pid_t pid) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  ::waitpid(pid, nullptr, 0);
  return out;
}

class XvfbServer {
 public:
  XvfbServer() = default;
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer() { stop(); }

  // The display name (":N"), or none when Xvfb is missing or did not come up within 10 s.
  std::optional<std::string> start(const char* screen = "1280x800x24") {
    if (!program_in_path("Xvfb")) return std::nullopt;
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
      stop();
      return std::nullopt;
    }
    display_ = ":" + number;
    return display_;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  const std::string& display() const { return display_; }

  // Types one Shift through XTEST (xdotool); true when it was typed. The first key typed that way makes the
  // server's keyboard take the key map of the XTEST device and tells every client that the map changed:
  // openbox then reloads its key map and drops and takes again all its key grabs, and a bound key pressed in
  // between (the F4 of an Alt+F4 typed a few milliseconds after the Alt) goes to the window in front instead.
  // Called before any other client is on the display, nobody hears of it; -noreset keeps that keyboard when
  // the last client leaves.
  bool settle_keyboard() const {
    if (display_.empty() || !program_in_path("xdotool")) return false;
    const std::string on_display = "DISPLAY=" + display_;
    pid_t pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("env", "env", on_display.c_str(), "xdotool", "key", "shift", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace teko::testing
