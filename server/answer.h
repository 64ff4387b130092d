// Delivering an answer into a client's FIFO.
#pragma once

#include <string>

#include "protocol/protocol.h"
#include "server/process.h"
#include "server/registry.h"
#include "server/request.h"

/// How long the server waits for a live client to open its FIFO for an
/// answer. A client that was killed after its request never opens it; the
/// wait ends as soon as its process is seen to have ended, and past this
/// bound in any case: the answer is dropped and the server serves the next
/// request.
inline constexpr int kAnswerWaitSeconds = 3;

/// How often, while it waits for a reader, the server looks whether the
/// client's process has ended or a stop signal has come.
inline constexpr int kAnswerRecheckMilliseconds = 10;

/// Installs the SIGALRM handler that paces the wait. Returns false with errno set.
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
/// While no reader has it open, the wait ends as soon as `to.pid`'s process
/// has ended (looked at as `kernel` allows), or a stop signal has set
/// stopRequested: Dropped, saying which. When `opened` is given, a FIFO that
/// was opened is described there, whether the write then went well or not.
Delivery sendReply(const ClientFifo& to, const Reply& reply, const Kernel& kernel,
                   std::string* why, FifoFile* opened = nullptr);
