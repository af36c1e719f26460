#pragma once

// The most the heap grew, sampled on a thread of its own while the object lives: for tests
// that bound the memory a hostile input may take. Under a sanitizer, whose allocator the C
// library does not see, it measures nothing (Measured() is false).

#include <atomic>
#include <cstddef>
#include <thread>

namespace testsupport {

// Bytes the C library's allocator hands out at present, mapped blocks included.
std::size_t HeapInUse();

class HeapPeak {
public:
    HeapPeak();
    ~HeapPeak();
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;

    // The highest growth over the start seen so far, a final sample included.
    std::size_t Growth();
    bool Measured() const { return FBase > 0; }

private:
    void Sample();

    std::size_t FBase;
    std::atomic<std::size_t> FPeak;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

} // namespace testsupport
