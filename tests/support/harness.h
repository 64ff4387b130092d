// Test support: temporary directories, real programs on pseudo-terminals and
// stand-in clients that speak the raw record protocol.
//
// Every wait has a deadline, and every destructor cleans up (kills its child
// by pid with SIGKILL and reaps it, removes its files) even when the test fails.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "protocol/protocol.h"

using namespace std::chrono_literals;

/// Changes into `path` for its lifetime, then back.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& path);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  Fd previous_;  ///< the directory to go back to
};

/// A fresh temporary directory (under $TMPDIR or /tmp) that the test runs in:
/// the constructor chdirs into it, the destructor chdirs back and removes it
/// with everything in it.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<ScopedChdir> inside_;
};

/// In a forked child: die with the test program (`parent`), so that a
/// crashed test leaves no process behind; ends at once when it has gone.
void dieWithParent(pid_t parent);

/// Reaps child `pid`, waiting for it when `block`; its status goes to
/// `*status`. True when it was reaped.
bool reapChild(pid_t pid, bool block, int* status);

/// A forked child of the test that runs `body` and then ends; killed with
/// SIGKILL and reaped however the test ends.
class Child {
 public:
  explicit Child(const std::function<void()>& body);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

/// Appends to `*out` what `fd` holds: all of it up to end of file, or, when
/// `fd` is non-blocking, what is there now. True when more may come (EAGAIN);
/// false at end of file or on an error.
bool drainInto(const Fd& fd, std::string* out);

/// Waits until `condition()` is true or the timeout passes; returns the last
/// value. Polls every millisecond.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);

/// A program running on a pseudo-terminal of 80 columns and 24 rows in the
/// current directory, as a person would run it. The terminal has echo off
/// and no "\n" -> "\r\n" translation, so output() holds exactly the bytes the
/// program wrote, unless loginModes is set. stderr goes to a separate pipe
/// (errors()) unless mergeStderr is set.
class PtyProcess {
 public:
  struct Options {
    bool mergeStderr = false;  ///< stderr onto the terminal too
    std::string stdinFile{};   ///< when set, stdin comes from this file instead of the pty
    /// TERM for the program: "dumb" by default, where the client reads plain
    /// lines; empty for none.
    std::string term = "dumb";
    /// The terminal's modes as a login gives them (echo on, "\n" written as
    /// "\r\n"), for a program that edits lines there.
    bool loginModes = false;
    /// "NAME=value" entries put into the program's environment; "NAME"
    /// alone removes that variable.
    std::vector<std::string> environment{};
    /// When set, the child runs this in place of the program (no exec), and
    /// ends with what it returns.
    std::function<int()> run{};
  };
  PtyProcess(const std::vector<std::string>& argv, Options options);
  explicit PtyProcess(const std::vector<std::string>& argv) : PtyProcess(argv, Options{}) {}
  ~PtyProcess();  ///< SIGKILL and reap when still running; closes the pty
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }
  void type(std::string_view bytes);     ///< writes bytes to the terminal, as typed
  void typeLine(std::string_view line);  ///< line + "\n"
  void typeEof();                        ///< Ctrl-D (VEOF) at the start of a line
  void closeTerminal();                  ///< closes the master side (the terminal goes away)
  /// Waits until `needle` has appeared in the output after offset `from`
  /// (default: anywhere).
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout = 5s,
                     size_t from = 0);
  /// Waits until `needle` has appeared `count` times in the output. A test
  /// that marks where the next output starts waits for what came before:
  /// output lags the answers that follow it.
  bool waitForCount(std::string_view needle, size_t count, std::chrono::milliseconds timeout = 5s);
  bool waitForErrors(std::string_view needle, std::chrono::milliseconds timeout = 5s);
  std::string output();  ///< everything read from the terminal so far
  std::string errors();  ///< everything read from stderr so far
  /// Waits for the program to end; returns its exit status, or nullopt on
  /// timeout or when it was killed by a signal (then termSignal() tells which).
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 5s);
  int termSignal() const;  ///< the signal that ended it, or 0
  bool running();
  void signal(int sig);  ///< kill(pid, sig)

  /// The terminal's modes as they were set before the program started.
  const termios& startModes() const { return startModes_; }
  /// The terminal's modes now (a pty's two sides share them), or nothing
  /// once the terminal is closed.
  std::optional<termios> modes() const;

 private:
  void pump();  // reads whatever the terminal and the stderr pipe hold
  bool reap(bool block);

  pid_t pid_ = -1;
  termios startModes_{};
  Fd master_;  ///< our side of the terminal
  Fd errors_;  ///< the reading end of the program's stderr pipe
  std::string output_;
  std::string errorText_;
  bool reaped_ = false;
  int status_ = 0;
};

/// The real server on a pty in the current directory, started and waited for
/// until it printed "[SERVER] Servidor Iniciado!" (the constructor fails the
/// test with ADD_FAILURE otherwise).
class ServerProcess : public PtyProcess {
 public:
  ServerProcess();
  /// Runs `shellCommand` with /bin/sh first (`ulimit -n 64`, say) and then
  /// execs the server in the same process.
  static ServerProcess after(const std::string& shellCommand);
  /// The server with its standard error on its terminal too, as a shell
  /// starts it: errors() stays empty, and output() holds both in order.
  static ServerProcess onOneTerminal();

 private:
  explicit ServerProcess(const std::vector<std::string>& argv, Options options = {});
};

/// In a forked child: makes the FIFO "QZcliente_<its pid>" (0600) in the
/// current directory and holds it open, in `*held`, as a client holds its
/// own: with O_PATH, neither reading nor writing it, so that a writer's
/// open still waits for a reader. Returns 0, or the errno of what failed.
/// Only system calls, safe after fork in a test that runs threads.
int makeAndHoldOwnFifo(int* held);

/// A stand-in client that speaks the raw record protocol. It is a real live
/// process of its own (a forked child that only waits in pause()), its FIFO
/// "QZcliente_<pid>" is created 0600 in the current directory from that pid
/// by the child, which holds it open (neither reading nor writing it) as a
/// client does, and the records it builds carry that pid and FIFO name.
class RawClient {
 public:
  explicit RawClient(bool createFifo = true);
  ~RawClient();  ///< kills the child by pid, reaps it, unlinks the FIFO
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& fifo() const { return fifo_; }
  /// A record with this client's fifo and pid, `command` and `text` (fields NUL-padded).
  Request request(std::string_view command, std::string_view text = {}) const;
  /// Writes bytes to "QZservidor" in one write (opened for writing,
  /// non-blocking open; the test fails when there is no server). While the
  /// FIFO has no room for them, waits for room, up to 30 s.
  void sendRaw(const void* data, size_t size);
  void send(const Request& request);
  void send(std::string_view command, std::string_view text = {});
  /// Opens its FIFO for reading (non-blocking open), waits for one whole Reply
  /// (580 bytes) and for the writer to close, then closes. nullopt on timeout
  /// or a short answer.
  std::optional<Reply> receive(std::chrono::milliseconds timeout = 5s);
  /// send() then receive(). The FIFO is opened for reading before the request is written.
  std::optional<Reply> ask(std::string_view command, std::string_view text = {},
                           std::chrono::milliseconds timeout = 5s);
  /// True when the child was ended by `sig` within the timeout (it has no
  /// handlers, so SIGUSR1 from the server ends it).
  bool endedBySignal(int sig, std::chrono::milliseconds timeout = 5s);
  /// Ends the child with SIGKILL and reaps it, leaving the FIFO in place: a
  /// client that died without saying goodbye. Its pid then names no process
  /// (until the system reuses it).
  void kill();
  /// Ends the child with SIGKILL and waits until it has become a zombie,
  /// which the destructor reaps: a process that has ended, whose pid is
  /// still taken. False when it did not within 5 s.
  bool killLeavingZombie();

 private:
  Fd openForAnswer();
  std::optional<Reply> receiveOn(const Fd& fd, std::chrono::milliseconds timeout);
  bool reap(bool block);

  pid_t pid_ = -1;
  std::string fifo_;
  bool reaped_ = false;
  int status_ = 0;
};

/// The registered names as the server lists them: sends "list" from `asker`,
/// waits for the "[SERVER] A listar N clientes...\n" line and N
/// "Nome: ..., Fifo: ...\n" lines in server.output(), and returns the lines
/// "Nome: x, Fifo: y" in order.
std::vector<std::string> listUsers(PtyProcess& server, RawClient& asker);

/// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

/// Replaces the file at `path` with `bytes` and gives it permission bits
/// `mode`; fails the test when it cannot.
void writeFile(const std::string& path, std::string_view bytes, mode_t mode = 0644);

/// Whether two sets of terminal modes are the same in every flag, control
/// character and speed.
bool sameModes(const termios& a, const termios& b);

/// True when a file of any kind has this name (a dangling symlink included).
bool exists(const std::string& path);

/// True when some process holds the FIFO `path` open for reading, as a
/// server that is ready holds its own: a writing end opened without
/// blocking is closed at once, unwritten.
bool fifoHasReader(const std::string& path);

/// How many times `needle` occurs in `text`, counting from the end of each match.
size_t occurrences(std::string_view text, std::string_view needle);

/// System calls that a test waits to see a process blocked in, each with
/// every number that this machine's architecture gives it and its variants.
enum class SystemCall {
  Open,   ///< open, openat, openat2
  Write,  ///< write, writev, pwrite64
  Poll,   ///< poll, ppoll
};

/// Whether process `pid` is in system call `call` now, as /proc/PID/syscall
/// tells; for Write with `fd` >= 0, only a write to that descriptor counts.
bool blockedIn(pid_t pid, SystemCall call, int fd = -1);
