// The word the checker is asked about, as the server or a person hands it in.
#pragma once

#include <string>
#include <string_view>

/// Reads `fd` until the word is complete: a NUL or a newline has arrived, or
/// kCheckedTextBytes bytes (all that the server sends), or end of file. So a
/// word typed at a terminal is answered when Enter is pressed. Keeps what it
/// read in `*input`; returns false with errno set when a read fails.
bool readInput(int fd, std::string* input);

/// The word that `input` carries: its bytes before the first NUL or newline,
/// without a CR just before that newline; all of them when it holds neither.
std::string_view wordOf(std::string_view input);
