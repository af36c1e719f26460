#pragma once

// Many short texts kept back to back in large blocks: no allocation and no string header per
// text, and at most one block of room unused, so a list of a million subjects costs the
// subjects. A stored text stays where it is until Clear.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

class TTextStore {
public:
    static constexpr std::size_t BlockSize = std::size_t{64} << 10;

    // A copy of text that stays valid until Clear.
    std::string_view Add(std::string_view text) {
        if (text.empty()) {
            return {};
        }
        char* at = nullptr;
        if (text.size() > BlockSize) {
            // A text longer than a block gets one of its own; the block in use stays so.
            FLarge.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
            at = FLarge.back().get();
        } else {
            if (FBlocks.empty() || BlockSize - FUsed < text.size()) {
                FBlocks.push_back(std::make_unique_for_overwrite<char[]>(BlockSize));
                FUsed = 0;
            }
            at = FBlocks.back().get() + FUsed;
            FUsed += text.size();
        }
        std::memcpy(at, text.data(), text.size());
        return {at, text.size()};
    }

    void Clear() {
        FBlocks.clear();
        FBlocks.shrink_to_fit();
        FLarge.clear();
        FLarge.shrink_to_fit();
        FUsed = 0;
    }

private:
    std::vector<std::unique_ptr<char[]>> FBlocks;
    std::vector<std::unique_ptr<char[]>> FLarge;
    std::size_t FUsed = 0; // of the last block
};
