// Release choice, version comparison, the HEX reader, pages and the bootloader port rule.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/caterina.hpp"
#include "core/firmware_release.hpp"

namespace teko {
namespace {

using nlohmann::json;

// Parts compare as numbers, so 4.10 is above 4.9. A part that is not wholly a number counts as
// zero: v4.37 equals 0.37 and 4.37rc1 equals 4.0. Blanks around a part and a plus sign are
// accepted. 4294967295 is the largest part that still counts; one more gives zero.
TEST(CompareVersions, DottedNumbersWithMissingAndOddPartsCountingZero) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"4.37", "4.37.0", 0}, {"4.10", "4.9", 1},     {"4.9", "4.10", -1},   {"4.x", "4.0", 0},
      {"v4.37", "0.37", 0},  {"4.37rc1", "4.0", 0},  {" 4 . 37 ", "4.37", 0}, {"+4.2", "4.2", 0},
      {"4.4294967296", "4.0", 0}, {"4.4294967295", "4.4294967294", 1}, {"", "0", 0}, {"4..1", "4.0.1", 0},
      {"4.37.1", "4.37", 1}, {"1.2.5", "1.10", -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.want);
    // Swapping the sides must flip the sign, and equal versions stay equal both ways.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.want);
  }
}

// Builds one release entry. Fields in extra are merged last, so they can add to or replace the
// basic ones.
json rel(const std::string& tag, std::vector<json> assets, json extra = json::object()) {
  json r = {{"tag_name", tag}, {"assets", json(std::move(assets))}};
  r.update(extra);
  return r;
}
// Has the form of a SHA-256 digest, the prefix and 64 hexadecimal digits, which is what makes an
// asset eligible.
const std::string kDigest = "sha256:" + std::string(64, 'a');
// The defaults make an eligible asset; a test overrides just the field it is about, such as a null
// address.
json asset(const std::string& name, json url = "https://x/f", json size = 10) {
  return {{"name", name}, {"browser_download_url", std::move(url)}, {"size", std::move(size)}, {"digest", kDigest}};
}

std::vector<std::string> versions(const std::vector<FirmwareRelease>& rs) {
  std::vector<std::string> v;
  for (auto& r : rs) v.push_back(r.version);
  return v;
}

TEST(SelectFirmware, PicksEligibleReleasesNewestFirstUnderTheLimit) {
  // The listing is out of order on purpose. Against the limit 4.37, 4.38 is too new and 4.39 is a
  // draft. 4.35 stays, since a prerelease is allowed and "yes" is not a true draft flag. FW.UF2
  // and FW-v4.32 fail on letter case. 4.33 falls out because its first .uf2 has no address, and
  // the next one is not tried.
  json listing = json::array({
      rel("fw-v4.36", {asset("a.uf2")}),
      rel("fw-v4.38", {asset("b.uf2")}),
      rel("rueda-fw-v1.2", {asset("w.hex")}),
      rel("fw-v4.37", {asset("c.uf2")}),
      rel("fw-v4.39", {asset("d.uf2")}, {{"draft", true}}),
      rel("fw-v4.35", {asset("e.uf2")}, {{"prerelease", true}, {"draft", "yes"}}),
      rel("fw-v4.34", {asset("FW.UF2")}),
      rel("fw-v4.33", {asset("x.uf2", nullptr), asset("y.uf2")}),
      rel("FW-v4.32", {asset("z.uf2")}),
      rel("fw-v4.37", {asset("notes.txt"), asset("second.uf2"), asset("third.uf2")}),
  });
  auto kb = select_keyboard_firmware(listing, std::string("4.37"));
  EXPECT_EQ(versions(kb), (std::vector<std::string>{"4.37", "4.37", "4.36", "4.35"}));
  EXPECT_EQ(kb[0].name, "c.uf2");  // equal versions keep the listing's order
  EXPECT_EQ(kb[1].name, "second.uf2");
  // Without a limit 4.38 comes first; 4.39 is still left out as a draft.
  EXPECT_EQ(versions(select_keyboard_firmware(listing, std::nullopt)).front(), "4.38");

  // The prefix must stand at the start of the tag, so fw-v does not pick up rueda-fw-v1.2 and this
  // one does not pick up the keyboard's releases.
  auto wheel = select_firmware_releases(listing, "rueda-fw-v", ".hex", std::nullopt);
  ASSERT_EQ(wheel.size(), 1u);
  EXPECT_EQ(wheel[0].to_json(),
            (json{{"version", "1.2"},
                  {"asset", {{"name", "w.hex"}, {"browser_download_url", "https://x/f"}, {"size", 10}, {"digest", kDigest}}}}));

  // A listing that is not an array, or entries that are not objects, give an empty result and no
  // exception.
  EXPECT_TRUE(select_keyboard_firmware(json::object(), std::nullopt).empty());
  EXPECT_TRUE(select_keyboard_firmware(json::array({1, "x", nullptr}), std::nullopt).empty());
}

TEST(SelectFirmware, SizeIsANonNegativeIntegerOrZero) {
  struct Case {
    json size;
    std::uint64_t want;
  } cases[] = {{"10", 0}, {-1, 0}, {1.5, 0}, {nullptr, 0}, {0, 0}, {8388608, 8388608}};
  for (auto& c : cases) {
    // An unusable size becomes zero but the release is still offered, unlike one with an unusable
    // digest.
    auto r = select_keyboard_firmware(json::array({rel("fw-v1", {asset("a.uf2", "u", c.size)})}), std::nullopt);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size, c.want) << c.size.dump();
  }
}

// Nothing to check a download against: a release whose file has no well-formed digest is not offered, and
// an older one that has one is.
TEST(SelectFirmware, AReleaseWithoutADigestIsNotOffered) {
  struct Case {
    const char* label;
    json digest;  // null: no "digest" at all
  } cases[] = {{"missing", nullptr},
               {"short", "sha256:abc"},
               {"another hash", "sha512:" + std::string(64, 'a')},
               {"not hexadecimal", "sha256:" + std::string(63, 'a') + "g"},
               {"not text", 12}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    json newest = asset("new.uf2");
    if (c.digest.is_null())
      newest.erase("digest");
    else
      newest["digest"] = c.digest;
    // The faulty release is the newer one, so getting 4.37 shows that the search passes over it
    // and goes on.
    auto r = select_keyboard_firmware(json::array({rel("fw-v4.38", {newest}), rel("fw-v4.37", {asset("old.uf2")})}),
                                      std::nullopt);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].version, "4.37");
    EXPECT_EQ(r[0].to_json()["asset"]["digest"], kDigest);
  }
  // Upper case hexadecimal digits are accepted too.
  json upper = asset("a.uf2");
  upper["digest"] = "sha256:" + std::string(64, 'A');
  EXPECT_EQ(select_keyboard_firmware(json::array({rel("fw-v1", {upper})}), std::nullopt).size(), 1u);
}

// Writes one HEX record. The count n is given apart from the data, and fix shifts the checksum, so
// faulty records can be made as well. For example record(2, 0, 0, {1, 2}) sums to 5, its checksum
// is 256 - 5 = 251, and the result is ":020000000102FB".
std::string record(int n, int addr, int type, std::vector<int> data, int fix = 0) {
  std::vector<int> bytes = {n, addr >> 8, addr & 0xFF, type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  int sum = 0;
  for (int b : bytes) sum += b;
  // The outer remainder matters when the sum is a multiple of 256: 256 - 0 would not fit in a byte
  // and must become 0.
  bytes.push_back((256 - sum % 256 + fix) % 256);
  std::string s = ":";
  char buf[3];
  for (int b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b & 0xFF);
    s += buf;
  }
  return s;
}
// The end record: no data, address 0, type 1, and so the checksum 256 - 1 = 0xFF.
const std::string kEof = ":00000001FF";

TEST(ParseHex, ReportsEachFaultWithItsLineNumber) {
  std::string ok = record(2, 0, 0, {1, 2});
  // Blank lines count in the reported number. Address records of types 2 and 4 need exactly two
  // data bytes, or they are reported as unknown. The range cases each reach 0x7000 or beyond: two
  // bytes at 0x6FFF, a linear base of 0x10000, and a segment 0x0700 that gives 0x7000. An empty
  // text lacks the end record, and that is reported before the lack of data.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"\n" + ok + "\nxyz\n" + kEof, "Línea 3 del .hex: no empieza por ':'"},
      {ok + "\n:0\n", "Línea 2 del .hex: longitud impar"},
      {ok + "\n:0G00000100\n", "Línea 2 del .hex: no es hexadecimal"},
      {":00000001\n", "Línea 1 del .hex: longitud que no cuadra"},
      {":0300000001FC\n", "Línea 1 del .hex: longitud que no cuadra"},
      {record(2, 0, 0, {1, 2}, 1) + "\n", "Línea 1 del .hex: suma de comprobación incorrecta"},
      {record(0, 0, 6, {}) + "\n", "Línea 1 del .hex: tipo de registro 6 desconocido"},
      {record(3, 0, 2, {0, 0, 0}) + "\n", "Línea 1 del .hex: tipo de registro 2 desconocido"},
      {record(1, 0, 4, {0}) + "\n", "Línea 1 del .hex: tipo de registro 4 desconocido"},
      {record(2, 0x6FFF, 0, {1, 2}) + "\n" + kEof, "Línea 1 del .hex: se sale de la Flash de la rueda (pisaría el cargador)"},
      {record(2, 0, 4, {0, 1}) + "\n\n" + ok + "\n" + kEof, "Línea 3 del .hex: se sale de la Flash de la rueda (pisaría el cargador)"},
      {record(2, 0, 2, {0x07, 0x00}) + "\n" + ok + "\n" + kEof, "Línea 2 del .hex: se sale de la Flash de la rueda (pisaría el cargador)"},
      {kEof + "\n", "El .hex no trae datos"},
      {ok + "\n", "El .hex está cortado: falta el registro de fin"},
      {"", "El .hex está cortado: falta el registro de fin"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_hex(c.text);
    // Must stop here when an image came back, because reading the error text from it would throw.
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), c.error);
  }
}

// For texts that should parse: an error is recorded as a test failure with the parser's own words,
// and an empty image lets the caller go on.
FlashImage image_of(const std::string& text) {
  auto r = parse_hex(text);
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
  auto* img = std::get_if<FlashImage>(&r);
  return img ? *img : FlashImage{};
}

TEST(ParseHex, BuildsTheImageWithGapsEdgesAndIgnoredRecords) {
  std::string a = record(2, 0x0000, 0, {0xAA, 0xBB}), b = record(3, 0x0100, 0, {1, 2, 3});
  auto img = image_of(a + "\n" + b + "\n" + kEof + "\n");
  // The image ends with the last byte written, 0x0100 + 3 = 0x0103, and the gap between the two
  // records is filled with 0xFF.
  ASSERT_EQ(img.size(), 0x0103u);
  EXPECT_EQ(img[0], 0xAA);
  EXPECT_EQ(img[2], 0xFF);
  EXPECT_EQ(img[0xFF], 0xFF);
  EXPECT_EQ(img[0x102], 3);

  // Windows line endings, blanks, trailing spaces, lower case, start records: the same image.
  std::string lower = b;
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto same = image_of("\r\n  " + a + "  \r\n\r\n" + record(4, 0, 3, {0, 0, 1, 2}) + "\r\n" + lower + "\t\r\n" +
                       record(4, 0, 5, {0, 0, 0, 0}) + "\r\n" + kEof + "\r\nignored after the end");
  EXPECT_EQ(same, img);

  // A later record overwrites; a record ending exactly at 0x7000 is inside; a segment base moves data.
  auto edge = image_of(record(2, 0x6FFE, 0, {7, 8}) + "\n" + record(1, 0x6FFF, 0, {9}) + "\n" + kEof);
  // 0x6FFE plus two bytes ends exactly at 0x7000. The second record then replaces the 8 at 0x6FFF
  // with 9.
  ASSERT_EQ(edge.size(), 0x7000u);
  EXPECT_EQ(edge[0x6FFE], 7);
  EXPECT_EQ(edge[0x6FFF], 9);
  auto seg = image_of(record(2, 0, 2, {0x00, 0x10}) + "\n" + record(1, 0x0001, 0, {5}) + "\n" + kEof);
  // The segment 0x0010 is multiplied by 16, giving the base 0x100; the byte at offset 1 lands at
  // 0x101, so the size is 0x102.
  ASSERT_EQ(seg.size(), 0x102u);
  EXPECT_EQ(seg[0x101], 5);
}

TEST(FlashPages, CutsIntoPagesOf128BytesAtWordAddresses) {
  // One byte more than a page, which forces a second page that is nearly all padding.
  FlashImage img(129);
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(i);
  auto pages = image_pages(img);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].word_address, 0);
  // Addresses count words of two bytes, so the page at byte 128 has address 64.
  EXPECT_EQ(pages[1].word_address, 64);
  EXPECT_EQ(pages[0].data[127], 127);
  EXPECT_EQ(pages[1].data[0], 128);
  for (std::size_t i = 1; i < 128; ++i) EXPECT_EQ(pages[1].data[i], 0xFF);

  auto full = image_pages(FlashImage(kWheelFlashEnd, 0));
  // 0x7000 bytes are 28672, and 28672 / 128 = 224 pages. The image is all zeros, and such pages
  // are kept too.
  ASSERT_EQ(full.size(), 224u);
  EXPECT_EQ(full.back().word_address, 223 * 64);
  EXPECT_TRUE(image_pages({}).empty());

  auto cmd = caterina_block_command(pages[1]);
  // Four bytes of header and 128 of data. The header is 'B', the length with its high byte first,
  // and 'F'; the fifth byte checked below is the page's first data byte, 128.
  ASSERT_EQ(cmd.size(), 132u);
  EXPECT_EQ((std::vector<std::uint8_t>(cmd.begin(), cmd.begin() + 5)), (std::vector<std::uint8_t>{'B', 0, 0x80, 'F', 128}));
  EXPECT_EQ(caterina_address_command(0x1BC0), (std::vector<std::uint8_t>{'A', 0x1B, 0xC0}));
}

TEST(BootloaderPort, FirstUsbPortOfTheVendorsWithALowProductId) {
  // Product 0x7FFF is accepted and 0x8036 is not. The other cases pass over a port that is not USB
  // although its numbers fit, pass over a foreign vendor, and take the first of two matches.
  struct Case {
    std::vector<PortListing> ports;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{{"/dev/ttyACM0", true, 0x2341, 0x8036}}, std::nullopt},
      {{{"/dev/ttyACM0", true, 0x2341, 0x0036}}, "/dev/ttyACM0"},
      {{{"/dev/ttyS0", false, 0x2341, 0x0036}, {"/dev/ttyACM1", true, 0x1B4F, 0x7FFF}}, "/dev/ttyACM1"},
      {{{"/dev/ttyACM0", true, 0xCAFE, 0x4004}, {"/dev/ttyACM1", true, 0x2341, 0x0036},
        {"/dev/ttyACM2", true, 0x1B4F, 0x0001}},
       "/dev/ttyACM1"},
      {{{"/dev/ttyACM0", true, 0x1B4F, 0x9206}}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(pick_bootloader_port(c.ports), c.want);
}

// Our image of a HEX file equals what srec_cat makes of it with the gaps filled with 0xFF.
TEST(ParseHex, MatchesSrecCatOnRandomImagesWithGapsAndAddressRecords) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/teko-hex-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // The fixed seed gives the same images on each run, so a failing round can be repeated.
  std::mt19937 rng(1234);
  // Runs a program and waits for it, true only on a normal exit with code 0. The child leaves with
  // 127 when the program cannot be started, so a machine without srec_cat fails the assertion
  // below.
  auto run = [](std::vector<std::string> argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      // execvp needs the list to end with a null pointer.
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Two or three separate blocks of random bytes below 0x7000, as binaries placed at offsets.
    std::vector<std::string> args = {"srec_cat"};
    // The first block may start above 0, so the image can have a gap at its beginning as well.
    std::size_t at = std::uniform_int_distribution<std::size_t>(0, 300)(rng);
    int blocks = 2 + round % 2;
    std::size_t end = 0;
    // With a start below 0x6000 and at most 3000 bytes, a block ends by 27575, still under 0x7000
    // where parse_hex would refuse it.
    for (int b = 0; b < blocks && at < 0x6000; ++b) {
      std::size_t len = std::uniform_int_distribution<std::size_t>(1, 3000)(rng);
      std::string data(len, '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      auto f = dir / ("b" + std::to_string(round) + "_" + std::to_string(b) + ".bin");
      std::ofstream(f, std::ios::binary) << data;
      args.insert(args.end(), {f.string(), "-binary", "-offset", std::to_string(at)});
      // Taken before the gap is added, so it marks the end of the last block, which is where the
      // image must end.
      end = at + len;
      // The gap is at least one byte, so blocks never touch or overlap.
      at += len + std::uniform_int_distribution<std::size_t>(1, 2000)(rng);
    }
    auto hex = dir / "in.hex";
    auto hex_args = args;
    // Address records as a linker would write them: extended segment or linear address records.
    hex_args.insert(hex_args.end(), {"-o", hex.string(), "-intel", round % 2 ? "-address-length=2" : "-address-length=4",
                                     "-obs=" + std::to_string(16 + round * 8)});
    ASSERT_TRUE(run(hex_args));
    auto bin = dir / "ref.bin";
    // The reference is made from the same HEX file and filled from 0 up to end, because our image
    // also starts at address 0 whatever the first block's offset.
    ASSERT_TRUE(run({"srec_cat", hex.string(), "-intel", "-fill", "0xFF", "0", std::to_string(end), "-o", bin.string(),
                     "-binary"}));
    std::ifstream in(hex), ref(bin, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::string want((std::istreambuf_iterator<char>(ref)), {});
    auto img = image_of(text);
    // Comparing whole strings checks the length along with the bytes.
    EXPECT_EQ(std::string(img.begin(), img.end()), want);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace teko
