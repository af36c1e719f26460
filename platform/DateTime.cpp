/*
 * Converts between calendar fields, day-count doubles and Unix milliseconds. Both decoders first
 * round to whole milliseconds with DateTimeToUnixMs, so a value just short of midnight gives the
 * next day together with 00:00. C++ division truncates toward zero, so times before 1970 need the
 * corrections for a negative remainder.
 */
#include "platform/DateTime.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "platform/Exception.h"

namespace plat {

namespace {

constexpr std::int64_t MsPerDay = 86'400'000;

// Days since 1 January 1970 of a proleptic Gregorian date (H. Hinnant's civil algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the year before, which puts the leap day last.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days. For 1 January 1970, y is 1969, era 4 and doe 135080: 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Undoes the March start: months 1 and 2 belong to the next calendar year.
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

} // namespace

bool TryEncodeDate(int year, int month, int day, DateTime& result) {
    // The month is tested before DaysInMonth, which uses it as an array index.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month)) {
        return false;
    }
    result = static_cast<double>(
                 DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) +
             UnixEpochDays;
    return true;
}

DateTime EncodeDate(int year, int month, int day) {
    DateTime result = 0;
    if (!TryEncodeDate(year, month, day, result)) {
        throw ConvertError("Invalid argument to date encode");
    }
    return result;
}

DateTime EncodeTime(int hour, int minute, int second, int millisecond) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        millisecond < 0 || millisecond > 999) {
        throw ConvertError("Invalid argument to time encode");
    }
    // 18:00 gives 64,800,000 / 86,400,000 = 0.75.
    return static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + millisecond) /
           static_cast<double>(MsPerDay);
}

std::int64_t DateTimeToUnixMs(DateTime value) {
    // Rounded, as many times have no exact double and truncation could lose a millisecond.
    return std::llround((value - UnixEpochDays) * static_cast<double>(MsPerDay));
}

DateTime UnixMsToDateTime(std::int64_t ms) {
    // Whole days and the time of day apart, so that the fraction keeps its precision.
    std::int64_t days = ms / MsPerDay;
    std::int64_t rest = ms % MsPerDay;
    // For -1 ms, days 0 and rest -1 become day -1 and 86,399,999 ms, the end of 31 December 1969.
    if (rest < 0) {
        rest += MsPerDay;
        --days;
    }
    return static_cast<double>(days) + UnixEpochDays +
           static_cast<double>(rest) / static_cast<double>(MsPerDay);
}

void DecodeDate(DateTime value, int& year, int& month, int& day) {
    std::int64_t ms = DateTimeToUnixMs(value);
    std::int64_t days = ms / MsPerDay - (ms % MsPerDay < 0 ? 1 : 0);
    CivilFromDays(days, year, month, day);
}

void DecodeTime(DateTime value, int& hour, int& minute, int& second, int& millisecond) {
    std::int64_t ms = DateTimeToUnixMs(value) % MsPerDay;
    if (ms < 0) {
        ms += MsPerDay;
    }
    millisecond = static_cast<int>(ms % 1000);
    second = static_cast<int>(ms / 1000 % 60);
    minute = static_cast<int>(ms / 60'000 % 60);
    hour = static_cast<int>(ms / 3'600'000);
}

DateTime UTCToLocal(DateTime utc) {
    std::int64_t ms = DateTimeToUnixMs(utc);
    // localtime_r takes whole seconds, so this rounds down; the milliseconds stay in `ms` and
    // survive the shift below.
    std::int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!localtime_r(&t, &local)) {
        // A time that localtime_r cannot convert comes back as UTC.
        return utc;
    }
    // tm_gmtoff is seconds east of UTC: 3600 adds 3,600,000 ms.
    return UnixMsToDateTime(ms + static_cast<std::int64_t>(local.tm_gmtoff) * 1000);
}

DateTime Now() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    return UTCToLocal(UnixMsToDateTime(ms.count()));
}

} // namespace plat
