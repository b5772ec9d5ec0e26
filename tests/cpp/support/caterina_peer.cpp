/*
 * Plays the device side of the serial bootloader protocol for tests. Host bytes pile up until they
 * make one whole command, which then runs at once against the in-memory flash, the EEPROM and the
 * address cursor, and its reply joins the answer. Unfinished bytes and the cursor survive between
 * calls to feed, so a command may arrive split over several calls, and one call may answer several
 * commands.
 */
#include "support/caterina_peer.hpp"

namespace teko::testing {

std::size_t CaterinaPeer::needed(const std::vector<std::uint8_t>& cmd) const {
  switch (cmd[0]) {
    case 'A': return 3;
    case 'H': return 4;
    case 'b': case 'S': case 'V': case 'v': case 'p': case 'a': case 't': case 'P': case 'L': case 's':
    case 'e': case 'E': case 'F': case 'r': case 'N': case 'Q':
      return 1;
    case 'T': case 'l': case 'x': case 'y': case 'f': case 'n': case 'q':
      return 2;
    case 'g':
      return 4;
    // The length is known only once the four header bytes are in, so 4 is asked until then. For
    // 'B' 0x00 0x80 'F' the size is 0x80 = 128, and the command is whole at 132 bytes.
    case 'B': {
      if (cmd.size() < 4) return 4;
      std::size_t size = static_cast<std::size_t>(cmd[1]) << 8 | cmd[2];
      return 4 + size;
    }
    default:
      return 1;
  }
}

std::vector<std::uint8_t> CaterinaPeer::feed(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out;
  for (auto b : bytes) {
    pending_.push_back(b);
    if (pending_.size() >= needed(pending_)) {
      auto r = run(pending_);
      out.insert(out.end(), r.begin(), r.end());
      pending_.clear();
    }
  }
  return out;
}

std::vector<std::uint8_t> CaterinaPeer::run(const std::vector<std::uint8_t>& cmd) {
  const char letter = static_cast<char>(cmd[0]);
  commands.emplace_back(1, letter);
  // The command is noted in `commands` but changes nothing: it returns before the switch, so a
  // silent 'E' leaves `left` false.
  if (letter == silent_letter) return {};
  auto ok = [&]() -> std::vector<std::uint8_t> {
    if (letter == fault_letter) {
      // Cleared so that a repeat of the command gets 0x0D. The cases below change their state
      // before calling ok(), so a faulted write has still reached the flash.
      fault_letter = 0;
      return {fault_byte};
    }
    return {0x0D};
  };
  switch (letter) {
    case 'S': return std::vector<std::uint8_t>(identity.begin(), identity.end());
    case 'V': return {'1', '0'};
    case 'v': return {'?'};
    case 'p': return {'S'};
    case 'a': return {'Y'};
    case 'b': return {'Y', 0x00, 0x80};
    case 't': return {0x44, 0x00};
    case 'T': case 'P': case 'L': case 'x': case 'y': case 'l': return ok();
    case 's': return {0x87, 0x95, 0x1E};  // ATmega32U4, low byte first
    case 'r': case 'F': case 'N': case 'Q': return {0xFF};
    case 'e':
      flash.fill(0xFF);
      return ok();
    case 'E':
      left = true;
      return ok();
    case 'A':
      address_ = static_cast<std::uint32_t>(cmd[1]) << 8 | cmd[2];
      return ok();
    case 'B': {
      std::size_t size = static_cast<std::size_t>(cmd[1]) << 8 | cmd[2];
      char mem = static_cast<char>(cmd[3]);
      if (mem == 'F') {
        // For flash the cursor counts 16-bit words: address 0x40 is byte 128, and a block of 128
        // bytes moves the cursor on by 64. Bytes past the end of flash are dropped.
        std::size_t at = static_cast<std::size_t>(address_) * 2;
        for (std::size_t i = 0; i < size && at + i < kFlash; ++i) flash[at + i] = cmd[4 + i];
        address_ += static_cast<std::uint32_t>(size / 2);
      } else if (mem == 'E') {
        // For EEPROM the same cursor counts bytes, so it is not doubled.
        for (std::size_t i = 0; i < size && address_ + i < eeprom_.size(); ++i) eeprom_[address_ + i] = cmd[4 + i];
        address_ += static_cast<std::uint32_t>(size);
      }
      return ok();
    }
    case 'g': {
      std::size_t size = static_cast<std::size_t>(cmd[1]) << 8 | cmd[2];
      char mem = static_cast<char>(cmd[3]);
      std::vector<std::uint8_t> out;
      if (mem == 'F') {
        std::size_t at = static_cast<std::size_t>(address_) * 2;
        for (std::size_t i = 0; i < size; ++i) out.push_back(at + i < kFlash ? flash[at + i] : 0xFF);
        // Only a read that starts exactly on the page is altered: page 2 is byte 256, word address
        // 128. The flash itself keeps the right byte.
        if (corrupt_page >= 0 && at == static_cast<std::size_t>(corrupt_page) * 128 && !out.empty()) out[0] ^= 0x01;
        address_ += static_cast<std::uint32_t>(size / 2);
      } else {
        for (std::size_t i = 0; i < size; ++i) out.push_back(address_ + i < eeprom_.size() ? eeprom_[address_ + i] : 0xFF);
        address_ += static_cast<std::uint32_t>(size);
      }
      return out;
    }
    default:
      return {'?'};
  }
}

}  // namespace teko::testing
