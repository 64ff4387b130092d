// Delivering an answer into a client's FIFO.
#pragma once

#include <string>

#include "protocol/protocol.h"
#include "server/request.h"

/// How long the server waits for a client to open its FIFO for an answer.
/// A client that was killed after its request never opens it; past this
/// bound the answer is dropped and the server serves the next request.
inline constexpr int kAnswerWaitSeconds = 3;

/// Installs the SIGALRM handler that bounds the wait. Returns false with errno set.
bool installAnswerTimer();

/// What became of an answer.
enum class Delivery {
  Sent,     ///< written whole into the client's FIFO
  Gone,     ///< no file of that name: the client has ended, which needs no word
  Dropped,  ///< not delivered, for the reason put in `*why`
};

/// Writes `reply` whole into the FIFO `to` in the current directory. The
/// file is opened without following a symbolic link, never created, and
/// written only when it is a FIFO that a reader opens within the bound.
Delivery sendReply(const ClientFifo& to, const Reply& reply, std::string* why);
