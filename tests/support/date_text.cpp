/*
 * Formats dates for test messages and swaps the process-wide TZ variable, with tzset making the C
 * library pick up each change.
 */
#include "support/date_text.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace testsupport {

std::string DateText(plat::DateTime value) {
    if (value == 0) {
        return "0";
    }
    int y, mo, d, h, mi, s, ms;
    plat::DecodeDate(value, y, mo, d);
    plat::DecodeTime(value, h, mi, s, ms);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    return buffer;
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    // FHad tells an unset TZ from an empty one, so the destructor restores exactly what it found.
    FHad = old != nullptr;
    FOld = old ? old : "";
    setenv("TZ", zone, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (FHad) {
        setenv("TZ", FOld.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

} // namespace testsupport
