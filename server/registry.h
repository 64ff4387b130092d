// The server's registry of connected users.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

/// One registered user.
struct User {
  int32_t pid;           ///< the client's process id, signalled at shut-down
  uint64_t startTime;    ///< when that process started, to tell it from a later one with its pid
  std::string username;  ///< exact bytes, unique in the registry
  std::string fifo;      ///< the FIFO that answers to this user go to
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
    for (const Node& node : nodes_) visit(node.user);
  }

 private:
  struct Node;
  using Entry = std::list<Node>::iterator;
  struct Node {
    User user;
    Entry nextSameFifo;  ///< the next younger user with the same FIFO, or nodes_.end()
  };
  /// The users that share one FIFO name, linked oldest to newest.
  struct FifoChain {
    Entry oldest;
    Entry newest;
  };

  std::list<Node> nodes_;
  // Keys are views of the strings inside the nodes, which never move.
  std::unordered_map<std::string_view, Entry> byName_;
  std::unordered_map<std::string_view, FifoChain> byFifo_;
  int32_t userCount_ = 0;
};
