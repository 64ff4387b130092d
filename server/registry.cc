#include "server/registry.h"

bool Registry::verifyUserName(std::string_view name) const { return byName_.contains(name); }

bool Registry::addUser(std::string_view name, int32_t pid, std::string_view fifo,
                       uint64_t startTime) {
  if (verifyUserName(name)) return false;
  nodes_.push_back(Node{User{pid, startTime, std::string(name), std::string(fifo)}, nodes_.end()});
  const Entry added = std::prev(nodes_.end());
  byName_.emplace(added->user.username, added);
  auto [chain, fresh] = byFifo_.try_emplace(added->user.fifo, FifoChain{added, added});
  if (!fresh) {
    chain->second.newest->nextSameFifo = added;
    chain->second.newest = added;
  }
  ++userCount_;
  return true;
}

std::string_view Registry::getUsernameFromfifo(std::string_view fifo) const {
  const auto chain = byFifo_.find(fifo);
  if (chain == byFifo_.end()) return "-ERROR";
  return chain->second.oldest->user.username;
}

bool Registry::removeUser(std::string_view fifo) {
  const auto chain = byFifo_.find(fifo);
  if (chain == byFifo_.end()) return false;
  const Entry gone = chain->second.oldest;
  const Entry successor = gone->nextSameFifo;
  // The map's key views the string of the entry being removed, so the chain
  // is re-keyed on its next entry before that string goes away.
  auto handle = byFifo_.extract(chain);
  if (successor != nodes_.end()) {
    handle.key() = successor->user.fifo;
    handle.mapped().oldest = successor;
    byFifo_.insert(std::move(handle));
  }
  byName_.erase(gone->user.username);
  nodes_.erase(gone);
  --userCount_;
  return true;
}
