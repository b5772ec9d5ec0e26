#pragma once
// A wheel bootloader in memory: 28 KiB of application flash behind the serial bootloader's byte commands
// (the ones the updater uses and the ones avrdude's AVR109 programmer asks). Fed the host's bytes, it
// answers as the bootloader does.
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace teko::testing {

class CaterinaPeer {
 public:
  static constexpr std::size_t kFlash = 0x7000;
  CaterinaPeer() { flash.fill(0xFF); }

  // Takes host bytes; answers what the bootloader sends back.
  std::vector<std::uint8_t> feed(const std::vector<std::uint8_t>& bytes);
  // The bytes still waiting for the rest of their command.
  bool idle() const { return pending_.empty(); }

  std::array<std::uint8_t, kFlash> flash{};
  std::vector<std::string> commands;  // one letter per complete command, in order
  bool left = false;                  // "E" received
  // Faults: answer this byte instead of 0x0D to the first command of this letter; identify as another
  // device; corrupt what a read-back of this page answers; say nothing to this letter.
  char fault_letter = 0;
  std::uint8_t fault_byte = 0x3F;
  std::string identity = "CATERIN";
  int corrupt_page = -1;
  char silent_letter = 0;

 private:
  std::vector<std::uint8_t> run(const std::vector<std::uint8_t>& cmd);
  std::size_t needed(const std::vector<std::uint8_t>& cmd) const;
  std::vector<std::uint8_t> pending_;
  std::uint32_t address_ = 0;  // word address
  std::array<std::uint8_t, 0x400> eeprom_{};
};

}  // namespace teko::testing
