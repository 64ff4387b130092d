// Splitting a command line into words.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

/// How many words of a command line are kept; the client uses the first two.
inline constexpr size_t kMaxWords = 9;

/// The first `maxWords` words of `line`, split at runs of spaces only (a tab
/// is part of a word), as views into it.
std::vector<std::string_view> splitWords(std::string_view line, size_t maxWords = kMaxWords);
