// The switch is read once per process, so each scenario runs in a child
// process of its own.
#include "halvoran/debug.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using halvoran::DebugModule;
using halvoran::debug_enabled;

namespace {
// Runs body in a forked child; returns its exit status.
template <class F>
int in_child(F body) {
    // The child exits with 0 when body returns true and 1 when it returns false. _exit skips the
    // atexit handlers and stream flushing that the child inherits from the test runner.
    const pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    // 99 stands for a child that did not exit normally, for example one killed by a signal, and it
    // never equals the 0 the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}
}  // namespace

TEST(DebugSwitch, ValuesThatTurnItOn) {
    // Any set value turns the switch on, including the empty string, "0" and "false": presence
    // decides, not content.
    for (const char* value : {"", "0", "false", "1", "yes"}) {
        EXPECT_EQ(in_child([&] {
                      setenv("HALVORAN_DEBUG", value, 1);
                      // All three modules read the same variable.
                      return debug_enabled(DebugModule::State) && debug_enabled(DebugModule::Stream) &&
                             debug_enabled(DebugModule::Rest);
                  }),
                  0)
            << "value '" << value << "'";
    }
}

TEST(DebugSwitch, UnsetOrInvalidUtf8IsOff) {
    EXPECT_EQ(in_child([] {
                  unsetenv("HALVORAN_DEBUG");
                  return !debug_enabled(DebugModule::State);
              }),
              0);
    EXPECT_EQ(in_child([] {
                  // A value that is not valid UTF-8 counts as off, the same as an unset variable.
                  setenv("HALVORAN_DEBUG", "\xff\xfe", 1);
                  return !debug_enabled(DebugModule::Rest);
              }),
              0);
}

TEST(DebugSwitch, ChangeAfterFirstUseHasNoEffectOnThatModule) {
    EXPECT_EQ(in_child([] {
                  setenv("HALVORAN_DEBUG", "1", 1);
                  // State reads the variable here and caches its answer.
                  const bool first = debug_enabled(DebugModule::State);
                  unsetenv("HALVORAN_DEBUG");
                  // State keeps its first answer; Stream has not read yet.
                  return first && debug_enabled(DebugModule::State) && !debug_enabled(DebugModule::Stream);
              }),
              0);
    EXPECT_EQ(in_child([] {
                  unsetenv("HALVORAN_DEBUG");
                  const bool first = debug_enabled(DebugModule::Stream);
                  // Stream has already cached off, so setting the variable afterwards, even to a
                  // value that counts as on, is not seen.
                  setenv("HALVORAN_DEBUG", "", 1);
                  return !first && !debug_enabled(DebugModule::Stream);
              }),
              0);
}
