// What the load generator and the floor share: a client's side of the FIFO
// rendezvous, done so that no answer is lost, and child processes that
// report to their parent through a pipe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "protocol/protocol.h"

/// CLOCK_MONOTONIC in nanoseconds; the same clock in every process.
int64_t nowNs();

/// The time that process `pid` has run on a CPU, in nanoseconds, from the
/// first field of /proc/<pid>/schedstat; 0 when it cannot be read.
int64_t cpuNs(pid_t pid);

/// This process's client FIFO, "QZcliente_<pid>" with mode 0600 in the
/// current directory, removed when the object goes.
class OwnFifo {
 public:
  OwnFifo() = default;
  OwnFifo(const OwnFifo&) = delete;
  OwnFifo& operator=(const OwnFifo&) = delete;
  ~OwnFifo();
  /// Makes the FIFO. Returns false with the reason in `*err`.
  bool create(std::string* err);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
};

/// Opens the server FIFO for writing. The open does not wait; the writes
/// that follow wait for room in a full FIFO as the client program's do, in
/// write itself: writers that polled for room would all be woken by every
/// read that makes room for one of them. A watchdog bounds that wait.
Fd openServerFifo(std::string* err);

/// Arms a timer that ends this process (SIGALRM, default action) after
/// `seconds`, so that no wait of a child lasts longer than its run may.
void armWatchdog(int seconds);

/// A request with every field set and the rest of the record cleared.
Request makeRequest(std::string_view fifo, int32_t pid, std::string_view command,
                    std::string_view text);

/// Writes one whole record in one write; on a non-blocking descriptor it
/// waits at most `timeoutMs` for room in the FIFO.
bool sendRecord(int fd, const void* record, size_t size, int timeoutMs, std::string* err);

/// Counts what happened in answered exchanges.
struct ExchangeCounts {
  /// Reads that returned 0 bytes before the answer had come: the writer had
  /// closed without writing, the case a client that opens its FIFO only
  /// after the request loses its answer to. Each one is recovered by opening
  /// the FIFO again.
  uint32_t zeroReads = 0;
};

/// One answered exchange. The client FIFO `fifo` is opened for reading
/// (O_RDONLY|O_NONBLOCK) before `request` goes out, so the server's
/// non-blocking open for writing finds a reader at once; then one whole Reply
/// is read and, before the FIFO is closed, the writer's close is awaited, so
/// the next exchange never meets this answer's writer. Every wait is bounded
/// by `timeoutMs`. Returns false with the reason in `*err`.
bool exchange(int server, const Request& request, const std::string& fifo, Reply* reply,
              int timeoutMs, ExchangeCounts* counts, std::string* err);

/// True when `reply` carries exactly the greeting "[SV] Olá <name> (<fifo>)\n".
bool isGreeting(const Reply& reply, std::string_view name, std::string_view fifo);

/// What a child reports when it has finished.
struct ChildReport {
  int32_t ok = 0;  ///< 1 when the child did all it had to
  uint32_t zeroReads = 0;
  uint32_t samples = 0;  ///< round-trip times (ns) that follow the report
  uint32_t requests = 0;
  int64_t startNs = 0;
  int64_t endNs = 0;
  char error[256] = {};
};

/// The child's side of its pipe to the parent.
class Reporter {
 public:
  Reporter(int out, int go) : out_(out), go_(go) {}
  /// Tells the parent this child is ready, then waits until the parent lets
  /// every child go at once. Returns false when the parent went away.
  bool readyThenWait(int timeoutMs);
  /// Sends the report and `samples` to the parent.
  void finish(ChildReport report, const std::vector<uint32_t>& samples);
  /// Sends a failure report.
  void fail(const std::string& why);

 private:
  bool sayReady();

  int out_;
  int go_;
  bool readySent_ = false;
};

/// A child's finished report, as the parent collected it.
struct ChildResult {
  pid_t pid = 0;
  ChildReport report;
  std::vector<uint32_t> samples;
};

/// Child processes that each run one body, start together and report
/// through a pipe. A child that fails, or a run that does not end in time,
/// gets every child killed; every child is reaped and the client FIFO named
/// from its pid is removed before its pid can be reused.
class Children {
 public:
  /// Every child ends by itself, by its watchdog, after `watchdogSeconds`.
  explicit Children(int watchdogSeconds);
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children();

  /// Forks a child that runs `body` and ends. Returns false with `*err` set.
  bool spawn(const std::function<void(Reporter&)>& body, std::string* err);
  /// Waits until every child is ready, then lets all of them go.
  bool start(int timeoutMs, std::string* err);
  /// Collects every child's report within `timeoutMs`; false, with the
  /// first failure in `*err`, when a child failed or time ran out, and then
  /// every child has been ended.
  bool collect(int timeoutMs, std::vector<ChildResult>* results, std::string* err);
  /// Gives the children `timeoutMs` to end by themselves, as they do once
  /// they have reported, removing their own FIFOs; then ends the rest.
  void reap(int timeoutMs);
  size_t size() const { return kids_.size(); }

 private:
  struct Kid {
    pid_t pid;
    Fd pipe;
    std::string got;
    bool done = false;
  };
  bool readUntil(int64_t deadlineNs, const std::function<bool(const Kid&)>& enough,
                 std::string* err);
  void endAll();

  std::vector<Kid> kids_;
  Fd goRead_;
  Fd goWrite_;
  int watchdogSeconds_;
};

/// Every child's round-trip samples together, sorted.
std::vector<uint32_t> sortedSamples(const std::vector<ChildResult>& results);

/// The span from the first child's start to the last one's end, in seconds.
double spanSeconds(const std::vector<ChildResult>& results);

/// The 0-byte reads that the children recovered from, together.
uint64_t zeroReadsOf(const std::vector<ChildResult>& results);

/// The p-th percentile (0 to 100) of sorted samples, nearest rank.
uint32_t percentile(const std::vector<uint32_t>& sorted, double p);

/// Reads an integer option value; exits with a usage message when it is not one.
long optionNumber(const char* option, const char* value, long min, long max);
