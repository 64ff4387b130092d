#include "client/client.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/words.h"
#include "common/diag.h"
#include "common/run_dir.h"
#include "common/signals.h"
#include "protocol/protocol.h"

namespace {

using Words = std::vector<std::string_view>;

// Each way the client's life can end, and None while it goes on.
enum class Ending {
  None,
  Sair,        // "sair" typed: the server is to be told
  Left,        // the server has been told, or could not be (its FIFO was full)
  ShutDown,    // "shutdown" has been sent
  EndOfInput,  // standard input has ended
  Terminated,  // SIGINT, SIGTERM or SIGHUP
  Closeapp,    // SIGUSR1: the server is shutting down
  ServerGone,  // the server has ended without a word
  FifoGone,    // this client's FIFO has lost its name, so that no answer can reach it
  Unexpected,  // an answer to "register" that means neither added nor taken
  Failed,      // a system call failed; a diagnostic has said which
};

Ending endingOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::Done:
      return Ending::None;
    case Outcome::EndOfInput:
      return Ending::EndOfInput;
    case Outcome::Closeapp:
      return Ending::Closeapp;
    case Outcome::Terminated:
      return Ending::Terminated;
    case Outcome::ServerGone:
      return Ending::ServerGone;
    case Outcome::FifoGone:
      return Ending::FifoGone;
    case Outcome::NoRoom:
    case Outcome::Failed:
      break;
  }
  return Ending::Failed;
}

// The line without its newline, up to its first NUL, as a C string would
// end it. A last line that the end of input cut short keeps its last byte.
std::string_view lineText(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line.substr(0, line.find('\0'));
}

// The server drops a name's last byte: a newline goes after the name's text
// for it to drop, so that it registers exactly the bytes typed.
std::string nameText(std::string_view line) { return std::string(lineText(line)) + '\n'; }

// Asks for a user name until the server takes one (None), or the client's
// life ends first.
Ending registerUser(Session& session) {
  for (;;) {
    const Input name =
        session.readLine("Nome de Utilizador: ", kNameBytesClientSends, LineEditor::Line::Name);
    if (name.outcome != Outcome::Done) return endingOf(name.outcome);
    if (name.tooLong) {
      std::printf("[ERROR] Nome demasiado longo (maximo %zu bytes)\n", kNameBytesClientSends);
      continue;
    }
    const Answer answer = session.ask(CMD_REGISTER, nameText(name.line));
    if (answer.outcome != Outcome::Done) return endingOf(answer.outcome);
    const int32_t status = answer.reply ? answer.reply->status : 0;
    if (status == REG_ADDED) {
      std::printf("[CLIENT] Cliente registado no servidor!\n");
      return Ending::None;
    }
    if (status != REG_NAME_TAKEN) return Ending::Unexpected;
    std::printf("[ERROR] Nome de Utilizador ja existente\n");
  }
}

Ending sair(Session&, const Words&) { return Ending::Sair; }

Ending shutdown(Session& session, const Words&) {
  std::printf("[CLIENT] A Desligar servidor!\n");
  if (const Outcome sent = session.send(CMD_SHUTDOWN); sent != Outcome::Done) {
    return endingOf(sent);
  }
  std::printf("[CLIENT] A sair!\n");
  return Ending::ShutDown;
}

Ending ping(Session& session, const Words&) {
  const Answer answer = session.ask(CMD_PING);
  if (answer.outcome != Outcome::Done) return endingOf(answer.outcome);
  if (!answer.reply) {
    std::printf("[ERROR] Resposta incompleta do servidor ao ping!\n");
    return Ending::None;
  }
  // The greeting carries its own newline; it is text, never a format.
  const std::string_view greeting = boundedField(answer.reply->message);
  std::fwrite(greeting.data(), 1, greeting.size(), stdout);
  return Ending::None;
}

Ending list(Session& session, const Words&) { return endingOf(session.send(CMD_LIST)); }

// "send" and "verifica" take the second word as their text.
template <const std::string_view& kCommand>
Ending sendWord(Session& session, const Words& words) {
  if (words.size() < 2) {
    std::printf("[ERROR] Falta a palavra: %.*s <palavra>\n", static_cast<int>(kCommand.size()),
                kCommand.data());
    return Ending::None;
  }
  return endingOf(session.send(kCommand, words[1]));
}

struct Command {
  std::string_view word;
  Ending (*run)(Session&, const Words&);
};

constexpr Command kCommands[] = {
    {"sair", sair}, {"send", sendWord<CMD_SEND>},         {"shutdown", shutdown}, {"ping", ping},
    {"list", list}, {"verifica", sendWord<CMD_VERIFICA>},
};

// Runs the command of each line typed until one of them, or something
// around them, ends the client's life. An unknown first word does nothing.
Ending commandLoop(Session& session) {
  for (;;) {
    const Input input = session.readLine("> ", kClientLineBytes, LineEditor::Line::Command);
    if (input.outcome != Outcome::Done) return endingOf(input.outcome);
    if (input.tooLong) {
      std::printf("[ERROR] Linha demasiado longa (maximo %zu bytes)\n", kClientLineBytes);
      continue;
    }
    const Words words = splitWords(lineText(input.line));
    if (words.empty()) continue;
    const auto command = std::ranges::find(kCommands, words[0], &Command::word);
    if (command == std::end(kCommands)) continue;
    if (const Ending ending = command->run(session, words); ending != Ending::None) return ending;
  }
}

std::vector<std::string> commandWords() {
  std::vector<std::string> words;
  for (const Command& command : kCommands) words.emplace_back(command.word);
  return words;
}

// Only at an end that the user chose is what was typed after it the shell's.
bool chosenByUser(Ending ending) {
  return ending == Ending::Sair || ending == Ending::ShutDown || ending == Ending::EndOfInput;
}

// Tells the server to forget this user, as "sair" does. With NowOrNever, or
// when a termination signal ends the wait for room, a full server FIFO is
// not waited for: the client then leaves without telling the server.
Ending leave(Session& session, Room room) {
  std::printf("[CLIENT] Avisar servidor para me remover\n");
  Outcome sent = session.send(CMD_LEAVING, std::nullopt, room);
  if (sent == Outcome::Terminated) sent = session.send(CMD_LEAVING, std::nullopt, Room::NowOrNever);
  if (sent == Outcome::NoRoom) {
    diag("%s is full: leaving without telling the server", SERVER_FIFO);
  } else if (sent != Outcome::Done) {
    return endingOf(sent);
  }
  std::printf("[CLIENT] A sair!\n");
  return Ending::Left;
}

// Once registered, the client tells the server before it goes; a termination
// signal does not wait for room in the server FIFO. A client whose FIFO has
// gone tells it too: the server FIFO still reaches the server, which may
// have taken even a register that it could not answer.
Ending sayGoodbye(Session& session, Ending ending, bool registered) {
  if (registered && (ending == Ending::Sair || ending == Ending::EndOfInput)) {
    return leave(session, Room::WaitForIt);
  }
  if (registered && ending == Ending::Terminated) return leave(session, Room::NowOrNever);
  if (ending != Ending::FifoGone) return ending;
  std::printf("[ERROR] O FIFO %s ja nao existe!\n", session.fifo().c_str());
  const Ending left = leave(session, Room::WaitForIt);
  return left == Ending::Left ? Ending::FifoGone : left;
}

// From the name prompt to the end that the client comes to.
Ending live(Session& session) {
  Ending ending = registerUser(session);
  const bool registered = ending == Ending::None;
  if (registered) ending = commandLoop(session);
  if (!chosenByUser(ending)) session.discardTypedAhead();
  // What follows the end of input starts a line of its own, after the prompt's.
  if (ending == Ending::EndOfInput) std::putchar('\n');
  return sayGoodbye(session, ending, registered);
}

// Ends the process by `sig` as if nothing had caught it, so that whoever
// waits for it sees why it ended.
int endBySignal(int sig) {
  (void)std::fflush(stdout);  // nothing more can be done for output that fails here
  SignalFd::actNow(sig);
  return 128 + sig;  // not reached: the default action of a termination signal ends the process
}

// The exit status for `ending`, after its last words. The session's end
// closes the server FIFO and removes this client's FIFO.
int finish(std::optional<Session>& session, Ending ending) {
  switch (ending) {
    case Ending::Left:
    case Ending::ShutDown:
    case Ending::EndOfInput:  // before registration: nothing to tell the server
      return 0;
    case Ending::Closeapp:
      std::printf("[CLIENT] Vou sair a pedido do SERVIDOR!\n");
      return 0;
    case Ending::Terminated: {  // before registration: the FIFO goes, then the signal ends us
      const int sig = session->terminationSignal();
      session.reset();
      return endBySignal(sig);
    }
    case Ending::ServerGone:
      std::printf("[ERROR] O servidor terminou sem avisar! A sair...\n");
      return 1;
    case Ending::Unexpected:
      std::printf("[ERROR] Erro inesperado...\nA sair...\n");
      return 1;
    case Ending::FifoGone:  // said already
    case Ending::Failed:
    case Ending::None:
    case Ending::Sair:
      break;
  }
  return 1;
}

}  // namespace

int runClient(const ClientOptions& options) {
  const bool edit = options.edit && lineEditingFits();
  SignalFd signals;
  if (!Session::watchSignals(signals, edit)) return 1;
  (void)warnIfDirectoryShared();  // a warning only: the client starts all the same
  std::optional<Session> session = Session::start(signals, options.limits);
  if (!session) return 1;
  if (edit) session->editLines(commandWords());
  const Ending ending = live(*session);
  return finish(session, ending);
}
