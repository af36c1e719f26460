#include "Common/clMCUtils.h"

// ---- Heap blocks ----

// ---- Words, address test, digest ----

// ---- Header fields ----
