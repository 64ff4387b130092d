// Each program started with some of its standard descriptors closed, as
// `./server >&-` starts it: what it opens never takes their place, and each
// closed one is /dev/null instead.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/client_support.h"
#include "tests/support/harness.h"

namespace {

// Which standard descriptors a case closes, as the shell's redirections.
const struct {
  const char* redirections;
  bool closed[3];
} kClosings[] = {
    {"<&-", {true, false, false}},
    {">&-", {false, true, false}},
    {"2>&-", {false, false, true}},
    {"<&- >&- 2>&-", {true, true, true}},
};

// What descriptor `fd` of process `pid` names, as /proc shows it.
std::string target(pid_t pid, int fd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char path[4096];
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  return n < 0 ? "(none)" : std::string(path, static_cast<size_t>(n));
}

// Every descriptor of `pid` that the case closed is /dev/null now.
void expectNullWhereClosed(pid_t pid, const bool (&closed)[3]) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (closed[fd]) {
      EXPECT_EQ(target(pid, fd), "/dev/null") << "descriptor " << fd;
    }
  }
}

// A program started through the shell with `redirections` on its command line.
std::vector<std::string> closing(const char* program, const std::string& redirections,
                                 const std::string& operands = "") {
  return {"/bin/sh", "-c", "exec \"$0\" " + operands + " " + redirections, program};
}

}  // namespace

// Without this the console went into the server's own FIFO and came back as
// stray bytes, and nothing the server said reached anyone.
TEST(StandardDescriptors, ServerServesWithItsFifoOnNoneOfThem) {
  for (const auto& c : kClosings) {
    SCOPED_TRACE(c.redirections);
    ScopedTempDir dir;
    PtyProcess server(closing(QZ_SERVER_BIN, c.redirections));
    // Its start-up line may go nowhere: the server is ready once it reads its FIFO.
    ASSERT_TRUE(waitUntil([] { return fifoHasReader(SERVER_FIFO); })) << server.errors();
    ClientProcess client;
    ASSERT_TRUE(client.registerAs("ana")) << server.output() << server.errors();
    EXPECT_EQ(client.command("ping"), client.greeting("ana") + "> ");
    expectNullWhereClosed(server.pid(), c.closed);
    client.typeLine("sair");
    EXPECT_EQ(client.waitExit(), 0) << client.output();
    // The goodbye may still wait in the FIFO: it is handled before the end.
    if (!c.closed[1]) {
      EXPECT_TRUE(server.waitForOutput("[SERVER] Cliente removido!\n")) << server.output();
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0) << server.errors();
    EXPECT_EQ(server.errors(), "");
    EXPECT_FALSE(exists(SERVER_FIFO));
  }
}

// A client whose output was a FIFO wrote its prompts into it; one whose
// input was a FIFO opened for writing failed to read it.
TEST(StandardDescriptors, ClientRegistersAndLeavesWithNoneOfThemAFifo) {
  for (const auto& c : kClosings) {
    SCOPED_TRACE(c.redirections);
    ScopedTempDir dir;
    ServerProcess server;
    PtyProcess client(closing(QZ_CLIENT_BIN, c.redirections));
    if (c.closed[0]) {
      // Its input is empty: it ends before registering, as at Ctrl-D.
      EXPECT_EQ(client.waitExit(), 0) << client.output() << client.errors();
    } else {
      client.typeLine("ana");
      ASSERT_TRUE(server.waitForOutput("[SERVER] Novo utilizador adicionado!\n"))
          << server.output() << server.errors() << client.output() << client.errors();
      expectNullWhereClosed(client.pid(), c.closed);
      client.typeLine("sair");
      EXPECT_EQ(client.waitExit(), 0) << client.output() << client.errors();
      EXPECT_TRUE(server.waitForOutput("[SERVER] Cliente removido!\n")) << server.output();
    }
    EXPECT_EQ(qzFiles(), std::vector<std::string>{SERVER_FIFO});
    EXPECT_EQ(server.errors(), "");
    EXPECT_EQ(client.errors(), "");
    EXPECT_TRUE(servesAClient(server));
  }
}

// A checker whose output was its word file could not write its verdict.
TEST(StandardDescriptors, CheckerGivesItsVerdictWithoutThem) {
  for (const auto& c : kClosings) {
    SCOPED_TRACE(c.redirections);
    ScopedTempDir dir;
    writeFile("words.txt", "casa\n");
    writeFile("input", "casa\n");
    // Standard input comes from "input" unless the case closes it.
    PtyProcess checker(closing(QZ_CHECKER_BIN, c.redirections, "words.txt"),
                       {.mergeStderr = false, .stdinFile = "input"});
    // With no input the word is the empty one, which no file holds.
    EXPECT_EQ(checker.waitExit(), c.closed[0] ? 1 : 0) << checker.output() << checker.errors();
    EXPECT_EQ(checker.errors(), "");
    if (!c.closed[1]) {
      EXPECT_EQ(checker.output(), c.closed[0] ? "[VERIFICADOR] A palavra vazia nao existe.\n"
                                              : "[VERIFICADOR] A palavra 'casa' existe.\n");
    }
    EXPECT_EQ(readFile("words.txt"), "casa\n");
  }
}
