// The clock ensemble, time and pid, run through the evaluator. Moments are
// fixed; the current time is only checked for its form.
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>

#include "interpFixture.h"

namespace {

// Checks the clock subcommands, time and pid by evaluating scripts and comparing what comes back.
// Tables of fixed moments go row by row through Check, which uses the one interpreter the fixture
// makes for the test. Results that depend on the machine are handled apart: local time is compared
// with the C library, current time and timings are matched against patterns, and pid against
// getpid. Most rows name a zone so that the answer does not depend on where the test runs.
class ClockCmd : public InterpTest {
protected:
    // The interpreter stays the same from row to row, so whatever a script leaves behind is seen
    // by the next. EXPECT is used so that a mismatch does not keep the remaining rows from
    // running.
    void Check(const ScriptCase &row)
    {
        EvalOutcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code) << Describe(row);
        EXPECT_EQ(outcome.result, row.result) << Describe(row);
        if (row.errorCode != nullptr) {
            EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
        }
    }
};

// Uses -gmt or an explicit zone in each row, so the host's zone plays no part. Note that the two
// ways of asking for UTC print different names: GMT for -gmt and UTC for :UTC.
TEST_F(ClockCmd, FormatInFixedZones)
{
    // 1700000000 is 2023-11-14 22:13:20 UTC. At +0530 that is 03:43 on the next day, and at
    // +013015, which has seconds in the offset, 23:43:35. An offset zone has no name, so %Z prints
    // the offset. Unknown %q and a lone % at the end come out unchanged. Moment -1 must round down
    // to 23:59:59 of the day before, not towards zero. The ISO rows show that %G can differ from
    // %Y in both directions: 2005-01-01 lies in week 53 of 2004, and 2008-12-31 in week 1 of 2009.
    const ScriptCase rows[] = {
        {"clock format 0 -gmt 1", MOX_OK, "Thu Jan 01 00:00:00 GMT 1970", nullptr},
        {"clock format 0 -timezone :UTC", MOX_OK, "Thu Jan 01 00:00:00 UTC 1970", nullptr},
        {"clock format 1700000000 -gmt true -format {%Y-%m-%dT%H:%M:%S%z}", MOX_OK, "2023-11-14T22:13:20+0000",
                nullptr},
        {"clock format 1700000000 -gmt 1 -format {%a %A %b %B %h %e %d %j}", MOX_OK,
                "Tue Tuesday Nov November Nov 14 14 318", nullptr},
        {"clock format 1700000000 -gmt 1 -format {%I %l %k %p %P %r %R %T}", MOX_OK,
                "10 10 22 PM pm 10:13:20 PM 22:13 22:13:20", nullptr},
        {"clock format 1700000000 -gmt 1 -format {%u %w %U %W %V %G %g %C %y %N}", MOX_OK,
                "2 2 46 46 46 2023 23 20 23 11", nullptr},
        {"clock format 1700000000 -gmt 1 -format {%J %s %% %D %x %X %c}", MOX_OK,
                "2460263 1700000000 % 11/14/2023 11/14/2023 22:13:20 Tue Nov 14 22:13:20 2023", nullptr},
        {"clock format 1700000000 -gmt 1 -format {%+}", MOX_OK, "Tue Nov 14 22:13:20 GMT 2023", nullptr},
        {"clock format 1700000000 -gmt 1 -format {%Ey %Od %q %}", MOX_OK, "23 14 %q %", nullptr},
        {"clock format 1700000000 -gmt 1 -format {%t%n}", MOX_OK, "\t\n", nullptr},
        {"clock format 1700000000 -timezone +0530 -format {%H:%M %z %Z}", MOX_OK, "03:43 +0530 +0530", nullptr},
        {"clock format 1700000000 -timezone -08:00 -format {%d %H:%M %z}", MOX_OK, "14 14:13 -0800", nullptr},
        {"clock format 1700000000 -timezone +013015 -format {%H:%M:%S %z}", MOX_OK, "23:43:35 +013015", nullptr},
        {"clock format -1 -gmt 1 -format {%Y-%m-%d %H:%M:%S %a}", MOX_OK, "1969-12-31 23:59:59 Wed", nullptr},
        {"clock format -62135596800 -gmt 1 -format {%Y-%m-%d %a %j}", MOX_OK, "0001-01-01 Mon 001", nullptr},
        {"clock format 951782400 -gmt 1 -format {%Y-%m-%d %j}", MOX_OK, "2000-02-29 060", nullptr},
        {"clock format 253402300799 -gmt 1", MOX_OK, "Fri Dec 31 23:59:59 GMT 9999", nullptr},
        // ISO weeks at year ends
        {"clock format 1104537600 -gmt 1 -format {%Y-%m-%d %G-W%V-%u}", MOX_OK, "2005-01-01 2004-W53-6", nullptr},
        {"clock format 1230768000 -gmt 1 -format {%Y-%m-%d %G-W%V-%u}", MOX_OK, "2009-01-01 2009-W01-4", nullptr},
        {"clock format 1230681600 -gmt 1 -format {%Y-%m-%d %G-W%V-%u %U %W}", MOX_OK,
                "2008-12-31 2009-W01-3 52 52", nullptr},
    };
    for (const ScriptCase &row : rows) {
        Check(row);
    }
}

// The expected text comes from localtime_r and strftime at run time, so the test holds in whatever
// zone the host has.
TEST_F(ClockCmd, LocalZoneAgreesWithTheSystem)
{
    // One moment is in January 1970, one in November 2023 and one in June 2023, so a zone with
    // summer time is tried on both sides of the change.
    for (time_t moment : {static_cast<time_t>(0), static_cast<time_t>(1700000000), static_cast<time_t>(1688000000)}) {
        struct tm local;
        // ASSERT, because strftime below would otherwise read a struct that was not filled in.
        ASSERT_NE(localtime_r(&moment, &local), nullptr);
        char expected[100];
        // Must list the same fields in the same order as the two clock format calls below.
        strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S %z %Z %a %j", &local);
        EvalOutcome outcome = Eval("clock format " + std::to_string(moment) + " -format {%Y-%m-%d %H:%M:%S %z %Z %a %j}");
        EXPECT_EQ(outcome.result, expected);
        // Naming :localtime must give the same text as giving no zone at all.
        EvalOutcome outcome2 = Eval("clock format " + std::to_string(moment)
                + " -timezone :localtime -format {%Y-%m-%d %H:%M:%S %z %Z %a %j}");
        EXPECT_EQ(outcome2.result, expected);
    }
}

// Amounts are applied to a calendar date and then turned back into seconds. Several rows wrap the
// sum in clock format, so the expected value reads as a date; those rows also depend on clock
// format being right.
TEST_F(ClockCmd, Add)
{
    // One month from moment 0 is 31 days, so with 2 days and 3 hours the sum is 33 * 86400 + 10800
    // = 2862000. A day that the target month lacks becomes its last day: 1706659200 is 2024-01-31,
    // and one month later is 2024-02-29. 1704412800 is Friday 2024-01-05; 7 weekdays on, five
    // reach Friday the 12th and two more, skipping the weekend, reach Tuesday the 16th. The -1 in
    // -1 day must be read as a number, not as an option.
    const ScriptCase rows[] = {
        {"clock add 0 1 month 2 days 3 hours -gmt 1", MOX_OK, "2862000", nullptr},
        {"clock add 0 -gmt 1", MOX_OK, "0", nullptr},
        {"clock add 100 5 seconds 2 minutes 1 hour -gmt 1", MOX_OK, "3825", nullptr},
        {"clock add 0 1 week -gmt 1", MOX_OK, "604800", nullptr},
        {"clock add 0 -1 day -gmt 1", MOX_OK, "-86400", nullptr},
        {"clock format [clock add 1706659200 1 month -gmt 1] -gmt 1 -format %Y-%m-%d", MOX_OK, "2024-02-29", nullptr},
        {"clock format [clock add 1706659200 13 months -gmt 1] -gmt 1 -format %Y-%m-%d", MOX_OK, "2025-02-28",
                nullptr},
        {"clock format [clock add 1706659200 -2 months -gmt 1] -gmt 1 -format %Y-%m-%d", MOX_OK, "2023-11-30",
                nullptr},
        {"clock format [clock add 951782400 1 year -gmt 1] -gmt 1 -format %Y-%m-%d", MOX_OK, "2001-02-28", nullptr},
        {"clock format [clock add 951782400 4 years -timezone :UTC] -gmt 1 -format %Y-%m-%d", MOX_OK, "2004-02-29",
                nullptr},
        {"clock format [clock add 1704412800 1 weekday -gmt 1] -gmt 1 -format {%Y-%m-%d %a}", MOX_OK,
                "2024-01-08 Mon", nullptr},
        {"clock format [clock add 1704412800 -1 weekdays -gmt 1] -gmt 1 -format {%Y-%m-%d %a}", MOX_OK,
                "2024-01-04 Thu", nullptr},
        {"clock format [clock add 1704412800 10 weekdays -gmt 1] -gmt 1 -format {%Y-%m-%d %a}", MOX_OK,
                "2024-01-19 Fri", nullptr},
        {"clock format [clock add 1704412800 7 weekdays -gmt 1] -gmt 1 -format {%Y-%m-%d %a}", MOX_OK,
                "2024-01-16 Tue", nullptr},
        {"clock format [clock add 1700000000 1 day -timezone -0800] -timezone -0800 -format {%d %H:%M}", MOX_OK,
                "15 14:13", nullptr},
    };
    for (const ScriptCase &row : rows) {
        Check(row);
    }
}

// Covers both ways of reading a date: the free form, which recognises several layouts, and
// -format, which must match the whole string apart from blanks around it.
TEST_F(ClockCmd, Scan)
{
    // Missing parts are filled in. A date alone means midnight, 1699920000 for 2023-11-14; a time
    // alone takes its day from -base, so 10:13 PM is 1699920000 + 79980 = 1699999980; %m alone
    // takes the year from -base and the first of the month. A zone in the text counts without any
    // option: +0100 gives one hour less than Z. Two-digit year 38 means 1938, hence the negative
    // result, while 23 means 2023.
    const ScriptCase rows[] = {
        {"clock scan {2023-11-14 22:13:20} -gmt 1", MOX_OK, "1700000000", nullptr},
        {"clock scan 2023-11-14T22:13:20Z", MOX_OK, "1700000000", nullptr},
        {"clock scan 2023-11-14T22:13:20+0100", MOX_OK, "1699996400", nullptr},
        {"clock scan 20231114T221320 -timezone :UTC", MOX_OK, "1700000000", nullptr},
        {"clock scan 20231114 -gmt 1", MOX_OK, "1699920000", nullptr},
        {"clock scan [clock format 1700000000 -gmt 1] -gmt 1", MOX_OK, "1700000000", nullptr},
        {"clock scan [clock format 1700000000 -timezone -0800]", MOX_OK, "1700000000", nullptr},
        {"clock scan 11/14/2023 -gmt 1", MOX_OK, "1699920000", nullptr},
        {"clock scan {Nov 14, 2023} -gmt 1", MOX_OK, "1699920000", nullptr},
        {"clock scan {14 november 2023 01:02:03} -gmt 1", MOX_OK, "1699923723", nullptr},
        {"clock scan {10:13 PM} -base 1700000000 -gmt 1", MOX_OK, "1699999980", nullptr},
        {"clock scan {12:00 am} -base 1700000000 -gmt 1", MOX_OK, "1699920000", nullptr},
        {"clock scan 22:13:20 -base 1700000000 -gmt 1", MOX_OK, "1700000000", nullptr},
        {"clock scan {14-11-23 22h13} -format {%d-%m-%y %Hh%M} -gmt 1", MOX_OK, "1699999980", nullptr},
        {"clock scan {01-01-38} -format %d-%m-%y -gmt 1", MOX_OK, "-1009843200", nullptr},
        {"clock scan {2023 318} -format {%Y %j} -gmt 1", MOX_OK, "1699920000", nullptr},
        {"clock scan 2023 -format %Y -gmt 1", MOX_OK, "1672531200", nullptr},
        {"clock scan 11 -format %m -base 1700000000 -gmt 1", MOX_OK, "1698796800", nullptr},
        {"clock scan 1700000000 -format %s", MOX_OK, "1700000000", nullptr},
        {"clock scan 2460263 -format %J -gmt 1", MOX_OK, "1699920000", nullptr},
        {"clock scan {Tue Nov 14 22:13:20 2023} -format %c -gmt 1", MOX_OK, "1700000000", nullptr},
        {"clock scan {  2023-11-14  } -format %Y-%m-%d -gmt 1", MOX_OK, "1699920000", nullptr},
        {"clock scan 2023-11-14 -format %Y-%m-%d -timezone +0100", MOX_OK, "1699916400", nullptr},
        {"clock scan garbage", MOX_ERROR, "unable to convert date-time string \"garbage\": syntax error",
                "MOX CLOCK INVALIDDATESTRING"},
        {"clock scan 2023-02-30 -gmt 1", MOX_ERROR, "unable to convert date-time string \"2023-02-30\": syntax error",
                "MOX CLOCK INVALIDDATESTRING"},
        {"clock scan 2023-13-01 -format %Y-%m-%d", MOX_ERROR, "input string does not match supplied format",
                "MOX CLOCK BADINPUTSTRING"},
        {"clock scan {2023-11-14 x} -format %Y-%m-%d", MOX_ERROR, "input string does not match supplied format",
                "MOX CLOCK BADINPUTSTRING"},
        {"clock scan 25:00 -format %H:%M", MOX_ERROR, "input string does not match supplied format",
                "MOX CLOCK BADINPUTSTRING"},
        {"clock scan x -base y", MOX_ERROR, "expected integer but got \"y\"", "MOX VALUE NUMBER"},
        {"clock scan x -bogus y", MOX_ERROR,
                "bad option \"-bogus\": must be -base, -format, -gmt, -locale, or -timezone", nullptr},
        {"clock scan", MOX_ERROR, "wrong # args: should be \"clock scan string ?-base seconds? ?-format string? "
                "?-gmt boolean? ?-locale LOCALE? ?-timezone ZONE?\"", "MOX WRONGARGS"},
    };
    for (const ScriptCase &row : rows) {
        // Impossible dates are refused, not carried over: 2023-02-30 does not become 2 March. In
        // the row with -base y the message is about y although x is no date either, so options are
        // checked before the string is read.
        Check(row);
    }
}

// These values change from run to run, so only their shape is tested: regex_match must cover the
// whole result, which rules out any text around the integer. The script with -micro also checks
// that a switch may be shortened.
TEST_F(ClockCmd, CurrentTimeForms)
{
    std::regex integer("-?[0-9]+");
    for (const char *script : {"clock seconds", "clock milliseconds", "clock microseconds", "clock clicks",
                 "clock clicks -milliseconds", "clock clicks -micro"}) {
        EvalOutcome outcome = Eval(script);
        EXPECT_EQ(outcome.code, MOX_OK) << script;
        EXPECT_TRUE(std::regex_match(outcome.result, integer)) << script << ": " << outcome.result;
    }
}

// The variable n counts how often the timed script really ran, and is carried through the whole
// test: 25, 26, 26, 27, 28. The steps therefore depend on their order, and adding a call changes
// the numbers after it.
TEST_F(ClockCmd, TimeAndPid)
{
    // The average over many runs may have a fraction or an exponent, so both are optional here;
    // the single run further down must give a plain integer.
    std::regex perIteration("[0-9]+(\\.[0-9]*)?(e[-+][0-9]+)? microseconds per iteration");
    ASSERT_EQ(Eval("set n 0").code, MOX_OK);
    EvalOutcome outcome = Eval("time {incr n} 25");
    EXPECT_EQ(outcome.code, MOX_OK);
    EXPECT_TRUE(std::regex_match(outcome.result, perIteration)) << outcome.result;
    EXPECT_EQ(Var("n"), "25");
    outcome = Eval("time {incr n}");
    EXPECT_TRUE(std::regex_match(outcome.result, std::regex("[0-9]+ microseconds per iteration"))) << outcome.result;
    EXPECT_EQ(Var("n"), "26");
    // A count of zero or less is no error: the script is not run at all, so n is still 26 after
    // both calls.
    EXPECT_EQ(Eval("time {incr n} 0").result, "0 microseconds per iteration");
    EXPECT_EQ(Eval("time {incr n} -3").result, "0 microseconds per iteration");
    EXPECT_EQ(Var("n"), "26");
    // incr runs before the error, so n grows by one and shows that the first failure ends the
    // loop, with four of the five runs left undone.
    outcome = Eval("time {incr n; error boom} 5");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "boom");
    // The note in errorInfo tells which command was running the script; only its presence is
    // checked, as other lines surround it.
    EXPECT_NE(outcome.errorInfo.find("\n    (\"time\" body line 1)"), std::string::npos) << outcome.errorInfo;
    EXPECT_EQ(Var("n"), "27");
    // A break is not absorbed as the end of the loop: it leaves time as its completion code, which
    // catch reports as 3, after a single run.
    EXPECT_EQ(Eval("catch {time {incr n; break} 5}").result, "3");
    EXPECT_EQ(Var("n"), "28");
    // The interpreter runs inside the test process, so both sides name the same process.
    EXPECT_EQ(Eval("pid").result, std::to_string(getpid()));
}

// Checks messages and error codes for bad calls. Rows without a zone are fine here because they
// fail whatever the local zone is.
TEST_F(ClockCmd, Errors)
{
    // An option without its value, or a number without its unit as in clock add 0 1, counts as a
    // wrong number of arguments, not as a bad option. -gmt with -timezone is refused even when the
    // zone is :UTC and both would agree. The two range rows differ: 99999999999999999 is itself
    // too large as a clock value, whereas 9000000000000000 is an amount that takes the sum from 0
    // out of range. A lone +9 is not accepted as an offset and is looked up as a zone name.
    const ScriptCase rows[] = {
        {"clock", MOX_ERROR, "wrong # args: should be \"clock subcommand ?arg ...?\"", nullptr},
        {"clock frob", MOX_ERROR,
                "unknown or ambiguous subcommand \"frob\": must be add, clicks, format, microseconds, "
                "milliseconds, scan, or seconds", nullptr},
        {"clock format", MOX_ERROR,
                "wrong # args: should be \"clock format clockval ?-format string? ?-gmt boolean? ?-locale LOCALE? "
                "?-timezone ZONE?\"", "MOX WRONGARGS"},
        {"clock format 0 -gmt", MOX_ERROR,
                "wrong # args: should be \"clock format clockval ?-format string? ?-gmt boolean? ?-locale LOCALE? "
                "?-timezone ZONE?\"", "MOX WRONGARGS"},
        {"clock format x", MOX_ERROR, "expected integer but got \"x\"", "MOX VALUE NUMBER"},
        {"clock format 0 -foo 1", MOX_ERROR, "bad option \"-foo\": must be -format, -gmt, -locale, or -timezone",
                nullptr},
        {"clock format 0 -gmt maybe", MOX_ERROR, "expected boolean value but got \"maybe\"", nullptr},
        {"clock format 0 -gmt 1 -timezone :UTC", MOX_ERROR, "cannot use -gmt and -timezone in same call",
                "MOX CLOCK GMTWITHTIMEZONE"},
        {"clock format 0 -timezone Mars/Base", MOX_ERROR, "time zone \"Mars/Base\" not found",
                "MOX CLOCK BADTIMEZONE"},
        {"clock format 0 -timezone +9", MOX_ERROR, "time zone \"+9\" not found", "MOX CLOCK BADTIMEZONE"},
        {"clock format 99999999999999999 -gmt 1", MOX_ERROR, "clock value out of range", "MOX CLOCK RANGE"},
        {"clock add 0 1 fortnight", MOX_ERROR,
                "bad unit \"fortnight\": must be years, months, weeks, weekdays, days, hours, minutes, or seconds",
                nullptr},
        {"clock add 0 x days", MOX_ERROR, "expected integer but got \"x\"", "MOX VALUE NUMBER"},
        {"clock add 0 1", MOX_ERROR,
                "wrong # args: should be \"clock add clockval ?number units?... ?-gmt boolean? ?-locale LOCALE? "
                "?-timezone ZONE?\"", "MOX WRONGARGS"},
        {"clock add 0 -format x", MOX_ERROR, "bad option \"-format\": must be -gmt, -locale, or -timezone", nullptr},
        {"clock add 0 9000000000000000 seconds", MOX_ERROR, "clock value out of range", "MOX CLOCK RANGE"},
        {"clock seconds x", MOX_ERROR, "wrong # args: should be \"clock seconds\"", "MOX WRONGARGS"},
        {"clock clicks -foo", MOX_ERROR, "bad switch \"-foo\": must be -microseconds or -milliseconds", nullptr},
        {"clock clicks -milliseconds x", MOX_ERROR, "wrong # args: should be \"clock clicks ?-switch?\"",
                "MOX WRONGARGS"},
        {"time", MOX_ERROR, "wrong # args: should be \"time script ?count?\"", "MOX WRONGARGS"},
        {"time {} x", MOX_ERROR, "expected integer but got \"x\"", "MOX VALUE NUMBER"},
        {"pid a b", MOX_ERROR, "wrong # args: should be \"pid ?channelId?\"", "MOX WRONGARGS"},
    };
    for (const ScriptCase &row : rows) {
        Check(row);
    }
}

}  // namespace
