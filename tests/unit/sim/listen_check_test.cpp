/*
 * Pins down which listen addresses CheckListen accepts and that InOwnNetworkNamespace notices a
 * new network namespace. The first test runs a table through CheckListen with the namespace answer
 * passed in, so it needs no privileges. The second forks, because the namespace change must not
 * touch the test process itself.
 */
#include "listen_check.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace agent::sim {
namespace {

TEST(ListenCheck, LoopbackAnywhereOtherAddressesOnlyInANamespaceOfItsOwn) {
  struct Case {
    const char* listen;
    bool own_namespace;
    bool accepted;
  } cases[] = {
      {"127.0.0.1:0", false, true},  {"127.4.5.6:18433", false, true},  {"localhost:1", false, true},
      {"[::1]:65535", false, true},  {"10.0.0.1:18433", false, false},  {"0.0.0.0:18433", false, false},
      {"[::]:1", false, false},      {"example.org:1", false, false},   {"10.0.0.1:18433", true, true},
      {"0.0.0.0:18433", true, true}, {"127.0.0.1:65536", false, false}, {"127.0.0.1:-1", false, false},
      {"127.0.0.1:", false, false},  {"127.0.0.1", false, false},       {"10.0.0.1:x", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckListen(c.listen, c.own_namespace).has_value(), c.accepted)
        << c.listen << (c.own_namespace ? " in a namespace of its own" : " in the machine's namespace");
  }
}

// A child process moved into a new network namespace sees that it is in one
// of its own.
TEST(ListenCheck, TellsANetworkNamespaceOfItsOwnFromTheMachines) {
  if (geteuid() != 0) GTEST_SKIP() << "a new network namespace needs root";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit status 2 means no namespace could be made, which the parent turns into a skip rather
    // than a failure.
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    // _exit keeps the child from running the exit handlers and flushing the buffers it inherited
    // from the test runner.
    _exit(InOwnNetworkNamespace() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace agent::sim
