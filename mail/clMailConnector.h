#pragma once

// Connects to the first of a host's addresses that answers (RFC 8305): the attempts start one
// after another, the next when the one before fails or after StaggerMs without an answer; each
// has a connect time-out of its own; the first to connect wins and the others are closed.
// Runs on the worker thread, on asynchronous sockets whose notices go to one window.

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/Messages.h"
#include "platform/Sockets.h"

class TclMailConnector {
public:
    static constexpr int StaggerMs = 250;

    // timeOutMs <= 0: no time-out of our own for an attempt.
    TclMailConnector(plat::WindowHandle window, unsigned message, int events, std::uint16_t port,
                     int timeOutMs);
    ~TclMailConnector(); // closes every attempt still open
    TclMailConnector(const TclMailConnector&) = delete;
    TclMailConnector& operator=(const TclMailConnector&) = delete;

    enum class Outcome { Pending, Connected, Failed };

    // Takes the addresses (the families alternating, the first address's family first) and
    // starts the first attempt.
    Outcome Start(std::vector<plat::SocketAddress> addresses);
    // The connect notice of socket with its error.
    Outcome Connected(plat::SocketHandle socket, int error);
    // Starts the next attempt and ends those past their time-out as the clock says.
    Outcome Tick();
    // Milliseconds until Tick has something to do; plat::Infinite for never.
    int NextTickMs() const;

    // After Connected: the winning socket, now the caller's.
    plat::SocketHandle TakeWinner();
    // After Failed: the error of the attempt that ended last.
    int Error() const { return FError; }
    // The address the winner is connected to.
    const plat::SocketAddress& WinnerAddress() const { return FWinnerAddress; }

private:
    using Clock = std::chrono::steady_clock;
    struct Attempt {
        plat::SocketHandle socket;
        plat::SocketAddress address;
        Clock::time_point deadline;
    };

    // Starts attempts until one is under way or no address is left.
    void StartNext();
    Outcome Settle();
    void End(std::size_t attempt, int error);

    plat::WindowHandle FWindow;
    unsigned FMessage;
    int FEvents;
    std::uint16_t FPort;
    int FTimeOutMs;
    std::vector<plat::SocketAddress> FAddresses;
    std::size_t FNext = 0;
    Clock::time_point FNextStart;
    std::vector<Attempt> FAttempts;
    plat::SocketHandle FWinner = plat::InvalidSocket;
    plat::SocketAddress FWinnerAddress;
    int FError = 0;
};
