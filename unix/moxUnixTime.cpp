// moxUnixTime.cpp: the system's calendar conversions for the clock command,
// the click counter and the process id. The wall clock itself is
// Mox_GetTime in moxUnixThrd.cpp.
#include "moxInt.h"

#include <cerrno>
#include <ctime>
#include <cstring>
#include <unistd.h>

static void FromTm(const struct tm &tm, MoxpBrokenTime *tmPtr)
{
    // The C library counts years from 1900 and months from zero, so tm_year 124 with tm_mon 0
    // becomes year 2024, month 1.
    tmPtr->year = tm.tm_year + 1900;
    tmPtr->month = tm.tm_mon + 1;
    tmPtr->day = tm.tm_mday;
    tmPtr->hour = tm.tm_hour;
    tmPtr->minute = tm.tm_min;
    tmPtr->second = tm.tm_sec;
    tmPtr->weekday = tm.tm_wday;
    tmPtr->yearDay = tm.tm_yday;
    // A negative tm_isdst means unknown and is reported as false.
    tmPtr->isDst = tm.tm_isdst > 0;
    tmPtr->gmtOffset = tm.tm_gmtoff;
    snprintf(tmPtr->zoneName, sizeof tmPtr->zoneName, "%s", tm.tm_zone != nullptr ? tm.tm_zone : "");
}

bool MoxpBreakTime(int64_t seconds, bool isLocal, MoxpBrokenTime *tmPtr)
{
    time_t moment = static_cast<time_t>(seconds);
    // Where time_t is narrower than 64 bits, the round trip catches values that would be cut
    // short.
    if (static_cast<int64_t>(moment) != seconds) {
        return false;
    }
    struct tm tm;
    if ((isLocal ? localtime_r(&moment, &tm) : gmtime_r(&moment, &tm)) == nullptr) {
        return false;
    }
    FromTm(tm, tmPtr);
    return true;
}

bool MoxpMakeTime(const MoxpBrokenTime *tmPtr, bool isLocal, int64_t *secondsPtr)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = tmPtr->year - 1900;
    tm.tm_mon = tmPtr->month - 1;
    tm.tm_mday = tmPtr->day;
    tm.tm_hour = tmPtr->hour;
    tm.tm_min = tmPtr->minute;
    tm.tm_sec = tmPtr->second;
    // Minus one makes mktime work out daylight saving itself; the caller's isDst and gmtOffset are
    // not consulted.
    tm.tm_isdst = -1;
    // -1 is also a valid result, one second before the epoch, so errno is cleared first to tell it
    // from failure.
    errno = 0;
    time_t moment = isLocal ? mktime(&tm) : timegm(&tm);
    if (moment == static_cast<time_t>(-1) && errno != 0) {
        return false;
    }
    *secondsPtr = static_cast<int64_t>(moment);
    return true;
}

uint64_t MoxpGetClicks()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds from an arbitrary start, so only differences mean anything: 2 s and 5 ns give
    // 2000000005.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

int MoxpGetProcessId() { return static_cast<int>(getpid()); }
