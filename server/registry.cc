#include "server/registry.h"

#include <cstring>
#include <functional>
#include <new>

template <Registry::Node* Registry::Node::*Link, std::string_view (Registry::Node::*Key)() const>
size_t Registry::Index<Link, Key>::bucketOf(std::string_view key) const {
  return std::hash<std::string_view>{}(key) & (buckets_.size() - 1);
}

template <Registry::Node* Registry::Node::*Link, std::string_view (Registry::Node::*Key)() const>
Registry::Node* Registry::Index<Link, Key>::find(std::string_view key) const {
  if (buckets_.empty()) return nullptr;
  Node* node = buckets_[bucketOf(key)];
  while (node != nullptr && (node->*Key)() != key) node = node->*Link;
  return node;
}

template <Registry::Node* Registry::Node::*Link, std::string_view (Registry::Node::*Key)() const>
Registry::Node** Registry::Index<Link, Key>::linkTo(std::string_view key) {
  if (buckets_.empty()) return nullptr;
  Node** link = &buckets_[bucketOf(key)];
  while (*link != nullptr && ((*link)->*Key)() != key) link = &((*link)->*Link);
  return link;
}

template <Registry::Node* Registry::Node::*Link, std::string_view (Registry::Node::*Key)() const>
void Registry::Index<Link, Key>::insert(Node* node) {
  if (size_ + 1 > buckets_.size()) grow();
  Node*& bucket = buckets_[bucketOf((node->*Key)())];
  node->*Link = bucket;
  bucket = node;
  ++size_;
}

template <Registry::Node* Registry::Node::*Link, std::string_view (Registry::Node::*Key)() const>
void Registry::Index<Link, Key>::remove(Node** link) {
  *link = (*link)->*Link;
  --size_;
}

template <Registry::Node* Registry::Node::*Link, std::string_view (Registry::Node::*Key)() const>
void Registry::Index<Link, Key>::grow() {
  std::vector<Node*> old(buckets_.empty() ? 16 : buckets_.size() * 2, nullptr);
  old.swap(buckets_);
  for (Node* node : old) {
    while (node != nullptr) {
      Node* const next = node->*Link;
      Node*& bucket = buckets_[bucketOf((node->*Key)())];
      node->*Link = bucket;
      bucket = node;
      node = next;
    }
  }
}

Registry::~Registry() {
  for (Node* node = oldest_; node != nullptr;) {
    Node* const next = node->younger;
    ::operator delete(node);
    node = next;
  }
}

bool Registry::verifyUserName(std::string_view name) const { return byName_.find(name) != nullptr; }

bool Registry::addUser(std::string_view name, int32_t pid, std::string_view fifo,
                       uint64_t startTime) {
  if (verifyUserName(name)) return false;
  void* const memory = ::operator new(sizeof(Node) + name.size() + fifo.size());
  Node* const node = new (memory) Node{newest_,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       startTime,
                                       pid,
                                       static_cast<uint32_t>(name.size()),
                                       static_cast<uint32_t>(fifo.size())};
  char* const text = reinterpret_cast<char*>(node + 1);
  std::memcpy(text, name.data(), name.size());
  std::memcpy(text + name.size(), fifo.data(), fifo.size());

  (newest_ != nullptr ? newest_->younger : oldest_) = node;
  newest_ = node;
  byName_.insert(node);
  Node** const link = byFifo_.linkTo(fifo);
  if (Node* const newest = link != nullptr ? *link : nullptr) {
    // The new node takes the place of the group's newest, in the ring and
    // in the bucket.
    node->sameFifo = newest->sameFifo;
    newest->sameFifo = node;
    node->nextByFifo = newest->nextByFifo;
    *link = node;
  } else {
    node->sameFifo = node;
    byFifo_.insert(node);
  }
  ++userCount_;
  return true;
}

std::string_view Registry::getUsernameFromfifo(std::string_view fifo) const {
  const Node* const newest = byFifo_.find(fifo);
  if (newest == nullptr) return "-ERROR";
  return newest->sameFifo->name();
}

bool Registry::removeUser(std::string_view fifo) {
  Node** const link = byFifo_.linkTo(fifo);
  Node* const newest = link != nullptr ? *link : nullptr;
  if (newest == nullptr) return false;
  Node* const gone = newest->sameFifo;
  if (gone == newest) {
    byFifo_.remove(link);
  } else {
    newest->sameFifo = gone->sameFifo;
  }
  byName_.remove(byName_.linkTo(gone->name()));
  (gone->older != nullptr ? gone->older->younger : oldest_) = gone->younger;
  (gone->younger != nullptr ? gone->younger->older : newest_) = gone->older;
  ::operator delete(gone);
  --userCount_;
  return true;
}
