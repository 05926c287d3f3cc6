#pragma once
// How long a turn on a core the scheduler gives a thread. Under load, Linux's scheduler (EEVDF,
// kernel 6.6 and later) lets a thread that wakes wait until the busy threads ahead of it have
// had their turns; the event loop, which wakes often and works briefly, then stood still for
// up to about 100 ms while a flash ran. A thread that asks for short turns gets an early
// deadline and takes a core soon after it wakes (kernel 6.12 and later). It gains no larger
// share of the CPU and needs no privilege; older kernels and other systems ignore the request.
namespace zqtools::gui {

// The calling thread asks for short turns: the window's event loop.
void request_short_turns();

// The calling thread goes back to the scheduler's usual turns. Threads started by the event
// loop's thread inherit its request; the pool threads of the window, which do the long work,
// give it up (once per thread).
void request_usual_turns();

}  // namespace zqtools::gui
