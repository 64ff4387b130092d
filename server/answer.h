// Delivering an answer into a client's FIFO.
#pragma once

#include <string>
#include <string_view>

#include "protocol/protocol.h"

/// How long the server waits for a client to open its FIFO for an answer.
/// A client that was killed after its request never opens it; past this
/// bound the answer is dropped and the server serves the next request.
inline constexpr int kAnswerWaitSeconds = 3;

/// Installs the SIGALRM handler that bounds the wait. Returns false with errno set.
bool installAnswerTimer();

/// Writes `reply` whole into the FIFO named `fifo`, which must be exactly a
/// client FIFO name in the current directory. The file is opened without
/// following a symbolic link and written only when the opened file is a FIFO,
/// and never created. Returns false when the answer was dropped: no such file
/// (the client has ended; `*why` is then left empty), or with the reason in
/// `*why`: not a FIFO, no reader in time, or a reader that left before the write.
bool sendReply(std::string_view fifo, const Reply& reply, std::string* why);
