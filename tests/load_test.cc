// Many real clients at once against one server: 200 clients register and
// ping together, 150 of them check a word, list, send and ping again and
// leave at the end of their input while 50 stay, and a "shutdown" then ends
// all that remain. The server has nothing to complain of meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/client_support.h"
#include "tests/support/harness.h"

namespace {

constexpr int kLeavers = 150;
constexpr int kStayers = 50;
// Generous: every process starts at once, in parallel with other tests.
constexpr auto kPatience = 60s;

bool has(PtyProcess& process, std::string_view text) {
  return process.output().find(text) != std::string::npos;
}

TEST(Load, TwoHundredClientsRegisterPingAndLeave) {
  ScopedTempDir dir;
  writeStubChecker("cat > /dev/null");
  ServerProcess server;
  std::vector<PtyProcess*> everyone{&server};

  // The leavers read their whole session from a file, so they all run at
  // once with nobody typing, and leave at its end. A "list" frees the names
  // of those that have gone meanwhile, whose "leaving" still waits behind it.
  std::vector<std::unique_ptr<ClientProcess>> leavers;
  for (int i = 0; i < kLeavers; ++i) {
    const std::string input = "input" + std::to_string(i);
    std::ofstream(input) << "l" << i << "\nping\nverifica casa\nlist\nsend ola\nping\n";
    leavers.push_back(std::make_unique<ClientProcess>(PtyProcess::Options{.stdinFile = input}));
    everyone.push_back(leavers.back().get());
  }
  // The stayers are typed into, on their terminals, while the leavers run.
  std::vector<std::unique_ptr<ClientProcess>> stayers;
  for (int i = 0; i < kStayers; ++i) {
    stayers.push_back(std::make_unique<ClientProcess>());
    everyone.push_back(stayers.back().get());
  }
  for (int i = 0; i < kStayers; ++i) {
    ClientProcess& c = *stayers[static_cast<size_t>(i)];
    const auto prompted = [&] { return has(c, kNamePrompt); };
    ASSERT_TRUE(waitReading(everyone, prompted, kPatience)) << i;
    c.typeLine("s" + std::to_string(i));
  }
  for (int i = 0; i < kStayers; ++i) {
    ClientProcess& c = *stayers[static_cast<size_t>(i)];
    ASSERT_TRUE(waitReading(
        everyone, [&] { return has(c, kRegistered); }, kPatience))
        << i << ": " << c.output();
    c.typeLine("ping");
  }
  for (int i = 0; i < kStayers; ++i) {
    ClientProcess& c = *stayers[static_cast<size_t>(i)];
    EXPECT_TRUE(waitReading(
        everyone, [&] { return has(c, c.greeting("s" + std::to_string(i)) + "> "); }, kPatience))
        << i << ": " << c.output();
  }

  const auto allEnded = [](const std::vector<std::unique_ptr<ClientProcess>>& clients) {
    return std::none_of(clients.begin(), clients.end(), [](const auto& c) { return c->running(); });
  };
  const auto leaversEnded = [&] { return allEnded(leavers); };
  ASSERT_TRUE(waitReading(everyone, leaversEnded, kPatience));
  for (int i = 0; i < kLeavers; ++i) {
    ClientProcess& c = *leavers[static_cast<size_t>(i)];
    SCOPED_TRACE("leaver " + std::to_string(i));
    EXPECT_EQ(c.waitExit(0ms), 0);
    const std::string greeting = c.greeting("l" + std::to_string(i));
    EXPECT_EQ(c.output(), std::string(kNamePrompt) + kRegistered + "> " + greeting + "> > > > " +
                              greeting + "> \n" + kLeaving);
  }

  {
    RawClient asker;
    std::vector<std::string> expected;
    for (int i = 0; i < kStayers; ++i) {
      expected.push_back("Nome: s" + std::to_string(i) +
                         ", Fifo: " + stayers[static_cast<size_t>(i)]->fifo());
    }
    std::vector<std::string> listed = listUsers(server, asker);
    std::sort(expected.begin(), expected.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
  }

  stayers[0]->typeLine("shutdown");
  const auto allDone = [&] { return allEnded(stayers) && !server.running(); };
  ASSERT_TRUE(waitReading(everyone, allDone, kPatience));
  EXPECT_EQ(server.waitExit(0ms), 0);
  for (int i = 0; i < kStayers; ++i) {
    ClientProcess& c = *stayers[static_cast<size_t>(i)];
    SCOPED_TRACE("stayer " + std::to_string(i));
    EXPECT_EQ(c.waitExit(0ms), 0);
    EXPECT_TRUE(c.output().ends_with(i == 0 ? "[CLIENT] A Desligar servidor!\n[CLIENT] A sair!\n"
                                            : kCloseapp))
        << c.output();
  }
  EXPECT_EQ(qzFiles(), std::vector<std::string>{});
  EXPECT_EQ(server.errors(), "");
}

}  // namespace
