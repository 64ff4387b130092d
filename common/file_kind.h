// Naming the kind of a file that stands where a FIFO should.
#pragma once

#include <sys/types.h>

/// Diagnostics are in English; the client's console speaks Portuguese.
enum class Language { English, Portuguese };

/// What kind of file `mode` (from lstat) says it is, with its article: "a
/// regular file", "um diretorio". Anything that is not a FIFO, a regular
/// file, a directory, a symbolic link or a socket is a device.
const char* fileKind(mode_t mode, Language language);
