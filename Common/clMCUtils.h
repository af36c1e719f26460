#pragma once

// Helpers shared by the mail client and the message parser: heap blocks, words of a
// reply line, address tests, digests, and the header field routines.

#include <cstddef>
#include <string>

// ---- Heap blocks ----

// ---- Words, address test, digest ----

// ---- Header fields ----
