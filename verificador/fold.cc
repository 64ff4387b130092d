/*
 * Turns words and code points into forms that can be compared, using utf8proc for what lies beyond
 * ASCII. Whole words are folded in one mapping call, while the capital tests and capitalized()
 * work on single code points. Text that is not UTF-8 comes back unchanged or answers false.
 */
#include "verificador/fold.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

const utf8proc_uint8_t* bytesOf(std::string_view text) {
  return reinterpret_cast<const utf8proc_uint8_t*>(text.data());
}

}  // namespace

std::string folded(std::string_view text, Fold how) {
  // Most words are plain ASCII, which has no marks and is in NFC already:
  // lowering A to Z is all that utf8proc would do to it, without the work.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string result(text);
    for (char& c : result) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
  }
  int options = UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD;
  // With marks stripped, "ação" and "acao" both give "acao". Otherwise the accents stay, and
  // composing makes both spellings of "ç", one code point or two, the same bytes.
  if (how == Fold::kCaseAndAccents) options |= UTF8PROC_STRIPMARK;
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(bytesOf(text), static_cast<utf8proc_ssize_t>(text.size()),
                                          &out, static_cast<utf8proc_option_t>(options));
  if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
  // utf8proc frees its own buffer when it fails, so only the success path has one to free.
  if (n < 0) return std::string(text);  // not UTF-8: the bytes as they are
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

bool decodeUtf8(std::string_view text, std::vector<int32_t>* points) {
  points->clear();
  while (!text.empty()) {
    utf8proc_int32_t point;
    const utf8proc_ssize_t n =
        utf8proc_iterate(bytesOf(text), static_cast<utf8proc_ssize_t>(text.size()), &point);
    // On failure the points before the bad byte stay in the list, so callers check the result
    // first.
    if (n <= 0) return false;
    points->push_back(point);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void appendUtf8(int32_t point, std::string* out) {
  utf8proc_uint8_t bytes[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(point, bytes);
  out->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
}

int32_t baseLetter(int32_t point) {
  if (point < 0x80) return point >= 'A' && point <= 'Z' ? point - 'A' + 'a' : point;
  utf8proc_int32_t out[8];
  int last = 0;
  const auto options =
      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK);
  const utf8proc_ssize_t n = utf8proc_decompose_char(point, out, 8, options, &last);
  // 'ß' folds to "ss" and gives 's'; a lone combining mark is stripped to nothing, so n is 0 and
  // the mark comes back as it is.
  return n >= 1 && n <= 8 ? out[0] : point;
}

bool hasCapitals(const std::vector<int32_t>& points) {
  return std::any_of(points.begin(), points.end(),
                     [](int32_t p) { return utf8proc_tolower(p) != p; });
}

bool inCapitals(std::string_view text) {
  std::vector<int32_t> points;
  // Digits and hyphens change under neither mapping, so "PT-2" passes, while "2-3" fails for want
  // of a capital.
  return decodeUtf8(text, &points) && hasCapitals(points) &&
         std::none_of(points.begin(), points.end(),
                      [](int32_t p) { return utf8proc_toupper(p) != p; });
}

std::string capitalized(std::string_view text) {
  std::vector<int32_t> points;
  if (!decodeUtf8(text, &points)) return std::string(text);
  std::string result;
  for (const int32_t p : points) appendUtf8(utf8proc_toupper(p), &result);
  return result;
}
