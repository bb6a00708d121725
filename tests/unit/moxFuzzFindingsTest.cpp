// Scripts that once crashed the fuzz targets: each must give its ordinary
// result under the sanitizers.
#include <gtest/gtest.h>

#include "interpFixture.h"

namespace {

using FuzzFindings = InterpTest;

TEST_F(FuzzFindings, ScriptsGiveOrdinaryResults)
{
    const ScriptCase cases[] = {
        // The caught message, held only by the result, was freed when the
        // failed store replaced the result and then stored anyway.
        {"catch {error x} m::y", MOX_ERROR, "can't set \"m::y\": parent namespace doesn't exist", nullptr},
        {"catch {error x} m x::y", MOX_ERROR, "can't set \"x::y\": parent namespace doesn't exist", nullptr},
        {"catch {set a 1} m::y", MOX_ERROR, "can't set \"m::y\": parent namespace doesn't exist", nullptr},
        {"catch {error x} m; set m", MOX_OK, "x", nullptr},
        // Inline, two positional fields filling one slot lost the first value.
        {"scan {a b} {%1$s %1$s}", MOX_ERROR, "variable is assigned by multiple \"%n$\" conversion specifiers",
                nullptr},
        {"scan {a b} {%2$s %1$s}", MOX_OK, "b a", nullptr},
    };
    for (const ScriptCase &row : cases) {
        SCOPED_TRACE(Describe(row));
        EvalOutcome outcome = Eval(row.script);
        EXPECT_EQ(outcome.code, row.code);
        EXPECT_EQ(outcome.result, row.result);
    }
}

}  // namespace
