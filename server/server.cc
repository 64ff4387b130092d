#include "server/server.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "common/diag.h"
#include "common/visible.h"
#include "server/answer.h"
#include "server/console.h"
#include "server/process.h"
#include "server/wordcheck.h"

volatile sig_atomic_t stopRequested = 0;

namespace {

// Longest name kept, in bytes: the registry's names fit a 100-byte field.
constexpr size_t kMaxNameBytes = 99;

// The descriptor through which wakeServer() writes into the server FIFO.
volatile sig_atomic_t wakeFd = -1;

// Another descriptor of the FIFO that `fifo` holds, with its own flags.
Fd reopen(const Fd& fifo, int flags) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fifo.get());
  return Fd(::open(path, flags | O_CLOEXEC));
}

}  // namespace

void wakeServer() noexcept {
  // An empty record: no command word, so the loop passes over it. When the
  // FIFO is too full to take it, the loop is not asleep and needs no wake-up.
  static const Request empty{};
  const int saved = errno;
  if (wakeFd >= 0) (void)!::write(wakeFd, &empty, sizeof empty);
  errno = saved;
}

Server::~Server() { wakeFd = -1; }

bool Server::openWaits() {
  // Our own descriptor keeps a writer on the FIFO, so neither open waits.
  sleeper_ = reopen(fifo_, O_RDONLY);
  waker_ = reopen(fifo_, O_WRONLY | O_NONBLOCK);
  if (!sleeper_.valid() || !waker_.valid()) return false;
  wakeFd = waker_.get();
  return true;
}

void Server::run() {
  if (!openWaits()) {
    diag("cannot open %s again to wait on it: %s", SERVER_FIFO, std::strerror(errno));
    onShutdown();
    return;
  }
  size_t got = 0;
  while (!shuttingDown_) {
    if (!nextRequest(&got)) {
      onShutdown();
      break;
    }
    std::string why;
    if (const auto request = parseRequest(request_, got, &why)) {
      handle(*request);
    } else {
      diag("ignored a request: %s", why.c_str());
    }
  }
}

// Reads the next request. While requests are queued they are read back to
// back from the non-blocking descriptor and the console output is written in
// batches; only when none is left is the output flushed and the loop put to
// sleep, in a read of the blocking descriptor, until a request comes or a
// stop signal's handler writes its empty record (wakeServer). Sleeping in
// the read itself, rather than in poll and then a read, saves a system call
// and a wake-up on every request that finds the server idle. Returns false
// on a stop.
bool Server::nextRequest(size_t* got) {
  bool idle = false;
  for (;;) {
    if (stopRequested) return false;
    const ssize_t n = ::read(idle ? sleeper_.get() : fifo_.get(), &request_, sizeof request_);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      if (*got == sizeof request_) realign(got);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      diag("read %s: %s", SERVER_FIFO, std::strerror(errno));
      return false;
    }
    flushConsole();
    idle = true;
  }
}

// Records are written whole, so the stream of them only shifts when some
// writer wrote a piece of another size. The stray bytes are dropped and the
// rest of the record they hid, already in the FIFO, is read after them;
// without this one odd write would spoil every request behind it. A start
// that was seen only in part, at the very end of the read, is looked at
// again once the bytes after it are in: the stray bytes may have ended with
// something like it just before the real record.
void Server::realign(size_t* got) {
  char* const buf = reinterpret_cast<char*>(&request_);
  while (*got == sizeof request_) {
    const size_t stray = strayPrefixLength(buf, sizeof request_);
    if (stray == 0) return;
    std::memmove(buf, buf + stray, sizeof request_ - stray);
    const ssize_t more = readSome(fifo_.get(), buf + sizeof request_ - stray, stray);
    diag("dropped %zu stray bytes before a request", stray);
    *got = sizeof request_ - stray + (more > 0 ? static_cast<size_t>(more) : 0);
  }
}

void Server::handle(const Incoming& request) {
  switch (request.command) {
    case Command::Shutdown:
      onShutdown();
      break;
    case Command::Send:
      onSend(request);
      break;
    case Command::Register:
      onRegister(request);
      break;
    case Command::Ping:
      onPing(request);
      break;
    case Command::List:
      onList();
      break;
    case Command::Leaving:
      onLeaving(request);
      break;
    case Command::Verifica:
      runWordCheck(request.text, request.rawText);
      break;
    case Command::Unknown:
      break;
  }
}

void Server::onRegister(const Incoming& request) {
  // The client sends the name with the newline that ended its line.
  std::string_view name = request.text;
  if (!name.empty()) name.remove_suffix(1);
  const std::string fifo = visible(request.fifo);
  if (name.size() > kMaxNameBytes) {
    diag("refused register from %s: a name of %zu bytes (at most %zu)", fifo.c_str(), name.size(),
         kMaxNameBytes);
    return;
  }
  if (request.pid <= 0 || parseClientFifoName(request.fifo) != request.pid) {
    diag("refused register from %s: pid %d does not own that FIFO", fifo.c_str(), request.pid);
    return;
  }
  // The shut-down signal would end the server before it removed its FIFO.
  if (request.pid == self_) {
    diag("refused register from %s: pid %d is the server itself", fifo.c_str(), request.pid);
    return;
  }
  const auto startTime = processStartTime(request.pid);
  if (!startTime) {
    diag("refused register from %s: no process %d", fifo.c_str(), request.pid);
    return;
  }
  std::memset(&reply_, 0, sizeof reply_);
  if (registry_.verifyUserName(name)) {
    reply_.status = REG_NAME_TAKEN;
  } else {
    std::printf("[SERVER] Novo utilizador adicionado!\n");
    registry_.addUser(name, request.pid, request.fifo, *startTime);
    reply_.status = REG_ADDED;
  }
  answer(request.fifo);
}

void Server::onPing(const Incoming& request) {
  if (!parseClientFifoName(request.fifo)) {
    diag("ignored ping from %s: not a client FIFO name", visible(request.fifo).c_str());
    return;
  }
  const std::string_view name = registry_.getUsernameFromfifo(request.fifo);
  std::memset(&reply_, 0, sizeof reply_);
  std::snprintf(reply_.message, sizeof reply_.message, "[SV] Olá %.*s (%.*s)\n",
                static_cast<int>(name.size()), name.data(), static_cast<int>(request.fifo.size()),
                request.fifo.data());
  std::printf("[SERVER] A responder ao Cliente %.*s", static_cast<int>(request.fifo.size()),
              request.fifo.data());
  answer(request.fifo);
}

void Server::onList() {
  std::printf("[SERVER] A listar %d clientes...\n", registry_.userCount());
  listusers(registry_);
}

void Server::onSend(const Incoming& request) {
  std::printf("funciona!\n%s\n", visible(request.text).c_str());
}

void Server::onLeaving(const Incoming& request) {
  std::printf("[SERVER] Cliente desligado...\n");
  if (!registry_.removeUser(request.fifo)) {
    diag("leaving from %s: no user has that FIFO", visible(request.fifo).c_str());
  }
  std::printf("[SERVER] Cliente removido!\n");
}

void Server::onShutdown() {
  std::printf("[SERVER] O servidor vai desligar\n");
  desligarClientes(registry_);
  shuttingDown_ = true;
}

void Server::answer(std::string_view fifo) {
  std::string why;
  if (!sendReply(fifo, reply_, &why) && !why.empty()) {
    diag("dropped the answer to %s: %s", visible(fifo).c_str(), why.c_str());
  }
}

void listusers(const Registry& registry) {
  registry.forEachUser([](const User& user) {
    std::printf("Nome: %s, Fifo: %s\n", visible(user.username).c_str(), visible(user.fifo).c_str());
  });
}

void desligarClientes(const Registry& registry) {
  // Each process is looked at once, however many names it registered: a
  // process is its pid together with its start time, so an entry left by an
  // ended process neither repeats the check nor keeps a later process with
  // the same pid from its signal.
  std::set<std::pair<int32_t, uint64_t>> seen;
  registry.forEachUser([&](const User& user) {
    if (!seen.emplace(user.pid, user.startTime).second) return;
    switch (signalIfSame(user.pid, user.startTime, SIGUSR1)) {
      case Signalled::Yes:
      case Signalled::Ended:  // as the client that sent "shutdown" often has
        break;
      case Signalled::Replaced:
        diag("did not signal pid %d: it now names another process", user.pid);
        break;
      case Signalled::Failed:
        diag("did not signal pid %d: %s", user.pid, std::strerror(errno));
        break;
    }
  });
}
