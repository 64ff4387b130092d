// The client program end to end: real clients on pseudo-terminals against
// the real server, each test in a directory of its own.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/client_support.h"
#include "tests/support/harness.h"
#include "tests/support/server_support.h"

namespace {

std::string listed(std::string_view name, const ClientProcess& client) {
  return "Nome: " + std::string(name) + ", Fifo: " + client.fifo();
}

TEST(ClientRegistration, RegistersTheLineAsTyped) {
  const std::string thirty(30, 'n');
  const struct {
    const char* what;
    std::string typed;
    std::string registered;
  } cases[] = {
      {"a plain name", "ana", "ana"},
      {"spaces before, inside and after", "  a b  ", "  a b  "},
      {"thirty bytes, sent with the newline", thirty, thirty},
      {"several bytes per character", "joão", "joão"},
      {"Enter alone", "", ""},
  };
  ScopedTempDir dir;
  ServerProcess server;
  RawClient asker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientProcess client;
    ASSERT_TRUE(client.registerAs(c.typed));
    EXPECT_EQ(client.output(), std::string(kNamePrompt) + kRegistered + "> ");
    EXPECT_EQ(listUsers(server, asker), std::vector<std::string>{listed(c.registered, client)});
    client.typeLine("sair");
    EXPECT_EQ(client.waitExit(), 0);
  }
}

// A name longer than 30 bytes is read to its end and refused: nothing of it
// reaches the server, and the client asks again.
TEST(ClientRegistration, ALongNameIsRefusedWhole) {
  const struct {
    const char* what;
    std::string typed;
  } cases[] = {
      {"31 bytes", std::string(31, 'n')},
      {"a character cut by the 31st byte", std::string(29, 'n') + "ã"},
      {"several hundred bytes with commands",
       std::string(31, 'n') + "ping" + std::string(400, 'n')},
  };
  ScopedTempDir dir;
  ServerProcess server;
  RawClient asker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientProcess client;
    ASSERT_TRUE(client.waitForOutput(kNamePrompt));
    client.typeLine(c.typed);
    const std::string refused =
        std::string(kNamePrompt) + "[ERROR] Nome demasiado longo (maximo 30 bytes)\n" + kNamePrompt;
    ASSERT_TRUE(client.waitForOutput(refused)) << client.output();
    ASSERT_TRUE(client.registerAs("ana", refused.size() - std::strlen(kNamePrompt)));
    EXPECT_EQ(client.output(), refused + kRegistered + "> ");
    EXPECT_EQ(listUsers(server, asker), std::vector<std::string>{listed("ana", client)});
    client.typeLine("sair");
    EXPECT_EQ(client.waitExit(), 0);
  }
  EXPECT_EQ(occurrences(server.output(), "[SERVER] Novo utilizador adicionado!"), 3u);
}

TEST(ClientRegistration, ATakenNameIsAskedForAgain) {
  for (const std::string name : {"ana", ""}) {
    SCOPED_TRACE("name '" + name + "'");
    ScopedTempDir dir;
    ServerProcess server;
    RawClient asker;
    ClientProcess first;
    ASSERT_TRUE(first.registerAs(name));
    ClientProcess second;
    ASSERT_TRUE(second.waitForOutput(kNamePrompt));
    second.typeLine(name);
    const std::string refused =
        std::string(kNamePrompt) + "[ERROR] Nome de Utilizador ja existente\n" + kNamePrompt;
    ASSERT_TRUE(second.waitForOutput(refused)) << second.output();
    ASSERT_TRUE(second.registerAs("bia", refused.size() - std::strlen(kNamePrompt)));
    EXPECT_EQ(second.output(), refused + kRegistered + "> ");
    EXPECT_EQ(listUsers(server, asker),
              (std::vector<std::string>{listed(name, first), listed("bia", second)}));
  }
}

// Each line, then "send end<i>" as a marker: the server's output up to the
// marker is exactly what the line made it print.
TEST(ClientCommands, EachLineSendsWhatItSays) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess client;
  ASSERT_TRUE(client.registerAs("ana"));
  ASSERT_TRUE(server.waitForCount("[SERVER] Novo utilizador adicionado!\n", 1));
  const std::string greeting = client.greeting("ana");
  const std::string responding = "[SERVER] A responder ao Cliente " + client.fifo();
  const std::string longestWord(73, 'w');
  const std::string tooLong = "[ERROR] Linha demasiado longa (maximo 78 bytes)\n";
  const struct {
    std::string line;
    std::string clientPrints;
    std::string serverPrints;
  } cases[] = {
      {"ping", greeting, responding},
      {"   ping", greeting, responding},
      {"ping and more words", greeting, responding},
      {"list", "", "[SERVER] A listar 1 clientes...\nNome: ana, Fifo: " + client.fifo() + "\n"},
      {"send hello", "", "funciona!\nhello\n"},
      {"send a b", "", "funciona!\na\n"},
      {"  send   spaced  ", "", "funciona!\nspaced\n"},
      {"verifica w", "", "[SERVER] A verificar 'w'\n"},
      {"", "", ""},
      {"      ", "", ""},
      {"PING", "", ""},
      {"pings", "", ""},
      {"ping\tx", "", ""},  // a tab is part of the word
      {"sair\t", "", ""},
      {"send", "[ERROR] Falta a palavra: send <palavra>\n", ""},
      {"send    ", "[ERROR] Falta a palavra: send <palavra>\n", ""},
      {"verifica", "[ERROR] Falta a palavra: verifica <palavra>\n", ""},
      // 78 bytes before the newline are a line; from 79 on a line is dropped
      // whole, even where a byte cuts a character or a command would begin
      // at 79 bytes and its multiples.
      {"send " + longestWord, "", "funciona!\n" + longestWord + "\n"},
      {"send " + std::string(72, 'a') + "ã", tooLong, ""},
      {std::string(79, ' ') + "shutdown" + std::string(71, ' ') + "sair" + std::string(75, ' ') +
           "send x" + std::string(200, ' '),
       tooLong, ""},
  };
  int marker = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("line '" + c.line + "'");
    const size_t from = server.output().size();
    EXPECT_EQ(client.command(c.line), c.clientPrints + "> ");
    const std::string end = "end" + std::to_string(++marker);
    EXPECT_EQ(client.command("send " + end), "> ");
    ASSERT_TRUE(server.waitForOutput("funciona!\n" + end + "\n", 5s, from));
    EXPECT_EQ(server.output().substr(from), c.serverPrints + "funciona!\n" + end + "\n");
  }
}

TEST(ClientCommands, SairTellsTheServerAndLeavesNothingBehind) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient asker;
  ClientProcess client;
  ASSERT_TRUE(client.registerAs("ana"));
  ASSERT_TRUE(exists(client.fifo()));
  const size_t from = server.output().size();
  client.typeLine("sair");
  EXPECT_EQ(client.waitExit(), 0);
  EXPECT_EQ(client.output(), std::string(kNamePrompt) + kRegistered + "> " + kLeaving);
  EXPECT_FALSE(exists(client.fifo()));
  EXPECT_TRUE(server.waitForOutput("[SERVER] Cliente desligado...\n[SERVER] Cliente removido!\n",
                                   5s, from));
  EXPECT_EQ(listUsers(server, asker), std::vector<std::string>{});
}

// The client that asks for the shut-down ends by itself; the server's SIGUSR1
// ends the others, and none of them loses what it printed before.
TEST(ClientCommands, ShutdownEndsEveryClientAndTheServer) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess stopper, ana, bia;
  ASSERT_TRUE(stopper.registerAs("stopper"));
  ASSERT_TRUE(ana.registerAs("ana"));
  ASSERT_TRUE(bia.registerAs("bia"));
  EXPECT_EQ(ana.command("ping"), ana.greeting("ana") + "> ");
  EXPECT_EQ(bia.command("list"), "> ");
  stopper.typeLine("shutdown");
  EXPECT_EQ(stopper.waitExit(), 0);
  EXPECT_EQ(ana.waitExit(), 0);
  EXPECT_EQ(bia.waitExit(), 0);
  EXPECT_EQ(server.waitExit(), 0);
  const std::string start = std::string(kNamePrompt) + kRegistered + "> ";
  EXPECT_EQ(stopper.output(), start + "[CLIENT] A Desligar servidor!\n[CLIENT] A sair!\n");
  // The notice starts a line of its own, after the prompt's.
  EXPECT_EQ(ana.output(), start + ana.greeting("ana") + "> \n" + kCloseapp);
  EXPECT_EQ(bia.output(), start + "> \n" + kCloseapp);
  EXPECT_EQ(qzFiles(), std::vector<std::string>{});
}

// The client that asks for the shut-down races with the server's SIGUSR1 to
// it: whichever comes first, it ends with status 0 and its FIFO gone.
TEST(ClientCommands, ShutdownRaceAlwaysEndsCleanly) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScopedTempDir dir;
    ServerProcess server;
    ClientProcess stopper;
    ASSERT_TRUE(stopper.registerAs("stopper"));
    stopper.typeLine("shutdown");
    EXPECT_EQ(stopper.waitExit(), 0) << stopper.termSignal();
    EXPECT_TRUE(stopper.output().ends_with("[CLIENT] A Desligar servidor!\n[CLIENT] A sair!\n"));
    EXPECT_EQ(server.waitExit(), 0);
    EXPECT_EQ(qzFiles(), std::vector<std::string>{});
  }
}

TEST(ClientStartup, RefusesWithoutAServerAndCreatesNothing) {
  ScopedTempDir dir;
  ClientProcess client;
  EXPECT_EQ(client.waitExit(), 1);
  EXPECT_EQ(client.output(), "[ERROR] O servidor nao esta em execucao!\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Runs a program as uid and gid 65534, with no other group: another user.
constexpr char kAsAnotherUser[] = "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\"";

// Whether every directory above `path` lets other users through.
bool othersCanReach(const std::filesystem::path& path) {
  for (auto at = path.parent_path();; at = at.parent_path()) {
    struct stat st = {};
    if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (at == at.root_path()) return true;
  }
}

// A server of another user refuses the client's register, and cannot even
// answer it through the client's FIFO, which only its owner may open; a
// server FIFO that the client may not open is no better. The client says
// so at once and ends, with nothing of its own left behind.
TEST(ClientStartup, AServerOfAnotherUserIsNamedAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the programs as another user";
  const struct {
    const char* what;
    bool serverOfAnotherUser;
    bool clientOfAnotherUser;
    bool serverFifoClosedToAll;  // its permission bits let nobody in but root
    std::string errors;
  } cases[] = {
      {"root's client, another user's server", true, false, false,
       "client: QZservidor belongs to uid 65534, and this client runs as uid 0\n"},
      {"a user's client, root's server", false, true, false,
       "client: QZservidor belongs to uid 0, and this client runs as uid 65534\n"},
      {"a server FIFO of the client's user that it may not open", true, true, true,
       "client: cannot open QZservidor: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    if (!othersCanReach(dir.path())) GTEST_SKIP() << "other users cannot reach " << dir.path();
    ASSERT_EQ(::chmod(".", 0777), 0) << std::strerror(errno);
    ServerProcess server = ServerProcess::after(c.serverOfAnotherUser ? kAsAnotherUser : "true");
    if (c.serverFifoClosedToAll) {
      ASSERT_EQ(::chmod(SERVER_FIFO, 0), 0) << std::strerror(errno);
    }
    ClientProcess client = ClientProcess::after(c.clientOfAnotherUser ? kAsAnotherUser : "true");
    EXPECT_EQ(client.waitExit(), 1) << client.output();
    EXPECT_EQ(client.output(), "[ERROR] O servidor pertence a outro utilizador!\n")
        << "server: " << server.output() << server.errors();
    // The directory is open to all, so that the other user can work in it.
    EXPECT_EQ(client.errors(),
              "client: this directory can be written by other users; they can take client FIFO "
              "names or plant files here; a directory of your own is safer\n" +
                  c.errors);
    EXPECT_EQ(qzFiles(), std::vector<std::string>{SERVER_FIFO});
    EXPECT_EQ(server.output(), "[SERVER] Servidor Iniciado!\n");
  }
}

// Another user's FIFO at the server's name, open to all and read by that
// user, as anyone may make in a directory that all can write: the client
// checks the owner of the FIFO that it has opened, and writes nothing into
// it. The name cannot be swapped between a look and the open.
TEST(ClientStartup, AServerFifoOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files away";
  ScopedTempDir dir;
  ASSERT_EQ(::mkfifo(SERVER_FIFO, 0666), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(SERVER_FIFO, 0666), 0) << std::strerror(errno);  // whatever the umask
  ASSERT_EQ(::chown(SERVER_FIFO, 65534, 65534), 0) << std::strerror(errno);
  FifoReader stranger(SERVER_FIFO);
  ClientProcess client;
  EXPECT_EQ(client.waitExit(), 1) << client.output();
  EXPECT_EQ(client.output(), "[ERROR] O servidor pertence a outro utilizador!\n");
  EXPECT_EQ(client.errors(),
            "client: QZservidor belongs to uid 65534, and this client runs as uid 0\n");
  EXPECT_EQ(stranger.drain(), "");
  EXPECT_EQ(qzFiles(), std::vector<std::string>{SERVER_FIFO});
}

// End of input leaves as "sair" does once registered; before, the client
// ends without registering. Either way its FIFO goes.
TEST(ClientEndOfInput, LeavesAsSairDoesOrEndsUnregistered) {
  const struct {
    const char* what;
    bool registered;
    bool hangUp;  // the terminal goes away instead of Ctrl-D
  } cases[] = {
      {"Ctrl-D at the command prompt", true, false},
      {"terminal closed at the command prompt", true, true},
      {"Ctrl-D at the name prompt", false, false},
      {"terminal closed at the name prompt", false, true},
  };
  ScopedTempDir dir;
  ServerProcess server;
  RawClient asker;
  size_t added = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientProcess client;
    if (c.registered) {
      ASSERT_TRUE(client.registerAs("ana"));
      ASSERT_TRUE(server.waitForCount("[SERVER] Novo utilizador adicionado!\n", ++added));
    } else {
      ASSERT_TRUE(client.waitForOutput(std::string(kNamePrompt)));
    }
    const size_t from = server.output().size();
    if (c.hangUp) {
      client.closeTerminal();
    } else {
      client.typeEof();
    }
    const auto status = client.waitExit();
    if (c.registered || !c.hangUp) {
      EXPECT_EQ(status, 0);
    } else {
      // A hang-up before registration: the read sees the end (status 0) or
      // SIGHUP, which is kept, ends the client first.
      EXPECT_TRUE(status == 0 || client.termSignal() == SIGHUP) << client.termSignal();
    }
    if (!c.hangUp) {
      // The end of input first ends the prompt's line.
      EXPECT_EQ(client.output(), c.registered
                                     ? std::string(kNamePrompt) + kRegistered + "> \n" + kLeaving
                                     : std::string(kNamePrompt) + "\n");
    }
    if (c.registered) {
      EXPECT_TRUE(server.waitForOutput("[SERVER] Cliente desligado...\n", 5s, from));
    }
    EXPECT_FALSE(exists(client.fifo()));
    EXPECT_EQ(listUsers(server, asker), std::vector<std::string>{});
    EXPECT_EQ(server.output().find("Novo utilizador", from), std::string::npos);
  }
}

// A last line that the end of input cuts short has no newline to lose:
// every byte of it counts, from a pipe as from a terminal where the user
// ends the line with Ctrl-D twice. Lines with a newline are the control.
TEST(ClientEndOfInput, ALastLineWithoutANewlineIsTakenWhole) {
  const struct {
    const char* what;
    std::string lastLine;
    bool typed;   // on the terminal with Ctrl-D twice, not from a pipe
    bool greets;  // a ping: the server answers and prints nothing of its own
    std::string serverPrints;
  } cases[] = {
      {"send", "send last", false, false, "funciona!\nlast\n"},
      {"send, with its newline", "send last\n", false, false, "funciona!\nlast\n"},
      {"verifica, a word that ends in a character of two bytes", "verifica coração", false, false,
       "[SERVER] A verificar 'coração'\n"},
      {"ping", "ping", false, true, ""},
      {"send at a terminal", "send olá", true, false, "funciona!\nolá\n"},
  };
  ScopedTempDir dir;
  writeStubChecker("cat > /dev/null");
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t from = server.output().size();
    writeFile("input", "ana\n" + c.lastLine);
    std::optional<ClientProcess> client;
    if (c.typed) {
      client.emplace();
      ASSERT_TRUE(client->registerAs("ana"));
      client->type(c.lastLine);
      client->typeEof();
      client->typeEof();
    } else {
      client.emplace(PtyProcess::Options{.stdinFile = "input"});
    }
    EXPECT_EQ(client->waitExit(), 0);
    const std::string answered = c.greets ? client->greeting("ana") : "";
    EXPECT_EQ(client->output(),
              std::string(kNamePrompt) + kRegistered + "> " + answered + "> \n" + kLeaving)
        << "errors: " << client->errors() << "\nserver: " << server.output().substr(from);
    const std::string removed = "[SERVER] Cliente desligado...\n[SERVER] Cliente removido!\n";
    ASSERT_TRUE(server.waitForOutput(removed, 5s, from)) << server.output().substr(from);
    const std::string serverPrints =
        c.greets ? "[SERVER] A responder ao Cliente " + client->fifo() : c.serverPrints;
    EXPECT_EQ(server.output().substr(from),
              "[SERVER] Novo utilizador adicionado!\n" + serverPrints + removed);
  }
}

// A name that the end of input cuts short is registered whole: a name held
// by another user is found taken, which it would not be one byte shorter.
TEST(ClientEndOfInput, ALastNameWithoutANewlineIsTakenWhole) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient holder;
  ASSERT_EQ(holder.ask(CMD_REGISTER, "kimberly\n")->status, REG_ADDED);
  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "at a terminal, with Ctrl-D twice" : "from a pipe");
    writeFile("input", "kimberly");
    std::optional<ClientProcess> client;
    if (typed) {
      client.emplace();
      ASSERT_TRUE(client->waitForOutput(kNamePrompt));
      client->type("kimberly");
      client->typeEof();
      client->typeEof();
    } else {
      client.emplace(PtyProcess::Options{.stdinFile = "input"});
    }
    EXPECT_EQ(client->waitExit(), 0);
    EXPECT_EQ(
        client->output(),
        std::string(kNamePrompt) + "[ERROR] Nome de Utilizador ja existente\n" + kNamePrompt + "\n")
        << "server: " << server.output();
  }
  EXPECT_EQ(occurrences(server.output(), "[SERVER] Novo utilizador adicionado!"), 1u);
}

// A name ends at its first NUL, as a command line does, and keeps every byte
// before it: the newline that the server drops still follows it. A name
// held by another user is found taken, which it would not be one byte shorter.
TEST(ClientName, ANameEndsAtItsFirstNul) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient holder;
  ASSERT_EQ(holder.ask(CMD_REGISTER, "kim\n")->status, REG_ADDED);
  writeFile("input", std::string("kim\0berly\n", 10));
  ClientProcess client(PtyProcess::Options{.stdinFile = "input"});
  EXPECT_EQ(client.waitExit(), 0);
  EXPECT_EQ(client.output(), std::string(kNamePrompt) +
                                 "[ERROR] Nome de Utilizador ja existente\n" + kNamePrompt + "\n")
      << "server: " << server.output();
  EXPECT_EQ(occurrences(server.output(), "[SERVER] Novo utilizador adicionado!"), 1u);
}

// The client started by a shell on the terminal, as a user starts it. Once
// the client has ended, the shell reads a line from the terminal and shows
// it: what the user typed ahead and the client left unread.
class ClientFromAShell : public PtyProcess {
 public:
  ClientFromAShell()
      : PtyProcess({"/bin/sh", "-c",
                    "\"$0\"; echo \"[ended $?]\"; IFS= read -r rest; echo \"[shell read: $rest]\"",
                    QZ_CLIENT_BIN}) {}

  /// The client's pid, from the name of its FIFO: the only one in the directory.
  pid_t clientPid() {
    const auto files = qzFiles();
    for (const std::string& name : files) {
      if (const auto pid = parseClientFifoName(name)) return *pid;
    }
    ADD_FAILURE() << "no client FIFO among " << files.size() << " files";
    return -1;
  }

  /// After the client has ended, with `status`: Enter ends the line that
  /// the shell reads, and what the shell read comes back.
  std::string readByTheShell(int status) {
    const std::string ended = "[ended " + std::to_string(status) + "]\n";
    if (!waitForOutput(ended)) {
      ADD_FAILURE() << "the client did not end with " << status << "; output: " << output();
      return {};
    }
    typeLine("");
    const std::string start = "[shell read: ";
    if (!waitForOutput("]\n", 5s, output().find(ended) + ended.size())) {
      ADD_FAILURE() << "the shell read nothing; output: " << output();
      return {};
    }
    const std::string out = output();
    const size_t at = out.find(start) + start.size();
    return out.substr(at, out.find("]\n", at) - at);
  }
};

// Input typed ahead stays on the terminal, for the shell, when the user
// ends the client; any other end discards it, as a shell command typed for
// the client must never run in the shell.
TEST(ClientTypeAhead, StaysOnlyWhenTheUserEndsTheClient) {
  enum class End { Sair, Shutdown, CtrlD, ServerNotice, ServerGone, Sigterm };
  const struct {
    const char* what;
    End end;
    int status;
    std::string left;
  } cases[] = {
      {"sair", End::Sair, 0, "send abc"},
      {"shutdown", End::Shutdown, 0, "send abc"},
      {"Ctrl-D", End::CtrlD, 0, "send abc"},
      {"the server's notice", End::ServerNotice, 0, ""},
      {"the server gone", End::ServerGone, 1, ""},
      {"SIGTERM", End::Sigterm, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    std::optional<ServerProcess> server(std::in_place);
    ClientFromAShell shell;
    ASSERT_TRUE(shell.waitForOutput(kNamePrompt));
    shell.typeLine("ana");
    ASSERT_TRUE(shell.waitForOutput(std::string(kRegistered) + "> ")) << shell.output();
    switch (c.end) {
      case End::Sair:
        shell.type("sair\nsend abc");
        break;
      case End::Shutdown:
        shell.type("shutdown\nsend abc");
        break;
      case End::CtrlD:
        shell.type("\x04send abc");
        break;
      case End::ServerNotice: {
        shell.type("send abc");
        RawClient stopper;
        stopper.send(CMD_SHUTDOWN);
        EXPECT_EQ(server->waitExit(), 0);
        break;
      }
      case End::ServerGone:
        shell.type("send abc");
        server.reset();  // SIGKILL
        break;
      case End::Sigterm:
        shell.type("send abc");
        ASSERT_EQ(::kill(shell.clientPid(), SIGTERM), 0) << std::strerror(errno);
        break;
    }
    EXPECT_EQ(shell.readByTheShell(c.status), c.left)
        << "terminal: " << shell.output() << "\nserver: " << (server ? server->output() : "killed");
  }
}

// After Ctrl-Z and "fg" (SIGCONT) the prompt that the client waits at is
// shown again, at either prompt.
TEST(ClientPrompt, ComesBackWhenTheClientGoesOnAfterAStop) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess client;
  ASSERT_TRUE(client.waitForOutput(kNamePrompt));
  client.signal(SIGSTOP);
  client.signal(SIGCONT);
  const std::string twice = std::string(kNamePrompt) + kNamePrompt;
  ASSERT_TRUE(client.waitForOutput(twice)) << client.output();
  ASSERT_TRUE(client.registerAs("ana", std::strlen(kNamePrompt)));
  client.signal(SIGSTOP);
  client.signal(SIGCONT);
  ASSERT_TRUE(client.waitForOutput("> > ")) << client.output();
  EXPECT_EQ(client.command("ping"), client.greeting("ana") + "> ");
  EXPECT_EQ(client.output(), twice + kRegistered + "> > " + client.greeting("ana") + "> ");
}

// Every answer is read up to its writer's end before the FIFO is closed, so
// back-to-back pings never meet the end of the answer before.
TEST(ClientAnswers, FiveHundredPingsInARowAllGetTheirGreeting) {
  ScopedTempDir dir;
  ServerProcess server;
  constexpr int kPings = 500;
  {
    std::ofstream input("input");
    input << "ana\n";
    for (int i = 0; i < kPings; ++i) input << "ping\n";
  }
  ClientProcess client({.stdinFile = "input"});
  // The server prints a line for every ping: its terminal is read meanwhile.
  const auto status = waitExitReading(client, {&server, &client}, 60s);
  EXPECT_EQ(status, 0) << client.output();
  EXPECT_EQ(occurrences(client.output(), client.greeting("ana")), static_cast<size_t>(kPings));
  EXPECT_TRUE(client.output().ends_with(kLeaving));
  EXPECT_TRUE(server.waitForOutput("[SERVER] Cliente removido!\n", 10s));
  EXPECT_EQ(occurrences(server.output(), "[SERVER] A responder ao Cliente " + client.fifo()),
            static_cast<size_t>(kPings));
  EXPECT_EQ(client.errors(), "");
  EXPECT_FALSE(exists(client.fifo()));
}

}  // namespace
