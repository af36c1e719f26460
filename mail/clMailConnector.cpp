/*
 * Races connection attempts to a host's addresses and hands over one connected socket. Start
 * orders the addresses and opens the first attempt; after that the owner feeds in connect notices
 * through Connected and calls Tick when the delay from NextTickMs has run out. Both may start a
 * further address through StartNext, and Settle derives the outcome from the winner, the open
 * attempts and the addresses left. Sockets belong to this object until TakeWinner passes the
 * winning one on.
 */
#include "mail/clMailConnector.h"

#include <algorithm>
#include <utility>

namespace {

// Families alternate, starting with the first address's (RFC 8305 section 4); the resolver's
// order stays within each family.
std::vector<plat::SocketAddress> Interleaved(const std::vector<plat::SocketAddress>& addresses) {
    // front() below needs at least one element.
    if (addresses.empty()) {
        return {};
    }
    std::vector<plat::SocketAddress> first, other, result;
    for (const plat::SocketAddress& address : addresses) {
        (address.Family() == addresses.front().Family() ? first : other).push_back(address);
    }
    // The longer family decides the count, so its surplus follows in order: A1 A2 A3 B1 becomes A1
    // B1 A2 A3.
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) {
            result.push_back(first[i]);
        }
        if (i < other.size()) {
            result.push_back(other[i]);
        }
    }
    return result;
}

} // namespace

TclMailConnector::TclMailConnector(plat::WindowHandle window, unsigned message, int events,
                                   std::uint16_t port, int timeOutMs)
    : FWindow(window), FMessage(message), FEvents(events), FPort(port), FTimeOutMs(timeOutMs) {}

TclMailConnector::~TclMailConnector() {
    for (const Attempt& attempt : FAttempts) {
        plat::CloseSocket(attempt.socket);
    }
    if (FWinner != plat::InvalidSocket) {
        plat::CloseSocket(FWinner);
    }
}

TclMailConnector::Outcome TclMailConnector::Start(std::vector<plat::SocketAddress> addresses) {
    FAddresses = Interleaved(addresses);
    // With no address no attempt can set an error, so Failed gets its reason here.
    FError = FAddresses.empty() ? plat::WSANO_DATA : 0;
    StartNext();
    return Settle();
}

void TclMailConnector::StartNext() {
    while (FNext < FAddresses.size()) {
        plat::SocketAddress address = FAddresses[FNext++];
        address.SetPort(FPort);
        plat::SocketHandle socket = plat::Socket(address.Family());
        if (socket == plat::InvalidSocket) {
            FError = plat::LastSocketError(); // no IPv6 here, say: the next address
            continue;
        }
        // Commands sent ahead of their replies go out as they are written; measured through a
        // 20 ms link, the pipelined clean pass took 2.1 s instead of 1.3 s without this. A
        // failure here costs speed only, never data.
        plat::NoDelay(socket);
        // Notices are requested before Connect so that the result cannot be missed. WSAEWOULDBLOCK
        // is the one answer that counts as under way.
        bool started = plat::AsyncSelect(socket, FWindow, FMessage, FEvents) == 0 &&
                       plat::Bind(socket, plat::SocketAddress::Any(address.Family())) == 0 &&
                       plat::Connect(socket, address) == plat::SocketError &&
                       plat::LastSocketError() == plat::WSAEWOULDBLOCK;
        if (!started) {
            // Read before CloseSocket, which may overwrite the last error.
            FError = plat::LastSocketError();
            plat::CloseSocket(socket);
            continue;
        }
        Clock::time_point now = Clock::now();
        Clock::time_point deadline =
            FTimeOutMs > 0 ? now + std::chrono::milliseconds(FTimeOutMs) : Clock::time_point::max();
        FAttempts.push_back({socket, address, deadline});
        FNextStart = now + std::chrono::milliseconds(StaggerMs);
        return;
    }
}

TclMailConnector::Outcome TclMailConnector::Settle() {
    if (FWinner != plat::InvalidSocket) {
        return Outcome::Connected;
    }
    // One failed attempt is not the end: Failed needs no attempt open and no address left.
    if (FAttempts.empty() && FNext >= FAddresses.size()) {
        return Outcome::Failed;
    }
    return Outcome::Pending;
}

void TclMailConnector::End(std::size_t attempt, int error) {
    plat::CloseSocket(FAttempts[attempt].socket);
    FAttempts.erase(FAttempts.begin() + static_cast<std::ptrdiff_t>(attempt));
    FError = error;
}

TclMailConnector::Outcome TclMailConnector::Connected(plat::SocketHandle socket, int error) {
    auto found = std::find_if(FAttempts.begin(), FAttempts.end(),
                              [socket](const Attempt& a) { return a.socket == socket; });
    // A notice may still be queued for a socket that Tick or a win has closed.
    if (found == FAttempts.end() || FWinner != plat::InvalidSocket) {
        return Settle(); // an attempt already given up
    }
    if (error != 0) {
        End(static_cast<std::size_t>(found - FAttempts.begin()), error);
        StartNext(); // a failure is an answer: no need to wait for the stagger
        return Settle();
    }
    // The winner leaves the list before the loop, which closes everything still in it.
    FWinner = found->socket;
    FWinnerAddress = found->address;
    FAttempts.erase(found);
    for (const Attempt& other : FAttempts) {
        plat::CloseSocket(other.socket);
    }
    FAttempts.clear();
    return Outcome::Connected;
}

TclMailConnector::Outcome TclMailConnector::Tick() {
    if (FWinner != plat::InvalidSocket) {
        return Outcome::Connected;
    }
    Clock::time_point now = Clock::now();
    // Runs backwards because End erases the entry, which shifts only those already checked.
    for (std::size_t i = FAttempts.size(); i-- > 0;) {
        if (now >= FAttempts[i].deadline) {
            End(i, plat::WSAETIMEDOUT);
        }
    }
    // At most one start per call: three silent addresses begin at about 0, 250 and 500 ms.
    if (FNext < FAddresses.size() && (FAttempts.empty() || now >= FNextStart)) {
        StartNext();
    }
    return Settle();
}

int TclMailConnector::NextTickMs() const {
    if (FWinner != plat::InvalidSocket) {
        return plat::Infinite;
    }
    Clock::time_point next = Clock::time_point::max();
    for (const Attempt& attempt : FAttempts) {
        next = std::min(next, attempt.deadline);
    }
    if (FNext < FAddresses.size()) {
        next = std::min(next, FNextStart);
    }
    if (next == Clock::time_point::max()) {
        return plat::Infinite;
    }
    // Rounded up, so a wait of this length does not end just before the deadline: 0.4 ms left
    // gives 1. A moment already past gives 0, and the one-day cap keeps the value within int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

plat::SocketHandle TclMailConnector::TakeWinner() {
    // Clearing FWinner keeps the destructor from closing the caller's socket. Tick then no longer
    // sees a winner and would start an address still left, so this call comes last.
    return std::exchange(FWinner, plat::InvalidSocket);
}
