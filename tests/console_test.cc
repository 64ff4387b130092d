// The server's console end to end: what clients send is shown there with
// nothing hidden or reordered while the registry keeps the exact bytes, and a
// console that cannot be written is reported once without stopping the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/client_support.h"
#include "tests/support/harness.h"
#include "tests/support/server_support.h"

namespace {

// A name and texts that a terminal would show reordered, hidden or on two
// lines, and a tab, which is shown as it is.
TEST(ConsoleText, ShowsInvisibleCharactersEscapedAndKeepsTheBytes) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess client;
  const std::string name = "ab\u202edc";  // "abcd" that shows as "abdc" reversed
  ASSERT_TRUE(client.registerAs(name));

  // The greeting comes from the registry, byte for byte.
  EXPECT_EQ(client.command("ping"), client.greeting(name) + "> ");
  client.command("list");
  EXPECT_TRUE(server.waitForOutput("Nome: ab\\u202edc, Fifo: " + client.fifo() + "\n"))
      << server.output();

  const struct {
    std::string_view text;
    std::string_view shown;
  } sends[] = {
      {"x\u2066y\u2069", "x\\u2066y\\u2069"},
      {"\ufeffzero\u200bwidth", "\\ufeffzero\\u200bwidth"},
      {"one\u2028two", "one\\u2028two"},
      {"a\tb", "a\tb"},
  };
  for (const auto& c : sends) {
    client.command("send " + std::string(c.text));
    EXPECT_TRUE(server.waitForOutput("funciona!\n" + std::string(c.shown) + "\n"))
        << "sent: " << c.shown << "\nserver: " << server.output();
  }

  for (const std::string_view raw : {"\u202e", "\u2066", "\ufeff", "\u200b", "\u2028"}) {
    EXPECT_EQ(server.output().find(raw), std::string::npos) << server.output();
  }
  EXPECT_EQ(server.errors(), "");
}

// The server's standard output on a device that takes nothing, or on a pipe
// whose reader has gone: one line on standard error, and the server goes on
// serving and still ends in order.
TEST(ConsoleFailure, IsReportedOnceAndTheServerServesOn) {
  const struct {
    const char* what;
    const char* redirect;  // where the shell sends the server's output
    bool pipe;             // a FIFO read by the test until the server has started
    const char* reason;
  } cases[] = {
      {"a full device", "/dev/full", false, "No space left on device"},
      {"a pipe whose reader has gone", "console", true, "Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    std::optional<FifoReader> reader;
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(c.redirect, 0600), 0) << std::strerror(errno);
      reader.emplace(c.redirect);
    }
    PtyProcess server({"/bin/sh", "-c", std::string("exec \"$0\" > ") + c.redirect, QZ_SERVER_BIN});
    if (reader) {
      std::string seen;
      ASSERT_TRUE(waitUntil([&] {
        seen += reader->drain();
        return seen.find("[SERVER] Servidor Iniciado!\n") != std::string::npos;
      })) << seen;
      reader->close();
    }
    const std::string line =
        std::string("server: console: ") + c.reason + "; events are no longer shown\n";
    // A full device fails the first flush, of the start-up line.
    if (!c.pipe) {
      ASSERT_TRUE(server.waitForErrors(line)) << server.errors();
    }

    RawClient alice;
    auto reply = alice.ask(CMD_REGISTER, "ana\n");
    ASSERT_TRUE(reply) << server.errors();
    EXPECT_EQ(reply->status, REG_ADDED);
    EXPECT_TRUE(server.waitForErrors(line)) << server.errors();

    // More events after the report: still served, and not reported again.
    alice.send(CMD_LIST);
    alice.send(CMD_SEND, "olá");
    reply = alice.ask(CMD_PING);
    ASSERT_TRUE(reply) << server.errors();
    EXPECT_STREQ(reply->message, ("[SV] Olá ana (" + alice.fifo() + ")\n").c_str());
    syncWith(alice);

    server.signal(SIGTERM);
    EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
    EXPECT_EQ(server.waitExit(), 0);
    EXPECT_EQ(server.errors(), line);
    EXPECT_FALSE(exists(SERVER_FIFO));
  }
}

}  // namespace
