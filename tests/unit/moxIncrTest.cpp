// Adding in place (incr, and dict incr through the same routine): values
// past 2^63 must never pass through a wrapped 64-bit reading.
#include <gtest/gtest.h>

#include <string>

#include "moxInt.h"

TEST(MoxIncr, IntegerAndBignumBoundaries)
{
    // The rows run in order in one interpreter, so x carries over from row to row and each row
    // sets or unsets it first. Without the unset, the seventh row would add 1 to the 17 left by
    // the sixth and give 18 instead of 1.
    struct Row {
        const char *script;
        int code;
        const char *expected;
    } rows[] = {
        {"set x 18446744073709551615; incr x", MOX_OK, "18446744073709551616"},
        {"set x 9223372036854775807; incr x", MOX_OK, "9223372036854775808"},
        {"set x 9223372036854775808; incr x -1", MOX_OK, "9223372036854775807"},
        {"set x -9223372036854775808; incr x -1", MOX_OK, "-9223372036854775809"},
        {"set x 5; incr x 18446744073709551615", MOX_OK, "18446744073709551620"},
        {"set x 0x10; incr x", MOX_OK, "17"},
        {"unset -nocomplain x; incr x", MOX_OK, "1"},
        {"set x 1.5; incr x", MOX_ERROR, "expected integer but got \"1.5\""},
        {"set x 1; incr x 2.5", MOX_ERROR, "expected integer but got \"2.5\""},
    };
    Mox_Interp *interp = Mox_CreateInterp();
    for (const Row &row : rows) {
        EXPECT_EQ(Mox_EvalEx(interp, row.script, -1, 0), row.code) << row.script;
        EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), row.expected) << row.script;
    }
    ASSERT_EQ(Mox_EvalEx(interp, "set x 1; incr x y", -1, 0), MOX_ERROR);
    // The trace line is in errorInfo, not in the result, so a second script has to fetch it.
    ASSERT_EQ(Mox_EvalEx(interp, "set errorInfo", -1, 0), MOX_OK);
    EXPECT_NE(std::string(Mox_GetString(Mox_GetObjResult(interp))).find("(reading increment)"), std::string::npos);
    Mox_DeleteInterp(interp);
}

TEST(MoxIncrDeathTest, SharedValuePanics)
{
    Mox_Obj *valueObj = Mox_NewIntObj(1);
    Mox_IncrRefCount(valueObj);
    Mox_IncrRefCount(valueObj);
    // EXPECT_DEATH runs the call in a child process. The two references that make the value shared
    // are still held here afterwards, and each needs its own release.
    EXPECT_DEATH((void)!MoxIncrObj(nullptr, valueObj, valueObj), "MoxIncrObj called with shared object");
    Mox_DecrRefCount(valueObj);
    Mox_DecrRefCount(valueObj);
}

TEST(MoxIncr, DictIncrSharesTheRoutine)
{
    // A missing key counts as 0: in the last row b becomes 0 + 1 = 1, then 1 + 5 = 6. Each script
    // ends with set d because the whole dict is compared.
    struct Row {
        const char *script;
        const char *expected;
    } rows[] = {
        {"set d {a 18446744073709551615}; dict incr d a; set d", "a 18446744073709551616"},
        {"set d {a 1}; dict incr d a 9223372036854775807; set d", "a 9223372036854775808"},
        {"set d {}; dict incr d b; dict incr d b 5; set d", "b 6"},
    };
    Mox_Interp *interp = Mox_CreateInterp();
    for (const Row &row : rows) {
        EXPECT_EQ(Mox_EvalEx(interp, row.script, -1, 0), MOX_OK) << row.script;
        EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), row.expected) << row.script;
    }
    Mox_DeleteInterp(interp);
}
