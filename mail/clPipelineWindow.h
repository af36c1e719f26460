#pragma once

// How many commands a pass keeps ahead of their replies. A fixed count is either too small for
// a distant server (each window costs a round trip) or needlessly large near by, so the window
// is sized by what the link and the server deliver in about one round trip, measured from the
// replies as they come: the reply rate times one and a half round trips plus a margin. Until
// the replies show commands queueing at the server it also grows by one command per reply
// (doubling each round trip, as TCP's slow start does), for a rate measured while the window
// was too small to show the server's own. Two hard caps stay
// whatever is measured: the command bytes in flight, so that every write fits in the socket
// buffers of the two ends even while the server is not reading, and the bytes of replies
// received and not yet taken, so that a slow reader never gathers more than a bounded amount.

#include <chrono>
#include <cstddef>
#include <deque>

// What a pass learned of the link, for the next pass on the same connection.
struct TclLinkMeasure {
    // The shortest time from a command's write to its reply; zero when none was measured.
    std::chrono::microseconds RoundTrip{0};
    // The most replies a second seen over a stretch of at least 16 replies and 1 ms.
    double RepliesPerSecond = 0;
};

class TclPipelineWindow {
public:
    using Clock = std::chrono::steady_clock;

    // Command bytes in flight: under what the two ends' socket buffers hold with their least
    // sizes (16 KiB sent, 64 KiB received), so a write never waits for the server to read.
    static constexpr std::size_t MaxCommandBytes = std::size_t{64} << 10;
    // Reply bytes received and not yet taken before no further command is sent.
    static constexpr std::size_t MaxUntakenBytes = std::size_t{256} << 10;
    // Commands a sized window holds beyond the rate times one and a half round trips.
    static constexpr int Margin = 16;

    // initial: the commands in flight before anything is measured, and the least the window
    // shrinks to. grows: false keeps the window at initial (a server taking one at a time).
    // known: a measure from an earlier pass, which skips the growth from nothing. first: more
    // commands for the first window alone, when the caller knows it wants them all.
    TclPipelineWindow(int initial, bool grows, const TclLinkMeasure& known = {}, int first = 0);

    // True when one more command of `bytes` may go out, with `untaken` reply bytes not yet
    // taken by the caller.
    bool MaySend(std::size_t bytes, std::size_t untaken) const;
    // A command of `bytes` went out at `at`.
    void Sent(std::size_t bytes, Clock::time_point at);
    // The reply to the oldest command in flight was taken at `at`.
    void Taken(Clock::time_point at);

    int Window() const { return FWindow; }
    int InFlight() const { return static_cast<int>(FInFlight.size()); }
    std::size_t CommandBytesInFlight() const { return FCommandBytes; }
    bool Growing() const { return FGrowing; }
    TclLinkMeasure Measure() const;

private:
    struct Command {
        Clock::time_point sent;
        std::size_t bytes;
    };
    void MeasureRate(Clock::time_point at);
    void SizeFromMeasure();

    int FFloor;
    int FWindow;
    bool FGrowing;
    // The window follows the measure (else it stays at initial).
    bool FSized;
    std::deque<Command> FInFlight;
    std::size_t FCommandBytes = 0;
    Clock::duration FRoundTrip = Clock::duration::max();
    double FRate = 0;
    // The start of the stretch the next rate sample covers, and the replies taken since.
    Clock::time_point FRateFrom{};
    int FRateCount = -1; // -1: no reply taken yet
};
