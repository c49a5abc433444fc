// Reader wake-ups put off to the end of a receive batch. A thread that took several datagrams
// from the network in one system call holds wakes while it hands them on, and releases them when
// the last is handed on: before it waits for more, and on every error or close it returns with.
// Flows fed on that thread meanwhile queue each datagram at once (a reader that looks finds it)
// but wake their sleeping readers once per batch instead of once per datagram.
// Everything here is per thread: holding on one thread changes nothing for the others.
#pragma once
#include <memory>

namespace transport::flowio {

class Flow;

// From now on flows fed on this thread note their readers' wake-up instead of waking them.
void hold_wakes();
// Wakes the readers of every flow noted since hold_wakes, and stops holding. Harmless when
// nothing is held.
void release_wakes();

// For the flow: true while this thread holds wakes; the flow then notes itself once with
// defer_wake until the release.
bool wakes_held();
void defer_wake(std::weak_ptr<Flow> flow);

}  // namespace transport::flowio
