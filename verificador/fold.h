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

/// `text` in NFC and case-folded, its marks removed for kCaseAndAccents, so that
/// words the same under `how` are equal byte for byte; not UTF-8: as it is.
std::string folded(std::string_view text, Fold how);

/// False when `text` is not valid UTF-8.
bool decodeUtf8(std::string_view text, std::vector<int32_t>* points);

/// `point` without case and accents: 'a' for 'Á', 'c' for 'ç'.
int32_t baseLetter(int32_t point);

/// Whether `points` holds a capital letter (one that lowercase changes).
bool hasCapitals(const std::vector<int32_t>& points);

/// Whether `text` holds a capital letter and no small one ("ÁGUA", "PT-2").
bool inCapitals(std::string_view text);

/// `text` with every small letter made a capital; not UTF-8: as it is.
std::string capitalized(std::string_view text);

void appendUtf8(int32_t point, std::string* out);
