/*
 * Runs the server in a child of the test, hands it hand-made records and observes it from outside
 * through its terminal, its FIFO and /proc. A LimitedServer comes first, as its constructor waits
 * for the start line; records from makeRequest then go in through a client, and syncWith marks the
 * point where they have been handled. The lookups in /proc give false, an empty list or nullopt
 * when the process's entry cannot be opened, so the caller has to judge that result.
 */
#include "tests/support/server_support.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "common/diag.h"
#include "server/run.h"

LimitedServer::LimitedServer(const Limits& limits, std::function<void()> before)
    : PtyProcess({"server"}, Options{.run = [limits, before = std::move(before)] {
                   setDiagProgram("server");
                   if (before) before();
                   return runServer(limits);
                 }}) {
  // A constructor cannot use ASSERT_*, so a failed start is recorded and the test body still goes
  // on.
  if (!waitForOutput("[SERVER] Servidor Iniciado!")) {
    ADD_FAILURE() << "the server did not start; output: " << output() << " errors: " << errors();
  }
}

Request makeRequest(std::string_view fifo, int32_t pid, std::string_view command,
                    std::string_view text) {
  // Zeroing the whole record first leaves NULs after each shorter text.
  Request r{};
  EXPECT_TRUE(putField(r.fifo, fifo)) << "fifo too long for its field";
  r.pid = pid;
  EXPECT_TRUE(putField(r.command, command)) << "command too long for its field";
  EXPECT_TRUE(putField(r.text, text)) << "text too long for its field";
  return r;
}

void syncWith(RawClient& client, std::chrono::milliseconds timeout) {
  const auto reply = client.ask(CMD_PING, {}, timeout);
  ASSERT_TRUE(reply) << "no answer to ping from " << client.fifo();
  // The length counts bytes: "á" takes two in UTF-8, which makes the greeting 10.
  EXPECT_EQ(std::string_view(reply->message).substr(0, 10), "[SV] Olá ");
}

void stopServer(PtyProcess& server) {
  server.signal(SIGSTOP);
  const std::string stat = "/proc/" + std::to_string(server.pid()) + "/stat";
  EXPECT_TRUE(waitUntil([&] {
    // The state follows the name, which is in parentheses and may hold any byte.
    const auto text = readFile(stat);
    // Searching from the right passes over a ") " inside the name: in "7 (a) b) T 1" the match is
    // at 7 and the state at 9.
    const size_t end = text ? text->rfind(") ") : std::string::npos;
    return end != std::string::npos && text->compare(end + 2, 1, "T") == 0;
  })) << "the server did not stop";
}

size_t queuedInServerFifo() {
  // With O_NONBLOCK, opening for writing fails at once when nobody reads the FIFO, where it would
  // otherwise block.
  const Fd fd(::open(SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  int queued = 0;
  if (!fd.valid() || ::ioctl(fd.get(), FIONREAD, &queued) != 0) return 0;
  return static_cast<size_t>(queued);
}

FifoReader::FifoReader(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
  if (!fd_.valid()) ADD_FAILURE() << "open(" << path << "): " << std::strerror(errno);
}

void FifoReader::close() { fd_.reset(); }

std::string FifoReader::drain() {
  std::string out;
  (void)drainInto(fd_, &out);  // whether a writer is left does not matter here
  return out;
}

FileState fileState(const std::string& path) {
  FileState state;
  struct stat st = {};
  // A missing path keeps the default state, so two snapshots of it compare equal.
  if (::lstat(path.c_str(), &st) != 0) return state;
  state.exists = true;
  state.mode = st.st_mode;
  state.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (S_ISREG(st.st_mode)) {
    state.content = readFile(path).value_or("<unreadable>");
  } else if (S_ISLNK(st.st_mode)) {
    char target[4096];
    // readlink adds no NUL, so the target's length comes from n; a failure leaves the content
    // empty.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    state.content.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return state;
}

std::optional<uint64_t> ignoredSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The mask is hexadecimal: with SIGPIPE (13) alone ignored, bit 12 is set and the result is
    // 0x1000.
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return std::nullopt;
}

bool holdsOpen(pid_t pid, const std::string& path) {
  struct stat file = {};
  if (::stat(path.c_str(), &file) != 0) return false;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    struct stat st = {};
    // stat follows the /proc link to the open file, so device and inode match whatever path it was
    // opened by; a descriptor closed meanwhile is passed over.
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.st_dev &&
        st.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  std::ifstream children(task + "/children");
  std::vector<pid_t> found;
  for (pid_t child = 0; children >> child;) found.push_back(child);
  return found;
}
