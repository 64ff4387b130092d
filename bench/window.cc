// Times the server's request window alone on the path of whole records: a
// stream of "send" records read as the server reads a busy FIFO, a full
// window at a time, handed out one record at a time. Prints the time per
// record, the best of a few runs, so that a change to the framing shows
// apart from the system calls and the console around it.
//
//   qz_window [-n records per run]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "protocol/protocol.h"
#include "server/request.h"
#include "server/server.h"

namespace {

constexpr int kRuns = 5;

// What the records handed out are read into, so that reading them is not left out.
volatile unsigned sink = 0;

// Runs `records` records through a window of the server's size, refilled
// from `burst` (whole records, as a FIFO full of them holds) whenever it
// asks for more; returns the seconds it took.
double run(const std::vector<char>& burst, size_t records) {
  RequestWindow window(kReadRecords);
  size_t handed = 0, offered = 0;
  const auto start = std::chrono::steady_clock::now();
  while (handed < records) {
    const Step step = window.next();
    if (step.frame == Frame::Record) {
      ++handed;
      sink = sink + static_cast<unsigned char>(step.record->text[0]);
    } else if (step.frame == Frame::Piece) {
      std::fprintf(stderr, "qz_window: a piece in a stream of whole records\n");
      std::exit(1);
    } else if (offered < burst.size()) {
      const std::span<char> room = window.space();
      const size_t n = std::min(room.size(), burst.size() - offered);
      std::memcpy(room.data(), burst.data() + offered, n);
      offered += n;
      window.filled(n);
    } else if (window.holdsBytes()) {
      window.filled(0);  // the burst is all in hand
    } else {
      offered = 0;  // the next burst
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t records = 20'000'000;
  for (int opt; (opt = ::getopt(argc, argv, "n:")) != -1;) {
    if (opt != 'n') {
      std::fprintf(stderr, "usage: qz_window [-n records per run]\n");
      return 2;
    }
    records = std::strtoul(optarg, nullptr, 10);
  }
  Request request{};
  putField(request.fifo, clientFifoName(123456));
  request.pid = 123456;
  putField(request.command, CMD_SEND);
  putField(request.text, "palavra");
  // Bursts of 200 records: most reads fill the window, the last does not.
  std::vector<char> burst(200 * sizeof request);
  for (size_t at = 0; at < burst.size(); at += sizeof request) {
    std::memcpy(burst.data() + at, &request, sizeof request);
  }
  double best = run(burst, records);
  for (int i = 1; i < kRuns; ++i) best = std::min(best, run(burst, records));
  std::printf("records=%zu ns_per_record=%.2f\n", records,
              best * 1e9 / static_cast<double>(records));
  return 0;
}
