// The word the checker is asked about, as the server or a person hands it in.
#pragma once

#include <string>
#include <string_view>

/// Reads `fd` into `*input` until a NUL or a newline, kCheckedTextBytes bytes or
/// end of file, so that a word typed at a terminal is answered at Enter. False
/// with errno set when a read fails.
bool readInput(int fd, std::string* input);

/// The bytes of `input` before its first NUL or newline, less a CR before that.
std::string_view wordOf(std::string_view input);
