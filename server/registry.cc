/*
 * Keeps registered names in three linked views: an index by name, a list of all users in order of
 * registration, and a list per FIFO under the process that owns it. Each user is one heap node
 * that the lists link without owning, so removal unlinks it everywhere before freeing it. A
 * process entry exists only while it has at least one user.
 */
#include "server/registry.h"

#include <cstring>
#include <new>
#include <utility>

Registry::Node* Registry::Node::make(std::string_view name, Process* process) {
  // One allocation holds the node and, right after it, the name's bytes without a terminator:
  // "ana" takes sizeof(Node) + 3.
  void* room = ::operator new(sizeof(Node) + name.size());
  Node* node = new (room) Node{{}, {}, process, name.size()};
  std::memcpy(static_cast<char*>(room) + sizeof(Node), name.data(), name.size());
  return node;
}

void Registry::Node::destroy(Node* node) {
  if (node == nullptr) return;
  node->~Node();
  ::operator delete(node);
}

Registry::~Registry() { users_.clear_and_dispose(&Node::destroy); }

const Registry::Process* Registry::find(std::string_view fifo) const {
  const auto found = processes_.find(fifo);
  return found == processes_.end() ? nullptr : &found->second;
}

bool Registry::addUser(std::string_view name, std::string_view fifo, const ProcessMark& process,
                       Fd pidfd) {
  if (byName_.find(name) != byName_.end()) return false;
  auto found = processes_.find(fifo);
  const bool fresh = found == processes_.end();
  // A known FIFO takes further names only from the same process, by pid and start time.
  if (!fresh &&
      (found->second.mark.pid != process.pid || found->second.mark.start != process.start)) {
    return false;
  }
  if (fresh) {
    found = processes_.try_emplace(std::string(fifo)).first;
    found->second.fifo = found->first;
  }
  Process& owner = found->second;
  Node* node = nullptr;
  // What can throw comes before the linking, so a failure leaves no node and no process entry
  // without users.
  try {
    node = Node::make(name, &owner);
    byName_.insert(node);
  } catch (...) {
    Node::destroy(node);
    if (fresh) processes_.erase(found);
    throw;
  }
  users_.push_back(*node);
  owner.users.push_back(*node);
  owner.mark = process;
  // The first valid pidfd is kept; held_ counts the entries that have one.
  if (!owner.pidfd.valid() && pidfd.valid()) {
    owner.pidfd = std::move(pidfd);
    ++held_;
  }
  return true;
}

std::optional<User> Registry::userNamed(std::string_view name) const {
  const auto found = byName_.find(name);
  if (found == byName_.end()) return std::nullopt;
  return (*found)->user();
}

std::optional<Registry::Registered> Registry::processOf(std::string_view fifo) const {
  const Process* process = find(fifo);
  if (process == nullptr) return std::nullopt;
  return Registered{process->mark, process->pidfd, process->fifo};
}

std::optional<std::string_view> Registry::getUsernameFromfifo(std::string_view fifo) const {
  const Process* process = find(fifo);
  if (process == nullptr) return std::nullopt;
  // front() needs no check, since an entry with no users is never left behind.
  return process->users.front().name();
}

void Registry::recordFile(std::string_view fifo, const FifoFile& file) {
  const auto found = processes_.find(fifo);
  if (found != processes_.end() && !found->second.file) found->second.file = file;
}

std::optional<FifoFile> Registry::fileOf(std::string_view fifo) const {
  const Process* process = find(fifo);
  return process == nullptr ? std::nullopt : process->file;
}

void Registry::erase(Node* node) noexcept {
  // The index goes first, while the node's name can still be read. The caller has already unlinked
  // the node from its process's list.
  byName_.erase(node);
  users_.erase(users_.iterator_to(*node));
  Node::destroy(node);
}

void Registry::forget(Processes::iterator found) noexcept {
  if (found->second.pidfd.valid()) --held_;
  processes_.erase(found);
}

bool Registry::removeUser(std::string_view fifo) {
  const auto found = processes_.find(fifo);
  if (found == processes_.end()) return false;
  Process& process = found->second;
  Node& oldest = process.users.front();
  // This only unlinks the node, so `oldest` stays valid until erase frees it.
  process.users.pop_front();
  erase(&oldest);
  if (process.users.empty()) forget(found);
  return true;
}

size_t Registry::removeFifo(std::string_view fifo) {
  const auto found = processes_.find(fifo);
  if (found == processes_.end()) return 0;
  size_t removed = 0;
  found->second.users.clear_and_dispose([&](Node* node) {
    erase(node);
    ++removed;
  });
  forget(found);
  return removed;
}
