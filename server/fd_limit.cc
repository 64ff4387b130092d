#include "server/fd_limit.h"

#include <sys/resource.h>

#include <optional>

namespace {
// The limit that the server was started with, when it raised it.
std::optional<struct rlimit> originalLimit;
}  // namespace

void raiseDescriptorLimit() {
  struct rlimit limit = {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const struct rlimit original = limit;
  limit.rlim_cur = limit.rlim_max;
  // Where it cannot be raised, the server serves within the limit it has.
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) originalLimit = original;
}

OriginalDescriptorLimit::OriginalDescriptorLimit() {
  lowered_ = originalLimit && ::setrlimit(RLIMIT_NOFILE, &*originalLimit) == 0;
}

OriginalDescriptorLimit::~OriginalDescriptorLimit() {
  if (!lowered_) return;
  // Back to the hard limit, which allows it.
  const struct rlimit raised = {originalLimit->rlim_max, originalLimit->rlim_max};
  (void)::setrlimit(RLIMIT_NOFILE, &raised);
}
