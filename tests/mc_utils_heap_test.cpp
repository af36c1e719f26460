/*
 * Takes single heap blocks through a zero-byte request, growing, shrinking and freeing, and then
 * through a size the heap refuses. The calls work on the caller's own pointer: resizing turns a
 * null into a block, and freeing sets it back to null. Both tests free the block they hold before
 * they end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "Common/clMCUtils.h"
#include "platform/Exception.h"

// Lets the sanitizer build see a refused allocation as the null it is elsewhere.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

TEST(HeapBlocks, SizeZeroIsNullAndResizeKeepsTheBytes) {
    EXPECT_EQ(AllocBuffer(0), nullptr);
    char* block = nullptr;
    ResizeBuffer(block, 0);
    EXPECT_EQ(block, nullptr) << "a null block resized to 0 stays null";
    FreeBuffer(block); // no-op on null

    ResizeBuffer(block, 5);
    ASSERT_NE(block, nullptr);
    // The zero byte in the middle would end a string comparison, so memcmp checks by count.
    std::memcpy(block, "ab\0cd", 5);
    ResizeBuffer(block, 100000);
    EXPECT_EQ(std::memcmp(block, "ab\0cd", 5), 0);
    ResizeBuffer(block, 2);
    EXPECT_EQ(std::memcmp(block, "ab", 2), 0);
    ResizeBuffer(block, 0);
    EXPECT_NE(block, nullptr) << "a block resized to 0 is still a block to free";
    FreeBuffer(block);
    EXPECT_EQ(block, nullptr);
}

TEST(HeapBlocks, ABlockTheHeapCannotSupplyIsAnAssertionFailure) {
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
    try {
        AllocBuffer(huge);
        FAIL() << "no error";
    } catch (const plat::AssertionFailed& e) {
        EXPECT_STREQ(e.what(), "Assertion failure (clMCUtils)");
    }
    char* block = AllocBuffer(16);
    EXPECT_THROW(ResizeBuffer(block, huge), plat::AssertionFailed);
    ASSERT_NE(block, nullptr) << "a failed resize leaves the block as it was";
    FreeBuffer(block);
}
