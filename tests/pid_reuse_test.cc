// Pids that pass from a client that has ended to a later process or thread,
// in a PID namespace of the test's own, where the test chooses the next pid.
// The server takes the later process for itself, and never for the client:
// it frees the ended client's names, greets the later process by its own,
// and does not signal it at shut-down. Each case with a pidfd held for the
// client and, with the server's descriptor limit too low for that, without.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/client_support.h"
#include "tests/support/harness.h"
#include "tests/support/process_support.h"
#include "tests/support/server_support.h"

namespace {

constexpr std::string_view kAdded = "[SERVER] Novo utilizador adicionado!\n";

// Under this descriptor limit the server holds no pidfd, and looks at pids afresh.
constexpr char kTooFewToHold[] = "ulimit -n 64";

// How the server looks at the clients' processes.
enum class Checks { Held, NotHeld };

const struct {
  const char* name;
  Checks checks;
} kChecks[] = {
    {"held", Checks::Held},
    {"not held", Checks::NotHeld},
};

class PidReuse : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ownPidNamespaces(&why)) GTEST_SKIP() << "no PID namespace of the test's own: " << why;
  }

  // Runs `scenario` in a PID namespace of its own with a fresh server, which
  // looks at the clients' processes as `checks` says.
  static void withServer(Checks checks, const std::function<void(ServerProcess&)>& scenario) {
    runInOwnPidNamespace([&] {
      // The namespace's own /proc, in which the pids are the namespace's.
      ASSERT_EQ(std::filesystem::read_symlink("/proc/self"), std::to_string(::getpid()));
      ScopedTempDir dir;
      ServerProcess server =
          checks == Checks::NotHeld ? ServerProcess::after(kTooFewToHold) : ServerProcess();
      scenario(server);
    });
  }
};

// What takes the pid of a client that has ended.
enum class Successor { None, Process, Thread };

// Whatever takes `pid`, held until the end of its scope.
struct Taker {
  std::optional<RawClient> process;
  std::optional<IdleThread> thread;
};

// Makes `what` take `pid`, which is free; fails the test when it cannot.
void take(pid_t pid, Successor what, Taker* taker) {
  if (what == Successor::None) return;
  ASSERT_TRUE(nextPidWillBe(pid));
  if (what == Successor::Process) {
    taker->process.emplace(false);
    ASSERT_EQ(taker->process->pid(), pid);
  } else {
    taker->thread.emplace();
    ASSERT_EQ(taker->thread->tid(), pid);
  }
}

// Registers `names` from a client that is then killed, and returns its pid
// once the clock of start times has moved on: a process that gets a pid back
// only after the kernel has gone round all the others starts later than
// that pid's last process, which is all that tells them apart without a pidfd.
pid_t registerAndDie(const std::vector<std::string>& names) {
  pid_t pid = -1;
  {
    RawClient client;
    for (const std::string& name : names) {
      const auto reply = client.ask(CMD_REGISTER, name + "\n");
      EXPECT_TRUE(reply && reply->status == REG_ADDED) << name;
    }
    pid = client.pid();
  }  // killed and its FIFO removed here
  EXPECT_TRUE(waitForTheNextClockTick());
  return pid;
}

TEST_F(PidReuse, ALaterProcessWithAClientsPidRegistersAsItselfAndFreesTheClientsNames) {
  for (const auto& m : kChecks) {
    SCOPED_TRACE(m.name);
    const bool held = m.checks == Checks::Held;
    withServer(m.checks, [held](ServerProcess& server) {
      RawClient carla;
      const pid_t gone = registerAndDie({"ana", "ana2"});
      ASSERT_TRUE(nextPidWillBe(gone));
      RawClient later;
      ASSERT_EQ(later.pid(), gone);
      const auto reply = later.ask(CMD_REGISTER, "bruno\n");
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, REG_ADDED);
      const std::string why = held ? "its process has ended" : "its pid now names another process";
      EXPECT_NE(server.errors().find("freed 2 names of " + later.fifo() + ": " + why),
                std::string::npos)
          << server.errors();
      const auto greeting = later.ask(CMD_PING);
      ASSERT_TRUE(greeting);
      EXPECT_EQ(std::string(greeting->message), "[SV] Olá bruno (" + later.fifo() + ")\n");
      EXPECT_EQ(listUsers(server, carla),
                std::vector<std::string>{"Nome: bruno, Fifo: " + later.fifo()});
      const auto ana = carla.ask(CMD_REGISTER, "ana\n");
      ASSERT_TRUE(ana);
      EXPECT_EQ(ana->status, REG_ADDED) << "the ended client's name is free again";
      EXPECT_TRUE(servesAClient(server));
    });
  }
}

// A name held by a client that has ended goes to the newcomer who asks for
// it, whatever has the client's pid now; a name held by a live client stays
// taken.
TEST_F(PidReuse, ANameHeldByAClientThatHasEndedGoesToTheNewcomer) {
  const struct {
    const char* name;
    Successor successor;
    const char* whyHeld;  // what the server says with a pidfd held for the client
    const char* whyNotHeld;
  } table[] = {
      {"nothing has the pid", Successor::None, "its process has ended", "its process has ended"},
      {"a process has the pid", Successor::Process, "its process has ended",
       "its pid now names another process"},
      {"a thread has the pid", Successor::Thread, "its process has ended",
       "its pid now names a thread"},
  };
  for (const auto& c : table) {
    for (const auto& m : kChecks) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      const bool held = m.checks == Checks::Held;
      withServer(m.checks, [&c, held](ServerProcess& server) {
        RawClient alive;
        ASSERT_TRUE(alive.ask(CMD_REGISTER, "bruno\n"));
        const pid_t gone = registerAndDie({"ana"});
        // What a killed client leaves at its FIFO's name: the server says why
        // it frees the names only of a client that did not end by its own code.
        ASSERT_EQ(::mkfifo(clientFifoName(gone).c_str(), 0600), 0) << std::strerror(errno);
        Taker taker;
        take(gone, c.successor, &taker);
        ClientProcess newcomer;
        ASSERT_TRUE(newcomer.registerAs("ana"));
        EXPECT_NE(server.errors().find("freed 1 name of " + clientFifoName(gone) +
                                       ", for the name ana: " + (held ? c.whyHeld : c.whyNotHeld)),
                  std::string::npos)
            << server.errors();
        EXPECT_EQ(newcomer.command("ping"), newcomer.greeting("ana") + "> ");
        RawClient other;
        const auto taken = other.ask(CMD_REGISTER, "bruno\n");
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->status, REG_NAME_TAKEN) << "the live client's name was freed";
        EXPECT_TRUE(server.waitForCount(kAdded, 3));
        EXPECT_TRUE(servesAClient(server));
      });
    }
  }
}

// At shut-down the pid of a client that has ended is not signalled, whatever
// has it now, and the server says what has it.
TEST_F(PidReuse, ShutdownSignalsNoProcessOrThreadThatTookAClientsPid) {
  const struct {
    const char* name;
    Successor successor;
    const char* said;
  } table[] = {
      {"a process", Successor::Process,
       "its process has ended, and the pid now names another process"},
      {"a thread", Successor::Thread, "its process has ended, and the pid now names a thread"},
  };
  for (const auto& c : table) {
    for (const auto& m : kChecks) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      withServer(m.checks, [&c](ServerProcess& server) {
        RawClient alice;
        ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
        const pid_t gone = registerAndDie({"bruno"});
        // A thread of this process that got the signal would end it and so
        // fail the test: the scenario does not run as its namespace's first
        // process, which signals from inside the namespace would pass over.
        Taker taker;
        take(gone, c.successor, &taker);
        alice.send(CMD_SHUTDOWN);
        ASSERT_EQ(server.waitExit(), 0);
        EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
        if (taker.process) {
          EXPECT_FALSE(taker.process->endedBySignal(SIGUSR1, 200ms));
        }
        EXPECT_NE(
            server.errors().find("did not signal pid " + std::to_string(gone) + ": " + c.said),
            std::string::npos)
            << server.errors();
      });
    }
  }
}

}  // namespace
