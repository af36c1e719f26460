/*
 * Tracks the highest heap use by sampling the allocator about every millisecond on a thread, and
 * once more in Growth, both raising one atomic peak that never falls.
 */
#include "support/heap_peak.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

namespace testsupport {

std::size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

HeapPeak::HeapPeak() : FBase(HeapInUse()), FPeak(FBase) {
    FThread = std::thread([this] {
        while (!FStop) {
            Sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

HeapPeak::~HeapPeak() {
    FStop = true;
    FThread.join();
}

void HeapPeak::Sample() {
    const std::size_t now = HeapInUse();
    std::size_t peak = FPeak;
    // A failed exchange reloads peak, so a larger sample from the other thread ends the loop.
    while (now > peak && !FPeak.compare_exchange_weak(peak, now)) {
    }
}

std::size_t HeapPeak::Growth() {
    Sample();
    return FPeak - std::min<std::size_t>(FBase, FPeak);
}

} // namespace testsupport
