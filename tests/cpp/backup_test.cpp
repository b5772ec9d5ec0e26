// Backup files through a scripted file dialog: cancel, overwrite, damaged files, any JSON value, the writer's
// exact bytes and the proposed name in UTC.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>

#include "src/backup/backup_files.hpp"
#include "src/backup/updates_service.hpp"
#include "support/temp_appdata.hpp"

namespace teko {
namespace {

using nlohmann::json;
using teko::testing::read_text;
using teko::testing::TempAppData;
using teko::testing::write_text;

// Answers each dialog with the next scripted path (none: cancelled) and records what it was asked.
class ScriptedDialogs : public Dialogs {
 public:
  // A queued nullopt cancels one dialog; once the queue is empty, further dialogs are cancelled
  // too.
  std::deque<std::optional<std::string>> answers;
  std::vector<std::string> asked;  // "open|folder" or "save|folder|name"
  void init() override {}
  // The two dialogs without a folder record nothing, so a caller using them would leave no entry
  // in asked.
  std::optional<std::string> open_file(const std::string&, const std::vector<FileFilter>&) override { return next(); }
  std::optional<std::string> save_file(const std::string&, const std::string&, const std::vector<FileFilter>&) override {
    return next();
  }
  std::optional<std::string> open_file_in(const std::string& folder, const std::string&,
                                          const std::vector<FileFilter>& filters) override {
    // The entry also carries the first filter's name and its first pattern; at(0) throws if the
    // caller passes no filter or no pattern.
    asked.push_back("open|" + folder + "|" + filters.at(0).name + "|" + filters.at(0).patterns.at(0));
    return next();
  }
  std::optional<std::string> save_file_in(const std::string& folder, const std::string&, const std::string& name,
                                          const std::vector<FileFilter>&) override {
    asked.push_back("save|" + folder + "|" + name);
    return next();
  }

 private:
  std::optional<std::string> next() {
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

std::chrono::system_clock::time_point at_utc(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  // sys_days counts from the epoch in UTC, so the machine's time zone plays no part. The casts are
  // there because month and day are built from unsigned values.
  return sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}} + hours{h} +
         minutes{mi} + seconds{s};
}

// Single-digit month, day and minute show the zero padding in the name, and the 9 seconds show
// that seconds are left out: 2026-03-01-17-05.
const auto kWhen = at_utc(2026, 3, 1, 17, 5, 9);

TEST(BackupFiles, ProposedNameIsInUtc) {
  EXPECT_EQ(backup_file_name(kWhen), "dalu-backup-2026-03-01-17-05.json");
  // 23:30 UTC is already the next day in Madrid (the tests run with TZ=Europe/Madrid): the name keeps UTC.
  EXPECT_EQ(backup_timestamp(at_utc(2026, 12, 31, 23, 30, 0)), "2026-12-31-23-30");
}

TEST(BackupFiles, WriterMatchesPythonIndentedSortedJson) {
  TempAppData tmp;
  ScriptedDialogs dialogs;
  const auto path = tmp.root() / "copia.json";
  dialogs.answers.push_back(path.string());
  // The keys come unsorted and nested, so the expected text proves sorting at both levels. "Z"
  // comes before "a" because keys are ordered by byte value, with capitals first. The empty array
  // and object must stay on one line, and the accented text must not turn into escapes.
  const json doc = json::parse(R"({"format":"dalu-backup","version":5,"b":[1,2.5,null,true,{}],
    "a":{"z":"ñandú ✓","e":[]},"Z":"\"q\"\n","n":-3})");
  const auto reply = backup_save(dialogs, doc, kWhen, "/home/u/Documentos");
  EXPECT_EQ(reply, (json{{"ok", true}, {"path", path.string()}}));
  // json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False)
  EXPECT_EQ(read_text(path),
            "{\n  \"Z\": \"\\\"q\\\"\\n\",\n  \"a\": {\n    \"e\": [],\n    \"z\": \"ñandú ✓\"\n  },\n  \"b\": [\n"
            "    1,\n    2.5,\n    null,\n    true,\n    {}\n  ],\n  \"format\": \"dalu-backup\",\n  \"n\": -3,\n"
            "  \"version\": 5\n}");
  EXPECT_EQ(dialogs.asked, (std::vector<std::string>{"save|/home/u/Documentos|dalu-backup-2026-03-01-17-05.json"}));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A backup is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BackupFiles, CancelTouchesNothingAndOverwriteReplaces) {
  TempAppData tmp;
  ScriptedDialogs dialogs;
  const auto path = tmp.root() / "copia.json";
  write_text(path, "older backup, much longer than the new one");
  // One answer for each of the three saves below: cancelled, a relative path, then an absolute
  // one. The relative path gets the same reply as a cancelled dialog.
  dialogs.answers = {std::nullopt, std::string("relative/path.json"), path.string()};
  EXPECT_EQ(backup_save(dialogs, json{{"a", 1}}, kWhen, ""), (json{{"ok", false}, {"canceled", true}}));
  EXPECT_EQ(backup_save(dialogs, json{{"a", 1}}, kWhen, ""), (json{{"ok", false}, {"canceled", true}}));
  // Checked before the third save, so it covers both refused ones.
  EXPECT_EQ(read_text(path), "older backup, much longer than the new one");
  EXPECT_EQ(backup_save(dialogs, json{{"a", 1}}, kWhen, "")["ok"], true);
  // The old text was longer than the new one; an exact match shows that no tail of it remains.
  EXPECT_EQ(read_text(path), "{\n  \"a\": 1\n}");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(BackupFiles, FailedWriteKeepsTheEarlierBackup) {
  TempAppData tmp;
  ScriptedDialogs dialogs;
  const auto path = tmp.root() / "copia.json";
  write_text(path, "earlier");
  std::filesystem::create_directory(path.string() + ".tmp");  // the temporary file cannot be created
  dialogs.answers = {path.string()};
  const auto reply = backup_save(dialogs, json{{"a", 1}}, kWhen, "");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["error"].is_string());
  // The failure comes before the chosen file is touched, so the user still has the earlier copy.
  EXPECT_EQ(read_text(path), "earlier");
}

TEST(BackupFiles, LoadAnswersAnyJsonAndRefusesDamagedText) {
  TempAppData tmp;
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    json data;
  } cases[] = {
      {"a backup", R"({"format":"dalu-backup","version":5})", true, json{{"format", "dalu-backup"}, {"version", 5}}},
      {"a plain number", "42", true, 42},
      {"not JSON", "{\"a\":", false, nullptr},
      {"cut short", "{\"format\":\"dalu-backup\",\"profiles\":[{\"name\":\"Fo", false, nullptr},
      {"invalid UTF-8", "\"\xff\xfe\"", false, nullptr},
      {"a number out of range", R"({"n":1e400})", false, nullptr},
      {"nested past any real backup", std::string(100000, '[') + std::string(100000, ']'), false, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh dialog for each case keeps asked.at(0) below about this case and not the first one.
    ScriptedDialogs dialogs;
    const auto path = tmp.root() / "in.json";
    write_text(path, c.content);
    dialogs.answers = {path.string()};
    const auto reply = backup_load(dialogs, "/docs");
    EXPECT_EQ(reply["ok"], c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(reply["data"], c.data) << c.name;
      EXPECT_EQ(reply["path"], path.string()) << c.name;
    } else if (c.content.starts_with("\"\xff")) {
      // Only the invalid UTF-8 case starts with a quote followed by byte FF; it has its own
      // message, while the other refused cases share the one below.
      EXPECT_EQ(reply["error"], "El archivo no es texto UTF-8 válido") << c.name;
    } else {
      // The parser's English never reaches the user.
      EXPECT_EQ(reply["error"], "El archivo no es una copia de Dalu que se pueda leer: está cortado o dañado, o no es una copia")
          << c.name;
    }
    EXPECT_EQ(dialogs.asked.at(0), "open|/docs|Copia de seguridad Dalu|*.json") << c.name;
  }
  ScriptedDialogs none;
  EXPECT_EQ(backup_load(none, ""), (json{{"ok", false}, {"canceled", true}}));
  // A path was chosen here but nothing is there to read, so the load must fail instead of
  // throwing.
  none.answers = {(tmp.root() / "missing.json").string()};
  EXPECT_EQ(backup_load(none, "")["ok"], false);
}

// A save killed while writing leaves its temporary file beside the user's; the next save removes it and says
// nothing.
TEST(BackupFiles, TemporaryFileOfAKilledSaveGoesAtTheNextSave) {
  TempAppData tmp;
  const auto first = tmp.root() / "grande.json";
  const auto left = tmp.root() / "grande.json.tmp";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The system ends the writer (SIGXFSZ) when its file passes 64 KB: killed in the middle of the write.
    struct rlimit limit {64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_DFL);
    ScriptedDialogs dialogs;
    dialogs.answers = {first.string()};
    // The document holds 1,048,576 bytes of text against a limit of 65,536, so the signal arrives
    // before the write can finish. The exit below is reached only if it did not.
    backup_save(dialogs, json{{"relleno", std::string(1u << 20, 'x')}}, kWhen, "");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Makes sure the child was killed by the limit; a normal exit would mean that the rest of the
  // test checks nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  ASSERT_TRUE(std::filesystem::exists(left));
  // The chosen name does not exist yet: the text goes to the .tmp file first and takes the final
  // name only when complete.
  EXPECT_FALSE(std::filesystem::exists(first));

  ScriptedDialogs dialogs;
  // A different name on purpose: this save has its own .tmp path, so grande.json.tmp disappears
  // only if the save looks for the leftover itself.
  const auto second = tmp.root() / "otra.json";
  dialogs.answers = {second.string()};
  EXPECT_EQ(backup_save(dialogs, json{{"a", 1}}, kWhen, "")["ok"], true);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_EQ(read_text(second), "{\n  \"a\": 1\n}");
  // Nothing called copia-en-curso may remain in the data folder once a save has ended well.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("copia-en-curso")));
}

// Only a regular file of bounded size is read: a folder, a FIFO (which would block) or a huge file is refused
// with the program's own words.
TEST(BackupFiles, LoadReadsOnlyARegularFileOfBoundedSize) {
  TempAppData tmp;
  const auto folder = tmp.root() / "carpeta.json";
  std::filesystem::create_directory(folder);
  const auto fifo = tmp.root() / "tuberia.json";
  // No process ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = tmp.root() / "enorme.json";
  // Valid JSON of 17 MB plus four characters, so its size is the only reason to refuse it.
  write_text(huge, "[\"" + std::string(17u << 20, 'x') + "\"]");
  struct Case {
    std::filesystem::path path;
    const char* says;
  } cases[] = {{folder, "no es un archivo"}, {fifo, "no es un archivo"}, {huge, "ocupa más de 16 MB"}};
  for (const auto& c : cases) {
    ScriptedDialogs dialogs;
    dialogs.answers = {c.path.string()};
    const auto reply = backup_load(dialogs, "");
    EXPECT_EQ(reply["ok"], false) << c.path;
    // Searches for the words inside a longer message; the empty default turns a reply without an
    // error into a failed check, not an exception.
    EXPECT_NE(reply.value("error", "").find(c.says), std::string::npos) << reply.dump();
  }
}

TEST(BackupFiles, UpdatesServiceForwardsFirmwareAndAnswersBackups) {
  TempAppData tmp;
  ScriptedDialogs dialogs;
  // Overrides only the two firmware calls, so the backup answer below has to come from the wrapper
  // around it.
  struct Inner : UpdatesService {
    CommandResult firmware_get() override { return json{{"estado", "inactivo"}}; }
    bool is_firmware_busy() override { return true; }
  };
  // The dialogs are passed by address, so they are declared before the service and outlive it. The
  // clock and the start folder come in as functions, which lets the test fix both.
  auto service = with_backups_and_tips(std::make_shared<Inner>(),
                                       {.dialogs = &dialogs, .now = [] { return kWhen; }, .start_folder = [] { return std::string("/d"); }});
  EXPECT_EQ(std::get<json>(service->firmware_get()), (json{{"estado", "inactivo"}}));
  EXPECT_TRUE(service->is_firmware_busy());
  // No answer was queued, so the dialog counts as cancelled.
  EXPECT_EQ(std::get<json>(service->backup_load()), (json{{"ok", false}, {"canceled", true}}));
  // The "/d" shows that the folder came from the start_folder function.
  EXPECT_EQ(dialogs.asked.at(0), "open|/d|Copia de seguridad Dalu|*.json");
}

}  // namespace
}  // namespace teko
