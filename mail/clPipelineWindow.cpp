#include "mail/clPipelineWindow.h"

#include <algorithm>

namespace {

using namespace std::chrono_literals;

// A reply this much later than the shortest round trip waited behind others at the server:
// more commands in flight would only queue there.
bool Queued(std::chrono::steady_clock::duration roundTrip,
            std::chrono::steady_clock::duration shortest) {
    return roundTrip > shortest + std::max<std::chrono::steady_clock::duration>(shortest / 2, 1ms);
}

// No window needs more commands than the command bytes let through.
constexpr int MostCommands = static_cast<int>(TclPipelineWindow::MaxCommandBytes);

} // namespace

TclPipelineWindow::TclPipelineWindow(int initial, bool grows, const TclLinkMeasure& known,
                                     int first)
    : FFloor(std::max(initial, 1)), FWindow(FFloor), FGrowing(grows), FSized(grows) {
    if (grows && known.RoundTrip > 0us && known.RepliesPerSecond > 0) {
        FRoundTrip = known.RoundTrip;
        FRate = known.RepliesPerSecond;
        FGrowing = false;
        SizeFromMeasure();
    }
    // The replies to it size the window from then on.
    FWindow = std::max(FWindow, std::min(first, MostCommands));
}

bool TclPipelineWindow::MaySend(std::size_t bytes, std::size_t untaken) const {
    if (untaken > MaxUntakenBytes || InFlight() >= FWindow) {
        return false;
    }
    // One command alone always goes, however long.
    return FInFlight.empty() || FCommandBytes + bytes <= MaxCommandBytes;
}

void TclPipelineWindow::Sent(std::size_t bytes, Clock::time_point at) {
    FInFlight.push_back({at, bytes});
    FCommandBytes += bytes;
}

void TclPipelineWindow::Taken(Clock::time_point at) {
    if (FInFlight.empty()) {
        return;
    }
    const Command oldest = FInFlight.front();
    FInFlight.pop_front();
    FCommandBytes -= oldest.bytes;
    if (!FSized) {
        return;
    }
    const Clock::duration roundTrip = at - oldest.sent;
    FRoundTrip = std::min(FRoundTrip, roundTrip);
    MeasureRate(at);
    if (FGrowing && Queued(roundTrip, FRoundTrip)) {
        FGrowing = false;
    }
    if (FGrowing) {
        // Commands sent together are answered at the server's own rate, so the first window's
        // replies already tell what the link needs; until then one more per reply.
        FWindow = std::min(FWindow + 1, MostCommands);
    }
    SizeFromMeasure();
}

void TclPipelineWindow::MeasureRate(Clock::time_point at) {
    // The stretches start at the first reply: the wait for it says nothing of the rate.
    if (FRateCount < 0) {
        FRateFrom = at;
        FRateCount = 0;
        return;
    }
    ++FRateCount;
    const Clock::duration span = at - FRateFrom;
    if (FRateCount >= 16 && span >= 1ms) {
        FRate = std::max(FRate, FRateCount / std::chrono::duration<double>(span).count());
        FRateFrom = at;
        FRateCount = 0;
    }
}

void TclPipelineWindow::SizeFromMeasure() {
    if (FRate <= 0 || FRoundTrip == Clock::duration::max()) {
        return;
    }
    const double target = FRate * std::chrono::duration<double>(FRoundTrip).count() * 1.5 + Margin;
    const int sized = static_cast<int>(std::min(target, double{MostCommands}));
    // While growing, the measure only adds; once commands queue it decides alone.
    FWindow = std::max(FGrowing ? FWindow : FFloor, sized);
}

TclLinkMeasure TclPipelineWindow::Measure() const {
    TclLinkMeasure measure;
    if (FRoundTrip != Clock::duration::max()) {
        measure.RoundTrip = std::chrono::duration_cast<std::chrono::microseconds>(FRoundTrip);
    }
    measure.RepliesPerSecond = FRate;
    return measure;
}
