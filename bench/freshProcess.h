#pragma once
// Runs a measurement in a fresh child process, so it sees the process as a program that has
// just started (first-time costs, its own peak memory), and hands its figures back.
#include <cstdio>
#include <type_traits>

#include <sys/wait.h>
#include <unistd.h>

namespace vxbench {

// The figures `work` returns in the child; false when the child failed. Figures is a plain
// record of numbers.
template <class Figures, class Work>
bool inFreshProcess(Figures& figures, Work&& work) {
  static_assert(std::is_trivially_copyable_v<Figures>);
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const Figures mine = work();
    const ssize_t n = ::write(fds[1], &mine, sizeof mine);
    ::_exit(n == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
  }
  ::close(fds[1]);
  const bool read = child > 0 && ::read(fds[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
  ::close(fds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vxbench
