// The client's line editing end to end: real clients on pseudo-terminals
// with TERM=xterm and the modes of a login terminal, against the real
// server, each test in a directory of its own that is also the clients'
// home directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/client_support.h"
#include "tests/support/harness.h"
#include "tests/support/server_support.h"

namespace {

constexpr char kRegisteredLine[] = "[CLIENT] Cliente registado no servidor!\r\n";
// The server's line for a registration.
constexpr char kAddedLine[] = "[SERVER] Novo utilizador adicionado!\n";
constexpr char kUp[] = "\x1b[A";
constexpr char kLeft[] = "\x1b[D";

// The terminal of a client that edits its lines, with `environment` on top
// of a home directory in `dir` and its history in dir/history.
PtyProcess::Options editingOptions(const ScopedTempDir& dir,
                                   std::vector<std::string> environment = {}) {
  environment.insert(environment.begin(),
                     {"HOME=" + dir.path(), "QZ_HISTFILE=" + dir.path() + "/history"});
  return {.term = "xterm", .loginModes = true, .environment = environment};
}

ClientProcess editingClient(const ScopedTempDir& dir, std::vector<std::string> environment = {},
                            std::vector<std::string> arguments = {}) {
  return ClientProcess(editingOptions(dir, std::move(environment)), arguments);
}

// The client under a shell with job control, which continues it with "fg"
// after Ctrl-Z: pid() is the shell's.
ClientProcess editingClientUnderAShell(const ScopedTempDir& dir) {
  return ClientProcess::under("set -m; \"$0\"; fg > /dev/null", editingOptions(dir));
}

// Whether the client's editor has the terminal: a prompt waits for its line.
bool editing(const PtyProcess& client) {
  const auto modes = client.modes();
  return modes && (modes->c_lflag & ICANON) == 0;
}

::testing::AssertionResult waitForEditing(ClientProcess& client) {
  const auto editingNow = [&] { return editing(client); };
  if (waitReading({&client}, editingNow, 5s)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "no edited prompt; output: " << client.output() << " errors: " << client.errors();
}

// Types `keys` at the next edited prompt.
::testing::AssertionResult typeAtPrompt(ClientProcess& client, std::string_view keys) {
  if (auto at = waitForEditing(client); !at) return at;
  client.type(keys);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult registerEdited(ClientProcess& client, std::string_view name) {
  if (auto typed = typeAtPrompt(client, std::string(name) + "\n"); !typed) return typed;
  if (!client.waitForOutput(kRegisteredLine)) {
    return ::testing::AssertionFailure() << "not registered; output: " << client.output();
  }
  return waitForEditing(client);
}

// Registers `client` as `name`, then waits for the server's line for it,
// which the server may print after the client has its answer: what the
// server prints from then on comes of what the test types next.
::testing::AssertionResult registerEdited(ClientProcess& client, PtyProcess& server,
                                          std::string_view name) {
  if (auto registered = registerEdited(client, name); !registered) return registered;
  if (!server.waitForOutput(kAddedLine)) {
    return ::testing::AssertionFailure() << "no registration line; server: " << server.output();
  }
  return ::testing::AssertionSuccess();
}

// Types `keys` and Enter at the prompt and waits for the server to print
// `expected` once more than it had.
::testing::AssertionResult runs(ClientProcess& client, PtyProcess& server, std::string_view keys,
                                const std::string& expected) {
  const size_t before = occurrences(server.output(), expected);
  if (auto typed = typeAtPrompt(client, std::string(keys) + "\n"); !typed) return typed;
  if (!server.waitForCount(expected, before + 1)) {
    return ::testing::AssertionFailure()
           << "'" << expected << "' not printed again; server: " << server.output()
           << " client: " << client.output();
  }
  return ::testing::AssertionSuccess();
}

// As runs, and the server prints nothing but `expected` for those keys.
::testing::AssertionResult printsOnly(ClientProcess& client, PtyProcess& server,
                                      std::string_view keys, const std::string& expected) {
  const size_t from = server.output().size();
  if (auto ran = runs(client, server, keys, expected); !ran) return ran;
  if (server.output().substr(from) != expected) {
    return ::testing::AssertionFailure() << "the server printed '" << server.output().substr(from)
                                         << "', not '" << expected << "'";
  }
  return ::testing::AssertionSuccess();
}

// Whether the client's terminal is as between two prompts: whole lines, and
// no echo, so that what is typed ahead shows only at the next prompt.
bool betweenPrompts(const PtyProcess& client) {
  const auto modes = client.modes();
  return modes && (modes->c_lflag & ICANON) != 0 && (modes->c_lflag & ECHO) == 0;
}

std::string sent(std::string_view word) { return "funciona!\n" + std::string(word) + "\n"; }

// Waits for the client to have read every key typed and to wait for the
// next: it has then acted on them all, and what it showed for them has been
// read here. A Ctrl-C or Ctrl-Z typed next, at which the terminal discards
// what it holds of the input and of the output, then costs nothing.
::testing::AssertionResult readAllKeys(ClientProcess& client) {
  const auto waitsForAKey = [&] {
    // Under a shell, the client is the shell's child.
    const std::vector<pid_t> children = childrenOf(client.pid());
    const pid_t pid = children.empty() ? client.pid() : children.front();
    return unreadInput(pid) == 0 && blockedIn(pid, SystemCall::Poll);
  };
  if (waitReading({&client}, waitsForAKey, 5s)) {
    (void)client.output();  // what it wrote before it waited
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "keys left unread; output: " << client.output();
}

TEST(ClientEditing, KeysEditTheLine) {
  const struct {
    const char* what;
    std::string keys;
    std::string word;  // what the server prints for the "send" line that results
  } cases[] = {
      {"Left and Right", "send abc" + std::string(kLeft) + kLeft + "X\x1b[CY", "aXbYc"},
      {"Home and End", "end abc\x1b[Hs\x1b[FZ", "abcZ"},
      {"Ctrl-A and Ctrl-E", "end abc\x01s\x05Z", "abcZ"},
      {"Backspace", "send abcd\x7f", "abc"},
      {"Delete", "send abcd" + std::string(kLeft) + kLeft + "\x1b[3~", "abd"},
      {"Ctrl-K", "send abc xyz" + std::string(kLeft) + kLeft + kLeft + kLeft + "\x0b", "abc"},
      {"Ctrl-U", "junk\x15send clean", "clean"},
      {"Ctrl-W", "send wrong\x17right", "right"},
      {"a character of two bytes is one to Backspace", "send xã\x7fy", "xy"},
  };
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess client = editingClient(dir);
  ASSERT_TRUE(registerEdited(client, server, "ana"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(printsOnly(client, server, c.keys, sent(c.word)));
  }
}

// Characters of several bytes are edited as characters also where the
// client starts in a locale whose character set is not UTF-8.
TEST(ClientEditing, TextIsUtf8InAnyLocale) {
  for (const char* locale : {"LC_ALL=C", "LC_ALL=POSIX", "LC_ALL=C.UTF-8"}) {
    SCOPED_TRACE(locale);
    ScopedTempDir dir;
    ServerProcess server;
    ClientProcess client = editingClient(dir, {locale});
    ASSERT_TRUE(registerEdited(client, "joão"));
    ASSERT_TRUE(runs(client, server, "send coração\x7f\x7fõ", sent("coraçõ")));
    ASSERT_TRUE(runs(client, server, "send ãé" + std::string(kLeft) + "\x7f", sent("é")));
  }
}

TEST(ClientEditing, UpOrCtrlRThenEnterRepeatsACommand) {
  const std::string listing = "[SERVER] A listar 1 clientes...\n";
  const struct {
    const char* what;
    std::string keys;
    std::string repeated;
  } cases[] = {
      {"Up", kUp, listing},
      {"Up twice", std::string(kUp) + kUp, sent("hello")},
      {"Up twice and Down", std::string(kUp) + kUp + "\x1b[B", listing},
      // Enter ends the search and runs the line found.
      {"Ctrl-R",
       "\x12"
       "ello",
       sent("hello")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    ServerProcess server;
    ClientProcess client = editingClient(dir);
    ASSERT_TRUE(registerEdited(client, "ana"));
    ASSERT_TRUE(runs(client, server, "send hello", sent("hello")));
    ASSERT_TRUE(runs(client, server, "list", listing));
    ASSERT_TRUE(runs(client, server, c.keys, c.repeated));
    EXPECT_EQ(occurrences(server.output(), c.repeated), 2u);
  }
}

TEST(ClientEditing, TabCompletesTheCommandWordAtTheStartOfALine) {
  const struct {
    std::string keys;
    std::string serverPrints;
  } cases[] = {
      {"verif\tw", "[SERVER] A verificar 'w'\n"},
      {"   se\tword", sent("word")},
      {"send verif\t", sent("verif")},  // the second word is not completed
  };
  ScopedTempDir dir;
  writeStubChecker("cat > /dev/null");
  ServerProcess server;
  ClientProcess client = editingClient(dir);
  ASSERT_TRUE(registerEdited(client, server, "ana"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    ASSERT_TRUE(printsOnly(client, server, c.keys, c.serverPrints));
  }
}

// The name prompt is no command prompt: Up and Ctrl-R find no command line
// there, and Tab completes no command word. The name is what was typed, and
// it is never kept.
TEST(ClientEditing, TheNamePromptHasNoHistoryAndNoCompletion) {
  const struct {
    const char* what;
    std::string keys;
    std::string name;
  } cases[] = {
      {"Up", std::string(kUp) + "up", "up"},
      // Escape ends the search with the line that it found.
      {"Ctrl-R",
       "\x12"
       "pi\x1brs",
       "rs"},
      {"Tab", "ve\t", "ve"},
  };
  ScopedTempDir dir;
  const std::string history = "_HiStOrY_V2_\nping\nverifica\\040x\n";
  writeFile("history", history, 0600);
  ServerProcess server;
  RawClient asker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientProcess client = editingClient(dir);
    ASSERT_TRUE(registerEdited(client, server, c.keys));
    EXPECT_EQ(listUsers(server, asker),
              std::vector<std::string>{"Nome: " + c.name + ", Fifo: " + client.fifo()});
    client.type("\x04");  // leaves as "sair" does, and types no line
    EXPECT_EQ(client.waitExit(), 0) << client.output();
  }
  EXPECT_EQ(readFile("history"), history);
}

// Several lines that arrive at once (pasted) all run, in their order.
TEST(ClientEditing, APastedBlockRunsEveryLineInOrder) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess client = editingClient(dir);
  ASSERT_TRUE(registerEdited(client, server, "ana"));
  const size_t from = server.output().size();
  ASSERT_TRUE(typeAtPrompt(client, "send a\nsend b\n\nsend c\nping\nsend d\n"));
  ASSERT_TRUE(server.waitForOutput(sent("d"), 5s, from)) << server.output();
  EXPECT_EQ(server.output().substr(from), sent("a") + sent("b") + sent("c") +
                                              "[SERVER] A responder ao Cliente " + client.fifo() +
                                              sent("d"));
  EXPECT_TRUE(client.waitForOutput("[SV] Olá ana (" + client.fifo() + ")\r\n"));
}

TEST(ClientEditing, TheLimitsHoldWithTheSameMessages) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess client = editingClient(dir);
  ASSERT_TRUE(typeAtPrompt(client, std::string(31, 'n') + "\n"));
  ASSERT_TRUE(client.waitForOutput("[ERROR] Nome demasiado longo (maximo 30 bytes)\r\n"));
  ASSERT_TRUE(registerEdited(client, std::string(30, 'n')));
  ASSERT_TRUE(typeAtPrompt(client, "send " + std::string(73, 'w') + "x\n"));
  ASSERT_TRUE(client.waitForOutput("[ERROR] Linha demasiado longa (maximo 78 bytes)\r\n"));
  ASSERT_TRUE(runs(client, server, "send " + std::string(73, 'w'), sent(std::string(73, 'w'))));
  EXPECT_EQ(server.output().find("wx"), std::string::npos);
}

TEST(ClientHistory, IsKeptForTheNextClientWithoutTheNames) {
  const struct {
    const char* what;
    std::vector<std::string> environment;
    std::string file;  // in the test's directory; empty: none is written
  } cases[] = {
      {"in the file that QZ_HISTFILE names", {}, "history"},
      {"in the home directory", {"QZ_HISTFILE"}, ".qz_history"},
      {"nowhere with an empty QZ_HISTFILE", {"QZ_HISTFILE="}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    ServerProcess server;
    {
      ClientProcess first = editingClient(dir, c.environment);
      ASSERT_TRUE(registerEdited(first, "ana"));
      ASSERT_TRUE(runs(first, server, "send older", sent("older")));
      ASSERT_TRUE(runs(first, server, "send newer", sent("newer")));
      ASSERT_TRUE(typeAtPrompt(first, "sair\n"));
      EXPECT_EQ(first.waitExit(), 0) << first.output();
      EXPECT_EQ(first.errors(), "");
    }
    if (c.file.empty()) {
      EXPECT_EQ(qzFiles(), std::vector<std::string>{SERVER_FIFO});
      EXPECT_FALSE(exists("history"));
      EXPECT_FALSE(exists(".qz_history"));
      continue;
    }
    struct stat st = {};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0) << c.file;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string saved = readFile(c.file).value_or("");
    EXPECT_NE(saved.find("newer"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("ana"), std::string::npos) << saved;
    ClientProcess second = editingClient(dir, c.environment);
    ASSERT_TRUE(registerEdited(second, "bia"));
    // Up goes past "sair" and "send newer" to "send older".
    ASSERT_TRUE(runs(second, server, std::string(kUp) + kUp + kUp, sent("older")));
    ASSERT_TRUE(typeAtPrompt(second, "sair\n"));
    EXPECT_EQ(second.waitExit(), 0) << second.output();
  }
}

// The file keeps the last 1000 lines once the client has ended.
TEST(ClientHistory, KeepsTheLastThousandLines) {
  ScopedTempDir dir;
  std::string old = "_HiStOrY_V2_\n";
  for (int i = 0; i < 1200; ++i) old += "send\\040w" + std::to_string(i) + "\n";
  writeFile("history", old, 0600);
  ServerProcess server;
  ClientProcess client = editingClient(dir);
  ASSERT_TRUE(registerEdited(client, "ana"));
  ASSERT_TRUE(runs(client, server, kUp, sent("w1199")));  // Up recalls the file's last line
  ASSERT_TRUE(runs(client, server, "send new", sent("new")));
  ASSERT_TRUE(typeAtPrompt(client, "sair\n"));
  EXPECT_EQ(client.waitExit(), 0) << client.output();
  const std::string saved = readFile("history").value_or("");
  EXPECT_EQ(occurrences(saved, "\n"), 1001u) << saved.substr(0, 200);
  EXPECT_TRUE(saved.starts_with("_HiStOrY_V2_\nsend\\040w202\n")) << saved.substr(0, 200);
  EXPECT_TRUE(saved.ends_with("send\\040w1199\nsend\\040new\nsair\n"));
}

// Clients that share a history file each add their own lines to it,
// whichever ends first, every byte as it was typed.
TEST(ClientHistory, ClientsThatShareTheFileKeepEachOthersLines) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess first = editingClient(dir);
  ASSERT_TRUE(registerEdited(first, "ana"));
  ClientProcess second = editingClient(dir);
  ASSERT_TRUE(registerEdited(second, "bia"));
  ASSERT_TRUE(runs(first, server, "send first", sent("first")));
  ASSERT_TRUE(runs(second, server, "send se\\gundo", sent("se\\gundo")));
  ASSERT_TRUE(runs(second, server, "send coração", sent("coração")));
  ASSERT_TRUE(typeAtPrompt(second, "sair\n"));
  EXPECT_EQ(second.waitExit(), 0) << second.output();
  // Ctrl-V puts a Tab into the line as it is.
  ASSERT_TRUE(runs(first, server, "send tab\x16\there", sent("tab\there")));
  ASSERT_TRUE(typeAtPrompt(first, "sair\n"));
  EXPECT_EQ(first.waitExit(), 0) << first.output();
  EXPECT_EQ(first.errors() + second.errors(), "");

  const std::string saved = readFile("history").value_or("");
  size_t at = 0;
  for (const char* line : {"first", "gundo", "cora", "sair", "here", "sair"}) {
    at = saved.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " is not where it belongs in " << saved;
  }
  ClientProcess third = editingClient(dir);
  ASSERT_TRUE(registerEdited(third, "caio"));
  ASSERT_TRUE(runs(third, server, "\x12gundo", sent("se\\gundo")));
  ASSERT_TRUE(runs(third, server, "\x12ção", sent("coração")));
  ASSERT_TRUE(runs(third, server, "\x12here", sent("tab\there")));
}

// A history file that cannot be read or written costs one line on standard
// error; the client goes on, with a history of its own for its life, and a
// file that it could not read is left as it was.
TEST(ClientHistory, AFileThatCannotBeUsedCostsOneLine) {
  const struct {
    const char* what;
    std::string file;
    std::string content;  // written first, unless empty
    std::string error;
  } cases[] = {
      {"cannot be written", "missing/history", "",
       "client: cannot write missing/history: No such file or directory; the history is not "
       "saved\n"},
      {"a directory", "history/", "",
       "client: cannot read history/: it is a directory, not a regular file; the history is "
       "not saved\n"},
      {"a FIFO, which no one writes", "pipe", "",
       "client: cannot read pipe: it is a FIFO, not a regular file; the history is not saved\n"},
      {"not a history file", "notes", "my notes\n",
       "client: cannot read notes: not a history file; the history is not saved\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    ASSERT_EQ(::mkdir("history", 0700), 0);
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    if (!c.content.empty()) writeFile(c.file, c.content, 0600);
    ServerProcess server;
    ClientProcess client = editingClient(dir, {"QZ_HISTFILE=" + c.file});
    ASSERT_TRUE(registerEdited(client, "ana"));
    ASSERT_TRUE(runs(client, server, "send one", sent("one")));
    ASSERT_TRUE(runs(client, server, "send two", sent("two")));
    ASSERT_TRUE(runs(client, server, std::string(kUp) + kUp, sent("one")));
    ASSERT_TRUE(typeAtPrompt(client, "sair\n"));
    EXPECT_EQ(client.waitExit(), 0) << client.output();
    EXPECT_EQ(client.errors(), c.error);
    if (!c.content.empty()) {
      EXPECT_EQ(readFile(c.file), c.content);
    }
  }
}

// Each way out leaves the terminal with exactly the modes it had before the
// client started, and a line that was being typed is never sent.
TEST(ClientEditing, EveryWayOutGivesTheTerminalBack) {
  enum class Way { Typed, Signal, ServerGone };
  const struct {
    const char* what;
    Way way;
    std::string keys;  // typed, or typed before the signal
    int sig;
    int status;
    bool registered = true;
  } cases[] = {
      {"sair", Way::Typed, "sair\n", 0, 0},
      {"shutdown", Way::Typed, "shutdown\n", 0, 0},
      {"Ctrl-D on an empty line", Way::Typed, "\x04", 0, 0},
      {"Ctrl-C", Way::Typed, "send half\x03", 0, 0},
      {"SIGTERM", Way::Signal, "send half", SIGTERM, 0},
      {"SIGHUP", Way::Signal, "send half", SIGHUP, 0},
      {"SIGUSR1", Way::Signal, "send half", SIGUSR1, 0},
      {"the server gone", Way::ServerGone, "send half", 0, 1},
      {"Ctrl-C at the name prompt", Way::Typed, "ana\x03", 0, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    ServerProcess server;
    ClientProcess client = editingClient(dir);
    if (c.registered) {
      ASSERT_TRUE(registerEdited(client, "ana"));
    }
    ASSERT_TRUE(typeAtPrompt(client, c.keys));
    if (c.way != Way::Typed) {
      ASSERT_TRUE(client.waitForOutput("send half"));
    }
    if (c.way == Way::Signal) client.signal(c.sig);
    if (c.way == Way::ServerGone) server.signal(SIGKILL);
    const auto status = client.waitExit();
    if (c.status >= 0) {
      EXPECT_EQ(status, c.status) << client.output();
    } else {
      EXPECT_EQ(client.termSignal(), SIGINT) << client.output();
    }
    const auto after = client.modes();
    ASSERT_TRUE(after);
    EXPECT_TRUE(sameModes(client.startModes(), *after))
        << std::hex << "lflag " << client.startModes().c_lflag << " -> " << after->c_lflag
        << ", iflag " << client.startModes().c_iflag << " -> " << after->c_iflag << ", oflag "
        << client.startModes().c_oflag << " -> " << after->c_oflag;
    // A server that was killed may not have been reaped yet: the case tells
    // whether it still serves.
    if (c.way != Way::ServerGone && c.keys != "shutdown\n") {
      RawClient asker;
      syncWith(asker);  // whatever the client sent has been handled
    }
    EXPECT_EQ(server.output().find("half"), std::string::npos);
    EXPECT_FALSE(exists(client.fifo()));
  }
}

// Ctrl-D on an empty line leaves the prompt on the screen as it was, at the
// name prompt and at the command prompt: libedit's "^D" is wiped, and the
// client's goodbye starts on a line of its own.
TEST(ClientEditing, CtrlDLeavesNoCaretDOnTheScreen) {
  const struct {
    const char* what;
    bool registered;
    std::string prompt;
  } cases[] = {
      {"at the name prompt", false, "Nome de Utilizador: "},
      {"at the command prompt", true, "> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    ServerProcess server;
    ClientProcess client = editingClient(dir);
    if (c.registered) {
      ASSERT_TRUE(registerEdited(client, "ana"));
    }
    ASSERT_TRUE(waitForEditing(client));
    const size_t from = client.output().size();
    client.type("\x04");
    (void)client.waitExit();
    const std::string rest = client.output().substr(from);
    const size_t caret = rest.rfind("^D");
    const size_t wiped = rest.rfind("\r\x1b[J" + c.prompt + "\r\n");
    EXPECT_TRUE(caret == std::string::npos || (wiped != std::string::npos && wiped > caret))
        << testing::PrintToString(rest);
  }
}

// A message that comes while a line is being typed takes the place of the
// prompt and the line, which are wiped.
TEST(ClientEditing, AMessageInTheMiddleOfALineWipesIt) {
  const struct {
    const char* what;
    std::string keys;
  } cases[] = {
      {"a short line", "send half"},
      {"a line over two rows, the cursor in the first", "send " + std::string(100, 'h') + "\x01"},
      {"in the middle of a search",
       "\x12"
       "hel"},
      {"after a lone Escape, whose sequence libedit waits for", "send half\x1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    ServerProcess server;
    ClientProcess client = editingClient(dir);
    ASSERT_TRUE(registerEdited(client, "ana"));
    ASSERT_TRUE(runs(client, server, "send hello", sent("hello")));
    ASSERT_TRUE(typeAtPrompt(client, c.keys));
    ASSERT_TRUE(readAllKeys(client));
    const size_t from = client.output().size();
    client.signal(SIGUSR1);
    EXPECT_EQ(client.waitExit(), 0);
    RawClient asker;
    syncWith(asker);  // whatever the client sent has been handled
    const std::string rest = client.output().substr(from);
    EXPECT_TRUE(rest.ends_with("\x1b[J[CLIENT] Vou sair a pedido do SERVIDOR!\r\n"))
        << testing::PrintToString(rest);
    // The cursor is back on the line when it is wiped: no row that the
    // editor went down to is left unclimbed.
    const std::string beforeWipe = rest.substr(0, rest.rfind("\r\x1b[J"));
    EXPECT_LE(occurrences(beforeWipe, "\n"), occurrences(beforeWipe, "\x1b[A"))
        << testing::PrintToString(rest);
    EXPECT_EQ(occurrences(server.output(), "funciona!"), 1u);
  }
}

// However a Ctrl-R search ends before Enter, found or failing, it is left as
// Ctrl-G leaves it: the line is back as it was before the search, and
// nothing of the search is ever sent or saved, nor left on the screen.
TEST(ClientEditing, ASearchIsLeftAsCtrlGLeavesIt) {
  enum class Way { Typed, CtrlZ, Signal, ServerGone, HangUp };
  const struct {
    const char* what;
    Way way;
    std::string keys;  // typed in the search, or sent by `sig`
    int sig;
    std::string message;  // what the client says as it ends, if it does
  } ways[] = {
      {"Ctrl-G", Way::Typed, "\x07", 0, ""},
      {"Ctrl-Z and fg", Way::CtrlZ, "\x1a", 0, ""},
      {"Ctrl-C", Way::Typed, "\x03", 0,
       "[CLIENT] Avisar servidor para me remover\r\n[CLIENT] A sair!\r\n"},
      {"SIGTERM", Way::Signal, "", SIGTERM,
       "[CLIENT] Avisar servidor para me remover\r\n[CLIENT] A sair!\r\n"},
      {"SIGHUP", Way::Signal, "", SIGHUP,
       "[CLIENT] Avisar servidor para me remover\r\n[CLIENT] A sair!\r\n"},
      {"the server's notice", Way::Signal, "", SIGUSR1,
       "[CLIENT] Vou sair a pedido do SERVIDOR!\r\n"},
      {"the server's end", Way::ServerGone, "", 0,
       "[ERROR] O servidor terminou sem avisar! A sair...\r\n"},
      {"the terminal closed", Way::HangUp, "", 0, "(unseen)"},
  };
  const struct {
    const char* what;
    std::string pattern;
  } searches[] = {{"found", "hel"}, {"failing", "pix"}};
  for (const auto& way : ways) {
    for (const auto& search : searches) {
      SCOPED_TRACE(std::string(way.what) + ", " + search.what);
      ScopedTempDir dir;
      ServerProcess server;
      ClientProcess client =
          way.way == Way::CtrlZ ? editingClientUnderAShell(dir) : editingClient(dir);
      ASSERT_TRUE(registerEdited(client, server, "ana"));
      ASSERT_TRUE(runs(client, server, "send hello", sent("hello")));
      const size_t from = client.output().size();
      ASSERT_TRUE(typeAtPrompt(client, "send ab\x12" + search.pattern));
      ASSERT_TRUE(readAllKeys(client));
      client.type(way.keys);
      if (way.way == Way::Signal) client.signal(way.sig);
      if (way.way == Way::ServerGone) server.signal(SIGKILL);
      if (way.way == Way::HangUp) {
        client.closeTerminal();
        EXPECT_EQ(client.waitExit(), 0);  // as "sair"
        ASSERT_TRUE(server.waitForOutput("[SERVER] Cliente removido!\n"));
      } else if (way.message.empty()) {
        if (way.way == Way::CtrlZ) {
          // Shown anew once the client goes on.
          ASSERT_TRUE(client.waitForOutput("> send ab", 5s, from + 1)) << client.output();
        }
        ASSERT_TRUE(runs(client, server, "", sent("ab")));
        ASSERT_TRUE(typeAtPrompt(client, "sair\n"));
        EXPECT_EQ(client.waitExit(), 0) << client.output();
      } else {
        (void)client.waitExit();
        const std::string rest = client.output().substr(from);
        EXPECT_TRUE(rest.ends_with("\r\x1b[J" + way.message)) << testing::PrintToString(rest);
        // The cursor is back on the line when it is wiped.
        const std::string beforeWipe = rest.substr(0, rest.rfind("\r\x1b[J"));
        EXPECT_LE(occurrences(beforeWipe, "\n"), occurrences(beforeWipe, "\x1b[A"))
            << testing::PrintToString(rest);
      }
      EXPECT_FALSE(client.running());
      EXPECT_EQ(client.output().find("^D"), std::string::npos)
          << testing::PrintToString(client.output().substr(from));
      for (const std::string& seen : {server.output(), readFile("history").value_or("")}) {
        EXPECT_EQ(seen.find("bck"), std::string::npos) << seen;
        EXPECT_EQ(seen.find(search.pattern + "\n"), std::string::npos) << seen;
      }
    }
  }
}

// Ctrl-Z gives the terminal back before the client stops; "fg" shows the
// prompt and the line again, and the line goes on from there. The client
// runs under a shell with job control, which continues it.
TEST(ClientEditing, CtrlZStopsWithTheTerminalGivenBack) {
  const struct {
    const char* what;
    std::string keys;  // typed after "send ha", before Ctrl-Z
  } cases[] = {
      {"in the line", ""},
      {"in a search, which the stop leaves", "\x12ha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    ServerProcess server;
    ClientProcess shell =
        ClientProcess::under("stty -g > before; set -m; \"$0\"; stty -g > stopped; fg > /dev/null",
                             {.term = "xterm",
                              .loginModes = true,
                              .environment = {"HOME=" + dir.path(), "QZ_HISTFILE="}});
    ASSERT_TRUE(registerEdited(shell, "ana"));
    ASSERT_TRUE(typeAtPrompt(shell, "send ha" + c.keys));
    ASSERT_TRUE(shell.waitForOutput("> send ha"));
    ASSERT_TRUE(readAllKeys(shell));
    const size_t from = shell.output().size();
    shell.type("\x1a");
    // Shown anew once the client goes on.
    ASSERT_TRUE(shell.waitForOutput("> send ha", 5s, from)) << shell.output();
    ASSERT_TRUE(exists("stopped"));
    EXPECT_EQ(readFile("stopped"), readFile("before"));
    ASSERT_TRUE(runs(shell, server, "lf", sent("half")));
    ASSERT_TRUE(typeAtPrompt(shell, "sair\n"));
    EXPECT_EQ(shell.waitExit(), 0) << shell.output();
    ASSERT_TRUE(shell.modes());
    EXPECT_TRUE(sameModes(shell.startModes(), *shell.modes()));
  }
}

// Ctrl-Z while an answer is awaited, with the typing not echoed, gives the
// terminal back to the shell with the modes it had, echo and all, before
// the client stops; after "fg" the answer comes as before.
TEST(ClientEditing, CtrlZWhileAnAnswerIsAwaitedGivesTheTerminalBack) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess shell = ClientProcess::under(
      "stty -g > before; set -m; \"$0\"; stty -g > stopped; fg > /dev/null", editingOptions(dir));
  ASSERT_TRUE(registerEdited(shell, server, "ana"));
  server.signal(SIGSTOP);
  ASSERT_TRUE(typeAtPrompt(shell, "ping\n"));
  const auto awaiting = [&] { return betweenPrompts(shell); };
  ASSERT_TRUE(waitReading({&shell}, awaiting, 5s));
  shell.type("\x1a");
  const auto stopped = [] { return exists("stopped"); };
  ASSERT_TRUE(waitReading({&shell}, stopped, 5s));
  server.signal(SIGCONT);
  // The client has gone on, after the shell's "stty".
  ASSERT_TRUE(shell.waitForOutput("[SV] Olá ana (")) << shell.output();
  EXPECT_EQ(readFile("stopped"), readFile("before"));
  ASSERT_TRUE(typeAtPrompt(shell, "sair\n"));
  EXPECT_EQ(shell.waitExit(), 0) << shell.output();
}

// A stop and a SIGCONT from elsewhere (kill -STOP, kill -CONT) also show
// the prompt and the line anew, with the terminal taken again.
TEST(ClientEditing, GoingOnAfterAStopShowsTheLineAgain) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess client = editingClient(dir);
  ASSERT_TRUE(registerEdited(client, "ana"));
  ASSERT_TRUE(typeAtPrompt(client, "send ha"));
  ASSERT_TRUE(readAllKeys(client));
  const size_t from = client.output().size();
  client.signal(SIGSTOP);
  client.signal(SIGCONT);
  ASSERT_TRUE(client.waitForOutput("> send ha", 5s, from)) << client.output();
  ASSERT_TRUE(runs(client, server, "lf", sent("half")));
}

// Where editing is off, the client reads plain lines, exactly as through a
// pipe: no control of its own goes to the terminal, whose modes never change.
TEST(ClientEditing, IsOffWithoutATerminalThatCanEdit) {
  const struct {
    const char* what;
    std::string term;
    std::vector<std::string> arguments;
    std::string script;  // what the client runs under, with "$0" for it; empty: none
  } cases[] = {
      {"TERM=dumb", "dumb", {}, ""},
      {"no TERM", "", {}, ""},
      {"a TERM that the terminal database does not know", "foobarterm", {}, ""},
      {"--no-edit", "xterm", {"--no-edit"}, ""},
      {"input from a file", "xterm", {}, "exec \"$0\" < input"},
      {"input from a pipe", "xterm", {}, "cat input | \"$0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    writeFile("input", "ana\n\x1b[A\nsair\n");
    ServerProcess server;
    const PtyProcess::Options options{
        .term = c.term, .loginModes = true, .environment = {"HOME=" + dir.path()}};
    ClientProcess client = c.script.empty() ? ClientProcess(options, c.arguments)
                                            : ClientProcess::under(c.script, options);
    const bool typed = c.script.empty();
    if (typed) {
      ASSERT_TRUE(client.waitForOutput(kNamePrompt));
      client.type("ana\n");
      ASSERT_TRUE(client.waitForOutput(std::string(kRegisteredLine) + "> "));
      client.type("\x1b[A\nsair\n");
    }
    EXPECT_EQ(client.waitExit(), 0);
    // What is typed, the terminal echoes itself.
    const std::string echoed = typed ? "ana\r\n" : "";
    const std::string echoedUp = typed ? "^[[A\r\nsair\r\n" : "";
    EXPECT_EQ(client.output(), std::string(kNamePrompt) + echoed + kRegisteredLine + "> " +
                                   echoedUp +
                                   "> [CLIENT] Avisar servidor para me remover\r\n"
                                   "[CLIENT] A sair!\r\n");
    EXPECT_TRUE(sameModes(client.startModes(), *client.modes()));
    EXPECT_FALSE(exists(".qz_history"));
    EXPECT_EQ(client.errors(), "");
  }
}

// Without editing too, what the client says after a termination signal at
// a terminal starts a line of its own, after what was typed.
TEST(ClientEditing, WithoutEditingCtrlCStartsALineOfItsOwn) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess client({.term = "xterm", .loginModes = true, .environment = {"HOME=" + dir.path()}},
                       {"--no-edit"});
  ASSERT_TRUE(client.waitForOutput(kNamePrompt));
  client.type("ana\n");
  ASSERT_TRUE(client.waitForOutput(std::string(kRegisteredLine) + "> "));
  client.type("send ha");
  ASSERT_TRUE(client.waitForOutput("> send ha"));  // echoed, before Ctrl-C could discard it
  client.type("\x03");
  EXPECT_EQ(client.waitExit(), 0);
  EXPECT_TRUE(client.output().ends_with(
      "send ha^C\r\n[CLIENT] Avisar servidor para me remover\r\n[CLIENT] A sair!\r\n"))
      << testing::PrintToString(client.output());
}

// What is typed while the client waits for an answer is not echoed: the
// answer starts a line of its own, and the next prompt shows the line typed
// ahead, once, and runs it.
TEST(ClientEditing, ALineTypedWhileAnAnswerIsAwaitedIsShownOnce) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess client = editingClient(dir);
  ASSERT_TRUE(registerEdited(client, server, "ana"));
  server.signal(SIGSTOP);
  const size_t from = client.output().size();
  ASSERT_TRUE(typeAtPrompt(client, "ping\n"));
  // The line has ended, and the terminal does not echo until the next prompt.
  const auto awaiting = [&] { return betweenPrompts(client); };
  ASSERT_TRUE(waitReading({&client}, awaiting, 5s));
  client.type("send half\n");
  // The terminal has taken the whole line.
  const auto lineTaken = [&] { return unreadInput(client.pid()) == 10; };
  ASSERT_TRUE(waitReading({&client}, lineTaken, 5s));
  server.signal(SIGCONT);
  ASSERT_TRUE(server.waitForOutput(sent("half")));
  ASSERT_TRUE(waitForEditing(client));
  const std::string rest = client.output().substr(from);
  EXPECT_NE(rest.find("ping\r\n[SV] Olá ana (" + client.fifo() + ")\r\n> "), std::string::npos)
      << testing::PrintToString(rest);
  EXPECT_EQ(occurrences(rest, "send half"), 1u) << testing::PrintToString(rest);
}

}  // namespace
