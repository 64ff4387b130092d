#include "server/server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/diag.h"
#include "common/visible.h"
#include "server/answer.h"
#include "server/ended.h"
#include "server/events.h"
#include "server/process.h"
#include "server/wordcheck.h"

namespace {

// Every checker that the server starts gets a copy of the whole descriptor
// table, so each pidfd held makes every word check a little slower.
constexpr size_t kMostHeldPidfds = 64;
// What the limit must leave besides the pidfds held, for the FIFOs, the
// answers, the word check and the looks at processes.
constexpr rlim_t kSpareDescriptors = 64;

// What a register takes at once: the registering process's pidfd, its FIFO,
// a watch on it, and a look at its descriptors (or, while a reader is waited
// for, the FIFO opened twice).
constexpr int kRegisterDescriptors = 4;

size_t pidfdsToHold() {
  struct rlimit limit = {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= kSpareDescriptors) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return kMostHeldPidfds;
  return std::min(kMostHeldPidfds, static_cast<size_t>(limit.rlim_cur - kSpareDescriptors));
}

// Why the users of a process were freed, from what a look at its pid found.
const char* whyGone(Look look) {
  switch (look) {
    case Look::Replaced:
      return "its pid now names another process";
    case Look::Thread:
      return "its pid now names a thread";
    case Look::Ended:
    case Look::Process:
    case Look::Failed:
      break;
  }
  return "its process has ended";
}

// The client that sent `request`, when its pid owns its FIFO name. Any other
// may not come from the FIFO's owner, whom an answer would reach and whose
// users a leaving would remove: nothing is done for it, with a line that
// opens with `ignored` ("ignored ping").
const ClientFifo* senderOf(const Incoming& request, const char* ignored) {
  if (!request.client) {
    diag("%s from %s: not a client FIFO name", ignored, visible(request.fifo).c_str());
    return nullptr;
  }
  if (request.client->pid != request.pid) {
    diag("%s from %s: pid %d does not own that FIFO", ignored, request.client->name.data(),
         request.pid);
    return nullptr;
  }
  return &*request.client;
}

// Asked for no time, which would make the kernel stamp the FIFO's next write
// finely and write its inode back (bench/README.md has what that costs).
bool identify(const Fd& fd, FifoFile* file) {
  struct statx st = {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_INO | STATX_UID, &st) != 0) return false;
  *file = FifoFile{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, st.stx_uid};
  return true;
}

bool stands(const char* name) {
  struct stat st = {};
  return ::lstat(name, &st) == 0;
}

std::string procPath(const Fd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

}  // namespace

Server::Server(Fd fifo, const Limits& limits)
    : limits_(limits), pidfdsToHold_(pidfdsToHold()), fifo_(std::move(fifo)) {}

Server::~Server() { setIdleWaker(-1); }

// Our own descriptor keeps a writer on the FIFO, so the open does not wait.
bool Server::openWaits() {
  sleeper_.reset(::open(procPath(fifo_).c_str(), O_RDONLY | O_CLOEXEC));
  if (!sleeper_.valid()) return false;
  setIdleWaker(fifo_.get());
  return true;
}

// Each descriptor opened takes the lowest number free: the dups that fail
// are those that the limit lacks.
std::optional<rlim_t> Server::descriptorsShort(int later) {
  struct rlimit limit = {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;  // not for getrlimit to decide
  rlim_t missing = 0;
  if (!answers_.reserve()) ++missing;
  std::vector<Fd> probes;
  for (int i = 0; i < kRegisterDescriptors + later; ++i) {
    probes.emplace_back(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!probes.back().valid()) ++missing;
  }
  if (missing == 0) return std::nullopt;
  return limit.rlim_cur + missing;
}

LoopEnd Server::run() {
  while (!shuttingDown_) {
    const Request* record = nextRecord();
    if (record == nullptr && terminationRequested()) {
      shutDown();
      return LoopEnd::ShutDown;
    }
    if (record == nullptr) return LoopEnd::ReadFailed;
    // Memory that runs out costs the request being handled, never the server.
    try {
      std::string why;
      if (const auto request = parseRequest(*record, &why)) {
        handle(*request);
      } else {
        diag("ignored a request: %s", why.c_str());
      }
    } catch (const std::bad_alloc&) {
      diag("out of memory: a request was not acted on in full");
    }
  }
  if (const size_t left = window_.bytesInHand(); left > 0) {
    diag("shutting down: %zu bytes read behind the shutdown (%zu requests) are not acted on", left,
         (left + sizeof(Request) - 1) / sizeof(Request));
  }
  return LoopEnd::ShutDown;
}

const Request* Server::nextRecord() {
  for (;;) {
    if (terminationRequested()) return nullptr;
    const Step step = window_.next();
    switch (step.frame) {
      case Frame::Record:
        if (step.dropped > 0) diag("dropped %zu stray bytes before a request", step.dropped);
        return step.record;
      case Frame::Piece:
        diag("ignored %zu bytes: less than a request of %zu, and nothing completes them",
             step.pieceBytes, sizeof(Request));
        break;
      case Frame::NeedMore:
        if (!readMore()) return nullptr;
        break;
    }
  }
}

// While requests are queued they are read many at a time, without waiting,
// and the console goes out in batches; once none is left, the loop waits
// in readWhenIdle. A read of a single request that did not fill the window
// found the FIFO empty, and an answered request keeps its sender waiting
// on us, so the loop waits at once; after more, it looks first.
bool Server::readMore() {
  bool idle = !window_.holdsBytes() && !window_.mayHoldMore() && lastRead_ <= sizeof(Request);
  for (;;) {
    if (terminationRequested()) return false;
    const std::span<char> room = window_.space();
    const ssize_t n =
        idle ? readWhenIdle(sleeper_.get(), room) : ::read(fifo_.get(), room.data(), room.size());
    if (n > 0) {
      lastRead_ = static_cast<size_t>(n);
      window_.filled(lastRead_);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      diag("read %s: %s", SERVER_FIFO, std::strerror(errno));
      return false;
    }
    if (window_.holdsBytes()) {
      window_.filled(0);  // the rest of what is in hand is not coming
      return true;
    }
    idle = true;
  }
}

const Server::Command Server::kCommands[] = {
    {CMD_REGISTER, &Server::onRegister}, {CMD_PING, &Server::onPing},
    {CMD_LIST, &Server::onList},         {CMD_SEND, &Server::onSend},
    {CMD_VERIFICA, &Server::onVerifica}, {CMD_LEAVING, &Server::onLeaving},
    {CMD_SHUTDOWN, &Server::onShutdown},
};

void Server::handle(const Incoming& request) {
  const auto command = std::ranges::find(kCommands, request.command, &Command::word);
  if (command != std::end(kCommands)) (this->*command->handle)(request);
}

void Server::onRegister(const Incoming& request) {
  const ClientFifo* sender = senderOf(request, "refused register");
  if (sender == nullptr) return;
  const ClientFifo& from = *sender;
  // The client sends the name with the newline that ended its line.
  std::string_view name = request.text;
  if (!name.empty()) name.remove_suffix(1);
  if (name.size() > kNameBytesServerTakes) {
    return refuseRegister(from, nullptr, "a name of %zu bytes (at most %zu)", name.size(),
                          kNameBytesServerTakes);
  }
  // The shut-down signal would end the server before it removed its FIFO.
  if (from.pid == self_) {
    return refuseRegister(from, nullptr, "pid %d is the server itself", from.pid);
  }
  try {
    registerName(name, from);
  } catch (const std::bad_alloc&) {
    refuseRegister(from, nullptr, "out of memory");
  }
}

void Server::registerName(std::string_view name, const ClientFifo& from) {
  ProcessMark process;
  Fd pidfd;
  bool known = false;
  if (!admit(from, &process, &pidfd, &known)) return;
  if (!takeName(name, from)) {
    Reply reply{};
    reply.status = REG_NAME_TAKEN;
    return answer(from, reply);
  }
  Fd fifo;
  if (!openForAnswer(from, pidfd, &fifo)) return;
  // Only the first register of a FIFO records its file.
  const bool recorded = registry_.fileOf(from.name).has_value();
  FifoFile file;
  if ((!known || !recorded) && !identify(fifo, &file)) {
    return refuseRegister(from, &fifo, "statx %s: %s", from.name.data(), std::strerror(errno));
  }
  // Only a process that holds its FIFO is ever signalled for a name; one
  // with users did when its first one was added.
  if (!known && !heldByItsProcess(from, pidfd, fifo, file)) return;
  add(name, from, process, std::move(pidfd), fifo, recorded ? nullptr : &file);
}

bool Server::admit(const ClientFifo& from, ProcessMark* process, Fd* pidfd, bool* known) {
  Look look = lookAgainAtUsersOf(from, process, pidfd, known);
  if (look != Look::Process && look != Look::Failed) look = lookAt(from.pid, process, pidfd);
  switch (look) {
    case Look::Process:
      break;
    case Look::Ended:
    case Look::Replaced:
      // No reader will come for an answer: none is tried.
      diag("refused register from %s: no process %d", from.name.data(), from.pid);
      return false;
    case Look::Thread:
      refuseRegister(from, nullptr, "pid %d names a thread, not a process", from.pid);
      return false;
    case Look::Failed:
      refuseRegister(from, nullptr, "cannot check process %d: %s", from.pid, std::strerror(errno));
      return false;
  }
  if (process->uid != uid_) {
    refuseRegister(from, nullptr, "process %d runs as uid %u, not as the server's uid %u", from.pid,
                   process->uid, static_cast<unsigned>(uid_));
    return false;
  }
  return true;
}

Look Server::lookAgainAtUsersOf(const ClientFifo& from, ProcessMark* process, Fd* pidfd,
                                bool* known) {
  const auto registered = registry_.processOf(from.name);
  if (!registered) return Look::Ended;
  uint32_t uid = 0;
  const Look look = lookAgain(registered->process, registered->pidfd, &uid, pidfd);
  if (look == Look::Process) {
    *process = registered->process;
    process->uid = uid;
    *known = true;
  } else if (look != Look::Failed) {
    // The FIFO's name is the newcomer's now, and so is what stands there.
    const size_t freed = registry_.removeFifo(from.name);
    diag("freed %zu %s of %s: %s", freed, freed == 1 ? "name" : "names", from.name.data(),
         whyGone(look));
  }
  return look;
}

bool Server::takeName(std::string_view name, const ClientFifo& from) {
  const auto holder = registry_.userNamed(name);
  if (!holder) return true;
  // Users of the newcomer's own FIFO are of its process, which admit found running.
  if (holder->fifo == from.name) return false;
  const std::string fifo(holder->fifo);  // the holder's views go with it
  const int32_t pid = holder->process.pid;
  const auto registered = registry_.processOf(fifo);
  uint32_t uid = 0;
  Fd opened;
  const Look look = lookAgain(registered->process, registered->pidfd, &uid, &opened);
  if (look == Look::Process) return false;
  if (look == Look::Failed) {
    diag("the name %s stays taken: cannot check process %d, which holds it: %s",
         visible(name).c_str(), pid, std::strerror(errno));
    return false;
  }
  // A client that ended by its own code has removed its FIFO, and its
  // "leaving" may wait behind this request: only one that left its FIFO
  // behind ended without a word.
  const Freed freed = freeEndedFifo(registry_, fifo, uid_);
  if (freed.unannounced > 0) {
    diag("freed %zu %s of %s, for the name %s: %s", freed.names,
         freed.names == 1 ? "name" : "names", fifo.c_str(), visible(name).c_str(), whyGone(look));
  }
  return true;
}

// The wait for a reader watches the process's own pidfd, or the one that
// the registry holds for it.
bool Server::openForAnswer(const ClientFifo& from, const Fd& pidfd, Fd* fifo) {
  const Fd* watched = &pidfd;
  if (!pidfd.valid()) {
    if (const auto registered = registry_.processOf(from.name)) watched = &registered->pidfd;
  }
  Drop drop;
  switch (answers_.open(from, fifo, &drop, watched)) {
    case Delivery::Opened:
      return true;
    case Delivery::Dropped:
      sayDropped(from, drop);
      return false;
    case Delivery::Sent:  // not from open()
    case Delivery::Gone:
    case Delivery::Unread:
      break;
  }
  return false;
}

bool Server::heldByItsProcess(const ClientFifo& from, const Fd& pidfd, const Fd& fifo,
                              const FifoFile& file) {
  switch (awaitHolding(from, pidfd, fifo, file)) {
    case Holding::Yes:
      return true;
    case Holding::No:
      refuseRegister(from, &fifo, "process %d does not hold %s open; not registered", from.pid,
                     from.name.data());
      break;
    case Holding::Ended:
      refuseRegister(from, &fifo, "process %d has ended", from.pid);
      break;
    case Holding::Failed:
      refuseRegister(from, &fifo, "cannot look at the descriptors of process %d: %s", from.pid,
                     std::strerror(errno));
      break;
  }
  return false;
}

// A reader's descriptor shows in /proc only once its open returns, a moment
// after the open that let the server's through. While the process may be in
// that open (it runs, or waits to run), it is looked at again after each
// open of the FIFO, and at the bound, which covers an open that came just
// before the watch.
Holding Server::awaitHolding(const ClientFifo& from, const Fd& pidfd, const Fd& fifo,
                             const FifoFile& file) {
  const auto look = [&] { return holdsFile(from.pid, pidfd, file.device, file.inode); };
  Holding holding = look();
  if (holding != Holding::No) return holding;
  if (!mayBeOpening(from.pid)) return look();     // its open may have returned since
  FifoWatch watch(procPath(fifo).c_str(), true);  // without it, only the bound wakes the wait
  const auto deadline = Clock::now() + limits_.answer;
  for (holding = look(); holding == Holding::No && !terminationRequested(); holding = look()) {
    if (!mayBeOpening(from.pid)) return look();
    pollfd fds[] = {{watch.fd(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    const Woken woken = awaitAny(fds, deadline);
    if (woken == Woken::TimedOut || woken == Woken::Failed || fds[1].revents != 0) return look();
    (void)watch.take();  // whatever woke it, the look tells
  }
  return holding;
}

// A pidfd held for a registered process makes its next check one system
// call; as many are held as pidfdsToHold_ allows. The file recorded is the
// one that the server may remove once the client has ended without doing so.
void Server::add(std::string_view name, const ClientFifo& from, const ProcessMark& process,
                 Fd pidfd, const Fd& fifo, const FifoFile* file) {
  if (pidfd.valid() && registry_.heldPidfds() >= pidfdsToHold_) pidfd.reset();
  bool added = false;
  try {
    added = registry_.addUser(name, from.name, process, std::move(pidfd));
  } catch (const std::bad_alloc&) {
    return refuseRegister(from, &fifo, "out of memory: the name cannot be stored");
  }
  if (!added) return refuseRegister(from, &fifo, "the registry does not take the name");
  std::printf("[SERVER] Novo utilizador adicionado!\n");
  if (file != nullptr) registry_.recordFile(from.name, *file);
  Reply reply{};
  reply.status = REG_ADDED;
  Drop drop;
  if (Answers::write(fifo, reply, &drop) != Delivery::Sent) sayDropped(from, drop);
}

void Server::refuseRegister(const ClientFifo& from, const Fd* opened, const char* format, ...) {
  char why[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(why, sizeof why, format, args);
  va_end(args);
  diag("refused register from %s: %s", from.name.data(), why);
  Reply reply{};
  reply.status = REG_REFUSED;
  Drop drop;
  const Delivery delivery =
      opened != nullptr ? Answers::write(*opened, reply, &drop) : answers_.send(from, reply, &drop);
  if (delivery == Delivery::Dropped) sayDropped(from, drop);
}

void Server::onPing(const Incoming& request) {
  const ClientFifo* sender = senderOf(request, "ignored ping");
  if (sender == nullptr) return;
  const ClientFifo& from = *sender;
  const std::string_view name = registry_.getUsernameFromfifo(from.name).value_or("-ERROR");
  // Put together from the pieces, without parsing a printf format on every
  // ping (bench/README.md has what that saves).
  Reply reply{};
  std::string_view parts[] = {"[SV] Olá ", name, " (", from.name, ")\n"};
  char* out = reply.message;
  for (const std::string_view part : parts) {
    const size_t room = static_cast<size_t>(std::end(reply.message) - 1 - out);
    out = std::copy_n(part.data(), std::min(part.size(), room), out);
  }
  std::fputs("[SERVER] A responder ao Cliente ", stdout);
  std::fwrite(from.name.data(), 1, from.name.size(), stdout);
  answer(from, reply);
}

void Server::onList(const Incoming&) {
  // Said only of the clients that ended without a word, not of those whose
  // "leaving" waits behind this request.
  if (const Freed freed = freeEndedClients(registry_, uid_); freed.unannounced > 0) {
    diag("freed %zu %s of clients that ended without leaving, before the list", freed.unannounced,
         freed.unannounced == 1 ? "name" : "names");
  }
  std::printf("[SERVER] A listar %d clientes...\n", registry_.userCount());
  listusers(registry_);
}

void Server::onSend(const Incoming& request) {
  std::printf("funciona!\n%s\n", visible(request.text).c_str());
}

void Server::onVerifica(const Incoming& request) {
  runWordCheck(request.text, request.rawText, limits_);
}

void Server::onLeaving(const Incoming& request) {
  const ClientFifo* sender = senderOf(request, "ignored leaving");
  if (sender == nullptr) return;
  std::printf("[SERVER] Cliente desligado...\n");
  // A client whose end the server saw has had its names freed already;
  // having removed its FIFO, it left as it should.
  if (!registry_.removeUser(sender->name) && stands(sender->name.data())) {
    diag("leaving from %s: no user has that FIFO", sender->name.data());
  }
  std::printf("[SERVER] Cliente removido!\n");
}

void Server::onShutdown(const Incoming&) { shutDown(); }

void Server::shutDown() {
  std::printf("[SERVER] O servidor vai desligar\n");
  shuttingDown_ = true;
}

void Server::signalClients() { desligarClientes(registry_, uid_); }

void Server::answer(const ClientFifo& to, const Reply& reply) {
  Drop drop;
  if (answers_.send(to, reply, &drop) == Delivery::Dropped) sayDropped(to, drop);
}

void listusers(const Registry& registry) {
  registry.forEachUser([](const User& user) {
    std::printf("Nome: %s, Fifo: %s\n", visible(user.username).c_str(), visible(user.fifo).c_str());
  });
}

void desligarClientes(const Registry& registry, uid_t owner) {
  registry.forEachProcess([&](const Registry::Registered& registered) {
    const ProcessMark& process = registered.process;
    uint32_t uid = 0;
    const Signalled signalled = signalIfSame(process, registered.pidfd, SIGUSR1, &uid);
    if (signalled == Signalled::Ended || signalled == Signalled::Replaced ||
        signalled == Signalled::Thread) {
      removeEndedFifo(registry, registered.fifo, owner);
    }
    switch (signalled) {
      case Signalled::Yes:
      case Signalled::Ended:  // as the client that sent "shutdown" often has
        break;
      case Signalled::Replaced:
        diag("did not signal pid %d: its process has ended, and the pid now names another process",
             process.pid);
        break;
      case Signalled::Thread:
        diag("did not signal pid %d: its process has ended, and the pid now names a thread",
             process.pid);
        break;
      case Signalled::OtherUser:
        diag("did not signal pid %d: it runs as uid %u now, not as uid %u", process.pid, uid,
             process.uid);
        break;
      case Signalled::Failed:
        diag("did not signal pid %d: %s", process.pid, std::strerror(errno));
        break;
    }
  });
}
