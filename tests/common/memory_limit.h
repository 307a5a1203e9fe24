// Test helper shared by the module tests: running a body in a forked child
// whose address space may grow only a little (RLIMIT_AS), so that running
// out of memory can be tested without taking the machine's memory.
//
// AddressSanitizer and ThreadSanitizer reserve terabytes of shadow address
// space up front, so such a limit cannot work under them: tests check
// TOLVEK_NO_AS_LIMIT and skip in those builds.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVEK_NO_AS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVEK_NO_AS_LIMIT 1
#endif
#endif

namespace tolvek_test {

// The process's current address-space size in bytes.
inline std::size_t address_space() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Runs `body` in a child process whose address space may grow by `headroom`
// bytes; the child exits with body's result (90 when the limit could not be
// set, 91 on an exception). Returns how the child ended, as text: "exit N",
// "signal N" or "status N".
inline std::string in_child(std::size_t headroom, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit{address_space() + headroom, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(90);
    int code = 91;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace tolvek_test
