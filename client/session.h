// The client's link to the server: start-up, requests and answers, and the
// waits in between. Every wait returns how it ended; none ends the process.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/line_editor.h"
#include "client/line_reader.h"
#include "common/fd.h"
#include "protocol/protocol.h"

/// How a wait of the session ended.
enum class Outcome {
  Done,        ///< what was waited for came: the line, the answer, room for the request
  EndOfInput,  ///< standard input has ended
  Closeapp,    ///< SIGUSR1: the server is shutting down and wants this client gone
  Stopped,     ///< SIGINT, SIGTERM or SIGHUP came (Session::stopSignal tells which)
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

/// One client's link to the server. Every wait in it (for input, for an
/// answer, for room in the server FIFO) also watches the signals and the
/// server FIFO: SIGUSR1 and a server that has gone end the wait at once, and
/// so does a stop signal, except that an answer already due is waited for
/// up to two seconds more. Destroying the session closes the server FIFO and
/// removes this client's FIFO, while its name is still the client's.
class Session {
 public:
  /// Start-up: opens the server FIFO for the rest of the client's life, once
  /// the descriptor shows a FIFO of this client's user that a server reads;
  /// sets up the signals; creates this client's FIFO, or takes over one of
  /// its user's, and holds it open for reading from then on. Nothing after
  /// printing why it cannot, with nothing left behind. Descriptors 0 to 2
  /// must be open already (openStandardDescriptors), so that none of these
  /// takes their place.
  static std::optional<Session> start();

  Session(Session&&) = default;
  Session& operator=(Session&&) = delete;

  /// From now on the lines are read through a LineEditor (see there), with
  /// Tab completing `words`, and Ctrl-Z is the client's to act on: the
  /// terminal is given back before the client stops.
  void editLines(std::vector<std::string> words);

  /// Prints `prompt` and waits for the next line of input, of at most `max`
  /// bytes before its newline (LineReader::next); an edited line is of kind
  /// `kind` (LineEditor::Line). The prompt is printed again when the client
  /// goes on after it was stopped (SIGCONT). On a terminal, a wait that a
  /// signal or the server's end cuts short leaves the cursor at the start of
  /// a line, so that the message about it stands on a line of its own; an
  /// edited line is wiped from the screen, whatever cut it short.
  Input readLine(const char* prompt, size_t max, LineEditor::Line kind = LineEditor::Line::Command);

  /// Sends `command`, with `text` in the text field when given; the text
  /// field keeps what it held otherwise. Done once the request is written.
  Outcome send(std::string_view command, std::optional<std::string_view> text = std::nullopt,
               Room room = Room::WaitForIt);

  /// Sends `command` and waits for the server's answer: what the first read
  /// of this client's FIFO finds once anything is there, as the server
  /// writes each answer whole in one write. Bytes after one Reply are read
  /// away; no end of file is waited for. While no answer has come, the
  /// FIFO's name is looked at every second: FifoGone once it is no longer
  /// the FIFO's.
  Answer ask(std::string_view command, std::optional<std::string_view> text = std::nullopt);

  /// The stop signal that came, or 0.
  int stopSignal() const;

  /// This client's FIFO name.
  const std::string& fifo() const { return own_.name(); }

  /// Discards what has been typed at the terminal and not yet read, when
  /// standard input is the terminal in whose foreground the client runs: at
  /// an end that the user did not ask for, a line typed ahead for the client
  /// must not reach the shell.
  void discardTypedAhead();

 private:
  /// This client's FIFO, held open for reading and writing for as long as
  /// this lives, and then removed once it is ours.
  class OwnFifo {
   public:
    OwnFifo() = default;
    OwnFifo(OwnFifo&& other) noexcept;
    OwnFifo& operator=(OwnFifo&&) = delete;
    ~OwnFifo();
    /// Creates the FIFO `name`, or takes over a FIFO of that name left by
    /// an earlier process of this user, giving it the mode of every FIFO of
    /// the system; either way the FIFO is the one that the descriptor opened
    /// shows. False after saying why it cannot.
    bool make(std::string name);
    const std::string& name() const { return name_; }
    int fd() const { return fd_.get(); }
    /// Whether the name still stands for the FIFO held open: false once it
    /// has been removed or renamed, by hand or with its directory.
    bool stillNamed() const;

   private:
    /// Says why the FIFO could not be opened, after `error` from open.
    void refuse(int error) const;
    /// Checks the FIFO that `opened` holds: false after saying why it is not ours.
    bool take(Fd opened);

    std::string name_;
    Fd fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool ours_ = false;
  };

  /// What woke one poll.
  enum class Wake { Ready, Signal, ServerGone, Timeout, Failed };

  Session();
  Input readEdited(const char* prompt, size_t max, LineEditor::Line kind);
  Input interrupted(Outcome why);
  /// Acts on Ctrl-Z, and on going on after a stop, when a wait between two
  /// edited prompts was woken by a signal.
  void actOnStops();
  /// Waits for the answer to the request just sent.
  Answer awaitAnswer();
  /// The answer in this client's FIFO once any of it is there, the bytes
  /// after it read away; nothing while the FIFO is empty.
  std::optional<Answer> takeAnswer();
  Wake pollOnce(int fd, short events, int timeoutMs);

  Request request_{};
  OwnFifo own_;  // declared before server_: the server FIFO closes first
  Fd server_;
  LineReader input_;
  bool atTerminal_;                     // standard input and output are terminals
  std::unique_ptr<LineEditor> editor_;  // when lines are edited
};
