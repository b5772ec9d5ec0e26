/*
 * Checks the translation of keys between three numberings: Windows virtual keys with their
 * extended flag, USB HID usages with modifier bits, and the recorder's own codes. Virtual keys are
 * the middle form, which both other numberings are converted to and from. The tests pin the fixed
 * pairs, then the fallbacks used when the extended flag does not match a row, and then the shape
 * of the recorder table that the lookups rest on. Key names such as KeyA are checked last.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/keycodes.hpp"

namespace teko {
namespace {

// P is a plain key and E an extended one. Both parts count in comparisons, so E(0x0D), keypad
// Enter, differs from P(0x0D).
constexpr VkKey P(std::uint16_t vk) { return {vk, false}; }
constexpr VkKey E(std::uint16_t vk) { return {vk, true}; }

TEST(HidToVk, RangesAndSingleKeys) {
  struct Case {
    int usage;
    std::optional<VkKey> want;
  };
  // Letters and function keys run in step with the virtual keys, but digits do not: usages 30 to
  // 38 are 1 to 9 and 0 follows at 39. The keypad has the same twist, with 0 at 98 after 9 at 97.
  const Case cases[] = {
      {4, P(0x41)},   {29, P(0x5A)},  {30, P(0x31)},  {38, P(0x39)},  {39, P(0x30)},  {40, P(0x0D)},
      {41, P(0x1B)},  {42, P(0x08)},  {43, P(0x09)},  {44, P(0x20)},  {45, P(0xBD)},  {49, P(0xDC)},
      {51, P(0xBA)},  {56, P(0xBF)},  {58, P(0x70)},  {69, P(0x7B)},  {70, E(0x2C)},  {73, E(0x2D)},
      {76, E(0x2E)},  {79, E(0x27)},  {80, E(0x25)},  {81, E(0x28)},  {82, E(0x26)},  {84, E(0x6F)},
      {85, P(0x6A)},  {87, P(0x6B)},  {88, E(0x0D)},  {89, P(0x61)},  {97, P(0x69)},  {98, P(0x60)},
      {104, P(0x7C)}, {115, P(0x87)},
      // No key: non-US #, Caps Lock, Scroll Lock, Pause, Num Lock, keypad ., non-US \, past F24, 0 to 3.
      {50, std::nullopt}, {57, std::nullopt}, {71, std::nullopt}, {72, std::nullopt}, {83, std::nullopt},
      {99, std::nullopt}, {100, std::nullopt}, {116, std::nullopt}, {0, std::nullopt}, {3, std::nullopt},
      {255, std::nullopt},
  };
  // The usage is kept as an int in the table because a std::uint8_t would be streamed as a
  // character in the failure message.
  for (const auto& c : cases) EXPECT_EQ(hid_to_vk(static_cast<std::uint8_t>(c.usage)), c.want) << "usage " << c.usage;
}

TEST(VkToHid, ModifiersGenericKeysAndExtendedPreference) {
  struct Case {
    std::uint16_t vk;
    bool extended;
    std::optional<HidKey> want;
  };
  // A row whose extended flag agrees is preferred, which is what separates the two Enter keys;
  // failing that, the virtual key alone decides. The generic Shift, Control and Alt keys map to
  // the left-hand modifier bits.
  const Case cases[] = {
      {0x0D, true, HidKey{0, 0x58}},   // keypad Enter
      {0x0D, false, HidKey{0, 0x28}},  // Enter
      {0xA3, false, HidKey{16, 0}},    // the extended flag is not compared for modifiers
      {0xA3, true, HidKey{16, 0}},
      {0xA2, false, HidKey{1, 0}},
      {0x5C, false, HidKey{128, 0}},
      {0x10, false, HidKey{2, 0}},
      {0x10, true, HidKey{2, 0}},
      {0x11, false, HidKey{1, 0}},
      {0x12, true, HidKey{4, 0}},
      {0x14, false, std::nullopt},     // Caps Lock
      {0x41, false, HidKey{0, 4}},
      {0x41, true, HidKey{0, 4}},      // no extended A: the loose match
      {0x24, false, HidKey{0, 74}},    // Home exists only extended
      {0x60, false, HidKey{0, 98}},
      {0x7C, false, HidKey{0, 104}},
      {0x90, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vk_to_hid(c.vk, c.extended), c.want) << std::hex << c.vk << " " << c.extended;
}

TEST(ModifierVks, BitOrderAndFlags) {
  // 0x41 is bits 1 and 64, left Control and right Alt. Keys are listed from the lowest bit up.
  EXPECT_EQ(modifier_vks(0x41), (std::vector<VkKey>{P(0xA2), E(0xA5)}));
  EXPECT_EQ(modifier_vks(0), std::vector<VkKey>{});
  EXPECT_EQ(modifier_vks(0xFF), (std::vector<VkKey>{P(0xA2), P(0xA0), P(0xA4), E(0x5B), E(0xA3), P(0xA1), E(0xA5),
                                                    E(0x5C)}));
  // The mask 0x03 also asks for bit 1, which this table has no row for; the bit is skipped without
  // leaving a gap in the result.
  ModifierRow only_shift[] = {{2, P(0xA0)}};
  EXPECT_EQ(collect_modifier_vks(only_shift, 0x03), std::vector<VkKey>{P(0xA0)});
}

TEST(RecorderCodes, TableShape) {
  auto table = recorder_code_table();
  ASSERT_EQ(table.size(), 124u);
  EXPECT_EQ(table.front().code, 0x01u);
  EXPECT_EQ(table.back().code, 0xEE53u);
  std::set<std::uint32_t> codes;
  for (const auto& row : table) {
    // Codes have to be unique, or looking up a key by its code would depend on the order of the
    // rows.
    EXPECT_TRUE(codes.insert(row.code).second) << "duplicate code " << std::hex << row.code;
    // Extended rows are exactly those with the 0xE00 or 0xE000 prefix.
    const bool prefixed = (row.code >= 0xE00 && row.code < 0x1000) || (row.code >= 0xE000 && row.code < 0xE100);
    // The 0xEE00 codes fall outside both ranges, so 0xEE47 is a plain key although it starts with
    // the same digit as the extended 0xE047 range.
    EXPECT_EQ(row.key.extended, prefixed) << std::hex << row.code;
  }
}

TEST(RecorderCodes, Lookups) {
  // The same virtual key has two rows here, so the flag picks between them. Where there is one
  // row, as for 0xA3 and 0x41 below, the flag makes no difference.
  EXPECT_EQ(vk_to_code(0x24, true), 0xE47u);
  EXPECT_EQ(vk_to_code(0x24, false), 0xEE47u);
  EXPECT_EQ(vk_to_code(0xA3, false), 0xE1Du);  // the only row with 0xA3
  EXPECT_EQ(vk_to_code(0x13, false), std::nullopt);
  EXPECT_EQ(vk_to_code(0x13, true), std::nullopt);
  EXPECT_EQ(vk_to_code(0x0D, false), 0x1Cu);
  EXPECT_EQ(vk_to_code(0x0D, true), 0xE1Cu);
  EXPECT_EQ(vk_to_code(0x26, true), 0xE048u);
  EXPECT_EQ(vk_to_code(0x41, true), 0x1Eu);  // one row, flag ignored

  EXPECT_EQ(code_to_vk(0xE050), E(0x28));
  EXPECT_EQ(code_to_vk(0xEE50), P(0x28));
  EXPECT_EQ(code_to_vk(0x3A), P(0x14));
  EXPECT_EQ(code_to_vk(0x54), std::nullopt);
  EXPECT_EQ(code_to_vk(0), std::nullopt);

  EXPECT_EQ(code_to_hid(0x1E), (HidKey{0, 4}));
  EXPECT_EQ(code_to_hid(0xE1C), (HidKey{0, 0x58}));
  EXPECT_EQ(code_to_hid(0xE38), (HidKey{64, 0}));
  EXPECT_EQ(code_to_hid(0x3A), std::nullopt);  // Caps Lock has no HID form here
  // 0xEE47 stands for the plain 0x24, which has no plain HID row, so the result is the extended
  // Home usage, 74.
  EXPECT_EQ(code_to_hid(0xEE47), (HidKey{0, 74}));  // keypad Home plays as Home
}

TEST(RecorderCodes, EveryRowRoundTripsThroughItsKey) {
  // The trip starts from the key and compares keys, not codes, so it would still pass if two codes
  // shared one key.
  for (const auto& row : recorder_code_table()) {
    auto code = vk_to_code(row.key.vk, row.key.extended);
    // The assertion ends the test here because the next line reads the optional, which must not be
    // empty.
    ASSERT_TRUE(code.has_value()) << std::hex << row.code;
    EXPECT_EQ(code_to_vk(*code), row.key);
  }
}

TEST(ParseKeyCode, Names) {
  struct Case {
    const char* name;
    std::optional<VkKey> want;
  };
  // A name is Key plus exactly one capital letter, Digit plus exactly one digit, or one of a few
  // whole words. The character after the prefix is itself the virtual key: A is 0x41 and 9 is
  // 0x39.
  const Case cases[] = {
      {"KeyA", P(0x41)},      {"KeyZ", P(0x5A)},      {"Digit0", P(0x30)},  {"Digit9", P(0x39)},
      {"Enter", P(0x0D)},     {"Space", P(0x20)},     {"Escape", P(0x1B)},  {"Keya", std::nullopt},
      {"KeyAB", std::nullopt}, {"Key", std::nullopt}, {"Digit12", std::nullopt}, {"DigitA", std::nullopt},
      {"Tab", std::nullopt},  {"enter", std::nullopt}, {"", std::nullopt},  {"ArrowLeft", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_key_code(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace teko
