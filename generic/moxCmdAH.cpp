// moxCmdAH.cpp: built-in commands from "after" to "h": after, case, concat,
// eval, for and foreach (with the loop engine lmap shares).
//
// Commands that run scripts are non-recursive: each step pushes a callback
// that receives the script's completion code, then hands the script to the
// evaluator. Loop state is a heap record owned by the pending callback and
// freed by the step that ends the loop, on every path. Conditions go through
// MoxEvalCondition. List commands are in moxCmdIL.cpp, the rest in moxCmdMZ.cpp.
#include "moxInt.h"

#include <cctype>
#include <chrono>
#include <thread>

// Implements script-level commands as C++ procedures that check their words, set the interpreter's
// result and return a completion code. The looping commands and eval come in pairs: a thin entry
// gives its NR twin to Mox_NRCallObjProc, and the twin pushes a callback before it starts a
// script, so that the callback sees how the script ended. A loop is therefore a cycle of short
// functions passing one state pointer along: test, body, next and test again for "for", and assign
// variables, run body, collect for the each loops. The case command differs, as it calls
// MoxEvalObjEx and handles the code in place. Body errors gain a trace line here too, through a
// helper shared with the "if" command.
int MoxEvalCondition(Mox_Interp *interp, Mox_Obj *conditionObj, int *truthPtr)
{
    return Mox_ExprBooleanObj(interp, conditionObj, truthPtr);
}

void MoxAddBodyErrorInfo(Mox_Interp *interp, const char *cmdName, const char *what)
{
    Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (\"%s\" %s line %d)", cmdName, what,
            Mox_GetErrorLine(interp)));
}

// ---- after ---------------------------------------------------------------------------

// after ms: the blocking form only; the event forms live with the event loop.
int MoxAfterObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "option ?arg ...?");
        return MOX_ERROR;
    }
    int64_t ms;
    // The null interpreter keeps the conversion from leaving a message of its own; the one set
    // below is used instead.
    if (objc != 2 || Mox_GetWideIntFromObj(nullptr, objv[1], &ms) != MOX_OK) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("bad argument \"%s\": must be an integer", Mox_GetString(objv[1])));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "INDEX", "argument", Mox_GetString(objv[1]), nullptr);
        return MOX_ERROR;
    }
    // Zero and negative delays skip the sleep and succeed with an empty result.
    if (ms > 0 && MoxSleepWithinLimits(interp, ms) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_ResetResult(interp);
    return MOX_OK;
}

// ---- case ---------------------------------------------------------------------------------

// True when one arm's pattern word matches text. A word without white space
// or backslashes is one pattern; anything else is a list of patterns. Sets
// *isDefault when the word is the lone pattern "default".
static int CaseArmMatches(Mox_Interp *interp, Mox_Obj *patternObj, const char *text, bool *isDefault,
        bool *matches)
{
    const char *pattern = Mox_GetString(patternObj);
    const char *p = pattern;
    // The cast matters: isspace is undefined for negative values, which bytes of non-ASCII text
    // can be where char is signed.
    while (*p != '\0' && *p != '\\' && !isspace(static_cast<unsigned char>(*p))) {
        p++;
    }
    // The scan reached the end, so the word is one pattern: "a*" lands here, while "a* b*" stops
    // at the space and is read as a list. An empty word also lands here, as an empty pattern. Only
    // this branch sets *isDefault, so the caller must start it at false, and "default" inside a
    // longer list is an ordinary pattern.
    if (*p == '\0') {
        *isDefault = strcmp(pattern, "default") == 0;
        *matches = Mox_StringMatch(text, pattern) != 0;
        return MOX_OK;
    }
    int count;
    Mox_Obj **elements;
    if (Mox_ListObjGetElements(interp, patternObj, &count, &elements) != MOX_OK) {
        return MOX_ERROR;
    }
    *matches = false;
    for (int i = 0; i < count && !*matches; i++) {
        *matches = Mox_StringMatch(text, Mox_GetString(elements[i])) != 0;
    }
    return MOX_OK;
}

// case string ?in? patList body ?patList body ...?, or with all the arms in
// one list. The first arm whose pattern list matches runs; "default" runs
// when none does. May run scripts.
int MoxCaseObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    static const char usage[] = "string ?in? ?pattern body ...? ?default body?";
    if (objc < 3) {
        Mox_WrongNumArgs(interp, 1, objv, usage);
        return MOX_ERROR;
    }
    // Index of the first arm word. For "case x in a {body}" objc is 5, first is 3 and armCount is
    // 2; without "in" the arms start at 2.
    int first = strcmp(Mox_GetString(objv[2]), "in") == 0 ? 3 : 2;
    int armCount = objc - first;
    if (armCount < 1) {
        Mox_WrongNumArgs(interp, 1, objv, usage);
        return MOX_ERROR;
    }
    Mox_Obj *const *armv = objv + first;
    Mox_Obj *armsObj = nullptr;         // keeps the arms alive while a body runs
    // A single remaining word is a list of all the arms, and armCount becomes that list's length.
    // An empty list gives 0, so the loop below is skipped and the command returns an empty result.
    if (armCount == 1) {
        armsObj = objv[first];
        Mox_IncrRefCount(armsObj);
        Mox_Obj **elements;
        if (Mox_ListObjGetElements(interp, armsObj, &armCount, &elements) != MOX_OK) {
            Mox_DecrRefCount(armsObj);
            return MOX_ERROR;
        }
        armv = elements;
    }
    const char *text = Mox_GetString(objv[1]);
    int body = -1;
    int code = MOX_OK;
    for (int i = 0; i < armCount; i += 2) {
        // Patterns sit at even positions, so a pattern in the last position has no body. With
        // three words this is found at i == 2, and only if the first arm did not match, because a
        // match leaves the loop earlier.
        if (i == armCount - 1) {
            Mox_SetObjResult(interp, Mox_NewStringObj("extra case pattern with no body", -1));
            Mox_SetErrorCode(interp, "MOX", "OPERATION", "CASE", "NOBODY", nullptr);
            code = MOX_ERROR;
            goto done;
        }
        bool isDefault = false, matches = false;
        if (CaseArmMatches(interp, armv[i], text, &isDefault, &matches) != MOX_OK) {
            code = MOX_ERROR;
            goto done;
        }
        // A real match is tested before isDefault, so it ends the search even when the pattern is
        // "default" itself and the text is that word.
        if (matches) {
            body = i + 1;
            break;
        }
        // Only remembered, not run: later arms may still match and replace it. With the arms
        // "default A x B" and the text x, body is first 1 and then 3. A later "default" also
        // replaces an earlier one.
        if (isDefault) {
            body = i + 1;
        }
    }
    if (body < 0) {
        Mox_ResetResult(interp);
        goto done;
    }
    // A body that is a word of the command is passed with the command's frame and its word index:
    // first 3 and body 1 give word 4. A body taken from the arms list is no word of the command,
    // so it gets no frame.
    code = armsObj == nullptr ? MoxEvalObjEx(interp, armv[body], 0, interp->cmdFrame, first + body)
                              : MoxEvalObjEx(interp, armv[body], 0, nullptr, 0);
    if (code == MOX_ERROR) {
        // body - 1 is the arm's pattern word, cut to 50 bytes in the trace.
        Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (\"%.50s\" arm line %d)",
                Mox_GetString(armv[body - 1]), Mox_GetErrorLine(interp)));
    }
// Every exit after the arms reference is taken comes through here, except the failed list
// conversion above, which drops the reference itself.
done:
    if (armsObj != nullptr) {
        Mox_DecrRefCount(armsObj);
    }
    return code;
}

// ---- concat and eval ---------------------------------------------------------------------

int MoxConcatObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc >= 2) {
        Mox_SetObjResult(interp, Mox_ConcatObj(objc - 1, objv + 1));
    } else {
        Mox_ResetResult(interp);
    }
    return MOX_OK;
}

// data[0] is the concatenated script, or null when eval had a single argument and took no
// reference. The code is returned unchanged, so break, continue and return reach whatever called
// eval.
static int EvalCallback(void *data[], Mox_Interp *interp, int result)
{
    Mox_Obj *scriptObj = static_cast<Mox_Obj *>(data[0]);
    if (result == MOX_ERROR) {
        MoxAddBodyErrorInfo(interp, "eval", "body");
    }
    if (scriptObj != nullptr) {
        Mox_DecrRefCount(scriptObj);
    }
    return result;
}

// eval arg ?arg ...?. May run scripts.
int MoxNREvalObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "arg ?arg ...?");
        return MOX_ERROR;
    }
    // A single argument is evaluated as it stands, without a concatenated copy, so its place in
    // the command (word 1) can be passed along.
    if (objc == 2) {
        Mox_NRAddCallback(interp, EvalCallback, nullptr, nullptr, nullptr, nullptr);
        return MoxNREvalObjEx(interp, objv[1], 0, interp->cmdFrame, 1);
    }
    Mox_Obj *scriptObj = Mox_ConcatObj(objc - 1, objv + 1);
    // The new script has no other holder, so it needs this reference until EvalCallback drops it.
    Mox_IncrRefCount(scriptObj);
    Mox_NRAddCallback(interp, EvalCallback, scriptObj, nullptr, nullptr, nullptr);
    return MoxNREvalObjEx(interp, scriptObj, 0, nullptr, 0);
}

int MoxEvalObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNREvalObjCmd, clientData, objc, objv);
}

// ---- for ----------------------------------------------------------------------------------

// The four words of the loop, held for its whole run.
struct ForState {
    // The start script is not kept: it runs once, straight from objv[1], before the first test.
    Mox_Obj *testObj;
    Mox_Obj *nextObj;
    Mox_Obj *bodyObj;
};

// After this call the state is gone, so no callback that still holds it may be pending. Callers
// end the loop only before pushing the next callback.
static void EndFor(ForState *state)
{
    Mox_DecrRefCount(state->testObj);
    Mox_DecrRefCount(state->nextObj);
    Mox_DecrRefCount(state->bodyObj);
    Mox_Free(state);
}

// Declared ahead because the steps form a cycle: ForTestAndRun leads to ForAfterBody, then
// ForAfterNext, then back to ForTestAndRun.
static int ForAfterBody(void *data[], Mox_Interp *interp, int result);
static int ForAfterNext(void *data[], Mox_Interp *interp, int result);

// Tests the condition and runs the body or ends the loop.
static int ForTestAndRun(Mox_Interp *interp, ForState *state)
{
    int truth;
    if (MoxEvalCondition(interp, state->testObj, &truth) != MOX_OK) {
        EndFor(state);
        return MOX_ERROR;
    }
    // The reset makes a finished loop return an empty result instead of whatever the last script
    // left.
    if (!truth) {
        EndFor(state);
        Mox_ResetResult(interp);
        return MOX_OK;
    }
    // The numbers passed with the frame are word positions in "for start test next command": 4 is
    // the body, 3 the next script and 1 the start script.
    Mox_NRAddCallback(interp, ForAfterBody, state, nullptr, nullptr, nullptr);
    return MoxNREvalObjEx(interp, state->bodyObj, 0, interp->cmdFrame, 4);
}

static int ForAfterStart(void *data[], Mox_Interp *interp, int result)
{
    ForState *state = static_cast<ForState *>(data[0]);
    // The loop has not begun yet, so break and continue get no special treatment here: any code
    // but MOX_OK frees the state and goes to the caller.
    if (result != MOX_OK) {
        if (result == MOX_ERROR) {
            Mox_AddErrorInfo(interp, "\n    (\"for\" initial command)");
        }
        EndFor(state);
        return result;
    }
    return ForTestAndRun(interp, state);
}

static int ForAfterBody(void *data[], Mox_Interp *interp, int result)
{
    ForState *state = static_cast<ForState *>(data[0]);
    if (result == MOX_BREAK) {
        EndFor(state);
        Mox_ResetResult(interp);
        return MOX_OK;
    }
    // MOX_CONTINUE joins MOX_OK and goes on to the next script. Other codes, such as a return, end
    // the loop and are passed on unchanged.
    if (result != MOX_OK && result != MOX_CONTINUE) {
        if (result == MOX_ERROR) {
            MoxAddBodyErrorInfo(interp, "for", "body");
        }
        EndFor(state);
        return result;
    }
    Mox_NRAddCallback(interp, ForAfterNext, state, nullptr, nullptr, nullptr);
    return MoxNREvalObjEx(interp, state->nextObj, 0, interp->cmdFrame, 3);
}

static int ForAfterNext(void *data[], Mox_Interp *interp, int result)
{
    ForState *state = static_cast<ForState *>(data[0]);
    if (result == MOX_BREAK) {
        EndFor(state);
        Mox_ResetResult(interp);
        return MOX_OK;
    }
    // Unlike in ForAfterBody, MOX_CONTINUE is not absorbed here: from the next script it ends the
    // loop and is returned to the caller.
    if (result != MOX_OK) {
        if (result == MOX_ERROR) {
            Mox_AddErrorInfo(interp, "\n    (\"for\" loop-end command)");
        }
        EndFor(state);
        return result;
    }
    return ForTestAndRun(interp, state);
}

// for start test next command. May run scripts.
int MoxNRForObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 5) {
        Mox_WrongNumArgs(interp, 1, objv, "start test next command");
        return MOX_ERROR;
    }
    ForState *state = static_cast<ForState *>(Mox_Alloc(sizeof(ForState)));
    *state = {objv[2], objv[3], objv[4]};
    // This function returns while the loop is still pending, so the state takes its own references
    // before the start script runs; EndFor drops them.
    Mox_IncrRefCount(state->testObj);
    Mox_IncrRefCount(state->nextObj);
    Mox_IncrRefCount(state->bodyObj);
    Mox_NRAddCallback(interp, ForAfterStart, state, nullptr, nullptr, nullptr);
    return MoxNREvalObjEx(interp, objv[1], 0, interp->cmdFrame, 1);
}

int MoxForObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNRForObjCmd, clientData, objc, objv);
}

// ---- foreach and lmap -------------------------------------------------------------------

// One varList/list pair; both lists are private copies, so a body that
// changes the variables they came from cannot change their elements.
struct EachPair {
    Mox_Obj *varListObj;
    Mox_Obj *valueListObj;
    // Never 0 once the loop runs, because MoxEachloopCmd rejects an empty varList before dividing
    // by this count.
    int varCount;
};

struct EachState {
    Mox_Obj *bodyObj;
    Mox_Obj *resultObj;      // lmap: the collected results; null for foreach
    // Counts from 0; a break sets it to iterationCount to stop the loop.
    int iteration;
    int iterationCount;
    // Position of the body in the command, which depends on the number of pairs; passed with the
    // frame when the body is evaluated.
    int bodyWord;
    // Counts only the pairs already filled in, so EndEach can also release a state whose setup
    // failed halfway.
    int pairCount;
    // Really as long as the number of pairs: MoxEachloopCmd allocates the extra room behind the
    // struct.
    EachPair pairs[1];
};

static void EndEach(EachState *state)
{
    for (int i = 0; i < state->pairCount; i++) {
        Mox_DecrRefCount(state->pairs[i].varListObj);
        Mox_DecrRefCount(state->pairs[i].valueListObj);
    }
    Mox_DecrRefCount(state->bodyObj);
    if (state->resultObj != nullptr) {
        Mox_DecrRefCount(state->resultObj);
    }
    Mox_Free(state);
}

// Declared ahead because EachRound and EachCallback each lead to the other.
static int EachCallback(void *data[], Mox_Interp *interp, int result);

// Assigns the variables of the current iteration and runs the body.
static int EachRound(Mox_Interp *interp, EachState *state)
{
    for (int i = 0; i < state->pairCount; i++) {
        EachPair *pair = &state->pairs[i];
        int varc, valuec;
        Mox_Obj **varv, **valuev;
        MoxCannotFail(Mox_ListObjGetElements(nullptr, pair->varListObj, &varc, &varv));
        MoxCannotFail(Mox_ListObjGetElements(nullptr, pair->valueListObj, &valuec, &valuev));
        // Position of this round's first value. With two variables and the values a b c, round 1
        // starts at 2: the first variable gets c, and the second, at position 3, is past the end
        // and gets an empty value.
        int first = state->iteration * varc;
        for (int v = 0; v < varc; v++) {
            Mox_Obj *valueObj = first + v < valuec ? valuev[first + v] : Mox_NewObj();
            // May run scripts (traces): the arrays are fetched again for the next variable.
            if (Mox_ObjSetVar2(interp, varv[v], nullptr, valueObj, MOX_LEAVE_ERR_MSG) == nullptr) {
                Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (setting %s loop variable \"%s\")",
                        state->resultObj != nullptr ? "lmap" : "foreach", Mox_GetString(varv[v])));
                // No callback has been pushed in this round yet, so the state must be freed here.
                EndEach(state);
                return MOX_ERROR;
            }
            MoxCannotFail(Mox_ListObjGetElements(nullptr, pair->varListObj, &varc, &varv));
            MoxCannotFail(Mox_ListObjGetElements(nullptr, pair->valueListObj, &valuec, &valuev));
        }
    }
    Mox_NRAddCallback(interp, EachCallback, state, nullptr, nullptr, nullptr);
    return MoxNREvalObjEx(interp, state->bodyObj, 0, interp->cmdFrame, state->bodyWord);
}

static int EachCallback(void *data[], Mox_Interp *interp, int result)
{
    EachState *state = static_cast<EachState *>(data[0]);
    switch (result) {
    case MOX_OK:
        // For lmap the body's result is collected after each normal round. MOX_CONTINUE skips this
        // step, so such a round adds no element.
        if (state->resultObj != nullptr
                && Mox_ListObjAppendElement(interp, state->resultObj, Mox_GetObjResult(interp)) != MOX_OK) {
            EndEach(state);
            return MOX_ERROR;
        }
        break;
    case MOX_CONTINUE:
        break;
    case MOX_BREAK:
        // Makes the round test below fail, so a break finishes like a normal end, and lmap returns
        // the elements collected so far.
        state->iteration = state->iterationCount;
        break;
    case MOX_ERROR:
        MoxAddBodyErrorInfo(interp, state->resultObj != nullptr ? "lmap" : "foreach", "body");
        EndEach(state);
        return MOX_ERROR;
    // Return and other codes go to the caller unchanged, and a partly built lmap list is dropped
    // with the state.
    default:
        EndEach(state);
        return result;
    }
    // With three rounds, iteration goes from 0 to 1 and 2, each starting another round, and then
    // to 3, which ends the loop.
    if (++state->iteration < state->iterationCount) {
        return EachRound(interp, state);
    }
    if (state->resultObj != nullptr) {
        // The result has to be set before EndEach drops the loop's own reference to the list.
        Mox_SetObjResult(interp, state->resultObj);
    } else {
        Mox_ResetResult(interp);
    }
    EndEach(state);
    return MOX_OK;
}

// foreach/lmap varList list ?varList list ...? command. May run scripts.
int MoxEachloopCmd(Mox_Interp *interp, int objc, Mox_Obj *const objv[], bool collect)
{
    // Command name, body and whole pairs make an even word count: "foreach a $x b $y body" has 6
    // words, hence (6 - 2) / 2 = 2 pairs.
    if (objc < 4 || (objc % 2) != 0) {
        Mox_WrongNumArgs(interp, 1, objv, "varList list ?varList list ...? command");
        return MOX_ERROR;
    }
    int pairCount = (objc - 2) / 2;
    EachState *state = static_cast<EachState *>(Mox_Alloc(sizeof(EachState) + sizeof(EachPair) * pairCount));
    state->bodyObj = objv[objc - 1];
    Mox_IncrRefCount(state->bodyObj);
    state->resultObj = nullptr;
    state->iteration = 0;
    state->iterationCount = 0;
    state->bodyWord = objc - 1;
    state->pairCount = 0;
    for (int i = 0; i < pairCount; i++) {
        Mox_Obj *varListObj = MoxListObjCopy(interp, objv[1 + 2 * i]);
        if (varListObj == nullptr) {
            EndEach(state);
            return MOX_ERROR;
        }
        Mox_IncrRefCount(varListObj);
        Mox_Obj *valueListObj = MoxListObjCopy(interp, objv[2 + 2 * i]);
        if (valueListObj == nullptr) {
            // The first copy is not part of a counted pair yet, so EndEach would miss it.
            Mox_DecrRefCount(varListObj);
            EndEach(state);
            return MOX_ERROR;
        }
        Mox_IncrRefCount(valueListObj);
        // The pair is counted before the empty varList check, so that EndEach releases both lists
        // on that error.
        EachPair *pair = &state->pairs[state->pairCount++];
        *pair = {varListObj, valueListObj, 0};
        int valueCount;
        MoxCannotFail(Mox_ListObjLength(nullptr, varListObj, &pair->varCount));
        MoxCannotFail(Mox_ListObjLength(nullptr, valueListObj, &valueCount));
        if (pair->varCount == 0) {
            Mox_SetObjResult(interp, Mox_ObjPrintf("%s varlist is empty", collect ? "lmap" : "foreach"));
            Mox_SetErrorCode(interp, "MOX", "OPERATION", collect ? "LMAP" : "FOREACH", "NEEDVARS", nullptr);
            EndEach(state);
            return MOX_ERROR;
        }
        // Division rounded up: 5 values for 2 variables take 2 + 1 = 3 rounds. The pair needing
        // most rounds sets the count for the loop, and EachRound fills the shorter lists up with
        // empty values.
        int rounds = valueCount / pair->varCount + (valueCount % pair->varCount != 0);
        if (rounds > state->iterationCount) {
            state->iterationCount = rounds;
        }
    }
    if (collect) {
        state->resultObj = Mox_NewListObj(0, nullptr);
        Mox_IncrRefCount(state->resultObj);
    }
    // With every value list empty the body must not run at all. EachRound does not check the
    // count, so calling it here would run the body once.
    if (state->iterationCount == 0) {
        if (collect) {
            Mox_SetObjResult(interp, state->resultObj);
        } else {
            Mox_ResetResult(interp);
        }
        EndEach(state);
        return MOX_OK;
    }
    return EachRound(interp, state);
}

int MoxNRForeachObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return MoxEachloopCmd(interp, objc, objv, false);
}

int MoxForeachObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNRForeachObjCmd, clientData, objc, objv);
}
