#pragma once
// The firmware updater: one shared state object ("firmware:state"), the release check, the download, the
// keyboard's update through its BOOTSEL drive and the wheel's through its serial bootloader.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/caterina.hpp"
#include "src/contracts/app.hpp"
#include "src/contracts/facilities.hpp"
#include "src/platform/web_client.hpp"

namespace teko {

// An open connection to the wheel's bootloader (57600 baud, 3 s time-outs).
class BootloaderLink {
 public:
  virtual ~BootloaderLink() = default;
  // Empty on success, else the error text.
  virtual std::string write(const std::vector<std::uint8_t>& bytes) = 0;
  // Exactly `n` bytes, or the error text (a time-out included).
  virtual std::string read(std::size_t n, std::vector<std::uint8_t>& out) = 0;
  // Drops whatever the bootloader sent and nobody read (the answer to the last command of an exchange that
  // was cut short, say): what has arrived, then what goes on arriving until the line has been quiet for a
  // moment, for a bounded time.
  virtual void discard_input() = 0;
  virtual void close() = 0;
};

// Result of copying the firmware file onto the drive: done, a failure that is expected when the keyboard
// restarts during the copy (quiet), or another failure (reported). `opened`: the destination was opened,
// so something may have reached the drive. `whole`: every byte was written (only the flush or the close
// failed, as when the keyboard restarts once it has the file). `no_space`: the drive was full.
enum class CopyOutcome { Done, Quiet, Failed };
struct CopyResult {
  CopyOutcome outcome = CopyOutcome::Done;
  std::string error;
  bool opened = true;
  bool whole = true;
  bool no_space = false;
};

// The most bytes taken from the release listing and from a firmware file.
inline constexpr std::uint64_t kReleaseListingBound = 4ull << 20;
inline constexpr std::uint64_t kFirmwareFileBound = 16ull << 20;
// A download that receives nothing for this long fails; a slow one goes on as long as bytes come.
inline constexpr std::chrono::milliseconds kDownloadStall{30000};

// A device of the device link as an update names it: its port, its USB serial number (the port's name when it
// has none) and its model ("device" of its information; empty when it gives none). `fw`: the version it
// reports, as a listing of the device link gives it (empty when it gives none).
struct FirmwareTarget {
  std::string port;
  std::string serial;
  std::string device;
  std::string fw{};  // the version it reported, when known
  bool operator==(const FirmwareTarget&) const = default;
};

// The model the wheel reports; any other is a keyboard.
inline constexpr const char* kWheelModel = "DALU_WHEEL";

// What the updater needs of the system; each member is replaced by a fake in tests.
struct FirmwareSystem {
  std::shared_ptr<WebClient> http;
  // The release listing's sources, tried in order.
  std::vector<std::string> release_sources;
  // The identified device on `port`, or with an empty `port` the device in use; none when there is none.
  std::function<std::optional<FirmwareTarget>(const std::string& port)> find_device;
  // A line ("BOOTSEL") to that device alone: false, with nothing sent anywhere, when its port no longer holds
  // it (gone, or another device in its place).
  std::function<bool(const FirmwareTarget&, const std::string&)> send_to;
  // The roots of the keyboards' BOOTSEL drives that are there (one per keyboard in its update mode).
  std::function<std::vector<std::filesystem::path>()> find_bootsel_drives;
  // The devices identified on the serial link, each with the version it reports.
  std::function<std::vector<FirmwareTarget>()> list_devices;
  // While waiting in "bootsel": asks the desktop to mount a drive it left unmounted.
  std::function<void()> mount_bootsel_drive;
  // Copies the saved file to `dest`: open, write, fsync, close.
  std::function<CopyResult(const std::filesystem::path& src, const std::filesystem::path& dest)> copy_file;
  // The ports as the listing gives them; none when the listing failed.
  std::function<std::optional<std::vector<PortListing>>()> list_ports;
  std::function<std::unique_ptr<BootloaderLink>(const std::string& port, std::string& error)> open_bootloader;
  // The private folder downloads are saved in; an error text when it cannot be made.
  std::function<std::filesystem::path(std::string& error)> download_dir;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(const std::string&)> log;  // append_log
  // Holds shutdown and sleep back while a device is being written; none: nothing is held.
  std::shared_ptr<ShutdownInhibitor> inhibitor;
  // How long a firmware download may go without receiving anything.
  std::chrono::milliseconds download_stall = kDownloadStall;
};

class FirmwareUpdater {
 public:
  explicit FirmwareUpdater(FirmwareSystem system);

  // The initial state and a cleared cancel flag; `app` receives the events from now on.
  void state_new(std::shared_ptr<App> app);
  // The configured release listing addresses (moved onto the test origin when one is set).
  void set_release_sources(const std::vector<std::string>& configured);
  nlohmann::json get() const;
  // Shallow merge of `patch`, then "firmware:state" with the whole object; answers it.
  nlohmann::json set(const nlohmann::json& patch);
  // An update runs: its status is "downloading", "bootsel" or "flashing", or its worker has not ended yet
  // (after a cancel, until the worker notices it).
  bool is_busy() const;
  void set_cancel(bool on);
  bool is_cancelled() const;

  // The application's install takes the updater for itself until the program restarts: refused (false)
  // while an update or a check runs; from then on every update is refused with the program's text.
  bool claim_for_app_install();
  // The install failed and the program goes on: updates are allowed again.
  void end_app_install();

  // Device writes (a wheel's flash from its erase to its "E", the copy onto the keyboard's drive) hold
  // shutdown and sleep back while they run. From this call on no write starts (the update fails before it
  // writes anything). Answers true when none is under way; otherwise false, and `ended` runs on the writing
  // thread once the last one has ended and its lock is released.
  bool close_writes(std::function<void()> ended);
  // A device is being written now.
  bool writing() const;

  // The ports of a search of the device link: whether the wheel's bootloader is there ("bootloader") follows
  // them, and whether the keyboard's update drive is ("unidad"). A wheel whose flash was cut short waits in its
  // bootloader, a keyboard whose copy was cut short in its update mode, and only an update can bring it back.
  void note_ports(const std::vector<PortListing>& ports);
  // The keyboards' update drives as the state tells them ("unidad", "unidades": {"raiz", "puerto"} each, "teclados":
  // the keyboards known, on serial and waiting).
  nlohmann::json drives_patch();

  nlohmann::json cancel();
  // While an update runs or the application installs itself, answers the state as it is and changes nothing.
  nlohmann::json check(const nlohmann::json& opts);
  nlohmann::json update(const nlohmann::json& opts);

 private:
  // One update's worker: its check points.
  struct Run;
  // Applies `patch` unless an update runs or the application installs itself; answers the state either
  // way. With `starts_check`, an applied patch also counts a check as running.
  nlohmann::json patch_unless_busy(const nlohmann::json& patch, bool* applied = nullptr, bool starts_check = false);
  bool busy_locked() const;
  std::optional<std::string> download(Run& run, const std::string& name, const std::string& url,
                                      std::uint64_t expected, const std::optional<std::string>& digest,
                                      std::filesystem::path& saved);
  // The device an update is for.
  struct Aim {
    bool waiting = false;                  // it waits in its update mode: written where it waits, sent nothing
    std::optional<FirmwareTarget> device;  // it runs its firmware: "BOOTSEL" goes to it alone
    std::string port;                      // the port it was named by, for the text when it has gone
    std::string drive;                     // waiting: the root of the drive it waits as (the page names it)
    bool named = false;                    // more than one keyboard is known: the texts name this one
    std::string version;                   // the release being installed
  };
  // How the texts name the keyboard an update is for: "el teclado", or with more than one keyboard known, "el
  // teclado (<port>)" (its drive when it has no port).
  std::string keyboard_words(const Aim& aim) const;
  // The keyboard's drive once it has left its firmware for its update mode, or the failure that says why no
  // drive can be told to be its own.
  std::optional<std::string> await_own_drive(Run& run, const Aim& aim, const std::vector<std::filesystem::path>& before,
                                             const std::vector<FirmwareTarget>& listed, std::filesystem::path& drive);
  // After the copy: "done" only once the keyboard reports the new version; its drive showing again is a copy cut.
  // `back` gets the port the keyboard came back on.
  std::optional<std::string> await_new_version(const Aim& aim, const std::filesystem::path& drive,
                                               const std::vector<FirmwareTarget>& listed_before, std::string& back);
  // A copy cut short on `drive`: the drive is told as this keyboard's from now on; answers the text that names
  // the keyboard and its way out.
  std::string copy_cut(const Aim& aim, const std::filesystem::path& drive);
  // `back` gets the port the keyboard came back on once it reports the new version.
  std::optional<std::string> flash_keyboard(Run& run, const std::filesystem::path& saved, bool via_bootsel, const Aim& aim,
                                            std::string& back);
  std::optional<std::string> flash_wheel(Run& run, const std::filesystem::path& saved, const Aim& aim);
  // Sends "BOOTSEL" to the update's device: none when it went, else the failure that names it.
  std::optional<std::string> send_bootsel(const Aim& aim, bool wheel);
  // A device write: counted and with the inhibitor's lock from here to its end. None once the exit has
  // closed writes.
  class WriteHold;
  std::unique_ptr<WriteHold> begin_write(const std::string& why);
  void end_write(std::unique_ptr<ShutdownInhibitor::Lock> held);

  FirmwareSystem sys_;
  mutable std::mutex m_;
  nlohmann::json state_;
  bool cancel_ = false;
  bool worker_running_ = false;  // an update's worker has started and not yet ended
  int checks_running_ = 0;       // release checks under way (any of them may lead to an update)
  bool app_installing_ = false;  // the application's install holds the updater
  int writes_ = 0;               // device writes under way
  bool writes_closed_ = false;   // the exit allows no new write
  std::vector<std::function<void()>> after_writes_;  // what the exit runs once the writes have ended
  std::shared_ptr<App> app_;
  // Drives a copy of this run was cut short on, with the port of the keyboard they belong to.
  std::vector<std::pair<std::string, std::string>> drive_owners_;
};

nlohmann::json initial_firmware_state();

// The failure of an update that would start writing the device while the program is ending.
inline constexpr const char* kClosingText = "Teko se está cerrando: actualiza el firmware cuando vuelva a abrirse";

// The answer to an update asked for while the application installs its new version.
inline constexpr const char* kAppInstallingText =
    "Se está instalando la nueva versión de Teko y el programa va a reiniciarse: actualiza el firmware cuando "
    "vuelva a abrirse";

}  // namespace teko
