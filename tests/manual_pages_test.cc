// The manual pages pass groff's checks: with every warning on, groff says
// nothing about them, for the typesetter and for a terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/harness.h"

using namespace std::chrono_literals;

namespace {

// Where groff is on PATH, if it is.
std::optional<std::string> findGroff() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string groff = dir + "/groff";
    if (::access(groff.c_str(), X_OK) == 0) return groff;
  }
  return std::nullopt;
}

TEST(ManualPages, GroffWarnsOfNothing) {
  const std::optional<std::string> groff = findGroff();
  if (!groff) GTEST_SKIP() << "no groff on PATH (Debian's groff-base has it)";
  ScopedTempDir dir;
  for (const char* page : {"server.1", "client.1", "verificador.1"}) {
    for (const char* device : {"-Tps", "-Tutf8"}) {
      SCOPED_TRACE(std::string(page) + " " + device);
      const std::string file = std::string(QZ_SOURCE_DIR) + "/doc/" + page;
      ASSERT_TRUE(exists(file));
      PtyProcess check({*groff, "-man", "-ww", "-z", device, file});
      EXPECT_EQ(check.waitExit(60s), 0);
      EXPECT_EQ(check.errors(), "");
      EXPECT_EQ(check.output(), "");
    }
  }
}

}  // namespace
