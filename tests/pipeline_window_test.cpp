// The window of commands sent ahead of their replies, driven by a simulated link: a round trip
// and a server that answers one command after the other at a fixed rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "mail/clPipelineWindow.h"

namespace {

using namespace std::chrono_literals;
using Clock = TclPipelineWindow::Clock;

struct Link {
    Clock::duration roundTrip;
    double repliesPerSecond; // the server's own rate
};

struct Outcome {
    Clock::duration total;
    int largestInFlight;
    TclLinkMeasure measure;
};

// Sends count commands of `bytes` as the window allows and takes each reply when it arrives.
Outcome Simulate(TclPipelineWindow& window, const Link& link, int count, std::size_t bytes = 13) {
    const Clock::time_point start{};
    const auto service = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / link.repliesPerSecond));
    std::deque<Clock::time_point> arrivals; // of the replies in flight, oldest first
    Clock::time_point serverFree = start;
    Clock::time_point now = start;
    int sent = 0;
    int taken = 0;
    int largest = 0;
    while (taken < count) {
        while (!arrivals.empty() && arrivals.front() <= now) {
            arrivals.pop_front();
            window.Taken(now);
            ++taken;
        }
        while (sent < count && window.MaySend(bytes, 0)) {
            window.Sent(bytes, now);
            const Clock::time_point done = std::max(serverFree, now + link.roundTrip / 2) + service;
            serverFree = done;
            arrivals.push_back(done + link.roundTrip / 2);
            ++sent;
        }
        largest = std::max(largest, window.InFlight());
        if (!arrivals.empty()) {
            now = arrivals.front();
        }
    }
    return {now - start, largest, window.Measure()};
}

// What a client that sends every command at once takes.
Clock::duration Unbounded(const Link& link, int count) {
    return link.roundTrip + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(count / link.repliesPerSecond));
}

TEST(PipelineWindow, AFixedWindowKeepsItsCount) {
    TclPipelineWindow window(2, false);
    Outcome run = Simulate(window, {20ms, 10000}, 100);
    EXPECT_EQ(run.largestInFlight, 2);
    EXPECT_EQ(window.Window(), 2);
    EXPECT_EQ(run.measure.RoundTrip, 0us) << "nothing measured";
}

TEST(PipelineWindow, GrowsByOneCommandPerReplyWhileNothingQueues) {
    // A server far faster than the link: every reply of the first window comes one round trip
    // after its command, and each makes room for two.
    TclPipelineWindow window(16, true);
    Simulate(window, {100ms, 1e7}, 16);
    EXPECT_TRUE(window.Growing());
    EXPECT_EQ(window.Window(), 32);
}

// At every round trip and server rate the window ends within a fifth of the unbounded client's
// time plus one round trip, and holds about the rate times one and a half round trips.
TEST(PipelineWindow, KeepsTheLinkBusyAtEveryRoundTrip) {
    const struct {
        Link link;
        int count;
    } cases[] = {
        {{100us, 45000}, 10000}, {{20ms, 10000}, 1000},   {{20ms, 10000}, 10000},
        {{100ms, 10000}, 1000},  {{100ms, 10000}, 10000}, {{100ms, 2000}, 10000},
        {{20ms, 200000}, 10000}, {{200ms, 20000}, 20000},
    };
    for (const auto& c : cases) {
        const double rtt = std::chrono::duration<double>(c.link.roundTrip).count();
        SCOPED_TRACE(testing::Message()
                     << rtt * 1000 << " ms, " << c.link.repliesPerSecond << "/s, " << c.count);
        TclPipelineWindow window(256, true);
        Outcome run = Simulate(window, c.link, c.count);
        EXPECT_LE(run.total, Unbounded(c.link, c.count) * 6 / 5 + c.link.roundTrip);
        const double sized = c.link.repliesPerSecond * rtt * 1.5 + TclPipelineWindow::Margin;
        EXPECT_LE(run.largestInFlight, std::max(256.0 * 3 / 2, sized * 2));
        EXPECT_NEAR(std::chrono::duration<double>(run.measure.RoundTrip).count(), rtt,
                    rtt / 100 + 1e-4);
    }
}

TEST(PipelineWindow, CommandBytesInFlightStayUnderTheCap) {
    TclPipelineWindow window(100000, true);
    Outcome run = Simulate(window, {100ms, 1e6}, 20000, 12);
    EXPECT_EQ(run.largestInFlight, int(TclPipelineWindow::MaxCommandBytes / 12));
    // One command longer than the cap still goes, alone.
    TclPipelineWindow huge(10, true);
    ASSERT_TRUE(huge.MaySend(TclPipelineWindow::MaxCommandBytes + 1, 0));
    huge.Sent(TclPipelineWindow::MaxCommandBytes + 1, Clock::now());
    EXPECT_FALSE(huge.MaySend(1, 0));
}

TEST(PipelineWindow, NoCommandGoesWhileTooManyReplyBytesAreUntaken) {
    TclPipelineWindow window(10, true);
    EXPECT_TRUE(window.MaySend(13, TclPipelineWindow::MaxUntakenBytes));
    EXPECT_FALSE(window.MaySend(13, TclPipelineWindow::MaxUntakenBytes + 1));
}

TEST(PipelineWindow, AnEarlierMeasureSizesTheFirstWindow) {
    TclPipelineWindow scan(256, true);
    Simulate(scan, {100ms, 10000}, 10000);
    TclPipelineWindow next(16, true, scan.Measure());
    EXPECT_FALSE(next.Growing());
    EXPECT_NEAR(next.Window(), 10000 * 0.1 * 1.5 + TclPipelineWindow::Margin, 150);
    // A first window asked for is held until its replies come; then the measure decides.
    TclPipelineWindow deletions(256, true, scan.Measure(), 5000);
    EXPECT_EQ(deletions.Window(), 5000);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(deletions.MaySend(11, 0)) << i;
        deletions.Sent(11, Clock::time_point{});
    }
    EXPECT_FALSE(deletions.MaySend(11, 0));
    deletions.Taken(Clock::time_point{} + 100ms);
    EXPECT_NEAR(deletions.Window(), next.Window(), 1);
}

} // namespace
