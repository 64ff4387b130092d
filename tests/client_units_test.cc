// The client's pure pieces: splitting a command line into words, and handing
// out standard input in bounded pieces.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/line_reader.h"
#include "client/words.h"
#include "common/fd.h"

namespace {

using Words = std::vector<std::string_view>;

TEST(SplitWords, SplitsAtSpacesOnly) {
  const struct {
    std::string_view line;
    Words words;
  } cases[] = {
      {"", {}},
      {"     ", {}},
      {"ping", {"ping"}},
      {"   ping   ", {"ping"}},
      {"send a b", {"send", "a", "b"}},
      {"send    a", {"send", "a"}},
      {"ping\tx", {"ping\tx"}},  // a tab is part of the word
      {"\tping", {"\tping"}},
      {"a\nb c", {"a\nb", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitWords(c.line), c.words) << "line: '" << c.line << "'";
  }
}

TEST(SplitWords, KeepsNineWordsAtMost) {
  EXPECT_EQ(splitWords("1 2 3 4 5 6 7 8 9 10 11"),
            (Words{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(splitWords("a b c", 2), (Words{"a", "b"}));
}

// A LineReader on the reading end of a pipe that the test writes into.
class LineReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
    readEnd_.reset(ends[0]);
    writeEnd_.reset(ends[1]);
  }

  void feed(std::string_view bytes) {
    ASSERT_EQ(::write(writeEnd_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  void endInput() { writeEnd_.reset(); }

  // What the client does: read until a piece of at most `max` bytes is
  // ready, then take it.
  std::optional<std::string> next(size_t max) {
    while (!reader_.ready(max)) {
      if (reader_.fill() == LineReader::Fill::Again) {
        ADD_FAILURE() << "waiting for input that never comes";
        return std::nullopt;
      }
    }
    return reader_.take(max);
  }

  Fd readEnd_;
  Fd writeEnd_;
  LineReader reader_{-1};
};

TEST_F(LineReaderTest, HandsOutLinesWithTheirNewline) {
  reader_ = LineReader(readEnd_.get());
  feed("ping\n\nsend a b\n");
  EXPECT_EQ(next(79), "ping\n");
  EXPECT_EQ(next(79), "\n");
  EXPECT_EQ(next(79), "send a b\n");
  EXPECT_FALSE(reader_.ready(79));
  EXPECT_EQ(reader_.fill(), LineReader::Fill::Again);
}

TEST_F(LineReaderTest, TakesALongLineInPiecesOfTheLimit) {
  reader_ = LineReader(readEnd_.get());
  // The name buffer: 30 bytes and the newline fit, 31 bytes leave the newline.
  const std::string fits(30, 'a');
  const std::string full(31, 'b');
  feed(fits + "\n" + full + "\n" + full + "ping\n");
  EXPECT_EQ(next(31), fits + "\n");
  EXPECT_EQ(next(31), full);
  EXPECT_EQ(next(31), "\n");
  EXPECT_EQ(next(31), full);
  EXPECT_EQ(next(79), "ping\n");
}

TEST_F(LineReaderTest, ALinePieceWaitsForTheLimitOrANewline) {
  reader_ = LineReader(readEnd_.get());
  feed("pin");
  EXPECT_EQ(reader_.fill(), LineReader::Fill::Data);
  EXPECT_FALSE(reader_.ready(79));
  EXPECT_TRUE(reader_.ready(3));
  feed("g\n");
  EXPECT_EQ(next(79), "ping\n");
}

TEST_F(LineReaderTest, EndOfInputGivesTheRestThenNothing) {
  reader_ = LineReader(readEnd_.get());
  feed("sair");
  endInput();
  EXPECT_EQ(next(79), "sair");
  EXPECT_EQ(next(79), std::nullopt);
  EXPECT_EQ(reader_.error(), 0);
}

TEST_F(LineReaderTest, AReadErrorEndsTheInputAndIsKept) {
  LineReader closed(-1);
  ASSERT_TRUE(!closed.ready(79));
  EXPECT_EQ(closed.fill(), LineReader::Fill::End);
  EXPECT_EQ(closed.error(), EBADF);
  EXPECT_TRUE(closed.ready(79));
  EXPECT_EQ(closed.take(79), std::nullopt);
}

}  // namespace
