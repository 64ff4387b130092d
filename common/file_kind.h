// Naming the kind of a file that stands where a FIFO should.
#pragma once

#include <sys/types.h>

/// Diagnostics are in English; the client's console speaks Portuguese.
enum class Language { English, Portuguese };

/// The kind of file that `mode` says, with its article: "a regular file", "um
/// diretorio"; "a device" for all but FIFOs, files, directories, links, sockets.
const char* fileKind(mode_t mode, Language language);
