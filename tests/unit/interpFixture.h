// A fresh interpreter per test and a helper that evaluates a script and
// captures code, result, errorCode and errorInfo.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "moxInt.h"

struct EvalOutcome {
    int code;
    std::string result;
    std::string errorCode;
    std::string errorInfo;
};

// One script and what it must give.
struct ScriptCase {
    const char *script;
    int code;
    const char *result;
    const char *errorCode;                 // null: not checked
};

inline std::string Describe(const ScriptCase &row) { return std::string("script: ") + row.script; }

class InterpTest : public ::testing::Test {
protected:
    Mox_Interp *interp = nullptr;

    void SetUp() override { interp = Mox_CreateInterp(); }
    void TearDown() override
    {
        if (interp != nullptr) {
            Mox_DeleteInterp(interp);
        }
    }

    EvalOutcome Eval(const std::string &script, int flags = 0)
    {
        EvalOutcome outcome;
        outcome.code = Mox_EvalEx(interp, script.c_str(), static_cast<int>(script.size()), flags);
        outcome.result = Mox_GetString(Mox_GetObjResult(interp));
        if (interp->errorCode != nullptr) {
            outcome.errorCode = Mox_GetString(interp->errorCode);
        }
        if (interp->errorInfo != nullptr) {
            outcome.errorInfo = Mox_GetString(interp->errorInfo);
        }
        return outcome;
    }

    // Each row runs in a fresh interpreter (through the fixture's own
    // SetUp and TearDown, so subclasses' set-up applies to every row).
    void RunTable(const ScriptCase *cases, size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            const ScriptCase &row = cases[i];
            EvalOutcome outcome = Eval(row.script);
            EXPECT_EQ(outcome.code, row.code) << Describe(row);
            EXPECT_EQ(outcome.result, row.result) << Describe(row);
            if (row.errorCode != nullptr) {
                EXPECT_EQ(outcome.errorCode, row.errorCode) << Describe(row);
            }
            TearDown();
            SetUp();
        }
    }

    std::string Var(const char *name)
    {
        const char *value = Mox_GetVar2(interp, name, nullptr, MOX_GLOBAL_ONLY);
        return value != nullptr ? value : "<unset>";
    }
};


