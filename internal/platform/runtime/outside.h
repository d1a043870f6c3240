#pragma once

// Code that speaks Asio runs in a coroutine of an event loop. Callers outside the loops
// (start-up, tools, tests, threads of their own) reach it through here.

#include <functional>

namespace kavel::platform::runtime {

// Runs `fn` in a coroutine: in the caller's own when it runs in one, else in a coroutine of a
// loop the process keeps for callers outside the event loops, the calling thread blocked until
// `fn` returned. What `fn` leaves registered with that loop stays there: connections made for
// such callers are shared by all of them. `fn` must not throw.
void InCoroutine(const std::function<void()>& fn);

}  // namespace kavel::platform::runtime
