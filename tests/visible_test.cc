// The escaping of text from other processes for the console: what could
// drive a terminal, or hide or reorder what an operator reads, is shown as an
// escape; everything else passes byte for byte.
#include "common/visible.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(Visible, EscapesWhatCouldDriveOrHideText) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view in;
    std::string_view out;
  } table[] = {
      {"ana", "ana"},
      {"", ""},
      {"a b~!\\x41", "a b~!\\x41"},
      // C0 controls and DEL; a tab is ordinary text.
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"line\nnext\r\t", "line\\x0anext\\x0d\t"},
      {"a\tb", "a\tb"},
      {"\0"sv, "\\x00"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"\x7f", "\\x7f"},
      // C1 controls, U+0080 to U+009F, as UTF-8 and as single bytes.
      {"\xc2\x80", "\\xc2\\x80"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"\x9b", "\\x9b"},
      // Bidirectional embeddings, overrides and isolates, each end of both ranges.
      {"ab\u202ecd", "ab\\u202ecd"},
      {"\u202a\u202d", "\\u202a\\u202d"},
      {"x\u2066y\u2069", "x\\u2066y\\u2069"},
      {"\u2067\u2068", "\\u2067\\u2068"},
      // Other invisible format characters, and the line and paragraph separators.
      {"a\u200bb", "a\\u200bb"},
      {"\u200f", "\\u200f"},
      {"\ufeffana", "\\ufeffana"},
      {"\u00ad", "\\u00ad"},
      {"one\u2028two\u2029", "one\\u2028two\\u2029"},
      // A format character above U+FFFF (a language tag) takes eight digits.
      {"\U000e0001\U000e0041", "\\U000e0001\\U000e0041"},
      // Names that would look like "ana bob" or "anabob": every space but
      // U+0020, and the default ignorable code points that are no format
      // characters (variation selectors, the grapheme joiner, Hangul fillers).
      {"ana\u00a0bob", "ana\\u00a0bob"},
      {"ana\u3000bob", "ana\\u3000bob"},
      {"\u1680\u2000\u200a\u202f\u205f", "\\u1680\\u2000\\u200a\\u202f\\u205f"},
      {"ana\ufe0fbob", "ana\\ufe0fbob"},
      {"ana\u034fbob", "ana\\u034fbob"},
      {"ana\U000e0100bob", "ana\\U000e0100bob"},
      {"\u115f\u3164\uffa0", "\\u115f\\u3164\\uffa0"},
      // Code points not assigned, default ignorable ones among them, and noncharacters.
      {"\u2065\U000e0000\U000e0fff", "\\u2065\\U000e0000\\U000e0fff"},
      {"\U000e01f0\ufffe\U0010ffff", "\\U000e01f0\\ufffe\\U0010ffff"},
      // Well-formed UTF-8 stays, marks and emoji that show included.
      {"Olá", "Olá"},
      {"ação €", "ação €"},
      {"\u0301\u2027", "\u0301\u2027"},
      {"\u00e9\u4e2d\U0001f600", "\u00e9\u4e2d\U0001f600"},
      {"\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82"},
      // Not UTF-8: stray continuation, cut sequence, overlong, surrogate, beyond U+10FFFF.
      {"\x80", "\\x80"},
      {"ol\xc3", "ol\\xc3"},
      {"\xc3(", "\\xc3("},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xe2\x80", "\\xe2\\x80"},  // the start of U+202E, cut
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xff\xfe", "\\xff\\xfe"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(visible(c.in), c.out) << "input: " << visible(c.in);
  }
}

}  // namespace
