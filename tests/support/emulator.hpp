// Programs that a test starts, run through the emulator of a cross build.
//
// A cross build's tests run under qemu-user (CMake's
// CMAKE_CROSSCOMPILING_EMULATOR), which hands them the command in the
// environment variable KELVARA_EMULATOR, words separated by spaces
// ("qemu-arm -cpu cortex-a7 -L /"). Every program a test starts goes through
// it, so no binfmt entry is needed; in a native build the variable is unset and
// the command is the program alone.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

/// `program` and `args`, behind the emulator's words when there is one.
/// The first word is looked up in PATH (posix_spawnp, execvp).
inline std::vector<std::string> EmulatedCommand(const std::string &program,
                                                const std::vector<std::string> &args = {}) {
  std::vector<std::string> command;
  if (const char *emulator = std::getenv("KELVARA_EMULATOR")) {
    std::istringstream words(emulator);
    for (std::string word; words >> word;)
      command.push_back(word);
  }
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

/// How many times the native bound a wait that only guards against a hang
/// allows: qemu-user runs a program many times slower than the machine, more
/// so on a busy one. Bounds that a test is about stay as they are.
inline int SlowdownFactor() {
  return std::getenv("KELVARA_EMULATOR") != nullptr ? 10 : 1;
}

/// An argv of `command`: pointers into it, ended by a null pointer.
inline std::vector<char *> Argv(std::vector<std::string> &command) {
  std::vector<char *> argv;
  for (auto &word : command)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

} // namespace testsupport
