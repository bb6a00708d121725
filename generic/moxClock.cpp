// moxClock.cpp: the clock ensemble, time and pid.
//
// Moments are seconds since 1970-01-01 00:00:00 UTC. UTC and fixed-offset
// zones are computed here on the proleptic Gregorian calendar, so every
// moment a script can give has a calendar date; the local zone goes through
// the system's tables (unix/moxUnixTime.cpp).
#include "moxInt.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Where a moment is to be read as a date. UTC is a fixed zone with offset 0.
struct Zone {
    // When set, offset and name are not used: the system supplies both, or UTC stands in if it
    // can't.
    bool isLocal;
    int offset;                          // seconds east of UTC, fixed zones
    char name[16];
};

}  // namespace

// About 300 million years either way: calendar fields stay in int.
static constexpr int64_t maxClockValue = INT64_C(9000000000000000);

// Indexed by weekday with Sunday as 0. Formatting and scanning share the table and take the first
// three letters as the short name.
static const char *const dayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
        "Saturday"};
// Indexed by month - 1. As with the days, the first three letters serve as the short form.
static const char *const monthNames[] = {"January", "February", "March", "April", "May", "June", "July",
        "August", "September", "October", "November", "December"};

// Leaves the message and the error code MOX CLOCK code behind. The caller returns MOX_ERROR
// itself.
static void ClockError(Mox_Interp *interp, const char *code, Mox_Obj *messageObj)
{
    Mox_SetObjResult(interp, messageObj);
    Mox_SetErrorCode(interp, "MOX", "CLOCK", code, static_cast<char *>(nullptr));
}

// ---- calendar arithmetic -------------------------------------------------------------------

static inline int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to the given date, negative before it. Years are counted from March, which
// puts the leap day at the very end. For 1970-01-01 the year becomes 1969, era 4, yearOfEra 369,
// dayOfYear 306 and dayOfEra 135080; 584388 + 135080 - 719468 = 0.
static int64_t DaysFromCivil(int64_t year, int month, int day)
{
    // January and February belong to the year that began the March before.
    year -= month <= 2;
    // Rounds down rather than toward zero, so yearOfEra stays within 0 to 399 for negative years
    // too.
    int64_t era = FloorDiv(year, 400);
    int64_t yearOfEra = year - era * 400;
    // From March on, month lengths repeat in groups of five months with 153 days. April 1 is month
    // 1 in this count: (153 + 2) / 5 = 31 days after March 1.
    int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 719468 is the distance from the start of era 0 to
    // 1970-01-01.
    return era * 146097 + dayOfEra - 719468;
}

// 2000 is a leap year and 1900 isn't. Only remainders of zero are tested, so negative years work
// as well.
static bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, as it indexes the table directly.
static int DaysInMonth(int64_t year, int month)
{
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : lengths[month - 1];
}

// The inverse of DaysFromCivil. It sets year, month and day and leaves all other fields alone,
// which ComposeTime relies on.
static void CivilFromDays(int64_t days, MoxpBrokenTime *tmPtr)
{
    days += 719468;
    int64_t era = FloorDiv(days, 146097);
    int64_t dayOfEra = days - era * 146097;
    // Takes the leap days out before dividing by 365. On the last day of an era, 146096, this
    // gives (146096 - 100 + 4 - 1) / 365 = 399, where plain division would give 400.
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Month 0 is March. Day 306 gives (5 * 306 + 2) / 153 = 10, which the lines below turn into
    // January 1.
    int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    tmPtr->day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    tmPtr->month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // Needs the month set above: January and February fall in the calendar year after the March
    // they are counted from.
    tmPtr->year = static_cast<int>(yearOfEra + era * 400 + (tmPtr->month <= 2));
}

// Shifts the moment by the offset and splits it as if it were UTC. It leaves zoneName unset, which
// BreakTime fills in.
static void BreakFixed(int64_t seconds, int offset, MoxpBrokenTime *tmPtr)
{
    int64_t local = seconds + offset;
    // Rounding down keeps the time of day positive before 1970: second -1 is day -1 with 86399
    // seconds, so 1969-12-31 23:59:59.
    int64_t days = FloorDiv(local, 86400);
    int64_t secondOfDay = local - days * 86400;
    CivilFromDays(days, tmPtr);
    tmPtr->hour = static_cast<int>(secondOfDay / 3600);
    tmPtr->minute = static_cast<int>(secondOfDay / 60 % 60);
    tmPtr->second = static_cast<int>(secondOfDay % 60);
    // The second remainder lifts negative values: day -1 gives 3, a Wednesday.
    tmPtr->weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    // Counts from 0, so January 1 is 0. The conversions that print a day number add 1.
    tmPtr->yearDay = static_cast<int>(days - DaysFromCivil(tmPtr->year, 1, 1));
    tmPtr->isDst = 0;
    tmPtr->gmtOffset = offset;
}

// A local moment goes to the system first. If the system can't convert it, the date is worked out
// as UTC and also labelled UTC.
static void BreakTime(int64_t seconds, const Zone &zone, MoxpBrokenTime *tmPtr)
{
    if (zone.isLocal && MoxpBreakTime(seconds, true, tmPtr)) {
        return;
    }
    BreakFixed(seconds, zone.isLocal ? 0 : zone.offset, tmPtr);
    const char *name = zone.isLocal ? "UTC" : zone.name;
    size_t numBytes = strnlen(name, sizeof tmPtr->zoneName - 1);  // a longer name is cut
    memcpy(tmPtr->zoneName, name, numBytes);
    tmPtr->zoneName[numBytes] = '\0';
}

// Fields may be out of range (day 40, month 14): they are normalised.
static int64_t MakeTime(const MoxpBrokenTime &tm, const Zone &zone)
{
    // Counting months from 0 lets whole years be split off by division. Month 14 of 2023 is index
    // 13, so February 2024; month 0 is index -1, so December of the year before.
    int64_t monthIndex = static_cast<int64_t>(tm.month) - 1;
    int64_t year = tm.year + FloorDiv(monthIndex, 12);
    int month = static_cast<int>(monthIndex - FloorDiv(monthIndex, 12) * 12) + 1;
    // The day is added to the first of the month and not looked up, so day 40 of January comes out
    // as February 9 and a negative day goes back.
    int64_t seconds = (DaysFromCivil(year, month, 1) + tm.day - 1) * 86400 + tm.hour * INT64_C(3600)
            + tm.minute * 60 + tm.second;
    if (zone.isLocal) {
        // The copy keeps the fields not set below, while the date and time are replaced by their
        // normalised values, so the system gets ordinary calendar fields.
        MoxpBrokenTime normal = tm;
        MoxpBrokenTime probe;
        // Used here just to carry overflowing fields over. Offset 0 means that no zone shift takes
        // place.
        BreakFixed(seconds, 0, &probe);
        normal.year = probe.year;
        normal.month = probe.month;
        normal.day = probe.day;
        normal.hour = probe.hour;
        normal.minute = probe.minute;
        normal.second = probe.second;
        int64_t local;
        if (MoxpMakeTime(&normal, true, &local)) {
            return local;
        }
        // With no answer from the system the fields count as UTC, which agrees with the fallback
        // in BreakTime.
        return seconds;
    }
    // The offset is east of UTC, so local noon at +0100 (3600) is 11:00 UTC.
    return seconds - zone.offset;
}

// ---- options ---------------------------------------------------------------------------------

static int ParseZone(Mox_Interp *interp, Mox_Obj *zoneObj, Zone *zonePtr)
{
    // Accepts the local zone, a few names for UTC and numeric offsets. Everything else is an
    // error. A leading colon is ignored for names but not for offsets.
    const char *name = Mox_GetString(zoneObj);
    const char *bare = name[0] == ':' ? name + 1 : name;
    // Clearing the structure already makes it UTC with offset 0, so the branch for the UTC names
    // just has to add the name.
    memset(zonePtr, 0, sizeof *zonePtr);
    if (*name == '\0' || strcmp(bare, "localtime") == 0) {
        zonePtr->isLocal = true;
        return MOX_OK;
    }
    if (strcmp(bare, "UTC") == 0 || strcmp(bare, "GMT") == 0 || strcmp(bare, "Etc/UTC") == 0
            || strcmp(bare, "Etc/GMT") == 0 || strcmp(bare, "Z") == 0) {
        // The stored name drops the prefix, so Etc/UTC is printed as UTC.
        snprintf(zonePtr->name, sizeof zonePtr->name, "%s", strncmp(bare, "Etc/", 4) == 0 ? bare + 4 : bare);
        return MOX_OK;
    }
    // [+-]hh[[:]mm[[:]ss]]
    const char *p = name;
    int digits[6];
    // -1 marks a bad character or a seventh digit. Text with no sign leaves it at 0, and both
    // values are turned down below, as are odd counts.
    int numDigits = 0;
    if (*p == '+' || *p == '-') {
        for (const char *q = p + 1; *q != '\0' && numDigits < 7; q++) {
            // A colon is skipped after the second or fourth digit, so +05:30 and +0530 give the
            // same digits.
            if (*q == ':' && (numDigits == 2 || numDigits == 4)) {
                continue;
            }
            if (*q < '0' || *q > '9' || numDigits == 6) {
                numDigits = -1;
                break;
            }
            digits[numDigits++] = *q - '0';
        }
    }
    if (numDigits == 2 || numDigits == 4 || numDigits == 6) {
        // For -05:30 this gives 5 hours and 30 minutes, so an offset of -19800 and the name -0530.
        int hours = digits[0] * 10 + digits[1];
        int minutes = numDigits >= 4 ? digits[2] * 10 + digits[3] : 0;
        int seconds = numDigits == 6 ? digits[4] * 10 + digits[5] : 0;
        if (hours <= 99 && minutes < 60 && seconds < 60) {
            int offset = hours * 3600 + minutes * 60 + seconds;
            zonePtr->offset = *p == '-' ? -offset : offset;
            // Seconds count in the offset but don't appear in the name.
            snprintf(zonePtr->name, sizeof zonePtr->name, "%c%02d%02d", *p, hours % 100, minutes % 100);
            return MOX_OK;
        }
    }
    ClockError(interp, "BADTIMEZONE", Mox_ObjPrintf("time zone \"%s\" not found", name));
    return MOX_ERROR;
}

// The order is that of withFormat, and the values also serve as bit numbers in the seen mask.
enum ClockOption { OPT_FORMAT, OPT_GMT, OPT_LOCALE, OPT_TIMEZONE };

// Reads one "-option value" pair into format and zone. usage is the
// wrong-args text.
static int ParseOption(Mox_Interp *interp, Mox_Obj *nameObj, Mox_Obj *valueObj, bool allowFormat,
        const char **formatPtr, Zone *zonePtr, int *seenPtr)
{
    static const char *const withFormat[] = {"-format", "-gmt", "-locale", "-timezone", nullptr};
    static const char *const withoutFormat[] = {"-gmt", "-locale", "-timezone", nullptr};
    int index;
    if (Mox_GetIndexFromObj(interp, nameObj, allowFormat ? withFormat : withoutFormat, "option", 0, &index)
            != MOX_OK) {
        return MOX_ERROR;
    }
    // The shorter table lacks the first entry, so its index 0 is OPT_GMT, which is 1. The shift
    // makes both tables fit the same switch.
    if (!allowFormat) {
        index++;
    }
    switch (index) {
    // Hands out the object's own string without a copy, so it is good as long as the option's
    // value object is.
    case OPT_FORMAT:
        *formatPtr = Mox_GetString(valueObj);
        return MOX_OK;
    case OPT_GMT: {
        int isGmt;
        if (Mox_GetBooleanFromObj(interp, valueObj, &isGmt) != MOX_OK) {
            return MOX_ERROR;
        }
        // The two options exclude each other in either order, which is why both branches test the
        // other's bit. The bit is set for -gmt 0 too, so that form also conflicts with -timezone.
        if (*seenPtr & (1 << OPT_TIMEZONE)) {
            ClockError(interp, "GMTWITHTIMEZONE", Mox_NewStringObj("cannot use -gmt and -timezone in same call", -1));
            return MOX_ERROR;
        }
        *seenPtr |= 1 << OPT_GMT;
        // A false value changes nothing: the zone stays what it was, the local one by default.
        if (isGmt) {
            memset(zonePtr, 0, sizeof *zonePtr);
            strcpy(zonePtr->name, "GMT");
        }
        return MOX_OK;
    }
    case OPT_LOCALE:
        return MOX_OK;                   // one locale: the names are English
    default:
        if (*seenPtr & (1 << OPT_GMT)) {
            ClockError(interp, "GMTWITHTIMEZONE", Mox_NewStringObj("cannot use -gmt and -timezone in same call", -1));
            return MOX_ERROR;
        }
        *seenPtr |= 1 << OPT_TIMEZONE;
        return ParseZone(interp, valueObj, zonePtr);
    }
}

// The value is written before it is checked, so callers must not use it after a failure. The limit
// keeps the year that CivilFromDays works out within an int.
static int GetClockValue(Mox_Interp *interp, Mox_Obj *valueObj, int64_t *secondsPtr)
{
    if (Mox_GetWideIntFromObj(interp, valueObj, secondsPtr) != MOX_OK) {
        return MOX_ERROR;
    }
    if (*secondsPtr > maxClockValue || *secondsPtr < -maxClockValue) {
        ClockError(interp, "RANGE", Mox_NewStringObj("clock value out of range", -1));
        return MOX_ERROR;
    }
    return MOX_OK;
}

// ---- clock format ----------------------------------------------------------------------------

// value in decimal, padded on the left to width with pad (a minus sign
// goes before zero padding).
static void AppendNumber(Mox_DString &out, int width, char pad, int64_t value)
{
    // Room for any 64-bit value with its sign. The widths passed in this file don't go beyond 4.
    char buffer[32];
    // The width is a minimum: -5 at width 4 prints as -005, while the year 12024 keeps its five
    // digits.
    int numBytes = pad == '0' ? snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(value))
                              : snprintf(buffer, sizeof buffer, "%*lld", width, static_cast<long long>(value));
    Mox_DStringAppend(&out, buffer, numBytes);
}

static int IsoWeeksInYear(int64_t year)
{
    // Gives the weekday of December 31, with Sunday as 0. A year has 53 weeks if it ends on a
    // Thursday or the year before ended on a Wednesday. For 2020 the sum is 2510, which leaves 4,
    // so it has 53.
    auto p = [](int64_t y) { return ((y + FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400)) % 7 + 7) % 7; };
    return 52 + (p(year) == 4 || p(year - 1) == 3);
}

// ISO 8601 week number and its year.
static void IsoWeek(const MoxpBrokenTime &tm, int *weekPtr, int64_t *yearPtr)
{
    // ISO weeks start on Monday, so Sunday moves from 0 to 7.
    int isoWeekday = tm.weekday == 0 ? 7 : tm.weekday;
    int week = (tm.yearDay + 1 - isoWeekday + 10) / 7;
    int64_t year = tm.year;
    // The first days of January can belong to the last week of the year before. Friday 2021-01-01
    // gives (0 + 1 - 5 + 10) / 7 = 0, so week 53 of 2020.
    if (week < 1) {
        year--;
        week = IsoWeeksInYear(year);
    } else if (week > IsoWeeksInYear(year)) {
        // The last days of December can belong to week 1 of the next year. Monday 2024-12-30 comes
        // out as week 53, but 2024 has 52, so it is week 1 of 2025.
        year++;
        week = 1;
    }
    *weekPtr = week;
    *yearPtr = year;
}

// Needed early because the compound conversions in FormatField call back into it. Their formats
// contain just simple conversions, so the recursion ends one level down.
static void FormatTime(Mox_DString &out, const char *format, int64_t seconds, const MoxpBrokenTime &tm);

// One conversion; false when the character names none.
static bool FormatField(Mox_DString &out, char conversion, int64_t seconds, const MoxpBrokenTime &tm)
{
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    int hour12 = tm.hour % 12 == 0 ? 12 : tm.hour % 12;
    switch (conversion) {
    case 'a': Mox_DStringAppend(&out, dayNames[tm.weekday], 3); break;
    case 'A': Mox_DStringAppend(&out, dayNames[tm.weekday], -1); break;
    case 'b': case 'h': Mox_DStringAppend(&out, monthNames[tm.month - 1], 3); break;
    case 'B': Mox_DStringAppend(&out, monthNames[tm.month - 1], -1); break;
    case 'c': FormatTime(out, "%a %b %e %H:%M:%S %Y", seconds, tm); break;
    // Rounds down, so the year -1 lies in century -1 and not 0.
    case 'C': AppendNumber(out, 2, '0', FloorDiv(tm.year, 100)); break;
    case 'd': AppendNumber(out, 2, '0', tm.day); break;
    case 'D': case 'x': FormatTime(out, "%m/%d/%Y", seconds, tm); break;
    case 'e': AppendNumber(out, 2, ' ', tm.day); break;
    // All three need the ISO year, which around New Year can differ from the calendar year that %Y
    // prints.
    case 'g': case 'G': case 'V': {
        int week;
        int64_t year;
        IsoWeek(tm, &week, &year);
        if (conversion == 'V') AppendNumber(out, 2, '0', week);
        else if (conversion == 'G') AppendNumber(out, 4, '0', year);
        else AppendNumber(out, 2, '0', (year % 100 + 100) % 100);
        break;
    }
    case 'H': AppendNumber(out, 2, '0', tm.hour); break;
    case 'I': AppendNumber(out, 2, '0', hour12); break;
    case 'j': AppendNumber(out, 3, '0', tm.yearDay + 1); break;
    // 2440588 is the Julian day number of 1970-01-01. The date used is the one in the chosen zone,
    // not the UTC date.
    case 'J': AppendNumber(out, 0, '0', DaysFromCivil(tm.year, tm.month, tm.day) + 2440588); break;
    case 'k': AppendNumber(out, 2, ' ', tm.hour); break;
    case 'l': AppendNumber(out, 2, ' ', hour12); break;
    case 'm': AppendNumber(out, 2, '0', tm.month); break;
    case 'M': AppendNumber(out, 2, '0', tm.minute); break;
    case 'n': Mox_DStringAppend(&out, "\n", 1); break;
    case 'N': AppendNumber(out, 2, ' ', tm.month); break;
    case 'p': Mox_DStringAppend(&out, tm.hour < 12 ? "AM" : "PM", 2); break;
    case 'P': Mox_DStringAppend(&out, tm.hour < 12 ? "am" : "pm", 2); break;
    case 'r': FormatTime(out, "%I:%M:%S %p", seconds, tm); break;
    case 'R': FormatTime(out, "%H:%M", seconds, tm); break;
    case 's': AppendNumber(out, 0, '0', seconds); break;
    case 'S': AppendNumber(out, 2, '0', tm.second); break;
    case 't': Mox_DStringAppend(&out, "\t", 1); break;
    case 'T': case 'X': FormatTime(out, "%H:%M:%S", seconds, tm); break;
    case 'u': AppendNumber(out, 0, '0', tm.weekday == 0 ? 7 : tm.weekday); break;
    // Week of the year with weeks starting on Sunday; days before the first Sunday are week 0. If
    // January 1 is a Saturday it gives (0 + 7 - 6) / 7 = 0, and the next day (1 + 7 - 0) / 7 = 1.
    case 'U': AppendNumber(out, 2, '0', (tm.yearDay + 7 - tm.weekday) / 7); break;
    case 'w': AppendNumber(out, 0, '0', tm.weekday); break;
    // The same count for weeks starting on Monday: (weekday + 6) % 7 makes Monday 0 and Sunday 6.
    case 'W': AppendNumber(out, 2, '0', (tm.yearDay + 7 - (tm.weekday + 6) % 7) / 7); break;
    case 'y': AppendNumber(out, 2, '0', (tm.year % 100 + 100) % 100); break;
    case 'Y': AppendNumber(out, 4, '0', tm.year); break;
    case 'z': {
        // Sign and size are handled apart. At -1800 the hours are 0 and would lose the sign, but
        // this way the text is -0030. Seconds are added just when the offset isn't a whole number
        // of minutes.
        long offset = tm.gmtOffset < 0 ? -tm.gmtOffset : tm.gmtOffset;
        char buffer[16];
        int numBytes = offset % 60 == 0
                ? snprintf(buffer, sizeof buffer, "%c%02ld%02ld", tm.gmtOffset < 0 ? '-' : '+', offset / 3600,
                        offset / 60 % 60)
                : snprintf(buffer, sizeof buffer, "%c%02ld%02ld%02ld", tm.gmtOffset < 0 ? '-' : '+', offset / 3600,
                        offset / 60 % 60, offset % 60);
        Mox_DStringAppend(&out, buffer, numBytes);
        break;
    }
    case 'Z': Mox_DStringAppend(&out, tm.zoneName, -1); break;
    case '+': FormatTime(out, "%a %b %e %H:%M:%S %Z %Y", seconds, tm); break;
    case '%': Mox_DStringAppend(&out, "%", 1); break;
    // Nothing has been appended at this point, so FormatTime can copy the unknown sequence as it
    // stands.
    default: return false;
    }
    return true;
}

static void FormatTime(Mox_DString &out, const char *format, int64_t seconds, const MoxpBrokenTime &tm)
{
    for (const char *p = format; *p != '\0'; p++) {
        // A percent sign at the very end has no conversion after it and is copied like any other
        // character.
        if (*p != '%' || p[1] == '\0') {
            Mox_DStringAppend(&out, p, 1);
            continue;
        }
        // Remembers the percent sign, so that an unknown conversion can be copied whole, with its
        // E or O if it has one.
        const char *start = p++;
        // The modifier is skipped only if something follows it. Otherwise the loop would step onto
        // the terminator and then past it.
        if ((*p == 'E' || *p == 'O') && p[1] != '\0') {
            p++;                         // alternative numerals and eras: the plain forms
        }
        if (!FormatField(out, *p, seconds, tm)) {
            Mox_DStringAppend(&out, start, static_cast<int>(p - start + 1));
        }
    }
}

static int ClockFormatCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The command name and the value make two words and options come in pairs, so a valid count is
    // even.
    if (objc < 2 || objc % 2 != 0) {
        Mox_WrongNumArgs(interp, 1, objv,
                "clockval ?-format string? ?-gmt boolean? ?-locale LOCALE? ?-timezone ZONE?");
        return MOX_ERROR;
    }
    int64_t seconds;
    if (GetClockValue(interp, objv[1], &seconds) != MOX_OK) {
        return MOX_ERROR;
    }
    const char *format = "%a %b %d %H:%M:%S %Z %Y";
    Zone zone{true, 0, ""};
    // Shared by all ParseOption calls of this command, since that is how -gmt and -timezone notice
    // each other.
    int seen = 0;
    for (int i = 2; i < objc; i += 2) {
        if (ParseOption(interp, objv[i], objv[i + 1], true, &format, &zone, &seen) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    MoxpBrokenTime tm;
    BreakTime(seconds, zone, &tm);
    Mox_DString out;
    Mox_DStringInit(&out);
    FormatTime(out, format, seconds, tm);
    Mox_SetObjResult(interp, Mox_NewStringObj(Mox_DStringValue(&out), Mox_DStringLength(&out)));
    Mox_DStringFree(&out);
    return MOX_OK;
}

// ---- clock add -------------------------------------------------------------------------------

enum Unit { UNIT_YEARS, UNIT_MONTHS, UNIT_WEEKS, UNIT_WEEKDAYS, UNIT_DAYS, UNIT_HOURS, UNIT_MINUTES, UNIT_SECONDS };

// Moves by weekdays in the given zone. From a Friday, a count of 1 passes Saturday and Sunday
// without counting them and ends on Monday, 3 days on.
static int64_t AddWeekdays(int64_t seconds, int64_t count, const Zone &zone)
{
    MoxpBrokenTime tm;
    BreakTime(seconds, zone, &tm);
    int64_t step = count < 0 ? -1 : 1;
    // Five weekdays always span seven days, so full groups need no walking. Division and remainder
    // both take the sign of count: -6 gives -7 days and one more step back.
    int64_t days = (count / 5) * 7;
    int weekday = tm.weekday;
    for (int64_t left = count % 5; left != 0;) {
        days += step;
        weekday = static_cast<int>(((weekday + step) % 7 + 7) % 7);
        // Every step moves the date, but only one that lands on a weekday uses up the count.
        if (weekday != 0 && weekday != 6) {
            left -= step;
        }
    }
    // Worked out again from the start, because the loop doesn't run when the count is a multiple
    // of five.
    weekday = static_cast<int>(((tm.weekday + days) % 7 + 7) % 7);
    // Happens when the start itself is on a weekend: Saturday plus 5 is again a Saturday and moves
    // to Monday, while minus 5 moves back to Friday. A count of 0 also moves on to Monday.
    while (weekday == 0 || weekday == 6) {  // a weekend result moves on to a weekday
        days += step;
        weekday = static_cast<int>(((weekday + step) % 7 + 7) % 7);
    }
    tm.day = static_cast<int>(tm.day + days);
    return MakeTime(tm, zone);
}

static int AddUnit(Mox_Interp *interp, int64_t *secondsPtr, int64_t count, int unit, const Zone &zone)
{
    // Bounds the count itself, whatever the unit, so that the products with 12, 7, 60 and 3600
    // below can't overflow 64 bits.
    if (count > maxClockValue / 86400 || count < -maxClockValue / 86400) {
        ClockError(interp, "RANGE", Mox_NewStringObj("clock value out of range", -1));
        return MOX_ERROR;
    }
    MoxpBrokenTime tm;
    switch (unit) {
    case UNIT_YEARS:
    case UNIT_MONTHS: {
        BreakTime(*secondsPtr, zone, &tm);
        // Turns the date into one running month number. For January 2024 plus 1 month that is
        // 24288 + 0 + 1 = 24289, which splits into 2024 and February.
        int64_t months = static_cast<int64_t>(tm.year) * 12 + tm.month - 1 + (unit == UNIT_YEARS ? count * 12 : count);
        tm.year = static_cast<int>(FloorDiv(months, 12));
        tm.month = static_cast<int>(months - FloorDiv(months, 12) * 12) + 1;
        // Cuts the day to the length of the new month, so January 31 plus one month is February 29
        // in 2024 and not March 2. It needs the new year and month to be set.
        tm.day = std::min(tm.day, DaysInMonth(tm.year, tm.month));
        *secondsPtr = MakeTime(tm, zone);
        break;
    }
    case UNIT_WEEKS:
    case UNIT_DAYS:
        // Weeks and days move the date in the zone and keep the time shown on the clock.
        BreakTime(*secondsPtr, zone, &tm);
        tm.day = static_cast<int>(tm.day + (unit == UNIT_WEEKS ? 7 * count : count));
        *secondsPtr = MakeTime(tm, zone);
        break;
    case UNIT_WEEKDAYS: *secondsPtr = AddWeekdays(*secondsPtr, count, zone); break;
    // Hours, minutes and seconds are added to the moment itself, so the zone has no part in them.
    case UNIT_HOURS: *secondsPtr += count * 3600; break;
    case UNIT_MINUTES: *secondsPtr += count * 60; break;
    default: *secondsPtr += count; break;
    }
    // Checked after every unit, so the next number and unit again start from a value in range.
    if (*secondsPtr > maxClockValue || *secondsPtr < -maxClockValue) {
        ClockError(interp, "RANGE", Mox_NewStringObj("clock value out of range", -1));
        return MOX_ERROR;
    }
    return MOX_OK;
}

static int ClockAddCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The order must match enum Unit, because the index found is passed on as the unit.
    static const char *const unitNames[] = {"years", "months", "weeks", "weekdays", "days", "hours", "minutes",
            "seconds", nullptr};
    if (objc < 2 || objc % 2 != 0) {
        Mox_WrongNumArgs(interp, 1, objv,
                "clockval ?number units?... ?-gmt boolean? ?-locale LOCALE? ?-timezone ZONE?");
        return MOX_ERROR;
    }
    int64_t seconds;
    if (GetClockValue(interp, objv[1], &seconds) != MOX_OK) {
        return MOX_ERROR;
    }
    Zone zone{true, 0, ""};
    int seen = 0;
    const char *unusedFormat = nullptr;
    for (int i = 2; i < objc; i += 2) {       // options first: they apply to every unit
        const char *word = Mox_GetString(objv[i]);
        // A minus sign before a digit starts a negative count such as -3, and any other word with
        // a minus is an option. The second loop uses the same test to skip the pairs handled here.
        if (word[0] == '-' && !(word[1] >= '0' && word[1] <= '9')
                && ParseOption(interp, objv[i], objv[i + 1], false, &unusedFormat, &zone, &seen) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    // Units apply from left to right, each to the result of the one before, so "1 month -1 day"
    // and "-1 day 1 month" can differ.
    for (int i = 2; i < objc; i += 2) {
        const char *word = Mox_GetString(objv[i]);
        if (word[0] == '-' && !(word[1] >= '0' && word[1] <= '9')) {
            continue;
        }
        int64_t count;
        if (Mox_GetWideIntFromObj(interp, objv[i], &count) != MOX_OK) {
            return MOX_ERROR;
        }
        int numBytes;
        const char *unitText = Mox_GetStringFromObj(objv[i + 1], &numBytes);
        Mox_Obj *unitObj = objv[i + 1];
        // The table has plurals only. A word without a final s gets one for the lookup, so day is
        // found as days.
        bool isPlural = numBytes > 0 && unitText[numBytes - 1] == 's';
        if (!isPlural) {
            unitObj = Mox_ObjPrintf("%ss", unitText);  // the singular names the same unit
        }
        // This reference and its release free the temporary object, while a word from objv just
        // returns to its earlier count.
        Mox_IncrRefCount(unitObj);
        int unit;
        int code = Mox_GetIndexFromObj(nullptr, unitObj, unitNames, "unit", 0, &unit);
        Mox_DecrRefCount(unitObj);
        if (code != MOX_OK) {
            // The first lookup reported nothing. This one takes the word as the script wrote it,
            // so the message doesn't quote an s that was never typed.
            code = Mox_GetIndexFromObj(interp, objv[i + 1], unitNames, "unit", 0, &unit);
        }
        if (code != MOX_OK || AddUnit(interp, &seconds, count, unit, zone) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    Mox_SetObjResult(interp, Mox_NewWideIntObj(seconds));
    return MOX_OK;
}

// ---- clock seconds, milliseconds, microseconds, clicks -----------------------------------------

static int64_t NowMicroseconds()
{
    Mox_Time now;
    Mox_GetTime(&now);
    return static_cast<int64_t>(now.sec) * 1000000 + now.usec;
}

// One body for three subcommands: the divisor is 1, 1000 or 1000000 microseconds per unit.
template <int64_t divisor>
static int ClockNowCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 1) {
        Mox_WrongNumArgs(interp, 1, objv, nullptr);
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewWideIntObj(FloorDiv(NowMicroseconds(), divisor)));
    return MOX_OK;
}

static int ClockClicksCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    static const char *const options[] = {"-microseconds", "-milliseconds", nullptr};
    if (objc > 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?-switch?");
        return MOX_ERROR;
    }
    int index = -1;
    if (objc == 2 && Mox_GetIndexFromObj(interp, objv[1], options, "switch", 0, &index) != MOX_OK) {
        return MOX_ERROR;
    }
    // With no switch the index stays -1 and the raw click counter is returned. The mask clears the
    // top bit, so the result can't turn negative.
    int64_t value = index == 0 ? NowMicroseconds()
            : index == 1 ? FloorDiv(NowMicroseconds(), 1000)
            : static_cast<int64_t>(MoxpGetClicks() & INT64_MAX);
    Mox_SetObjResult(interp, Mox_NewWideIntObj(value));
    return MOX_OK;
}

// ---- time and pid ----------------------------------------------------------------------------

// May run scripts.
static int TimeObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2 && objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "script ?count?");
        return MOX_ERROR;
    }
    int count = 1;
    if (objc == 3 && Mox_GetIntFromObj(interp, objv[2], &count) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_Obj *scriptObj = objv[1];
    // Keeps the script alive over all the runs, whatever the script does to the place it came
    // from. Every way out below has to release it.
    Mox_IncrRefCount(scriptObj);
    uint64_t start = MoxpGetClicks();
    // A count of zero or less runs nothing and reports 0.
    for (int i = 0; i < count; i++) {
        int code = Mox_EvalObjEx(interp, scriptObj, 0);
        // Any code but MOX_OK stops the timing and is passed on, so a break in the script also
        // ends it. Only errors get the line note.
        if (code != MOX_OK) {
            if (code == MOX_ERROR) {
                Mox_AppendObjToErrorInfo(interp,
                        Mox_ObjPrintf("\n    (\"time\" body line %d)", Mox_GetErrorLine(interp)));
            }
            Mox_DecrRefCount(scriptObj);
            return code;
        }
    }
    // Dividing by 1000 gives microseconds, so a click is counted as a nanosecond.
    double totalMicroseconds = static_cast<double>(MoxpGetClicks() - start) / 1000.0;
    Mox_DecrRefCount(scriptObj);
    // A single run is reported in whole microseconds, cut off, and several runs as an average with
    // a fraction: 10 microseconds over 4 runs give 2.5.
    Mox_Obj *numberObj = count <= 1 ? Mox_NewWideIntObj(count <= 0 ? 0 : static_cast<int64_t>(totalMicroseconds))
                                    : Mox_NewDoubleObj(totalMicroseconds / count);
    // The number is needed just for its text, and the reference allows it to be released once that
    // has been appended.
    Mox_IncrRefCount(numberObj);
    Mox_Obj *resultObj = Mox_NewObj();
    Mox_AppendObjToObj(resultObj, numberObj);
    Mox_AppendToObj(resultObj, " microseconds per iteration", -1);
    Mox_DecrRefCount(numberObj);
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

static int PidObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc > 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?channelId?");
        return MOX_ERROR;
    }
    if (objc == 2) {
        // The channel table comes with the channel layer; until then no name is found.
        Mox_SetObjResult(interp, Mox_ObjPrintf("can not find channel named \"%s\"", Mox_GetString(objv[1])));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "CHANNEL", Mox_GetString(objv[1]), static_cast<char *>(nullptr));
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewIntObj(MoxpGetProcessId()));
    return MOX_OK;
}

// ---- clock scan ------------------------------------------------------------------------------

namespace {

// What a format matched; -1 where a field was not given.
struct ScanFields {
    // -1 can mean "not given" because these fields are scanned without a sign.
    int64_t year = -1, month = -1, day = -1, yearDay = -1, julianDay = -1;
    // Epoch seconds may be negative, so their marker is INT64_MIN, which the 18 digits allowed by
    // %s can't reach.
    int64_t hour = -1, minute = -1, second = -1, epochSeconds = INT64_MIN;
    int64_t twoDigitYear = -1, century = -1;
    int meridian = -1;                   // 0 AM, 1 PM
    bool hasZone = false;
    Zone zone{false, 0, ""};
};

}  // namespace

// Returns 0 when the first numBytes bytes agree, ignoring case. A text that ends early differs
// from the name at its terminator, so the loop doesn't read past it.
static int CompareNoCase(const char *a, const char *b, size_t numBytes)
{
    for (size_t i = 0; i < numBytes; i++) {
        int difference = tolower(static_cast<unsigned char>(a[i])) - tolower(static_cast<unsigned char>(b[i]));
        if (difference != 0 || a[i] == '\0') {
            return difference;
        }
    }
    return 0;
}

static inline bool IsSpaceByte(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// Up to maxDigits decimal digits (a sign first when isSigned).
static bool ScanNumber(const char *&p, int maxDigits, bool isSigned, int64_t *valuePtr)
{
    // Works on a copy of the position, so that a failure leaves both p and the value as they were.
    bool isNegative = false;
    const char *q = p;
    if (isSigned && (*q == '-' || *q == '+')) {
        isNegative = *q++ == '-';
    }
    int64_t value = 0;
    int numDigits = 0;
    // Stops at maxDigits even if more digits follow. That is how %Y%m%d splits 20240131 into 2024,
    // 01 and 31.
    while (numDigits < maxDigits && *q >= '0' && *q <= '9') {
        // Up to this limit, ten times the value plus a 9 still fits in 64 bits.
        if (value > (INT64_MAX - 9) / 10) {
            return false;
        }
        value = value * 10 + (*q++ - '0');
        numDigits++;
    }
    if (numDigits == 0) {
        return false;
    }
    p = q;
    *valuePtr = isNegative ? -value : value;
    return true;
}

// A full or three-letter name from names, any case; its index or -1.
static int ScanName(const char *&p, const char *const names[], int numNames)
{
    // Full names come first. Otherwise March would match as Mar and leave "ch" in the text.
    for (int i = 0; i < numNames; i++) {
        size_t fullLength = strlen(names[i]);
        if (CompareNoCase(p, names[i], fullLength) == 0) {
            p += fullLength;
            return i;
        }
    }
    for (int i = 0; i < numNames; i++) {
        if (CompareNoCase(p, names[i], 3) == 0) {
            p += 3;
            return i;
        }
    }
    return -1;
}

static bool ScanZone(const char *&p, ScanFields &fields)
{
    const char *start = p;
    // A lone Z means UTC. If a letter follows, the text is read as a longer name below.
    if (*p == 'Z' && !isalpha(static_cast<unsigned char>(p[1]))) {
        p++;
        fields.hasZone = true;
        fields.zone = Zone{false, 0, "UTC"};
        return true;
    }
    char name[16];
    int length = 0;
    // Leaves one byte of the buffer for the terminator.
    while (length < 15 && (isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == ':'
            || *p == '/')) {
        // A sign may start the name but not continue it, so the word ends before a sign that
        // follows other characters.
        if (length > 0 && (*p == '+' || *p == '-')) {
            break;
        }
        name[length++] = *p++;
    }
    name[length] = '\0';
    Mox_Obj *nameObj = Mox_NewStringObj(name, length);
    Mox_IncrRefCount(nameObj);
    Zone zone;
    bool isKnown = length > 0 && ParseZone(nullptr, nameObj, &zone) == MOX_OK && !zone.isLocal;
    Mox_DecrRefCount(nameObj);
    if (!isKnown) {
        p = start;
        return false;
    }
    fields.hasZone = true;
    fields.zone = zone;
    return true;
}

// Needed early because the compound conversions below scan their own expansion with it.
static bool ScanWithFormat(const char *&p, const char *format, ScanFields &fields);

// Reads one conversion at p and stores it in fields. On failure, fields set earlier keep their
// values, so callers throw the whole set away.
static bool ScanConversion(const char *&p, char conversion, ScanFields &fields)
{
    int64_t value;
    switch (conversion) {
    case 'Y': return ScanNumber(p, 4, false, &fields.year);
    case 'y': return ScanNumber(p, 2, false, &fields.twoDigitYear);
    case 'C': return ScanNumber(p, 2, false, &fields.century);
    case 'm': case 'N': return ScanNumber(p, 2, false, &fields.month);
    case 'd': case 'e': return ScanNumber(p, 2, false, &fields.day);
    case 'j': return ScanNumber(p, 3, false, &fields.yearDay);
    case 'J': return ScanNumber(p, 18, false, &fields.julianDay);
    // 12-hour and 24-hour conversions fill the same field. ComposeTime sorts them out by whether
    // AM or PM was read.
    case 'H': case 'k': case 'I': case 'l': return ScanNumber(p, 2, false, &fields.hour);
    case 'M': return ScanNumber(p, 2, false, &fields.minute);
    case 'S': return ScanNumber(p, 2, false, &fields.second);
    case 's': return ScanNumber(p, 18, true, &fields.epochSeconds);
    // The weekday number is read past but not kept.
    case 'u': case 'w': return ScanNumber(p, 1, false, &value);
    case 'b': case 'B': case 'h': {
        int month = ScanName(p, monthNames, 12);
        // When no name fits this stores 0, but the conversion then fails and the fields aren't
        // used.
        fields.month = month + 1;
        return month >= 0;
    }
    // The name must be a real day name, but it isn't compared with the date.
    case 'a': case 'A': return ScanName(p, dayNames, 7) >= 0;
    case 'p': case 'P':
        if (CompareNoCase(p, "am", 2) == 0 || CompareNoCase(p, "pm", 2) == 0) {
            // Setting bit 0x20 turns a capital letter into a small one, so P and p both give 1 and
            // A and a give 0.
            fields.meridian = (*p | 0x20) == 'p';
            p += 2;
            return true;
        }
        return false;
    case 'z': case 'Z': return ScanZone(p, fields);
    case 'T': return ScanWithFormat(p, "%H:%M:%S", fields);
    case 'R': return ScanWithFormat(p, "%H:%M", fields);
    case 'D': case 'x': return ScanWithFormat(p, "%m/%d/%Y", fields);
    case 'X': return ScanWithFormat(p, "%H:%M:%S", fields);
    case 'r': return ScanWithFormat(p, "%I:%M:%S %p", fields);
    case 'c': return ScanWithFormat(p, "%a %b %e %H:%M:%S %Y", fields);
    case '+': return ScanWithFormat(p, "%a %b %e %H:%M:%S %Z %Y", fields);
    case 'n': case 't':
        while (IsSpaceByte(*p)) p++;
        return true;
    case '%': return *p == '%' ? (p++, true) : false;
    default: return false;
    }
}

static bool ScanWithFormat(const char *&p, const char *format, ScanFields &fields)
{
    for (const char *f = format; *f != '\0'; f++) {
        // White space in the format matches any run of it in the text, including none.
        if (IsSpaceByte(*f)) {
            while (IsSpaceByte(*p)) p++;
            continue;
        }
        if (*f == '%' && f[1] != '\0') {
            f++;
            if ((*f == 'E' || *f == 'O') && f[1] != '\0') {
                f++;
            }
            if (!ScanConversion(p, *f, fields)) {
                return false;
            }
            continue;
        }
        // Other characters must match exactly, case included. Text left over after the format is
        // the caller's business.
        if (*p != *f) {
            return false;
        }
        p++;
    }
    return true;
}

// The moment the fields name; false when they name none.
static bool ComposeTime(ScanFields &fields, int64_t base, const Zone &defaultZone, int64_t *secondsPtr)
{
    // Epoch seconds are a complete moment, so all other fields and the zone are ignored.
    if (fields.epochSeconds != INT64_MIN) {
        *secondsPtr = fields.epochSeconds;
        return true;
    }
    // A zone read from the text wins over the one from the options.
    const Zone &zone = fields.hasZone ? fields.zone : defaultZone;
    MoxpBrokenTime baseTm;
    // The base supplies the date for a time given alone: 23:30 means half past eleven at night on
    // the base's day in that zone.
    BreakTime(base, zone, &baseTm);
    // Without a century, 0 to 37 mean 2000 to 2037 and 38 to 99 mean 1938 to 1999. With century
    // 18, the year 99 is 1899.
    if (fields.twoDigitYear >= 0) {
        fields.year = fields.century >= 0 ? fields.century * 100 + fields.twoDigitYear
                : fields.twoDigitYear + (fields.twoDigitYear < 38 ? 2000 : 1900);
    }
    MoxpBrokenTime tm = baseTm;
    // A Julian day fixes the whole date, so it takes precedence over the other date fields.
    // 2440588 gives day 0, 1970-01-01.
    if (fields.julianDay >= 0) {
        CivilFromDays(fields.julianDay - 2440588, &tm);
    } else if (fields.year >= 0 || fields.month >= 0 || fields.day >= 0 || fields.yearDay >= 0) {
        // Once any date field is given, a missing year comes from the base and a missing month or
        // day is 1, so 2024 alone is 2024-01-01.
        tm.year = static_cast<int>(fields.year >= 0 ? fields.year : baseTm.year);
        if (fields.yearDay >= 0 && fields.month < 0) {
            // Stored as a day of January, which MakeTime carries into the right month: day 60 of
            // 2024 becomes February 29.
            tm.month = 1;
            tm.day = static_cast<int>(fields.yearDay);
        } else {
            tm.month = static_cast<int>(fields.month >= 0 ? fields.month : 1);
            tm.day = static_cast<int>(fields.day >= 0 ? fields.day : 1);
        }
        // The month is checked first because DaysInMonth uses it as an index. MakeTime would
        // silently turn February 30 into a March date, so such input has to be refused here.
        if (tm.month < 1 || tm.month > 12 || tm.day < 1 || (fields.yearDay < 0 && tm.day > DaysInMonth(tm.year, tm.month))
                || tm.day > 366) {
            return false;
        }
    }
    // Missing parts of the time are 0 and not taken from the base, so a date alone means midnight.
    int64_t hour = fields.hour >= 0 ? fields.hour : 0;
    if (fields.meridian >= 0) {
        // With AM or PM the hour must be 1 to 12. 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes
        // 15.
        if (hour < 1 || hour > 12) {
            return false;
        }
        hour = hour % 12 + (fields.meridian == 1 ? 12 : 0);
    }
    int64_t minute = fields.minute >= 0 ? fields.minute : 0;
    int64_t second = fields.second >= 0 ? fields.second : 0;
    // Second 60 is let through for leap seconds, and MakeTime carries it into the next minute.
    if (hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    tm.hour = static_cast<int>(hour);
    tm.minute = static_cast<int>(minute);
    tm.second = static_cast<int>(second);
    *secondsPtr = MakeTime(tm, zone);
    return true;
}

// Free-form input: the common written forms, tried in turn.
static bool ScanFreeForm(const char *text, int64_t base, const Zone &zone, int64_t *secondsPtr)
{
    // A form counts only if it uses up the whole text, so a short form such as the plain date
    // can't hide a longer one that fits.
    static const char *const forms[] = {
        "%Y-%m-%dT%H:%M:%S%z", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S %z", "%Y-%m-%d %H:%M:%S",
        "%Y-%m-%dT%H:%M%z", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M", "%Y-%m-%d", "%Y%m%dT%H%M%S%z", "%Y%m%dT%H%M%S",
        "%Y%m%d", "%m/%d/%Y %H:%M:%S", "%m/%d/%Y %H:%M", "%m/%d/%Y %I:%M %p", "%m/%d/%Y",
        "%a %b %d %H:%M:%S %Z %Y", "%a %b %d %H:%M:%S %Y", "%b %d, %Y %H:%M:%S", "%b %d, %Y", "%b %d %Y",
        "%d %b %Y %H:%M:%S", "%d %b %Y", "%H:%M:%S %z", "%H:%M:%S", "%I:%M:%S %p", "%I:%M %p", "%H:%M",
    };
    for (const char *form : forms) {
        // Fresh for every form, because a form that failed half way may have filled in some
        // fields.
        ScanFields fields;
        const char *p = text;
        while (IsSpaceByte(*p)) p++;
        if (!ScanWithFormat(p, form, fields)) {
            continue;
        }
        while (IsSpaceByte(*p)) p++;
        // A form that fits but names an impossible date or time isn't the end: the next forms are
        // still tried.
        if (*p == '\0' && ComposeTime(fields, base, zone, secondsPtr)) {
            return true;
        }
    }
    return false;
}

static int ClockScanCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    static const char *const options[] = {"-base", "-format", "-gmt", "-locale", "-timezone", nullptr};
    if (objc < 2 || objc % 2 != 0) {
        Mox_WrongNumArgs(interp, 1, objv,
                "string ?-base seconds? ?-format string? ?-gmt boolean? ?-locale LOCALE? ?-timezone ZONE?");
        return MOX_ERROR;
    }
    // The current time is the base unless -base gives another one.
    int64_t base = FloorDiv(NowMicroseconds(), 1000000);
    const char *format = nullptr;
    Zone zone{true, 0, ""};
    int seen = 0;
    for (int i = 2; i < objc; i += 2) {
        int index;
        if (Mox_GetIndexFromObj(interp, objv[i], options, "option", 0, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        // ParseOption doesn't know -base, so it is handled here. The other options are passed on
        // by name and looked up there again.
        if (index == 0) {
            if (GetClockValue(interp, objv[i + 1], &base) != MOX_OK) {
                return MOX_ERROR;
            }
        } else if (ParseOption(interp, objv[i], objv[i + 1], true, &format, &zone, &seen) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    const char *text = Mox_GetString(objv[1]);
    int64_t seconds = 0;
    bool isMatched;
    if (format == nullptr) {
        isMatched = ScanFreeForm(text, base, zone, &seconds);
    } else {
        ScanFields fields;
        // White space around the text is allowed, but after the format nothing else may be left.
        const char *p = text;
        while (IsSpaceByte(*p)) p++;
        isMatched = ScanWithFormat(p, format, fields);
        while (isMatched && IsSpaceByte(*p)) p++;
        isMatched = isMatched && *p == '\0' && ComposeTime(fields, base, zone, &seconds);
    }
    if (!isMatched) {
        if (format == nullptr) {
            ClockError(interp, "INVALIDDATESTRING",
                    Mox_ObjPrintf("unable to convert date-time string \"%s\": syntax error", text));
        } else {
            ClockError(interp, "BADINPUTSTRING", Mox_NewStringObj("input string does not match supplied format", -1));
        }
        return MOX_ERROR;
    }
    // Scanned epoch seconds can have 18 digits, far beyond the range the other clock commands
    // accept, so the limit is applied to the result too.
    if (seconds > maxClockValue || seconds < -maxClockValue) {
        ClockError(interp, "RANGE", Mox_NewStringObj("clock value out of range", -1));
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewWideIntObj(seconds));
    return MOX_OK;
}

void MoxInitClockCmds(Mox_Interp *interp)
{
    // No row count is passed along, so the row of nulls marks the end of the table and must stay
    // last.
    static constexpr MoxEnsembleRow clockMap[] = {
        {"add", ClockAddCmd, nullptr, nullptr, nullptr, 0},
        {"clicks", ClockClicksCmd, nullptr, nullptr, nullptr, 0},
        {"format", ClockFormatCmd, nullptr, nullptr, nullptr, 0},
        {"microseconds", ClockNowCmd<1>, nullptr, nullptr, nullptr, 0},
        {"milliseconds", ClockNowCmd<1000>, nullptr, nullptr, nullptr, 0},
        {"scan", ClockScanCmd, nullptr, nullptr, nullptr, 0},
        {"seconds", ClockNowCmd<1000000>, nullptr, nullptr, nullptr, 0},
        {nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    };
    (void)MoxMakeEnsemble(interp, "clock", clockMap);
    (void)Mox_CreateObjCommand(interp, "time", TimeObjCmd, nullptr, nullptr);
    (void)Mox_CreateObjCommand(interp, "pid", PidObjCmd, nullptr, nullptr);
}
