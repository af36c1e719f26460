#pragma once

// A fixed time zone three hours east of UTC without daylight saving while it lives, so that a
// test's dates are local whatever the machine's zone; the zone before comes back after.

#include <cstdlib>
#include <ctime>
#include <string>

namespace testsupport {

class FixedZone {
public:
    static constexpr const char* Name = "XYZ-3";
    static constexpr int Offset = 3 * 3600;

    FixedZone() {
        const char* zone = std::getenv("TZ");
        FHad = zone != nullptr;
        FSaved = zone ? zone : "";
        ::setenv("TZ", Name, 1);
        ::tzset();
    }
    ~FixedZone() {
        FHad ? ::setenv("TZ", FSaved.c_str(), 1) : ::unsetenv("TZ");
        ::tzset();
    }
    FixedZone(const FixedZone&) = delete;
    FixedZone& operator=(const FixedZone&) = delete;

private:
    bool FHad = false;
    std::string FSaved;
};

} // namespace testsupport
