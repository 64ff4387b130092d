// The client's link to the server: start-up, requests and answers, and the
// one wait that they all share. Every wait returns how it ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/fifos.h"
#include "client/line_editor.h"
#include "client/line_reader.h"
#include "common/fd.h"
#include "common/signals.h"
#include "protocol/protocol.h"

/// How a wait of the session ended.
enum class Outcome {
  Done,        ///< what was waited for came: the line, the answer, room for the request
  EndOfInput,  ///< standard input has ended
  Closeapp,    ///< SIGUSR1: the server is shutting down and wants this client gone
  Terminated,  ///< SIGINT, SIGTERM or SIGHUP (Session::terminationSignal tells which)
  ServerGone,  ///< no process reads the server FIFO any more
  FifoGone,    ///< this client's FIFO has lost its name: no answer can reach it
  NoRoom,      ///< the server FIFO is full and the request was not to wait
  Failed,      ///< a system call failed; a diagnostic has said which
};

/// A line of input, or why there is none.
struct Input {
  Input(Outcome why, std::string text = {}, bool dropped = false)
      : outcome(why), line(std::move(text)), tooLong(dropped) {}
  Outcome outcome;
  std::string line;  ///< when Done: the line as read, its newline included when it had one
  bool tooLong;      ///< when Done: the line was longer than asked for and has been dropped
};

/// The server's answer, or why there is none.
struct Answer {
  Answer(Outcome why, std::optional<Reply> got = std::nullopt) : outcome(why), reply(got) {}
  Outcome outcome;
  std::optional<Reply> reply;  ///< when Done: nothing if the answer ended short of a whole Reply
};

/// Whether a request waits for room in a full server FIFO.
enum class Room { WaitForIt, NowOrNever };

/// The client's time limits.
struct ClientLimits {
  /// How long an answer already due is still waited for after a termination signal.
  std::chrono::milliseconds answerGrace;
  /// How often a wait for an answer looks whether the FIFO still has its
  /// name. An inotify watch would tell at once, but it slows every ping by
  /// some 4% (measured): each open, write and read of the FIFOs then goes
  /// through the kernel's fsnotify hooks.
  std::chrono::milliseconds nameLookEvery;
};

/// One client's link to the server. Every wait in it (for input, an answer,
/// room in the server FIFO) also hears the signals and the server's end:
/// SIGUSR1 and a server gone end it at once, and so does a termination
/// signal, except that an answer already due gets ClientLimits::answerGrace.
/// Destroying the session closes the server FIFO and removes this client's
/// FIFO, while its name is still the client's.
class Session {
 public:
  /// Watches the signals that a session acts on; `edited` adds Ctrl-Z and a
  /// new terminal size. Call it first, before anything is opened or shown.
  static bool watchSignals(SignalFd& signals, bool edited);

  /// Opens the server FIFO, once it shows a FIFO of this user that a server
  /// reads, and makes this client's FIFO (or takes over one of its user's),
  /// held open for reading for life. Nothing after saying why it cannot,
  /// with nothing left behind. `signals` must outlive the session.
  static std::optional<Session> start(SignalFd& signals, const ClientLimits& limits);

  Session(Session&&) = default;
  Session& operator=(Session&&) = delete;

  /// From now on lines are edited (LineEditor), with Tab completing `words`.
  void editLines(std::vector<std::string> words);

  /// Prints `prompt` and waits for the next line of at most `max` bytes
  /// before its newline (LineReader::next). The prompt is printed again
  /// after SIGCONT. At a terminal, a wait that something else ends leaves
  /// the cursor at the start of a line; an edited line is wiped.
  Input readLine(const char* prompt, size_t max, LineEditor::Line kind = LineEditor::Line::Command);

  /// Sends `command`, with `text` in the text field when given; the field
  /// keeps what it held otherwise.
  Outcome send(std::string_view command, std::optional<std::string_view> text = std::nullopt,
               Room room = Room::WaitForIt);

  /// Sends `command` and waits for the answer: what one read of this
  /// client's FIFO finds, as the server writes each answer whole. Bytes after
  /// one Reply are read away. FifoGone once the FIFO's name is no longer its.
  Answer ask(std::string_view command, std::optional<std::string_view> text = std::nullopt);

  /// The termination signal that came last, or 0.
  int terminationSignal() const { return came_.termination; }

  const std::string& fifo() const { return own_.name(); }

  /// Discards what was typed and not yet read, when standard input is the
  /// terminal in whose foreground the client runs: at an end that the user
  /// did not choose, a line typed for the client must not reach the shell.
  void discardTypedAhead();

 private:
  /// The signals that have come and are still to be acted on.
  struct Came {
    bool closeapp = false;
    int termination = 0;
    bool stop = false;  // Ctrl-Z, where lines are edited
    bool continued = false;
    bool resized = false;
  };

  /// What one wait is for, and what ended it.
  enum class Want { Line, Room, Answer };
  enum class Event { Ready, Signal, ServerGone, Timeout, Failed };

  Session(SignalFd& signals, const ClientLimits& limits);
  /// The one wait: for `want`, the signals and the server's end at once.
  Event wait(Want want, int timeoutMs = -1);
  void takeSignals();
  /// SIGUSR1 or a termination signal, once one has come.
  std::optional<Outcome> ending() const;
  Input readPlain(const char* prompt, size_t max);
  Input readEdited(const char* prompt, size_t max, LineEditor::Line kind);
  /// libedit's wait for the rest of a key: false when something cuts it short.
  bool awaitKey();
  /// Acts on Ctrl-Z, SIGCONT and a new size where lines are edited.
  void actOnStops();
  Input interrupted(Outcome why);
  /// Waits for room in the server FIFO: Done once there is some.
  Outcome awaitRoom();
  Answer awaitAnswer();
  std::optional<Answer> takeAnswer();

  SignalFd* signals_;
  ClientLimits limits_;
  Came came_;
  Request request_{};
  OwnFifo own_;  // declared before server_: the server FIFO closes first
  Fd server_;
  LineReader input_;
  bool atTerminal_;  // standard input and output are terminals
  std::unique_ptr<LineEditor> editor_;
};
