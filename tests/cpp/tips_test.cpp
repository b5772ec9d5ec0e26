// Tip videos: the manifest's rules, the sync through a scripted site (digests, ".part" then rename, the log
// line of a wrong digest, the local manifest as fallback) and the data URL.
#include <gtest/gtest.h>

#include <map>

#include "core/log.hpp"
#include "src/tips/tips_fetch.hpp"
#include "src/tips/tips_videos.hpp"
#include "support/loopback_site.hpp"
#include "support/temp_appdata.hpp"

namespace teko {
namespace {

using nlohmann::json;
using teko::testing::read_text;
using teko::testing::TempAppData;
using teko::testing::write_text;

// The byte count is fixed at 3, the length of "abc". Entries for the much longer kMp4 carry it too
// and still give a data URL, so no expected result here depends on it being right.
json entry(const std::string& id, const std::string& file, const std::string& sha) {
  return json{{"id", id}, {"fichero", file}, {"sha256", sha}, {"bytes", 3}};
}

// The id is valid in every row of the table, so the file name or the digest alone decides whether
// an entry is kept. Capitals, blanks, slashes, a double dot or an empty stem in the name drop it,
// and so does a digest of 63 or 65 characters or one with a non-hex character.
TEST(TipsVideos, FileNameAndDigestRules) {
  const std::string good = sha256_hex("abc");
  EXPECT_EQ(good, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case {
    const char* file;
    std::string sha;
    bool kept;
  } cases[] = {
      {"clip_01-a.mp4", good, true},
      {"Intro.mp4", good, false},
      {"a b.mp4", good, false},
      {"a/b.mp4", good, false},
      {"a..b.mp4", good, false},
      {"clip.MP4", good, false},
      {".mp4", good, false},
      {"upper.mp4", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true},
      {"short.mp4", good.substr(1), false},
      {"long.mp4", good + "0", false},
      {"nonhex.mp4", "g" + good.substr(1), false},
  };
  for (const auto& c : cases) {
    auto v = parse_tips_entry(entry("t", c.file, c.sha));
    EXPECT_EQ(v.has_value(), c.kept) << c.file;
    if (v) {
      // Comparing with the lower-case digest shows that the upper-case one in the "upper.mp4" row
      // is accepted and also stored in lower case.
      EXPECT_EQ(v->sha256, good) << c.file;
    }
  }
  EXPECT_TRUE(parse_tips_manifest("[1]").empty());
  EXPECT_TRUE(parse_tips_manifest("{\"videos\": 3}").empty());
  // Of the three items, the bare 7 and the entry with an empty id are skipped one by one; neither
  // spoils the valid entry beside them, which leaves 1.
  EXPECT_EQ(parse_tips_manifest(json{{"videos", {entry("a", "a.mp4", good), 7, entry("", "b.mp4", good)}}}.dump()).size(), 1u);
}

TEST(TipsVideos, SyncStoresCheckedVideosAndLogsAWrongDigest) {
  TempAppData app;
  const auto dir = app.dir() / "tips";
  std::map<std::string, std::string> site{
      {"uno.mp4", "abc"},
      {"dos.mp4", "not what the manifest says"},
  };
  // The manifest is served from the same map as the videos. The digest of uno.mp4 fits its body,
  // while that of dos.mp4 is taken from "xyz" and not from the body above, so one download
  // succeeds and one fails in the same run.
  site["manifest.json"] = json{{"videos", {entry("uno", "uno.mp4", sha256_hex("abc")), entry("dos", "dos.mp4", sha256_hex("xyz"))}}}.dump();
  std::vector<std::string> asked;
  TipsFetch fetch = [&](const std::string& name) -> Result<std::string> {
    // Names are noted before the lookup, so requests that fail are in the list too, in the order
    // they were made.
    asked.push_back(name);
    auto it = site.find(name);
    if (it == site.end()) return Failure{"404 Not Found en https://example/descargas/tips-video/" + name};
    return it->second;
  };
  EXPECT_EQ(sync_tips_videos(dir, fetch), (json{{"descargados", 1}, {"fallos", 1}}));
  EXPECT_EQ(read_text(dir / "uno.mp4"), "abc");
  EXPECT_FALSE(std::filesystem::exists(dir / "dos.mp4"));
  EXPECT_FALSE(std::filesystem::exists(dir / "uno.mp4.part"));
  // The folder and what it holds are the user's alone, like the rest of the data folder.
  auto mode = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
  };
  using std::filesystem::perms;
  // The folder must be 0700 and the files 0600 exactly: the comparison is for equality, so an
  // extra bit left by the umask fails it as much as a missing one.
  EXPECT_EQ(mode(dir), perms::owner_all);
  EXPECT_EQ(mode(dir / "uno.mp4"), perms::owner_read | perms::owner_write);
  EXPECT_EQ(mode(dir / "manifest.json"), perms::owner_read | perms::owner_write);
  EXPECT_NE(read_text(app.file("dalu.log")).find("[consejos] no se pudo bajar dos.mp4: el hash no coincide"), std::string::npos);

  // a second sync fetches only what is still missing; a site without a valid manifest keeps the local one
  asked.clear();
  // A manifest with no videos counts as not valid, so the two entries stored by the first sync
  // stay in force.
  site["manifest.json"] = "{\"videos\": []}";
  EXPECT_EQ(sync_tips_videos(dir, fetch), (json{{"descargados", 0}, {"fallos", 1}}));
  // uno.mp4 is already stored and is not asked for again. dos.mp4 was not kept after its wrong
  // digest, so it is tried once more and fails again, because the site still sends the same body.
  EXPECT_EQ(asked, (std::vector<std::string>{"manifest.json", "dos.mp4"}));
  EXPECT_EQ(parse_tips_manifest(read_text(dir / "manifest.json")).size(), 2u);
}

// An ISO box: 32-bit big-endian size, type, body.
std::string box(const std::string& type, const std::string& body) {
  // The size counts its own 8 header bytes: an empty body gives 8, and "abc" gives 11, written as
  // the bytes 0, 0, 0, 11.
  const auto n = static_cast<std::uint32_t>(body.size() + 8);
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + type + body;
}

// Three boxes end to end, of 20, 116 and 11 bytes, make a file of 147. Cutting or adding even one
// byte breaks the tiling that the cases below rely on.
const std::string kMp4 = box("ftyp", "isom0000isom") + box("moov", box("mvhd", std::string(100, '\0'))) + box("mdat", "abc");

TEST(TipsVideos, OnlyFilesLaidOutAsMp4) {
  // A 32-bit size of 1 means that the real size follows the type as 64 bits: 4 + 4 + 8 header
  // bytes and 3 of body make 19. The braces build the strings byte by byte, since a plain literal
  // would end at its first zero.
  const std::string large = std::string{0, 0, 0, 1} + "mdat" + std::string{0, 0, 0, 0, 0, 0, 0, 19} + "abc";
  struct Case {
    const char* name;
    std::string bytes;
    bool mp4;
  } cases[] = {
      {"boxes filling the file", kMp4, true},
      {"a 64-bit box size", box("ftyp", "isom") + box("moov", "") + large, true},
      {"empty", "", false},
      {"cut in its last box", kMp4.substr(0, kMp4.size() - 1), false},
      {"cut in a box header", kMp4 + std::string{0, 0}, false},
      {"no ftyp first", box("moov", "") + box("ftyp", "isom"), false},
      {"no moov", box("ftyp", "isom") + box("mdat", "abc"), false},
      {"text", "not really a film, but its bytes are checked on the way", false},
      {"a box smaller than its header", box("ftyp", "isom") + std::string{0, 0, 0, 4} + "moov", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_mp4(c.bytes), c.mp4) << c.name;
}

TEST(TipsVideos, DataUrlOnlyForAMatchingFile) {
  TempAppData app;
  const auto dir = app.dir() / "tips";
  const std::string text = "abc";
  // Id "a" appears twice and the second entry's file is not written, so a URL for "a" has to come
  // from the first entry. The digest for "b" is that of kMp4, which the bytes written below do not
  // match.
  write_text(dir / "manifest.json",
             json{{"videos", {entry("a", "a.mp4", sha256_hex(kMp4)), entry("a", "other.mp4", sha256_hex("x")),
                              entry("b", "b.mp4", sha256_hex(kMp4)), entry("t", "t.mp4", sha256_hex(text)),
                              entry("e", "e.mp4", sha256_hex(""))}}}
                 .dump());
  write_text(dir / "a.mp4", kMp4);
  write_text(dir / "b.mp4", "changed");
  write_text(dir / "t.mp4", text);
  write_text(dir / "e.mp4", "");
  const auto url = tips_video_data_url(dir, "a");
  ASSERT_TRUE(url.has_value());
  // Sixteen base64 characters cover the first 12 bytes of kMp4, so this checks the media type and
  // the start of the file, not all of it.
  EXPECT_TRUE(url->starts_with("data:video/mp4;base64,AAAAFGZ0eXBpc29t"));
  // Their digests match, but an empty file and one that is not an MP4 never reach the page.
  EXPECT_EQ(tips_video_data_url(dir, "t"), std::nullopt);
  EXPECT_EQ(tips_video_data_url(dir, "e"), std::nullopt);
  EXPECT_EQ(tips_video_data_url(dir, "b"), std::nullopt);
  EXPECT_EQ(tips_video_data_url(dir, "c"), std::nullopt);
  EXPECT_EQ(tips_video_data_url(std::nullopt, "a"), std::nullopt);
  // Without a folder the sync counts neither downloads nor failures, even when it is given an
  // empty fetcher.
  EXPECT_EQ(sync_tips_videos(std::nullopt, {}), (json{{"descargados", 0}, {"fallos", 0}}));
}

TEST(TipsVideos, SyncFetchesTheSiteFolderOnTheTestOrigin) {
  TempAppData app;
  const auto dir = app.dir() / "tips";
  testing::LoopbackSite site;
  const std::string folder = "/descargas/tips-video/";
  site.route(folder + "manifest.json",
             {{"status", 200},
              {"body", json{{"videos", {entry("uno", "uno.mp4", sha256_hex("abc")), entry("dos", "dos.mp4", sha256_hex("x"))}}}.dump()}});
  site.route(folder + "uno.mp4", {{"status", 200}, {"body", "abc"}});
  site.route(folder + "dos.mp4", {{"status", 404}, {"body", ""}});
  CurlWebOptions options;
  // The test origin lets the client reach the loopback server, which is plain http; the last check
  // below shows the refusal without it.
  options.test_origin = site.origin();
  auto fetch = tips_fetch_over(std::make_shared<CurlWebClient>(options));
  EXPECT_EQ(sync_tips_videos(dir, fetch), (json{{"descargados", 1}, {"fallos", 1}}));
  EXPECT_EQ(read_text(dir / "uno.mp4"), "abc");
  // The sync answers counts only, so the missing file is fetched again directly to see the error
  // text, which names the status and the full URL.
  auto missing = fetch("dos.mp4");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "404 Not Found en " + site.url(folder + "dos.mp4"));
  auto seen = site.requests();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0]["path"], folder + "manifest.json");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "DaluGUI");
  // Without a test origin only the https site is reached: a plain http folder is refused before any request.
  auto refused = tips_fetch_over(std::make_shared<CurlWebClient>(), site.url(folder))("uno.mp4");
  ASSERT_FALSE(refused.ok());
  // An unchanged request count proves that the refusal came before the server was contacted, and
  // not from an answer it gave.
  EXPECT_EQ(site.requests().size(), seen.size());
}

}  // namespace
}  // namespace teko
