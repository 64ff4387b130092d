// The client's session in the test program, with the test in the server's
// place: a FakeServer takes the requests, and the test writes the answers
// into the session's FIFO itself, in the order that each case calls for.
#include "client/session.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "protocol/protocol.h"
#include "tests/support/client_support.h"
#include "tests/support/harness.h"
#include "tests/support/process_support.h"
#include "tests/support/server_support.h"

namespace {

// Runs `scenario` with a session started in a child of the test program, in
// a directory of its own, so that its signal handlers and FIFOs stay there.
// A wait that never ends fails the test when the child's time is up.
void withSession(const std::function<void(Session&, FakeServer&)>& scenario) {
  runInChild(
      [&] {
        ScopedTempDir dir;
        FakeServer server;
        SignalFd signals;
        ASSERT_TRUE(Session::watchSignals(signals, false));
        std::optional<Session> session = Session::start(signals, {10s, 10s});
        ASSERT_TRUE(session);
        scenario(*session, server);
      },
      std::chrono::seconds(10));
}

// Writes `reply` into this process's client FIFO as the server does: one
// open, one write of its first `bytes`, one close.
void answer(FakeServer& server, const Reply& reply, size_t bytes = sizeof(Reply)) {
  const std::string fifo = clientFifoName(::getpid());
  ASSERT_TRUE(server.answer(makeRequest(fifo, ::getpid(), CMD_PING), reply, bytes));
}

// The race that a stranger can start: the client reads the end of file that
// the stranger's close makes, opens its FIFO afresh, and the server's answer
// comes in between, while the old read end still holds the FIFO. The new
// read end then finds the answer, but Linux never tells it that the answer's
// writer has gone. Here the test holds the old read end, and the answer is
// written and its writer gone before the session opens its own.
TEST(SessionAnswer, AnAnswerWhoseWriterWentBeforeTheReaderCameIsTaken) {
  withSession([](Session& session, FakeServer& server) {
    FifoReader old(clientFifoName(::getpid()));
    answer(server, makeReply(0, "[SV] hi\n"));
    const Answer got = session.ask(CMD_PING);
    EXPECT_EQ(got.outcome, Outcome::Done);
    ASSERT_TRUE(got.reply);
    EXPECT_EQ(boundedField(got.reply->message), "[SV] hi\n");
    const auto request = server.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(boundedField(request->command), CMD_PING);
  });
}

// A stranger that opens the session's FIFO and closes it unwritten while
// the session waits: a peer, forked from the scenario, takes the request,
// does just that and then answers.
TEST(SessionAnswer, AStrangerThatOpensAndClosesTheFifoIsNotTheAnswer) {
  withSession([](Session& session, FakeServer& server) {
    const pid_t self = ::getpid();
    const pid_t peer = ::fork();
    ASSERT_GE(peer, 0) << std::strerror(errno);
    if (peer == 0) {
      dieWithParent(self);
      const auto request = server.next();
      bool strangerCame = false;
      {
        const Fd stranger(::open(clientFifoName(self).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        strangerCame = stranger.valid();
      }
      const bool answered =
          request && strangerCame && server.answer(*request, makeReply(0, "[SV] hi\n"));
      ::_exit(answered ? 0 : 1);  // nothing of the test's own may run here
    }
    const Answer got = session.ask(CMD_PING);
    int status = 0;
    ASSERT_TRUE(reapChild(peer, true, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer could not act";
    EXPECT_EQ(got.outcome, Outcome::Done);
    ASSERT_TRUE(got.reply);
    EXPECT_EQ(boundedField(got.reply->message), "[SV] hi\n");
  });
}

// Whatever lies in the FIFO with an answer is read away with it: the next
// answer is never made of what the one before left.
TEST(SessionAnswer, NoAnswerIsMixedUpWithTheOneBefore) {
  const struct {
    const char* what;
    std::vector<size_t> writes;  // the bytes of each write of a reply
    bool whole;                  // the session gets a reply
  } cases[] = {
      {"one whole answer", {sizeof(Reply)}, true},
      {"a second answer after it", {sizeof(Reply), sizeof(Reply)}, true},
      {"a few bytes after it", {sizeof(Reply), 3}, true},
      {"more after it than one read takes", std::vector<size_t>(8, sizeof(Reply)), true},
      {"an answer cut short", {4}, false},
  };
  withSession([&](Session& session, FakeServer& server) {
    FifoReader old(clientFifoName(::getpid()));
    int round = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string message = "[SV] answer " + std::to_string(++round) + "\n";
      for (const size_t bytes : c.writes) answer(server, makeReply(0, message), bytes);
      const Answer got = session.ask(CMD_PING);
      EXPECT_EQ(got.outcome, Outcome::Done);
      EXPECT_EQ(got.reply.has_value(), c.whole);
      if (got.reply) {
        EXPECT_EQ(boundedField(got.reply->message), message);
      }
      EXPECT_EQ(old.drain(), "");
      EXPECT_TRUE(server.next());
    }
  });
}

}  // namespace
