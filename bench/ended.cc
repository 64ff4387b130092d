// qz_ended: what clients that have ended cost the server in the current
// directory, and what the "list" that frees their names costs.
//
//   qz_ended backlog -p PID [-n 300] [-z]
//     Stops the server PID, queues -n registers from processes that then
//     end (reaped, or with -z left as zombies until the run ends), queues a
//     register from this live process behind them, lets the server go on,
//     and prints how long the live register's answer took to come.
//   qz_ended list [-n rounds]
//     Times -n times a "list" and the "ping" behind it: the ping's answer
//     comes once the list has been printed.
//   qz_ended shutdown -p PID
//     Sends "shutdown" to the server PID, and prints how long it took from
//     the write until the server FIFO was removed and until the server had
//     ended (its memory given back included).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

constexpr int kTimeoutMs = 600000;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: qz_ended backlog -p server-pid [-n registers] [-z]\n"
               "       qz_ended list [-n rounds]\n"
               "       qz_ended shutdown -p server-pid\n");
  std::exit(2);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "qz_ended: %s\n", why.c_str());
  std::exit(1);
}

// The state letter of process `pid` in /proc/<pid>/stat, or 0.
char stateOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char buf[512];
  const ssize_t n = fd.valid() ? readSome(fd.get(), buf, sizeof buf - 1) : -1;
  if (n <= 0) return 0;
  const std::string_view text(buf, static_cast<size_t>(n));
  const size_t close = text.rfind(") ");
  return close == std::string_view::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Waits up to 10 s for `done()`, checking every millisecond.
bool waitFor(bool (*done)(pid_t), pid_t pid) {
  for (int i = 0; i < 10000; ++i) {
    if (done(pid)) return true;
    ::usleep(1000);
  }
  return false;
}

// A child that makes its FIFO, queues a register for its own pid and ends.
pid_t spawnEnded(const Fd& server, int index) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  const std::string fifo = clientFifoName(::getpid());
  // An earlier child of the backlog may have had this pid, and left its FIFO.
  // The status is the errno of what failed.
  if (::mkfifo(fifo.c_str(), kFifoMode) != 0 && errno != EEXIST) ::_exit(errno);
  const Request request =
      makeRequest(fifo, ::getpid(), CMD_REGISTER, "ended" + std::to_string(index) + "\n");
  ::_exit(writeRecord(server.get(), &request, sizeof request) ? 0 : errno);
}

void backlog(pid_t serverPid, int count, bool zombies) {
  std::string err;
  const Fd server = openServerFifo(&err);
  if (!server.valid()) fail(err);
  // Room for the whole backlog while the server is stopped.
  // A record of 1436 bytes does not share a page with a third: 2 per 4 KiB.
  const int room = (count + 2) * 2048;
  if (::fcntl(server.get(), F_SETPIPE_SZ, std::max(room, 65536)) < 0) {
    fail(std::string("F_SETPIPE_SZ: ") + std::strerror(errno));
  }
  if (::kill(serverPid, SIGSTOP) != 0) fail(std::string("SIGSTOP: ") + std::strerror(errno));
  if (!waitFor([](pid_t pid) { return stateOf(pid) == 'T'; }, serverPid)) fail("no stop");
  std::vector<pid_t> ended;
  for (int i = 0; i < count; ++i) {
    const pid_t child = spawnEnded(server, i);
    if (child < 0) fail(std::string("fork: ") + std::strerror(errno));
    ended.push_back(child);
    siginfo_t info{};
    const int flags = WEXITED | (zombies ? WNOWAIT : 0);
    if (::waitid(P_PID, static_cast<id_t>(child), &info, flags) != 0 || info.si_status != 0) {
      fail("a child could not queue its register: " + std::string(std::strerror(info.si_status)));
    }
  }
  OwnFifo own;
  if (!own.create(&err)) fail(err);
  const Fd in(::open(own.name().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const Request request = makeRequest(own.name(), ::getpid(), CMD_REGISTER, "live\n");
  if (!in.valid() || !sendRecord(server.get(), &request, sizeof request, kTimeoutMs, &err)) {
    fail("the live register: " + err);
  }
  const int64_t start = nowNs();
  (void)::kill(serverPid, SIGCONT);
  Reply reply{};
  size_t got = 0;
  while (got < sizeof reply) {
    pollfd wait{in.get(), POLLIN, 0};
    if (::poll(&wait, 1, kTimeoutMs) <= 0) fail("no answer to the live register");
    const ssize_t n = ::read(in.get(), reinterpret_cast<char*>(&reply) + got, sizeof reply - got);
    if (n > 0) got += static_cast<size_t>(n);
  }
  const double ms = static_cast<double>(nowNs() - start) / 1e6;
  if (reply.status != REG_ADDED) fail("the live register was not added");
  std::printf("backlog=%d ended=%s answer_ms=%.3f\n", count, zombies ? "zombies" : "reaped", ms);
  // Gone from the registry again, and the zombies reaped, their FIFOs removed.
  const Request leaving = makeRequest(own.name(), ::getpid(), CMD_LEAVING, "");
  (void)sendRecord(server.get(), &leaving, sizeof leaving, kTimeoutMs, &err);
  for (const pid_t child : ended) {
    if (zombies) (void)::waitpid(child, nullptr, 0);
    (void)::unlink(clientFifoName(child).c_str());
  }
}

void list(int rounds) {
  std::string err;
  const Fd server = openServerFifo(&err);
  OwnFifo own;
  if (!server.valid() || !own.create(&err)) fail(err);
  const Request listing = makeRequest(own.name(), ::getpid(), CMD_LIST, "");
  const Request ping = makeRequest(own.name(), ::getpid(), CMD_PING, "");
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const int64_t start = nowNs();
    Reply reply{};
    ExchangeCounts counts;
    if (!sendRecord(server.get(), &listing, sizeof listing, kTimeoutMs, &err) ||
        !exchange(server.get(), ping, own.name(), &reply, kTimeoutMs, &counts, &err)) {
      fail(err);
    }
    ms.push_back(static_cast<double>(nowNs() - start) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("list_rounds=%d list_p50_ms=%.3f list_min_ms=%.3f\n", rounds, ms[ms.size() / 2],
              ms.front());
}

// Waits until `fd` is readable; fails the run after kTimeoutMs.
void awaitReadable(int fd, const char* what) {
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&ready, 1, kTimeoutMs);
    if (n > 0) return;
    if (n < 0 && errno == EINTR) continue;
    fail(std::string("no ") + what + (n < 0 ? std::string(": ") + std::strerror(errno) : ""));
  }
}

void shutdownTimes(pid_t serverPid) {
  const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, serverPid, 0)));
  const Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  std::string err;
  const Fd server = openServerFifo(&err);
  if (!pidfd.valid() || !watch.valid() || !server.valid()) {
    fail(err.empty() ? std::string("pidfd_open or inotify: ") + std::strerror(errno) : err);
  }
  if (::inotify_add_watch(watch.get(), ".", IN_DELETE) < 0) {
    fail(std::string("inotify_add_watch: ") + std::strerror(errno));
  }
  const Request request = makeRequest(clientFifoName(::getpid()), ::getpid(), CMD_SHUTDOWN, "");
  const int64_t start = nowNs();
  if (!sendRecord(server.get(), &request, sizeof request, kTimeoutMs, &err)) fail(err);
  int64_t removed = 0;
  while (removed == 0) {
    awaitReadable(watch.get(), "removal of the server FIFO");
    alignas(inotify_event) char events[4096];
    const ssize_t n = readSome(watch.get(), events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::strcmp(event->name, SERVER_FIFO) == 0) removed = nowNs();
      at += static_cast<ssize_t>(sizeof *event + event->len);
    }
  }
  awaitReadable(pidfd.get(), "end of the server");
  const int64_t ended = nowNs();
  std::printf("removed_ms=%.3f ended_ms=%.3f\n", static_cast<double>(removed - start) / 1e6,
              static_cast<double>(ended - start) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string what = argv[1];
  int count = what == "backlog" ? 300 : 5;
  pid_t serverPid = 0;
  bool zombies = false;
  int opt;
  optind = 2;
  while ((opt = ::getopt(argc, argv, "n:p:z")) != -1) {
    switch (opt) {
      case 'n':
        count = static_cast<int>(optionNumber("-n", optarg, 1, 100000));
        break;
      case 'p':
        serverPid = static_cast<pid_t>(optionNumber("-p", optarg, 1, 1 << 30));
        break;
      case 'z':
        zombies = true;
        break;
      default:
        usage();
    }
  }
  if (what == "backlog" && serverPid > 0) {
    backlog(serverPid, count, zombies);
  } else if (what == "list") {
    list(count);
  } else if (what == "shutdown" && serverPid > 0) {
    shutdownTimes(serverPid);
  } else {
    usage();
  }
  return 0;
}
