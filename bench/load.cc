// qz_load: drives the server in the current directory with client processes
// of its own and measures it. Each client is a real process with its own FIFO
// and its real pid in its records, so the server accepts it as it accepts the
// client program. A measured client leaves with every name it registered, so
// that a server's registry holds the same users after a run as before it.
// Prints one line of key=value figures.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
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

enum class Mode { Ping, Register, First, Send, Ignored, Verifica };

struct Options {
  int clients = 1;
  int requests = 10000;  // per client
  Mode mode = Mode::Ping;
  int users = 0;          // registered before the clients start
  int userProcesses = 8;  // processes that register them
  long pipeBytes = 0;     // server FIFO buffer to ask for; 0 leaves it
  int timeoutMs = 10000;  // bound on every single wait
  int runTimeoutMs = 600000;
  bool hold = false;  // the registering processes stay until standard input ends
};

// How long a holding process may live at most, in seconds; it ends as soon
// as standard input does.
constexpr int kHoldSeconds = 4 * 3600;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: qz_load [-c clients] [-n requests per client]\n"
               "               [-m ping|register|first|send|ignored|verifica]\n"
               "               [-u users to register first] [-r processes that register them]\n"
               "               [-s server FIFO buffer bytes] [-t timeout ms per wait] [-H]\n");
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  int opt;
  while ((opt = ::getopt(argc, argv, "c:n:m:u:r:s:t:H")) != -1) {
    switch (opt) {
      case 'c':
        o.clients = static_cast<int>(optionNumber("-c", optarg, 0, 1000));
        break;
      case 'n':
        o.requests = static_cast<int>(optionNumber("-n", optarg, 1, 10'000'000));
        break;
      case 'm':
        if (std::strcmp(optarg, "ping") == 0) {
          o.mode = Mode::Ping;
        } else if (std::strcmp(optarg, "register") == 0) {
          o.mode = Mode::Register;
        } else if (std::strcmp(optarg, "first") == 0) {
          o.mode = Mode::First;
        } else if (std::strcmp(optarg, "send") == 0) {
          o.mode = Mode::Send;
        } else if (std::strcmp(optarg, "ignored") == 0) {
          o.mode = Mode::Ignored;
        } else if (std::strcmp(optarg, "verifica") == 0) {
          o.mode = Mode::Verifica;
        } else {
          usage();
        }
        break;
      case 'u':
        o.users = static_cast<int>(optionNumber("-u", optarg, 0, 10'000'000));
        break;
      case 'r':
        o.userProcesses = static_cast<int>(optionNumber("-r", optarg, 1, 1000));
        break;
      case 's':
        o.pipeBytes = optionNumber("-s", optarg, 4096, 1L << 30);
        break;
      case 't':
        o.timeoutMs = static_cast<int>(optionNumber("-t", optarg, 1, 3'600'000));
        break;
      case 'H':
        o.hold = true;
        break;
      default:
        usage();
    }
  }
  if (optind != argc) usage();
  return o;
}

// A name prefix of this run, so that names never clash with an earlier
// run's against the same server.
std::string runTag() {
  char tag[48];
  std::snprintf(tag, sizeof tag, "b%d.%lld", static_cast<int>(::getpid()),
                static_cast<long long>(nowNs() % 1'000'000'007));
  return tag;
}

// One client's state: its FIFO, the server FIFO, and the records it sends.
struct Client {
  OwnFifo fifo;
  Fd server;
  int32_t pid = 0;
  ExchangeCounts counts;

  bool open(std::string* err) {
    pid = static_cast<int32_t>(::getpid());
    if (!fifo.create(err)) return false;
    server = openServerFifo(err);
    return server.valid();
  }

  bool registerName(const std::string& name, int timeoutMs, std::string* err) {
    const Request request = makeRequest(fifo.name(), pid, CMD_REGISTER, name + "\n");
    Reply reply{};
    if (!exchange(server.get(), request, fifo.name(), &reply, timeoutMs, &counts, err)) {
      *err = "register " + name + ": " + *err;
      return false;
    }
    if (reply.status != REG_ADDED) {
      *err = "register " + name + ": status " + std::to_string(reply.status);
      return false;
    }
    return true;
  }

  bool ping(const Request& request, std::string_view name, int timeoutMs, std::string* err) {
    Reply reply{};
    if (!exchange(server.get(), request, fifo.name(), &reply, timeoutMs, &counts, err)) {
      *err = "ping: " + *err;
      return false;
    }
    if (!isGreeting(reply, name, fifo.name())) {
      *err = "ping: not the greeting for " + std::string(name);
      return false;
    }
    return true;
  }

  // Sends "leaving" `names` times, which removes as many of this FIFO's
  // users, oldest first, then checks with a ping that none is left.
  bool leave(int names, int timeoutMs, std::string* err) {
    const Request leaving = makeRequest(fifo.name(), pid, CMD_LEAVING, "");
    for (int i = 0; i < names; ++i) {
      if (!sendRecord(server.get(), &leaving, sizeof leaving, timeoutMs, err)) return false;
    }
    const Request check = makeRequest(fifo.name(), pid, CMD_PING, "");
    // The server greets a FIFO that no user has with this name.
    return ping(check, "-ERROR", timeoutMs, err);
  }
};

// Waits until standard input ends.
void waitForEndOfInput() {
  char buf[256];
  while (readSome(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
}

// Registers `count` names from one process, one round trip each. With -H the
// process then stays until standard input ends: while it lives, its pid, and
// with it the FIFO name that its users are registered under, cannot pass to
// a measured client, whose greetings would then carry their names.
void registerUsers(Reporter& out, const Options& o, const std::string& prefix, int count) {
  Client client;
  std::string err;
  if (!client.open(&err)) return out.fail(err);
  if (!out.readyThenWait(o.timeoutMs * 10)) return out.fail("not started");
  ChildReport report;
  report.startNs = nowNs();
  for (int i = 0; i < count; ++i) {
    if (!client.registerName(prefix + std::to_string(i), o.timeoutMs, &err)) return out.fail(err);
  }
  report.endNs = nowNs();
  report.ok = 1;
  report.requests = static_cast<uint32_t>(count);
  report.zeroReads = client.counts.zeroReads;
  out.finish(report, {});
  if (o.hold) waitForEndOfInput();
}

// Times the first register of a fresh process: a child that makes its FIFO,
// registers `name` once, leaves and ends, with no descriptors but a
// client's. Returns the round trip in ns, or
// -1 with `*err` set.
int64_t firstRegister(const std::string& name, int timeoutMs, std::string* err) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    *err = std::string("pipe2: ") + std::strerror(errno);
    return -1;
  }
  Fd readEnd(ends[0]), writeEnd(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    *err = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  if (child == 0) {
    // The descriptors of a client just started: the standard ones, and here
    // the report's pipe.
    if (::dup2(writeEnd.get(), 3) < 0) ::_exit(1);
    (void)::syscall(SYS_close_range, 4U, ~0U, 0U);
    const Fd report(3);
    int64_t took = -1;
    {
      Client fresh;
      std::string why;
      if (fresh.open(&why)) {
        const int64_t t0 = nowNs();
        if (fresh.registerName(name, timeoutMs, &why)) took = nowNs() - t0;
        const Request leaving = makeRequest(fresh.fifo.name(), fresh.pid, CMD_LEAVING, "");
        (void)sendRecord(fresh.server.get(), &leaving, sizeof leaving, timeoutMs, &why);
      }
    }  // its FIFO goes here
    ::_exit(writeRecord(report.get(), &took, sizeof took) ? 0 : 1);
  }
  writeEnd.reset();
  int64_t took = -1;
  const bool got = readSome(readEnd.get(), &took, sizeof took) == static_cast<ssize_t>(sizeof took);
  (void)::waitpid(child, nullptr, 0);
  if (!got || took < 0) {
    *err = "the first register of " + name + " failed";
    return -1;
  }
  return took;
}

// A measured client: registers, waits for the start, then either times
// `requests` pings, registrations of further names or first registrations
// of fresh processes, or sends `requests` requests without answer and one
// ping after them, which is answered once the server has handled all of
// them. Then it leaves with all its names.
void runClient(Reporter& out, const Options& o, const std::string& name) {
  Client client;
  std::string err;
  if (!client.open(&err) || !client.registerName(name, o.timeoutMs, &err)) return out.fail(err);
  const Request ping = makeRequest(client.fifo.name(), client.pid, CMD_PING, "");
  // A "verifica" holds the server until the checker in its directory has
  // ended; the word is one that a Portuguese word file holds.
  const Request fire =
      o.mode == Mode::Send       ? makeRequest(client.fifo.name(), client.pid, CMD_SEND, "bench")
      : o.mode == Mode::Verifica ? makeRequest(client.fifo.name(), client.pid, CMD_VERIFICA, "casa")
                                 : makeRequest(client.fifo.name(), client.pid, "nop", "");
  const bool answered = o.mode == Mode::Ping || o.mode == Mode::Register || o.mode == Mode::First;
  std::vector<uint32_t> samples;
  if (answered) samples.reserve(static_cast<size_t>(o.requests));
  int names = 1;
  if (!out.readyThenWait(o.timeoutMs * 10)) return out.fail("not started");
  ChildReport report;
  report.startNs = nowNs();
  for (int i = 0; i < o.requests; ++i) {
    if (o.mode == Mode::First) {
      const int64_t took = firstRegister(name + "." + std::to_string(i), o.timeoutMs, &err);
      if (took < 0) return out.fail(err);
      samples.push_back(static_cast<uint32_t>(std::min<int64_t>(took, UINT32_MAX)));
    } else if (answered) {
      const std::string another = o.mode == Mode::Register ? name + "." + std::to_string(i) : "";
      const int64_t t0 = nowNs();
      if (o.mode == Mode::Ping ? !client.ping(ping, name, o.timeoutMs, &err)
                               : !client.registerName(another, o.timeoutMs, &err)) {
        return out.fail(err);
      }
      samples.push_back(static_cast<uint32_t>(std::min<int64_t>(nowNs() - t0, UINT32_MAX)));
      if (o.mode == Mode::Register) ++names;
    } else if (!sendRecord(client.server.get(), &fire, sizeof fire, o.timeoutMs, &err)) {
      return out.fail(err);
    }
  }
  if (!answered && !client.ping(ping, name, o.timeoutMs, &err)) return out.fail(err);
  report.endNs = nowNs();
  if (!client.leave(names, o.timeoutMs, &err)) return out.fail(err);
  report.ok = 1;
  report.requests = static_cast<uint32_t>(o.requests);
  report.zeroReads = client.counts.zeroReads;
  out.finish(report, samples);
}

// Runs `count` children of `body` together in `children`; returns their
// results once all have reported.
bool runChildren(Children& children, int count, const std::function<void(Reporter&, int)>& body,
                 const Options& o, std::vector<ChildResult>* results, std::string* err) {
  for (int i = 0; i < count; ++i) {
    if (!children.spawn([&body, i](Reporter& out) { body(out, i); }, err)) return false;
  }
  return children.start(o.timeoutMs * 5, err) && children.collect(o.runTimeoutMs, results, err);
}

// Asks for a larger buffer for the server FIFO; the buffer belongs to the
// pipe, so any process that has it open can set it. Returns the size in force.
long serverPipeSize(long wanted) {
  std::string err;
  const Fd fifo = openServerFifo(&err);
  if (!fifo.valid()) {
    std::fprintf(stderr, "qz_load: %s\n", err.c_str());
    std::exit(1);
  }
  if (wanted > 0 && ::fcntl(fifo.get(), F_SETPIPE_SZ, static_cast<int>(wanted)) < 0) {
    std::fprintf(stderr, "qz_load: F_SETPIPE_SZ %ld: %s\n", wanted, std::strerror(errno));
    std::exit(1);
  }
  return ::fcntl(fifo.get(), F_GETPIPE_SZ);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  // A server that goes away shows as a failed write, reported by the child.
  if (!setDisposition(SIGPIPE, SIG_IGN)) {
    std::fprintf(stderr, "qz_load: sigaction: %s\n", std::strerror(errno));
    return 1;
  }
  const long pipeBytes = serverPipeSize(o.pipeBytes);
  const std::string tag = runTag();
  std::string err;
  std::printf("pipe_bytes=%ld", pipeBytes);

  uint64_t zeroReads = 0;
  Children holders(o.hold ? kHoldSeconds : o.runTimeoutMs / 1000 + 10);
  if (o.users > 0) {
    const int procs = std::min(o.userProcesses, o.users);
    std::vector<ChildResult> results;
    const auto body = [&](Reporter& out, int i) {
      const int share = o.users / procs + (i < o.users % procs ? 1 : 0);
      registerUsers(out, o, tag + "-u" + std::to_string(i) + "-", share);
    };
    if (!runChildren(holders, procs, body, o, &results, &err)) {
      std::fprintf(stderr, "\nqz_load: registering users: %s\n", err.c_str());
      return 1;
    }
    if (!o.hold) holders.reap(5000);
    zeroReads += zeroReadsOf(results);
    std::printf(" users=%d register_s=%.4f", o.users, spanSeconds(results));
  }

  if (o.clients > 0) {
    std::vector<ChildResult> results;
    const auto body = [&](Reporter& out, int i) {
      runClient(out, o, tag + "-c" + std::to_string(i));
    };
    Children clients(o.runTimeoutMs / 1000 + 10);
    if (!runChildren(clients, o.clients, body, o, &results, &err)) {
      std::fprintf(stderr, "\nqz_load: %s\n", err.c_str());
      return 1;
    }
    clients.reap(5000);
    zeroReads += zeroReadsOf(results);
    const double span = spanSeconds(results);
    const double total = static_cast<double>(o.clients) * o.requests;
    const char* const modes[] = {"ping", "register", "first", "send", "ignored", "verifica"};
    const char* mode = modes[static_cast<int>(o.mode)];
    std::printf(" mode=%s clients=%d requests=%d rps=%.0f", mode, o.clients, o.requests,
                total / span);
    if (o.mode == Mode::Ping || o.mode == Mode::Register || o.mode == Mode::First) {
      const std::vector<uint32_t> all = sortedSamples(results);
      std::printf(" p50_us=%.2f p99_us=%.2f max_us=%.2f", percentile(all, 50) / 1e3,
                  percentile(all, 99) / 1e3, all.back() / 1e3);
    }
  }
  // Every answer was read whole and checked, and one that did not come in
  // time failed the run; a 0-byte read was recovered by opening again.
  std::printf(" zero_reads=%llu\n", static_cast<unsigned long long>(zeroReads));
  if (o.hold) {
    std::fflush(stdout);
    waitForEndOfInput();
    holders.reap(5000);
  }
  return 0;
}
