// Exhaustion: deep recursion, deep nesting and huge values end in the
// ordinary errors (or the defined panics), never in a native stack overflow,
// a hang or a quadratic blow-up.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "interpFixture.h"
#include "moxInt.h"

namespace {

// A stack far too small for native recursion of tens of thousands of levels,
// and one that holds the default recursion limit's worth of direct evaluation
// (sanitizers make frames several times larger).
constexpr int smallStack = 256 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr int modestStack = 8 * 1024 * 1024;
#else
constexpr int modestStack = 2 * 1024 * 1024;
#endif

// Runs f on a new joinable thread with the given stack size and waits for it.
template <typename F>
void RunOnStack(int stackSize, F f)
{
    Mox_ThreadId id;
    ASSERT_EQ(Mox_CreateThread(&id, [](void *clientData) { (*static_cast<F *>(clientData))(); }, &f, stackSize,
                      MOX_THREAD_JOINABLE),
            MOX_OK);
    int status = -1;
    ASSERT_EQ(Mox_JoinThread(id, &status), MOX_OK);
}

std::string Repeat(const std::string &text, int count)
{
    std::string out;
    out.reserve(text.size() * static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        out += text;
    }
    return out;
}

const char nestedMessage[] = "too many nested evaluations (infinite loop?)";

// Endless recursion through every construct that nests evaluations.
const char *const recursions[] = {
    "proc r {} {r}; r",
    "proc r {} {uplevel 1 r}; r",
    "proc r {} {set x [r]}; r",
    "proc r {} {catch r m; error $m}; r",
    "proc r {} {try r}; r",
    "proc r {} {namespace eval ::n r}; r",
    "apply {{f} {apply $f $f}} {{f} {apply $f $f}}",
    "proc r {args} {r {*}$args x}; r",
};

using ExhaustionInterp = InterpTest;

TEST_F(ExhaustionInterp, RecursionEndsAtTheLimit)
{
    for (const char *script : recursions) {
        SCOPED_TRACE(script);
        EvalOutcome outcome = Eval(script);
        EXPECT_EQ(outcome.code, MOX_ERROR);
        EXPECT_EQ(outcome.result, nestedMessage);
        if (std::string(script).find("catch") == std::string::npos) {
            EXPECT_EQ(outcome.errorCode, "MOX LIMIT STACK");
        }
        Eval("rename r {}");
    }
}

TEST_F(ExhaustionInterp, LimitIsReportedAndHonoured)
{
    EXPECT_EQ(Mox_SetRecursionLimit(interp, 0), 1000);
    EXPECT_EQ(Mox_SetRecursionLimit(interp, 50), 1000);
    EXPECT_EQ(Mox_SetRecursionLimit(interp, 0), 50);
    // A chain of procedures 40 deep runs; 60 deep does not.
    std::string chain = "proc r0 {} {return ok};";
    for (int i = 1; i <= 60; i++) {
        chain += "proc r" + std::to_string(i) + " {} {r" + std::to_string(i - 1) + "};";
    }
    ASSERT_EQ(Eval(chain).code, MOX_OK);
    EXPECT_EQ(Eval("r40").result, "ok");
    EvalOutcome deep = Eval("r60");
    EXPECT_EQ(deep.code, MOX_ERROR);
    EXPECT_EQ(deep.result, nestedMessage);
}

// Runs script in a fresh interpreter on a thread with the given stack.
EvalOutcome EvalOnStack(int stackSize, const char *script, int recursionLimit = 0)
{
    EvalOutcome outcome{};
    RunOnStack(stackSize, [&] {
        Mox_Interp *interp = Mox_CreateInterp();
        if (recursionLimit > 0) {
            Mox_SetRecursionLimit(interp, recursionLimit);
        }
        outcome.code = Mox_EvalEx(interp, script, -1, 0);
        outcome.result = Mox_GetString(Mox_GetObjResult(interp));
        Mox_DeleteInterp(interp);
    });
    return outcome;
}

// Procedure bodies are still evaluated directly, which costs native stack
// per level; the default limit must stop any recursion well inside a modest
// thread stack.
TEST(ExhaustionStack, DefaultLimitFitsAModestStack)
{
    for (const char *script : recursions) {
        SCOPED_TRACE(script);
        EvalOutcome outcome = EvalOnStack(modestStack, script);
        EXPECT_EQ(outcome.code, MOX_ERROR);
        EXPECT_EQ(outcome.result, nestedMessage);
    }
}

// A tail call replaces the caller instead of nesting inside it: a hundred
// thousand of them run on a small stack under the default limit.
TEST(ExhaustionStack, TailCallsNeedNoStackPerCall)
{
    EvalOutcome outcome = EvalOnStack(smallStack,
            "proc done {n} {return $n}\n"
            "proc step {n} {incr n; tailcall [dict get {0 step 1 done} [dict exists {100000 x} $n]] $n}\n"
            "step 0");
    EXPECT_EQ(outcome.code, MOX_OK);
    EXPECT_EQ(outcome.result, "100000");
}

// ---- nested substitutions ---------------------------------------------------------------

struct NestingCase {
    const char *open;
    const char *close;
};

const NestingCase nestings[] = {
    {"[", "]"},
    {"[set x \"", "\"]"},
    {"[set a($", "(x))]"},
    {"${x}[", "]"},
};

TEST(ExhaustionParse, DeepBracketsGiveTheParserError)
{
    for (const NestingCase &row : nestings) {
        SCOPED_TRACE(row.open);
        std::string script = Repeat(row.open, 100000) + Repeat(row.close, 100000);
        Mox_Interp *interp = Mox_CreateInterp();
        Mox_Parse parse;
        EXPECT_EQ(Mox_ParseCommand(interp, script.data(), static_cast<int>(script.size()), 0, &parse), MOX_ERROR);
        EXPECT_EQ(parse.errorKind, MOX_PARSE_NESTING);
        EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), "too many nested substitutions");
        Mox_FreeParse(&parse);
        EXPECT_EQ(Mox_CommandComplete(script.c_str()), 1);
        Mox_DeleteInterp(interp);
    }
}

// The parser recurses per bracket, but never past its nesting limit, which
// fits a modest stack.
TEST(ExhaustionParse, DeepBracketsEvaluateToAnError)
{
    for (const NestingCase &row : nestings) {
        SCOPED_TRACE(row.open);
        std::string script = Repeat(row.open, 100000) + Repeat(row.close, 100000);
        int code = -1;
        std::string result;
        RunOnStack(modestStack, [&] {
            Mox_Interp *interp = Mox_CreateInterp();
            code = Mox_EvalEx(interp, script.data(), static_cast<int>(script.size()), 0);
            result = Mox_GetString(Mox_GetObjResult(interp));
            Mox_DeleteInterp(interp);
        });
        EXPECT_EQ(code, MOX_ERROR);
        EXPECT_EQ(result, "too many nested substitutions");
    }
}

// ---- huge values ------------------------------------------------------------------------

// Appending a byte at a time moves the text only a logarithmic number of
// times: growth is geometric, so building is linear.
TEST(ExhaustionValues, RepeatedAppendsGrowGeometrically)
{
    constexpr int count = 1 << 20;
    Mox_Obj *text = Mox_NewObj();
    Mox_IncrRefCount(text);
    Mox_Obj *list = Mox_NewObj();
    Mox_IncrRefCount(list);
    Mox_Obj *element = Mox_NewStringObj("e", 1);
    Mox_IncrRefCount(element);
    const char *lastBytes = nullptr;
    Mox_Obj **lastElements = nullptr;
    int textMoves = 0, listMoves = 0;
    for (int i = 0; i < count; i++) {
        Mox_AppendToObj(text, "x", 1);
        ASSERT_EQ(Mox_ListObjAppendElement(nullptr, list, element), MOX_OK);
        textMoves += text->stringRep != lastBytes;
        lastBytes = text->stringRep;
        int n;
        Mox_Obj **elements;
        ASSERT_EQ(Mox_ListObjGetElements(nullptr, list, &n, &elements), MOX_OK);
        listMoves += elements != lastElements;
        lastElements = elements;
    }
    int length;
    Mox_GetStringFromObj(text, &length);
    EXPECT_EQ(length, count);
    int n;
    ASSERT_EQ(Mox_ListObjLength(nullptr, list, &n), MOX_OK);
    EXPECT_EQ(n, count);
    EXPECT_LE(textMoves, 64);
    EXPECT_LE(listMoves, 64);
    Mox_DecrRefCount(element);
    Mox_DecrRefCount(list);
    Mox_DecrRefCount(text);
}

TEST(ExhaustionValuesDeathTest, TextPastTheLimitPanics)
{
    Mox_Obj *text = Mox_NewStringObj("ab", 2);
    Mox_IncrRefCount(text);
    // The size check comes before the bytes are read or room is made.
    EXPECT_DEATH(Mox_AppendToObj(text, "x", INT_MAX - 1), "max size for a Mox value \\(2147483647 bytes\\) exceeded");
    EXPECT_DEATH(Mox_NewListObj(LIST_MAX + 1, nullptr), "max length of a Mox list \\(536870909 elements\\) exceeded");
    Mox_DecrRefCount(text);
}

// A list whose growth cannot be allocated fails with an ordinary error and
// keeps its elements.
TEST(ExhaustionValues, FailedListGrowthIsAnOrdinaryError)
{
    Mox_Interp *interp = Mox_CreateInterp();
    Mox_Obj *element = Mox_NewStringObj("e", 1);
    Mox_IncrRefCount(element);
    int failures = 0;
    for (int size = 0; size < 64; size++) {
        Mox_Obj *list = Mox_NewObj();
        Mox_IncrRefCount(list);
        for (int i = 0; i < size; i++) {
            ASSERT_EQ(Mox_ListObjAppendElement(nullptr, list, element), MOX_OK);
        }
        Mox_ResetResult(interp);
        MoxSetAllocFailure(0);
        int code = Mox_ListObjAppendElement(interp, list, element);
        MoxSetAllocFailure(-1);
        int n;
        ASSERT_EQ(Mox_ListObjLength(nullptr, list, &n), MOX_OK);
        if (code == MOX_OK) {
            EXPECT_EQ(n, size + 1);
        } else {
            failures++;
            EXPECT_EQ(n, size);
            EXPECT_NE(Mox_GetCharLength(Mox_GetObjResult(interp)), 0);
        }
        Mox_DecrRefCount(list);
    }
    EXPECT_GT(failures, 0);
    Mox_DecrRefCount(element);
    Mox_DeleteInterp(interp);
}

// ---- deeply nested list and dictionary text ---------------------------------------------

// Text 100000 braces deep parses as one element (one entry) with the inner
// text intact, on a small stack: the scan keeps a depth count, not a call
// per level.
TEST(ExhaustionNesting, DeepListAndDictTextParseFlat)
{
    constexpr int depth = 100000;
    for (bool asDict : {false, true}) {
        SCOPED_TRACE(asDict ? "dict" : "list");
        std::string inner = asDict ? Repeat("k {", depth - 1) + "k v" + Repeat("}", depth - 1)
                                   : Repeat("{", depth - 1) + "x" + Repeat("}", depth - 1);
        std::string text = asDict ? "k {" + inner + "}" : "{" + inner + "}";
        bool sound = false;
        RunOnStack(smallStack, [&] {
            Mox_Obj *root = Mox_NewStringObj(text.data(), static_cast<int>(text.size()));
            Mox_IncrRefCount(root);
            Mox_Obj *element = nullptr;
            if (asDict) {
                int size;
                Mox_Obj *key = Mox_NewStringObj("k", 1);
                Mox_IncrRefCount(key);
                if (Mox_DictObjSize(nullptr, root, &size) != MOX_OK || size != 1
                        || Mox_DictObjGet(nullptr, root, key, &element) != MOX_OK) {
                    element = nullptr;
                }
                Mox_DecrRefCount(key);
            } else {
                int n;
                Mox_Obj **elements;
                if (Mox_ListObjGetElements(nullptr, root, &n, &elements) == MOX_OK && n == 1) {
                    element = elements[0];
                }
            }
            int length = 0;
            const char *bytes = element != nullptr ? Mox_GetStringFromObj(element, &length) : "";
            sound = static_cast<size_t>(length) == inner.size() && memcmp(bytes, inner.data(), inner.size()) == 0;
            Mox_DecrRefCount(root);
        });
        EXPECT_TRUE(sound);
    }
}

// Values nested 100000 deep (each list or dictionary holding the next) are
// freed by one release without a native call per level.
TEST(ExhaustionNesting, DeepValuesFreeFlat)
{
    constexpr int depth = 100000;
    for (bool asDict : {false, true}) {
        SCOPED_TRACE(asDict ? "dict" : "list");
        bool built = true;
        RunOnStack(smallStack, [&] {
            Mox_Obj *key = Mox_NewStringObj("k", 1);
            Mox_IncrRefCount(key);
            Mox_Obj *level = Mox_NewStringObj("x", 1);
            for (int i = 0; i < depth; i++) {
                Mox_Obj *outer;
                if (asDict) {
                    outer = Mox_NewDictObj();
                    built = built && Mox_DictObjPut(nullptr, outer, key, level) == MOX_OK;
                } else {
                    outer = Mox_NewListObj(1, &level);
                }
                level = outer;
            }
            Mox_IncrRefCount(level);
            Mox_DecrRefCount(level);
            Mox_DecrRefCount(key);
        });
        EXPECT_TRUE(built);
    }
}

// The text of a deeply nested list is generated without native recursion,
// and the nested lists are written in place rather than each given its own
// text, so memory is linear in the depth (per-level texts would need tens of
// gigabytes here).
TEST(ExhaustionNesting, DeepListTextGeneratesFlat)
{
    constexpr int depth = 200000;
    struct Chain {
        const char *leaf;
        bool pairs;            // each level is {level y}, else {level}
        const char *expected;  // the exact text, or null for a level structure
    };
    const Chain chains[] = {
        {"x", true, nullptr},
        {"a b", false, nullptr},
        {"x", false, "x"},
        {"{", false, nullptr},
    };
    for (const Chain &chain : chains) {
        SCOPED_TRACE(chain.leaf);
        std::string text;
        bool innerUntouched = false;
        RunOnStack(smallStack, [&] {
            Mox_Obj *level = Mox_NewStringObj(chain.leaf, -1);
            Mox_Obj *tailObj = Mox_NewStringObj("y", 1);
            Mox_IncrRefCount(tailObj);
            Mox_Obj *inner = nullptr;
            for (int i = 0; i < depth; i++) {
                Mox_Obj *pair[2] = {level, tailObj};
                level = Mox_NewListObj(chain.pairs ? 2 : 1, pair);
                if (i == depth / 2) {
                    inner = level;
                }
            }
            Mox_IncrRefCount(level);
            int length;
            const char *bytes = Mox_GetStringFromObj(level, &length);
            text.assign(bytes, static_cast<size_t>(length));
            innerUntouched = inner->stringRep == nullptr;
            Mox_DecrRefCount(level);
            Mox_DecrRefCount(tailObj);
        });
        EXPECT_TRUE(innerUntouched);
        std::string expected;
        if (chain.expected != nullptr) {
            expected = chain.expected;
        } else if (chain.pairs) {
            expected = Repeat("{", depth - 1) + chain.leaf + Repeat(" y}", depth - 1) + " y";
        } else if (std::string(chain.leaf) == "{") {
            expected = Repeat("{", depth - 1) + "\\{" + Repeat("}", depth - 1);
        } else {
            expected = Repeat("{", depth - 1) + "{" + chain.leaf + "}" + Repeat("}", depth - 1);
        }
        EXPECT_TRUE(text == expected) << text.size() << " bytes, " << expected.size() << " expected";
    }
}

// Dictionaries nested 200000 deep, alone and alternating with lists, get
// their text without native recursion and in linear memory.
TEST(ExhaustionNesting, DeepDictTextGeneratesFlat)
{
    constexpr int depth = 200000;
    for (bool alternate : {false, true}) {
        SCOPED_TRACE(alternate ? "dicts in lists" : "dicts");
        std::string text;
        RunOnStack(smallStack, [&] {
            Mox_Obj *keyObj = Mox_NewStringObj("k", 1);
            Mox_IncrRefCount(keyObj);
            Mox_Obj *level = Mox_NewStringObj("v", 1);
            for (int i = 0; i < depth; i++) {
                if (alternate && i % 2 == 1) {
                    Mox_Obj *pair[2] = {level, keyObj};
                    level = Mox_NewListObj(2, pair);
                    continue;
                }
                Mox_Obj *dictObj = Mox_NewDictObj();
                EXPECT_EQ(Mox_DictObjPut(nullptr, dictObj, keyObj, level), MOX_OK);
                level = dictObj;
            }
            Mox_IncrRefCount(level);
            int length;
            const char *bytes = Mox_GetStringFromObj(level, &length);
            text.assign(bytes, static_cast<size_t>(length));
            Mox_DecrRefCount(level);
            Mox_DecrRefCount(keyObj);
        });
        auto isList = [alternate](int i) { return alternate && i % 2 == 1; };
        std::string prefix, suffix;
        for (int i = depth - 1; i >= 1; i--) {
            prefix += isList(i) ? "{" : "k {";
        }
        for (int i = 1; i < depth; i++) {
            suffix += isList(i) ? "} k" : "}";
        }
        std::string expected = prefix + "k v" + suffix;
        EXPECT_TRUE(text == expected) << text.substr(0, 40) << " ... " << text.size() << " bytes";
    }
}

// Lists and dictionaries written in place give exactly the text that giving
// every nested one its own text first gives, for every kind of quoting.
TEST(ExhaustionNesting, InPlaceTextMatchesLevelByLevel)
{
    const char *const leaves[] = {"", "x", "#h", "a b", "{", "}", "a\\", "\\", "\"q", "[x]", "$v", "{a b}",
            "a{b", "\n", "x}", "\\{", "#", "{}", "a\"b", "}{", "\\\n", ";"};
    constexpr int numLeaves = sizeof leaves / sizeof leaves[0];
    // The same tree twice from one seed: shape and leaves from a small LCG.
    auto build = [&](uint32_t seed) {
        auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
        auto grow = [&](auto &self, int depth) -> Mox_Obj * {
            if (depth == 0 || next() % 5 == 0) {
                return Mox_NewStringObj(leaves[next() % numLeaves], -1);
            }
            int count = static_cast<int>(next() % 5);
            if (next() % 3 == 0) {
                Mox_Obj *dictObj = Mox_NewDictObj();
                for (int i = 0; i < count; i++) {
                    Mox_Obj *keyObj = Mox_NewStringObj(leaves[next() % numLeaves], -1);
                    Mox_IncrRefCount(keyObj);  // a repeated key is not kept
                    EXPECT_EQ(Mox_DictObjPut(nullptr, dictObj, keyObj, self(self, depth - 1)), MOX_OK);
                    Mox_DecrRefCount(keyObj);
                }
                return dictObj;
            }
            Mox_Obj *items[4];
            for (int i = 0; i < count; i++) {
                items[i] = self(self, depth - 1);
            }
            return Mox_NewListObj(count, items);
        };
        Mox_Obj *root = grow(grow, 8);
        Mox_IncrRefCount(root);
        return root;
    };
    auto giveTexts = [](auto &self, Mox_Obj *objPtr) -> void {
        if (objPtr->stringRep != nullptr) {
            return;
        }
        if (objPtr->type == &moxDictType) {
            Mox_DictSearch search;
            Mox_Obj *keyObj, *valueObj;
            int done;
            ASSERT_EQ(Mox_DictObjFirst(nullptr, objPtr, &search, &keyObj, &valueObj, &done), MOX_OK);
            for (; !done; Mox_DictObjNext(&search, &keyObj, &valueObj, &done)) {
                self(self, valueObj);
            }
            Mox_DictObjDone(&search);
        } else {
            int count;
            Mox_Obj **items;
            ASSERT_EQ(Mox_ListObjGetElements(nullptr, objPtr, &count, &items), MOX_OK);
            for (int i = 0; i < count; i++) {
                self(self, items[i]);
            }
        }
        Mox_GetString(objPtr);
    };
    for (uint32_t seed = 1; seed <= 2000; seed++) {
        Mox_Obj *inPlace = build(seed);
        Mox_Obj *levelByLevel = build(seed);
        giveTexts(giveTexts, levelByLevel);
        ASSERT_STREQ(Mox_GetString(inPlace), Mox_GetString(levelByLevel)) << "seed " << seed;
        Mox_DecrRefCount(inPlace);
        Mox_DecrRefCount(levelByLevel);
    }
}

}  // namespace

namespace {

// Loops that never nest still meet the command limit: a chain of tail calls
// shares one completion step, which must not skip the limit check.
TEST(ExhaustionLimits, EndlessLoopsMeetTheCommandLimit)
{
    const char *const loops[] = {
        "proc a {} {tailcall a}; a",
        "proc a {} {catch a; catch a}; a",
        "proc a {} {try {tailcall a}}; a",
    };
    for (const char *script : loops) {
        SCOPED_TRACE(script);
        Mox_Interp *master = Mox_CreateInterp();
        Mox_Interp *child = Mox_CreateSlave(master, "limited", 1);
        ASSERT_NE(child, nullptr);
        Mox_LimitSetCommands(child, 10000);
        Mox_LimitTypeSet(child, MOX_LIMIT_COMMANDS);
        EXPECT_EQ(Mox_EvalEx(child, script, -1, 0), MOX_ERROR);
        EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(child)), "command count limit exceeded");
        EXPECT_TRUE(Mox_LimitExceeded(child));
        Mox_DeleteInterp(master);
    }
}

}  // namespace
