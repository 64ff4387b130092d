#include <gtest/gtest.h>

#include "tests/support/harness.h"

TEST(ServerSmoke, StartsAndPings) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice;
  auto reply = alice.ask("register", "ana\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, REG_ADDED);
  reply = alice.ask("ping");
  ASSERT_TRUE(reply);
  EXPECT_STREQ(reply->message, ("[SV] Olá ana (" + alice.fifo() + ")\n").c_str());
  EXPECT_EQ(listUsers(server, alice), std::vector<std::string>{"Nome: ana, Fifo: " + alice.fifo()});
  alice.send("shutdown");
  EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
  EXPECT_EQ(server.waitExit(), 0);
}
