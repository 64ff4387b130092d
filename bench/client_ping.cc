// qz_client_ping: a ping's round trip through the client program itself, as
// a user's line and its greeting make it. The program reads its lines from a
// pipe (plain lines, as from a file) and writes to another; it registers a
// name of its own, and is then given one "ping" line at a time, each timed
// from the write of the line to the read of the greeting and the prompt
// after it.
//
//   qz_client_ping [-n pings] [-p program]
//
// Runs in the current directory, where a server must run; the program is
// ./client unless -p names another. Prints one line of key=value figures:
// the round trip's p50, p99 and maximum, and the CPU time that the client
// program took per ping.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "common/signals.h"

namespace {

constexpr int kTimeoutMs = 10000;
constexpr int kWarmUp = 20;  // pings before the timed ones

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: qz_client_ping [-n pings] [-p program]\n");
  std::exit(2);
}

// The client program on two pipes, ended and reaped when this goes.
class Program {
 public:
  explicit Program(const char* path) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail(failed("pipe"));
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) fail(failed("fork"));
    if (pid_ == 0) {
      if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0) ::_exit(127);
      ::execl(path, path, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    toProgram_.reset(in[1]);
    fromProgram_.reset(out[0]);
    (void)::close(in[0]);  // the child's ends; ours are kept
    (void)::close(out[1]);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    toProgram_.reset();  // the end of its input: it leaves as "sair" does
    for (int i = 0; i < 100 && !reaped(); ++i) ::usleep(10000);
    if (!reaped()) {
      (void)::kill(pid_, SIGKILL);  // ours and not reaped, so the pid is still its own
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  pid_t pid() const { return pid_; }

  void send(std::string_view line) {
    if (!writeRecord(toProgram_.get(), line.data(), line.size())) fail(failed("write"));
  }

  // Reads until what the program has written since the last call ends with
  // `end`.
  void readUntil(std::string_view end) {
    for (;;) {
      if (got_.ends_with(end)) {
        got_.clear();
        return;
      }
      pollfd wait{fromProgram_.get(), POLLIN, 0};
      if (::poll(&wait, 1, kTimeoutMs) != 1) fail("no answer from the client; it wrote: " + got_);
      char bytes[4096];
      const ssize_t n = readSome(fromProgram_.get(), bytes, sizeof bytes);
      if (n <= 0) fail("the client ended; it wrote: " + got_);
      got_.append(bytes, static_cast<size_t>(n));
    }
  }

  [[noreturn]] void fail(const std::string& why) const {
    std::fprintf(stderr, "qz_client_ping: %s\n", why.c_str());
    if (pid_ > 0) (void)::kill(pid_, SIGKILL);  // ours and not reaped
    std::exit(1);
  }

  static std::string failed(const char* call) {
    return std::string(call) + ": " + std::strerror(errno);
  }

 private:
  bool reaped() { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }

  pid_t pid_ = -1;
  Fd toProgram_;
  Fd fromProgram_;
  std::string got_;
};

}  // namespace

int main(int argc, char** argv) {
  int count = 20000;
  const char* path = "./client";
  int opt;
  while ((opt = ::getopt(argc, argv, "n:p:")) != -1) {
    switch (opt) {
      case 'n':
        count = static_cast<int>(optionNumber("-n", optarg, 1, 10'000'000));
        break;
      case 'p':
        path = optarg;
        break;
      default:
        usage();
    }
  }
  if (optind != argc) usage();
  // A program that has gone shows as a failed write.
  if (!setDisposition(SIGPIPE, SIG_IGN)) return 1;
  armWatchdog(count / 1000 + 60);

  Program client(path);
  client.readUntil("Nome de Utilizador: ");
  client.send("ping" + std::to_string(::getpid()) + "\n");
  client.readUntil("[CLIENT] Cliente registado no servidor!\n> ");
  for (int i = 0; i < kWarmUp; ++i) {
    client.send("ping\n");
    client.readUntil(")\n> ");
  }
  std::vector<uint32_t> samples;
  samples.reserve(static_cast<size_t>(count));
  const int64_t cpuBefore = cpuNs(client.pid());
  for (int i = 0; i < count; ++i) {
    const int64_t start = nowNs();
    client.send("ping\n");
    client.readUntil(")\n> ");
    samples.push_back(static_cast<uint32_t>(nowNs() - start));
  }
  const int64_t cpu = cpuNs(client.pid()) - cpuBefore;
  std::sort(samples.begin(), samples.end());
  std::printf("client=%s pings=%d p50_us=%.2f p99_us=%.2f max_us=%.2f cpu_us=%.2f\n", path, count,
              percentile(samples, 50) / 1e3, percentile(samples, 99) / 1e3, samples.back() / 1e3,
              static_cast<double>(cpu) / 1e3 / count);
  return 0;
}
