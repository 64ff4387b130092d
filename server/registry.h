// The server's registry of connected users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

/// One registered user, as forEachUser shows it: the texts are views into
/// the registry, valid while the entry stands.
struct User {
  int32_t pid;         ///< the client's process id, signalled at shut-down
  uint64_t startTime;  ///< when that process started, to tell it from a later one with its pid
  std::string_view username;  ///< exact bytes, unique in the registry
  std::string_view fifo;      ///< the FIFO that answers to this user go to
};

/// Users in registration order, with unique, case-sensitive names. FIFO names
/// need not be unique: lookups and removal by FIFO act on the oldest entry
/// that has it. Lookups by name and by FIFO take constant time, whatever the
/// number of users.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  /// True when a user with exactly this name is registered.
  bool verifyUserName(std::string_view name) const;

  /// Appends a user. The caller has made sure with verifyUserName that the
  /// name is free; a name already taken is left as it is and false returned.
  bool addUser(std::string_view name, int32_t pid, std::string_view fifo, uint64_t startTime = 0);

  /// The name of the oldest user with this FIFO, or "-ERROR" when none has it.
  std::string_view getUsernameFromfifo(std::string_view fifo) const;

  /// Removes the oldest user with this FIFO. When no user has it, nothing
  /// changes, the count included, and false is returned.
  bool removeUser(std::string_view fifo);

  int32_t userCount() const { return userCount_; }

  /// Calls `visit(user)` for every user, in registration order.
  template <typename Visit>
  void forEachUser(Visit&& visit) const {
    for (const Node* node = oldest_; node != nullptr; node = node->younger) visit(node->user());
  }

 private:
  /// One user in one allocation: the links, the numbers, then the bytes of
  /// the name and of the FIFO name, one after the other. A user costs this
  /// allocation and a pointer in each index's buckets.
  struct Node {
    Node* older;  ///< registration order
    Node* younger;
    Node* nextByName;  ///< the next node in its bucket of byName_
    Node* nextByFifo;  ///< the next node in its bucket of byFifo_
    /// The users of one FIFO name form a ring in registration order in which
    /// the newest links back to the oldest; byFifo_ holds the newest.
    Node* sameFifo;
    uint64_t startTime;
    int32_t pid;
    uint32_t nameSize;
    uint32_t fifoSize;

    const char* text() const { return reinterpret_cast<const char*>(this + 1); }
    std::string_view name() const { return {text(), nameSize}; }
    std::string_view fifo() const { return {text() + nameSize, fifoSize}; }
    User user() const { return User{pid, startTime, name(), fifo()}; }
  };

  /// A hash table of nodes chained through the nodes' own `Link` member,
  /// keyed by what `Key` gives; the bucket count is a power of two, at least
  /// the number of nodes held.
  template <Node* Node::*Link, std::string_view (Node::*Key)() const>
  class Index {
   public:
    Node* find(std::string_view key) const;
    /// The pointer that points at the node with `key`, or the null pointer
    /// that ends its bucket; nullptr while the table has no buckets.
    Node** linkTo(std::string_view key);
    void insert(Node* node);
    /// Takes the node that `*link` points at out of the table.
    void remove(Node** link);

   private:
    size_t bucketOf(std::string_view key) const;
    void grow();

    std::vector<Node*> buckets_;
    size_t size_ = 0;
  };

  Index<&Node::nextByName, &Node::name> byName_;
  Index<&Node::nextByFifo, &Node::fifo> byFifo_;
  Node* oldest_ = nullptr;
  Node* newest_ = nullptr;
  int32_t userCount_ = 0;
};
