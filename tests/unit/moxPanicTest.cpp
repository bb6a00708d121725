// Panics: the default report and an installed handler.
#include <gtest/gtest.h>

#include <cstdio>

#include "moxInt.h"

namespace {
// Returns without ending the process, so the death test also shows that Mox_Panic does not carry
// on after a handler that comes back.
void PrefixingPanic(const char *format, va_list args)
{
    fputs("host says: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}
}  // namespace

TEST(MoxPanicDeathTest, DefaultReportsMessageAndAborts)
{
    EXPECT_DEATH(Mox_Panic("broken %s %d", "invariant", 7), "broken invariant 7");
}

TEST(MoxPanicDeathTest, InstalledHandlerReportsThenProcessAborts)
{
    // The handler is installed inside the child process, so it does not stay in place for other
    // tests.
    EXPECT_DEATH(
            {
                Mox_SetPanicProc(PrefixingPanic);
                Mox_Panic("value %s", "lost");
            },
            "host says: value lost");
}
