// The client: registers a user name with the server running in the current
// directory, then turns the user's command lines into requests.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "client/session.h"
#include "client/words.h"
#include "common/cli.h"
#include "common/diag.h"
#include "protocol/protocol.h"

namespace {

// Longest name read, in bytes: the name buffer holds 32 bytes with its NUL.
constexpr size_t kNameBytes = 31;
// Longest command line read, in bytes: the line buffer holds 80 with its NUL.
constexpr size_t kLineBytes = 79;

// Asks for a user name until the server takes one. The name goes out as it
// was read, newline included: the server drops the last byte.
void registerUser(Session& session) {
  for (;;) {
    const auto name = session.readLine("Nome de Utilizador: ", kNameBytes);
    if (!name) session.finish(0);
    const auto reply = session.ask(CMD_REGISTER, *name);
    if (reply && reply->status == REG_ADDED) {
      std::printf("[CLIENT] Cliente registado no servidor!\n");
      session.markRegistered();
      return;
    }
    if (reply && reply->status == REG_NAME_TAKEN) {
      std::printf("[ERROR] Nome de Utilizador ja existente\n");
      continue;
    }
    std::printf("[ERROR] Erro inesperado...\nA sair...\n");
    session.finish(1);
  }
}

void ping(Session& session) {
  const auto reply = session.ask(CMD_PING);
  if (!reply) {
    std::printf("[ERROR] Resposta incompleta do servidor ao ping!\n");
    return;
  }
  // The greeting carries its own newline; it is text, never a format.
  const std::string_view greeting = boundedField(reply->message);
  std::fwrite(greeting.data(), 1, greeting.size(), stdout);
}

// "send" and "verifica" take the second word as their text.
void sendWord(Session& session, std::string_view command,
              const std::vector<std::string_view>& words) {
  if (words.size() < 2) {
    std::printf("[ERROR] Falta a palavra: %.*s <palavra>\n", static_cast<int>(command.size()),
                command.data());
    return;
  }
  session.send(command, words[1]);
}

void runCommand(Session& session, std::string_view line) {
  const auto words = splitWords(line);
  if (words.empty()) return;
  const std::string_view first = words[0];
  if (first == "sair") {
    session.leave();
  } else if (first == "send") {
    sendWord(session, CMD_SEND, words);
  } else if (first == "shutdown") {
    std::printf("[CLIENT] A Desligar servidor!\n");
    session.send(CMD_SHUTDOWN);
    std::printf("[CLIENT] A sair!\n");
    session.finish(0);
  } else if (first == "ping") {
    ping(session);
  } else if (first == "list") {
    session.send(CMD_LIST);
  } else if (first == "verifica") {
    sendWord(session, CMD_VERIFICA, words);
  }
}

constexpr Usage kUsage = {
    "client",
    "",
    0,
    "The QZ client: registers a user name with the QZ server that runs in the\n"
    "current directory (./server, started first) and sends it the commands typed\n"
    "at its prompt: ping, list, send WORD, verifica WORD (checked by the server's\n"
    "./verificador), sair, shutdown.\n",
};

}  // namespace

int main(int argc, char** argv) {
  setDiagProgram("client");
  if (const auto status = handleArguments(argc, argv, kUsage)) return *status;
  Session session;
  registerUser(session);
  for (;;) {
    auto line = session.readLine("> ", kLineBytes);
    if (!line) session.leave();
    // The last byte read goes, whatever it is: the newline of a line that
    // fitted, or the last byte of a piece of a longer line. The line ends
    // at its first NUL, as a C string would.
    line->pop_back();
    if (const size_t nul = line->find('\0'); nul != std::string::npos) line->resize(nul);
    runCommand(session, *line);
  }
}
