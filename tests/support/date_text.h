#pragma once

#include <string>

#include "platform/DateTime.h"

namespace testsupport {

// "YYYY-MM-DD hh:mm:ss", or "0" for the zero date, so that failures read as dates.
std::string DateText(plat::DateTime value);

// Sets the process's time zone (TZ) for as long as it lives.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool FHad = false;
    std::string FOld;
};

} // namespace testsupport
