#include "server/registry.h"

#include <cstring>
#include <new>

Registry::Node::Node(std::string_view name, std::string_view fifo, int32_t processId,
                     uint64_t started)
    : startTime(started),
      pid(processId),
      nameSize(static_cast<uint32_t>(name.size())),
      fifoSize(static_cast<uint32_t>(fifo.size())) {
  char* const bytes = reinterpret_cast<char*>(this + 1);
  std::memcpy(bytes, name.data(), name.size());
  std::memcpy(bytes + name.size(), fifo.data(), fifo.size());
}

template <typename HookOption, typename KeyOf>
void Registry::Index<HookOption, KeyOf>::insert(Node& node, const Place& place) noexcept {
  set_.insert_unique_commit(node, place);
  if (set_.size() <= set_.bucket_count()) return;
  const size_t count = set_.bucket_count() * 2;
  // Without the memory, the set goes on with longer chains and tries again
  // on the next insertion.
  std::unique_ptr<Bucket[]> bigger(new (std::nothrow) Bucket[count]);
  if (bigger == nullptr) return;
  set_.rehash({bigger.get(), count});
  buckets_.swap(bigger);
}

Registry::~Registry() {
  // The indexes let go of the nodes before the nodes are freed.
  byName_->clear();
  byFifo_->clear();
  byAge_.clear_and_dispose([](Node* node) { delete node; });
}

bool Registry::verifyUserName(std::string_view name) const {
  return byName_->find(name) != byName_->end();
}

bool Registry::addUser(std::string_view name, int32_t pid, std::string_view fifo,
                       uint64_t startTime) {
  ByName::Place namePlace;
  if (!byName_->insert_unique_check(name, namePlace).second) return false;
  // The only step that can fail (std::bad_alloc), before anything has changed.
  Node* const node = new (TextBytes{name.size() + fifo.size()}) Node(name, fifo, pid, startTime);
  byName_.insert(*node, namePlace);
  byAge_.push_back(*node);
  ByFifo::Place fifoPlace;
  const auto [group, fresh] = byFifo_->insert_unique_check(fifo, fifoPlace);
  if (fresh) {
    byFifo_.insert(*node, fifoPlace);
  } else {
    // The newcomer goes behind the group's newest in the ring and takes its
    // place in the index: the same key in the same bucket.
    Node& newest = *group;
    node->sameFifo = newest.sameFifo;
    newest.sameFifo = node;
    newest.byFifo.swap_nodes(node->byFifo);
  }
  return true;
}

std::string_view Registry::getUsernameFromfifo(std::string_view fifo) const {
  const auto group = byFifo_->find(fifo);
  if (group == byFifo_->end()) return "-ERROR";
  return group->sameFifo->name();
}

bool Registry::removeUser(std::string_view fifo) {
  const auto group = byFifo_->find(fifo);
  if (group == byFifo_->end()) return false;
  Node& newest = *group;
  Node* const gone = newest.sameFifo;
  if (gone == &newest) {
    byFifo_->erase(group);
  } else {
    newest.sameFifo = gone->sameFifo;
  }
  byName_->erase(byName_->iterator_to(*gone));
  byAge_.erase(byAge_.iterator_to(*gone));
  delete gone;
  return true;
}
