// Splitting a command line into words.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

/// How many words of a command line are kept; the client uses the first two.
inline constexpr size_t kMaxWords = 9;

/// The words of `line`, split at spaces only (a tab is part of a word): any
/// run of spaces separates two words, and spaces at either end make no empty
/// word. At most `maxWords` words are returned; the rest of the line is
/// dropped. The views point into `line`.
std::vector<std::string_view> splitWords(std::string_view line, size_t maxWords = kMaxWords);
