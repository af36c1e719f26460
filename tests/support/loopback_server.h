#pragma once

// What the in-process servers of the tests share: a listener on 127.0.0.1 at a free port,
// waits that a wake pipe can cut short, and whole sends.

#include <cstdint>
#include <string>

namespace testsupport {

// A listening socket on 127.0.0.1; its port in port. Throws std::runtime_error naming who.
int ListenOnLoopback(std::uint16_t& port, const std::string& who);
// Waits until fd is readable or the wake pipe is; false on the wake pipe or the time-out
// (timeoutMs < 0: no limit).
bool WaitReadable(int fd, int wake, int timeoutMs);
// Sends every byte; false when the peer is gone.
bool SendAll(int fd, const std::string& bytes);
// Sleeps unless the wake pipe is written meanwhile; false when it was.
bool SleepUnlessWoken(int wake, int ms);

} // namespace testsupport
