// moxBasic.cpp: interpreter creation and deletion, the built-in command
// table, associated data, creating, renaming, hiding and deleting commands,
// and coroutines.
//
// A Command is owned by its table entry (one reference) plus any cached
// look-ups; it is freed when the last reference goes, never before, so a
// deleted command stays allocated while cached references hold it.
// Every delete or rename bumps the command's epoch. Evaluation lives in
// moxEval.cpp, results and errors in moxResult.cpp.
#include "moxInt.h"

#include <cstdio>
#include <cstdlib>

// ---- the built-in command table ------------------------------------------------

struct BuiltinCommand {
    const char *name;
    // May be null when nreProc is given, as in the coroutine, yield and yieldto rows.
    // CreateBuiltinCommands panics only when this, compileProc and nreProc are all null, since
    // such a row could neither run nor compile.
    Mox_ObjCmdProc *objProc;
    // Null means the command has no inline compilation. When it is set, replacing, renaming or
    // hiding the command must also raise the interpreter's compileEpoch, because compiled code may
    // hold the command's expansion instead of a call.
    CompileProc *compileProc;
    Mox_ObjCmdProc *nreProc;
    int flags;                           // 1: present in safe interpreters; 8: compiles {*} itself
};

static int RenameObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
static void InitCoroutineCommands(Interp *iPtr);
static int BreakObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
static int ContinueObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);

// Rows of subsystems that are not linked yet are added by their owners.
static constexpr BuiltinCommand builtinCommands[] = {
    {"append", MoxAppendObjCmd, MoxCompileAppendCmd, nullptr, 1},
    {"apply", MoxApplyObjCmd, nullptr, MoxNRApplyObjCmd, 1},
    {"break", BreakObjCmd, MoxCompileBreakCmd, nullptr, 1},
    {"case", MoxCaseObjCmd, nullptr, nullptr, 1},
    {"catch", MoxCatchObjCmd, MoxCompileCatchCmd, MoxNRCatchObjCmd, 1},
    {"continue", ContinueObjCmd, MoxCompileContinueCmd, nullptr, 1},
    {"error", MoxErrorObjCmd, MoxCompileErrorCmd, nullptr, 1},
    {"global", MoxGlobalObjCmd, MoxCompileGlobalCmd, nullptr, 1},
    {"incr", MoxIncrObjCmd, MoxCompileIncrCmd, nullptr, 1},
    {"lappend", MoxLappendObjCmd, MoxCompileLappendCmd, nullptr, 1},
    {"proc", Mox_ProcObjCmd, nullptr, nullptr, 1},
    {"regexp", MoxRegexpObjCmd, MoxCompileRegexpCmd, nullptr, 1},
    {"regsub", MoxRegsubObjCmd, MoxCompileRegsubCmd, nullptr, 1},
    {"rename", RenameObjCmd, nullptr, nullptr, 1},
    {"return", MoxReturnObjCmd, MoxCompileReturnCmd, nullptr, 1},
    {"set", MoxSetObjCmd, MoxCompileSetCmd, nullptr, 1},
    {"tailcall", MoxTailcallObjCmd, MoxCompileTailcallCmd, MoxNRTailcallObjCmd, 1},
    {"throw", MoxThrowObjCmd, MoxCompileThrowCmd, nullptr, 1},
    {"try", MoxTryObjCmd, MoxCompileTryCmd, MoxNRTryObjCmd, 1},
    {"unset", MoxUnsetObjCmd, MoxCompileUnsetCmd, nullptr, 1},
    {"uplevel", MoxUplevelObjCmd, nullptr, MoxNRUplevelObjCmd, 1},
    {"upvar", MoxUpvarObjCmd, MoxCompileUpvarCmd, nullptr, 1},
    {"variable", MoxVariableObjCmd, MoxCompileVariableCmd, nullptr, 1},
    {"concat", MoxConcatObjCmd, nullptr, nullptr, 1},
    {"eval", MoxEvalObjCmd, nullptr, MoxNREvalObjCmd, 1},
    {"for", MoxForObjCmd, MoxCompileForCmd, MoxNRForObjCmd, 1},
    {"foreach", MoxForeachObjCmd, MoxCompileForeachCmd, MoxNRForeachObjCmd, 1},
    {"if", MoxIfObjCmd, MoxCompileIfCmd, MoxNRIfObjCmd, 1},
    {"join", MoxJoinObjCmd, nullptr, nullptr, 1},
    {"lassign", MoxLassignObjCmd, MoxCompileLassignCmd, nullptr, 1},
    {"lindex", MoxLindexObjCmd, MoxCompileLindexCmd, nullptr, 1},
    {"linsert", MoxLinsertObjCmd, nullptr, nullptr, 1},
    {"list", MoxListObjCmd, MoxCompileListCmd, nullptr, 9},
    {"llength", MoxLlengthObjCmd, MoxCompileLlengthCmd, nullptr, 1},
    {"lmap", MoxLmapObjCmd, MoxCompileLmapCmd, MoxNRLmapObjCmd, 1},
    {"lrange", MoxLrangeObjCmd, MoxCompileLrangeCmd, nullptr, 1},
    {"lrepeat", MoxLrepeatObjCmd, nullptr, nullptr, 1},
    {"lreplace", MoxLreplaceObjCmd, MoxCompileLreplaceCmd, nullptr, 1},
    {"lreverse", MoxLreverseObjCmd, nullptr, nullptr, 1},
    {"lsearch", MoxLsearchObjCmd, nullptr, nullptr, 1},
    {"lset", MoxLsetObjCmd, MoxCompileLsetCmd, nullptr, 1},
    {"lsort", MoxLsortObjCmd, nullptr, nullptr, 1},
    {"split", MoxSplitObjCmd, nullptr, nullptr, 1},
    {"switch", MoxSwitchObjCmd, MoxCompileSwitchCmd, MoxNRSwitchObjCmd, 1},
    {"while", MoxWhileObjCmd, MoxCompileWhileCmd, MoxNRWhileObjCmd, 1},
    {"after", MoxAfterObjCmd, nullptr, nullptr, 1},
    {"source", MoxSourceObjCmd, nullptr, nullptr, 0},
    {"coroutine", nullptr, nullptr, MoxNRCoroutineObjCmd, 1},
    {"yield", nullptr, MoxCompileYieldCmd, MoxNRYieldObjCmd, 1},
    {"yieldto", nullptr, nullptr, MoxNRYieldToObjCmd, 1},
};


// Fills a table entry with a zeroed record whose single reference belongs to that entry. The
// string interface defaults to MoxInvokeObjectCommand with the record itself as client data, so
// callers of stringProc still reach objProc; Mox_CreateCommand overwrites both fields with the
// real string procedure.
static Command *NewCommandRecord(Namespace *nsPtr, Mox_HashEntry *hPtr)
{
    Command *cmdPtr = static_cast<Command *>(Mox_Alloc(sizeof(Command)));
    memset(cmdPtr, 0, sizeof(Command));
    cmdPtr->hashEntry = hPtr;
    cmdPtr->namespacePtr = nsPtr;
    cmdPtr->refCount = 1;
    cmdPtr->stringProc = MoxInvokeObjectCommand;
    cmdPtr->stringClientData = cmdPtr;
    Mox_SetHashValue(hPtr, cmdPtr);
    return cmdPtr;
}

// Enters the table rows straight into the global namespace instead of going through
// Mox_NRCreateCommand, so no name is resolved and no earlier command is deleted. It needs the
// global namespace to exist already.
static void CreateBuiltinCommands(Interp *iPtr)
{
    Namespace *globalNs = iPtr->globalNamespace;
    for (const BuiltinCommand &row : builtinCommands) {
        Mox_ObjCmdProc *objProc = row.objProc;
        if (objProc == nullptr && row.compileProc == nullptr && row.nreProc == nullptr) {
            Mox_Panic("builtin command with NULL object command proc and a NULL compile proc");
        }
        int isNew;
        Mox_HashEntry *hPtr = Mox_CreateHashEntry(&globalNs->commands, row.name, &isNew);
        // A name that is already taken keeps its present command, so among duplicate rows the
        // first one wins.
        if (!isNew) {
            continue;
        }
        Command *cmdPtr = NewCommandRecord(globalNs, hPtr);
        cmdPtr->compileProc = row.compileProc;
        cmdPtr->objProc = objProc;
        cmdPtr->nreProc = row.nreProc;
        // Only the 8 bit is carried into the command. For list the row holds 9, and 9 & 8 is
        // nonzero, so it gets CMD_COMPILES_EXPANDED; a row holding 1 gives 1 & 8 = 0 and no flag.
        cmdPtr->flags = (row.flags & 8) ? CMD_COMPILES_EXPANDED : 0;
    }
}

// ---- math operators --------------------------------------------------------------

enum class OpKind { Unary, Variadic, Binary, MinOne, Compare };

// The kind fixes which operand counts MathOpShellCmd accepts. Unary, Binary and MinOne can fail
// that check, so their rows carry a usage text; Variadic and Compare accept any count, so theirs
// is null.
struct MathOperator {
    const char *name;
    OpKind kind;
    const char *expected;                // "wrong # args" text
    int identity;                        // operand count for fixed forms
};

// For a Variadic row the last column is the result with no operands, the value that leaves the
// other operand unchanged: 0 for +, 1 for *, and -1 for &, because all bits set keeps every bit of
// the other side.
static constexpr MathOperator mathOperators[] = {
    {"~", OpKind::Unary, "integer", 1}, {"!", OpKind::Unary, "boolean", 1}, {"+", OpKind::Variadic, nullptr, 0},
    {"*", OpKind::Variadic, nullptr, 1}, {"&", OpKind::Variadic, nullptr, -1}, {"|", OpKind::Variadic, nullptr, 0},
    {"^", OpKind::Variadic, nullptr, 0}, {"**", OpKind::Variadic, nullptr, 1},
    {"<<", OpKind::Binary, "integer shift", 2}, {">>", OpKind::Binary, "integer shift", 2},
    {"%", OpKind::Binary, "integer integer", 2}, {"!=", OpKind::Binary, "value value", 2},
    {"ne", OpKind::Binary, "value value", 2}, {"in", OpKind::Binary, "value list", 2},
    {"ni", OpKind::Binary, "value list", 2}, {"-", OpKind::MinOne, "value ?value ...?", 0},
    {"/", OpKind::MinOne, "value ?value ...?", 1}, {"<", OpKind::Compare, nullptr, 0},
    {"<=", OpKind::Compare, nullptr, 0}, {">", OpKind::Compare, nullptr, 0}, {">=", OpKind::Compare, nullptr, 0},
    {"==", OpKind::Compare, nullptr, 0}, {"eq", OpKind::Compare, nullptr, 0},
};

// The client data of an operator command; freed with the command.
struct MathOpInfo {
    // The name and the usage text point at string literals in mathOperators, so FreeMathOpInfo has
    // just the record itself to free.
    const char *name;
    const char *expected;
    int identity;
    OpKind kind;
};

// The arithmetic itself belongs to the expression engine, which provides
// this; until it is linked the shells only check their arguments.
[[gnu::weak]] int MoxMathOpApply(Mox_Interp *interp, const char *opName, int objc, Mox_Obj *const objv[]);

// One procedure serves the whole operator table; the client data tells it which operator was
// called. It settles wrong counts and the empty Variadic case here and passes the rest to
// MoxMathOpApply, a weak symbol whose address is null when nothing defines it.
static int MathOpShellCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    const MathOpInfo *info = static_cast<const MathOpInfo *>(clientData);
    int operands = objc - 1;
    bool badCount = (info->kind == OpKind::Unary && operands != 1) || (info->kind == OpKind::Binary && operands != 2)
            || (info->kind == OpKind::MinOne && operands < 1);
    if (badCount) {
        Mox_WrongNumArgs(interp, 1, objv, info->expected);
        return MOX_ERROR;
    }
    // With no operands the identity is the answer: the * command alone returns 1 and the & command
    // alone returns -1.
    if (info->kind == OpKind::Variadic && operands == 0) {
        Mox_SetObjResult(interp, Mox_NewIntObj(info->identity));
        return MOX_OK;
    }
    // Fewer than two operands leave no pair that could violate the ordering, so the comparison
    // holds and the result is 1. This shortcut applies only without MoxMathOpApply; otherwise
    // these calls go to it like the rest.
    if (info->kind == OpKind::Compare && operands < 2 && &MoxMathOpApply == nullptr) {
        Mox_SetObjResult(interp, Mox_NewIntObj(1));
        return MOX_OK;
    }
    if (&MoxMathOpApply == nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("math operator \"%s\" is not available", info->name));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "MATHOP", info->name, nullptr);
        return MOX_ERROR;
    }
    return MoxMathOpApply(interp, info->name, objc, objv);
}

static void FreeMathOpInfo(void *clientData) { Mox_Free(clientData); }

// Makes one command per row in ::mox::mathop. Each gets its own heap copy of the row's data
// because FreeMathOpInfo frees the client data when the command is deleted, which must not happen
// to the constant table.
static void CreateMathOperators(Interp *iPtr)
{
    if (MoxEnsureNamespace(iPtr, "::mox::mathop") == nullptr) {
        Mox_Panic("can't create math operator namespace");
    }
    char name[32];
    for (const MathOperator &op : mathOperators) {
        MathOpInfo *info = static_cast<MathOpInfo *>(Mox_Alloc(sizeof(MathOpInfo)));
        *info = {op.name, op.expected, op.identity, op.kind};
        // The prefix takes 15 characters and the longest operator 2, so with the terminator 18 of
        // the 32 bytes are used. A longer operator name would be cut off silently by snprintf.
        snprintf(name, sizeof name, "::mox::mathop::%s", op.name);
        Mox_Command token = Mox_CreateObjCommand(iPtr, name, MathOpShellCmd, info, FreeMathOpInfo);
        if (token == nullptr) {
            Mox_Panic("failed to create math operator %s", op.name);
        }
        MoxCommandOf(token)->compileProc = MoxMathOpCompileProc(op.name);
    }
}

// ---- creating and deleting interpreters ------------------------------------------

static void InitLineTables(Interp *iPtr)
{
    Mox_HashTable **tables[] = {&iPtr->procBodyLocations, &iPtr->bytecodeLocations, &iPtr->argLocationsBC,
        &iPtr->argLocations};
    for (Mox_HashTable **tablePtrPtr : tables) {
        *tablePtrPtr = static_cast<Mox_HashTable *>(Mox_Alloc(sizeof(Mox_HashTable)));
        Mox_InitHashTable(*tablePtrPtr, MOX_ONE_WORD_KEYS);
    }
}

// Frees the tables through the interpreter's own pointers. Since a running coroutine swaps its
// private table into argLocationsBC, the interpreter's own context must be back in place before
// this is called.
static void FreeLineTables(Interp *iPtr)
{
    Mox_HashTable **tables[] = {&iPtr->procBodyLocations, &iPtr->bytecodeLocations, &iPtr->argLocationsBC,
        &iPtr->argLocations};
    for (Mox_HashTable **tablePtrPtr : tables) {
        Mox_DeleteHashTable(*tablePtrPtr);
        Mox_Free(*tablePtrPtr);
        *tablePtrPtr = nullptr;
    }
}

static void SetPlatformVariables(Interp *iPtr)
{
    // The 16-bit value 1 is stored as bytes 01 00 on a little-endian machine and 00 01 on a
    // big-endian one, so the first byte alone decides.
    uint16_t probe = 1;
    bool littleEndian = *reinterpret_cast<unsigned char *>(&probe) == 1;
    char text[8];
    (void)Mox_SetVar2(iPtr, "mox_platform", "byteOrder", littleEndian ? "littleEndian" : "bigEndian",
            MOX_GLOBAL_ONLY);
    // wordSize is the size of a C long, which differs between platforms of the same pointer size:
    // on 64-bit Linux both are 8, on 64-bit Windows long is 4 and a pointer 8.
    snprintf(text, sizeof text, "%d", static_cast<int>(sizeof(long)));
    (void)Mox_SetVar2(iPtr, "mox_platform", "wordSize", text, MOX_GLOBAL_ONLY);
    snprintf(text, sizeof text, "%d", static_cast<int>(sizeof(void *)));
    (void)Mox_SetVar2(iPtr, "mox_platform", "pointerSize", text, MOX_GLOBAL_ONLY);
    (void)Mox_SetVar2(iPtr, "mox_patchLevel", nullptr, MOX_PATCH_LEVEL, MOX_GLOBAL_ONLY);
    (void)Mox_SetVar2(iPtr, "mox_version", nullptr, MOX_VERSION, MOX_GLOBAL_ONLY);
    (void)Mox_SetVar2(iPtr, "mox_platform", "threaded", "1", MOX_GLOBAL_ONLY);
}

// Builds an interpreter in dependency order: the zeroed record and its result state, the global
// namespace, the root frame that refers to it, the execution environment, then the commands and
// variables that need all of these. A failure in the core steps panics, so the caller gets a
// usable interpreter or none. A new subsystem's initialiser belongs after the pieces it uses.
extern "C" Mox_Interp *Mox_CreateInterp(void)
{
    MoxInitSubsystems();
    MoxInitCancelTable();
    Interp *iPtr = static_cast<Interp *>(Mox_Alloc(sizeof(Interp)));
    memset(static_cast<void *>(iPtr), 0, sizeof(Interp));
    MoxInitResultInterp(iPtr);
    iPtr->handle = MoxHandleCreate(iPtr);
    iPtr->maxNestingDepth = 1000;
    InitLineTables(iPtr);
    // Only the presence of this variable counts, not its value: unset gives 1, and set to
    // anything, even an empty string, gives 0.
    iPtr->packagePrefer = getenv("MOX_PKG_PREFER_LATEST") == nullptr ? 1 : 0;
    if (getenv("MOX_INTERP_DEBUG_FRAME") != nullptr) {
        iPtr->flags |= INTERP_DEBUG_FRAME;
    }
    iPtr->emptyValue = Mox_NewObj();
    Mox_IncrRefCount(iPtr->emptyValue);
    iPtr->threadId = Mox_GetCurrentThread();
    Mox_InitHashTable(&iPtr->varTraces, MOX_ONE_WORD_KEYS);
    Mox_InitHashTable(&iPtr->arraySearches, MOX_ONE_WORD_KEYS);

    if (MoxCreateGlobalNamespace(iPtr) == nullptr) {
        Mox_Panic("Mox_CreateInterp: can't create global namespace");
    }
    // The root frame sits at the bottom of the frame stack for the interpreter's whole life. New
    // coroutines start on it, and DeleteInterpProc insists that it is the top frame again before
    // popping it.
    iPtr->rootFrame = static_cast<CallFrame *>(Mox_Alloc(sizeof(CallFrame)));
    if (Mox_PushCallFrame(iPtr, iPtr->rootFrame, MoxPublicNamespace(iPtr->globalNamespace), 0) != MOX_OK) {
        Mox_Panic("Mox_CreateInterp: failed to push the root stack frame");
    }
    MoxSetupErrorVarTraces(iPtr);
    iPtr->execEnv = MoxCreateExecEnv(iPtr, 2000);
    MoxCreateCancelRecord(iPtr);
    // Points at the flag of the creating thread, which Mox_AsyncMark sets, so the interpreter can
    // poll for asynchronous handlers by reading one integer without a call or a lock.
    iPtr->asyncReady = MoxGetAsyncReadyPtr();

    CreateBuiltinCommands(iPtr);
    MoxInitArrayCmd(iPtr);
    MoxInitPrefixCmd(iPtr);
    MoxInitNamespaceCmds(iPtr);
    MoxInitStringCmd(iPtr);
    CreateMathOperators(iPtr);
    MoxInitExprCommands(iPtr);
    MoxInitCompileCommands(iPtr);
    InitCoroutineCommands(iPtr);
    MoxInterpInit(iPtr);
    // The function is optional at link time; its address is null when no definition is linked, so
    // it must be tested before the call.
    if (&MoxInitMainCommands != nullptr) {
        MoxInitMainCommands(iPtr);
    }
    MoxSetupEnv(iPtr);
    MoxpSetVariables(iPtr);
    MoxInitPkgConfig(iPtr);
    MoxCreateObjCommands(iPtr);
    (void)Mox_TraceVar2(iPtr, "mox_precision", nullptr,
            MOX_GLOBAL_ONLY | MOX_TRACE_READS | MOX_TRACE_WRITES | MOX_TRACE_UNSETS, MoxPrecTraceProc, nullptr);
    MoxInitFileCmd(iPtr);
    MoxInitSubstCmd(iPtr);
    MoxInitTraceCmd(iPtr);
    MoxInitFormatCmd(iPtr); MoxInitScanCmd(iPtr); MoxInitBinaryCmd(iPtr); MoxInitClockCmds(iPtr);
    SetPlatformVariables(iPtr);
    // The set-up steps above may leave something in the result, so it is cleared before the caller
    // sees the interpreter.
    Mox_ResetResult(iPtr);
    return iPtr;
}

extern "C" int Mox_InterpDeleted(Mox_Interp *interp) { return (interp->flags & INTERP_DELETED) ? 1 : 0; }
extern "C" int Mox_InterpActive(Mox_Interp *interp) { return interp->nestingLevel > 0; }

// Returns the limit in force before the call. A depth of zero or less changes nothing, which makes
// it a query: on a new interpreter, depth 0 returns 1000 and leaves 1000 in place.
extern "C" int Mox_SetRecursionLimit(Mox_Interp *interp, int depth)
{
    int old = interp->maxNestingDepth;
    if (depth > 0) {
        interp->maxNestingDepth = depth;
    }
    return old;
}

extern "C" void Mox_AllowExceptions(Mox_Interp *interp) { interp->evalFlags |= MOX_ALLOW_EXCEPTIONS; }

// ---- associated data --------------------------------------------------------------

struct AssocData {
    Mox_InterpDeleteProc *proc;
    void *clientData;
};

// The table is made on first use. A null assocData therefore means that nothing is attached, and
// the look-up and removal functions test for it instead of calling this, so that they don't create
// a table just to search it.
static Mox_HashTable *AssocTable(Interp *iPtr)
{
    if (iPtr->assocData == nullptr) {
        iPtr->assocData = static_cast<Mox_HashTable *>(Mox_Alloc(sizeof(Mox_HashTable)));
        Mox_InitHashTable(iPtr->assocData, MOX_STRING_KEYS);
    }
    return iPtr->assocData;
}

static Mox_ThreadDataKey assocCounterKey;

// Stores the callback as associated data under a generated key such as "Assoc Data Key #0". The
// counter belongs to the thread and rises with each call, so repeated registrations of the same
// procedure get separate slots and each one runs.
extern "C" void Mox_CallWhenDeleted(Mox_Interp *interp, Mox_InterpDeleteProc *proc, void *clientData)
{
    int *counterPtr = static_cast<int *>(Mox_GetThreadData(&assocCounterKey, sizeof(int)));
    char name[32 + MOX_RESULT_SIZE];
    snprintf(name, sizeof name, "Assoc Data Key #%d", (*counterPtr)++);
    int isNew;
    Mox_HashEntry *hPtr = Mox_CreateHashEntry(AssocTable(interp), name, &isNew);
    AssocData *dPtr = static_cast<AssocData *>(Mox_Alloc(sizeof(AssocData)));
    *dPtr = {proc, clientData};
    Mox_SetHashValue(hPtr, dPtr);
}

// Finds the slot by procedure and client data, as the caller never learned the generated key, and
// drops the first match without running it. Slots made by Mox_SetAssocData share the table and can
// match too. It returns straight after the removal, so the search is not continued from a deleted
// entry.
extern "C" void Mox_DontCallWhenDeleted(Mox_Interp *interp, Mox_InterpDeleteProc *proc, void *clientData)
{
    if (interp->assocData == nullptr) {
        return;
    }
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(interp->assocData, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        AssocData *dPtr = static_cast<AssocData *>(Mox_GetHashValue(hPtr));
        if (dPtr->proc == proc && dPtr->clientData == clientData) {
            Mox_Free(dPtr);
            Mox_DeleteHashEntry(hPtr);
            return;
        }
    }
}

extern "C" void Mox_SetAssocData(Mox_Interp *interp, const char *name, Mox_InterpDeleteProc *proc,
        void *clientData)
{
    int isNew;
    Mox_HashEntry *hPtr = Mox_CreateHashEntry(AssocTable(interp), name, &isNew);
    // An existing slot is overwritten in place: the old procedure is not called on the old client
    // data, so a caller that replaces a value must release the old one itself.
    AssocData *dPtr = isNew ? static_cast<AssocData *>(Mox_Alloc(sizeof(AssocData)))
            : static_cast<AssocData *>(Mox_GetHashValue(hPtr));
    *dPtr = {proc, clientData};
    Mox_SetHashValue(hPtr, dPtr);
}

// A null return can mean either that there is no such slot or that the slot holds null client
// data. *procPtr is written only when a slot is found, so a caller that reads it should set it
// beforehand.
extern "C" void *Mox_GetAssocData(Mox_Interp *interp, const char *name, Mox_InterpDeleteProc **procPtr)
{
    if (interp->assocData == nullptr) {
        return nullptr;
    }
    Mox_HashEntry *hPtr = Mox_FindHashEntry(interp->assocData, name);
    if (hPtr == nullptr) {
        return nullptr;
    }
    AssocData *dPtr = static_cast<AssocData *>(Mox_GetHashValue(hPtr));
    if (procPtr != nullptr) {
        *procPtr = dPtr->proc;
    }
    return dPtr->clientData;
}

// Unlike Mox_DontCallWhenDeleted, this runs the slot's procedure. The entry is still in the table
// during that call and is removed afterwards, so the procedure must leave this slot alone.
extern "C" void Mox_DeleteAssocData(Mox_Interp *interp, const char *name)
{
    if (interp->assocData == nullptr) {
        return;
    }
    Mox_HashEntry *hPtr = Mox_FindHashEntry(interp->assocData, name);
    if (hPtr == nullptr) {
        return;
    }
    AssocData *dPtr = static_cast<AssocData *>(Mox_GetHashValue(hPtr));
    if (dPtr->proc != nullptr) {
        dPtr->proc(dPtr->clientData, interp);
    }
    Mox_Free(dPtr);
    Mox_DeleteHashEntry(hPtr);
}

// Runs every slot's delete procedure; a procedure may add slots, so the
// table is taken away first and the loop repeats until nothing is left.
static void RunAssocDeleteProcs(Interp *iPtr)
{
    while (iPtr->assocData != nullptr) {
        Mox_HashTable *tablePtr = iPtr->assocData;
        // With the pointer cleared, a procedure that attaches new data makes AssocTable build a
        // fresh table. If one of two procedures adds a slot, the first pass empties the old table
        // and the second pass runs the added one. Procedures that look up other slots of the old
        // table meanwhile find none.
        iPtr->assocData = nullptr;
        Mox_HashSearch search;
        for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(tablePtr, &search); hPtr != nullptr;
                hPtr = Mox_FirstHashEntry(tablePtr, &search)) {
            AssocData *dPtr = static_cast<AssocData *>(Mox_GetHashValue(hPtr));
            // The entry goes before its procedure runs, and the scan starts again at the first
            // entry each time, so no search position is carried across a callback.
            Mox_DeleteHashEntry(hPtr);
            if (dPtr->proc != nullptr) {
                dPtr->proc(dPtr->clientData, iPtr);
            }
            Mox_Free(dPtr);
        }
        Mox_DeleteHashTable(tablePtr);
        Mox_Free(tablePtr);
    }
}

// Hidden commands live outside the namespace tables, so tearing down the global namespace does not
// reach them. Each deletion also removes the command's entry from this table, which is why the
// loop asks for the first entry again and ends when none is left.
static void DeleteHiddenCommands(Interp *iPtr)
{
    Mox_HashTable *tablePtr = iPtr->hiddenCommands;
    if (tablePtr == nullptr) {
        return;
    }
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(tablePtr, &search); hPtr != nullptr;
            hPtr = Mox_FirstHashEntry(tablePtr, &search)) {
        (void)Mox_DeleteCommandFromToken(iPtr, MoxTokenOf(static_cast<Command *>(Mox_GetHashValue(hPtr))));
    }
    Mox_DeleteHashTable(tablePtr);
    Mox_Free(tablePtr);
    iPtr->hiddenCommands = nullptr;
}

// The real destruction, reached through Mox_EventuallyFree. Code that can call back, namely
// command delete procedures and associated data procedures, runs first, while the root frame,
// result state and execution environment still exist; those are freed after it. Outside process
// exit it panics if evaluations are active, if the deleted mark is missing or if other frames are
// on the stack; during exit these checks are waived because the process may stop at any depth.
static void DeleteInterpProc(char *blockPtr)
{
    Interp *iPtr = reinterpret_cast<Interp *>(blockPtr);
    bool isExiting = MoxInExit() != 0;
    if (iPtr->nestingLevel > 0 && !isExiting) {
        Mox_Panic("DeleteInterpProc called with active evals");
    }
    if (!(iPtr->flags & INTERP_DELETED) && !isExiting) {
        Mox_Panic("DeleteInterpProc called on interpreter not marked deleted");
    }
    MoxDeleteCancelRecord(iPtr);
    MoxFreeInterpResolvers(iPtr);
    MoxFreeInterpLimits(iPtr);
    MoxHandleFree(static_cast<MoxHandle>(iPtr->handle));
    iPtr->handle = nullptr;
    MoxTeardownNamespace(iPtr->globalNamespace);
    DeleteHiddenCommands(iPtr);
    RunAssocDeleteProcs(iPtr);
    if (iPtr->frame != iPtr->rootFrame && !isExiting) {
        Mox_Panic("DeleteInterpProc: popping rootCallFrame with other frames on top");
    }
    Mox_PopCallFrame(iPtr);
    Mox_Free(iPtr->rootFrame);
    iPtr->rootFrame = nullptr;
    MoxFreeNamespace(iPtr->globalNamespace);
    iPtr->globalNamespace = nullptr;
    MoxFreeResultInterp(iPtr);
    MoxDeleteInterpLiterals(iPtr);
    MoxFreeInterpTraces(iPtr);
    MoxDeleteExecEnv(iPtr->execEnv);
    if (iPtr->scriptFile != nullptr) {
        Mox_DecrRefCount(iPtr->scriptFile);
    }
    Mox_DecrRefCount(iPtr->emptyValue);
    Mox_DeleteHashTable(&iPtr->varTraces);
    Mox_DeleteHashTable(&iPtr->arraySearches);
    // Entries left here would belong to an evaluation that never removed its records, which shows
    // unbalanced bookkeeping, so it panics instead of freeing the tables under them.
    if ((iPtr->argLocations->entryCount != 0 || iPtr->argLocationsBC->entryCount != 0) && !isExiting) {
        Mox_Panic("Argument location tracking table not empty");
    }
    FreeLineTables(iPtr);
    Mox_Free(iPtr);
}

// Only marks the interpreter and hands the rest to DeleteInterpProc, which refuses to run while
// evaluations are active. From the mark on, command creation, hiding and exposing fail, and a
// second call returns at once, so the destruction is requested a single time. The epoch change
// makes existing compiled code out of date.
extern "C" void Mox_DeleteInterp(Mox_Interp *interp)
{
    if (interp->flags & INTERP_DELETED) {
        return;
    }
    interp->flags |= INTERP_DELETED;
    interp->compileEpoch++;
    Mox_EventuallyFree(interp, DeleteInterpProc);
}

// ---- creating commands --------------------------------------------------------------

// Resolves a creation name to its namespace and simple name; null if none.
static Namespace *CreationNamespace(Interp *iPtr, const char *cmdName, const char **tailPtr)
{
    // An unqualified name always lands in the global namespace, whatever namespace is current. A
    // qualified one such as a::b creates the namespaces it needs, and a name with an empty last
    // part, such as a::, gives null.
    if (strstr(cmdName, "::") == nullptr) {
        *tailPtr = cmdName;
        return iPtr->globalNamespace;
    }
    Namespace *nsPtr, *dummy1, *dummy2;
    MoxGetNamespaceForQualName(iPtr, cmdName, nullptr, MOX_CREATE_NS_IF_UNKNOWN, &nsPtr, &dummy1, &dummy2, tailPtr);
    if (nsPtr == nullptr || *tailPtr == nullptr || **tailPtr == '\0') {
        return nullptr;
    }
    return nsPtr;
}

// Called whenever a name appears in or leaves a namespace. Cached look-ups compare these epochs,
// and the path call covers other namespaces that search this one, so leaving it out would let old
// look-ups go on finding the wrong command.
static void BumpNamespaceEpochs(Namespace *nsPtr)
{
    nsPtr->exportLookupEpoch++;
    nsPtr->cmdRefEpoch++;
    MoxInvalidateNsPath(nsPtr);
}

// Finds or makes the table entry for a new command, deleting an old one.
// Returns null when the old command may be kept (string-interface rewrap).
static Mox_HashEntry *PrepareEntry(Interp *iPtr, Namespace *nsPtr, const char *tail, Mox_ObjCmdProc *proc,
        void *clientData, Command **reusePtr, void **importsPtr)
{
    int isNew;
    Mox_HashEntry *hPtr = Mox_CreateHashEntry(&nsPtr->commands, tail, &isNew);
    *reusePtr = nullptr;
    *importsPtr = nullptr;
    if (isNew) {
        BumpNamespaceEpochs(nsPtr);
        return hPtr;
    }
    Command *oldPtr = static_cast<Command *>(Mox_GetHashValue(hPtr));
    // A string command is being given an object procedure over the same client data. The record is
    // reused because deleting it would run the delete procedure on data that the new definition
    // goes on using.
    if (proc != nullptr && oldPtr->objProc == MoxInvokeStringCommand && oldPtr->stringClientData == clientData
            && oldPtr->deleteData == clientData) {
        *reusePtr = oldPtr;
        return nullptr;
    }
    *importsPtr = MoxDetachImports(oldPtr);   // imports follow the new definition
    (void)Mox_DeleteCommandFromToken(iPtr, MoxTokenOf(oldPtr));
    hPtr = Mox_CreateHashEntry(&nsPtr->commands, tail, &isNew);
    if (!isNew) {
        // The old delete procedure made a new command of this name: ours wins,
        // and that one is dropped without its delete procedure, which could
        // recreate it again and again.
        Command *recreated = static_cast<Command *>(Mox_GetHashValue(hPtr));
        recreated->hashEntry = nullptr;
        recreated->flags |= CMD_IS_DELETED;
        recreated->epoch++;
        recreated->objProc = nullptr;
        recreated->nreProc = nullptr;
        recreated->namespacePtr = nullptr;
        MoxReleaseCommand(recreated);
    }
    BumpNamespaceEpochs(nsPtr);
    return hPtr;
}

// Every object command is made here; Mox_CreateObjCommand is the same call without an nreProc. An
// existing command of that name is deleted first, which runs its delete procedure and traces, yet
// its imports carry over to the new record. Returns null for a deleted interpreter or an unusable
// name, and in that case deleteProc is not called, so the caller still owns clientData.
extern "C" Mox_Command Mox_NRCreateCommand(Mox_Interp *interp, const char *cmdName, Mox_ObjCmdProc *proc,
        Mox_ObjCmdProc *nreProc, void *clientData, Mox_CmdDeleteProc *deleteProc)
{
    Interp *iPtr = interp;
    if (iPtr->flags & INTERP_DELETED) {
        return nullptr;
    }
    const char *tail;
    Namespace *nsPtr = CreationNamespace(iPtr, cmdName, &tail);
    if (nsPtr == nullptr) {
        return nullptr;
    }
    Command *reuse;
    void *imports;
    Mox_HashEntry *hPtr = PrepareEntry(iPtr, nsPtr, tail, proc, clientData, &reuse, &imports);
    if (hPtr == nullptr) {
        reuse->objProc = proc;
        reuse->objClientData = clientData;
        reuse->nreProc = nreProc;
        return MoxTokenOf(reuse);
    }
    Command *cmdPtr = NewCommandRecord(nsPtr, hPtr);
    cmdPtr->objProc = proc;
    cmdPtr->objClientData = clientData;
    cmdPtr->deleteProc = deleteProc;
    cmdPtr->deleteData = clientData;
    cmdPtr->nreProc = nreProc;
    MoxAttachImports(cmdPtr, imports);
    // A new command can hide one of the same name that inner namespaces found further out before,
    // so references cached under that name have to be looked up again.
    MoxResetShadowedCmdRefs(iPtr, cmdPtr);
    return MoxTokenOf(cmdPtr);
}

extern "C" Mox_Command Mox_CreateObjCommand(Mox_Interp *interp, const char *cmdName, Mox_ObjCmdProc *proc,
        void *clientData, Mox_CmdDeleteProc *deleteProc)
{
    return Mox_NRCreateCommand(interp, cmdName, proc, nullptr, clientData, deleteProc);
}

extern "C" Mox_Command Mox_CreateCommand(Mox_Interp *interp, const char *cmdName, Mox_CmdProc *proc,
        void *clientData, Mox_CmdDeleteProc *deleteProc)
{
    Interp *iPtr = interp;
    if (iPtr->flags & INTERP_DELETED) {
        return nullptr;
    }
    const char *tail;
    Namespace *nsPtr = CreationNamespace(iPtr, cmdName, &tail);
    if (nsPtr == nullptr) {
        return nullptr;
    }
    Command *reuse;
    void *imports;
    // Passing a null procedure turns off the reuse case, so PrepareEntry returns an entry here and
    // the null test made in Mox_NRCreateCommand is not needed.
    Mox_HashEntry *hPtr = PrepareEntry(iPtr, nsPtr, tail, nullptr, clientData, &reuse, &imports);
    Command *cmdPtr = NewCommandRecord(nsPtr, hPtr);
    cmdPtr->objProc = MoxInvokeStringCommand;
    cmdPtr->objClientData = cmdPtr;
    cmdPtr->stringProc = proc;
    cmdPtr->stringClientData = clientData;
    cmdPtr->deleteProc = deleteProc;
    cmdPtr->deleteData = clientData;
    MoxAttachImports(cmdPtr, imports);
    MoxResetShadowedCmdRefs(iPtr, cmdPtr);
    return MoxTokenOf(cmdPtr);
}

// ---- deleting commands ---------------------------------------------------------------

void MoxReleaseCommand(Command *cmdPtr)
{
    // Frees memory and nothing else: the delete procedure and the traces belong to
    // Mox_DeleteCommandFromToken. Whoever caches a Command pointer adds a reference and gives it
    // back through this function.
    if (--cmdPtr->refCount <= 0) {
        Mox_Free(cmdPtr);
    }
}

// Tells whether a command found earlier may still be called without a new look-up. The epoch
// catches renames and deletions since then; the remaining tests catch a command without a
// namespace, one of another interpreter, or one whose namespace is being destroyed. The null test
// must stay ahead of the two uses of namespacePtr.
bool MoxCommandIsCurrent(Mox_Interp *interp, Command *cmdPtr, int epoch)
{
    return cmdPtr->epoch == epoch && !(cmdPtr->flags & CMD_IS_DELETED) && cmdPtr->namespacePtr != nullptr
            && cmdPtr->namespacePtr->interp == interp && !(cmdPtr->namespacePtr->flags & NS_DYING);
}

// Deletion is staged so that scripts and callbacks can run in the middle of it. The deleted flag
// is set first, so a nested call returns early; then come traces, imports and the delete
// procedure, while the name is still in its table; last the entry is removed and the procedures
// are cleared. The record itself may outlive all this if cached references remain.
extern "C" int Mox_DeleteCommandFromToken(Mox_Interp *interp, Mox_Command command)
{
    Interp *iPtr = interp;
    Command *cmdPtr = MoxCommandOf(command);
    cmdPtr->epoch++;
    if (cmdPtr->flags & CMD_IS_DELETED) {
        // Re-entered from the delete procedure: only the entry may be left.
        if (cmdPtr->hashEntry != nullptr) {
            Mox_DeleteHashEntry(cmdPtr->hashEntry);
            cmdPtr->hashEntry = nullptr;
        }
        return 0;
    }
    cmdPtr->flags |= CMD_IS_DELETED;
    if (cmdPtr->traces != nullptr) {     // delete traces (moxTrace.cpp)
        MoxCallCommandTraces(iPtr, cmdPtr, nullptr, nullptr, MOX_TRACE_DELETE);
        MoxFreeCommandTraces(iPtr, cmdPtr);
    }
    if (cmdPtr->namespacePtr != nullptr) {
        BumpNamespaceEpochs(cmdPtr->namespacePtr);
    }
    if (cmdPtr->compileProc != nullptr) {
        iPtr->compileEpoch++;
    }
    cmdPtr->refCount++;                  // the delete procedure may drop the last outside reference
    if (cmdPtr->importRefs != nullptr) {
        MoxDeleteImports(iPtr, cmdPtr);
    }
    if (cmdPtr->deleteProc != nullptr) {
        cmdPtr->deleteProc(cmdPtr->deleteData);
    }
    if (cmdPtr->hashEntry != nullptr) {
        Mox_DeleteHashEntry(cmdPtr->hashEntry);
        cmdPtr->hashEntry = nullptr;
    }
    cmdPtr->objProc = nullptr;
    cmdPtr->nreProc = nullptr;
    cmdPtr->namespacePtr = nullptr;      // cached references may outlive the namespace
    // The first release gives back the reference taken above, the second the one owned by the
    // table entry. Without cached references the count goes 1, 2, 1, 0 and the record is freed;
    // with one it goes 2, 3, 2, 1, and the holder of that reference frees it later.
    MoxReleaseCommand(cmdPtr);
    MoxReleaseCommand(cmdPtr);
    return 0;
}

extern "C" int Mox_DeleteCommand(Mox_Interp *interp, const char *cmdName)
{
    Mox_Command command = Mox_FindCommand(interp, cmdName, nullptr, 0);
    if (command == nullptr) {
        return -1;
    }
    return Mox_DeleteCommandFromToken(interp, command);
}

// ---- renaming ------------------------------------------------------------------------

static int CommandLookupError(Mox_Interp *interp, const char *verb, const char *oldName)
{
    Mox_SetObjResult(interp, Mox_ObjPrintf("can't %s \"%s\": command doesn't exist", verb, oldName));
    Mox_SetErrorCode(interp, "MOX", "LOOKUP", "COMMAND", oldName, nullptr);
    return MOX_ERROR;
}

// Moves a command to a new name, or deletes it when the new name is null or empty. The record is
// kept, so client data, traces and outside tokens remain valid; only its entry, namespace and
// epoch change. Missing namespaces in the new name are created, but an existing command there is
// never replaced.
int MoxRenameCommand(Mox_Interp *interp, const char *oldName, const char *newName)
{
    Interp *iPtr = interp;
    Command *cmdPtr = MoxCommandOf(Mox_FindCommand(interp, oldName, nullptr, 0));
    if (cmdPtr == nullptr) {
        return CommandLookupError(interp, (newName == nullptr || *newName == '\0') ? "delete" : "rename", oldName);
    }
    if (newName == nullptr || *newName == '\0') {
        (void)Mox_DeleteCommandFromToken(interp, MoxTokenOf(cmdPtr));
        return MOX_OK;
    }
    Namespace *newNs, *dummy1, *dummy2;
    const char *newTail;
    MoxGetNamespaceForQualName(interp, newName, nullptr, MOX_CREATE_NS_IF_UNKNOWN, &newNs, &dummy1, &dummy2,
            &newTail);
    if (newNs == nullptr || newTail == nullptr || *newTail == '\0') {
        Mox_SetObjResult(interp, Mox_ObjPrintf("can't rename to \"%s\": bad command name", newName));
        Mox_SetErrorCode(interp, "MOX", "VALUE", "COMMAND", nullptr);
        return MOX_ERROR;
    }
    if (Mox_FindHashEntry(&newNs->commands, newTail) != nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("can't rename to \"%s\": command already exists", newName));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "RENAME", "TARGET_EXISTS", nullptr);
        return MOX_ERROR;
    }
    Mox_Obj *oldFullNameObj = nullptr;  // for rename traces (moxTrace.cpp)
    if (cmdPtr->traces != nullptr) {
        oldFullNameObj = Mox_NewObj();
        Mox_IncrRefCount(oldFullNameObj);
        // The full name is built from the entry and namespace, so the old one has to be taken
        // before the move below changes both.
        Mox_GetCommandFullName(interp, MoxTokenOf(cmdPtr), oldFullNameObj);
    }
    int isNew;
    Mox_HashEntry *oldEntry = cmdPtr->hashEntry;
    Namespace *oldNs = cmdPtr->namespacePtr;
    // For a moment the command has two entries. The old one stays until the alias check has
    // passed, so a refused rename can drop the new entry and point the record back at the old one.
    // The check needs the command already in its new place to see the loop that the name would
    // create.
    Mox_HashEntry *hPtr = Mox_CreateHashEntry(&newNs->commands, newTail, &isNew);
    Mox_SetHashValue(hPtr, cmdPtr);
    cmdPtr->hashEntry = hPtr;
    cmdPtr->namespacePtr = newNs;
    if (MoxPreventAliasLoop(interp, interp, MoxTokenOf(cmdPtr)) != MOX_OK) {
        Mox_DeleteHashEntry(hPtr);
        cmdPtr->hashEntry = oldEntry;
        cmdPtr->namespacePtr = oldNs;
        return MOX_ERROR;
    }
    // Both ends change: look-ups of the old name must now fail or find a command further out, and
    // look-ups of the new name may now stop here.
    BumpNamespaceEpochs(oldNs);
    BumpNamespaceEpochs(newNs);
    Mox_DeleteHashEntry(oldEntry);
    cmdPtr->epoch++;
    if (cmdPtr->compileProc != nullptr) {
        iPtr->compileEpoch++;
    }
    if (oldFullNameObj != nullptr) {
        // Run once the move is complete, so that a trace sees one command under one name.
        Mox_Obj *newFullNameObj = Mox_NewObj();
        Mox_IncrRefCount(newFullNameObj);
        Mox_GetCommandFullName(interp, MoxTokenOf(cmdPtr), newFullNameObj);
        MoxCallCommandTraces(iPtr, cmdPtr, Mox_GetString(oldFullNameObj), Mox_GetString(newFullNameObj),
                MOX_TRACE_RENAME);
        Mox_DecrRefCount(newFullNameObj);
        Mox_DecrRefCount(oldFullNameObj);
    }
    return MOX_OK;
}

static int RenameObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "oldName newName");
        return MOX_ERROR;
    }
    return MoxRenameCommand(interp, Mox_GetString(objv[1]), Mox_GetString(objv[2]));
}

static int BreakObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 1) {
        Mox_WrongNumArgs(interp, 1, objv, nullptr);
        return MOX_ERROR;
    }
    // The completion code alone carries the request; a surrounding loop command acts on it, and no
    // message is set.
    return MOX_BREAK;
}

static int ContinueObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 1) {
        Mox_WrongNumArgs(interp, 1, objv, nullptr);
        return MOX_ERROR;
    }
    return MOX_CONTINUE;
}

// ---- hiding and exposing ---------------------------------------------------------------

extern "C" int Mox_HideCommand(Mox_Interp *interp, const char *cmdName, const char *hiddenCmdToken)
{
    Interp *iPtr = interp;
    if (iPtr->flags & INTERP_DELETED) {
        return MOX_ERROR;
    }
    if (strstr(hiddenCmdToken, "::") != nullptr) {
        Mox_SetObjResult(interp, Mox_NewStringObj(
                "cannot use namespace qualifiers in hidden command token (rename)", -1));
        Mox_SetErrorCode(interp, "MOX", "VALUE", "HIDDENTOKEN", nullptr);
        return MOX_ERROR;
    }
    // The look-up is restricted to global scope, but a qualified name such as ::a::b can still
    // reach another namespace, so the namespace is tested separately below.
    Command *cmdPtr = MoxCommandOf(Mox_FindCommand(interp, cmdName, nullptr, MOX_GLOBAL_ONLY));
    if (cmdPtr == nullptr) {
        return CommandLookupError(interp, "hide", cmdName);
    }
    if (cmdPtr->namespacePtr != iPtr->globalNamespace) {
        Mox_SetObjResult(interp, Mox_NewStringObj(
                "can only hide global namespace commands (use rename then hide)", -1));
        Mox_SetErrorCode(interp, "MOX", "HIDE", "NON_GLOBAL", nullptr);
        return MOX_ERROR;
    }
    if (iPtr->hiddenCommands == nullptr) {
        iPtr->hiddenCommands = static_cast<Mox_HashTable *>(Mox_Alloc(sizeof(Mox_HashTable)));
        Mox_InitHashTable(iPtr->hiddenCommands, MOX_STRING_KEYS);
    }
    int isNew;
    Mox_HashEntry *hPtr = Mox_CreateHashEntry(iPtr->hiddenCommands, hiddenCmdToken, &isNew);
    if (!isNew) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("hidden command named \"%s\" already exists", hiddenCmdToken));
        Mox_SetErrorCode(interp, "MOX", "HIDE", "ALREADY_HIDDEN", nullptr);
        return MOX_ERROR;
    }
    // The command only changes tables: the record, its client data and its global namespace
    // pointer stay as they were, which is what lets Mox_ExposeCommand put it back. The new epoch
    // stops callers that had cached it from reaching a hidden command.
    Mox_DeleteHashEntry(cmdPtr->hashEntry);
    BumpNamespaceEpochs(cmdPtr->namespacePtr);
    cmdPtr->epoch++;
    cmdPtr->hashEntry = hPtr;
    Mox_SetHashValue(hPtr, cmdPtr);
    if (cmdPtr->compileProc != nullptr) {
        iPtr->compileEpoch++;
    }
    return MOX_OK;
}

// The reverse of Mox_HideCommand: moves the record from the hidden table back to the global one,
// under any unqualified name. The new entry is made before the hidden one is dropped, so when the
// name is taken the command simply stays hidden.
extern "C" int Mox_ExposeCommand(Mox_Interp *interp, const char *hiddenCmdToken, const char *cmdName)
{
    Interp *iPtr = interp;
    if (iPtr->flags & INTERP_DELETED) {
        return MOX_ERROR;
    }
    if (strstr(cmdName, "::") != nullptr) {
        Mox_SetObjResult(interp, Mox_NewStringObj(
                "cannot expose to a namespace (use expose to toplevel, then rename)", -1));
        Mox_SetErrorCode(interp, "MOX", "EXPOSE", "NON_GLOBAL", nullptr);
        return MOX_ERROR;
    }
    // The hidden table exists only after something has been hidden, so a null table is treated
    // like an unknown token.
    Mox_HashEntry *hPtr = iPtr->hiddenCommands != nullptr
            ? Mox_FindHashEntry(iPtr->hiddenCommands, hiddenCmdToken) : nullptr;
    if (hPtr == nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("unknown hidden command \"%s\"", hiddenCmdToken));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "HIDDENTOKEN", hiddenCmdToken, nullptr);
        return MOX_ERROR;
    }
    Command *cmdPtr = static_cast<Command *>(Mox_GetHashValue(hPtr));
    if (cmdPtr->namespacePtr != iPtr->globalNamespace) {
        Mox_SetObjResult(interp, Mox_NewStringObj("trying to expose a non-global command namespace command", -1));
        return MOX_ERROR;
    }
    Namespace *nsPtr = iPtr->globalNamespace;
    int isNew;
    Mox_HashEntry *newEntry = Mox_CreateHashEntry(&nsPtr->commands, cmdName, &isNew);
    if (!isNew) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("exposed command \"%s\" already exists", cmdName));
        Mox_SetErrorCode(interp, "MOX", "EXPOSE", "COMMAND_EXISTS", nullptr);
        return MOX_ERROR;
    }
    Mox_DeleteHashEntry(hPtr);
    cmdPtr->hashEntry = newEntry;
    Mox_SetHashValue(newEntry, cmdPtr);
    BumpNamespaceEpochs(nsPtr);
    if (cmdPtr->compileProc != nullptr) {
        iPtr->compileEpoch++;
    }
    return MOX_OK;
}

// ---- command information ----------------------------------------------------------------

extern "C" int Mox_GetCommandInfoFromToken(Mox_Command command, Mox_CmdInfo *infoPtr)
{
    if (command == nullptr) {
        return 0;
    }
    Command *cmdPtr = MoxCommandOf(command);
    // False for commands made through the string interface, whose objProc is just the wrapper
    // MoxInvokeStringCommand and whose real procedure is in proc.
    infoPtr->isNativeObjectProc = cmdPtr->objProc != MoxInvokeStringCommand;
    infoPtr->objProc = cmdPtr->objProc;
    infoPtr->objClientData = cmdPtr->objClientData;
    infoPtr->proc = cmdPtr->stringProc;
    infoPtr->clientData = cmdPtr->stringClientData;
    infoPtr->deleteProc = cmdPtr->deleteProc;
    infoPtr->deleteData = cmdPtr->deleteData;
    infoPtr->namespacePtr = MoxPublicNamespace(cmdPtr->namespacePtr);
    return 1;
}

extern "C" int Mox_GetCommandInfo(Mox_Interp *interp, const char *cmdName, Mox_CmdInfo *infoPtr)
{
    return Mox_GetCommandInfoFromToken(Mox_FindCommand(interp, cmdName, nullptr, 0), infoPtr);
}

// Meant for a read, change and write back sequence with Mox_GetCommandInfoFromToken. A null
// objProc turns the command into a string command, run through the wrapper with the record as its
// client data. isNativeObjectProc and namespacePtr are ignored, so this can't move a command.
// Returns 0 for a null token, otherwise 1.
extern "C" int Mox_SetCommandInfoFromToken(Mox_Command command, const Mox_CmdInfo *infoPtr)
{
    if (command == nullptr) {
        return 0;
    }
    Command *cmdPtr = MoxCommandOf(command);
    if (infoPtr->objProc == nullptr) {
        cmdPtr->objProc = MoxInvokeStringCommand;
        cmdPtr->objClientData = cmdPtr;
        cmdPtr->nreProc = nullptr;
    } else {
        // The nreProc is another form of the old objProc, so it is dropped when objProc changes;
        // otherwise evaluation could go on running the replaced behaviour. Writing back the same
        // objProc keeps it.
        if (infoPtr->objProc != cmdPtr->objProc) {
            cmdPtr->nreProc = nullptr;
            cmdPtr->objProc = infoPtr->objProc;
        }
        cmdPtr->objClientData = infoPtr->objClientData;
    }
    cmdPtr->stringProc = infoPtr->proc;
    cmdPtr->stringClientData = infoPtr->clientData;
    cmdPtr->deleteProc = infoPtr->deleteProc;
    cmdPtr->deleteData = infoPtr->deleteData;
    return 1;
}

extern "C" int Mox_SetCommandInfo(Mox_Interp *interp, const char *cmdName, const Mox_CmdInfo *infoPtr)
{
    return Mox_SetCommandInfoFromToken(Mox_FindCommand(interp, cmdName, nullptr, 0), infoPtr);
}

extern "C" const char *Mox_GetCommandName(Mox_Interp *interp, Mox_Command command)
{
    (void)interp;
    Command *cmdPtr = MoxCommandOf(command);
    if (cmdPtr == nullptr || cmdPtr->hashEntry == nullptr) {
        return "";
    }
    // The text is the hash key itself, not a copy, so it lasts only as long as this table entry.
    // Renaming, hiding or deleting the command ends it, and a caller that needs it longer must
    // copy it.
    return static_cast<const char *>(Mox_GetHashKey(cmdPtr->hashEntry->table, cmdPtr->hashEntry));
}

// Appends to objPtr and does not clear it; a deleted command appends nothing. The global
// namespace's name already ends in the separator, so set gives ::set, while b in ::a needs the
// extra "::" to give ::a::b.
extern "C" void Mox_GetCommandFullName(Mox_Interp *interp, Mox_Command command, Mox_Obj *objPtr)
{
    Command *cmdPtr = MoxCommandOf(command);
    if (cmdPtr == nullptr || cmdPtr->hashEntry == nullptr) {
        return;
    }
    if (cmdPtr->namespacePtr != nullptr) {
        Mox_AppendToObj(objPtr, cmdPtr->namespacePtr->fullName, -1);
        if (cmdPtr->namespacePtr != interp->globalNamespace) {
            Mox_AppendToObj(objPtr, "::", 2);
        }
    }
    Mox_AppendToObj(objPtr, Mox_GetCommandName(interp, command), -1);
}

// ---- coroutines ------------------------------------------------------------------------
//
// A coroutine is its own execution environment (evaluation stack and NR
// callback stack) plus the frame pointers it runs with. Switching in either
// direction swaps the environment and those pointers; no native stack is
// kept across a suspension, so a coroutine may only yield from the
// trampoline activation that resumed it (stackLevel).

namespace {

// The interpreter fields that differ between a coroutine and its resumer. The execution
// environment is switched separately, and at a different moment during a yield, so it is not part
// of this record.
struct CoroutineContext {
    CallFrame *frame;
    CallFrame *varFrame;
    CmdFrame *cmdFrame;
    Mox_HashTable *argLocations;
};

// Two fields give the state: stackLevel is nonzero while it runs, a zero stackLevel with an
// execEnv means suspended, and a null execEnv means finished. Resuming, injecting and deleting
// test both before they touch the environment.
struct CoroutineData {
    Command *command;                   // a reference is held
    ExecEnv *execEnv;                   // null once finished
    ExecEnv *callerExecEnv;
    CoroutineContext caller;            // saved while the coroutine runs
    CoroutineContext running;           // saved while it is suspended
    Mox_HashTable *argLocations;        // private bytecode argument-location table
    int stackLevel;                     // trampoline depth that resumed it; 0 when not running
    int auxNestingLevel;                // suspended: its own depth; running: the caller's
    int resumeArgs;                     // -1 after yield, -2 after yieldto
    int refCount;                       // the coroutine's life plus a rewinding deleter
    Mox_Obj *yieldtoObj;                // namespace name and words of a pending yieldto
};

// These values travel to CoroutineActivateCallback in a pointer-sized callback slot. The two yield
// kinds are then kept in resumeArgs, where they decide how many arguments the next resume accepts.
enum : intptr_t { COROUTINE_RESUME = 0, COROUTINE_YIELD = -1, COROUTINE_YIELDTO = -2 };

}  // namespace

static inline void *CoroIntToPtr(intptr_t value) { return reinterpret_cast<void *>(value); }

static void SaveContext(Interp *iPtr, CoroutineContext *contextPtr)
{
    contextPtr->frame = iPtr->frame;
    contextPtr->varFrame = iPtr->varFrame;
    contextPtr->cmdFrame = iPtr->cmdFrame;
    contextPtr->argLocations = iPtr->argLocationsBC;
}

static void RestoreContext(Interp *iPtr, const CoroutineContext *contextPtr)
{
    iPtr->frame = contextPtr->frame;
    iPtr->varFrame = contextPtr->varFrame;
    iPtr->cmdFrame = contextPtr->cmdFrame;
    iPtr->argLocationsBC = contextPtr->argLocations;
}

// Frees only the record and a yieldto that never ran. The command reference, the execution
// environment and the private location table are already gone by then, released by
// CoroutineExitCallback.
static void ReleaseCoroutine(CoroutineData *corPtr)
{
    if (--corPtr->refCount > 0) {
        return;
    }
    if (corPtr->yieldtoObj != nullptr) {
        Mox_DecrRefCount(corPtr->yieldtoObj);
    }
    Mox_Free(corPtr);
}

static int CoroutineActivateCallback(void *data[], Mox_Interp *interp, int result);

// Queued before an evaluation, so it runs after it: callbacks run last in, first out. This keeps
// the list alive while its words are in use, and the evaluation's own result passes through
// unchanged.
static int YieldtoCleanup(void *data[], Mox_Interp *, int result)
{
    Mox_DecrRefCount(static_cast<Mox_Obj *>(data[0]));
    return result;
}

// Restores the saved interpreter state after a coroutine deleted while it
// ran has been rewound; the rewind's own outcome is dropped.
static int RewindDoneCallback(void *data[], Mox_Interp *interp, int result)
{
    (void)result;
    return Mox_RestoreInterpState(interp, static_cast<Mox_InterpState>(data[0]));
}

// Runs in the caller's environment once the coroutine has yielded or
// finished. May run scripts (a pending yieldto, a rewind).
static int CoroutineCallerCallback(void *data[], Mox_Interp *interp, int result)
{
    auto *corPtr = static_cast<CoroutineData *>(data[0]);
    Interp *iPtr = interp;
    if (corPtr->execEnv == nullptr) {
        ReleaseCoroutine(corPtr);        // finished: the exit callback restored the caller
        return result;
    }
    // When a coroutine yields, CoroutineActivateCallback has switched the execution environment
    // but not the frames. They still belong to the coroutine here, so they are saved first and the
    // caller's are then put back.
    SaveContext(iPtr, &corPtr->running);
    RestoreContext(iPtr, &corPtr->caller);
    if (corPtr->command->flags & CMD_IS_DELETED) {
        // Deleted while it ran: unwind it now, keeping what the caller sees.
        Mox_NRAddCallback(interp, RewindDoneCallback, Mox_SaveInterpState(interp, result), nullptr, nullptr,
                nullptr);
        // The resume callback was queued after RewindDoneCallback, so it runs first. It enters the
        // coroutine once more with an error, everything pending in it unwinds, and then the saved
        // state of the caller is restored.
        corPtr->execEnv->rewind = 1;
        Mox_NRAddCallback(interp, CoroutineActivateCallback, corPtr, CoroIntToPtr(COROUTINE_RESUME), nullptr,
                nullptr);
        return MOX_OK;
    }
    Mox_Obj *yieldtoObj = corPtr->yieldtoObj;
    if (yieldtoObj == nullptr) {
        return result;
    }
    corPtr->yieldtoObj = nullptr;
    int objc;
    Mox_Obj **objv;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, yieldtoObj, &objc, &objv));
    Namespace *nsPtr;
    if (MoxGetNamespaceFromObj(interp, objv[0], &nsPtr) != MOX_OK || nsPtr == nullptr) {
        Mox_Panic("yieldto failed to find the proper namespace");
    }
    // The list is now owned by this callback instead of the coroutine, as the command may resume
    // the same coroutine and let it store another yieldto.
    Mox_NRAddCallback(interp, YieldtoCleanup, yieldtoObj, nullptr, nullptr, nullptr);
    // The words run with the caller's frames, but the command name is looked up in the namespace
    // where yieldto was called. That name is element 0 of the list; in {::ns foo a} the two words
    // after it are evaluated.
    iPtr->lookupNamespace = nsPtr;
    return MoxNREvalObjv(interp, objc - 1, objv + 1, 0, nullptr);
}

// Switches into a coroutine that is not running, or out of the running one.
static int CoroutineActivateCallback(void *data[], Mox_Interp *interp, int result)
{
    auto *corPtr = static_cast<CoroutineData *>(data[0]);
    intptr_t kind = reinterpret_cast<intptr_t>(data[1]);
    Interp *iPtr = interp;
    if (corPtr->stackLevel == 0) {
        // Queued while the caller's environment is still current, so it lands on the caller's
        // callback stack. It waits there until the coroutine yields or finishes and the trampoline
        // goes back to that stack.
        Mox_NRAddCallback(interp, CoroutineCallerCallback, corPtr, nullptr, nullptr, nullptr);
        corPtr->stackLevel = iPtr->trampolineDepth;
        SaveContext(iPtr, &corPtr->caller);
        corPtr->callerExecEnv = iPtr->execEnv;
        RestoreContext(iPtr, &corPtr->running);
        // auxNestingLevel changes meaning on each switch. With the caller at depth 3 and the
        // coroutine suspended at its own depth 2, resuming stores 3 and runs at 5. If it then
        // yields at 6, it stores 6 - 3 = 3 as its own depth and the caller is back at 3.
        int ownLevel = corPtr->auxNestingLevel;
        corPtr->auxNestingLevel = iPtr->nestingLevel;
        iPtr->nestingLevel += ownLevel;
        iPtr->execEnv = corPtr->execEnv;
        return corPtr->execEnv->rewind ? MOX_ERROR : result;
    }
    // A deeper trampoline means that a native function called from the coroutine started its own
    // evaluation. Its native stack frame can't be set aside, so the yield is refused, and a
    // pending yieldto is dropped so that a later plain yield does not run it.
    if (corPtr->stackLevel != iPtr->trampolineDepth) {
        if (corPtr->yieldtoObj != nullptr) {
            Mox_DecrRefCount(corPtr->yieldtoObj);
            corPtr->yieldtoObj = nullptr;
        }
        Mox_SetObjResult(interp, Mox_NewStringObj("cannot yield: C stack busy", -1));
        Mox_SetErrorCode(interp, "MOX", "COROUTINE", "CANT_YIELD", nullptr);
        return MOX_ERROR;
    }
    if (kind != COROUTINE_YIELD && kind != COROUTINE_YIELDTO) {
        Mox_Panic("Yield received an option which is not implemented");
    }
    corPtr->resumeArgs = static_cast<int>(kind);
    corPtr->stackLevel = 0;
    int callerLevel = corPtr->auxNestingLevel;
    corPtr->auxNestingLevel = iPtr->nestingLevel - callerLevel;
    iPtr->nestingLevel = callerLevel;
    // Only the environment and depth are switched here. The next callback from the caller's stack
    // is CoroutineCallerCallback, which swaps the frames.
    iPtr->execEnv = corPtr->callerExecEnv;
    return result;
}

// The bottom callback of a coroutine's environment: its command completed.
static int CoroutineExitCallback(void *data[], Mox_Interp *interp, int result)
{
    auto *corPtr = static_cast<CoroutineData *>(data[0]);
    Interp *iPtr = interp;
    Command *cmdPtr = corPtr->command;
    // Deleting the command can run traces, which may overwrite the result, so the coroutine's
    // outcome is set aside and put back afterwards.
    Mox_InterpState state = Mox_SaveInterpState(interp, result);
    // The command is going because the coroutine has ended, so DeleteCoroutine must not be called
    // for it. If a deletion caused this exit, the flag tested below prevents a second one.
    cmdPtr->deleteProc = nullptr;
    if (!(cmdPtr->flags & CMD_IS_DELETED)) {
        (void)Mox_DeleteCommandFromToken(interp, MoxTokenOf(cmdPtr));
    }
    MoxReleaseCommand(cmdPtr);
    corPtr->command = nullptr;
    result = Mox_RestoreInterpState(interp, state);
    ExecEnv *eePtr = corPtr->execEnv;
    // The null pointer marks the coroutine as finished, for CoroutineCallerCallback and for later
    // attempts to resume it. The interpreter is moved back to the caller's environment and
    // location table before the coroutine's own are freed, as it would otherwise hold pointers to
    // freed memory.
    corPtr->execEnv = nullptr;
    RestoreContext(iPtr, &corPtr->caller);
    iPtr->execEnv = corPtr->callerExecEnv;
    // Pairs with the decrement in MoxNRCoroutineObjCmd after the command was pushed.
    iPtr->nestingLevel++;
    corPtr->stackLevel = 0;
    eePtr->coroutine = nullptr;
    MoxDeleteExecEnv(eePtr);
    Mox_DeleteHashTable(corPtr->argLocations);
    Mox_Free(corPtr->argLocations);
    corPtr->argLocations = nullptr;
    return result;
}

// The delete procedure of a coroutine command. A suspended coroutine is
// rewound at once: every evaluation step in it fails without a message, so
// its pending callbacks (unset traces, cleanups) run and it finishes. A
// running one is rewound when it next yields. May run scripts.
static void DeleteCoroutine(void *clientData)
{
    auto *corPtr = static_cast<CoroutineData *>(clientData);
    if (corPtr->stackLevel != 0 || corPtr->execEnv == nullptr) {
        return;
    }
    Mox_Interp *interp = corPtr->execEnv->interp;
    // The rewind finishes the coroutine, which makes CoroutineCallerCallback give up the original
    // reference. This extra one keeps the record allocated until the release at the end.
    corPtr->refCount++;
    Mox_InterpState state = Mox_SaveInterpState(interp, MOX_OK);
    corPtr->execEnv->rewind = 1;
    // Marks the present top of the callback stack before the resume is queued. The run below stops
    // at this point, so it completes the rewind without running callbacks that belong to the code
    // which deleted the command.
    NRCallback *root = MoxTopCallback(interp);
    Mox_NRAddCallback(interp, CoroutineActivateCallback, corPtr, CoroIntToPtr(COROUTINE_RESUME), nullptr,
            nullptr);
    int code = MoxNRRunCallbacks(interp, MOX_OK, root);
    (void)code;                          // deletion has no outcome to report
    (void)Mox_RestoreInterpState(interp, state);
    ReleaseCoroutine(corPtr);
}

// Resuming from a native caller: the coroutine then runs inside that call.
static int CoroutineResumeObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNRInterpCoroutine, clientData, objc, objv);
}

static int CoroutineError(Mox_Interp *interp, Mox_Obj *messageObj, const char *word3, const char *word4)
{
    Mox_SetObjResult(interp, messageObj);
    Mox_SetErrorCode(interp, "MOX", word3, word4, nullptr);
    return MOX_ERROR;
}

// Null when the interpreter is in its main environment, that is, outside a coroutine.
// MoxNRCoroutineObjCmd sets the link and CoroutineExitCallback clears it.
static CoroutineData *CurrentCoroutine(Mox_Interp *interp)
{
    return static_cast<CoroutineData *>(interp->execEnv->coroutine);
}

// coroutine name cmd ?arg ...?
int MoxNRCoroutineObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Interp *iPtr = interp;
    if (objc < 3) {
        Mox_WrongNumArgs(interp, 1, objv, "name cmd ?arg ...?");
        return MOX_ERROR;
    }
    const char *fullName = Mox_GetString(objv[1]);
    Namespace *nsPtr, *altNsPtr, *cxtNsPtr;
    const char *simpleName;
    // No creation flag is passed, so a missing namespace is an error here, although the plain
    // command creation functions would make it.
    MoxGetNamespaceForQualName(interp, fullName, nullptr, 0, &nsPtr, &altNsPtr, &cxtNsPtr, &simpleName);
    if (nsPtr == nullptr) {
        return CoroutineError(interp, Mox_ObjPrintf("can't create procedure \"%s\": unknown namespace", fullName),
                "LOOKUP", "NAMESPACE");
    }
    if (simpleName == nullptr || *simpleName == '\0') {
        Mox_SetObjResult(interp, Mox_ObjPrintf("can't create procedure \"%s\": bad procedure name", fullName));
        Mox_SetErrorCode(interp, "MOX", "VALUE", "COMMAND", fullName, nullptr);
        return MOX_ERROR;
    }
    // Joining ::a and :b would give ::a:::b, in which the separator can no longer be told from the
    // name.
    if (nsPtr != iPtr->globalNamespace && simpleName[0] == ':') {
        Mox_SetObjResult(interp, Mox_ObjPrintf(
                "can't create procedure \"%s\" in non-global namespace with name starting with \":\"", simpleName));
        Mox_SetErrorCode(interp, "MOX", "VALUE", "COMMAND", simpleName, nullptr);
        return MOX_ERROR;
    }
    // Mox_NRCreateCommand puts unqualified names in the global namespace, so the resolved
    // namespace is spelled out. Otherwise a coroutine created inside ::a under a simple name would
    // end up in the global one.
    Mox_Obj *qualObj = Mox_NewStringObj(nsPtr->fullName, -1);
    Mox_IncrRefCount(qualObj);
    if (nsPtr != iPtr->globalNamespace) {
        Mox_AppendToObj(qualObj, "::", 2);
    }
    Mox_AppendToObj(qualObj, simpleName, -1);

    auto *corPtr = static_cast<CoroutineData *>(Mox_Alloc(sizeof(CoroutineData)));
    memset(corPtr, 0, sizeof(CoroutineData));
    Mox_Command token = Mox_NRCreateCommand(interp, Mox_GetString(qualObj), CoroutineResumeObjCmd,
            MoxNRInterpCoroutine, corPtr, DeleteCoroutine);
    Mox_DecrRefCount(qualObj);
    if (token == nullptr) {
        Mox_Free(corPtr);
        return CoroutineError(interp, Mox_ObjPrintf("can't create procedure \"%s\": unknown namespace", fullName),
                "LOOKUP", "NAMESPACE");
    }
    corPtr->command = MoxCommandOf(token);
    // The coroutine's own reference. It lets CoroutineCallerCallback read the flags of a command
    // that was deleted while the coroutine ran; CoroutineExitCallback gives it back.
    corPtr->command->refCount++;
    corPtr->refCount = 1;
    corPtr->argLocations = static_cast<Mox_HashTable *>(Mox_Alloc(sizeof(Mox_HashTable)));
    Mox_InitHashTable(corPtr->argLocations, MOX_ONE_WORD_KEYS);
    // A coroutine starts on the root frame, so it does not see its creator's local variables and
    // does not depend on a frame that may be popped while it is suspended.
    corPtr->running = {iPtr->rootFrame, iPtr->rootFrame, nullptr, corPtr->argLocations};
    corPtr->execEnv = MoxCreateExecEnv(interp, 200);
    corPtr->execEnv->coroutine = corPtr;

    // Push the command in the coroutine's own environment, as it will see it.
    Namespace *callerNsPtr = iPtr->varFrame->namespacePtr;
    SaveContext(iPtr, &corPtr->caller);
    corPtr->callerExecEnv = iPtr->execEnv;
    RestoreContext(iPtr, &corPtr->running);
    iPtr->execEnv = corPtr->execEnv;
    // Queued first in the empty environment, so it runs last, once the command and everything it
    // queued have completed.
    Mox_NRAddCallback(interp, CoroutineExitCallback, corPtr, nullptr, nullptr, nullptr);
    Mox_Obj *cmdObj = Mox_NewListObj(objc - 2, objv + 2);
    Mox_IncrRefCount(cmdObj);
    // The root frame would have the command name looked up from the global namespace; this makes
    // the look-up start in the creator's namespace.
    iPtr->lookupNamespace = callerNsPtr;
    int code = MoxNREvalObjEx(interp, cmdObj, 0, nullptr, INT_MIN);
    Mox_DecrRefCount(cmdObj);
    if (code == MOX_OK) {
        iPtr->nestingLevel--;            // the coroutine counts its own depth
    }
    SaveContext(iPtr, &corPtr->running);
    RestoreContext(iPtr, &corPtr->caller);
    iPtr->execEnv = corPtr->callerExecEnv;
    if (code != MOX_OK) {
        iPtr->lookupNamespace = nullptr;  // a limit refused the push: the coroutine finishes at once
    }
    // Nothing has run yet: the command is only queued in the coroutine's environment. This
    // callback goes on the creator's stack and starts the coroutine when the trampoline reaches
    // it, through the same path as a later resume.
    Mox_NRAddCallback(interp, CoroutineActivateCallback, corPtr, CoroIntToPtr(COROUTINE_RESUME), nullptr, nullptr);
    return code;
}

// The command of a coroutine: resumes it with the given value(s).
int MoxNRInterpCoroutine(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    auto *corPtr = static_cast<CoroutineData *>(clientData);
    if (corPtr->stackLevel != 0 || corPtr->execEnv == nullptr) {
        return CoroutineError(interp, Mox_ObjPrintf("coroutine \"%s\" is already running", Mox_GetString(objv[0])),
                "COROUTINE", "BUSY");
    }
    // The kind of the last yield decides the form: after yield at most one value, which becomes
    // the result of yield, and after yieldto any number, returned as a list. Resuming with a and b
    // after yieldto gives the list {a b}; after yield it is a usage error.
    switch (corPtr->resumeArgs) {
    case COROUTINE_YIELD:
        if (objc > 2) {
            Mox_WrongNumArgs(interp, 1, objv, "?arg?");
            return MOX_ERROR;
        }
        if (objc == 2) {
            Mox_SetObjResult(interp, objv[1]);
        }
        break;
    case COROUTINE_YIELDTO:
        if (objc > 1) {
            Mox_SetObjResult(interp, Mox_NewListObj(objc - 1, objv + 1));
        }
        break;
    default:
        return CoroutineError(interp, Mox_NewStringObj("wrong coro nargs; how did we get here? not implemented!", -1),
                "WRONGARGS", nullptr);
    }
    Mox_NRAddCallback(interp, CoroutineActivateCallback, corPtr, CoroIntToPtr(COROUTINE_RESUME), nullptr, nullptr);
    return MOX_OK;
}

// Queues the switch and returns; the coroutine is left when the trampoline runs the callback. The
// interpreter result at that time is the value that the resumer receives. A "C stack busy" failure
// therefore comes from the callback and not from this call.
int MoxCoroutineYield(Mox_Interp *interp)
{
    CoroutineData *corPtr = CurrentCoroutine(interp);
    if (corPtr == nullptr) {
        return CoroutineError(interp, Mox_NewStringObj("yield can only be called in a coroutine", -1), "COROUTINE",
                "ILLEGAL_YIELD");
    }
    Mox_NRAddCallback(interp, CoroutineActivateCallback, corPtr, CoroIntToPtr(COROUTINE_YIELD), nullptr, nullptr);
    return MOX_OK;
}

// yield ?returnValue?
int MoxNRYieldObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc > 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?returnValue?");
        return MOX_ERROR;
    }
    if (CurrentCoroutine(interp) != nullptr && objc == 2) {
        Mox_SetObjResult(interp, objv[1]);
    }
    return MoxCoroutineYield(interp);
}

// yieldto command ?arg ...?: the command runs in the resumer's context and
// its result is what the resumer receives.
int MoxNRYieldToObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "command ?arg ...?");
        return MOX_ERROR;
    }
    CoroutineData *corPtr = CurrentCoroutine(interp);
    if (corPtr == nullptr) {
        return CoroutineError(interp, Mox_NewStringObj("yieldto can only be called in a coroutine", -1), "COROUTINE",
                "ILLEGAL_YIELD");
    }
    // The list takes all the words, and then element 0, the word yieldto itself, is replaced by
    // the current namespace name. In ::ns, yieldto foo a becomes {::ns foo a}, the layout that
    // CoroutineCallerCallback expects.
    Mox_Obj *listObj = Mox_NewListObj(objc, objv);
    MoxCannotFail(MoxListObjSetElement(nullptr, listObj, 0,
            Mox_NewStringObj(interp->varFrame->namespacePtr->fullName, -1)));
    Mox_IncrRefCount(listObj);
    if (corPtr->yieldtoObj != nullptr) {
        Mox_DecrRefCount(corPtr->yieldtoObj);
    }
    corPtr->yieldtoObj = listObj;
    Mox_ResetResult(interp);
    Mox_NRAddCallback(interp, CoroutineActivateCallback, corPtr, CoroIntToPtr(COROUTINE_YIELDTO), nullptr, nullptr);
    return MOX_OK;
}

// Returns a new value without a reference, or null outside a coroutine and when the coroutine's
// command has been deleted while it is still running, since it then has no name to report.
Mox_Obj *MoxCoroutineName(Mox_Interp *interp)
{
    CoroutineData *corPtr = CurrentCoroutine(interp);
    if (corPtr == nullptr || corPtr->command == nullptr || (corPtr->command->flags & CMD_IS_DELETED)) {
        return nullptr;
    }
    Mox_Obj *nameObj = Mox_NewObj();
    Mox_GetCommandFullName(interp, MoxTokenOf(corPtr->command), nameObj);
    return nameObj;
}

// info coroutine
int MoxInfoCoroutineCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 1) {
        Mox_WrongNumArgs(interp, 1, objv, nullptr);
        return MOX_ERROR;
    }
    Mox_Obj *nameObj = MoxCoroutineName(interp);
    if (nameObj != nullptr) {
        Mox_SetObjResult(interp, nameObj);
    } else {
        Mox_ResetResult(interp);
    }
    return MOX_OK;
}

// Runs at the next resume, ahead of the callbacks already waiting in the coroutine. The value it
// was resumed with is not used as the outcome; the injected command's own outcome goes on to the
// code that yielded.
static int InjectedCallback(void *data[], Mox_Interp *interp, int result)
{
    (void)result;
    auto *listObj = static_cast<Mox_Obj *>(data[0]);
    Mox_NRAddCallback(interp, YieldtoCleanup, listObj, nullptr, nullptr, nullptr);
    return MoxNREvalObjEx(interp, listObj, 0, nullptr, INT_MIN);
}

// ::mox::unsupported::inject coroName cmd ?arg1 arg2 ...?
int MoxNRInjectObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 3) {
        Mox_WrongNumArgs(interp, 1, objv, "coroName cmd ?arg1 arg2 ...?");
        return MOX_ERROR;
    }
    Command *cmdPtr = MoxCommandOf(Mox_GetCommandFromObj(interp, objv[1]));
    // Coroutine commands are recognised by their nreProc, which also vouches for the type of the
    // client data cast below.
    if (cmdPtr == nullptr || cmdPtr->nreProc != MoxNRInterpCoroutine) {
        Mox_SetObjResult(interp, Mox_NewStringObj("can only inject a command into a coroutine", -1));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "COROUTINE", Mox_GetString(objv[1]), nullptr);
        return MOX_ERROR;
    }
    auto *corPtr = static_cast<CoroutineData *>(cmdPtr->objClientData);
    if (corPtr->stackLevel != 0 || corPtr->execEnv == nullptr) {
        return CoroutineError(interp, Mox_NewStringObj("can only inject a command into a suspended coroutine", -1),
                "COROUTINE", "ACTIVE");
    }
    Mox_Obj *listObj = Mox_NewListObj(objc - 2, objv + 2);
    Mox_IncrRefCount(listObj);
    ExecEnv *savedEnv = interp->execEnv;
    // Callbacks are added to the current environment, so the coroutine's is made current just for
    // this one call. Several injections before a resume stack up, and the latest runs first.
    interp->execEnv = corPtr->execEnv;
    Mox_NRAddCallback(interp, InjectedCallback, listObj, nullptr, nullptr, nullptr);
    interp->execEnv = savedEnv;
    Mox_ResetResult(interp);
    return MOX_OK;
}

static int InjectObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNRInjectObjCmd, clientData, objc, objv);
}

// Creates the namespace before the command in it. The command gets both a plain and an nreProc
// form, so calls from native code work as well.
static void InitCoroutineCommands(Interp *iPtr)
{
    if (MoxEnsureNamespace(iPtr, "::mox::unsupported") == nullptr
            || Mox_NRCreateCommand(iPtr, "::mox::unsupported::inject", InjectObjCmd, MoxNRInjectObjCmd, nullptr,
                    nullptr) == nullptr) {
        Mox_Panic("can't create ::mox::unsupported::inject");
    }
}
