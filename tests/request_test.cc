// Turning a raw read into a request: the record checks, the field helpers,
// the client FIFO name check and the realignment of a shifted record stream.
#include "server/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "common/visible.h"
#include "protocol/protocol.h"

namespace {

Request wellFormed(std::string_view command, std::string_view text = "ana\n") {
  Request r{};
  putField(r.fifo, "QZcliente_42");
  r.pid = 42;
  putField(r.command, command);
  putField(r.text, text);
  return r;
}

TEST(ParseRequest, AcceptsOnlyAWholeRecord) {
  const Request r = wellFormed("ping");
  for (const size_t got : {size_t{0}, size_t{1}, size_t{10}, size_t{104}, size_t{168},
                           sizeof(Request) - 1, sizeof(Request) + 1}) {
    std::string why;
    EXPECT_FALSE(parseRequest(r, got, &why)) << got;
    EXPECT_NE(why.find(std::to_string(got)), std::string::npos) << why;
  }
  std::string why;
  EXPECT_TRUE(parseRequest(r, sizeof(Request), &why));
}

TEST(ParseRequest, ReadsEveryFieldWithinItsWidth) {
  Request r = wellFormed("send");
  r.pid = -7;
  std::string why;
  auto got = parseRequest(r, sizeof r, &why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(got->command, Command::Send);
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
  got = parseRequest(r, sizeof r, &why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(got->fifo, "../QZcliente_42");
  EXPECT_FALSE(got->client);
  putField(r.fifo, "QZcliente_42");

  // The text field may be filled to its last byte: it is then read whole, no further.
  std::memset(r.text, 'x', sizeof r.text);
  got = parseRequest(r, sizeof r, &why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(got->text, std::string(sizeof r.text, 'x'));

  // The longest fifo and command that still end inside their fields.
  std::memset(r.fifo, 'f', sizeof r.fifo - 1);
  std::memset(r.command, 'c', sizeof r.command - 1);
  got = parseRequest(r, sizeof r, &why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(got->fifo.size(), sizeof r.fifo - 1);
  EXPECT_EQ(got->command, Command::Unknown);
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
    EXPECT_FALSE(parseRequest(r, sizeof r, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

TEST(ParseRequest, MatchesCommandWordsExactly) {
  const struct {
    std::string_view word;
    Command command;
  } table[] = {
      {"register", Command::Register}, {"ping", Command::Ping},
      {"list", Command::List},         {"send", Command::Send},
      {"verifica", Command::Verifica}, {"leaving", Command::Leaving},
      {"shutdown", Command::Shutdown}, {"", Command::Unknown},
      {"Ping", Command::Unknown},      {"ping ", Command::Unknown},
      {"pin", Command::Unknown},       {"sair", Command::Unknown},
      {"SHUTDOWN", Command::Unknown},  {"list\n", Command::Unknown},
  };
  for (const auto& c : table) {
    const Request r = wellFormed(c.word);
    std::string why;
    const auto got = parseRequest(r, sizeof r, &why);
    ASSERT_TRUE(got) << c.word << ": " << why;
    EXPECT_EQ(got->command, c.command) << c.word;
  }
  // Bytes after the NUL carry no meaning.
  Request r = wellFormed("ping");
  std::memcpy(r.command + 5, "down", 4);
  std::string why;
  EXPECT_EQ(parseRequest(r, sizeof r, &why)->command, Command::Ping);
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

TEST(StrayPrefix, FindsTheRecordBehindStrayBytes) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view bytes;
    size_t stray;
  } table[] = {
      {"QZcliente_42\0\0\0"sv, 0},  // a record that begins as a client's
      {"garbage123QZcliente_42\0"sv, 10},
      {"\0\0\0QZcliente_7"sv, 3},
      {"QQZcliente_7", 1},
      {"QZclienteQZcliente_7", 9},
      // Only the first bytes of the next record's FIFO name made it into the read.
      {"xxxxxQZcli", 5},
      {"xxxxxQ", 5},
      // A piece of a record cut off within its FIFO name is stray too: a
      // record begins with the prefix, the decimal pid and the NUL.
      {"QZcliente_QZcliente_5\0"sv, 10},
      {"QZcliente_12QZcliente_5\0"sv, 12},
      {"QZclienQZcliente_5\0"sv, 7},
      {"QZcliente_12345678901\0QZcliente_5\0"sv, 22},
      // A request whose FIFO name is no client's, with no client's record
      // after it, is taken as it is; the checks that follow refuse it.
      {"QZcliente_x\0list\0"sv, 0},
      {"QZcliente_\0"sv, 0},
      // No start of a client's record anywhere: taken as it is.
      {"no record here", 0},
      {"xxQZclientX_1", 0},
      {"xxQx", 0},
      {"", 0},
      {"Q", 0},
  };
  for (const auto& c : table) {
    EXPECT_EQ(strayPrefixLength(c.bytes.data(), c.bytes.size()), c.stray) << visible(c.bytes);
  }
}

// Runs realign over `stream` as the server does: the first read takes up to
// one record, each later read what realign asks for. Returns what is left
// in the buffer; `*dropped` counts the stray bytes.
std::string realignStream(std::string_view stream, size_t* dropped) {
  Request record{};
  char* const buf = reinterpret_cast<char*>(&record);
  size_t got = std::min(stream.size(), sizeof record);
  std::memcpy(buf, stream.data(), got);
  stream.remove_prefix(got);
  *dropped = 0;
  for (Realignment r; (r = realign(buf, &got)).dropped > 0;) {
    *dropped += r.dropped;
    const size_t more = std::min(stream.size(), r.wanted);
    std::memcpy(buf + got, stream.data(), more);
    stream.remove_prefix(more);
    got += more;
  }
  return std::string(buf, got);
}

TEST(Realign, DropsStrayBytesAndReadsTheRestOfTheRecordBehindThem) {
  const Request r = wellFormed("ping");
  const std::string record(reinterpret_cast<const char*>(&r), sizeof r);
  const struct {
    const char* name;
    std::string stream;
    size_t dropped;
    std::string kept;
  } table[] = {
      {"a whole record", record + record, 0, record},
      {"ten stray bytes", std::string(10, '#') + record, 10, record},
      // A start seen in part at the end of the first read proves false once
      // the bytes after it are in; the real record follows further on.
      {"a false start at the end of the read",
       std::string(sizeof r - 5, 'x') + "QZcli" + std::string(20, 'y') + record, sizeof r + 20,
       record},
      // A short read is not looked into: the checks refuse it as it is.
      {"a short read", "0123456789", 0, "0123456789"},
      // The FIFO holds less than the rest of the record: what there is stays.
      {"a record cut short", std::string(10, '#') + record.substr(0, sizeof r - 5), 10,
       record.substr(0, sizeof r - 5)},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    size_t dropped = 0;
    EXPECT_EQ(realignStream(c.stream, &dropped), c.kept);
    EXPECT_EQ(dropped, c.dropped);
  }
}

}  // namespace
