#include "tests/support/client_support.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

ClientProcess ClientProcess::after(const std::string& shellCommand) {
  // "$0" is the client program, passed as the script's first operand.
  return ClientProcess({"/bin/sh", "-c", shellCommand + " && exec \"$0\"", QZ_CLIENT_BIN});
}

std::string ClientProcess::greeting(std::string_view name) const {
  return "[SV] Olá " + std::string(name) + " (" + fifo() + ")\n";
}

::testing::AssertionResult ClientProcess::registerAs(std::string_view name, size_t from) {
  if (!waitForOutput(kNamePrompt, 5s, from)) {
    return ::testing::AssertionFailure() << "no name prompt; output: " << output();
  }
  const size_t before = output().size();
  typeLine(name);
  if (!waitForOutput(std::string(kRegistered) + "> ", 5s, before)) {
    return ::testing::AssertionFailure()
           << "not registered as '" << name << "'; output: " << output();
  }
  return ::testing::AssertionSuccess();
}

std::string ClientProcess::command(std::string_view line) {
  const size_t before = output().size();
  typeLine(line);
  if (!waitForOutput("> ", 5s, before)) {
    ADD_FAILURE() << "no prompt after '" << line << "'; output: " << output().substr(before);
  }
  return output().substr(before);
}

bool waitReading(const std::vector<PtyProcess*>& readers, const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (PtyProcess* reader : readers) (void)reader->output();  // only the reading matters here
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<int> waitExitReading(PtyProcess& process, const std::vector<PtyProcess*>& readers,
                                   std::chrono::milliseconds timeout) {
  (void)waitReading(
      readers, [&] { return !process.running(); }, timeout);  // waitExit tells
  return process.waitExit(0ms);
}

std::vector<std::string> qzFiles() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(".", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("QZ", 0) == 0) names.push_back(name);
  }
  if (error) ADD_FAILURE() << "listing the directory: " << error.message();
  std::sort(names.begin(), names.end());
  return names;
}

::testing::AssertionResult servesAClient(PtyProcess& server) {
  ClientProcess probe;
  const size_t from = server.output().size();
  if (auto registered = probe.registerAs("probe"); !registered) return registered;
  const std::string answer = probe.command("ping");
  if (answer != probe.greeting("probe") + "> ") {
    return ::testing::AssertionFailure() << "ping answered with: " << answer;
  }
  probe.typeLine("sair");
  const auto status = probe.waitExit();
  if (status != 0) {
    return ::testing::AssertionFailure()
           << "probe client ended with " << (status ? std::to_string(*status) : "no status")
           << "; output: " << probe.output();
  }
  if (!server.waitForOutput("[SERVER] Cliente removido!\n", 5s, from)) {
    return ::testing::AssertionFailure()
           << "server did not drop the probe; output: " << server.output().substr(from);
  }
  struct stat st {};
  if (::lstat(probe.fifo().c_str(), &st) == 0) {
    return ::testing::AssertionFailure() << probe.fifo() << " left behind";
  }
  return ::testing::AssertionSuccess();
}

void writeStubChecker(std::string_view body) {
  writeFile("verificador", "#!/bin/sh\n" + std::string(body) + "\n", 0700);
}
