// Looking one word up in a word file, one word per line, without loading it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/protocol.h"

/// Reads `fd` to end of file and keeps its first kCheckedTextBytes bytes in
/// `*input`. Input beyond that is read and dropped, but only up to a bound,
/// so that a writer that never stops cannot keep the checker from answering.
/// Returns false with errno set when a read fails.
bool readInput(int fd, std::string* input);

/// The word that `input` carries: its bytes before the first NUL, or all of
/// them when it holds none.
std::string_view wordOf(std::string_view input);

/// True when `line`, one line of the word file without its "\n" (a final
/// "\r" is not part of the word), is `word`. ASCII letters match whatever
/// their case; every other byte, UTF-8 letters with accents included, must
/// be the same.
bool sameWord(std::string_view line, std::string_view word);

enum class Lookup { kFound, kMissing, kError };

/// Streams the open word file `fd` in large reads, looking for a line that is
/// `word`. An empty word is never found. kError with errno set when a read fails.
Lookup findWord(int fd, std::string_view word);
