// The command-line conventions of the three programs: --help and --version
// answer on standard output, anything else is a usage error, and neither
// creates or changes a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

// Runs the built programs as child processes, one command line at a time, and judges them by exit
// status, standard output and standard error. The first test walks a table of command lines; the
// second reads each help text for the words it must contain. Each run gets its own temporary
// directory, declared before the process and so destroyed after it, and the streams are read only
// once the process has exited.
TEST(Arguments, HelpVersionAndUsageErrors) {
  const std::string server = QZ_SERVER_BIN, client = QZ_CLIENT_BIN, checker = QZ_CHECKER_BIN;
  // Each usage text serves twice: it opens the help on standard output and, behind the program's
  // name and a colon, is the whole of a usage error.
  const std::string serverUsage = "usage: server [--help | --version]\n";
  const std::string clientUsage = "usage: client [--no-edit], or client [--help | --version]\n";
  const std::string checkerUsage =
      "usage: verificador WORDFILE < word, or verificador [--help | --version]\n";
  const struct {
    std::vector<std::string> argv;
    int status;
    std::string outStart;  // what standard output begins with
    // Compared whole, so an empty string demands silence on standard error.
    std::string err;
  } cases[] = {
      {{server, "--help"}, 0, serverUsage + "The QZ server", ""},
      {{client, "--help"}, 0, clientUsage + "The QZ client", ""},
      {{checker, "--help"}, 0, checkerUsage + "The QZ word checker", ""},
      {{server, "--version"}, 0, "server (QZ) " QZ_VERSION "\n", ""},
      {{client, "--version"}, 0, "client (QZ) " QZ_VERSION "\n", ""},
      {{checker, "--version"}, 0, "verificador (QZ) " QZ_VERSION "\n", ""},
      {{server, "words.txt"}, 2, "", "server: " + serverUsage},
      {{server, "--help", "--version"}, 2, "", "server: " + serverUsage},
      {{client, "-h"}, 2, "", "client: " + clientUsage},
      {{client, "--versio"}, 2, "", "client: " + clientUsage},
      {{client, "--no-edit", "--no-edit"}, 2, "", "client: " + clientUsage},
      {{client, "--no-edit", "--help"}, 2, "", "client: " + clientUsage},
      {{checker}, 2, "", "verificador: " + checkerUsage},
      {{checker, "words.txt", "more.txt"}, 2, "", "verificador: " + checkerUsage},
      {{checker, "--words"}, 2, "", "verificador: " + checkerUsage},
  };
  for (const auto& c : cases) {
    std::string line;
    // Keeps the last path component only, so a failure is traced as "server --help" without the
    // build directory.
    for (const std::string& arg : c.argv)
      line += std::filesystem::path(arg).filename().string() + " ";
    SCOPED_TRACE(line);
    ScopedTempDir dir;
    PtyProcess program(c.argv);
    EXPECT_EQ(program.waitExit(), c.status);
    EXPECT_TRUE(program.output().starts_with(c.outStart)) << program.output();
    // Every output starts with the empty outStart of these rows, so the check above proves nothing
    // for them; this one does.
    if (c.status != 0) {
      EXPECT_EQ(program.output(), "");
    }
    EXPECT_EQ(program.errors(), c.err);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the program left files behind";
  }
}

// The help says where the program works and names the other two programs.
TEST(Arguments, HelpNamesTheOtherProgramsAndTheDirectory) {
  for (const std::string program : {QZ_SERVER_BIN, QZ_CLIENT_BIN, QZ_CHECKER_BIN}) {
    SCOPED_TRACE(program);
    ScopedTempDir dir;
    PtyProcess help({program, "--help"});
    // Ends the whole test on failure, leaving the remaining programs untried.
    ASSERT_EQ(help.waitExit(), 0);
    const std::string text = help.output();
    EXPECT_NE(text.find("current directory"), std::string::npos) << text;
    for (const char* name : {"server", "client", "verificador"}) {
      EXPECT_NE(text.find(name), std::string::npos) << name << " not named in: " << text;
    }
    // `program` is a std::string, so this compares text, not pointers.
    if (program == QZ_CLIENT_BIN) {
      EXPECT_NE(text.find("--no-edit"), std::string::npos) << text;
      EXPECT_NE(text.find("QZ_HISTFILE"), std::string::npos) << text;
    }
  }
}

}  // namespace
