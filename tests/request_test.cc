// Turning the bytes read into requests: the window that frames and realigns
// the record stream, the record checks, the field helpers and the client
// FIFO name check.
#include "server/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/visible.h"
#include "protocol/protocol.h"
#include "server/server.h"

namespace {

Request wellFormed(std::string_view command, std::string_view text = "ana\n") {
  Request r{};
  putField(r.fifo, "QZcliente_42");
  r.pid = 42;
  putField(r.command, command);
  putField(r.text, text);
  return r;
}

TEST(ParseRequest, ReadsEveryFieldWithinItsWidth) {
  Request r = wellFormed("send");
  r.pid = -7;
  std::string why;
  auto got = parseRequest(r, &why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(got->command, "send");
  EXPECT_EQ(got->fifo, "QZcliente_42");
  EXPECT_EQ(got->pid, -7);
  EXPECT_EQ(got->text, "ana\n");
  EXPECT_EQ(got->rawText, r.text);
  // The FIFO name is checked here, once: a client's name comes with its pid.
  ASSERT_TRUE(got->client);
  EXPECT_EQ(got->client->name, "QZcliente_42");
  EXPECT_EQ(got->client->name.data()[got->client->name.size()], '\0');
  EXPECT_EQ(got->client->pid, 42);
  putField(r.fifo, "../QZcliente_42");
  got = parseRequest(r, &why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(got->fifo, "../QZcliente_42");
  EXPECT_FALSE(got->client);
  putField(r.fifo, "QZcliente_42");

  // The text field may be filled to its last byte: it is then read whole, no further.
  std::memset(r.text, 'x', sizeof r.text);
  got = parseRequest(r, &why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(got->text, std::string(sizeof r.text, 'x'));

  // The longest fifo and command that still end inside their fields.
  std::memset(r.fifo, 'f', sizeof r.fifo - 1);
  std::memset(r.command, 'c', sizeof r.command - 1);
  got = parseRequest(r, &why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(got->fifo.size(), sizeof r.fifo - 1);
  EXPECT_EQ(got->command, std::string(sizeof r.command - 1, 'c'));
}

TEST(ParseRequest, RefusesAFifoOrCommandWithoutItsNul) {
  const struct {
    const char* name;
    void (*spoil)(Request*);
    const char* reason;
  } table[] = {
      {"fifo", [](Request* r) { std::memset(r->fifo, 'Q', sizeof r->fifo); }, "fifo"},
      {"command", [](Request* r) { std::memset(r->command, 'p', sizeof r->command); }, "command"},
      {"both",
       [](Request* r) {
         std::memset(r->fifo, 'Q', sizeof r->fifo);
         std::memset(r->command, 'p', sizeof r->command);
       },
       "fifo"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Request r = wellFormed("ping");
    c.spoil(&r);
    std::string why;
    EXPECT_FALSE(parseRequest(r, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

// The word is its field up to the NUL, byte for byte, for the server's
// table to match exactly; the bytes after the NUL carry no meaning.
TEST(ParseRequest, TakesTheCommandWordUpToItsNul) {
  for (const std::string_view word : {"ping", "", "Ping", "ping ", "list\n"}) {
    const Request r = wellFormed(word);
    std::string why;
    const auto got = parseRequest(r, &why);
    ASSERT_TRUE(got) << word << ": " << why;
    EXPECT_EQ(got->command, word);
  }
  Request r = wellFormed("ping");
  std::memcpy(r.command + 5, "down", 4);
  std::string why;
  EXPECT_EQ(parseRequest(r, &why)->command, "ping");
}

TEST(ClientFifoName, AcceptsOnlyTheCanonicalName) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view name;
    std::optional<int32_t> pid;
  } table[] = {
      {"QZcliente_1", 1},
      {"QZcliente_42", 42},
      {"QZcliente_2147483647", INT32_MAX},
      {"QZcliente_2147483648", std::nullopt},
      {"QZcliente_4294967297", std::nullopt},  // wraps to 1 in 32 bits
      {"QZcliente_99999999999", std::nullopt},
      {"QZcliente_0", std::nullopt},
      {"QZcliente_01", std::nullopt},
      {"QZcliente_-1", std::nullopt},
      {"QZcliente_+1", std::nullopt},
      {"QZcliente_ 1", std::nullopt},
      {"QZcliente_1 ", std::nullopt},
      {"QZcliente_1\n", std::nullopt},
      {"QZcliente_1\0"sv, std::nullopt},
      {"QZcliente_12abc", std::nullopt},
      {"QZcliente_", std::nullopt},
      {"QZcliente", std::nullopt},
      {"", std::nullopt},
      {"qzcliente_1", std::nullopt},
      {"XQZcliente_1", std::nullopt},
      {"./QZcliente_1", std::nullopt},
      {"../QZcliente_1", std::nullopt},
      {"QZcliente_1/x", std::nullopt},
      {"/tmp/x", std::nullopt},
      {"QZservidor", std::nullopt},
  };
  for (const auto& c : table) {
    EXPECT_EQ(parseClientFifoName(c.name), c.pid) << visible(c.name);
  }
  for (const int32_t pid : {1, 9, 10, 12345, INT32_MAX}) {
    EXPECT_EQ(parseClientFifoName(clientFifoName(pid)), pid) << pid;
  }
}

TEST(Fields, PutFieldCutsToFitAndTerminates) {
  char field[5];
  std::memset(field, 'z', sizeof field);
  EXPECT_TRUE(putField(field, "abcd"));
  EXPECT_STREQ(field, "abcd");
  EXPECT_FALSE(putField(field, "abcde"));
  EXPECT_STREQ(field, "abcd");
  EXPECT_TRUE(putField(field, ""));
  EXPECT_STREQ(field, "");

  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(terminatedField(full), std::nullopt);
  EXPECT_EQ(boundedField(full), "abcd");
  full[2] = '\0';
  EXPECT_EQ(terminatedField(full), "ab");
  EXPECT_EQ(boundedField(full), "ab");
  full[0] = '\0';
  EXPECT_EQ(terminatedField(full), "");
}

std::string bytesOf(const Request& r) { return {reinterpret_cast<const char*>(&r), sizeof r}; }

// A record as a client writes it, told apart from others by its text; with
// `pid` other than 42 it is one that no client writes.
std::string record(std::string_view text, int32_t pid = 42) {
  Request r{};
  putField(r.fifo, "QZcliente_42");
  r.pid = pid;
  putField(r.command, "send");
  putField(r.text, text);
  return bytesOf(r);
}

// Runs a window of `records` records over a FIFO as the server reads it.
// Each batch is what writers put into the FIFO while the reader was busy:
// reads take what the window has room for, and the next batch comes only
// once the reader has taken all of the one before and found the FIFO empty.
// Returns what the reader saw, one line per event.
std::vector<std::string> readBatches(const std::vector<std::string>& batches,
                                     size_t records = kReadRecords) {
  RequestWindow window(records);
  std::vector<std::string> seen;
  std::string_view fifo;
  size_t next = 0;
  for (;;) {
    const Step step = window.next();
    if (step.frame == Frame::Record) {
      if (step.dropped > 0) seen.push_back("dropped " + std::to_string(step.dropped));
      std::string why;
      const auto request = parseRequest(*step.record, &why);
      seen.push_back(request ? std::string(request->text) : "refused: " + why);
    } else if (step.frame == Frame::Piece) {
      seen.push_back("piece " + std::to_string(step.pieceBytes));
    } else if (!fifo.empty()) {
      const std::span<char> room = window.space();
      const size_t n = std::min(room.size(), fifo.size());
      std::memcpy(room.data(), fifo.data(), n);
      fifo.remove_prefix(n);
      window.filled(n);
    } else if (window.holdsBytes()) {
      window.filled(0);
    } else if (next < batches.size()) {
      fifo = batches[next++];
    } else {
      return seen;
    }
  }
}

using Events = std::vector<std::string>;

TEST(RequestWindow, HandsOutRecordsInOrderPastStrayPieces) {
  using namespace std::string_view_literals;
  const std::string a = record("a"), b = record("b"), c = record("c");
  const std::string noNul(sizeof(Request), 'x');
  const struct {
    const char* name;
    std::vector<std::string> batches;
    Events seen;
  } table[] = {
      {"records back to back", {a + b + c}, {"a", "b", "c"}},
      {"one read after another", {a, b + c}, {"a", "b", "c"}},
      // The record at the front would be consistent but for its pid, which
      // comes from the record behind: that one begins consistently.
      {"a client's FIFO name alone before a record",
       {std::string("QZcliente_42\0"sv) + a},
       {"dropped 13", "a"}},
      {"stray bytes before, between and after records",
       {"0123456789" + a + "xyz" + b + "tail"},
       {"dropped 10", "a", "dropped 3", "b", "piece 4"}},
      {"an inconsistent candidate, then a record",
       {"xx" + std::string("QZcliente_42\0"sv) + a},
       {"dropped 15", "a"}},
      {"a record cut inside its FIFO name", {a.substr(0, 8) + b}, {"dropped 8", "b"}},
      {"a record cut inside its pid", {a.substr(0, 102) + b}, {"dropped 102", "b"}},
      {"a piece alone", {"0123456789"}, {"piece 10"}},
      {"a piece alone, then a record", {"0123456789", a}, {"piece 10", "a"}},
      // A piece is never completed from the bytes of an earlier record.
      {"a record, then its own first bytes", {a, a.substr(0, 10)}, {"a", "piece 10"}},
      // With no consistent start inside their span, records are taken as
      // they are, for the checks to refuse or the handlers to judge.
      {"records that no client wrote",
       {noNul + record("wrong pid", 7) + a},
       {"refused: the fifo field has no terminating NUL", "wrong pid", "a"}},
      {"more than a record of stray bytes",
       {std::string(2000, 'x') + a},
       {"refused: the fifo field has no terminating NUL", "dropped 564", "a"}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(readBatches(row.batches), row.seen);
  }
}

// A piece of any length, the first bytes of another client's record, queued
// ahead of a record: from 104 bytes on, the piece holds a consistent start,
// pid included, and would pass for a record's head. Each time the record
// behind is served whole and the piece dropped, in the server's window and
// in the smallest one.
TEST(RequestWindow, APieceOfAnyLengthAheadOfARecordCostsNoRecord) {
  Request other{};
  putField(other.fifo, "QZcliente_7");
  other.pid = 7;
  putField(other.command, "ping");
  const std::string whole = bytesOf(other);
  const std::string a = record("a"), r = record("r"), b = record("b");
  for (const size_t records : {kReadRecords, size_t{3}}) {
    for (size_t n = 1; n < sizeof(Request); ++n) {
      SCOPED_TRACE(testing::Message() << n << " bytes, a window of " << records << " records");
      const std::string piece = whole.substr(0, n), dropped = "dropped " + std::to_string(n);
      ASSERT_EQ(readBatches({piece + r}, records), (Events{dropped, "r"}));
      ASSERT_EQ(readBatches({a + piece + r + b}, records), (Events{"a", dropped, "r", "b"}));
      // Read alone, the piece is known for one at once.
      ASSERT_EQ(readBatches({piece, r}, records), (Events{"piece " + std::to_string(n), "r"}));
    }
  }
}

// A read that fills the window can end inside a record, or inside the
// stray bytes ahead of one: the rest is read before anything is decided.
TEST(RequestWindow, CompletesARecordCutByTheEndOfARead) {
  const std::string a = record("a"), b = record("b"), c = record("c");
  // In the smallest window, of three records, the first read ends 10 bytes
  // inside c, and then 4 bytes before the end of the stray bytes ahead of it.
  EXPECT_EQ(readBatches({a + "0123456789" + b + c}, 3), (Events{"a", "dropped 10", "b", "c"}));
  EXPECT_EQ(readBatches({"0123456789" + a + b + std::string(1430, 'x') + c}, 3),
            (Events{"dropped 10", "a", "b", "dropped 1430", "c"}));

  // Many records, realigned once, in a window of the server's own size.
  std::string stream = "0123456789";
  Events seen = {"dropped 10"};
  for (int i = 0; i < 100; ++i) {
    stream += record(std::to_string(i));
    seen.push_back(std::to_string(i));
  }
  EXPECT_EQ(readBatches({stream}), seen);
}

}  // namespace
