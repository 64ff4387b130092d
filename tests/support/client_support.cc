/*
 * Drives real clients through their pseudo-terminals and plays the server's part through FIFOs in
 * the current directory, where the caller must already be. Terminal output only grows, so a step
 * notes its length before typing and searches from there, which keeps an old prompt from passing
 * for a new one. FIFOs are opened non-blocking and waits have deadlines, so a silent peer gives a
 * failed result, not a hang.
 */
#include "tests/support/client_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/client.h"

namespace {
std::vector<std::string> withArguments(std::vector<std::string> argv,
                                       const std::vector<std::string>& arguments) {
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}
}  // namespace

// The base constructor forks, so the client is already running once the object exists; registering
// is a separate step.
ClientProcess::ClientProcess(Options options, const std::vector<std::string>& arguments)
    : PtyProcess(withArguments({QZ_CLIENT_BIN}, arguments), std::move(options)) {}

ClientProcess ClientProcess::after(const std::string& shellCommand, Options options) {
  // With &&, a failing command ends the shell and the client never starts.
  return under(shellCommand + " && exec \"$0\"", std::move(options));
}

// Unless the script execs the client, fifo() and greeting() are built from the shell's pid and do
// not match the client's FIFO.
ClientProcess ClientProcess::under(const std::string& script, Options options) {
  // "$0" is the client program, passed as the script's first operand.
  return ClientProcess({"/bin/sh", "-c", script, QZ_CLIENT_BIN}, std::move(options));
}

std::string ClientProcess::greeting(std::string_view name) const {
  // For pid 412 and "ana" this gives "[SV] Olá ana (QZcliente_412)" and a newline.
  return "[SV] Olá " + std::string(name) + " (" + fifo() + ")\n";
}

::testing::AssertionResult ClientProcess::registerAs(std::string_view name, size_t from) {
  if (!waitForOutput(kNamePrompt, 5s, from)) {
    return ::testing::AssertionFailure() << "no name prompt; output: " << output();
  }
  const size_t before = output().size();
  typeLine(name);
  // The prompt is part of the needle: if the wait ended at the message alone, the "> " after it
  // could pass for the answer to the next command().
  if (!waitForOutput(std::string(kRegistered) + "> ", 5s, before)) {
    return ::testing::AssertionFailure()
           << "not registered as '" << name << "'; output: " << output();
  }
  return ::testing::AssertionSuccess();
}

std::string ClientProcess::command(std::string_view line) {
  const size_t before = output().size();
  typeLine(line);
  if (!waitForOutput("> ", 5s, before)) {
    ADD_FAILURE() << "no prompt after '" << line << "'; output: " << output().substr(before);
  }
  return output().substr(before);
}

std::function<int()> clientWith(ClientLimits limits) {
  // The limits are captured by value because the function runs later, in the forked child, where
  // its result becomes the exit status.
  return [limits] { return runClient({.edit = true, .limits = limits}); };
}

bool waitReading(const std::vector<PtyProcess*>& readers, const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (PtyProcess* reader : readers) (void)reader->output();  // only the reading matters here
    if (condition()) return true;
    // The condition may have come true since the check above, so it gets a last look at the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<int> waitExitReading(PtyProcess& process, const std::vector<PtyProcess*>& readers,
                                   std::chrono::milliseconds timeout) {
  // running() reaps the process but does not read its terminal: a process that may print a lot
  // belongs in `readers` too.
  const auto ended = [&] { return !process.running(); };
  (void)waitReading(readers, ended, timeout);  // waitExit tells
  return process.waitExit(0ms);
}

FakeServer::FakeServer() {
  if (::mkfifo(SERVER_FIFO, 0600) != 0) {
    ADD_FAILURE() << "mkfifo " << SERVER_FIFO << ": " << std::strerror(errno);
    return;
  }
  // Read and write, so that the FIFO never reads as ended between clients.
  fifo_.reset(::open(SERVER_FIFO, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fifo_.valid()) ADD_FAILURE() << "open " << SERVER_FIFO << ": " << std::strerror(errno);
}

FakeServer::~FakeServer() {
  fifo_.reset();
  // A name already gone counts as a failure, so a test leaves the removal to this destructor.
  if (::unlink(SERVER_FIFO) != 0)
    ADD_FAILURE() << "unlink " << SERVER_FIFO << ": " << std::strerror(errno);
}

std::optional<Request> FakeServer::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Request request;
  auto* bytes = reinterpret_cast<unsigned char*>(&request);
  size_t got = 0;
  while (got < sizeof request) {
    // Asks only for the bytes still missing, so a request queued behind this one stays in the FIFO
    // for the next call.
    const ssize_t n = readSome(fifo_.get(), bytes + got, sizeof request - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) {
      ADD_FAILURE() << "read " << SERVER_FIFO << ": " << std::strerror(errno);
      return std::nullopt;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked after a read, so even a zero timeout takes a request that is already there. Part of
    // a request read by then is dropped.
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{fifo_.get(), POLLIN, 0};
    (void)::poll(&wait, 1, static_cast<int>(left.count()));  // the read above tells what came
  }
  return request;
}

::testing::AssertionResult FakeServer::answer(const Request& request, const Reply& reply,
                                              size_t bytes) {
  const std::string fifo(boundedField(request.fifo));
  // Without a reader this open fails at once with ENXIO instead of blocking, so a client that is
  // not waiting shows as a failed assertion.
  const Fd out(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!out.valid()) {
    return ::testing::AssertionFailure() << "open " << fifo << ": " << std::strerror(errno);
  }
  // `bytes` must not exceed sizeof(Reply); a smaller count makes an answer cut short. The client
  // sees the end of file when `out` closes on return.
  if (!writeRecord(out.get(), &reply, bytes)) {
    return ::testing::AssertionFailure() << "write " << fifo << ": " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

Reply makeReply(int32_t status, std::string_view message) {
  Reply reply{};
  reply.status = status;
  putField(reply.message, message);
  return reply;
}

std::optional<int> unreadInput(pid_t pid) {
  const std::string input = "/proc/" + std::to_string(pid) + "/fd/0";
  // O_NOCTTY keeps the client's terminal from becoming the test's own controlling terminal.
  const Fd fd(::open(input.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // Bytes just typed wait in the terminal's own buffer until a kernel worker
  // hands them to the line discipline, which is all that FIONREAD counts: a
  // poll hands them over first, so that they are not taken for read.
  pollfd terminal{fd.get(), POLLIN, 0};
  (void)::poll(&terminal, 1, 0);
  int unread = 0;
  if (::ioctl(fd.get(), FIONREAD, &unread) != 0) return std::nullopt;
  return unread;
}

std::vector<std::string> qzFiles() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("QZ", 0) == 0) names.push_back(name);
  }
  if (error) ADD_FAILURE() << "listing the directory: " << error.message();
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

::testing::AssertionResult servesAClient(PtyProcess& server) {
  ClientProcess probe;
  // Taken before the probe starts, so that an earlier client's removal line does not count as the
  // probe's.
  const size_t from = server.output().size();
  if (auto registered = probe.registerAs("probe"); !registered) return registered;
  const std::string answer = probe.command("ping");
  if (answer != probe.greeting("probe") + "> ") {
    return ::testing::AssertionFailure() << "ping answered with: " << answer;
  }
  probe.typeLine("sair");
  const auto status = probe.waitExit();
  // An empty status also differs from 0, so a probe that was killed or never ended fails here too.
  if (status != 0) {
    return ::testing::AssertionFailure()
           << "probe client ended with " << (status ? std::to_string(*status) : "no status")
           << "; output: " << probe.output();
  }
  if (!server.waitForOutput("[SERVER] Cliente removido!\n", 5s, from)) {
    return ::testing::AssertionFailure()
           << "server did not drop the probe; output: " << server.output().substr(from);
  }
  struct stat st = {};
  if (::lstat(probe.fifo().c_str(), &st) == 0) {
    return ::testing::AssertionFailure() << probe.fifo() << " left behind";
  }
  return ::testing::AssertionSuccess();
}

void writeStubChecker(std::string_view body) {
  writeFile("verificador", "#!/bin/sh\n" + std::string(body) + "\n", 0700);
}

std::string sleepingChecker(bool deaf) {
  // The order matters: the pid file appears only after the word is read and the trap is set, and
  // mv puts it in place whole. An ignored signal stays ignored across exec, and $$ remains the pid
  // of the sleep.
  return std::string("cat > /dev/null\n") + (deaf ? "trap '' TERM\n" : "") +
         "echo $$ > pid.tmp && mv pid.tmp pid\nexec sleep 30";
}

pid_t checkerPid() {
  // Callers must check for 0 before signalling: to kill, 0 means the caller's own process group.
  if (!waitUntil([] { return exists("pid"); })) return 0;
  return static_cast<pid_t>(std::stol(readFile("pid").value_or("0")));
}

bool processGone(pid_t pid) {
  // Signal 0 only probes. A zombie still counts as existing, so this turns true only after the
  // reap.
  return waitUntil([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}
