// The server's registry of connected users.
#pragma once

#include <sys/types.h>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/unordered_set.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/fd.h"
#include "server/process.h"

/// One registered user, as forEachUser shows it: the texts are views into
/// the registry, valid while the entry stands.
struct User {
  ProcessMark process;        ///< the process that registered it, signalled at shut-down
  std::string_view username;  ///< exact bytes, unique in the registry
  std::string_view fifo;      ///< the FIFO that answers to this user go to
};

/// The file that a FIFO name stood for when the server first opened it.
struct FifoFile {
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
};

/// Users in registration order, with unique, case-sensitive names. FIFO names
/// need not be unique: lookups and removal by FIFO act on the oldest entry
/// that has it. The users of one FIFO are all of one process, for which the
/// registry may hold a pidfd while it has users. Registering, every lookup
/// and removal take constant time, whatever the number of users; removing
/// all of a FIFO's users takes a constant time for each.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  /// Appends a user of `process` with FIFO `fifo`, and returns true. Refused,
  /// with false and nothing changed: a name that is taken (the caller makes
  /// sure with userNamed that it is free); a FIFO whose users are of
  /// another process, another pid or key (removeFifo them first); a name or
  /// FIFO name of more than 65,535 bytes. A valid `pidfd` is held for the
  /// process while it has users, unless one is held for it already.
  bool addUser(std::string_view name, std::string_view fifo, const ProcessMark& process,
               Fd pidfd = Fd());

  /// The user with exactly this name, or nothing.
  std::optional<User> userNamed(std::string_view name) const;

  /// A process with users, as the registry keeps it: views valid while it
  /// has users and the registry is not changed.
  struct Registered {
    const ProcessMark& process;  ///< as its newest user recorded it
    const Fd& pidfd;             ///< held for it; not valid when none is held
    std::string_view fifo;       ///< the FIFO of its users
  };
  /// The process of the users with this FIFO, or nothing when none has it.
  std::optional<Registered> processOf(std::string_view fifo) const;

  /// The name of the oldest user with this FIFO, or nothing when none has it.
  std::optional<std::string_view> getUsernameFromfifo(std::string_view fifo) const;

  /// Removes the oldest user with this FIFO. When no user has it, nothing
  /// changes, the count included, and false is returned.
  bool removeUser(std::string_view fifo);

  /// Removes every user with this FIFO; returns how many there were.
  size_t removeFifo(std::string_view fifo);

  /// Records the file that `fifo` stands for, while it has users, unless
  /// one is recorded for it already; kept until its last user is removed.
  /// Without the memory for it, none is recorded.
  void recordFile(std::string_view fifo, const FifoFile& file) noexcept;

  /// The file recorded for `fifo`, or nothing.
  std::optional<FifoFile> fileOf(std::string_view fifo) const;

  /// How many users are registered.
  int32_t userCount() const { return static_cast<int32_t>(byAge_.size()); }

  /// How many pidfds the registry holds, one for each process at most.
  size_t heldPidfds() const { return held_; }

  /// Calls `visit(user)` for every user, in registration order.
  template <typename Visit>
  void forEachUser(Visit&& visit) const {
    for (const Node& node : byAge_) visit(node.user());
  }

  /// Calls `visit(Registered)` once for every process with users, in no
  /// particular order: a step for each process, none for each user.
  template <typename Visit>
  void forEachProcess(Visit&& visit) const {
    for (const Node& newest : *byFifo_) {
      visit(Registered{newest.process, newest.pidfd, newest.fifo()});
    }
  }

 private:
  using ListHook = boost::intrusive::list_member_hook<
      boost::intrusive::link_mode<boost::intrusive::normal_link>>;
  /// A set's hook knows when it is in no set (safe_link), which swap_nodes
  /// needs to hand a node's place in byFifo_ to a node that has none.
  using SetHook = boost::intrusive::unordered_set_member_hook<
      boost::intrusive::link_mode<boost::intrusive::safe_link>>;

  /// How many bytes of text follow a node in its allocation.
  struct TextBytes {
    size_t count;
  };

  /// One user in one allocation: the hooks and numbers, then the bytes of the
  /// name and of the FIFO name, one after the other. A user costs this
  /// allocation and one or two buckets in each index that holds it.
  struct Node {
    /// Copies both texts behind the node, into the room that new(TextBytes) made.
    Node(std::string_view name, std::string_view fifo, const ProcessMark& mark);
    /// Room for a node and `text.count` bytes behind it.
    static void* operator new(size_t size, TextBytes text) {
      return ::operator new(size + text.count);
    }
    /// Frees what operator new(size_t, TextBytes) gave.
    static void operator delete(void* node) { ::operator delete(node); }

    std::string_view name() const { return {text(), nameSize}; }
    std::string_view fifo() const { return {text() + nameSize, fifoSize}; }
    /// The view that forEachUser shows.
    User user() const { return User{process, name(), fifo()}; }
    /// The first byte behind the node: the name, then the FIFO name.
    const char* text() const { return reinterpret_cast<const char*>(this + 1); }

    ListHook byAge;
    SetHook byName;
    SetHook byFifo;
    /// The users of one FIFO name form a ring in registration order in which
    /// the newest links back to the oldest; byFifo_ holds the newest, so that
    /// the oldest, the next oldest and the end for a newcomer are all one step away.
    Node* sameFifo = this;
    ProcessMark process;
    /// The pidfd held for the process: only the newest user of a FIFO holds
    /// one, and it passes to each newer user of that FIFO.
    Fd pidfd;
    uint16_t nameSize;
    uint16_t fifoSize;
  };

  /// The keys of the two indexes.
  struct NameOf {
    using type = std::string_view;
    std::string_view operator()(const Node& node) const { return node.name(); }
  };
  struct FifoOf {
    using type = std::string_view;
    std::string_view operator()(const Node& node) const { return node.fifo(); }
  };

  /// A hash set of nodes through the hook that `HookOption` names, keyed by
  /// what `KeyOf` gives, that owns its buckets and grows them itself, since
  /// Boost's sets never rehash by themselves.
  template <typename HookOption, typename KeyOf>
  class Index {
   public:
    using Set =
        boost::intrusive::unordered_set<Node, HookOption, boost::intrusive::key_of_value<KeyOf>,
                                        boost::intrusive::hash<std::hash<std::string_view>>,
                                        boost::intrusive::power_2_buckets<true>>;

    Index() : buckets_(new Bucket[kFirstBuckets]), set_({buckets_.get(), kFirstBuckets}) {}

    /// The set, for all but insertion.
    Set* operator->() { return &set_; }
    const Set* operator->() const { return &set_; }
    const Set& operator*() const { return set_; }

    /// Where a key that the set does not hold goes, from insert_unique_check.
    using Place = typename Set::insert_commit_data;

    /// Adds a node at the place found for its key, then doubles the buckets
    /// if the set holds more nodes than buckets.
    void insert(Node& node, const Place& place) noexcept;

   private:
    using Bucket = typename Set::bucket_type;
    static constexpr size_t kFirstBuckets = 16;

    std::unique_ptr<Bucket[]> buckets_;  // before set_, which uses it until its end
    Set set_;
  };

  using ByName = Index<boost::intrusive::member_hook<Node, SetHook, &Node::byName>, NameOf>;
  using ByFifo = Index<boost::intrusive::member_hook<Node, SetHook, &Node::byFifo>, FifoOf>;

  /// Takes `node` out of the name index and the list and frees it, with its
  /// pidfd; its FIFO's ring and index entry are the caller's to mend.
  void erase(Node* node);
  /// Forgets the file recorded for `fifo`, whose last user has gone.
  void forgetFile(std::string_view fifo);

  /// std::hash of a string's bytes, for lookups by string_view.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  boost::intrusive::list<Node, boost::intrusive::member_hook<Node, ListHook, &Node::byAge>> byAge_;
  ByName byName_;
  ByFifo byFifo_;
  size_t held_ = 0;
  /// One entry for each FIFO whose file the server has opened, not for each user.
  std::unordered_map<std::string, FifoFile, TextHash, std::equal_to<>> files_;
};
