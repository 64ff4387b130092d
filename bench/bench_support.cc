/*
 * Sends requests to a server FIFO and reads the replies from a per-process FIFO, and runs child
 * processes that measure such exchanges in parallel. Children forks each child with a report pipe
 * of its own, while one shared "go" pipe releases them together when the parent closes it. A child
 * speaks through Reporter: one ready byte, then a ChildReport, then its samples; the parent
 * gathers those bytes in readUntil. The order is spawn for every child, then start, collect and
 * reap, and the small functions at the end turn the collected results into figures.
 */
#include "bench/bench_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/signals.h"

namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Milliseconds left until `deadlineNs`, rounded up, never below 0.
int remainingMs(int64_t deadlineNs) {
  // Rounding up keeps a poll from getting 0 while time is left: 1 ns gives 1 ms, and 1,500,000 ns
  // gives 2 ms. The upper bound keeps the result within an int.
  const int64_t left = deadlineNs - nowNs();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1'000'000));
}

// Widened before the multiplication, since 600000 ms is 6e11 ns, more than a 32-bit int holds.
int64_t deadlineAfter(int timeoutMs) { return nowNs() + int64_t{timeoutMs} * 1'000'000; }

// Writes all of `size` bytes to a blocking descriptor.
bool writeAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, so the loop cannot spin without progress.
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int64_t nowNs() {
  timespec ts{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for this clock
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t cpuNs(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
  // The "e" opens the file close-on-exec.
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return 0;
  long long ns = 0;
  if (std::fscanf(file, "%lld", &ns) != 1) ns = 0;
  (void)std::fclose(file);  // read only
  return ns;
}

OwnFifo::~OwnFifo() {
  // Only a FIFO that create made itself is removed; one that already stood under this name stays.
  if (made_) (void)::unlink(name_.c_str());  // nothing more to do if it is already gone
}

bool OwnFifo::create(std::string* err) {
  // The name comes from the calling process's pid, so a child has to call this after the fork, not
  // inherit the object.
  name_ = clientFifoName(static_cast<int32_t>(::getpid()));
  if (::mkfifo(name_.c_str(), kFifoMode) != 0) {
    *err = failure("mkfifo " + name_);
    return false;
  }
  made_ = true;
  return true;
}

Fd openServerFifo(std::string* err) {
  // With O_NONBLOCK, opening a FIFO that has no reader fails at once with ENXIO, so an absent
  // server shows as an error, not a hang.
  Fd fd(::open(SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    *err = failure(std::string("open ") + SERVER_FIFO);
    return fd;
  }
  if (!setNonBlocking(fd.get(), false)) {
    *err = failure("fcntl");
    // Callers tell success by valid() alone, so a half-prepared descriptor must not be returned.
    fd.reset();
  }
  return fd;
}

void armWatchdog(int seconds) {
  (void)setDisposition(SIGALRM, SIG_DFL);  // SIGALRM is a valid signal, so this cannot fail
  // A zero interval makes the timer fire once. A fork does not pass timers on, so each child arms
  // its own.
  const itimerval once{{0, 0}, {seconds, 0}};
  (void)::setitimer(ITIMER_REAL, &once, nullptr);  // valid values cannot fail
}

Request makeRequest(std::string_view fifo, int32_t pid, std::string_view command,
                    std::string_view text) {
  Request request{};
  (void)putField(request.fifo, fifo);  // callers keep every field within its width
  request.pid = pid;
  (void)putField(request.command, command);
  (void)putField(request.text, text);
  return request;
}

bool sendRecord(int fd, const void* record, size_t size, int timeoutMs, std::string* err) {
  // One absolute deadline covers all retries, so interruptions do not stretch the wait.
  const int64_t deadline = deadlineAfter(timeoutMs);
  for (;;) {
    const ssize_t n = ::write(fd, record, size);
    if (n >= 0) {
      // A FIFO takes a write of up to PIPE_BUF bytes whole or not at all. A short count is
      // therefore an error and is not continued: another writer's record could land between the
      // two parts.
      if (static_cast<size_t>(n) == size) return true;
      *err = "a write took " + std::to_string(n) + " of " + std::to_string(size) + " bytes";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      *err = failure("write");
      return false;
    }
    pollfd room{fd, POLLOUT, 0};
    const int ready = ::poll(&room, 1, remainingMs(deadline));
    // An interrupted poll passes both tests and goes round to the write again.
    if (ready < 0 && errno != EINTR) {
      *err = failure("poll");
      return false;
    }
    if (ready == 0) {
      *err = "no room in the server FIFO within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
  }
}

bool exchange(int server, const Request& request, const std::string& fifo, Reply* reply,
              int timeoutMs, ExchangeCounts* counts, std::string* err) {
  // Taken before the send, so the answer gets what the send leaves: with 1000 ms and a send that
  // took 300, about 700 remain.
  const int64_t deadline = deadlineAfter(timeoutMs);
  Fd in(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) {
    *err = failure("open " + fifo);
    return false;
  }
  if (!sendRecord(server, &request, sizeof request, timeoutMs, err)) return false;
  // Room for more than one Reply, so that a second one shows as an error.
  char buf[2 * sizeof(Reply)];
  size_t got = 0;
  for (;;) {
    // Until a writer has opened this FIFO after our open, poll reports
    // nothing; then POLLIN for the answer and POLLHUP for the writer's close.
    pollfd wait{in.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      *err = failure("poll " + fifo);
      return false;
    }
    if (ready == 0) {
      *err = got == 0 ? "no answer within " + std::to_string(timeoutMs) + " ms"
                      : "the writer did not close within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    // Here got is at most sizeof(Reply), half the buffer, so the length asked for is above 0 and a
    // result of 0 can only mean end of file.
    const ssize_t n = ::read(in.get(), buf + got, sizeof buf - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      *err = failure("read " + fifo);
      return false;
    }
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (got > sizeof(Reply)) {
        *err = "more than one Reply in " + fifo;
        return false;
      }
      // Even a complete Reply goes round again, because only the writer's close ends the exchange.
      continue;
    }
    // End of file: the writer has closed.
    if (got == sizeof(Reply)) {
      std::memcpy(reply, buf, sizeof *reply);
      return true;
    }
    if (got > 0) {
      *err = "an answer of " + std::to_string(got) + " bytes";
      return false;
    }
    // A writer came and went with nothing written. A fresh open waits for
    // the next writer, and the answer still comes through it.
    ++counts->zeroReads;
    // The new open happens before reset closes the old descriptor, so the FIFO has a reader
    // throughout and a server opening it just then does not fail. Keeping the old descriptor would
    // make poll report the hang-up over and over.
    in.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) {
      *err = failure("open " + fifo);
      return false;
    }
  }
}

bool isGreeting(const Reply& reply, std::string_view name, std::string_view fifo) {
  const auto message = terminatedField(reply.message);
  if (!message) return false;
  // Comparing the whole line also rejects a greeting meant for another name or FIFO.
  std::string expected = "[SV] Olá ";
  expected.append(name).append(" (").append(fifo).append(")\n");
  return *message == expected;
}

// Every report follows the ready byte, even that of a child that failed
// before it was ready.
bool Reporter::sayReady() {
  if (readySent_) return true;
  // Set before the write so that the byte goes out at most once: collect expects the report at
  // offset 1, and a second byte would shift it.
  readySent_ = true;
  return writeAll(out_, "R", 1);
}

bool Reporter::readyThenWait(int timeoutMs) {
  if (!sayReady()) return false;
  const int64_t deadline = deadlineAfter(timeoutMs);
  for (;;) {
    // The parent closes its end to let every child go at once.
    pollfd go{go_, POLLIN, 0};
    const int ready = ::poll(&go, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // No byte is ever sent on this pipe; its hang-up is what makes poll return 1. A timeout gives
    // 0 and so false.
    return ready > 0;
  }
}

void Reporter::finish(ChildReport report, const std::vector<uint32_t>& samples) {
  // Taken from the vector whatever the caller had set, because collect relies on this count to
  // know how many bytes follow.
  report.samples = static_cast<uint32_t>(samples.size());
  // A parent that has gone cannot be told anything more.
  if (sayReady() && writeAll(out_, &report, sizeof report)) {
    (void)writeAll(out_, samples.data(), samples.size() * sizeof(uint32_t));
  }
}

void Reporter::fail(const std::string& why) {
  ChildReport report;
  report.ok = 0;
  // A long reason is cut to 255 characters and stays terminated, so the parent can read it as a C
  // string.
  std::snprintf(report.error, sizeof report.error, "%s", why.c_str());
  finish(report, {});
}

Children::Children(int watchdogSeconds) : watchdogSeconds_(watchdogSeconds) {
  int ends[2];
  // A failure here leaves both ends invalid, and spawn reports it.
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    goRead_.reset(ends[0]);
    goWrite_.reset(ends[1]);
  }
}

Children::~Children() { endAll(); }

bool Children::spawn(const std::function<void(Reporter&)>& body, std::string* err) {
  // Also the case after start, which closes this end: every spawn must come before start.
  if (!goWrite_.valid()) {
    *err = "no start pipe";
    return false;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    *err = failure("pipe");
    return false;
  }
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  // Otherwise the child would inherit unwritten output and print it a second time in its own
  // flush.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    *err = failure("fork");
    return false;
  }
  if (pid == 0) {
    armWatchdog(watchdogSeconds_);
    readEnd.reset();
    // A child that kept this write end would hold the go pipe open, and the parent's close would
    // release nobody.
    goWrite_.reset();
    // Read ends of earlier siblings are inherited as well. Kept open, they would stop a sibling's
    // write from failing once the parent is gone.
    for (Kid& kid : kids_) kid.pipe.reset();
    {
      Reporter reporter(writeEnd.get(), goRead_.get());
      body(reporter);
    }
    // _exit flushes no stdio buffers and runs no destructors. The latter matters: the inherited
    // Children object would otherwise kill the siblings.
    std::fflush(nullptr);
    ::_exit(0);
  }
  // On return writeEnd closes the parent's copy, so the child holds the only write end and its
  // exit reads as end of file.
  kids_.push_back(Kid{pid, std::move(readEnd), {}, false});
  return true;
}

bool Children::readUntil(int64_t deadlineNs, const std::function<bool(const Kid&)>& enough,
                         std::string* err) {
  // Bytes stay in kid.got between calls, so what start reads beyond the ready byte is still there
  // for collect. An end of file is simply seen again.
  std::vector<bool> ended(kids_.size(), false);
  for (;;) {
    std::vector<pollfd> waits;
    std::vector<size_t> which;
    for (size_t i = 0; i < kids_.size(); ++i) {
      // Asked before the end is looked at, so a child that reported in full and then exited is no
      // failure.
      if (enough(kids_[i])) continue;
      if (ended[i]) {
        *err = "child " + std::to_string(kids_[i].pid) + " ended without reporting";
        return false;
      }
      waits.push_back({kids_[i].pipe.get(), POLLIN, 0});
      which.push_back(i);
    }
    if (waits.empty()) return true;
    const int ready = ::poll(waits.data(), waits.size(), remainingMs(deadlineNs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      *err = failure("poll");
      return false;
    }
    if (ready == 0) {
      *err = "children did not report in time";
      return false;
    }
    for (size_t j = 0; j < waits.size(); ++j) {
      if (waits[j].revents == 0) continue;
      Kid& kid = kids_[which[j]];
      char buf[1 << 16];
      const ssize_t n = readSome(kid.pipe.get(), buf, sizeof buf);
      if (n > 0) {
        kid.got.append(buf, static_cast<size_t>(n));
      } else {
        // Not yet an error: the next pass decides, by whether the bytes already gathered are
        // enough.
        ended[which[j]] = true;
      }
    }
  }
}

bool Children::start(int timeoutMs, std::string* err) {
  // A child that failed early sends the ready byte too, so its failure comes out in collect, with
  // its reason.
  const auto answered = [](const Kid& kid) { return !kid.got.empty(); };
  const bool ready = readUntil(deadlineAfter(timeoutMs), answered, err);
  if (!ready) {
    endAll();
    return false;
  }
  goWrite_.reset();
  return true;
}

bool Children::collect(int timeoutMs, std::vector<ChildResult>* results, std::string* err) {
  // The ready byte, the report, then the samples it announces.
  const auto complete = [](const Kid& kid) {
    if (kid.got.size() < 1 + sizeof(ChildReport)) return false;
    ChildReport report;
    // Copied out because the report starts at offset 1, where it is not aligned. With a 288-byte
    // report and 1000 samples, the child is complete at 1 + 288 + 4000 = 4289 bytes.
    std::memcpy(&report, kid.got.data() + 1, sizeof report);
    return kid.got.size() >= 1 + sizeof report + size_t{report.samples} * sizeof(uint32_t);
  };
  if (!readUntil(deadlineAfter(timeoutMs), complete, err)) {
    endAll();
    return false;
  }
  for (Kid& kid : kids_) {
    ChildResult result;
    result.pid = kid.pid;
    std::memcpy(&result.report, kid.got.data() + 1, sizeof result.report);
    result.samples.resize(result.report.samples);
    std::memcpy(result.samples.data(), kid.got.data() + 1 + sizeof result.report,
                result.samples.size() * sizeof(uint32_t));
    // Results of earlier children are already in *results at this point, so they count only when
    // collect returns true.
    if (!result.report.ok) {
      *err = "child " + std::to_string(kid.pid) + ": " + result.report.error;
      endAll();
      return false;
    }
    results->push_back(std::move(result));
  }
  return true;
}

void Children::reap(int timeoutMs) {
  const int64_t deadline = deadlineAfter(timeoutMs);
  for (Kid& kid : kids_) {
    // The deadline is shared, so one slow child can use it up. Those after it go straight to
    // endAll, where SIGKILL does nothing to a child that has already exited.
    while (nowNs() < deadline) {
      const pid_t done = ::waitpid(kid.pid, nullptr, WNOHANG);
      // waitpid gives 0 while the child runs; an error other than EINTR means there is nothing
      // left to wait for.
      if (done == kid.pid || (done < 0 && errno != EINTR)) {
        kid.done = true;
        break;
      }
      ::usleep(1000);
    }
  }
  endAll();
}

// Can be called repeatedly, from a failed start or collect, from reap and from the destructor. A
// killed child runs no destructors, so its FIFO is removed here.
void Children::endAll() {
  for (Kid& kid : kids_) {
    // A reaped child's pid may belong to another process by now and must not be signalled.
    if (kid.done) continue;
    (void)::kill(kid.pid, SIGKILL);  // the child is ours and not reaped yet, so the pid is its own
    // Wait for the end without reaping, so that the pid, and with it the
    // FIFO name, cannot pass to another process before the FIFO is gone.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(kid.pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    (void)::unlink(clientFifoName(kid.pid).c_str());  // gone already when the child removed it
    // Only this reap frees the pid for reuse.
    while (::waitpid(kid.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    kid.done = true;
  }
}

std::vector<uint32_t> sortedSamples(const std::vector<ChildResult>& results) {
  std::vector<uint32_t> all;
  for (const ChildResult& r : results) all.insert(all.end(), r.samples.begin(), r.samples.end());
  std::sort(all.begin(), all.end());
  return all;
}

double spanSeconds(const std::vector<ChildResult>& results) {
  int64_t first = INT64_MAX;
  int64_t last = INT64_MIN;
  for (const ChildResult& r : results) {
    first = std::min(first, r.report.startNs);
    last = std::max(last, r.report.endNs);
  }
  // With no results the subtraction is skipped; on the two starting values it would overflow.
  return results.empty() ? 0.0 : static_cast<double>(last - first) / 1e9;
}

uint64_t zeroReadsOf(const std::vector<ChildResult>& results) {
  uint64_t n = 0;
  for (const ChildResult& r : results) n += r.report.zeroReads;
  return n;
}

uint32_t percentile(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  // For 5 samples and p = 50 the rank is ceil(2.5) = 3, so index 2, the middle one. For p = 0 the
  // rank is 0 and the first sample is taken.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  const size_t at = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(at, sorted.size() - 1)];
}

long optionNumber(const char* option, const char* value, long min, long max) {
  char* end = nullptr;
  // strtol reports overflow only through errno and leaves it alone on success, so an old value has
  // to be cleared first.
  errno = 0;
  const long n = std::strtol(value, &end, 10);
  // end == value means no digits at all; a character left at end rejects input such as "300x".
  if (errno != 0 || end == value || *end != '\0' || n < min || n > max) {
    std::fprintf(stderr, "%s: want a whole number from %ld to %ld, not '%s'\n", option, min, max,
                 value);
    std::exit(2);
  }
  return n;
}
