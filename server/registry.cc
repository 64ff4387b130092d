#include "server/registry.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

Registry::Node::Node(std::string_view name, std::string_view fifo, const ProcessMark& mark)
    : process(mark),
      nameSize(static_cast<uint16_t>(name.size())),
      fifoSize(static_cast<uint16_t>(fifo.size())) {
  // A user costs one allocation of this and its texts, and its buckets.
  static_assert(sizeof(void*) != 8 || sizeof(Node) == 64);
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

bool Registry::addUser(std::string_view name, std::string_view fifo, const ProcessMark& process,
                       Fd pidfd) {
  constexpr size_t kLongest = std::numeric_limits<uint16_t>::max();
  if (name.size() > kLongest || fifo.size() > kLongest) return false;
  ByName::Place namePlace;
  if (!byName_->insert_unique_check(name, namePlace).second) return false;
  ByFifo::Place fifoPlace;
  const auto [group, fresh] = byFifo_->insert_unique_check(fifo, fifoPlace);
  if (!fresh && (group->process.pid != process.pid || group->process.key != process.key)) {
    return false;
  }
  // The only step that can fail (std::bad_alloc), before anything has changed.
  Node* const node = new (TextBytes{name.size() + fifo.size()}) Node(name, fifo, process);
  byName_.insert(*node, namePlace);
  byAge_.push_back(*node);
  if (fresh) {
    byFifo_.insert(*node, fifoPlace);
  } else {
    // The newcomer goes behind the group's newest in the ring and takes its
    // place in the index, the same key in the same bucket, and its pidfd.
    Node& newest = *group;
    node->sameFifo = newest.sameFifo;
    newest.sameFifo = node;
    newest.byFifo.swap_nodes(node->byFifo);
    node->pidfd = std::move(newest.pidfd);
  }
  if (!node->pidfd.valid() && pidfd.valid()) {
    node->pidfd = std::move(pidfd);
    ++held_;
  }
  return true;
}

std::optional<User> Registry::userNamed(std::string_view name) const {
  const auto found = byName_->find(name);
  if (found == byName_->end()) return std::nullopt;
  return found->user();
}

std::optional<Registry::Registered> Registry::processOf(std::string_view fifo) const {
  const auto group = byFifo_->find(fifo);
  if (group == byFifo_->end()) return std::nullopt;
  return Registered{group->process, group->pidfd, group->fifo()};
}

std::optional<std::string_view> Registry::getUsernameFromfifo(std::string_view fifo) const {
  const auto group = byFifo_->find(fifo);
  if (group == byFifo_->end()) return std::nullopt;
  return group->sameFifo->name();
}

void Registry::erase(Node* node) {
  byName_->erase(byName_->iterator_to(*node));
  byAge_.erase(byAge_.iterator_to(*node));
  if (node->pidfd.valid()) --held_;
  delete node;
}

void Registry::recordFile(std::string_view fifo, const FifoFile& file) noexcept {
  if (byFifo_->find(fifo) == byFifo_->end() || files_.find(fifo) != files_.end()) return;
  try {
    files_.emplace(fifo, file);
  } catch (const std::bad_alloc&) {
    // Then the server leaves this FIFO in place once its client has ended.
  }
}

std::optional<FifoFile> Registry::fileOf(std::string_view fifo) const {
  const auto found = files_.find(fifo);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

void Registry::forgetFile(std::string_view fifo) {
  if (files_.empty()) return;
  if (const auto found = files_.find(fifo); found != files_.end()) files_.erase(found);
}

bool Registry::removeUser(std::string_view fifo) {
  const auto group = byFifo_->find(fifo);
  if (group == byFifo_->end()) return false;
  Node& newest = *group;
  Node* const gone = newest.sameFifo;
  if (gone == &newest) {
    forgetFile(fifo);
    byFifo_->erase(group);
  } else {
    newest.sameFifo = gone->sameFifo;
  }
  erase(gone);
  return true;
}

size_t Registry::removeFifo(std::string_view fifo) {
  const auto group = byFifo_->find(fifo);
  if (group == byFifo_->end()) return 0;
  forgetFile(fifo);
  Node* const newest = &*group;
  byFifo_->erase(group);
  // Round the ring from the oldest, which the newest links back to.
  size_t removed = 0;
  Node* node = newest->sameFifo;
  for (;;) {
    Node* const next = node->sameFifo;
    const bool wasNewest = node == newest;
    erase(node);
    ++removed;
    if (wasNewest) return removed;
    node = next;
  }
}
