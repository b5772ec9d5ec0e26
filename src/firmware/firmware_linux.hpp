#pragma once
// The firmware updater's Linux side: the BOOTSEL drive among the mounted volumes, the copy onto it, the
// private download folder, the wheel's bootloader on a termios port, and the system the updater runs on.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/contracts/services.hpp"
#include "src/firmware/firmware.hpp"
#include "src/platform/serial_port.hpp"

namespace teko {

// Mount points of the FAT and exFAT volumes of a /proc/self/mountinfo text, in mount-point order, with the
// octal escapes ("\040") undone.
std::vector<std::filesystem::path> fat_mount_points(const std::string& mountinfo);

// Those of `roots` whose "INFO_UF2.TXT" is text holding "RP2", in order, each once.
std::vector<std::filesystem::path> bootsel_roots(const std::vector<std::filesystem::path>& roots);

// The BOOTSEL drives among the mounted volumes, then the folders of TEKO_BOOTSEL_ROOTS (":"-separated): one per
// keyboard in its update mode.
std::vector<std::filesystem::path> find_bootsel_drives();

// Open, write, fsync, close. Failures that come with a keyboard restarting during the copy are quiet.
CopyResult copy_to_drive(const std::filesystem::path& src, const std::filesystem::path& dest);

// $XDG_RUNTIME_DIR/teko-firmware, else a folder of ours under TMPDIR (or /tmp); mode 0700, never a link.
std::filesystem::path firmware_download_dir(std::string& error);

// The wheel's bootloader on a serial port at 57600 baud with 3 s time-outs.
std::unique_ptr<BootloaderLink> open_bootloader_port(SerialSystem& serial, const std::string& port, std::string& error);
std::unique_ptr<BootloaderLink> bootloader_link(std::unique_ptr<SerialPort> port, int timeout_ms = 3000);

// Asks udisks2 (system bus) to mount an unmounted FAT file system of a removable USB drive labelled as
// the keyboard's bootloader labels it. One stderr line when udisks2 is missing or refuses, per wait.
class UdisksMounter {
 public:
  void operator()();
  void reset() { reported_ = false; }

 private:
  bool reported_ = false;
};

// The serial ports of a listing as the updater reads them (for the wheel's bootloader).
std::vector<PortListing> port_listings(const std::vector<ListedPort>& listed);

// The device of a device list (the device link's `list_devices`: port, serial, device, active) on `port`, or the
// active one when `port` is empty; none when the list holds no such device.
std::optional<FirmwareTarget> pick_listed_device(const nlohmann::json& list, const std::string& port);
// The devices of the device link's list, each with the version it reports.
std::vector<FirmwareTarget> listed_devices(const nlohmann::json& list);

// The real system: libcurl through `http`, the devices of the device link `link` (each update's lines go to
// its own device), the port listing of `serial`. The release sources come with the application context
// (FirmwareUpdater::set_release_sources).
FirmwareSystem linux_firmware_system(std::shared_ptr<WebClient> http, std::shared_ptr<SerialService> link,
                                     std::shared_ptr<SerialSystem> serial);

}  // namespace teko
