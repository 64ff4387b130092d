// The client's side of the conversation with the server: start-up, requests
// and answers, the waits in between, and every way the client ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "client/line_reader.h"
#include "common/fd.h"
#include "protocol/protocol.h"

/// One client's link to the server. Every wait in it (for input or for an
/// answer) also watches for signals and for the server going away, and acts
/// on them: SIGUSR1 ends the client at the server's request, SIGINT, SIGTERM
/// and SIGHUP end it as "sair" does (or, before registration, only remove its
/// FIFO), and a server that has gone ends it with status 1. Every end of the
/// client's own removes its FIFO.
class Session {
 public:
  /// Start-up: makes sure that a server runs, creates this client's FIFO and
  /// opens the server FIFO for the rest of the client's life. On failure it
  /// prints why and ends the process with status 1.
  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Prints `prompt` and waits for the next piece of input, at most `max`
  /// bytes (LineReader::take). Nothing at the end of input.
  std::optional<std::string> readLine(const char* prompt, size_t max);

  /// Sends `command`, with `text` in the text field when given; the text
  /// field keeps what it held otherwise.
  void send(std::string_view command, std::optional<std::string_view> text = std::nullopt);

  /// Sends `command` and waits for the server's answer. Nothing when the
  /// answer ended short of a whole Reply.
  std::optional<Reply> ask(std::string_view command,
                           std::optional<std::string_view> text = std::nullopt);

  /// From now on a stop signal ends the client as "sair" does.
  void markRegistered() { registered_ = true; }

  /// "sair": tells the server, then ends with status 0.
  [[noreturn]] void leave();

  /// Closes the server FIFO, removes this client's FIFO and ends with `status`.
  [[noreturn]] void finish(int status);

 private:
  void createOwnFifo();
  void openServerFifo();
  Fd openOwnFifoForAnswer();
  /// Whether a stop signal (SIGINT, SIGTERM, SIGHUP) is acted on at once or
  /// kept for the next wait that takes it. SIGUSR1 is always acted on at once.
  enum class Stops { Now, Later };
  void waitReadable(int fd, Stops stops = Stops::Now);
  void actOnSignals(Stops stops = Stops::Now);
  [[noreturn]] void serverGone();

  Request request_{};
  std::string ownFifo_;
  bool ownFifoMade_ = false;
  Fd server_;
  LineReader input_;
  bool registered_ = false;
};
