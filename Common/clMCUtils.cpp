#include "Common/clMCUtils.h"

#include <cstdlib>

#include <openssl/evp.h>

#include "platform/Exception.h"
#include "platform/IntConvert.h"

// ---- Heap blocks ----

namespace {
[[noreturn]] void HeapFailure() {
    throw plat::AssertionFailed("clMCUtils");
}
} // namespace

char* AllocBuffer(std::size_t size) {
    if (size == 0) {
        return nullptr;
    }
    auto* block = static_cast<char*>(std::malloc(size));
    if (!block) {
        HeapFailure();
    }
    return block;
}

void FreeBuffer(char*& block) {
    if (block) {
        std::free(block);
        block = nullptr;
    }
}

void ResizeBuffer(char*& block, std::size_t size) {
    if (!block) {
        block = AllocBuffer(size);
        return;
    }
    // realloc to 0 would free the block; a resized block stays a block.
    auto* resized = static_cast<char*>(std::realloc(block, size == 0 ? 1 : size));
    if (!resized) {
        HeapFailure();
    }
    block = resized;
}

// ---- Words, address test, digest ----

namespace {

bool IsDelimiter(char c, std::string_view delimiters) {
    return delimiters.find(c) != std::string_view::npos;
}

bool WordBeginsAt(std::size_t i, std::string_view text, std::string_view delimiters) {
    return !IsDelimiter(text[i], delimiters) && (i == 0 || IsDelimiter(text[i - 1], delimiters));
}

} // namespace

int WordStart(int n, std::string_view text, std::string_view delimiters) {
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (WordBeginsAt(i, text, delimiters) && ++count == n) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

int CountWords(std::string_view text, std::string_view delimiters) {
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        count += WordBeginsAt(i, text, delimiters) ? 1 : 0;
    }
    return count;
}

std::string GetNthWord(int n, std::string_view text, std::string_view delimiters) {
    int start = WordStart(n, text, delimiters);
    if (start == 0) {
        return {};
    }
    std::string_view rest = text.substr(static_cast<std::size_t>(start - 1));
    return std::string(rest.substr(0, rest.find_first_of(delimiters)));
}

bool IsIPAddress(std::string_view text) {
    if (CountWords(text, ".") != 4) {
        return false;
    }
    for (int n = 4; n >= 1; --n) {
        int value = 0;
        if (!plat::TryStrToInt(GetNthWord(n, text, "."), value) || value < 0 || value > 255) {
            return false;
        }
    }
    return true;
}

std::string MD5HexDigest(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw Exception("MD5 digest unavailable");
    }
    static const char hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        result += hex[digest[i] >> 4];
        result += hex[digest[i] & 0x0F];
    }
    return result;
}

// ---- Header fields ----
