#pragma once

#include <cstdint>

namespace plat {

// A point in time as days since 30 December 1899 00:00, the fraction being the time of day.
// Values are local time unless a name says otherwise.
using DateTime = double;

// Days from 30 December 1899 to 1 January 1970.
inline constexpr double UnixEpochDays = 25569.0;

// Raise ConvertError for a day that does not exist or a time out of range.
DateTime EncodeDate(int year, int month, int day);
DateTime EncodeTime(int hour, int minute, int second, int millisecond);
bool TryEncodeDate(int year, int month, int day, DateTime& result);

void DecodeDate(DateTime value, int& year, int& month, int& day);
void DecodeTime(DateTime value, int& hour, int& minute, int& second, int& millisecond);

// Milliseconds since 1 January 1970 00:00 of the same clock, and back.
std::int64_t DateTimeToUnixMs(DateTime value);
DateTime UnixMsToDateTime(std::int64_t ms);

// Converts a UTC value to local time with the offset the local zone had at that moment
// (daylight saving as it was then).
DateTime UTCToLocal(DateTime utc);

// The current local date and time, to the millisecond.
DateTime Now();

} // namespace plat
