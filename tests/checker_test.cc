// The word checker "verificador" run as the server runs it: the word on
// standard input, the word file as its only argument, the verdict on
// standard output and in the exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "verificador/word_index.h"

using namespace std::string_literals;

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZ_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(QZ_ADDRESS_SANITIZER)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

struct CheckerRun {
  std::optional<int> status;
  int signal = 0;  // the signal that ended it, if one did
  std::string out;
  std::string err;
};

CheckerRun ended(PtyProcess& checker) {
  CheckerRun run;
  run.status = checker.waitExit();
  run.signal = checker.termSignal();
  run.out = checker.output();
  run.err = checker.errors();
  return run;
}

// Runs the checker on `input` with `args` and waits for it to end.
CheckerRun check(const std::string& input, std::vector<std::string> args = {"words.txt"}) {
  writeFile("input", input);
  args.insert(args.begin(), QZ_CHECKER_BIN);
  PtyProcess checker(args, {.mergeStderr = false, .stdinFile = "input"});
  return ended(checker);
}

// Runs "checker words.txt" on `input` from /bin/sh, after `shell`: a command
// line that ends where the checker's own begins ("ulimit -v 100 && exec").
CheckerRun checkAfter(const std::string& shell, const std::string& input) {
  writeFile("input", input);
  PtyProcess checker({"/bin/sh", "-c", shell + " \"$0\" \"$@\"", QZ_CHECKER_BIN, "words.txt"},
                     {.mergeStderr = false, .stdinFile = "input"});
  return ended(checker);
}

// The word padded with NULs to the 128 bytes that the server sends.
std::string asSent(std::string word) {
  word.resize(128, '\0');
  return word;
}

std::string found(const std::string& word) {
  return "[VERIFICADOR] A palavra '" + word + "' existe.\n";
}
std::string missing(const std::string& word, const std::string& suggestions = "") {
  return "[VERIFICADOR] A palavra '" + word + "' nao existe." +
         (suggestions.empty() ? "" : " Sugestoes: " + suggestions) + "\n";
}
const std::string kEmpty = "[VERIFICADOR] A palavra vazia nao existe.\n";

// Gives `path` a modification time `age` in the past. The checker saves an
// index only for a word file that has not changed for a while.
void age(const std::string& path, std::chrono::seconds age) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

struct stat statOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

ino_t inodeOf(const std::string& path) { return statOf(path).st_ino; }

// Waits until a change made now would be stamped later than the last change
// of the file at `path` (followed, if a link), on its file system: from then
// on the checker saves an index of it.
void waitForTheNextTick(const std::string& path) {
  struct stat last = {};
  ASSERT_EQ(::stat(path.c_str(), &last), 0) << path;
  const std::string probe = std::filesystem::path(path).parent_path() / ".tick";
  const auto later = [&] {
    writeFile(probe, "x");
    const struct stat now = statOf(probe);
    return now.st_ctim.tv_sec != last.st_ctim.tv_sec ? now.st_ctim.tv_sec > last.st_ctim.tv_sec
                                                     : now.st_ctim.tv_nsec > last.st_ctim.tv_nsec;
  };
  EXPECT_TRUE(waitUntil(later)) << "the clock of " << path << "'s file system stands still";
  std::filesystem::remove(probe);
}

// The names in the current directory, sorted.
std::vector<std::string> namesHere() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The users of the tests where the checker runs as one user and meets the
// files of another: root gives the files away and starts the processes.
constexpr uid_t kUser = 65534;
constexpr uid_t kStranger = 65533;
const std::string kAsUser = "umask 0 && exec setpriv --reuid=65534 --regid=65534 --clear-groups";
const std::string kAsStranger = "exec setpriv --reuid=65533 --regid=65533 --clear-groups";

void giveTo(const std::string& path, uid_t uid) {
  EXPECT_EQ(::lchown(path.c_str(), uid, uid), 0) << path << ": " << std::strerror(errno);
}

}  // namespace

TEST(Checker, AnswersFromTheWordFile) {
  ScopedTempDir dir;
  const std::string longWord(128, 'p');
  writeFile("words.txt",
            "casa\nCarro\ncoração\nÁgua\nolá\njanela\r\nação\ncão\ncaf\xe9\n"
            "pôde\npode\nmar\nmas\nmal\nmau\nmão\nmá\nmas\n" +
                longWord + "\nfim\nvazamento\ncasamento\nguarda\nchuva\nSegunda-Feira\ndá\nme\n");
  const struct {
    std::string input;
    std::string expected;
    int status;
  } cases[] = {
      {asSent("casa"), found("casa"), 0},
      {asSent("CaSa"), found("CaSa"), 0},
      {asSent("carro"), found("carro"), 0},  // the file's case does not matter either
      {asSent("CORAÇÃO"), found("CORAÇÃO"), 0},
      {asSent("Coração"), found("Coração"), 0},
      {asSent("água"), found("água"), 0},
      {asSent("ÁGUA"), found("ÁGUA"), 0},
      {asSent("AçÃo"), found("AçÃo"), 0},
      {asSent("OLÁ"), found("OLÁ"), 0},
      {asSent("corac\xcc\xa7\xc3\xa3o"), found("corac\xcc\xa7\xc3\xa3o"), 0},  // ç as c and a mark
      {asSent("janela"), found("janela"), 0},                                  // a CRLF line end
      {asSent("fim"), found("fim"), 0},    // the last line has no newline
      {"coração\n", found("coração"), 0},  // as echo gives it
      {"casa\r\n", found("casa"), 0},
      {"casa\nxyz", found("casa"), 0},  // the newline ends the word
      {"casa", found("casa"), 0},       // no end: every byte read is the word
      {"casa\0xyz garbage"s, found("casa"), 0},
      {longWord + "tail beyond the 128 bytes", found(longWord), 0},
      // Not UTF-8: the bytes as they are, in no other case, with no suggestions.
      {asSent("caf\xe9"), found("caf\\xe9"), 0},
      {asSent("CAF\xe9"), missing("CAF\\xe9"), 1},
      // Missing: the words that are the same without accents...
      {asSent("coracao"), missing("coracao", "coração"), 1},
      {asSent("ACAO"), missing("ACAO", "AÇÃO, CÃO"), 1},
      {asSent("agua"), missing("agua", "Água"), 1},
      {asSent("póde"), missing("póde", "pôde, pode"), 1},
      // ... and those one edit away: at most 5, the likeliest typo first, each once.
      {asSent("csaa"), missing("csaa", "casa"), 1},                  // swapped
      {asSent("cas"), missing("cas", "casa, mas, cão"), 1},          // inserted, replaced; mas once
      {asSent("coraçãoo"), missing("coraçãoo", "coração"), 1},       // deleted
      {asSent("maz"), missing("maz", "mas, mar, mal, mau, má"), 1},  // s for z; mão is the sixth
      {asSent("cazamento"), missing("cazamento", "casamento, vazamento"), 1},
      // Words with hyphens: whole, or part by part.
      {asSent("segunda-feira"), found("segunda-feira"), 0},
      {asSent("Guarda-Chuva"), found("Guarda-Chuva"), 0},
      {asSent("dá-me"), found("dá-me"), 0},
      {asSent("da-me"), missing("da-me", "dá-me, má-me"), 1},
      {asSent("guarda-chuvs"), missing("guarda-chuvs", "guarda-chuva"), 1},
      {asSent("-me"), missing("-me", "me"), 1},  // a hyphen at an end: whole only
      {asSent("xyz"), missing("xyz"), 1},
      {asSent("a\tb\x1b[2J"), missing("a\tb\\x1b[2J"), 1},  // controls shown; a tab is text
      {"", kEmpty, 1},
      {asSent(""), kEmpty, 1},
      {"\n", kEmpty, 1},
  };
  for (const auto& c : cases) {
    const CheckerRun run = check(c.input);
    EXPECT_EQ(run.out, c.expected) << "input: " << c.input;
    EXPECT_EQ(run.status, c.status) << "input: " << c.input;
    EXPECT_EQ(run.err, "") << "input: " << c.input;
  }
}

// The run directory's word file says how rare each word is, and holds the
// names with hyphens whose first parts are no words: each part of a word
// with hyphens is found in any case, its ends as before.
TEST(Checker, FindsNamesWithHyphensAndReadsRarities) {
  ScopedTempDir dir;
  writeFile("words.txt",
            "leste\t0\nos\t0\nTimor\t1\nTrás\t1\nMontes\t1\nGuiné\t1\nGrã-Bretanha\t1\n"
            "Papua-Nova\t1\nmontes\t2\n");
  const struct {
    std::string word;
    std::string expected;
  } cases[] = {
      {"Grã-Bretanha", found("Grã-Bretanha")},
      {"Papua-Nova", found("Papua-Nova")},
      {"Guiné", found("Guiné")},
      {"Timor-Leste", found("Timor-Leste")},
      {"TIMOR-LESTE", found("TIMOR-LESTE")},
      {"Trás-os-Montes", found("Trás-os-Montes")},
      {"Timor\t1", missing("Timor\t1")},
      {"Timor--Leste", missing("Timor--Leste")},
      {"-Leste", missing("-Leste", "leste")},
      {"Timor-", missing("Timor-", "Timor")},
  };
  for (const auto& c : cases) EXPECT_EQ(check(asSent(c.word)).out, c.expected) << c.word;
}

// A person types the word at a terminal: the answer comes when Enter is
// pressed, with no end of file.
TEST(Checker, AnswersAWordTypedAtATerminal) {
  ScopedTempDir dir;
  writeFile("words.txt", "coração\n");
  PtyProcess checker({QZ_CHECKER_BIN, "words.txt"}, {.mergeStderr = false, .stdinFile = ""});
  checker.typeLine("Coração");
  EXPECT_EQ(checker.waitExit(), 0) << checker.output();
  EXPECT_EQ(checker.output(), found("Coração"));
}

// The index beside the word file is saved once a later change of the file
// would show in its times, used while the file is the same, and never
// trusted once it is not.
TEST(Checker, KeepsItsIndexInStepWithTheWordFile) {
  ScopedTempDir dir;
  writeFile("words.txt", "casa\n");
  waitForTheNextTick("words.txt");
  EXPECT_EQ(check(asSent("casa")).status, 0);
  ASSERT_TRUE(exists("words.txt.idx")) << "not saved after its file system's clock had moved on";
  const std::string casaIndex = readFile("words.txt.idx").value_or("");
  const ino_t saved = inodeOf("words.txt.idx");
  EXPECT_EQ(check(asSent("CASA")).status, 0);
  EXPECT_EQ(inodeOf("words.txt.idx"), saved) << "an index that fits the word file was saved again";

  // Its times set after the write, as cp -p and tar leave them: saved at
  // once, since any later write sets them anew.
  writeFile("words.txt", "gato\n");  // the same size, in place
  age("words.txt", 1h);
  EXPECT_EQ(check(asSent("casa")).out, missing("casa"));
  EXPECT_NE(inodeOf("words.txt.idx"), saved) << "not saved for a file whose times were set";
  EXPECT_EQ(check(asSent("gato")).out, found("gato"));

  const struct {
    const char* what;
    std::string index;
  } damaged[] = {
      {"cut short", readFile("words.txt.idx").value_or("").substr(0, 100)},
      {"empty", ""},
      {"another file's", casaIndex},
      {"not an index", std::string(4096, 'x')},
  };
  for (const auto& d : damaged) {
    writeFile("words.txt.idx", d.index, 0600);
    const CheckerRun run = check(asSent("gato"));
    EXPECT_EQ(run.out, found("gato")) << d.what;
    EXPECT_EQ(run.err, "") << d.what;
    EXPECT_EQ(check(asSent("casa")).out, missing("casa")) << d.what;
    EXPECT_NE(readFile("words.txt.idx"), d.index) << d.what << ": the index was not rebuilt";
  }
  // A FIFO in the index's place is neither waited for nor kept.
  ASSERT_EQ(std::filesystem::remove("words.txt.idx"), true);
  ASSERT_EQ(::mkfifo("words.txt.idx", 0600), 0);
  EXPECT_EQ(check(asSent("gato")).out, found("gato"));
  EXPECT_TRUE(std::filesystem::is_regular_file("words.txt.idx"));

  EXPECT_EQ(namesHere(), (std::vector<std::string>{"input", "words.txt", "words.txt.idx"}));
}

// An index that another user could have written decides nothing: the word
// is checked against the word file, with the verdict of a check with no
// index, and the index is replaced where the directory allows it.
TEST(Checker, TrustsOnlyAnIndexOfItsOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files and processes of other users";
  ScopedTempDir dir;
  giveTo(".", kUser);
  writeFile("words.txt", "casa\n");
  giveTo("words.txt", kUser);
  waitForTheNextTick("words.txt");
  const CheckerRun alone = checkAfter(kAsUser, asSent("coracao"));
  EXPECT_EQ(alone.out, missing("coracao"));
  // Another list's index, with the header naming this word file as it is.
  const std::string planted =
      buildWordIndex("coracao\ncasa\n", WordFileId::of(statOf("words.txt")));

  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool linked;  // words.txt.idx is a symbolic link to it
  } cases[] = {
      {"another user's", kStranger, 0644, false},
      {"ours, that our group may write", kUser, 0660, false},
      {"ours, that anyone may write", kUser, 0602, false},
      {"ours, through a symbolic link", kUser, 0600, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove("words.txt.idx");
    const std::string file = c.linked ? "planted" : "words.txt.idx";
    writeFile(file, planted, c.mode);
    giveTo(file, c.owner);
    if (c.linked) {
      ASSERT_EQ(::symlink("planted", "words.txt.idx"), 0);
      giveTo("words.txt.idx", kUser);
    }
    const CheckerRun run = checkAfter(kAsUser, asSent("coracao"));
    EXPECT_EQ(run.out, alone.out) << c.what;
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    const struct stat index = statOf("words.txt.idx");
    EXPECT_TRUE(S_ISREG(index.st_mode) && index.st_uid == kUser && (index.st_mode & 0777) == 0600)
        << c.what << ": not replaced";
  }

  // A sticky directory lets no one replace another user's file there.
  ASSERT_EQ(::chown(".", 0, 0), 0);
  ASSERT_EQ(::chmod(".", 01777), 0);
  writeFile("words.txt.idx", planted, 0644);
  giveTo("words.txt.idx", kStranger);
  const CheckerRun run = checkAfter(kAsUser, asSent("coracao"));
  EXPECT_EQ(run.out, alone.out);
  EXPECT_EQ(run.err,
            "verificador: words.txt.idx belongs to uid 65533, not to this checker's user, and "
            "cannot be replaced; the index is built for each check\n");
  EXPECT_EQ(statOf("words.txt.idx").st_uid, kStranger);
  EXPECT_EQ(namesHere(),
            (std::vector<std::string>{"input", "planted", "words.txt", "words.txt.idx"}));
}

// The index holds the word file's words, and no one else reads it: not even
// where the word file is readable by others but lies in a private directory.
TEST(Checker, KeepsItsIndexFromOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files and processes of other users";
  ScopedTempDir dir;
  giveTo(".", kUser);
  ASSERT_EQ(::chmod(".", 0755), 0);
  ASSERT_EQ(::mkdir("private", 0700), 0);
  giveTo("private", kUser);
  const struct {
    const char* what;
    std::string file;
    mode_t mode;
  } cases[] = {
      {"a private word file", "words.txt", 0600},
      {"a link to a private word file", "private/mine.txt", 0600},
      {"a link to a word file in a private directory", "private/open.txt", 0644},
  };
  for (const auto& c : cases) {
    std::filesystem::remove("words.txt");
    std::filesystem::remove("words.txt.idx");
    writeFile(c.file, "casa\n", c.mode);
    giveTo(c.file, kUser);
    if (c.file != "words.txt") {
      ASSERT_EQ(::symlink(c.file.c_str(), "words.txt"), 0);
      giveTo("words.txt", kUser);
    }
    waitForTheNextTick("words.txt");
    EXPECT_EQ(checkAfter(kAsUser, asSent("casa")).out, found("casa")) << c.what;
    ASSERT_TRUE(exists("words.txt.idx")) << c.what;
    EXPECT_EQ(statOf("words.txt.idx").st_mode & 0077, 0u) << c.what;
    PtyProcess reader({"/bin/sh", "-c", kAsStranger + " head -c 1 words.txt.idx"});
    EXPECT_EQ(reader.waitExit(), 1) << c.what << ": another user reads the index";
  }
  // One that an older checker let others read is made private as it is.
  ASSERT_EQ(::chmod("words.txt.idx", 0644), 0);
  const ino_t saved = inodeOf("words.txt.idx");
  EXPECT_EQ(checkAfter(kAsUser, asSent("casa")).out, found("casa"));
  EXPECT_EQ(statOf("words.txt.idx").st_mode & 0777, 0600u);
  EXPECT_EQ(inodeOf("words.txt.idx"), saved);
}

// Out of memory, the checker says so and ends as on any other trouble.
TEST(Checker, SaysSoWhenMemoryRunsOut) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer maps far more than the limit allows";
  ScopedTempDir dir;
  std::string words;
  for (int i = 0; i < 1 << 20; ++i) words += "w" + std::to_string(i) + "\n";
  writeFile("words.txt", words);
  // Room to start and to read the word file's 8 MB, not to index them.
  const CheckerRun run = checkAfter("ulimit -v 32768 && exec", asSent("casa"));
  EXPECT_EQ(run.status, 2) << "signal " << run.signal;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "verificador: out of memory\n");
  EXPECT_FALSE(exists("words.txt.idx"));
}

// A checker that ends while it writes the index leaves no part of it behind,
// and the next check removes what ended checkers left under their
// temporary names: only their own files, and only new indexes.
TEST(Checker, LeavesNoPartOfAnIndexBehind) {
  ScopedTempDir dir;
  writeFile("words.txt", "casa\ngato\n");
  waitForTheNextTick("words.txt");
  // With no room for any file, the first write to the index ends it.
  const CheckerRun killed = checkAfter("ulimit -c 0 && ulimit -f 0 && exec", asSent("casa"));
  EXPECT_EQ(killed.signal, SIGXFSZ) << "status " << killed.status.value_or(-1);
  EXPECT_EQ(namesHere(), (std::vector<std::string>{"input", "words.txt"}));

  // Pids above the system's largest are those of no process.
  int maxPid = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> maxPid;
  ASSERT_GT(maxPid, 0);
  const auto temporary = [](long pid) { return "words.txt.idx." + std::to_string(pid); };
  const std::string partial = std::string(kIndexMagic, sizeof kIndexMagic) + "cut";
  const bool root = ::geteuid() == 0;
  const struct {
    std::string name;
    std::string bytes;
    bool stays;
    bool strangers = false;
  } left[] = {
      {temporary(maxPid + 1), partial, false},          // an ended checker's, cut short
      {temporary(maxPid + 2), "", false},               // one that ended before it wrote
      {temporary(::getpid()), partial, true},           // a process that runs
      {temporary(maxPid + 3), "not an index\n", true},  // a file of another kind
      {"words.txt.idx.old", partial, true},             // no pid
      {temporary(maxPid + 4), partial, true, true},     // another user's
  };
  std::vector<std::string> staying = {"input", "words.txt", "words.txt.idx"};
  for (const auto& l : left) {
    if (l.strangers && !root) continue;
    writeFile(l.name, l.bytes, 0600);
    if (l.strangers) giveTo(l.name, kStranger);
    if (l.stays) staying.push_back(l.name);
  }
  std::sort(staying.begin(), staying.end());
  EXPECT_EQ(check(asSent("casa")).out, found("casa"));
  EXPECT_EQ(namesHere(), staying);
}

// The word file is read in many reads: words on either side of a read's end
// are found, and a line much longer than a read is a word like any other.
TEST(Checker, ReadsAWordFileLargerThanOneRead) {
  ScopedTempDir dir;
  constexpr size_t kRead = 64 * 1024;
  const std::string longLine(4 * kRead, 'z');
  std::string words = longLine + "\nsol\nlua\n";
  words += std::string(kRead - words.size() % kRead - 3, 'x') + "\n";  // "li" ends a read
  words += "limiar\nmar\n";
  writeFile("words.txt", words);
  EXPECT_EQ(check(asSent("limiar")).out, found("limiar"));
  EXPECT_EQ(check(asSent("lua")).out, found("lua"));
  EXPECT_EQ(check(asSent("mar")).out, found("mar"));
  EXPECT_EQ(check(asSent("sol")).out, found("sol"));
  EXPECT_EQ(check(asSent(longLine.substr(0, 127))).status, 1);
}

// A FIFO that no process writes, in place of the word file, holds no
// word, and the checker does not wait for a writer.
TEST(Checker, TakesAFifoThatNoOneWritesForAnEmptyWordFile) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkfifo("words.txt", 0600), 0);
  const CheckerRun run = check(asSent("casa"));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, missing("casa"));
  EXPECT_FALSE(exists("words.txt.idx"));
}

TEST(Checker, ReportsAWordFileItCannotRead) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir("folder", 0700), 0);
  writeFile("lines.txt", std::string(size_t{1} << 24, '\n'));  // more than it indexes
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"words.txt"}, "verificador: cannot open words.txt: No such file or directory\n"},
      {{"folder"}, "verificador: cannot read folder: Is a directory\n"},
      {{"lines.txt"}, "verificador: cannot read lines.txt: File too large\n"},
      {{},
       "verificador: usage: verificador WORDFILE < word, or verificador [--help | --version]\n"},
  };
  for (const auto& c : cases) {
    const CheckerRun run = check(asSent("casa"), c.args);
    EXPECT_EQ(run.status, 2) << c.err;
    EXPECT_EQ(run.out, "") << c.err;
    EXPECT_EQ(run.err, c.err);
  }
}
