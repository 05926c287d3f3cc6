#include "gui/scheduler_turns.hpp"

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#endif

namespace zqtools::gui {
namespace {

#ifdef __linux__
// The kernel's struct sched_attr (first version, 56 bytes); the C library of the systems we
// build on has no declaration of it, and the kernel header clashes with <sched.h>.
struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t sched_policy = 0;  // SCHED_OTHER
  std::uint64_t sched_flags = 0;
  std::int32_t sched_nice = 0;
  std::uint32_t sched_priority = 0;
  std::uint64_t sched_runtime = 0;  // for SCHED_OTHER: the turn's length in ns; 0: the usual
  std::uint64_t sched_deadline = 0;
  std::uint64_t sched_period = 0;
  std::uint32_t util_min = 0;
  std::uint32_t util_max = 0;
};
static_assert(sizeof(SchedAttr) == 56);

// The shortest turn the kernel grants: the event loop's work between two waits is short.
constexpr std::uint64_t kShortTurnNs = 100'000;

void set_turn(std::uint64_t nanoseconds) {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  SchedAttr attr;
  attr.sched_nice = nice;  // kept as it is
  attr.sched_runtime = nanoseconds;
  // Refused by kernels and policies that know no such request: nothing changes then.
  ::syscall(SYS_sched_setattr, 0, &attr, 0);
}
#endif

}  // namespace

void request_short_turns() {
#ifdef __linux__
  set_turn(kShortTurnNs);
#endif
}

void request_usual_turns() {
#ifdef __linux__
  thread_local bool done = false;
  if (done) return;
  done = true;
  set_turn(0);
#endif
}

}  // namespace zqtools::gui
