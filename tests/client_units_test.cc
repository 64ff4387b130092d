// The client's pure pieces: splitting a command line into words, and handing
// out standard input line by line.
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
    reader_ = LineReader(readEnd_.get());
  }

  void feed(std::string_view bytes) {
    ASSERT_EQ(::write(writeEnd_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  void endInput() { writeEnd_.reset(); }

  // What the client does: read until the next line is there, then take it.
  // The line as text, "<too long>", "<end>", or "<waits>" when its end has
  // not come yet.
  std::string next(size_t max) {
    for (;;) {
      if (const auto line = reader_.next(max)) {
        switch (line->kind) {
          case LineReader::Line::Kind::Text:
            return line->text;
          case LineReader::Line::Kind::TooLong:
            return "<too long>";
          case LineReader::Line::Kind::End:
            return "<end>";
        }
      }
      if (reader_.fill() == LineReader::Fill::Again) return "<waits>";
    }
  }

  Fd readEnd_;
  Fd writeEnd_;
  LineReader reader_{-1};
};

TEST_F(LineReaderTest, HandsOutLinesWithTheirNewline) {
  feed("ping\n\nsend a b\n");
  EXPECT_EQ(next(78), "ping\n");
  EXPECT_EQ(next(78), "\n");
  EXPECT_EQ(next(78), "send a b\n");
  EXPECT_EQ(next(78), "<waits>");
}

// A line longer than the limit is dropped whole, however it arrives, and
// the line after it is whole again.
TEST_F(LineReaderTest, DropsALongLineWhole) {
  const std::string fits(30, 'a');
  const std::string over(31, 'b');
  feed(fits + "\n" + over + "\n" + std::string(500, 'c') + "ping\n" + "sair\n");
  EXPECT_EQ(next(30), fits + "\n");
  EXPECT_EQ(next(30), "<too long>");
  EXPECT_EQ(next(30), "<too long>");
  EXPECT_EQ(next(30), "sair\n");
  // In pieces: neither the piece that passes the limit nor the next one
  // stands for a line; the newline ends the long line.
  feed(std::string(20, 'd'));
  EXPECT_EQ(next(30), "<waits>");
  feed(std::string(20, 'e'));
  EXPECT_EQ(next(30), "<waits>");
  feed("ping");
  EXPECT_EQ(next(30), "<waits>");
  feed("\nlist\n");
  EXPECT_EQ(next(30), "<too long>");
  EXPECT_EQ(next(30), "list\n");
}

TEST_F(LineReaderTest, ALineWaitsForItsNewline) {
  feed("pin");
  EXPECT_EQ(next(78), "<waits>");
  feed("g\n");
  EXPECT_EQ(next(78), "ping\n");
}

TEST_F(LineReaderTest, EndOfInputEndsTheLastLine) {
  const struct {
    const char* what;
    std::string last;
    std::string handed;
  } cases[] = {
      {"a short line", "sair", "sair"},
      {"a long line", std::string(79, 'x'), "<too long>"},
      {"nothing", "", "<end>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    feed(c.last);
    endInput();
    EXPECT_EQ(next(78), c.handed);
    EXPECT_EQ(next(78), "<end>");
    EXPECT_EQ(reader_.error(), 0);
  }
}

// The tail of a long line that comes in a later read, and that the end of
// input then ends, is still part of that line: it never stands for a line.
TEST_F(LineReaderTest, TheTailOfALongLineNeverRunsAtTheEndOfInput) {
  feed(std::string(79, 'x'));
  EXPECT_EQ(next(78), "<waits>");
  feed("shutdownx");
  endInput();
  EXPECT_EQ(next(78), "<too long>");
  EXPECT_EQ(next(78), "<end>");
}

TEST_F(LineReaderTest, AReadErrorEndsTheInputAndIsKept) {
  LineReader closed(-1);
  EXPECT_FALSE(closed.next(78));
  EXPECT_EQ(closed.fill(), LineReader::Fill::End);
  EXPECT_EQ(closed.error(), EBADF);
  const auto line = closed.next(78);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->kind, LineReader::Line::Kind::End);
}

}  // namespace
