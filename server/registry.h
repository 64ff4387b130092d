// The server's registry of connected users.
#pragma once

#include <sys/types.h>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/slist.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/fd.h"
#include "server/process.h"

/// One registered user: views valid while it stands.
struct User {
  ProcessMark process;  ///< as the newest user of its FIFO recorded it
  std::string_view username;
  std::string_view fifo;
};

/// The file that a FIFO name stood for when the server first opened it.
struct FifoFile {
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
};

/// Users in registration order, with unique, case-sensitive names. The users
/// of one FIFO are all of one process, and lookups and removal by FIFO act on
/// the oldest of them. Every operation takes constant time, whatever the
/// number of users; removing all of a FIFO's users, a constant time for each.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  /// Appends a user of `process` with FIFO `fifo`, and returns true; false,
  /// changing nothing, for a name that is taken or a FIFO whose users are of
  /// another process (another pid or start). A valid `pidfd` is held for the
  /// process while it has users, unless one is held already. Throws only
  /// std::bad_alloc, and then changes nothing.
  bool addUser(std::string_view name, std::string_view fifo, const ProcessMark& process,
               Fd pidfd = Fd());

  std::optional<User> userNamed(std::string_view name) const;

  /// A process with users: views valid until the registry changes.
  struct Registered {
    const ProcessMark& process;  ///< as its newest user recorded it
    const Fd& pidfd;             ///< not valid when none is held
    std::string_view fifo;
  };
  std::optional<Registered> processOf(std::string_view fifo) const;

  /// The name of the oldest user with this FIFO.
  std::optional<std::string_view> getUsernameFromfifo(std::string_view fifo) const;

  /// Removes the oldest user with this FIFO; false, changing nothing, when none has it.
  bool removeUser(std::string_view fifo);

  /// Removes every user with this FIFO; returns how many there were.
  size_t removeFifo(std::string_view fifo);

  /// Records the file that `fifo` stands for while it has users, unless one is.
  void recordFile(std::string_view fifo, const FifoFile& file);
  std::optional<FifoFile> fileOf(std::string_view fifo) const;

  int32_t userCount() const { return static_cast<int32_t>(users_.size()); }
  size_t heldPidfds() const { return held_; }

  /// Calls `visit(User)` for every user, in registration order.
  template <typename Visit>
  void forEachUser(Visit&& visit) const {
    for (const Node& node : users_) visit(node.user());
  }

  /// Calls `visit(Registered)` once for every process with users, in no
  /// particular order.
  template <typename Visit>
  void forEachProcess(Visit&& visit) const {
    for (const auto& [fifo, process] : processes_) {
      visit(Registered{process.mark, process.pidfd, fifo});
    }
  }

 private:
  using Link = boost::intrusive::link_mode<boost::intrusive::normal_link>;
  struct Process;

  /// One user, with its name's bytes behind it in the same allocation: at
  /// 1,000,000 users each byte counts, and the server's end gives them all back.
  struct Node {
    static Node* make(std::string_view name, Process* process);
    static void destroy(Node* node);
    std::string_view name() const { return {reinterpret_cast<const char*>(this + 1), nameSize}; }
    User user() const { return User{process->mark, name(), process->fifo}; }

    boost::intrusive::list_member_hook<Link> inOrder;
    boost::intrusive::slist_member_hook<Link> ofProcess;
    Process* process;
    size_t nameSize;
  };

  struct Process {
    std::string_view fifo;  ///< its key in processes_
    ProcessMark mark;
    Fd pidfd;
    std::optional<FifoFile> file;
    boost::intrusive::slist<  // oldest first
        Node, boost::intrusive::member_hook<Node, decltype(Node::ofProcess), &Node::ofProcess>,
        boost::intrusive::cache_last<true>, boost::intrusive::constant_time_size<false>>
        users;
  };

  /// Lookups by string_view, of names and of FIFO names.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
    size_t operator()(const Node* node) const noexcept { return (*this)(node->name()); }
  };
  struct SameName {
    using is_transparent = void;
    static std::string_view of(std::string_view name) { return name; }
    static std::string_view of(const Node* node) { return node->name(); }
    bool operator()(const auto& a, const auto& b) const noexcept { return of(a) == of(b); }
  };

  using Processes = std::unordered_map<std::string, Process, TextHash, std::equal_to<>>;

  /// Takes `node`, out of its process's users already, out of the rest and frees it.
  void erase(Node* node) noexcept;
  /// Forgets a process whose last user has gone, with its pidfd.
  void forget(Processes::iterator found) noexcept;
  const Process* find(std::string_view fifo) const;

  boost::intrusive::list<  // every user, in registration order; owns the nodes
      Node, boost::intrusive::member_hook<Node, decltype(Node::inOrder), &Node::inOrder>>
      users_;
  std::unordered_set<Node*, TextHash, SameName> byName_;
  Processes processes_;  ///< by FIFO name
  size_t held_ = 0;
};
