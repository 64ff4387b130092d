// How words compare: Unicode case folding and accent stripping, by utf8proc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// What a comparison ignores.
enum class Fold {
  kCase,            ///< "ÁGUA" is "água"
  kCaseAndAccents,  ///< "ÁGUA" is "agua"; "ç" is "c"
};

/// `text` in the form in which two words that are the same under `how` are
/// equal byte for byte: NFC-normalized and case-folded, with every combining
/// mark removed for kCaseAndAccents. Text that is not valid UTF-8 is returned
/// as it is, so it equals only the very same bytes.
std::string folded(std::string_view text, Fold how);

/// The code points of `text` in `*points`; false when it is not valid UTF-8.
bool decodeUtf8(std::string_view text, std::vector<int32_t>* points);

/// The letter that `point` is once case and accents are ignored: 'a' for
/// 'Á', 'c' for 'ç'; `point` itself where it has no such form.
int32_t baseLetter(int32_t point);

/// Whether `points` holds a capital letter (one that lowercase changes).
bool hasCapitals(const std::vector<int32_t>& points);

/// Whether `text` is written in capitals: it holds a capital letter and no
/// small one ("ÁGUA", "PT-2", not "Água"). False for text that is not UTF-8.
bool inCapitals(std::string_view text);

/// `text` with every small letter made a capital; text that is not UTF-8 as
/// it is.
std::string capitalized(std::string_view text);

/// Appends the UTF-8 encoding of the code point `point` to `*out`.
void appendUtf8(int32_t point, std::string* out);
