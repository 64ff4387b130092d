// qz_checker_spawn: what a word check costs, started as the server starts
// the checker, against /bin/true started the same way.
//
//   qz_checker_spawn [-r ROUNDS] [-b BLOCKS] CHECKER WORDFILE NAME=WORD...
//
// Each start is a posix_spawn with a pipe on standard input, into which the
// word, its NUL and zeros up to 128 bytes are written in one write; output
// goes to /dev/null; the time runs from the spawn to the reaped end. Every
// round starts /bin/true, "CHECKER --version" and "CHECKER WORDFILE" for
// each word, in turn, so that a burst of load falls on all of them alike.
// The ROUNDS (default 400) are cut into BLOCKS (default 10); for each case it
// prints the median of the blocks' medians and the median of the blocks'
// ratios to /bin/true, one line each: "NAME MICROSECONDS RATIO".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
#include "common/fd.h"
#include "protocol/protocol.h"

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: qz_checker_spawn [-r rounds] [-b blocks] checker wordfile name=word...\n");
  std::exit(2);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "qz_checker_spawn: %s\n", why.c_str());
  std::exit(1);
}

struct Case {
  std::string name;
  std::vector<std::string> argv;
  std::string input;                    // the 128 bytes
  std::vector<double> times;            // of the current block, in microseconds
  std::vector<double> medians, ratios;  // one per block
};

std::string asSent(const std::string& word) {
  std::string bytes = word.substr(0, kCheckedTextBytes);
  bytes.resize(kCheckedTextBytes, '\0');
  return bytes;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One start of `c`, timed in microseconds.
double run(const Case& c, int devNull) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail(std::string("pipe: ") + std::strerror(errno));
  Fd reading(ends[0]), writing(ends[1]);
  posix_spawn_file_actions_t actions;
  (void)::posix_spawn_file_actions_init(&actions);
  (void)::posix_spawn_file_actions_adddup2(&actions, reading.get(), STDIN_FILENO);
  (void)::posix_spawn_file_actions_adddup2(&actions, devNull, STDOUT_FILENO);
  (void)::posix_spawn_file_actions_adddup2(&actions, devNull, STDERR_FILENO);
  (void)::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> argv;
  for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int64_t start = nowNs();
  pid_t child;
  const int error = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  (void)::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) fail("posix_spawn " + c.argv[0] + ": " + std::strerror(error));
  reading.reset();
  // The checker may end before it has read it all: EPIPE is no failure here.
  (void)::write(writing.get(), c.input.data(), c.input.size());
  writing.reset();
  int status;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail(std::string("waitpid: ") + std::strerror(errno));
  }
  return static_cast<double>(nowNs() - start) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 400, blocks = 10, opt;
  while ((opt = ::getopt(argc, argv, "r:b:")) != -1) {
    if (opt == 'r') {
      rounds = std::atoi(optarg);
    } else if (opt == 'b') {
      blocks = std::atoi(optarg);
    } else {
      usage();
    }
  }
  if (argc - optind < 3 || rounds < 1 || blocks < 1 || blocks > rounds) usage();
  const std::string checker = argv[optind], wordfile = argv[optind + 1];
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<Case> cases;
  cases.push_back({"true", {"/bin/true"}, asSent("x"), {}, {}, {}});
  cases.push_back({"start", {checker, "--version"}, asSent("x"), {}, {}, {}});
  for (int i = optind + 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) usage();
    cases.push_back(
        {arg.substr(0, eq), {checker, wordfile}, asSent(arg.substr(eq + 1)), {}, {}, {}});
  }
  const Fd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devNull.valid()) fail(std::string("/dev/null: ") + std::strerror(errno));
  for (Case& c : cases) (void)run(c, devNull.get());  // every page in the cache
  for (int b = 0; b < blocks; ++b) {
    const int inBlock = rounds / blocks + (b < rounds % blocks ? 1 : 0);
    for (Case& c : cases) c.times.clear();
    for (int r = 0; r < inBlock; ++r) {
      for (Case& c : cases) c.times.push_back(run(c, devNull.get()));
    }
    const double base = median(cases[0].times);
    for (Case& c : cases) {
      c.medians.push_back(median(c.times));
      c.ratios.push_back(c.medians.back() / base);
    }
  }
  for (const Case& c : cases) {
    std::printf("%s %.1f %.3f\n", c.name.c_str(), median(c.medians), median(c.ratios));
  }
  return 0;
}
