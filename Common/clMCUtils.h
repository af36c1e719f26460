#pragma once

// Helpers shared by the mail client and the message parser: heap blocks, words of a
// reply line, address tests, digests, and the header field routines.

#include <cstddef>
#include <string>
#include <string_view>

// ---- Heap blocks ----

// Blocks of bytes handed between threads with posted messages and held by the secure channel.
// A block of size 0 is null. Failure to get memory raises plat::AssertionFailed.
char* AllocBuffer(std::size_t size);
// Releases a non-null block and nulls the caller's pointer.
void FreeBuffer(char*& block);
// Grows or shrinks a block keeping its bytes; a null block is allocated as by AllocBuffer.
void ResizeBuffer(char*& block, std::size_t size);

// ---- Words, address test, digest ----

// A word is a maximal run of characters not in delimiters. Positions count from 1.
int CountWords(std::string_view text, std::string_view delimiters);
// Position of the first character of the n-th word; 0 when n < 1 or there are fewer words.
int WordStart(int n, std::string_view text, std::string_view delimiters);
// The n-th word; empty when there is none.
std::string GetNthWord(int n, std::string_view text, std::string_view delimiters);

// True for a dotted IPv4 address: four words at "." that are each a number from 0 to 255.
bool IsIPAddress(std::string_view text);

// The RFC 1321 digest of the bytes, as 32 lower-case hexadecimal digits.
std::string MD5HexDigest(std::string_view text);

// ---- Header fields ----
