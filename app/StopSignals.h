#pragma once

// SIGINT and SIGTERM as the Stop button of a run without a window: the first of them is taken
// to the thread's next wait (or seen by Pending), where `onStop` runs; a second one ends the
// program as usual.

#include <functional>
#include <span>
#include <vector>

#include "platform/Messages.h"

class TStopSignals : private plat::WaitSource {
public:
    // One at a time, on the thread whose waits carry the passes.
    explicit TStopSignals(std::function<void()> onStop);
    ~TStopSignals() override;
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    // A signal came (whether or not onStop has run for it yet).
    static bool Pending();
    // Runs onStop now when a signal came that it has not yet been told of.
    void Check();

private:
    void AddDescriptors(std::vector<pollfd>& fds) override;
    void Ready(std::span<const pollfd> fds) override;

    std::function<void()> FOnStop;
    bool FTold = false;
    int FPipe[2] = {-1, -1};
};
