#pragma once
// The application-update facility on Linux: the manifest at the configured endpoints, the download with
// its minisign signature checked, the atomic replacement of the executable, and the restart.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/contracts/facilities.hpp"
#include "src/platform/web_client.hpp"

namespace teko {

struct LinuxUpdaterOptions {
  std::shared_ptr<WebClient> http;
  // The executable to replace; empty: the running one (/proc/self/exe, read at construction).
  std::filesystem::path target;
  // Manifest key: "linux-" + the machine (uname -m).
  std::string platform_key;
  // Replaces the built-in key (Base64 of a minisign public key file); empty: none.
  std::string test_key;
  // Ends the program so that it starts again as `target`; the shell's exit path by default.
  std::function<void()> restart;
  // A download that receives nothing for this long fails; a slow one goes on.
  std::chrono::milliseconds download_stall{30000};
};

// The most bytes taken from the update manifest.
inline constexpr std::uint64_t kUpdateManifestBound = 1ull << 20;
// The most bytes taken for a new program: twice the running one's size, and 32 MiB more.
std::uint64_t update_download_bound(std::uint64_t running_size);

class LinuxUpdater : public UpdaterFacility {
 public:
  explicit LinuxUpdater(LinuxUpdaterOptions options);
  void init(std::function<void()> before_exit) override { before_exit_ = std::move(before_exit); }
  Result<> install(const std::string& new_program) override;
  void run_before_exit() override {
    if (before_exit_) before_exit_();
  }
  Result<> build(const UpdaterSettings& settings, const std::string& running_version) override;
  Result<std::optional<AppUpdateFound>> check() override;
  Result<std::string> download(const AppUpdateFound& update,
                               const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk) override;
  Result<> install_bytes(const std::string& bytes) override;
  void restart() override;

  void set_restart(std::function<void()> restart) { o_.restart = std::move(restart); }
  const std::filesystem::path& target() const { return o_.target; }

 private:
  LinuxUpdaterOptions o_;
  std::function<void()> before_exit_;
  std::vector<std::string> endpoints_;
  std::string public_key_;  // the key file's text
  std::string version_;
};

// "linux-" + uname -m.
std::string linux_platform_key();
// The test key from TEKO_TEST_UPDATE_KEY, honoured only with a loopback TEKO_TEST_ORIGIN.
std::string test_update_key_from_env();

}  // namespace teko
