// qz_floor: what the FIFO protocol costs by itself, with no registry and no
// printing, measured the way qz_load measures the server.
//
//   qz_floor rtt [-c clients] [-n round trips per client]
//     a bare answering process and clients doing the rendezvous of an
//     answered request: the client's 1436-byte request, the answerer's open
//     of the client FIFO, 580-byte write and close. The answerer serves one
//     request at a time, as the server does.
//   qz_floor oneway [-c writers] [-n records per writer] [-s pipe bytes]
//                   [-b bytes per read]
//     writer processes that fire 1436-byte records into one reader, which
//     reads one record at a time unless -b asks for more.
//   qz_floor check [-n checks]
//     what telling a live process from a later one with its pid costs by
//     itself: the start time read from /proc/<pid>/stat, against a pidfd's
//     inode number (pidfd_open, fstat, close).
//
// rtt and oneway run in the current directory, where they make "QZservidor"
// and remove it. Prints one line of key=value figures.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/signals.h"

namespace {

constexpr int kTimeoutMs = 10000;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: qz_floor rtt [-c clients] [-n round trips per client]\n"
               "       qz_floor oneway [-c writers] [-n records per writer] [-s pipe bytes]\n"
               "                       [-b bytes per read]\n"
               "       qz_floor check [-n checks]\n");
  std::exit(2);
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "qz_floor: %s\n", why.c_str());
  std::exit(1);
}

// For failures once something is to be cleaned up: the caller returns the
// result, so that every destructor on the way out runs.
int failed(const std::string& why) {
  std::fprintf(stderr, "qz_floor: %s\n", why.c_str());
  return 1;
}

// The FIFO this program plays the server on, removed when it goes.
class FloorFifo {
 public:
  FloorFifo() {
    if (::mkfifo(SERVER_FIFO, kFifoMode) != 0) {
      die(std::string("mkfifo ") + SERVER_FIFO + ": " + std::strerror(errno));
    }
  }
  FloorFifo(const FloorFifo&) = delete;
  FloorFifo& operator=(const FloorFifo&) = delete;
  ~FloorFifo() { (void)::unlink(SERVER_FIFO); }  // nothing more to do if it is gone
};

// The bare answerer: one blocking read per request, then the answer in a
// fresh open, one write and a close. The client always has its FIFO open
// for reading before it writes, so the non-blocking open finds it at once.
// It serves until its parent ends it.
[[noreturn]] void answerRequests(const Fd& in) {
  armWatchdog(kTimeoutMs * 30 / 1000 + 10);
  Request request{};
  Reply reply{};
  for (;;) {
    const ssize_t got = readSome(in.get(), &request, sizeof request);
    if (got != static_cast<ssize_t>(sizeof request)) ::_exit(1);
    const auto fifo = terminatedField(request.fifo);
    if (!fifo) ::_exit(1);
    std::snprintf(reply.message, sizeof reply.message, "[SV] Olá floor (%.*s)\n",
                  static_cast<int>(fifo->size()), fifo->data());
    const Fd out(::open(request.fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!out.valid() || !writeRecord(out.get(), &reply, sizeof reply)) ::_exit(1);
  }
}

void timeRoundTrips(Reporter& out, int count) {
  OwnFifo fifo;
  std::string err;
  if (!fifo.create(&err)) return out.fail(err);
  const Fd server = openServerFifo(&err);
  if (!server.valid()) return out.fail(err);
  const auto pid = static_cast<int32_t>(::getpid());
  const Request ping = makeRequest(fifo.name(), pid, CMD_PING, "");
  ExchangeCounts counts;
  std::vector<uint32_t> samples;
  samples.reserve(static_cast<size_t>(count));
  if (!out.readyThenWait(kTimeoutMs)) return out.fail("not started");
  ChildReport report;
  report.startNs = nowNs();
  for (int i = 0; i < count; ++i) {
    const int64_t t0 = nowNs();
    Reply reply{};
    if (!exchange(server.get(), ping, fifo.name(), &reply, kTimeoutMs, &counts, &err)) {
      return out.fail(err);
    }
    if (!isGreeting(reply, "floor", fifo.name())) return out.fail("not the greeting");
    samples.push_back(static_cast<uint32_t>(std::min<int64_t>(nowNs() - t0, UINT32_MAX)));
  }
  report.endNs = nowNs();
  report.ok = 1;
  report.requests = static_cast<uint32_t>(count);
  report.zeroReads = counts.zeroReads;
  out.finish(report, samples);
}

// Ends a child that does not end by itself, by its pid, and reaps it.
void endChild(pid_t pid) {
  (void)::kill(pid, SIGKILL);  // ours and not reaped, so the pid is still its own
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int rtt(int clients, int count) {
  const FloorFifo fifo;
  // Opened before any client is, so that a client's non-blocking open for
  // writing always finds a reader.
  Fd in(::open(SERVER_FIFO, O_RDWR | O_CLOEXEC));
  if (!in.valid()) return failed(std::string("open: ") + std::strerror(errno));
  std::fflush(nullptr);
  const pid_t answerer = ::fork();
  if (answerer < 0) return failed(std::string("fork: ") + std::strerror(errno));
  if (answerer == 0) answerRequests(in);
  // The answerer's copy is the only reader; the clients get none.
  in.reset();
  std::vector<ChildResult> results;
  std::string err;
  int64_t answererNs = 0;
  {
    Children kids(kTimeoutMs * 30 / 1000 + 10);
    for (int i = 0; i < clients; ++i) {
      if (!kids.spawn([count](Reporter& out) { timeRoundTrips(out, count); }, &err)) {
        endChild(answerer);
        return failed(err);
      }
    }
    if (!kids.start(kTimeoutMs, &err)) {
      endChild(answerer);
      return failed(err);
    }
    answererNs = -cpuNs(answerer);
    if (!kids.collect(kTimeoutMs * 30, &results, &err)) {
      endChild(answerer);
      return failed(err);
    }
    answererNs += cpuNs(answerer);
    kids.reap(5000);
  }
  endChild(answerer);
  const std::vector<uint32_t> all = sortedSamples(results);
  const double total = static_cast<double>(clients) * count;
  std::printf(
      "floor=rtt clients=%d requests=%d rps=%.0f p50_us=%.2f p99_us=%.2f max_us=%.2f "
      "cpu_us=%.2f zero_reads=%llu\n",
      clients, count, total / spanSeconds(results), percentile(all, 50) / 1e3,
      percentile(all, 99) / 1e3, all.back() / 1e3, static_cast<double>(answererNs) / 1e3 / total,
      static_cast<unsigned long long>(zeroReadsOf(results)));
  return 0;
}

void fireRecords(Reporter& out, int count) {
  std::string err;
  const Fd server = openServerFifo(&err);
  if (!server.valid()) return out.fail(err);
  const auto pid = static_cast<int32_t>(::getpid());
  const Request record = makeRequest(clientFifoName(pid), pid, CMD_SEND, "bench");
  if (!out.readyThenWait(kTimeoutMs)) return out.fail("not started");
  ChildReport report;
  report.startNs = nowNs();
  for (int i = 0; i < count; ++i) {
    if (!sendRecord(server.get(), &record, sizeof record, kTimeoutMs, &err)) return out.fail(err);
  }
  report.endNs = nowNs();
  report.ok = 1;
  report.requests = static_cast<uint32_t>(count);
  out.finish(report, {});
}

// Reads `total` bytes, at most `chunk` in each read; a read that would
// wait waits in poll, bounded. Counts the reads in `*reads`.
bool readRecords(int fd, long total, size_t chunk, long* reads, int64_t* lastNs, std::string* err) {
  std::vector<char> buf(chunk);
  for (long done = 0; done < total;) {
    const ssize_t got = ::read(fd, buf.data(), std::min(chunk, static_cast<size_t>(total - done)));
    if (got > 0) {
      done += got;
      ++*reads;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || errno != EAGAIN) {
      *err = got < 0 ? std::string("read: ") + std::strerror(errno) : "end of file";
      return false;
    }
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, kTimeoutMs) == 0) {
      *err = "no record within " + std::to_string(kTimeoutMs) + " ms";
      return false;
    }
  }
  *lastNs = nowNs();
  return true;
}

int oneway(int writers, int count, long pipeBytes, size_t chunk) {
  const FloorFifo fifo;
  const Fd in(::open(SERVER_FIFO, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return failed(std::string("open: ") + std::strerror(errno));
  if (pipeBytes > 0 && ::fcntl(in.get(), F_SETPIPE_SZ, static_cast<int>(pipeBytes)) < 0) {
    return failed(std::string("F_SETPIPE_SZ: ") + std::strerror(errno));
  }
  const int pipeSize = ::fcntl(in.get(), F_GETPIPE_SZ);
  std::vector<ChildResult> results;
  std::string err;
  Children children(kTimeoutMs * 30 / 1000 + 10);
  for (int i = 0; i < writers; ++i) {
    if (!children.spawn([count](Reporter& out) { fireRecords(out, count); }, &err)) {
      return failed(err);
    }
  }
  if (!children.start(kTimeoutMs, &err)) return failed(err);
  const int64_t start = nowNs();
  const long records = long{writers} * count;
  int64_t last = 0;
  long reads = 0;
  const int64_t cpu = -cpuNs(::getpid());
  if (!readRecords(in.get(), records * long{sizeof(Request)}, chunk, &reads, &last, &err)) {
    return failed(err);
  }
  const int64_t readerNs = cpu + cpuNs(::getpid());
  if (!children.collect(kTimeoutMs, &results, &err)) return failed(err);
  children.reap(5000);
  const double seconds = static_cast<double>(last - start) / 1e9;
  std::printf(
      "floor=oneway pipe_bytes=%d read_bytes=%zu writers=%d records=%ld rps=%.0f "
      "records_per_read=%.2f cpu_us=%.2f\n",
      pipeSize, chunk, writers, records, static_cast<double>(records) / seconds,
      static_cast<double>(records) / static_cast<double>(reads),
      static_cast<double>(readerNs) / 1e3 / static_cast<double>(records));
  return 0;
}

// Times `count` checks of each kind, in turns of a thousand, against a child
// that waits to be ended.
int check(int count) {
  constexpr int kTurn = 1000;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return failed(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    armWatchdog(600);
    for (;;) ::pause();
  }
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(child));
  int64_t procNs = 0;
  int64_t pidfdNs = 0;
  bool ok = true;
  for (int done = 0; done < count && ok; done += kTurn) {
    const int n = std::min(kTurn, count - done);
    const int64_t t0 = nowNs();
    for (int i = 0; i < n && ok; ++i) {
      const Fd stat(::open(path, O_RDONLY | O_CLOEXEC));
      char buf[1024];
      ok = ok && readSome(stat.get(), buf, sizeof buf) > 0;
    }
    const int64_t t1 = nowNs();
    for (int i = 0; i < n && ok; ++i) {
      const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
      struct stat st = {};
      ok = ok && ::fstat(pidfd.get(), &st) == 0;
    }
    procNs += t1 - t0;
    pidfdNs += nowNs() - t1;
  }
  const int saved = errno;
  endChild(child);
  if (!ok) return failed(std::string("a check failed: ") + std::strerror(saved));
  std::printf("floor=check checks=%d procfs_us=%.2f pidfd_us=%.2f\n", count,
              static_cast<double>(procNs) / 1e3 / count,
              static_cast<double>(pidfdNs) / 1e3 / count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string mode = argv[1];
  int count = 20000;
  int clients = 0;  // writers for oneway, 16 by default; clients for rtt, 1
  long pipeBytes = 0;
  long chunk = sizeof(Request);
  int opt;
  optind = 2;
  while ((opt = ::getopt(argc, argv, "n:c:s:b:")) != -1) {
    switch (opt) {
      case 'n':
        count = static_cast<int>(optionNumber("-n", optarg, 1, 10'000'000));
        break;
      case 'c':
        clients = static_cast<int>(optionNumber("-c", optarg, 1, 1000));
        break;
      case 's':
        pipeBytes = optionNumber("-s", optarg, 4096, 1L << 30);
        break;
      case 'b':
        chunk = optionNumber("-b", optarg, 1, 1L << 24);
        break;
      default:
        usage();
    }
  }
  if (optind != argc) usage();
  // A reader that is gone shows as a failed write.
  if (!setDisposition(SIGPIPE, SIG_IGN)) die(std::string("sigaction: ") + std::strerror(errno));
  if (mode == "rtt") return rtt(clients > 0 ? clients : 1, count);
  if (mode == "oneway") {
    return oneway(clients > 0 ? clients : 16, count, pipeBytes, static_cast<size_t>(chunk));
  }
  if (mode == "check") return check(count);
  usage();
}
