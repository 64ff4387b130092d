// The run directory's check at start-up: the server and the client each say
// once, on standard error, when users other than theirs can write the
// directory they run in, and then go on as ever.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "tests/support/client_support.h"
#include "tests/support/harness.h"

namespace {

std::string warning(const char* program) {
  return std::string(program) +
         ": this directory can be written by other users; they can take client FIFO names or "
         "plant files here; a directory of your own is safer\n";
}

TEST(RunDirectory, OneThatOthersCanWriteIsNamedAtStartUp) {
  const struct {
    const char* what;
    mode_t mode;
    uid_t owner;  // its owner, when not the test's own user
    bool warned;
  } cases[] = {
      {"of one's own", 0700, 0, false},
      {"open to all to read", 0755, 0, false},
      {"writable by its group", 0770, 0, true},
      {"writable by others", 0703, 0, true},
      {"a sticky one that all can write, as /tmp", 01777, 0, true},
      {"another user's", 0755, 65534, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    ASSERT_EQ(::chmod(".", c.mode), 0) << std::strerror(errno);
    if (c.owner != 0) {
      if (::geteuid() != 0) {
        std::cout << "[ SKIPPED  ] " << c.what << ": only root can give a directory away\n";
        continue;
      }
      ASSERT_EQ(::chown(".", c.owner, c.owner), 0) << std::strerror(errno);
    }
    ServerProcess server;
    ClientProcess client;
    ASSERT_TRUE(client.registerAs("ana"));
    client.typeLine("sair");
    EXPECT_EQ(client.waitExit(), 0) << client.output();
    ASSERT_TRUE(server.waitForOutput("[SERVER] Cliente removido!\n")) << server.output();
    EXPECT_EQ(client.errors(), c.warned ? warning("client") : "");
    EXPECT_EQ(server.errors(), c.warned ? warning("server") : "");
    EXPECT_EQ(server.output(),
              "[SERVER] Servidor Iniciado!\n[SERVER] Novo utilizador adicionado!\n"
              "[SERVER] Cliente desligado...\n[SERVER] Cliente removido!\n");
  }
}

}  // namespace
