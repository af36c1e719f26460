/*
 * Carries SIGINT and SIGTERM from the handler to ordinary code by two routes: a flag that Pending
 * reads, and a byte in a pipe that wakes a wait polling its read end. The constructor clears the
 * flag and publishes the pipe before it installs the handler; the destructor puts the previous
 * actions back before it closes the pipe. The callback runs from Check, outside the handler.
 */
#include "app/StopSignals.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "platform/Exception.h"

namespace {

volatile std::sig_atomic_t SignalCame = 0;
std::atomic<int> WakeDescriptor{-1};
struct sigaction PreviousInt, PreviousTerm;

extern "C" void OnStopSignal(int) {
    SignalCame = 1;
    const int fd = WakeDescriptor.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
    }
}

} // namespace

TStopSignals::TStopSignals(std::function<void()> onStop) : FOnStop(std::move(onStop)) {
    if (::pipe2(FPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw Exception("Cannot watch for the stop signals.");
    }
    SignalCame = 0;
    WakeDescriptor = FPipe[1];
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // The second signal ends the program: a server that holds the pass must not hold the user.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    ::sigaction(SIGINT, &action, &PreviousInt);
    ::sigaction(SIGTERM, &action, &PreviousTerm);
    plat::AddWaitSource(this);
}

TStopSignals::~TStopSignals() {
    plat::RemoveWaitSource(this);
    ::sigaction(SIGINT, &PreviousInt, nullptr);
    ::sigaction(SIGTERM, &PreviousTerm, nullptr);
    WakeDescriptor = -1;
    ::close(FPipe[0]);
    ::close(FPipe[1]);
}

bool TStopSignals::Pending() {
    return SignalCame != 0;
}

void TStopSignals::Check() {
    if (SignalCame && !FTold) {
        FTold = true;
        FOnStop();
    }
}

void TStopSignals::AddDescriptors(std::vector<pollfd>& fds) {
    fds.push_back({FPipe[0], POLLIN, 0});
}

void TStopSignals::Ready(std::span<const pollfd> fds) {
    if (!fds.empty() && (fds[0].revents & POLLIN)) {
        char bytes[16];
        // The read end is non-blocking, so this empties the pipe and ends with an error instead of
        // hanging. Bytes left behind would wake the next wait at once.
        while (::read(FPipe[0], bytes, sizeof bytes) > 0) {
        }
        Check();
    }
}
