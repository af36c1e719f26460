#pragma once

namespace plat {

// The process holds the user's clear password: no core file of it, and no tracing or reading of
// its memory by the user's other processes. False when the system refused either.
bool MakeProcessUndumpable();

} // namespace plat
