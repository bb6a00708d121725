// moxInterp.cpp: child interpreters, aliases, hidden-command access, safe
// interpreters, resource limits and the interp command.
//
// Every interpreter has one InterpInfo (its childInfo): a parent half (its
// children by name, the aliases elsewhere that target it) and a child half
// (its parent, its command there, the aliases defined in it). An alias is
// owned by its command; a Target record in the target interpreter points
// back at it, so deleting either interpreter deletes the alias. A child's
// command in its parent owns the child: deleting the command deletes the
// child, and deleting the child deletes the command. Interpreters are held
// with Mox_Preserve across every call into them, since any call may delete
// them. A safe interpreter reaches nothing outside itself but through the
// aliases its parent gave it, and a failure coming back through one carries
// no more than its own script could have raised. Limits bind a subtree: the
// work of a child counts against its ancestors' limits, whatever its own
// are. Hiding itself lives in moxBasic.cpp, evaluation in moxEval.cpp.
#include "moxInt.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

struct Alias;

// One node of the doubly linked list that starts at Parent::targets of the interpreter an alias
// calls into. AliasCreate pushes it and AliasObjCmdDeleteProc unlinks and frees it. The command
// token and its interpreter are what InterpInfoDeleteProc needs to delete the alias when the
// target interpreter goes first.
struct Target {
    // The token belongs to slaveInterp, so the command has to be deleted there and not in the
    // interpreter whose list holds this node.
    Mox_Command slaveCmd;
    Interp *slaveInterp;
    Target *prev;
    Target *next;
};

// Variable-length record: objv is declared with one slot but has objc of them. objv[0] is the
// target command name and the rest are the prefix words put before a call's own arguments. The
// record holds a reference on token and on each objv word, dropped together in FreeAliasRecord.
struct Alias {
    Mox_Obj *token;                 // the alias name, also its aliasTable key
    Interp *targetInterp;
    Mox_Command slaveCmd;
    // Null until AliasCreate has entered the alias in aliasTable. The delete procedure tests it,
    // and targetEntry likewise, so a half-built alias can be deleted.
    Mox_HashEntry *aliasEntry;
    Target *targetEntry;
    int objc;                       // target name plus prefix words
    Mox_Obj *objv[1];
};

struct Parent {
    Mox_HashTable slaveTable;       // child name -> Child half of the child's InterpInfo
    Target *targets;
};

// The value stored in the parent's slaveTable is a pointer to this half, not to the interpreter
// itself, so a lookup reads slaveInterp through it and finds null for a child that is being torn
// down.
struct Child {
    Interp *masterInterp;
    // The child's own entry in the parent's slaveTable. Its hash key is the place the child's name
    // is read from when a path is built. Null for an interpreter without a parent and once the
    // child has been taken out of the table.
    Mox_HashEntry *slaveEntry;
    Interp *slaveInterp;            // null while the interpreter is torn down
    Mox_Command interpCmd;          // null once the command is gone
    Mox_HashTable aliasTable;       // token -> Alias
};

// Allocated by MoxInterpInit and freed by InterpInfoDeleteProc, which also sets childInfo to null.
// Code that can run late in a teardown therefore tests InfoOf for null first, as MasterOf and
// ForEachDescendant do.
struct InterpInfo {
    Parent master;
    Child slave;
};

// Set around the call of handlerProc, so a handler whose own work runs into the same limit again
// is passed over and not entered a second time.
constexpr int LIMIT_HANDLER_ACTIVE = 1;
// Set once the handler is out of its list. It makes a second removal do nothing and keeps a runner
// that still reaches the record from calling it.
constexpr int LIMIT_HANDLER_DELETED = 2;

}  // namespace

// Node of a per-type list in InterpLimits. After a removal during a run the two links have
// different jobs: next still leads a runner onwards, while prev chains the record into
// deadHandlers until it can be freed.
struct LimitHandler {
    int flags;
    Mox_LimitHandlerProc *handlerProc;
    void *clientData;
    Mox_LimitHandlerDeleteProc *deleteProc;
    LimitHandler *prev;
    LimitHandler *next;
};

namespace {

// The clientData of a LimitHandler in the limited interpreter, also indexed in the installer's
// callbacks table. The handler owns the record; the table only finds it again. Either interpreter
// can go first, so each side's teardown has to undo the link to the other.
struct ScriptLimitCallback {
    Interp *interp;                 // the installer; the script runs there
    Interp *limitedInterp;
    Mox_Obj *scriptObj;
    int type;
    Mox_HashEntry *entry;           // in the installer's callbacks table, or null
};

// Yields null after InterpInfoDeleteProc has run. LimitsOf likewise yields null after
// MoxFreeInterpLimits, and several functions below use that null as the sign of a torn-down
// interpreter.
inline InterpInfo *InfoOf(Interp *interp) { return static_cast<InterpInfo *>(interp->childInfo); }
inline InterpLimits *LimitsOf(Interp *interp) { return static_cast<InterpLimits *>(interp->limits); }

void SetError(Interp *interp, Mox_Obj *messageObj) { Mox_SetObjResult(interp, messageObj); }

// Each interpreter bounds its own nesting, but a call into another one starts
// that one's count afresh on the same native stack. A chain of calls across
// interpreters (children creating children, aliases bouncing between two)
// is therefore bounded per thread, by the recursion limit of the caller.
Mox_ThreadDataKey crossDepthKey;

// Counts the active crossings on this thread for as long as it is in scope. The destructor lowers
// the count even when the call was refused, so a caller just returns MOX_ERROR when isAllowed is
// false and the count stays balanced.
struct CrossCallGuard {
    int *depthPtr;
    bool isAllowed;
    explicit CrossCallGuard(Interp *interp)
        : depthPtr(static_cast<int *>(Mox_GetThreadData(&crossDepthKey, sizeof(int))))
    {
        // The count is raised before the comparison. With a maxNestingDepth of 1000 the 1000th
        // nested crossing still passes and the 1001st is refused with the error set in the calling
        // interpreter.
        isAllowed = ++*depthPtr <= interp->maxNestingDepth;
        if (!isAllowed) {
            SetError(interp, Mox_NewStringObj("too many nested evaluations (infinite loop?)", -1));
            Mox_SetErrorCode(interp, "MOX", "LIMIT", "STACK", nullptr);
        }
    }
    ~CrossCallGuard() { --*depthPtr; }
    CrossCallGuard(const CrossCallGuard &) = delete;
    CrossCallGuard &operator=(const CrossCallGuard &) = delete;
};

int AliasObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);
void WatchAncestors(Interp *interp);
void SetCommandLimit(Interp *interp, int64_t commandLimit);

}  // namespace

// Background errors belong to the event loop; until it is linked a failing
// limit callback has nowhere to report and bgerror is unavailable.
[[gnu::weak]] void MoxSetBgErrorHandler(Mox_Interp *interp, Mox_Obj *cmdPrefix);
[[gnu::weak]] Mox_Obj *MoxGetBgErrorHandler(Mox_Interp *interp);
// An undefined weak function has a null address, so callers compare the address with nullptr
// before they call. Without that test the call would jump to address zero.
extern "C" [[gnu::weak]] void Mox_BackgroundException(Mox_Interp *interp, int code);

// ---- paths ----------------------------------------------------------------------------------

namespace {

// The interpreter a path names, relative to interp; null with the error in
// interp when there is none.
Interp *GetInterp(Interp *interp, Mox_Obj *pathObj)
{
    int objc;
    Mox_Obj **objv;
    // A path that is not a well-formed list fails here, with the list parser's message left in
    // interp.
    if (Mox_ListObjGetElements(interp, pathObj, &objc, &objv) != MOX_OK) {
        return nullptr;
    }
    // The walk goes down one level for each word. An empty path runs no round and names interp
    // itself; for {a b} the first round finds a in interp's table and the second finds b in a's
    // table.
    Interp *searchInterp = interp;
    for (int i = 0; i < objc && searchInterp != nullptr; i++) {
        Mox_HashEntry *hPtr = Mox_FindHashEntry(&InfoOf(searchInterp)->master.slaveTable, Mox_GetString(objv[i]));
        // An unknown name and a child in teardown both give null, which ends the loop and is
        // reported as the same lookup error.
        searchInterp = hPtr != nullptr ? static_cast<Child *>(Mox_GetHashValue(hPtr))->slaveInterp : nullptr;
    }
    if (searchInterp == nullptr) {
        const char *path = Mox_GetString(pathObj);
        SetError(interp, Mox_ObjPrintf("could not find interpreter \"%s\"", path));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "INTERP", path, nullptr);
    }
    return searchInterp;
}

}  // namespace

// slaveName is read as a path list, so "a b" names the child b of the child a, and an empty string
// names interp. When nothing is found the result is null and the message stays in interp.
extern "C" Mox_Interp *Mox_GetSlave(Mox_Interp *interp, const char *slaveName)
{
    Mox_Obj *pathObj = Mox_NewStringObj(slaveName, -1);
    Mox_IncrRefCount(pathObj);
    Interp *slaveInterp = GetInterp(interp, pathObj);
    Mox_DecrRefCount(pathObj);
    return slaveInterp;
}

// Null for a null argument, for a root interpreter, and for a child whose command is already gone,
// because SlaveObjCmdDeleteProc clears masterInterp.
extern "C" Mox_Interp *Mox_GetMaster(Mox_Interp *interp)
{
    return interp != nullptr ? InfoOf(interp)->slave.masterInterp : nullptr;
}

// Climbs by recursion from slaveInterp until it meets askingInterp, clears the result there, and
// appends one name per level on the way back. For b inside a, asked from a's parent, the result
// grows from empty to "a" to "a b". When the climb ends without meeting askingInterp the return is
// MOX_ERROR and no message is written here, so callers supply their own.
extern "C" int Mox_GetInterpPath(Mox_Interp *askingInterp, Mox_Interp *slaveInterp)
{
    if (slaveInterp == nullptr) {
        return MOX_ERROR;
    }
    if (askingInterp == slaveInterp) {
        Mox_ResetResult(askingInterp);
        return MOX_OK;
    }
    InterpInfo *info = InfoOf(slaveInterp);
    // A missing parent means the top was reached; a missing entry means the child has been taken
    // out of its parent's table and has no name to report.
    if (info->slave.masterInterp == nullptr || info->slave.slaveEntry == nullptr
            || Mox_GetInterpPath(askingInterp, info->slave.masterInterp) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_Obj *pathObj = Mox_GetObjResult(askingInterp);
    // The list is extended in place, which is allowed only on an unshared object. A shared result
    // is copied first so that other holders do not see it change.
    if (Mox_IsShared(pathObj)) {
        pathObj = Mox_DuplicateObj(pathObj);
    }
    const char *name = static_cast<const char *>(Mox_GetHashKey(&InfoOf(info->slave.masterInterp)->master.slaveTable,
            info->slave.slaveEntry));
    MoxCannotFail(Mox_ListObjAppendElement(nullptr, pathObj, Mox_NewStringObj(name, -1)));
    Mox_SetObjResult(askingInterp, pathObj);
    return MOX_OK;
}

extern "C" int Mox_IsSafe(Mox_Interp *interp)
{
    return interp != nullptr && (interp->flags & SAFE_INTERP) ? 1 : 0;
}

// ---- aliases --------------------------------------------------------------------------------

namespace {

// Releases the references and the memory only. The hash entry and the Target node must already be
// unlinked, or never have been made, otherwise they would point at freed memory.
void FreeAliasRecord(Alias *alias)
{
    Mox_DecrRefCount(alias->token);
    for (int i = 0; i < alias->objc; i++) {
        Mox_DecrRefCount(alias->objv[i]);
    }
    Mox_Free(alias);
}

// Runs when the alias command is deleted, by whatever route: an explicit delete, the end of its
// own interpreter, or the end of the target interpreter. It is the one place that takes a
// registered alias apart, so other code deletes the command and leaves the record alone.
void AliasObjCmdDeleteProc(void *clientData)
{
    Alias *alias = static_cast<Alias *>(clientData);
    if (alias->aliasEntry != nullptr) {
        Mox_DeleteHashEntry(alias->aliasEntry);
    }
    Target *target = alias->targetEntry;
    if (target != nullptr) {
        // The list head lives in the target interpreter's InterpInfo. It still exists here because
        // InterpInfoDeleteProc deletes the remaining incoming aliases before it frees that record.
        Parent *parent = &InfoOf(alias->targetInterp)->master;
        if (target->prev != nullptr) {
            target->prev->next = target->next;
        } else {
            parent->targets = target->next;
        }
        if (target->next != nullptr) {
            target->next->prev = target->prev;
        }
        Mox_Free(target);
    }
    FreeAliasRecord(alias);
}

// Clears the rewrite record an alias set up in its interpreter.
int ClearRootRewrite(void *data[], Mox_Interp *interp, int result)
{
    (void)data;
    // Runs as an NR callback once the target command has finished and hands the result code
    // through unchanged. Left in place, the record would point at the words of a call that is
    // over.
    interp->ensembleRewrite = {nullptr, 0, 0};
    return result;
}

// Records, for "wrong # args" messages, that the alias replaced the first
// word with its target words. Returns whether this is the outermost rewrite.
bool NoteRewrite(Interp *targetInterp, Alias *alias, Mox_Obj *const objv[])
{
    EnsembleRewrite &rewrite = targetInterp->ensembleRewrite;
    // A null sourceObjs means no rewrite is in progress. An alias of three words (target plus two
    // prefix words) records one replaced and three inserted words. If its target is an alias of
    // two words, one inserted word gives way to two, and the count becomes 3 + 2 - 1 = 4.
    if (rewrite.sourceObjs == nullptr) {
        rewrite = {objv, 1, alias->objc};
        return true;
    }
    rewrite.numInsertedObjs += alias->objc - 1;
    return false;
}

// Moves the target's result and code to a safe caller with only what its
// own script could have raised: the message, the code and level, the error
// code. The target's error information, line and stack would show the
// caller the target's source and the arguments of its procedures.
void TransferToSafeCaller(Interp *targetInterp, int result, Interp *interp)
{
    static const char *const keptKeys[] = {"-code", "-level", "-errorcode"};
    // The options are taken before the target's result is reset further down, since the reset
    // would drop them. The list of keys is an allow-list: an option that is not named in it does
    // not reach the caller.
    Mox_Obj *optionsObj = Mox_GetReturnOptions(targetInterp, result);
    Mox_IncrRefCount(optionsObj);
    Mox_Obj *keptObj = Mox_NewDictObj();
    Mox_IncrRefCount(keptObj);
    for (const char *key : keptKeys) {
        Mox_Obj *keyObj = Mox_NewStringObj(key, -1);
        Mox_IncrRefCount(keyObj);
        Mox_Obj *valueObj = nullptr;
        if (Mox_DictObjGet(nullptr, optionsObj, keyObj, &valueObj) == MOX_OK && valueObj != nullptr) {
            MoxCannotFail(Mox_DictObjPut(nullptr, keptObj, keyObj, valueObj));
        }
        Mox_DecrRefCount(keyObj);
    }
    Mox_Obj *resultObj = Mox_GetObjResult(targetInterp);
    // Held across the reset on the next line, which would otherwise release the message before it
    // is handed to the caller.
    Mox_IncrRefCount(resultObj);
    Mox_ResetResult(targetInterp);
    (void)Mox_SetReturnOptions(interp, keptObj);
    // The error trace was left behind with the target, so the caller must not take this error as
    // one whose trace is already recorded.
    interp->flags &= ~ERR_ALREADY_LOGGED;
    Mox_SetObjResult(interp, resultObj);
    Mox_DecrRefCount(resultObj);
    Mox_DecrRefCount(keptObj);
    Mox_DecrRefCount(optionsObj);
}

// Calls the target command with the alias words in front of the call's own.
// May run scripts; may delete either interpreter.
int AliasObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Alias *alias = static_cast<Alias *>(clientData);
    Interp *targetInterp = alias->targetInterp;
    // Counts this call for the whole thread. Its destructor runs on each return below, after the
    // target has finished.
    CrossCallGuard guard(interp);
    if (!guard.isAllowed) {
        return MOX_ERROR;
    }
    // The command word of the call is replaced, hence the minus one. With an alias of 3 words and
    // a call of 4 the new call has 6: cmdv[0..2] come from the alias and cmdv[3..5] from
    // objv[1..3].
    int cmdc = alias->objc + objc - 1;
    // Calls of up to ten words use this array and avoid an allocation. The pointer comparison at
    // the end tells whether the heap was used.
    Mox_Obj *space[10];
    Mox_Obj **cmdv = cmdc <= 10 ? space
            : static_cast<Mox_Obj **>(Mox_Alloc(sizeof(Mox_Obj *) * static_cast<size_t>(cmdc)));
    for (int i = 0; i < alias->objc; i++) {
        cmdv[i] = alias->objv[i];
    }
    for (int i = 1; i < objc; i++) {
        cmdv[alias->objc + i - 1] = objv[i];
    }
    for (int i = 0; i < cmdc; i++) {
        Mox_IncrRefCount(cmdv[i]);  // the alias may be deleted while its target runs
    }
    // Drops whatever an earlier evaluation left in the target, so what is transferred afterwards
    // belongs to this call.
    Mox_ResetResult(targetInterp);
    Mox_Preserve(targetInterp);
    bool isRootRewrite = NoteRewrite(targetInterp, alias, objv);
    // The alias record may be freed during this call, for example when the target deletes the
    // alias. Nothing after it reads alias; the code uses the local copies and the references taken
    // above.
    int result = Mox_EvalObjv(targetInterp, cmdc, cmdv, MOX_EVAL_INVOKE);
    if (isRootRewrite) {
        targetInterp->ensembleRewrite = {nullptr, 0, 0};
    }
    if (targetInterp != interp) {
        // A plain success without return options carries nothing but its result and can be
        // transferred whole. An error, another code or a set of options goes through the filter
        // when the caller has the SAFE_INTERP flag.
        if (Mox_IsSafe(interp) && (result != MOX_OK || targetInterp->returnOptions != nullptr)) {
            TransferToSafeCaller(targetInterp, result, interp);
        } else {
            Mox_TransferResult(targetInterp, result, interp);
        }
    }
    // Comes after the transfer, because this may be the last hold on a target interpreter that was
    // deleted during the call.
    Mox_Release(targetInterp);
    for (int i = 0; i < cmdc; i++) {
        Mox_DecrRefCount(cmdv[i]);
    }
    if (cmdv != space) {
        Mox_Free(cmdv);
    }
    return result;
}

// The same-interpreter form: the target runs on the caller's NR stack.
int AliasNRCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Alias *alias = static_cast<Alias *>(clientData);
    // The list takes references on the alias words and the arguments, so the evaluation does not
    // depend on the alias record staying alive.
    Mox_Obj *listObj = Mox_NewListObj(alias->objc, alias->objv);
    for (int i = 1; i < objc; i++) {
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, objv[i]));
    }
    // The callback has to be queued before the evaluation, since NR callbacks run last in, first
    // out and this one must run after the target. An inner alias queues none, so the outermost
    // rewrite record survives until the whole chain is done.
    if (NoteRewrite(interp, alias, objv)) {
        Mox_NRAddCallback(interp, ClearRootRewrite, nullptr, nullptr, nullptr, nullptr);
    }
    return Mox_NREvalObj(interp, listObj, MOX_EVAL_INVOKE);
}

// Enough for any honest chain; a longer walk can only be a cycle that does
// not pass through the command being checked.
constexpr int maxAliasChain = 100000;

int AliasLoopError(Interp *interp, Interp *cmdInterp, Command *cmdPtr)
{
    SetError(interp, Mox_ObjPrintf("cannot define or rename alias \"%s\": would create a loop",
            Mox_GetCommandName(cmdInterp, MoxTokenOf(cmdPtr))));
    Mox_SetErrorCode(interp, "MOX", "OPERATION", "INTERP", "ALIASLOOP", nullptr);
    return MOX_ERROR;
}

}  // namespace

// Follows the chain of targets from cmd until it ends or returns to cmd. It compares command
// records, so cmd must already exist under its new name when this is called. Example: a points to
// b and b is now defined to point to a; the walk from b finds a, then b again, and reports the
// loop.
int MoxPreventAliasLoop(Mox_Interp *interp, Mox_Interp *cmdInterp, Mox_Command cmd)
{
    Command *cmdPtr = MoxCommandOf(cmd);
    // Both kinds of alias command are created with AliasObjCmd as their objProc, so this single
    // comparison recognises the same-interpreter form too.
    if (cmdPtr->objProc != AliasObjCmd) {
        return MOX_OK;
    }
    Alias *alias = static_cast<Alias *>(cmdPtr->objClientData);
    for (int step = 0; step < maxAliasChain; step++) {
        Interp *targetInterp = alias->targetInterp;
        if (targetInterp->flags & INTERP_DELETED) {
            SetError(interp, Mox_ObjPrintf("cannot define or rename alias \"%s\": interpreter deleted",
                    Mox_GetCommandName(cmdInterp, cmd)));
            return MOX_ERROR;
        }
        Command *nextPtr = MoxCommandOf(Mox_FindCommand(targetInterp, Mox_GetString(alias->objv[0]),
                Mox_GetGlobalNamespace(targetInterp), 0));
        // A target that does not exist ends the chain and is accepted, so an alias may be defined
        // before the command it calls. Such a call fails only when it is made.
        if (nextPtr == nullptr) {
            return MOX_OK;
        }
        if (nextPtr == cmdPtr) {
            return AliasLoopError(interp, cmdInterp, cmdPtr);
        }
        if (nextPtr->objProc != AliasObjCmd) {
            return MOX_OK;
        }
        alias = static_cast<Alias *>(nextPtr->objClientData);
    }
    // Reached when the step bound runs out. The walk has then gone round a cycle that lies further
    // along the chain, which is reported like one through cmd itself.
    return AliasLoopError(interp, cmdInterp, cmdPtr);
}

namespace {

// Creates the alias command nameObj in slaveInterp; errors and the token go
// to interp. The prefix words are referenced, not copied.
int AliasCreate(Interp *interp, Interp *slaveInterp, Interp *masterInterp, Mox_Obj *nameObj,
        Mox_Obj *targetNameObj, int objc, Mox_Obj *const objv[])
{
    // sizeof(Alias) already contains the slot for the target name, so only the prefix words are
    // added. Two prefix words give three slots.
    Alias *alias = static_cast<Alias *>(Mox_Alloc(sizeof(Alias) + sizeof(Mox_Obj *) * static_cast<size_t>(objc)));
    alias->token = nameObj;
    Mox_IncrRefCount(nameObj);
    alias->targetInterp = masterInterp;
    alias->aliasEntry = nullptr;
    alias->targetEntry = nullptr;
    alias->objc = objc + 1;
    alias->objv[0] = targetNameObj;
    Mox_IncrRefCount(targetNameObj);
    for (int i = 0; i < objc; i++) {
        alias->objv[i + 1] = objv[i];
        Mox_IncrRefCount(objv[i]);
    }
    // Both interpreters are held until done, as creating and deleting commands below may run
    // delete callbacks that reach them.
    Mox_Preserve(slaveInterp);
    Mox_Preserve(masterInterp);
    int result = MOX_ERROR;
    const char *name = Mox_GetString(nameObj);
    // Within one interpreter the alias also gets an NR procedure and runs its target without
    // deeper native recursion. Across interpreters only AliasObjCmd is registered, which counts
    // the crossing and moves the result between the two.
    Mox_Command cmd = slaveInterp == masterInterp
            ? Mox_NRCreateCommand(slaveInterp, name, AliasObjCmd, AliasNRCmd, alias, AliasObjCmdDeleteProc)
            : Mox_CreateObjCommand(slaveInterp, name, AliasObjCmd, alias, AliasObjCmdDeleteProc);
    alias->slaveCmd = cmd;
    if (cmd == nullptr) {
        SetError(interp, Mox_ObjPrintf("cannot define alias \"%s\": bad command name", name));
        FreeAliasRecord(alias);
        goto done;
    }
    // Checked after creation because the walk needs the command in place. A refused alias is
    // undone by hand below.
    if (MoxPreventAliasLoop(interp, slaveInterp, cmd) != MOX_OK) {
        Command *cmdPtr = MoxCommandOf(cmd);
        // Clearing the client data and the delete procedure keeps the deletion from running
        // AliasObjCmdDeleteProc. The record is then freed exactly once, by the explicit call after
        // it.
        cmdPtr->objClientData = nullptr;
        cmdPtr->deleteProc = nullptr;
        cmdPtr->deleteData = nullptr;
        (void)Mox_DeleteCommandFromToken(slaveInterp, cmd);
        FreeAliasRecord(alias);
        goto done;
    }
    {
        // The enclosing block keeps these initialised variables out of the way of the gotos above,
        // as C++ does not allow a jump past an initialisation into their scope.
        Mox_HashTable *aliasTable = &InfoOf(slaveInterp)->slave.aliasTable;
        int isNew;
        Mox_HashEntry *hPtr = Mox_CreateHashEntry(aliasTable, Mox_GetString(alias->token), &isNew);
        // The name can still be taken by an alias whose command was renamed, since that one keeps
        // its original token. The new alias gets "::" in front until its token is unused: foo
        // becomes ::foo, then ::::foo.
        while (!isNew) {
            Mox_Obj *newToken = Mox_NewStringObj("::", 2);
            Mox_AppendObjToObj(newToken, alias->token);
            Mox_DecrRefCount(alias->token);
            alias->token = newToken;
            Mox_IncrRefCount(newToken);
            hPtr = Mox_CreateHashEntry(aliasTable, Mox_GetString(newToken), &isNew);
        }
        alias->aliasEntry = hPtr;
        Mox_SetHashValue(hPtr, alias);
        Parent *parent = &InfoOf(masterInterp)->master;
        // Pushed at the head of the target interpreter's list, with prev null to mark the head.
        // The old head must learn its new neighbour before parent->targets changes.
        Target *target = static_cast<Target *>(Mox_Alloc(sizeof(Target)));
        *target = {cmd, slaveInterp, nullptr, parent->targets};
        if (parent->targets != nullptr) {
            parent->targets->prev = target;
        }
        parent->targets = target;
        alias->targetEntry = target;
        // The result is the token actually registered, which may differ from the requested name.
        // Scripts need this value to describe or delete the alias later.
        Mox_SetObjResult(interp, alias->token);
        result = MOX_OK;
    }
done:
    Mox_Release(masterInterp);
    Mox_Release(slaveInterp);
    return result;
}

// Looks up by token, not by the command's present name. An alias whose command was renamed is
// still found under the name it was created with.
Alias *FindAlias(Interp *interp, const char *name)
{
    Mox_HashEntry *hPtr = Mox_FindHashEntry(&InfoOf(interp)->slave.aliasTable, name);
    return hPtr != nullptr ? static_cast<Alias *>(Mox_GetHashValue(hPtr)) : nullptr;
}

int AliasNotFound(Interp *interp, const char *name)
{
    SetError(interp, Mox_ObjPrintf("alias \"%s\" not found", name));
    Mox_SetErrorCode(interp, "MOX", "LOOKUP", "ALIAS", name, nullptr);
    return MOX_ERROR;
}

// An unknown alias is not an error here: the return is MOX_OK and interp's result is left as it
// was. A known one gives the target name followed by its prefix words.
int AliasDescribe(Interp *interp, Interp *slaveInterp, Mox_Obj *nameObj)
{
    Alias *alias = FindAlias(slaveInterp, Mox_GetString(nameObj));
    if (alias != nullptr) {
        Mox_SetObjResult(interp, Mox_NewListObj(alias->objc, alias->objv));
    }
    return MOX_OK;
}

// Deletes the command through its stored token, which also works after a rename.
// AliasObjCmdDeleteProc then removes the table entry and the Target node and frees the record, so
// alias is invalid after the call.
int AliasDelete(Interp *interp, Interp *slaveInterp, Mox_Obj *nameObj)
{
    Alias *alias = FindAlias(slaveInterp, Mox_GetString(nameObj));
    if (alias == nullptr) {
        return AliasNotFound(interp, Mox_GetString(nameObj));
    }
    (void)Mox_DeleteCommandFromToken(slaveInterp, alias->slaveCmd);
    return MOX_OK;
}

// Returns tokens in hash order, so the names may differ from the commands' present names and come
// in no useful order.
int AliasList(Interp *interp, Interp *slaveInterp)
{
    Mox_Obj *listObj = Mox_NewListObj(0, nullptr);
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&InfoOf(slaveInterp)->slave.aliasTable, &search);
            hPtr != nullptr; hPtr = Mox_NextHashEntry(&search)) {
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj,
                static_cast<Alias *>(Mox_GetHashValue(hPtr))->token));
    }
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}

}  // namespace

// Errors and the new token go to slaveInterp, the interpreter that gets the command. The temporary
// references on the two names are dropped afterwards, because a created alias holds its own.
extern "C" int Mox_CreateAliasObj(Mox_Interp *slaveInterp, const char *slaveCmd, Mox_Interp *targetInterp,
        const char *targetCmd, int objc, Mox_Obj *const objv[])
{
    Mox_Obj *nameObj = Mox_NewStringObj(slaveCmd, -1);
    Mox_Obj *targetObj = Mox_NewStringObj(targetCmd, -1);
    Mox_IncrRefCount(nameObj);
    Mox_IncrRefCount(targetObj);
    int result = AliasCreate(slaveInterp, slaveInterp, targetInterp, nameObj, targetObj, objc, objv);
    Mox_DecrRefCount(nameObj);
    Mox_DecrRefCount(targetObj);
    return result;
}

extern "C" int Mox_CreateAlias(Mox_Interp *slaveInterp, const char *slaveCmd, Mox_Interp *targetInterp,
        const char *targetCmd, int argc, const char *const *argv)
{
    // One slot more than needed keeps the size above zero when argc is 0.
    Mox_Obj **objv = static_cast<Mox_Obj **>(Mox_Alloc(sizeof(Mox_Obj *) * static_cast<size_t>(argc + 1)));
    for (int i = 0; i < argc; i++) {
        objv[i] = Mox_NewStringObj(argv[i], -1);
        Mox_IncrRefCount(objv[i]);
    }
    int result = Mox_CreateAliasObj(slaveInterp, slaveCmd, targetInterp, targetCmd, argc, objv);
    // The alias has taken its own references on the words by now. On failure these are the last
    // ones and the words are freed here.
    for (int i = 0; i < argc; i++) {
        Mox_DecrRefCount(objv[i]);
    }
    Mox_Free(objv);
    return result;
}

// Each output pointer may be null when the caller does not want that value. The string and the
// word array belong to the alias record and become invalid when the alias is deleted.
extern "C" int Mox_GetAliasObj(Mox_Interp *interp, const char *aliasName, Mox_Interp **targetInterpPtr,
        const char **targetCmdPtr, int *objcPtr, Mox_Obj ***objvPtr)
{
    Alias *alias = FindAlias(interp, aliasName);
    if (alias == nullptr) {
        return AliasNotFound(interp, aliasName);
    }
    if (targetInterpPtr != nullptr) {
        *targetInterpPtr = alias->targetInterp;
    }
    if (targetCmdPtr != nullptr) {
        *targetCmdPtr = Mox_GetString(alias->objv[0]);
    }
    if (objcPtr != nullptr) {
        *objcPtr = alias->objc - 1;
    }
    if (objvPtr != nullptr) {
        *objvPtr = alias->objv + 1;
    }
    return MOX_OK;
}

// Unlike the object form, this allocates a null-terminated array for the prefix words, which
// becomes the caller's. The strings in it still belong to the alias and last only as long as it
// does.
extern "C" int Mox_GetAlias(Mox_Interp *interp, const char *aliasName, Mox_Interp **targetInterpPtr,
        const char **targetCmdPtr, int *argcPtr, const char ***argvPtr)
{
    Alias *alias = FindAlias(interp, aliasName);
    if (alias == nullptr) {
        return AliasNotFound(interp, aliasName);
    }
    int prefixCount = alias->objc - 1;
    if (targetInterpPtr != nullptr) {
        *targetInterpPtr = alias->targetInterp;
    }
    if (targetCmdPtr != nullptr) {
        *targetCmdPtr = Mox_GetString(alias->objv[0]);
    }
    if (argcPtr != nullptr) {
        *argcPtr = prefixCount;
    }
    if (argvPtr != nullptr) {
        const char **argv = static_cast<const char **>(
                Mox_Alloc(sizeof(const char *) * static_cast<size_t>(prefixCount + 1)));
        for (int i = 0; i < prefixCount; i++) {
            argv[i] = Mox_GetString(alias->objv[i + 1]);
        }
        argv[prefixCount] = nullptr;
        *argvPtr = argv;
    }
    return MOX_OK;
}

// ---- children -------------------------------------------------------------------------------

namespace {

int NRSlaveCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);

// The entry for callers that do not use the NR path. It hands over to NRSlaveCmd, so both entries
// share one implementation.
int SlaveObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Interp *slaveInterp = static_cast<Interp *>(clientData);
    if (slaveInterp == nullptr) {
        Mox_Panic("SlaveObjCmd: interpreter has been deleted");
    }
    return Mox_NRCallObjProc(interp, NRSlaveCmd, clientData, objc, objv);
}

// The child's command is gone: forget the child and delete it, unless it is
// the child's own teardown that deleted the command.
void SlaveObjCmdDeleteProc(void *clientData)
{
    // Serves two directions. If the command was deleted first, child->slaveInterp is still set and
    // the interpreter is deleted from here. If the interpreter's teardown deleted the command,
    // InterpInfoDeleteProc has cleared that field and the deletion is not repeated.
    Interp *slaveInterp = static_cast<Interp *>(clientData);
    Child *child = &InfoOf(slaveInterp)->slave;
    if (child->slaveEntry != nullptr) {
        Mox_DeleteHashEntry(child->slaveEntry);
        child->slaveEntry = nullptr;
    }
    // Cleared before Mox_DeleteInterp, so the teardown it may start finds no command left to
    // delete and no parent to reach for.
    child->interpCmd = nullptr;
    child->masterInterp = nullptr;
    if (child->slaveInterp != nullptr) {
        Mox_DeleteInterp(slaveInterp);
    }
}

// Runs when the interpreter is torn down. The order is fixed: children must be gone, then aliases
// pointing here are deleted, then this child's command in its parent, and only then are the tables
// and the record freed. The panics mark the points where a later step would work on dangling
// records.
void InterpInfoDeleteProc(void *clientData, Mox_Interp *interp)
{
    InterpInfo *info = static_cast<InterpInfo *>(clientData);
    if (info->master.slaveTable.entryCount != 0) {
        Mox_Panic("InterpInfoDeleteProc: still exist commands");
    }
    Mox_DeleteHashTable(&info->master.slaveTable);
    // Deleting an alias command runs AliasObjCmdDeleteProc, which moves the list head on. An
    // unchanged head means no progress was made, and the panic replaces an endless loop.
    while (info->master.targets != nullptr) {
        Target *target = info->master.targets;
        (void)Mox_DeleteCommandFromToken(target->slaveInterp, target->slaveCmd);
        if (info->master.targets == target) {
            Mox_Panic("InterpInfoDeleteProc: still exist aliases");
        }
    }
    if (info->slave.interpCmd != nullptr) {
        // Tells SlaveObjCmdDeleteProc that the interpreter is already going, so it unlinks the
        // child without deleting it again.
        info->slave.slaveInterp = nullptr;
        (void)Mox_DeleteCommandFromToken(info->slave.masterInterp, info->slave.interpCmd);
    }
    if (info->slave.aliasTable.entryCount != 0) {
        Mox_Panic("InterpInfoDeleteProc: still exist aliases");
    }
    Mox_DeleteHashTable(&info->slave.aliasTable);
    // From here on InfoOf yields null for this interpreter.
    interp->childInfo = nullptr;
    Mox_Free(info);
}

// The child gets copies of the parent's limits that the parent may change;
// it also keeps answering to the parent's own (and theirs), whatever the
// parent does to the copies.
void InheritLimitsFromMaster(Interp *slaveInterp, Interp *masterInterp)
{
    // Tests the parent's active mask by kind. The mask also holds the bit that says the parent
    // answers to ancestors of its own, so a grandchild is linked to a limit two levels up even
    // when its direct parent has none.
    InterpLimits *masterLimits = LimitsOf(masterInterp);
    if (masterLimits->active & MOX_LIMIT_COMMANDS) {
        Mox_LimitSetGranularity(slaveInterp, MOX_LIMIT_COMMANDS, masterLimits->cmdGranularity);
        // The parent's own count is not copied. The child starts with a budget of 0, which is over
        // as soon as it has counted one command, until the parent gives it a larger value.
        SetCommandLimit(slaveInterp, 0);
        Mox_LimitTypeSet(slaveInterp, MOX_LIMIT_COMMANDS);
    }
    if (masterLimits->active & MOX_LIMIT_TIME) {
        Mox_LimitSetGranularity(slaveInterp, MOX_LIMIT_TIME, masterLimits->timeGranularity);
        // The time limit is a moment, not a duration, so the child gets the same end point as its
        // parent.
        Mox_LimitSetTime(slaveInterp, &masterLimits->time);
        Mox_LimitTypeSet(slaveInterp, MOX_LIMIT_TIME);
    }
    if (masterLimits->active != 0) {
        WatchAncestors(slaveInterp);
    }
}

// Enters the name in the parent's table and makes the child with its
// command there; null with the error in interp.
Interp *NewChild(Interp *interp, Interp *masterInterp, const char *name)
{
    int isNew;
    // The entry is made before the interpreter, so a name already in use is refused without
    // creating anything.
    Mox_HashEntry *hPtr = Mox_CreateHashEntry(&InfoOf(masterInterp)->master.slaveTable, name, &isNew);
    if (!isNew) {
        SetError(interp, Mox_ObjPrintf("interpreter named \"%s\" already exists, cannot create", name));
        return nullptr;
    }
    Interp *slaveInterp = Mox_CreateInterp();
    Child *child = &InfoOf(slaveInterp)->slave;
    child->masterInterp = masterInterp;
    child->slaveEntry = hPtr;
    child->slaveInterp = slaveInterp;
    // The pointer stays valid as long as the child's InterpInfo. SlaveObjCmdDeleteProc removes the
    // entry before that record goes.
    Mox_SetHashValue(hPtr, child);
    child->interpCmd = Mox_NRCreateCommand(masterInterp, name, SlaveObjCmd, NRSlaveCmd, slaveInterp,
            SlaveObjCmdDeleteProc);
    // Without a command no delete procedure will undo the entry, so it is removed by hand. The
    // links are cleared before the child is deleted, so nothing in its teardown leads back to the
    // parent.
    if (child->interpCmd == nullptr) {
        SetError(interp, Mox_ObjPrintf("cannot create interpreter command \"%s\"", name));
        Mox_DeleteHashEntry(hPtr);
        child->slaveEntry = nullptr;
        child->masterInterp = nullptr;
        Mox_DeleteInterp(slaveInterp);
        return nullptr;
    }
    return slaveInterp;
}

// Makes a new child safe or runs the library start-up in it; on failure the
// child's error is in interp and the child is deleted. May run scripts.
int InitChild(Interp *interp, Interp *masterInterp, Interp *slaveInterp, int isSafe)
{
    (void)Mox_SetVar2(slaveInterp, "mox_interactive", nullptr, "0", MOX_GLOBAL_ONLY);
    // The child takes over the parent's nesting depth. CrossCallGuard reads the same field, so it
    // also bounds the chains of calls that start from the child.
    slaveInterp->maxNestingDepth = masterInterp->maxNestingDepth;
    int result = MOX_OK;
    Mox_Preserve(slaveInterp);
    // The limited form runs no library start-up. Its clock command becomes an alias to the
    // parent's clock, made after Mox_MakeSafe has hidden the child's own clock implementations.
    if (isSafe) {
        (void)Mox_MakeSafe(slaveInterp);
        InheritLimitsFromMaster(slaveInterp, masterInterp);
        result = Mox_CreateAlias(slaveInterp, "clock", masterInterp, "clock", 0, nullptr);
    } else {
        result = Mox_Init(slaveInterp) == MOX_ERROR ? MOX_ERROR : MOX_OK;
        // Limits are inherited only after the start-up script. A command budget of 0 would stop
        // the script at once, and work done before WatchAncestors is not charged to the ancestors.
        if (result == MOX_OK) {
            InheritLimitsFromMaster(slaveInterp, masterInterp);
        }
    }
    // A start-up script can delete the very interpreter it runs in. The second branch turns that
    // into an error, so the caller does not receive a dead child.
    if (result != MOX_OK) {
        Mox_TransferResult(slaveInterp, MOX_ERROR, interp);
    } else if (Mox_InterpDeleted(slaveInterp) || InfoOf(slaveInterp)->slave.interpCmd == nullptr) {
        SetError(interp, Mox_NewStringObj("interpreter deleted during its initialisation", -1));
        result = MOX_ERROR;
    }
    // Read again here because the script may have removed the command. Deleting it is enough to
    // delete the child, through SlaveObjCmdDeleteProc.
    Mox_Command interpCmd = InfoOf(slaveInterp)->slave.interpCmd;
    if (result != MOX_OK && interpCmd != nullptr) {
        (void)Mox_DeleteCommandFromToken(masterInterp, interpCmd);
    }
    Mox_Release(slaveInterp);
    return result;
}

// Names and creates the child of a path; null with the error in interp.
// May run scripts (the library start-up of a trusted child).
Interp *SlaveCreate(Interp *interp, Mox_Obj *pathObj, int isSafe)
{
    int objc;
    Mox_Obj **objv;
    if (Mox_ListObjGetElements(interp, pathObj, &objc, &objv) != MOX_OK) {
        return nullptr;
    }
    Interp *masterInterp = interp;
    // All words but the last name the parent, which must exist already; the last word names the
    // new child. For {a b c} the child c is created in b, which is found in a.
    if (objc > 1) {
        Mox_Obj *parentObj = Mox_NewListObj(objc - 1, objv);
        Mox_IncrRefCount(parentObj);
        masterInterp = GetInterp(interp, parentObj);
        Mox_DecrRefCount(parentObj);
        if (masterInterp == nullptr) {
            return nullptr;
        }
    }
    // An empty path has no last word, so the path object itself supplies the name, which is then
    // the empty string.
    Mox_Obj *nameObj = objc > 0 ? objv[objc - 1] : pathObj;
    // The name may be an element owned by the path's list. The reference keeps it valid while
    // NewChild uses its string.
    Mox_IncrRefCount(nameObj);
    Interp *slaveInterp = NewChild(interp, masterInterp, Mox_GetString(nameObj));
    Mox_DecrRefCount(nameObj);
    if (slaveInterp == nullptr) {
        return nullptr;
    }
    // A parent with the SAFE_INTERP flag passes it on whatever the caller asked for, so the
    // restriction cannot be shed by creating a child.
    isSafe |= Mox_IsSafe(masterInterp);
    return InitChild(interp, masterInterp, slaveInterp, isSafe) == MOX_OK ? slaveInterp : nullptr;
}

}  // namespace

// slaveName is a path list like that of the interp command, so it can name a deeper child whose
// parents exist. Returns null with the error in interp on failure.
extern "C" Mox_Interp *Mox_CreateSlave(Mox_Interp *interp, const char *slaveName, int isSafe)
{
    Mox_Obj *pathObj = Mox_NewStringObj(slaveName, -1);
    Mox_IncrRefCount(pathObj);
    Interp *slaveInterp = SlaveCreate(interp, pathObj, isSafe);
    Mox_DecrRefCount(pathObj);
    return slaveInterp;
}

void MoxInterpInit(Mox_Interp *interp)
{
    // Comes first, so the limits record exists before other parts of the interpreter can look for
    // it.
    MoxInitLimitSupport(interp);
    InterpInfo *info = static_cast<InterpInfo *>(Mox_Alloc(sizeof(InterpInfo)));
    Mox_InitHashTable(&info->master.slaveTable, MOX_STRING_KEYS);
    info->master.targets = nullptr;
    // The interpreter starts as its own slaveInterp without parent, entry or command, which is the
    // state of a root; NewChild fills in the rest. The alias table is initialised after this
    // assignment, because the assignment overwrites it.
    info->slave = {nullptr, nullptr, interp, nullptr, {}};
    Mox_InitHashTable(&info->slave.aliasTable, MOX_STRING_KEYS);
    interp->childInfo = info;
    (void)Mox_NRCreateCommand(interp, "interp", Mox_InterpObjCmd, nullptr, nullptr, nullptr);
    Mox_CallWhenDeleted(interp, InterpInfoDeleteProc, info);
}

// ---- operations on one child ----------------------------------------------------------------

namespace {

int UnsafeError(Interp *interp, const char *message)
{
    SetError(interp, Mox_NewStringObj(message, -1));
    Mox_SetErrorCode(interp, "MOX", "OPERATION", "INTERP", "UNSAFE", nullptr);
    return MOX_ERROR;
}

// Evaluates the words in the child and brings code, result and options back.
// May run scripts.
int SlaveEval(Interp *interp, Interp *slaveInterp, int objc, Mox_Obj *const objv[])
{
    // Counts the crossing in the caller and refuses the call when the thread's chain is too deep,
    // before anything in the child is touched.
    CrossCallGuard guard(interp);
    if (!guard.isAllowed) {
        return MOX_ERROR;
    }
    // With flags of 0 this resets a leftover cancellation in the child's descendants. It does not
    // touch the child itself.
    MoxSetSlaveCancelFlags(slaveInterp, 0, 0);
    Mox_Preserve(slaveInterp);
    Mox_AllowExceptions(slaveInterp);
    int result;
    // A single word is evaluated as the object it is, with its place in the caller's source if
    // that is known. Several words are joined into a new script, which has no such place.
    if (objc == 1) {
        // Line numbers of the script refer to the caller's source.
        CmdFrame *invoker = nullptr;
        int word = 0;
        if (!MoxArgumentGet(interp, objv[0], &invoker, &word)) {
            invoker = nullptr;
        }
        result = MoxEvalObjEx(slaveInterp, objv[0], 0, invoker, word);
    } else {
        Mox_Obj *scriptObj = Mox_ConcatObj(objc, objv);
        Mox_IncrRefCount(scriptObj);
        result = Mox_EvalObjEx(slaveInterp, scriptObj, 0);
        Mox_DecrRefCount(scriptObj);
    }
    // Moves code, result and options into the caller while the child is still held. The release
    // after it may free a child that its own script deleted.
    Mox_TransferResult(slaveInterp, result, interp);
    Mox_Release(slaveInterp);
    return result;
}

int SlaveExpose(Interp *interp, Interp *slaveInterp, int objc, Mox_Obj *const objv[])
{
    // The test is on the interpreter that asks, not on the one operated on. Otherwise a restricted
    // interpreter could bring hidden commands back into its own children.
    if (Mox_IsSafe(interp)) {
        return UnsafeError(interp, "permission denied: safe interpreter cannot expose commands");
    }
    // With one word the command is exposed under its hidden name; a second word gives it another
    // name.
    const char *name = Mox_GetString(objv[objc == 1 ? 0 : 1]);
    if (Mox_ExposeCommand(slaveInterp, Mox_GetString(objv[0]), name) != MOX_OK) {
        Mox_TransferResult(slaveInterp, MOX_ERROR, interp);
        return MOX_ERROR;
    }
    return MOX_OK;
}

int SlaveHide(Interp *interp, Interp *slaveInterp, int objc, Mox_Obj *const objv[])
{
    if (Mox_IsSafe(interp)) {
        return UnsafeError(interp, "permission denied: safe interpreter cannot hide commands");
    }
    // With one word the hidden token equals the command name.
    const char *token = Mox_GetString(objv[objc == 1 ? 0 : 1]);
    if (Mox_HideCommand(slaveInterp, Mox_GetString(objv[0]), token) != MOX_OK) {
        Mox_TransferResult(slaveInterp, MOX_ERROR, interp);
        return MOX_ERROR;
    }
    return MOX_OK;
}

int SlaveHidden(Interp *interp, Interp *slaveInterp)
{
    Mox_Obj *listObj = Mox_NewListObj(0, nullptr);
    // The table pointer is null when the interpreter has no hidden table, and the result is then
    // an empty list. Listing is open to any caller, as it reveals names only.
    if (slaveInterp->hiddenCommands != nullptr) {
        Mox_HashSearch search;
        for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(slaveInterp->hiddenCommands, &search); hPtr != nullptr;
                hPtr = Mox_NextHashEntry(&search)) {
            const char *token = static_cast<const char *>(Mox_GetHashKey(slaveInterp->hiddenCommands, hPtr));
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, Mox_NewStringObj(token, -1)));
        }
    }
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}

// Invokes a hidden command of the child, in namespace nsName when given.
// May run scripts.
int SlaveInvokeHidden(Interp *interp, Interp *slaveInterp, const char *nsName, int objc, Mox_Obj *const objv[])
{
    // The callers make the same test before they parse options. Having it here as well covers a
    // call that comes some other way.
    if (Mox_IsSafe(interp)) {
        return UnsafeError(interp, "not allowed to invoke hidden commands from safe interpreter");
    }
    CrossCallGuard guard(interp);
    if (!guard.isAllowed) {
        return MOX_ERROR;
    }
    Mox_Preserve(slaveInterp);
    Mox_AllowExceptions(slaveInterp);
    int result;
    if (nsName == nullptr) {
        result = MoxObjInvoke(slaveInterp, objc, objv, MOX_INVOKE_HIDDEN);
    } else {
        Namespace *nsPtr, *altNsPtr, *cxtNsPtr;
        const char *simpleName;
        // Asks for the namespace and lets it be created if it does not exist. On failure nsPtr is
        // null and the message is in the child, from where the transfer below brings it to the
        // caller.
        MoxGetNamespaceForQualName(slaveInterp, nsName, nullptr,
                MOX_GLOBAL_ONLY | MOX_LEAVE_ERR_MSG | MOX_FIND_ONLY_NS | MOX_CREATE_NS_IF_UNKNOWN, &nsPtr,
                &altNsPtr, &cxtNsPtr, &simpleName);
        if (nsPtr == nullptr) {
            result = MOX_ERROR;
        } else {
            CallFrame *framePtr = static_cast<CallFrame *>(Mox_Alloc(sizeof(CallFrame)));
            // The frame makes nsName the current namespace for the call. It is popped only if the
            // push succeeded, and its memory is freed in both cases.
            result = Mox_PushCallFrame(slaveInterp, framePtr, MoxPublicNamespace(nsPtr), 0);
            if (result == MOX_OK) {
                result = MoxObjInvoke(slaveInterp, objc, objv, MOX_INVOKE_HIDDEN);
                Mox_PopCallFrame(slaveInterp);
            }
            Mox_Free(framePtr);
        }
    }
    Mox_TransferResult(slaveInterp, result, interp);
    Mox_Release(slaveInterp);
    return result;
}

int SlaveMarkTrusted(Interp *interp, Interp *slaveInterp)
{
    if (Mox_IsSafe(interp)) {
        return UnsafeError(interp, "permission denied: safe interpreter cannot mark trusted");
    }
    // Clears the flag and nothing else. Commands that were hidden stay hidden and variables that
    // were unset stay unset; the caller has to expose what it wants back.
    slaveInterp->flags &= ~SAFE_INTERP;
    return MOX_OK;
}

int SlaveRecursionLimit(Interp *interp, Interp *slaveInterp, int objc, Mox_Obj *const objv[])
{
    if (objc == 0) {
        // Passing 0 asks for the current limit without changing it. Reading comes before the
        // permission test, so a restricted interpreter may look at the limit but not set it.
        Mox_SetObjResult(interp, Mox_NewIntObj(Mox_SetRecursionLimit(slaveInterp, 0)));
        return MOX_OK;
    }
    if (Mox_IsSafe(interp)) {
        return UnsafeError(interp, "permission denied: safe interpreters cannot change recursion limit");
    }
    int limit;
    if (Mox_GetIntFromObj(interp, objv[0], &limit) != MOX_OK) {
        return MOX_ERROR;
    }
    if (limit <= 0) {
        SetError(interp, Mox_NewStringObj("recursion limit must be > 0", -1));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "INTERP", "BADLIMIT", nullptr);
        return MOX_ERROR;
    }
    (void)Mox_SetRecursionLimit(slaveInterp, limit);
    // The new limit is already in force here. A caller at nesting level 50 that sets its own limit
    // to 20 is over it, and this error starts the way back up.
    if (interp == slaveInterp && interp->nestingLevel > limit) {
        SetError(interp, Mox_NewStringObj("falling back due to new recursion limit", -1));
        Mox_SetErrorCode(interp, "MOX", "RECURSION", nullptr);
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, objv[0]);
    return MOX_OK;
}

// objv holds the words after the path: ?-frame ?bool??.
int SlaveDebugCmd(Interp *interp, Interp *slaveInterp, int objc, Mox_Obj *const objv[])
{
    static const char *const debugOptions[] = {"-frame", nullptr};
    if (objc == 0) {
        Mox_Obj *words[2] = {Mox_NewStringObj("-frame", -1),
            Mox_NewBooleanObj((slaveInterp->flags & INTERP_DEBUG_FRAME) != 0)};
        Mox_SetObjResult(interp, Mox_NewListObj(2, words));
        return MOX_OK;
    }
    int option;
    if (Mox_GetIndexFromObj(interp, objv[0], debugOptions, "debug option", 0, &option) != MOX_OK) {
        return MOX_ERROR;
    }
    if (objc > 1) {
        int value;
        if (Mox_GetBooleanFromObj(interp, objv[1], &value) != MOX_OK) {
            return MOX_ERROR;
        }
        // A false value is accepted and changes nothing. The result reports the actual flag, so
        // the caller can see that it had no effect.
        if (value) {
            slaveInterp->flags |= INTERP_DEBUG_FRAME;  // the flag cannot be cleared again
        }
    }
    Mox_SetObjResult(interp, Mox_NewBooleanObj((slaveInterp->flags & INTERP_DEBUG_FRAME) != 0));
    return MOX_OK;
}

int SlaveBgerror(Interp *interp, Interp *slaveInterp, int objc, Mox_Obj *const objv[])
{
    // The prefix is checked before anything is set, so a malformed one leaves the old handler in
    // place. An empty list is refused as well, since it names no command.
    if (objc > 0) {
        int length;
        Mox_Obj **elements;
        if (Mox_ListObjGetElements(nullptr, objv[0], &length, &elements) != MOX_OK || length < 1) {
            SetError(interp, Mox_NewStringObj("cmdPrefix must be list of length >= 1", -1));
            Mox_SetErrorCode(interp, "MOX", "OPERATION", "INTERP", "BGERRORFORMAT", nullptr);
            return MOX_ERROR;
        }
    }
    // Both functions are weak; this tests that they are linked in before either is called.
    if (&MoxSetBgErrorHandler == nullptr || &MoxGetBgErrorHandler == nullptr) {
        SetError(interp, Mox_NewStringObj("background error handlers are not available", -1));
        return MOX_ERROR;
    }
    if (objc > 0) {
        MoxSetBgErrorHandler(slaveInterp, objv[0]);
    }
    Mox_SetObjResult(interp, MoxGetBgErrorHandler(slaveInterp));
    return MOX_OK;
}

}  // namespace

// ---- resource limits ------------------------------------------------------------------------

namespace {

// Returns the address of the list head, not the head, so the callers can insert and unlink at the
// front. An unknown type ends in a panic.
LimitHandler **HandlerList(InterpLimits *limits, int type)
{
    switch (type) {
    case MOX_LIMIT_COMMANDS:
        return &limits->cmdHandlers;
    case MOX_LIMIT_TIME:
        return &limits->timeHandlers;
    default:
        Mox_Panic("unknown type of resource limit");
    }
}

void FreeHandler(LimitHandler *handler)
{
    // The callback releases what clientData stands for before the record that holds it is freed.
    // For script callbacks it is DeleteScriptLimitCallback, which also removes the installer's
    // table entry.
    if (handler->deleteProc != nullptr) {
        handler->deleteProc(handler->clientData);
    }
    Mox_Free(handler);
}

// Leaves handler->next alone: a runner standing on the handler goes on from it.
void UnlinkHandler(LimitHandler **listPtr, LimitHandler *handler)
{
    if (handler->prev != nullptr) {
        handler->prev->next = handler->next;
    } else {
        *listPtr = handler->next;
    }
    if (handler->next != nullptr) {
        handler->next->prev = handler->prev;
    }
}

// While handlers run, a removed one is only unlinked: the runners may still
// stand on it or on a neighbour it points to.
void RemoveHandler(InterpLimits *limits, LimitHandler **listPtr, LimitHandler *handler)
{
    if (handler->flags & LIMIT_HANDLER_DELETED) {
        return;
    }
    handler->flags |= LIMIT_HANDLER_DELETED;
    UnlinkHandler(listPtr, handler);
    // The record keeps its next pointer, so a runner standing on it finds the rest of the list. If
    // that neighbour is removed as well, it too stays allocated and leads onwards. The prev link
    // is free for the dead list, as the record is already unlinked.
    if (limits->handlersRunning > 0) {
        handler->prev = limits->deadHandlers;
        limits->deadHandlers = handler;
        return;
    }
    FreeHandler(handler);
}

// May run scripts.
void RunLimitHandlers(InterpLimits *limits, LimitHandler *handler, Interp *interp)
{
    // A counter and not a flag, because a handler's script can start another run on the same
    // limits. Only the outermost run brings it back to zero and frees the dead handlers.
    limits->handlersRunning++;
    while (handler != nullptr) {
        // Skips a handler that is already running further up the stack and one that was removed
        // while an earlier handler ran.
        if (!(handler->flags & (LIMIT_HANDLER_ACTIVE | LIMIT_HANDLER_DELETED))) {
            handler->flags |= LIMIT_HANDLER_ACTIVE;
            handler->handlerProc(handler->clientData, interp);
            handler->flags &= ~LIMIT_HANDLER_ACTIVE;
        }
        // Read after the call, so removals made by the handler are taken into account. A handler
        // added meanwhile goes to the front of the list and is not reached by this run.
        handler = handler->next;
    }
    if (--limits->handlersRunning == 0) {
        while (limits->deadHandlers != nullptr) {
            LimitHandler *dead = limits->deadHandlers;
            limits->deadHandlers = dead->prev;
            FreeHandler(dead);
        }
    }
}

// A granularity of 10 is due at tickers 10, 20 and so on. Ticker 0 is due for every granularity,
// which MoxSleepWithinLimits uses to force a full check. The granularity must not be 0, as it is a
// divisor.
bool IsDue(int64_t ticker, int granularity) { return granularity == 1 || ticker % granularity == 0; }

bool TimeIsLater(const Mox_Time &a, const Mox_Time &b)
{
    return a.sec > b.sec || (a.sec == b.sec && a.usec > b.usec);
}

// All work done since the interpreter began: commands plus loop rounds that ran none.
// CheckAncestorLimits charges the growth of this number to the ancestors.
int64_t WorkOf(Interp *interp) { return interp->commandCount + LimitsOf(interp)->idleRounds; }

// The interpreter's own commandCount enters whole, while idle rounds count from idleBase and
// descendants' work from the last SetCommandLimit. Example: 120 commands, 7 idle rounds with a
// base of 5 and 30 descendant commands give 120 + 2 + 30 = 152.
int64_t CountedCommands(Interp *interp)
{
    InterpLimits *limits = LimitsOf(interp);
    return interp->commandCount + limits->idleRounds - limits->idleBase + limits->descendantCommands;
}

Interp *MasterOf(Interp *interp)
{
    InterpInfo *info = InfoOf(interp);
    return info != nullptr ? info->slave.masterInterp : nullptr;
}

// Calls fn on every live descendant of interp, children before theirs.
template <typename Fn>
void ForEachDescendant(Interp *interp, Fn fn)
{
    // Null during a late teardown, when there is nothing left to visit. fn must not create or
    // delete children, since the hash search stays open while it runs.
    InterpInfo *info = InfoOf(interp);
    if (info == nullptr) {
        return;
    }
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&info->master.slaveTable, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        Interp *child = static_cast<Child *>(Mox_GetHashValue(hPtr))->slaveInterp;
        if (child != nullptr && child->limits != nullptr) {
            fn(child);
            ForEachDescendant(child, fn);
        }
    }
}

// From now on the interpreter also answers to its ancestors' limits. Work
// done before is not theirs to count.
void WatchAncestors(Interp *interp)
{
    InterpLimits *limits = LimitsOf(interp);
    // An interpreter that is already watching keeps its creditedWork. Setting it anew would drop
    // work that has not been charged to the ancestors yet.
    if (!(limits->active & MOX_LIMIT_ANCESTORS)) {
        limits->active |= MOX_LIMIT_ANCESTORS;
        limits->creditedWork = WorkOf(interp);
    }
}

// interp's limit of this kind is no longer exceeded: neither are its
// descendants on its account (a still exceeded ancestor is found again at
// their next check).
void ClearInheritedExceeded(Interp *interp, int type)
{
    // The inherited bits sit eight places above the own bits of the same kind in one word, so this
    // leaves a descendant's own exceeded state alone.
    ForEachDescendant(interp, [type](Interp *descendant) { LimitsOf(descendant)->exceeded &= ~(type << 8); });
}

// Checks interp's own limits that are due by ticker, running the handlers
// of one that is over. Returns that kind, or 0. May run scripts; may delete
// the interpreter.
int CheckOwnLimits(Interp *interp, int64_t ticker)
{
    // The ticker may come from a descendant, when CheckAncestorLimits asks on its behalf. The
    // command limit is looked at first; the time limit is reached only if the command limit was
    // not due, not over, or was put right by a handler.
    InterpLimits *limits = LimitsOf(interp);
    if ((limits->active & MOX_LIMIT_COMMANDS) && IsDue(ticker, limits->cmdGranularity)
            && CountedCommands(interp) > limits->cmdCount) {
        // Marked before the handlers run, so they and the code they call see the interpreter as
        // over its limit.
        limits->exceeded |= MOX_LIMIT_COMMANDS;
        Mox_Preserve(interp);
        RunLimitHandlers(limits, limits->cmdHandlers, interp);
        // Read again because a handler may have deleted the interpreter, and its limits with it. A
        // null here counts as still exceeded.
        limits = LimitsOf(interp);
        int kind = 0;
        // A handler can end the excess in two ways. With 101 counted and a limit of 100, raising
        // the limit to 200 satisfies this test and clears the mark, also in the descendants.
        // Switching the limit off clears the mark itself, and kind stays 0 through the second
        // branch.
        if (limits != nullptr && CountedCommands(interp) <= limits->cmdCount) {
            limits->exceeded &= ~MOX_LIMIT_COMMANDS;
            ClearInheritedExceeded(interp, MOX_LIMIT_COMMANDS);
        } else if (limits == nullptr || (limits->exceeded & MOX_LIMIT_COMMANDS)) {
            kind = MOX_LIMIT_COMMANDS;
        }
        Mox_Release(interp);
        if (kind != 0 || limits == nullptr) {
            return kind;
        }
    }
    if ((limits->active & MOX_LIMIT_TIME) && IsDue(ticker, limits->timeGranularity)) {
        Mox_Time now;
        Mox_GetTime(&now);
        // The clock is read once. After the handlers the new limit is compared with this same
        // moment, so the time they took is not held against it.
        if (TimeIsLater(now, limits->time)) {
            limits->exceeded |= MOX_LIMIT_TIME;
            Mox_Preserve(interp);
            RunLimitHandlers(limits, limits->timeHandlers, interp);
            limits = LimitsOf(interp);
            int kind = 0;
            if (limits != nullptr && !TimeIsLater(now, limits->time)) {
                limits->exceeded &= ~MOX_LIMIT_TIME;
                ClearInheritedExceeded(interp, MOX_LIMIT_TIME);
            } else if (limits == nullptr || (limits->exceeded & MOX_LIMIT_TIME)) {
                kind = MOX_LIMIT_TIME;
            }
            Mox_Release(interp);
            return kind;
        }
    }
    return 0;
}

// Credits interp's work since the last check to its ancestors and checks
// their limits. Returns the kind of an ancestor's limit that is over, or 0.
// May run scripts.
int CheckAncestorLimits(Interp *interp, int64_t ticker)
{
    InterpLimits *limits = LimitsOf(interp);
    // The growth since the last credit is what the ancestors are charged. With 250 units of work
    // and 200 credited, 50 go to each command-limited ancestor. The new mark is stored before any
    // handler can run, so a nested check does not charge the same work twice.
    int64_t work = WorkOf(interp);
    int64_t delta = work - limits->creditedWork;
    limits->creditedWork = work;
    for (Interp *ancestor = MasterOf(interp); ancestor != nullptr;) {
        InterpLimits *ancestorLimits = LimitsOf(ancestor);
        if (ancestorLimits == nullptr || Mox_InterpDeleted(ancestor)) {
            break;
        }
        if (ancestorLimits->active & MOX_LIMIT_COMMANDS) {
            ancestorLimits->descendantCommands += delta;
        }
        Mox_Preserve(ancestor);
        // Each ancestor applies its own granularity to the ticker of the interpreter doing the
        // work, as its own ticker does not move while only its descendants run.
        int kind = (ancestorLimits->active & (MOX_LIMIT_COMMANDS | MOX_LIMIT_TIME)) != 0
                ? CheckOwnLimits(ancestor, ticker) : 0;
        // The next step up is read while the ancestor is held, because the release may free it. If
        // a handler deleted the ancestor, the walk ends here.
        Interp *next = Mox_InterpDeleted(ancestor) ? nullptr : MasterOf(ancestor);
        Mox_Release(ancestor);
        if (kind != 0) {
            // Every interpreter between them is stopped too, so none of them
            // catches the error on its way up.
            for (Interp *each = interp; each != nullptr && each != ancestor && each->limits != nullptr;
                    each = MasterOf(each)) {
                // Stored as inherited bits, so resetting an interpreter's own limit does not lift
                // a stop that comes from above. The ancestor itself is not marked here, as
                // CheckOwnLimits has set its own bit.
                LimitsOf(each)->exceeded |= kind << 8;
            }
            return kind;
        }
        ancestor = next;
    }
    return 0;
}

int LimitError(Interp *interp, int kind)
{
    bool isCommands = kind == MOX_LIMIT_COMMANDS;
    SetError(interp, Mox_NewStringObj(isCommands ? "command count limit exceeded" : "time limit exceeded", -1));
    Mox_SetErrorCode(interp, "MOX", "LIMIT", isCommands ? "COMMANDS" : "TIME", nullptr);
    return MOX_ERROR;
}

}  // namespace

void MoxInitLimitSupport(Mox_Interp *interp)
{
    InterpLimits *limits = static_cast<InterpLimits *>(Mox_Alloc(sizeof(InterpLimits)));
    // Zero bytes give an interpreter without active limits, handlers or counted work. The
    // granularities set next must be at least 1: commands are checked at every tick and the clock
    // is read at every tenth.
    memset(static_cast<void *>(limits), 0, sizeof(InterpLimits));
    limits->cmdGranularity = 1;
    limits->timeGranularity = 10;
    Mox_InitHashTable(&limits->callbacks, MOX_STRING_KEYS);
    interp->limits = limits;
}

// The cheap test made before Mox_LimitCheck: it advances the ticker and says whether any check is
// due. Mox_LimitCheck reads the ticker without moving it, so both judge the same value.
extern "C" int Mox_LimitReady(Mox_Interp *interp)
{
    InterpLimits *limits = LimitsOf(interp);
    if (limits == nullptr || limits->active == 0) {
        return 0;
    }
    int64_t ticker = ++limits->granularityTicker;
    if (limits->active & MOX_LIMIT_ANCESTORS) {
        return 1;                   // each ancestor's granularity is applied in the check
    }
    if ((limits->active & MOX_LIMIT_COMMANDS) && IsDue(ticker, limits->cmdGranularity)) {
        return 1;
    }
    return (limits->active & MOX_LIMIT_TIME) && IsDue(ticker, limits->timeGranularity) ? 1 : 0;
}

int MoxLimitExceededError(Mox_Interp *interp)
{
    // Covers both own and inherited marks. When both kinds are exceeded the command limit is the
    // one reported.
    int exceeded = LimitsOf(interp)->exceeded;
    return LimitError(interp, (exceeded & (MOX_LIMIT_COMMANDS | MOX_LIMIT_INHERITED_COMMANDS))
            ? MOX_LIMIT_COMMANDS : MOX_LIMIT_TIME);
}

// A loop whose body runs no command ("while 1 {}") never moves commandCount,
// so each such round counts as one command against the limit; otherwise a
// command limit could not stop it.
int MoxLimitPoll(Mox_Interp *interp)
{
    InterpLimits *limits = LimitsOf(interp);
    // An interpreter already over its limit fails again at once, so a script that catches the
    // error cannot go on looping.
    if (limits->exceeded != 0) {
        return MoxLimitExceededError(interp);
    }
    // An unchanged count since the last poll means the round ran no command. If commandCount is 40
    // at both polls, idleRounds grows by one; if it moved to 43, those three commands already
    // count by themselves.
    if (interp->commandCount == limits->lastPollCount) {
        limits->idleRounds++;
    }
    limits->lastPollCount = interp->commandCount;
    return Mox_LimitReady(interp) ? Mox_LimitCheck(interp) : MOX_OK;
}

// May run scripts (the limit handlers, also those of the ancestors).
extern "C" int Mox_LimitCheck(Mox_Interp *interp)
{
    InterpLimits *limits = LimitsOf(interp);
    // An interpreter in deletion is not stopped by limits, so its teardown can finish.
    if (limits == nullptr || (interp->flags & INTERP_DELETED)) {
        return MOX_OK;
    }
    int64_t ticker = limits->granularityTicker;
    int kind = CheckOwnLimits(interp, ticker);
    // The limits are fetched again since the handlers of the own check may have removed them.
    // Ancestors are asked only when the interpreter's own limits let it continue.
    if (kind == 0 && LimitsOf(interp) != nullptr && (LimitsOf(interp)->active & MOX_LIMIT_ANCESTORS)) {
        kind = CheckAncestorLimits(interp, ticker);
    }
    return kind == 0 ? MOX_OK : LimitError(interp, kind);
}

namespace {

// The earliest time limit of the interpreter and its ancestors; false when
// none is set.
bool EarliestDeadline(Interp *interp, Mox_Time *deadlinePtr)
{
    bool found = false;
    // The walk includes the ancestors because their moments stop this interpreter as well. It ends
    // at the first one whose limits have been freed.
    for (Interp *each = interp; each != nullptr && each->limits != nullptr; each = MasterOf(each)) {
        InterpLimits *limits = LimitsOf(each);
        if ((limits->active & MOX_LIMIT_TIME) && (!found || TimeIsLater(*deadlinePtr, limits->time))) {
            *deadlinePtr = limits->time;
            found = true;
        }
    }
    return found;
}

// b - a in microseconds, saturated.
int64_t MicrosecondsBetween(const Mox_Time &a, const Mox_Time &b)
{
    int64_t seconds;
    if (__builtin_sub_overflow(static_cast<int64_t>(b.sec), static_cast<int64_t>(a.sec), &seconds)
            || seconds > INT64_MAX / 1000000 - 1) {
        return INT64_MAX;
    }
    if (seconds < INT64_MIN / 1000000 + 1) {
        return INT64_MIN;
    }
    // The range tests above leave a whole second of room, so adding the microsecond difference
    // cannot overflow. From 10.9 s to 12.1 s: 2 seconds and 100000 - 900000 = -800000 give
    // 1200000.
    return seconds * 1000000 + (b.usec - a.usec);
}

}  // namespace

// No event loop runs meanwhile: the waiting itself checks the deadlines.
int MoxSleepWithinLimits(Mox_Interp *interp, int64_t ms)
{
    // The longest single sleep, half a second. It bounds how late a cancellation or an
    // asynchronous event is noticed while nothing else happens.
    constexpr int64_t maxSliceUs = 500000;
    Mox_Time now;
    Mox_GetTime(&now);
    Mox_Time end = now;
    int64_t endSeconds;
    // Saturates for huge waits. For 2500 ms from 100.7 s the sum is 102 s and 1200000
    // microseconds, which the carry below turns into 103.2 s.
    if (__builtin_add_overflow(static_cast<int64_t>(now.sec), ms / 1000, &endSeconds)) {
        endSeconds = INT64_MAX;
    }
    end.sec = static_cast<decltype(end.sec)>(endSeconds);
    end.usec += (ms % 1000) * 1000;
    if (end.usec >= 1000000 && end.sec < INT64_MAX) {
        end.sec++;
        end.usec -= 1000000;
    }
    for (;;) {
        // The checks come before the test for the end, so even a wait of 0 ms goes through one
        // round of them. Each failure leaves its error in interp.
        if (*interp->asyncReady && Mox_AsyncInvoke(interp, MOX_OK) != MOX_OK) {
            return MOX_ERROR;
        }
        if (Mox_Canceled(interp, MOX_LEAVE_ERR_MSG) == MOX_ERROR) {
            return MOX_ERROR;
        }
        if (MoxLimitsActive(interp)) {
            if (MoxLimitsExceeded(interp)) {
                return MoxLimitExceededError(interp);
            }
            LimitsOf(interp)->granularityTicker = 0;    // every kind is due
            if (Mox_LimitCheck(interp) != MOX_OK) {
                return MOX_ERROR;
            }
        }
        // Read again, as the checks above may have run scripts that took time.
        Mox_GetTime(&now);
        int64_t remainingUs = MicrosecondsBetween(now, end);
        if (remainingUs <= 0) {
            return MOX_OK;
        }
        int64_t sliceUs = remainingUs < maxSliceUs ? remainingUs : maxSliceUs;
        Mox_Time deadline{};
        if (EarliestDeadline(interp, &deadline)) {
            // The extra microseconds matter because a limit counts as over only when now is
            // strictly later. With a deadline 200000 microseconds away the slice is 200010, and
            // the next round finds the limit passed. At least 1 is slept, so a deadline already
            // passed gives no negative sleep.
            int64_t untilDeadlineUs = MicrosecondsBetween(now, deadline) + 10;  // wake just after it
            if (untilDeadlineUs < sliceUs) {
                sliceUs = untilDeadlineUs > 1 ? untilDeadlineUs : 1;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(sliceUs));
    }
}

extern "C" int Mox_LimitExceeded(Mox_Interp *interp) { return MoxLimitsExceeded(interp) ? 1 : 0; }

extern "C" void Mox_LimitAddHandler(Mox_Interp *interp, int type, Mox_LimitHandlerProc *handlerProc,
        void *clientData, Mox_LimitHandlerDeleteProc *deleteProc)
{
    if (interp->limits == nullptr) {        // torn down: the handler could never run
        if (deleteProc != nullptr && reinterpret_cast<uintptr_t>(deleteProc) != reinterpret_cast<uintptr_t>(MOX_DYNAMIC)) {
            deleteProc(clientData);
        }
        return;
    }
    LimitHandler **listPtr = HandlerList(LimitsOf(interp), type);
    // MOX_DYNAMIC is a marker value and not a callable function. It is replaced here by Mox_Free,
    // so FreeHandler can call deleteProc without a special case.
    if (reinterpret_cast<uintptr_t>(deleteProc) == reinterpret_cast<uintptr_t>(MOX_DYNAMIC)) {
        deleteProc = reinterpret_cast<Mox_LimitHandlerDeleteProc *>(Mox_Free);
    }
    // The new handler goes to the front, so the latest one added runs first. The handler owns
    // clientData from here on, through deleteProc.
    LimitHandler *handler = static_cast<LimitHandler *>(Mox_Alloc(sizeof(LimitHandler)));
    *handler = {0, handlerProc, clientData, deleteProc, nullptr, *listPtr};
    if (*listPtr != nullptr) {
        (*listPtr)->prev = handler;
    }
    *listPtr = handler;
}

// Removes the first handler that matches both the procedure and clientData; a pair that was added
// twice needs two calls. A pair that is not there is ignored.
extern "C" void Mox_LimitRemoveHandler(Mox_Interp *interp, int type, Mox_LimitHandlerProc *handlerProc,
        void *clientData)
{
    if (interp->limits == nullptr) {
        return;
    }
    LimitHandler **listPtr = HandlerList(LimitsOf(interp), type);
    for (LimitHandler *handler = *listPtr; handler != nullptr; handler = handler->next) {
        if (handler->handlerProc == handlerProc && handler->clientData == clientData) {
            RemoveHandler(LimitsOf(interp), listPtr, handler);
            return;
        }
    }
}

void MoxLimitRemoveAllHandlers(Mox_Interp *interp)
{
    InterpLimits *limits = LimitsOf(interp);
    // Takes the head each time, which RemoveHandler unlinks even when it defers the freeing. The
    // loop therefore ends also while handlers are running.
    while (limits->cmdHandlers != nullptr) {
        RemoveHandler(limits, &limits->cmdHandlers, limits->cmdHandlers);
    }
    while (limits->timeHandlers != nullptr) {
        RemoveHandler(limits, &limits->timeHandlers, limits->timeHandlers);
    }
    limits->timeEvent = nullptr;
}

extern "C" int Mox_LimitTypeEnabled(Mox_Interp *interp, int type) { return (LimitsOf(interp)->active & type) != 0; }
extern "C" int Mox_LimitTypeExceeded(Mox_Interp *interp, int type)
{
    return (LimitsOf(interp)->exceeded & type) != 0;
}
extern "C" void Mox_LimitTypeSet(Mox_Interp *interp, int type)
{
    // Callers can switch on only the two real kinds; the ancestor bit in the same word is managed
    // by WatchAncestors. The value should be in place before this call, as the next check uses
    // whatever is stored.
    type &= MOX_LIMIT_COMMANDS | MOX_LIMIT_TIME;
    LimitsOf(interp)->active |= type;
    if (type != 0) {
        // A limit here binds the whole subtree, so children created earlier start to report their
        // work now. Later ones are linked in InheritLimitsFromMaster.
        ForEachDescendant(interp, WatchAncestors);
    }
}

extern "C" void Mox_LimitTypeReset(Mox_Interp *interp, int type)
{
    // The stored count or moment is kept and merely stops being checked. Descendants that were
    // stopped on account of this limit may run again.
    type &= MOX_LIMIT_COMMANDS | MOX_LIMIT_TIME;
    LimitsOf(interp)->active &= ~type;
    LimitsOf(interp)->exceeded &= ~type;
    ClearInheritedExceeded(interp, type);
}

namespace {

// The budget counts from now: idle rounds and descendants' commands before
// this moment are not charged against it.
void SetCommandLimit(Interp *interp, int64_t commandLimit)
{
    InterpLimits *limits = LimitsOf(interp);
    limits->cmdCount = commandLimit;
    limits->exceeded &= ~MOX_LIMIT_COMMANDS;
    limits->idleBase = limits->idleRounds;
    limits->descendantCommands = 0;
    // Descendants stopped by the old budget are released; if the new one is exceeded too, their
    // next check finds that out.
    ClearInheritedExceeded(interp, MOX_LIMIT_COMMANDS);
}

}  // namespace

extern "C" void Mox_LimitSetCommands(Mox_Interp *interp, int commandLimit) { SetCommandLimit(interp, commandLimit); }

// The limit is 64-bit inside; a larger one reads as the largest int.
extern "C" int Mox_LimitGetCommands(Mox_Interp *interp)
{
    int64_t limit = LimitsOf(interp)->cmdCount;
    return limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
}

// No timer is scheduled: the event loop that would fire it while the
// interpreter only waits is not linked. The checks run from evaluation and
// from the waiting commands (MoxSleepWithinLimits).
extern "C" void Mox_LimitSetTime(Mox_Interp *interp, Mox_Time *timeLimitPtr)
{
    LimitsOf(interp)->time = *timeLimitPtr;
    // The mark belonged to the old moment. If the new one has passed already, the next due check
    // sets it again.
    LimitsOf(interp)->exceeded &= ~MOX_LIMIT_TIME;
    ClearInheritedExceeded(interp, MOX_LIMIT_TIME);
}

extern "C" void Mox_LimitGetTime(Mox_Interp *interp, Mox_Time *timeLimitPtr) { *timeLimitPtr = LimitsOf(interp)->time; }

extern "C" void Mox_LimitSetGranularity(Mox_Interp *interp, int type, int granularity)
{
    // Zero would make IsDue divide by zero, so a caller must validate the number first. The script
    // commands do so with an ordinary error.
    if (granularity < 1) {
        Mox_Panic("limit granularity must be positive");
    }
    InterpLimits *limits = LimitsOf(interp);
    switch (type) {
    case MOX_LIMIT_COMMANDS:
        limits->cmdGranularity = granularity;
        return;
    case MOX_LIMIT_TIME:
        limits->timeGranularity = granularity;
        return;
    default:
        Mox_Panic("unknown type of resource limit");
    }
}

extern "C" int Mox_LimitGetGranularity(Mox_Interp *interp, int type)
{
    switch (type) {
    case MOX_LIMIT_COMMANDS:
        return LimitsOf(interp)->cmdGranularity;
    case MOX_LIMIT_TIME:
        return LimitsOf(interp)->timeGranularity;
    default:
        Mox_Panic("unknown type of resource limit");
    }
}

// ---- script limit callbacks -------------------------------------------------------------------

namespace {

void CallbackKey(char *buffer, size_t size, Interp *limitedInterp, int type)
{
    // Joins the address of the limited interpreter and the limit type into one key, so an
    // installer has at most one script per interpreter and kind. The address must not outlive its
    // interpreter; the handler's delete procedure removes the entry in time.
    snprintf(buffer, size, "%p:%d", static_cast<void *>(limitedInterp), type);
}

// Runs in the limited interpreter's check; the script runs in its installer.
void CallScriptLimitCallback(void *clientData, Mox_Interp *interp)
{
    (void)interp;
    ScriptLimitCallback *callback = static_cast<ScriptLimitCallback *>(clientData);
    Interp *installer = callback->interp;
    // A handler can outlast the interpreter that installed it. The script then has nowhere to run
    // and the limit takes its normal course.
    if (Mox_InterpDeleted(installer)) {
        return;
    }
    Mox_Preserve(installer);
    Mox_Obj *scriptObj = callback->scriptObj;
    Mox_IncrRefCount(scriptObj);    // the script may replace its own callback
    int code = Mox_EvalObjEx(installer, scriptObj, MOX_EVAL_GLOBAL);
    Mox_DecrRefCount(scriptObj);
    // A failing script is reported in the installer, not in the limited interpreter, and only if
    // background errors are linked in. The callback record is no longer read at this point, since
    // the script may have replaced it.
    if (code != MOX_OK && !Mox_InterpDeleted(installer) && &Mox_BackgroundException != nullptr) {
        Mox_BackgroundException(installer, code);
    }
    Mox_Release(installer);
}

void DeleteScriptLimitCallback(void *clientData)
{
    ScriptLimitCallback *callback = static_cast<ScriptLimitCallback *>(clientData);
    Mox_DecrRefCount(callback->scriptObj);
    // A null entry means the caller has already taken the record out of the table. Otherwise the
    // limited interpreter is dropping its handler, and the installer's table must forget it.
    if (callback->entry != nullptr) {
        Mox_DeleteHashEntry(callback->entry);
    }
    Mox_Free(callback);
}

Mox_HashEntry *FindScriptCallback(Interp *interp, Interp *limitedInterp, int type)
{
    char key[64];
    CallbackKey(key, sizeof key, limitedInterp, type);
    return Mox_FindHashEntry(&LimitsOf(interp)->callbacks, key);
}

void SetScriptLimitCallback(Interp *interp, int type, Interp *limitedInterp, Mox_Obj *scriptObj)
{
    // The script would run in an interpreter that is itself over the limit. SlaveLimit refuses
    // this case with an error before it gets here.
    if (interp == limitedInterp) {
        Mox_Panic("installing limit callback to the limited interpreter");
    }
    Mox_HashEntry *hPtr = FindScriptCallback(interp, limitedInterp, type);
    if (hPtr != nullptr) {
        ScriptLimitCallback *old = static_cast<ScriptLimitCallback *>(Mox_GetHashValue(hPtr));
        // Detached before the removal, because the record may be freed much later if handlers are
        // running now. By then the same key can belong to the new callback, which the old record's
        // cleanup must not delete.
        old->entry = nullptr;
        Mox_DeleteHashEntry(hPtr);
        Mox_LimitRemoveHandler(limitedInterp, type, CallScriptLimitCallback, old);
    }
    if (scriptObj == nullptr) {
        return;
    }
    ScriptLimitCallback *callback = static_cast<ScriptLimitCallback *>(Mox_Alloc(sizeof(ScriptLimitCallback)));
    *callback = {interp, limitedInterp, scriptObj, type, nullptr};
    Mox_IncrRefCount(scriptObj);
    // Hands ownership of the record to the handler, which frees it through
    // DeleteScriptLimitCallback. The table entry is added afterwards; until then entry is null,
    // which the delete procedure accepts.
    Mox_LimitAddHandler(limitedInterp, type, CallScriptLimitCallback, callback, DeleteScriptLimitCallback);
    char key[64];
    CallbackKey(key, sizeof key, limitedInterp, type);
    int isNew;
    callback->entry = Mox_CreateHashEntry(&LimitsOf(interp)->callbacks, key, &isNew);
    Mox_SetHashValue(callback->entry, callback);
}

Mox_Obj *ScriptCallbackOf(Interp *interp, Interp *limitedInterp, int type)
{
    // Finds only what this installer has set. A callback put on the same interpreter by another
    // one is not visible here, and an empty object is returned instead.
    Mox_HashEntry *hPtr = FindScriptCallback(interp, limitedInterp, type);
    return hPtr != nullptr ? static_cast<ScriptLimitCallback *>(Mox_GetHashValue(hPtr))->scriptObj
            : Mox_NewObj();
}

}  // namespace

void MoxRemoveScriptLimitCallbacks(Mox_Interp *interp)
{
    InterpLimits *limits = LimitsOf(interp);
    Mox_HashSearch search;
    // Starts over from the first entry each round, since the body deletes the entry and a running
    // search would not survive that. The limited interpreter still has its handlers here, because
    // their removal would have taken the entry away.
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&limits->callbacks, &search); hPtr != nullptr;
            hPtr = Mox_FirstHashEntry(&limits->callbacks, &search)) {
        ScriptLimitCallback *callback = static_cast<ScriptLimitCallback *>(Mox_GetHashValue(hPtr));
        callback->entry = nullptr;
        Mox_DeleteHashEntry(hPtr);
        Mox_LimitRemoveHandler(callback->limitedInterp, callback->type, CallScriptLimitCallback, callback);
    }
}

void MoxFreeInterpLimits(Mox_Interp *interp)
{
    if (interp->limits == nullptr) {
        return;
    }
    // The order matters. Scripts this interpreter installed elsewhere go first, while its
    // callbacks table exists; then the handlers on itself, whose cleanup edits the installers'
    // tables; only then the table and the record. The null at the end makes a second call do
    // nothing.
    MoxRemoveScriptLimitCallbacks(interp);
    MoxLimitRemoveAllHandlers(interp);
    Mox_DeleteHashTable(&LimitsOf(interp)->callbacks);
    Mox_Free(interp->limits);
    interp->limits = nullptr;
}

// ---- the limit subcommand ---------------------------------------------------------------------

namespace {

int BadValue(Interp *interp, const char *message)
{
    SetError(interp, Mox_NewStringObj(message, -1));
    Mox_SetErrorCode(interp, "MOX", "OPERATION", "INTERP", "BADVALUE", nullptr);
    return MOX_ERROR;
}

int BadUsage(Interp *interp, const char *message)
{
    SetError(interp, Mox_NewStringObj(message, -1));
    Mox_SetErrorCode(interp, "MOX", "OPERATION", "INTERP", "BADUSAGE", nullptr);
    return MOX_ERROR;
}

// In the limit and alias commands an empty word stands for "reset", "remove" or "delete", so it is
// tested before a word is read as a number.
bool IsEmpty(Mox_Obj *objPtr)
{
    int length;
    (void)Mox_GetStringFromObj(objPtr, &length);
    return length == 0;
}

// Reads a non-negative integer option value, 64 bits wide: command counts
// and moments outgrow an int.
int GetCount(Interp *interp, Mox_Obj *objPtr, const char *message, int64_t *valuePtr)
{
    if (Mox_GetWideIntFromObj(interp, objPtr, valuePtr) != MOX_OK) {
        return MOX_ERROR;
    }
    // The value is already written when a negative number is refused, so callers use it only after
    // MOX_OK.
    return *valuePtr < 0 ? BadValue(interp, message) : MOX_OK;
}

// The order must match commandLimitOptions, because the index found in that array is used as the
// enum value.
enum { LIMIT_OPT_COMMAND, LIMIT_OPT_GRANULARITY, LIMIT_OPT_VALUE };
constexpr const char *commandLimitOptions[] = {"-command", "-granularity", "-value", nullptr};

Mox_Obj *CommandLimitOption(Interp *interp, Interp *slaveInterp, int option)
{
    switch (option) {
    case LIMIT_OPT_COMMAND:
        return ScriptCallbackOf(interp, slaveInterp, MOX_LIMIT_COMMANDS);
    case LIMIT_OPT_GRANULARITY:
        return Mox_NewIntObj(Mox_LimitGetGranularity(slaveInterp, MOX_LIMIT_COMMANDS));
    default:
        // A limit that is switched off reads as empty even though a count is still stored.
        return Mox_LimitTypeEnabled(slaveInterp, MOX_LIMIT_COMMANDS)
                ? Mox_NewWideIntObj(LimitsOf(slaveInterp)->cmdCount) : Mox_NewObj();
    }
}

// objv[0..consumed) are the words up to the limit type. May run no scripts.
int SlaveCommandLimitCmd(Interp *interp, Interp *slaveInterp, int consumed, int objc, Mox_Obj *const objv[])
{
    // Three forms by word count: none gives a dictionary of all options, one reads that option,
    // and pairs set them.
    if (objc == consumed) {
        Mox_Obj *dictObj = Mox_NewDictObj();
        for (int option = 0; commandLimitOptions[option] != nullptr; option++) {
            MoxCannotFail(Mox_DictObjPut(nullptr, dictObj, Mox_NewStringObj(commandLimitOptions[option], -1),
                    CommandLimitOption(interp, slaveInterp, option)));
        }
        Mox_SetObjResult(interp, dictObj);
        return MOX_OK;
    }
    int option;
    if (objc == consumed + 1) {
        if (Mox_GetIndexFromObj(interp, objv[consumed], commandLimitOptions, "option", 0, &option) != MOX_OK) {
            return MOX_ERROR;
        }
        Mox_SetObjResult(interp, CommandLimitOption(interp, slaveInterp, option));
        return MOX_OK;
    }
    if ((objc - consumed) & 1) {
        Mox_WrongNumArgs(interp, consumed, objv, "?-option value ...?");
        return MOX_ERROR;
    }
    // All pairs are read and checked before anything is applied, so an error in a later option
    // leaves the limits as they were. A repeated option takes its last value.
    Mox_Obj *scriptObj = nullptr, *granObj = nullptr, *valueObj = nullptr;
    int granularity = 0;
    int64_t limit = 0;
    for (int i = consumed; i < objc; i += 2) {
        if (Mox_GetIndexFromObj(interp, objv[i], commandLimitOptions, "option", 0, &option) != MOX_OK) {
            return MOX_ERROR;
        }
        Mox_Obj *argObj = objv[i + 1];
        switch (option) {
        case LIMIT_OPT_COMMAND:
            scriptObj = argObj;
            break;
        case LIMIT_OPT_GRANULARITY:
            granObj = argObj;
            if (Mox_GetIntFromObj(interp, argObj, &granularity) != MOX_OK) {
                return MOX_ERROR;
            }
            if (granularity < 1) {
                return BadValue(interp, "granularity must be at least 1");
            }
            break;
        default:
            valueObj = argObj;
            if (!IsEmpty(argObj) && GetCount(interp, argObj, "command limit value must be at least 0", &limit)
                    != MOX_OK) {
                return MOX_ERROR;
            }
            break;
        }
    }
    if (scriptObj != nullptr) {
        SetScriptLimitCallback(interp, MOX_LIMIT_COMMANDS, slaveInterp, IsEmpty(scriptObj) ? nullptr : scriptObj);
    }
    if (granObj != nullptr) {
        Mox_LimitSetGranularity(slaveInterp, MOX_LIMIT_COMMANDS, granularity);
    }
    if (valueObj != nullptr) {
        if (IsEmpty(valueObj)) {
            Mox_LimitTypeReset(slaveInterp, MOX_LIMIT_COMMANDS);
        } else {
            // The budget is set before the limit is switched on, so an old count is not checked in
            // between.
            SetCommandLimit(slaveInterp, limit);
            Mox_LimitTypeSet(slaveInterp, MOX_LIMIT_COMMANDS);
        }
    }
    Mox_ResetResult(interp);
    return MOX_OK;
}

// Same rule as for the command limit: the order must match timeLimitOptions.
enum { TIME_OPT_COMMAND, TIME_OPT_GRANULARITY, TIME_OPT_MILLISECONDS, TIME_OPT_SECONDS };
constexpr const char *timeLimitOptions[] = {"-command", "-granularity", "-milliseconds", "-seconds", nullptr};

Mox_Obj *TimeLimitOption(Interp *interp, Interp *slaveInterp, int option)
{
    bool isEnabled = Mox_LimitTypeEnabled(slaveInterp, MOX_LIMIT_TIME) != 0;
    switch (option) {
    case TIME_OPT_COMMAND:
        return ScriptCallbackOf(interp, slaveInterp, MOX_LIMIT_TIME);
    case TIME_OPT_GRANULARITY:
        return Mox_NewIntObj(Mox_LimitGetGranularity(slaveInterp, MOX_LIMIT_TIME));
    case TIME_OPT_MILLISECONDS:
        // Reports only the part within the second: a limit at 12.250000 s reads as 250 here and as
        // 12 under -seconds.
        return isEnabled ? Mox_NewWideIntObj(LimitsOf(slaveInterp)->time.usec / 1000) : Mox_NewObj();
    default:
        return isEnabled ? Mox_NewWideIntObj(LimitsOf(slaveInterp)->time.sec) : Mox_NewObj();
    }
}

// Three states per option matter: a null object means the option was not given, an empty one asks
// for a reset, and anything else is a value. granularity and milliseconds hold the parsed numbers.
struct TimeLimitRequest {
    Mox_Obj *scriptObj = nullptr;
    Mox_Obj *granObj = nullptr;
    Mox_Obj *msObj = nullptr;
    Mox_Obj *secObj = nullptr;
    int granularity = 0;
    Mox_Time moment{};
    int64_t milliseconds = -1;      // replaces the moment's microseconds when set
};

// Folds the milliseconds into the moment without overflow: a moment
// beyond the clock's range stays at its end, which never comes.
void NormaliseMoment(TimeLimitRequest *request)
{
    Mox_Time &moment = request->moment;
    // Given milliseconds replace the fraction and may exceed a second: seconds 100 with 2500 ms
    // gives a carry of 2 and 500000 microseconds, so 102.5 s. Without them the moment keeps the
    // fraction it had.
    int64_t carry = moment.usec / 1000000;
    moment.usec %= 1000000;
    if (request->milliseconds >= 0) {
        carry = request->milliseconds / 1000;
        moment.usec = static_cast<decltype(moment.usec)>((request->milliseconds % 1000) * 1000);
    }
    int64_t seconds;
    if (__builtin_add_overflow(static_cast<int64_t>(moment.sec), carry, &seconds)) {
        seconds = INT64_MAX;
        moment.usec = 999999;
    }
    moment.sec = static_cast<decltype(moment.sec)>(seconds);
}

int ReadTimeLimitOptions(Interp *interp, Interp *slaveInterp, int consumed, int objc, Mox_Obj *const objv[],
        TimeLimitRequest *request)
{
    // Starts from the stored limit, so giving only one of -seconds and -milliseconds keeps the
    // other part of the earlier moment.
    Mox_LimitGetTime(slaveInterp, &request->moment);
    for (int i = consumed; i < objc; i += 2) {
        int option;
        int64_t value;
        if (Mox_GetIndexFromObj(interp, objv[i], timeLimitOptions, "option", 0, &option) != MOX_OK) {
            return MOX_ERROR;
        }
        Mox_Obj *argObj = objv[i + 1];
        switch (option) {
        case TIME_OPT_COMMAND:
            request->scriptObj = argObj;
            break;
        case TIME_OPT_GRANULARITY:
            request->granObj = argObj;
            if (Mox_GetIntFromObj(interp, argObj, &request->granularity) != MOX_OK) {
                return MOX_ERROR;
            }
            if (request->granularity < 1) {
                return BadValue(interp, "granularity must be at least 1");
            }
            break;
        case TIME_OPT_MILLISECONDS:
            request->msObj = argObj;
            if (!IsEmpty(argObj)) {
                if (GetCount(interp, argObj, "milliseconds must be at least 0", &value) != MOX_OK) {
                    return MOX_ERROR;
                }
                request->milliseconds = value;
            }
            break;
        default:
            request->secObj = argObj;
            if (!IsEmpty(argObj)) {
                if (GetCount(interp, argObj, "seconds must be at least 0", &value) != MOX_OK) {
                    return MOX_ERROR;
                }
                request->moment.sec = static_cast<decltype(request->moment.sec)>(value);
            }
            break;
        }
    }
    return MOX_OK;
}

int SlaveTimeLimitCmd(Interp *interp, Interp *slaveInterp, int consumed, int objc, Mox_Obj *const objv[])
{
    if (objc == consumed) {
        Mox_Obj *dictObj = Mox_NewDictObj();
        for (int option = 0; timeLimitOptions[option] != nullptr; option++) {
            MoxCannotFail(Mox_DictObjPut(nullptr, dictObj, Mox_NewStringObj(timeLimitOptions[option], -1),
                    TimeLimitOption(interp, slaveInterp, option)));
        }
        Mox_SetObjResult(interp, dictObj);
        return MOX_OK;
    }
    if (objc == consumed + 1) {
        int option;
        if (Mox_GetIndexFromObj(interp, objv[consumed], timeLimitOptions, "option", 0, &option) != MOX_OK) {
            return MOX_ERROR;
        }
        Mox_SetObjResult(interp, TimeLimitOption(interp, slaveInterp, option));
        return MOX_OK;
    }
    if ((objc - consumed) & 1) {
        Mox_WrongNumArgs(interp, consumed, objv, "?-option value ...?");
        return MOX_ERROR;
    }
    TimeLimitRequest request;
    if (ReadTimeLimitOptions(interp, slaveInterp, consumed, objc, objv, &request) != MOX_OK) {
        return MOX_ERROR;
    }
    // The two parts may be given together only if both are values or both are empty. An empty
    // -milliseconds on its own is refused, while an empty -seconds on its own resets the limit.
    if (request.msObj != nullptr) {
        bool msEmpty = IsEmpty(request.msObj);
        if (request.secObj != nullptr) {
            bool secEmpty = IsEmpty(request.secObj);
            if (secEmpty && !msEmpty) {
                return BadUsage(interp, "may only set -milliseconds if -seconds is not also being reset");
            }
            if (!secEmpty && msEmpty) {
                return BadUsage(interp, "may only reset -milliseconds if -seconds is also being reset");
            }
        } else if (msEmpty) {
            return BadUsage(interp, "may only reset -milliseconds if -seconds is also being reset");
        }
    }
    if (request.msObj != nullptr || request.secObj != nullptr) {
        // Reaching this point with no value at all means a reset was asked for. Nothing has been
        // changed before this, so the refusals above leave the limit untouched.
        bool anySet = (request.msObj != nullptr && !IsEmpty(request.msObj))
                || (request.secObj != nullptr && !IsEmpty(request.secObj));
        if (!anySet) {
            Mox_LimitTypeReset(slaveInterp, MOX_LIMIT_TIME);
        } else {
            NormaliseMoment(&request);
            Mox_LimitSetTime(slaveInterp, &request.moment);
            Mox_LimitTypeSet(slaveInterp, MOX_LIMIT_TIME);
        }
    }
    if (request.scriptObj != nullptr) {
        SetScriptLimitCallback(interp, MOX_LIMIT_TIME, slaveInterp,
                IsEmpty(request.scriptObj) ? nullptr : request.scriptObj);
    }
    if (request.granObj != nullptr) {
        Mox_LimitSetGranularity(slaveInterp, MOX_LIMIT_TIME, request.granularity);
    }
    Mox_ResetResult(interp);
    return MOX_OK;
}

// objv[consumed - 1] is the limit type.
int SlaveLimit(Interp *interp, Interp *slaveInterp, int consumed, int objc, Mox_Obj *const objv[])
{
    static const char *const limitTypes[] = {"commands", "time", nullptr};
    int type;
    if (Mox_GetIndexFromObj(interp, objv[consumed - 1], limitTypes, "limit type", 0, &type) != MOX_OK) {
        return MOX_ERROR;
    }
    // An interpreter may not even read its own limits this way; setting them would let it lift
    // what its parent imposed. This also keeps SetScriptLimitCallback from its panic.
    if (interp == slaveInterp) {
        SetError(interp, Mox_NewStringObj("limits on current interpreter inaccessible", -1));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "INTERP", "SELF", nullptr);
        return MOX_ERROR;
    }
    if (slaveInterp->limits == nullptr) {  // in the last steps of its teardown
        SetError(interp, Mox_NewStringObj("attempt to call eval in deleted interpreter", -1));
        Mox_SetErrorCode(interp, "MOX", "IDELETE", "attempt to call eval in deleted interpreter", nullptr);
        return MOX_ERROR;
    }
    return type == 0 ? SlaveCommandLimitCmd(interp, slaveInterp, consumed, objc, objv)
            : SlaveTimeLimitCmd(interp, slaveInterp, consumed, objc, objv);
}

}  // namespace

// ---- the interp command -----------------------------------------------------------------------

namespace {

// Scans "?-namespace ns? ?-global? ?--?" from objv[first]; on success
// *cmdIndexPtr is the index of the hidden command's name.
int ParseInvokeHiddenOptions(Interp *interp, int first, int keep, int objc, Mox_Obj *const objv[],
        const char **nsNamePtr, int *cmdIndexPtr, const char *usage)
{
    static const char *const hiddenOptions[] = {"-global", "-namespace", "--", nullptr};
    enum { OPT_GLOBAL, OPT_NAMESPACE, OPT_LAST };
    *nsNamePtr = nullptr;
    int i = first;
    for (; i < objc; i++) {
        // The first word that does not start with a dash is the command name. A hidden command
        // whose name does start with one has to follow "--".
        if (Mox_GetString(objv[i])[0] != '-') {
            break;
        }
        int option;
        if (Mox_GetIndexFromObj(interp, objv[i], hiddenOptions, "option", 0, &option) != MOX_OK) {
            return MOX_ERROR;
        }
        // -global and -namespace write the same variable, so the last one given decides. With
        // neither, the name stays null and the command runs in the child's current context.
        if (option == OPT_GLOBAL) {
            *nsNamePtr = "::";
        } else if (option == OPT_NAMESPACE) {
            // Steps over the option to its value. The value's string is borrowed from the word,
            // which lives as long as the call.
            if (++i == objc) {
                Mox_WrongNumArgs(interp, keep, objv, usage);
                return MOX_ERROR;
            }
            *nsNamePtr = Mox_GetString(objv[i]);
        } else {
            i++;
            break;
        }
    }
    if (i >= objc) {
        Mox_WrongNumArgs(interp, keep, objv, usage);
        return MOX_ERROR;
    }
    *cmdIndexPtr = i;
    return MOX_OK;
}

int InterpCreate(Interp *interp, int objc, Mox_Obj *const objv[])
{
    static const char *const createOptions[] = {"-safe", "--", nullptr};
    // A caller with the SAFE_INTERP flag starts from 1, and there is no option that sets it back.
    int isSafe = Mox_IsSafe(interp);
    Mox_Obj *pathObj = nullptr;
    bool optionsDone = false;
    for (int i = 2; i < objc; i++) {
        if (!optionsDone && Mox_GetString(objv[i])[0] == '-') {
            int option;
            if (Mox_GetIndexFromObj(interp, objv[i], createOptions, "option", 0, &option) != MOX_OK) {
                return MOX_ERROR;
            }
            if (option == 0) {
                isSafe = 1;
            } else {
                optionsDone = true;
            }
            continue;
        }
        if (pathObj != nullptr) {
            Mox_WrongNumArgs(interp, 2, objv, "?-safe? ?--? ?path?");
            return MOX_ERROR;
        }
        pathObj = objv[i];
        // Options must come before the path. A word after it is taken as a second path and
        // refused, even if it starts with a dash.
        optionsDone = true;
    }
    Mox_Obj *nameObj = pathObj;
    if (nameObj == nullptr) {
        // Takes the first of interp0, interp1 and so on that is not a command here, since the
        // child's name becomes a command name as well.
        for (int counter = 0;; counter++) {
            char name[32];
            snprintf(name, sizeof name, "interp%d", counter);
            if (Mox_FindCommand(interp, name, nullptr, 0) == nullptr) {
                nameObj = Mox_NewStringObj(name, -1);
                break;
            }
        }
    }
    Mox_IncrRefCount(nameObj);
    int result = MOX_ERROR;
    if (SlaveCreate(interp, nameObj, isSafe) != nullptr) {
        Mox_SetObjResult(interp, nameObj);
        result = MOX_OK;
    }
    Mox_DecrRefCount(nameObj);
    return result;
}

int InterpDelete(Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The paths are handled one after another. An error stops the loop, but interpreters named
    // before it are already deleted.
    for (int i = 2; i < objc; i++) {
        Interp *slaveInterp = GetInterp(interp, objv[i]);
        if (slaveInterp == nullptr) {
            return MOX_ERROR;
        }
        // An empty path names the caller itself and is refused here, as its own command is
        // running.
        if (slaveInterp == interp) {
            SetError(interp, Mox_NewStringObj("cannot delete the current interpreter", -1));
            Mox_SetErrorCode(interp, "MOX", "OPERATION", "INTERP", "DELETESELF", nullptr);
            return MOX_ERROR;
        }
        Child *child = &InfoOf(slaveInterp)->slave;
        // Deleting the command is enough, since its delete procedure deletes the interpreter. A
        // null command means the deletion is already under way.
        if (child->interpCmd != nullptr) {
            (void)Mox_DeleteCommandFromToken(child->masterInterp, child->interpCmd);
        }
    }
    return MOX_OK;
}

int InterpCancel(Interp *interp, int objc, Mox_Obj *const objv[])
{
    static const char *const cancelOptions[] = {"-unwind", "--", nullptr};
    int flags = 0;
    int i = 2;
    for (; i < objc && Mox_GetString(objv[i])[0] == '-'; i++) {
        int option;
        if (Mox_GetIndexFromObj(interp, objv[i], cancelOptions, "option", 0, &option) != MOX_OK) {
            return MOX_ERROR;
        }
        if (option == 1) {
            i++;
            break;
        }
        flags |= MOX_CANCEL_UNWIND;
    }
    // At most a path and a result may follow the options. Without a path the caller cancels its
    // own evaluation.
    if (objc - i > 2) {
        Mox_WrongNumArgs(interp, 2, objv, "?-unwind? ?--? ?path? ?result?");
        return MOX_ERROR;
    }
    Interp *targetInterp = interp;
    if (i < objc) {
        targetInterp = GetInterp(interp, objv[i]);
        if (targetInterp == nullptr) {
            return MOX_ERROR;
        }
        i++;
    }
    Mox_Obj *messageObj = i < objc ? objv[i] : nullptr;
    if (messageObj != nullptr) {
        Mox_IncrRefCount(messageObj);
    }
    int result = Mox_CancelEval(targetInterp, messageObj, nullptr, flags);
    if (messageObj != nullptr) {
        Mox_DecrRefCount(messageObj);
    }
    return result;
}

int InterpTarget(Interp *interp, Mox_Obj *pathObj, Mox_Obj *aliasObj)
{
    Interp *slaveInterp = GetInterp(interp, pathObj);
    if (slaveInterp == nullptr) {
        return MOX_ERROR;
    }
    const char *aliasName = Mox_GetString(aliasObj);
    Alias *alias = FindAlias(slaveInterp, aliasName);
    if (alias == nullptr) {
        SetError(interp, Mox_ObjPrintf("alias \"%s\" in path \"%s\" not found", aliasName, Mox_GetString(pathObj)));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "ALIAS", aliasName, nullptr);
        return MOX_ERROR;
    }
    // On success this call has already left the path as interp's result. It fails when the target
    // is neither the caller nor below it, so the place of an outer interpreter is not revealed.
    if (Mox_GetInterpPath(interp, alias->targetInterp) != MOX_OK) {
        SetError(interp, Mox_ObjPrintf("target interpreter for alias \"%s\" in path \"%s\" is not my descendant",
                aliasName, Mox_GetString(pathObj)));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "INTERP", "TARGETSHROUDED", nullptr);
        return MOX_ERROR;
    }
    return MOX_OK;
}

int InterpAlias(Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The word count selects the action: 4 describes, 5 with an empty last word deletes, 6 with an
    // empty target command deletes, and the rest creates. In "interp alias a foo {} bar x" there
    // are 7 words, the target interpreter is the caller and x is the one prefix word.
    if (objc < 4) {
        Mox_WrongNumArgs(interp, 2, objv, "slavePath slaveCmd ?masterPath masterCmd? ?arg ...?");
        return MOX_ERROR;
    }
    if (objc == 5 && !IsEmpty(objv[4])) {
        Mox_WrongNumArgs(interp, 2, objv, "slavePath slaveCmd ?masterPath masterCmd? ?arg ...?");
        return MOX_ERROR;
    }
    // Resolved before the action is chosen, so the target path must exist even in the six-word
    // form that only deletes.
    Interp *masterInterp = objc >= 6 ? GetInterp(interp, objv[4]) : nullptr;
    if (objc >= 6 && masterInterp == nullptr) {
        return MOX_ERROR;
    }
    Interp *slaveInterp = GetInterp(interp, objv[2]);
    if (slaveInterp == nullptr) {
        return MOX_ERROR;
    }
    if (objc == 4) {
        return AliasDescribe(interp, slaveInterp, objv[3]);
    }
    if (objc == 5) {
        return AliasDelete(interp, slaveInterp, objv[3]);
    }
    if (IsEmpty(objv[5]) && objc == 6) {
        return AliasDelete(interp, slaveInterp, objv[3]);
    }
    return AliasCreate(interp, slaveInterp, masterInterp, objv[3], objv[5], objc - 6, objv + 6);
}

// The "?path?" subcommands: this interpreter or the one path names.
Interp *OptionalPath(Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc > 3) {
        Mox_WrongNumArgs(interp, 2, objv, "?path?");
        return nullptr;
    }
    return objc == 3 ? GetInterp(interp, objv[2]) : interp;
}

int SlavesList(Interp *interp, Interp *parentInterp)
{
    // Lists the direct children only; a deeper one has to be asked for through its parent's path.
    Mox_Obj *listObj = Mox_NewListObj(0, nullptr);
    Mox_HashTable *tablePtr = &InfoOf(parentInterp)->master.slaveTable;
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(tablePtr, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj,
                Mox_NewStringObj(static_cast<const char *>(Mox_GetHashKey(tablePtr, hPtr)), -1)));
    }
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}

// The order must match interpOptions, whose index is used as the enum value.
enum InterpOption {
    OPT_ALIAS, OPT_ALIASES, OPT_BGERROR, OPT_CANCEL, OPT_CREATE, OPT_DEBUG, OPT_DELETE, OPT_EVAL, OPT_EXISTS,
    OPT_EXPOSE, OPT_HIDE, OPT_HIDDEN, OPT_ISSAFE, OPT_INVOKEHIDDEN, OPT_LIMIT, OPT_MARKTRUSTED, OPT_RECURSIONLIMIT,
    OPT_SLAVES, OPT_TARGET
};
constexpr const char *interpOptions[] = {"alias", "aliases", "bgerror", "cancel", "create", "debug", "delete",
    "eval", "exists", "expose", "hide", "hidden", "issafe", "invokehidden", "limit", "marktrusted",
    "recursionlimit", "slaves", "target", nullptr};

// The subcommands that take a path and a fixed range of further words:
// minimum and maximum word counts (-1: any) and the usage text.
struct PathSubcommand {
    int option;
    int minObjc;
    int maxObjc;
    const char *usage;
};
// Rows are found by their option value, so their order is free.
constexpr PathSubcommand pathSubcommands[] = {
    {OPT_BGERROR, 3, 4, "path ?cmdPrefix?"},
    {OPT_DEBUG, 3, 5, "path ?-frame ?bool??"},
    {OPT_EVAL, 4, -1, "path arg ?arg ...?"},
    {OPT_EXPOSE, 4, 5, "path hiddenCmdName ?cmdName?"},
    {OPT_HIDE, 4, 5, "path cmdName ?hiddenCmdName?"},
    {OPT_INVOKEHIDDEN, 3, -1, "path ?-namespace ns? ?-global? ?--? cmd ?arg ..?"},
    {OPT_LIMIT, 4, -1, "path limitType ?-option value ...?"},
    {OPT_MARKTRUSTED, 3, 3, "path"},
    {OPT_RECURSIONLIMIT, 3, 4, "path ?newlimit?"},
};

// The subcommands that act on one child named by objv[2]. May run scripts.
int InterpPathSubcommand(Interp *interp, const PathSubcommand &row, int objc, Mox_Obj *const objv[])
{
    if (objc < row.minObjc || (row.maxObjc >= 0 && objc > row.maxObjc)) {
        Mox_WrongNumArgs(interp, 2, objv, row.usage);
        return MOX_ERROR;
    }
    // Tested before the path and the options are looked at, so a restricted caller gets this
    // refusal and no hint whether the child exists.
    if (row.option == OPT_INVOKEHIDDEN && Mox_IsSafe(interp)) {
        return UnsafeError(interp, "not allowed to invoke hidden commands from safe interpreter");
    }
    Interp *slaveInterp = GetInterp(interp, objv[2]);
    if (slaveInterp == nullptr) {
        return MOX_ERROR;
    }
    switch (row.option) {
    case OPT_BGERROR:
        return SlaveBgerror(interp, slaveInterp, objc - 3, objv + 3);
    case OPT_DEBUG:
        return SlaveDebugCmd(interp, slaveInterp, objc - 3, objv + 3);
    case OPT_EVAL:
        return SlaveEval(interp, slaveInterp, objc - 3, objv + 3);
    case OPT_EXPOSE:
        return SlaveExpose(interp, slaveInterp, objc - 3, objv + 3);
    case OPT_HIDE:
        return SlaveHide(interp, slaveInterp, objc - 3, objv + 3);
    case OPT_INVOKEHIDDEN: {
        const char *nsName;
        int cmdIndex;
        if (ParseInvokeHiddenOptions(interp, 3, 2, objc, objv, &nsName, &cmdIndex,
                    "path ?-namespace ns? ?-global? ?--? cmd ?arg ..?") != MOX_OK) {
            return MOX_ERROR;
        }
        return SlaveInvokeHidden(interp, slaveInterp, nsName, objc - cmdIndex, objv + cmdIndex);
    }
    case OPT_LIMIT:
        // The 4 counts interp, limit, the path and the limit type; the options start after them.
        return SlaveLimit(interp, slaveInterp, 4, objc, objv);
    case OPT_MARKTRUSTED:
        return SlaveMarkTrusted(interp, slaveInterp);
    default:
        return SlaveRecursionLimit(interp, slaveInterp, objc - 3, objv + 3);
    }
}

}  // namespace

// May run scripts.
int Mox_InterpObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    (void)clientData;
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "cmd ?arg ...?");
        return MOX_ERROR;
    }
    int option;
    if (Mox_GetIndexFromObj(interp, objv[1], interpOptions, "option", 0, &option) != MOX_OK) {
        return MOX_ERROR;
    }
    // Subcommands with a row in the table are dispatched here with common checks. The rest go to
    // the first switch, and those that take just an optional path fall through to the second.
    for (const PathSubcommand &row : pathSubcommands) {
        if (row.option == option) {
            return InterpPathSubcommand(interp, row, objc, objv);
        }
    }
    Interp *pathInterp;
    switch (option) {
    case OPT_ALIAS:
        return InterpAlias(interp, objc, objv);
    case OPT_CANCEL:
        return InterpCancel(interp, objc, objv);
    case OPT_CREATE:
        return InterpCreate(interp, objc, objv);
    case OPT_DELETE:
        return InterpDelete(interp, objc, objv);
    case OPT_EXISTS:
        if (objc > 3) {
            Mox_WrongNumArgs(interp, 2, objv, "?path?");
            return MOX_ERROR;
        }
        // A failed lookup leaves its message in interp; the boolean set next replaces it, so a
        // missing interpreter gives 0 and not an error.
        pathInterp = objc == 3 ? GetInterp(interp, objv[2]) : interp;
        Mox_SetObjResult(interp, Mox_NewBooleanObj(pathInterp != nullptr));
        return MOX_OK;
    case OPT_TARGET:
        if (objc != 4) {
            Mox_WrongNumArgs(interp, 2, objv, "path alias");
            return MOX_ERROR;
        }
        return InterpTarget(interp, objv[2], objv[3]);
    default:
        break;
    }
    pathInterp = OptionalPath(interp, objc, objv);
    if (pathInterp == nullptr) {
        return MOX_ERROR;
    }
    switch (option) {
    case OPT_ALIASES:
        return AliasList(interp, pathInterp);
    case OPT_HIDDEN:
        return SlaveHidden(interp, pathInterp);
    case OPT_ISSAFE:
        Mox_SetObjResult(interp, Mox_NewBooleanObj(Mox_IsSafe(pathInterp)));
        return MOX_OK;
    default:
        return SlavesList(interp, pathInterp);
    }
}

// ---- the child command --------------------------------------------------------------------------

namespace {

// The order must match both slaveOptions and slaveUsages, which are indexed by this value.
// Inserting a subcommand means changing all three at the same place.
enum SlaveOption {
    SLAVE_ALIAS, SLAVE_ALIASES, SLAVE_BGERROR, SLAVE_DEBUG, SLAVE_EVAL, SLAVE_EXPOSE, SLAVE_HIDE, SLAVE_HIDDEN,
    SLAVE_ISSAFE, SLAVE_INVOKEHIDDEN, SLAVE_LIMIT, SLAVE_MARKTRUSTED, SLAVE_RECURSIONLIMIT
};
constexpr const char *slaveOptions[] = {"alias", "aliases", "bgerror", "debug", "eval", "expose", "hide", "hidden",
    "issafe", "invokehidden", "limit", "marktrusted", "recursionlimit", nullptr};

// The counts include the child command and the subcommand word. A maximum of -1 means no upper
// bound, and a null usage text belongs to a subcommand without further words.
struct SlaveUsage {
    int minObjc;
    int maxObjc;
    const char *usage;
};
constexpr SlaveUsage slaveUsages[] = {
    {3, -1, "aliasName ?targetName? ?arg ...?"},
    {2, 2, nullptr},
    {2, 3, "?cmdPrefix?"},
    {2, 4, "?-frame ?bool??"},
    {3, -1, "arg ?arg ...?"},
    {3, 4, "hiddenCmdName ?cmdName?"},
    {3, 4, "cmdName ?hiddenCmdName?"},
    {2, 2, nullptr},
    {2, 2, nullptr},
    {2, -1, "?-namespace ns? ?-global? ?--? cmd ?arg ..?"},
    {3, -1, "limitType ?-option value ...?"},
    {2, 2, nullptr},
    {2, 3, "?newlimit?"},
};

int SlaveAlias(Interp *interp, Interp *slaveInterp, int objc, Mox_Obj *const objv[])
{
    if (objc == 3) {
        return AliasDescribe(interp, slaveInterp, objv[2]);
    }
    // An empty target with nothing after it deletes the alias. Otherwise the alias is created with
    // the calling interpreter as its target, which is why this form takes no target path.
    if (IsEmpty(objv[3])) {
        if (objc == 4) {
            return AliasDelete(interp, slaveInterp, objv[2]);
        }
    }
    return AliasCreate(interp, slaveInterp, interp, objv[2], objv[3], objc - 4, objv + 4);
}

// May run scripts.
int NRSlaveCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Interp *slaveInterp = static_cast<Interp *>(clientData);
    if (slaveInterp == nullptr) {
        Mox_Panic("SlaveObjCmd: interpreter has been deleted");
    }
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "cmd ?arg ...?");
        return MOX_ERROR;
    }
    int option;
    if (Mox_GetIndexFromObj(interp, objv[1], slaveOptions, "option", 0, &option) != MOX_OK) {
        return MOX_ERROR;
    }
    const SlaveUsage &usage = slaveUsages[option];
    if (objc < usage.minObjc || (usage.maxObjc >= 0 && objc > usage.maxObjc)) {
        Mox_WrongNumArgs(interp, 2, objv, usage.usage);
        return MOX_ERROR;
    }
    switch (option) {
    case SLAVE_ALIAS:
        return SlaveAlias(interp, slaveInterp, objc, objv);
    case SLAVE_ALIASES:
        return AliasList(interp, slaveInterp);
    case SLAVE_BGERROR:
        return SlaveBgerror(interp, slaveInterp, objc - 2, objv + 2);
    case SLAVE_DEBUG:
        return SlaveDebugCmd(interp, slaveInterp, objc - 2, objv + 2);
    case SLAVE_EVAL:
        return SlaveEval(interp, slaveInterp, objc - 2, objv + 2);
    case SLAVE_EXPOSE:
        return SlaveExpose(interp, slaveInterp, objc - 2, objv + 2);
    case SLAVE_HIDE:
        return SlaveHide(interp, slaveInterp, objc - 2, objv + 2);
    case SLAVE_HIDDEN:
        return SlaveHidden(interp, slaveInterp);
    case SLAVE_ISSAFE:
        Mox_SetObjResult(interp, Mox_NewBooleanObj(Mox_IsSafe(slaveInterp)));
        return MOX_OK;
    case SLAVE_INVOKEHIDDEN: {
        // Made before the options are parsed, so a restricted caller gets this refusal whatever
        // words follow.
        if (Mox_IsSafe(interp)) {
            return UnsafeError(interp, "not allowed to invoke hidden commands from safe interpreter");
        }
        const char *nsName;
        int cmdIndex;
        if (ParseInvokeHiddenOptions(interp, 2, 2, objc, objv, &nsName, &cmdIndex,
                    "?-namespace ns? ?-global? ?--? cmd ?arg ..?") != MOX_OK) {
            return MOX_ERROR;
        }
        return SlaveInvokeHidden(interp, slaveInterp, nsName, objc - cmdIndex, objv + cmdIndex);
    }
    case SLAVE_LIMIT:
        // One word fewer than in the interp form, as the child command stands for the path: 3
        // counts the command, limit and the limit type.
        return SlaveLimit(interp, slaveInterp, 3, objc, objv);
    case SLAVE_MARKTRUSTED:
        return SlaveMarkTrusted(interp, slaveInterp);
    default:
        return SlaveRecursionLimit(interp, slaveInterp, objc - 2, objv + 2);
    }
}

}  // namespace

// ---- safe interpreters ------------------------------------------------------------------------

namespace {

// The built-in commands that reach the file system, the process or the
// platform; each one that exists is hidden under its own name.
constexpr const char *unsafeCommands[] = {"cd", "encoding", "exec", "exit", "fconfigure", "glob", "load", "open",
    "pwd", "socket", "source", "unload"};

constexpr const char *unsafeFileSubcommands[] = {"atime", "attributes", "copy", "delete", "dirname", "executable",
    "exists", "extension", "isdirectory", "isfile", "link", "lstat", "mtime", "mkdir", "nativename", "normalize",
    "owned", "readable", "readlink", "rename", "rootname", "size", "stat", "tail", "tempfile", "type", "volumes",
    "writable"};

// Namespaces whose every command is hidden in a safe interpreter: the
// unsupported commands print addresses and assemble raw bytecode. A safe
// child's clock is the alias into its parent, so its own implementations
// would only be a second way round it; a safe root keeps them.
constexpr const char *unsafeNamespaces[] = {"::mox::unsupported"};
constexpr const char childClockNamespace[] = "::mox::clock";

// Single commands beside the rows flagged unsafe: the build's directories,
// and the host's name (the child loses the host's other names with
// mox_platform's os, machine and user).
constexpr const char *unsafeQualifiedCommands[] = {"::mox::pkgconfig", "::mox::info::hostname"};

// Associated data: the subcommands a trusted interpreter created from rows
// flagged unsafe, to be hidden if it is made safe; and the mark that the
// standard channels are no longer registered.
constexpr const char unsafeRowsKey[] = "moxUnsafeSubcommands";
constexpr const char noStdChannelsKey[] = "moxNoStdChannels";

int BadFileSubcommand(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    (void)objc;
    (void)objv;
    // The client data is the literal from unsafeFileSubcommands. It is static, so the stub command
    // needs no delete procedure.
    const char *subcommand = static_cast<const char *>(clientData);
    SetError(interp, Mox_ObjPrintf("not allowed to invoke subcommand %s of file", subcommand));
    Mox_SetErrorCode(interp, "MOX", "SAFE", "SUBCOMMAND", nullptr);
    return MOX_ERROR;
}

bool CommandExists(Interp *interp, const char *name)
{
    return Mox_FindCommand(interp, name, Mox_GetGlobalNamespace(interp), MOX_GLOBAL_ONLY) != nullptr;
}

// Hides the namespaced command name under token; a command that cannot be
// hidden (the temporary name or the token taken) is deleted instead, so it
// is unreachable either way.
void HideQualified(Interp *interp, const char *name, const char *token)
{
    Mox_Command cmd = Mox_FindCommand(interp, name, Mox_GetGlobalNamespace(interp), MOX_GLOBAL_ONLY);
    if (cmd == nullptr) {
        return;
    }
    // The command is moved to a global temporary name and hidden from there. The temporary name
    // must be free, as otherwise another command would be the one that is hidden.
    if (!CommandExists(interp, "___tmp") && MoxRenameCommand(interp, name, "___tmp") == MOX_OK) {
        if (Mox_HideCommand(interp, "___tmp", token) == MOX_OK) {
            return;
        }
        // After the rename the command is reachable only under the temporary name, so it is looked
        // up again there before it is deleted.
        cmd = Mox_FindCommand(interp, "___tmp", Mox_GetGlobalNamespace(interp), MOX_GLOBAL_ONLY);
    }
    if (cmd != nullptr) {
        (void)Mox_DeleteCommandFromToken(interp, cmd);
    }
}

// "mox:" + the words of the qualified name after "::mox::", joined by ":".
void HiddenTokenOf(const char *name, char *token, size_t size)
{
    // Example: "::mox::info::hostname" loses its first seven characters and becomes
    // "mox:info:hostname". A name too long for the buffer is cut off, and the token stays
    // terminated.
    const char *rest = strncmp(name, "::mox::", 7) == 0 ? name + 7 : name;
    int length = snprintf(token, size, "mox:");
    for (const char *p = rest; *p != '\0' && length < static_cast<int>(size) - 1; p++) {
        if (p[0] == ':' && p[1] == ':') {
            p++;
        }
        token[length++] = *p;
    }
    token[length] = '\0';
}

void HideNamespaceCommands(Interp *interp, const char *nsName)
{
    Mox_Namespace *nsPtr = Mox_FindNamespace(interp, nsName, nullptr, MOX_GLOBAL_ONLY);
    if (nsPtr == nullptr) {
        return;
    }
    // The names are collected first because hiding removes entries from the very table being
    // searched. Only then are the commands hidden one by one.
    Mox_Obj *namesObj = Mox_NewListObj(0, nullptr);
    Mox_IncrRefCount(namesObj);
    Mox_HashTable *commands = &MoxNamespaceOf(nsPtr)->commands;
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(commands, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, namesObj, Mox_ObjPrintf("%s::%s", nsName,
                static_cast<const char *>(Mox_GetHashKey(commands, hPtr)))));
    }
    int count;
    Mox_Obj **names;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, namesObj, &count, &names));
    for (int i = 0; i < count; i++) {
        char token[200];
        HiddenTokenOf(Mox_GetString(names[i]), token, sizeof token);
        HideQualified(interp, Mox_GetString(names[i]), token);
    }
    Mox_DecrRefCount(namesObj);
}

void FreeUnsafeRows(void *clientData, Mox_Interp *interp)
{
    (void)interp;
    Mox_DecrRefCount(static_cast<Mox_Obj *>(clientData));
}

void HideRecordedRows(Interp *interp)
{
    Mox_Obj *rowsObj = static_cast<Mox_Obj *>(Mox_GetAssocData(interp, unsafeRowsKey, nullptr));
    if (rowsObj == nullptr) {
        return;
    }
    int count;
    Mox_Obj **names;
    // A recorded command that no longer exists is passed over by HideQualified. The list is kept
    // afterwards, so hiding twice does no harm.
    MoxCannotFail(Mox_ListObjGetElements(nullptr, rowsObj, &count, &names));
    for (int i = 0; i < count; i++) {
        char token[200];
        HiddenTokenOf(Mox_GetString(names[i]), token, sizeof token);
        HideQualified(interp, Mox_GetString(names[i]), token);
    }
}

}  // namespace

void MoxUnsafeSubcommandCreated(Mox_Interp *interp, const char *implName)
{
    // There are two moments to act. In an interpreter that is already restricted the new command
    // is hidden at once; in any other its name is recorded, and HideRecordedRows hides it if
    // Mox_MakeSafe is called later.
    if (Mox_IsSafe(interp)) {
        char token[200];
        HiddenTokenOf(implName, token, sizeof token);
        HideQualified(interp, implName, token);
        return;
    }
    Mox_Obj *rowsObj = static_cast<Mox_Obj *>(Mox_GetAssocData(interp, unsafeRowsKey, nullptr));
    if (rowsObj == nullptr) {
        rowsObj = Mox_NewListObj(0, nullptr);
        // The one reference belongs to the associated data and is dropped by FreeUnsafeRows. It
        // also keeps the list unshared, so later names can be appended in place.
        Mox_IncrRefCount(rowsObj);
        Mox_SetAssocData(interp, unsafeRowsKey, FreeUnsafeRows, rowsObj);
    }
    MoxCannotFail(Mox_ListObjAppendElement(nullptr, rowsObj, Mox_NewStringObj(implName, -1)));
}

bool MoxStdChannelsUnregistered(Mox_Interp *interp)
{
    return Mox_GetAssocData(interp, noStdChannelsKey, nullptr) != nullptr;
}

int MoxHideUnsafeCommands(Mox_Interp *interp)
{
    for (const char *name : unsafeCommands) {
        // Commands that this interpreter does not have are passed over. The first one that exists
        // but cannot be hidden ends the function with an error.
        if (CommandExists(interp, name) && Mox_HideCommand(interp, name, name) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    HideRecordedRows(interp);
    for (const char *nsName : unsafeNamespaces) {
        HideNamespaceCommands(interp, nsName);
    }
    // A child gets its clock as an alias into its parent, so its own implementations are hidden
    // too. An interpreter without a parent has nothing to alias to and keeps them.
    if (InfoOf(interp)->slave.masterInterp != nullptr) {
        HideNamespaceCommands(interp, childClockNamespace);
    }
    for (const char *name : unsafeQualifiedCommands) {
        char token[200];
        HiddenTokenOf(name, token, sizeof token);
        HideQualified(interp, name, token);
    }
    MoxMakeFileCommandSafe(interp);
    return MOX_OK;
}

void MoxMakeFileCommandSafe(Mox_Interp *interp)
{
    char name[64], token[64];
    // Each existing subcommand is moved to a hidden token and a stub that reports an error takes
    // its name. The original stays available to a parent that invokes the hidden command, for
    // example mox:file:delete.
    for (const char *subcommand : unsafeFileSubcommands) {
        snprintf(name, sizeof name, "::mox::file::%s", subcommand);
        if (!CommandExists(interp, name)) {
            continue;
        }
        snprintf(token, sizeof token, "mox:file:%s", subcommand);
        // A failure here would leave a file operation within reach, so it ends in a panic and not
        // in an error that a caller could ignore.
        if (MoxRenameCommand(interp, name, "___tmp") != MOX_OK
                || Mox_HideCommand(interp, "___tmp", token) != MOX_OK) {
            Mox_Panic("problem making 'file %s' safe: %s", subcommand, Mox_GetString(Mox_GetObjResult(interp)));
        }
        (void)Mox_CreateObjCommand(interp, name, BadFileSubcommand, const_cast<char *>(subcommand), nullptr);
    }
    if (CommandExists(interp, "file") && Mox_HideCommand(interp, "file", "file") != MOX_OK) {
        Mox_Panic("problem making 'file' safe: %s", Mox_GetString(Mox_GetObjResult(interp)));
    }
}

extern "C" int Mox_MakeSafe(Mox_Interp *interp)
{
    (void)!MoxHideUnsafeCommands(interp);
    Interp *masterInterp = InfoOf(interp)->slave.masterInterp;
    // The two functions are aliased into the parent, which an interpreter without a parent does
    // not have. The namespace is made first so that the qualified names have somewhere to live.
    if (masterInterp != nullptr) {
        (void)MoxEnsureNamespace(interp, "::mox::mathfunc");
        (void)Mox_CreateAlias(interp, "::mox::mathfunc::min", masterInterp, "::mox::mathfunc::min", 0, nullptr);
        (void)Mox_CreateAlias(interp, "::mox::mathfunc::max", masterInterp, "::mox::mathfunc::max", 0, nullptr);
    }
    // From here on MoxUnsafeSubcommandCreated hides new commands at once and AliasObjCmd filters
    // failures that come back through an alias.
    interp->flags |= SAFE_INTERP;
    static constexpr const char *platformKeys[] = {"os", "osVersion", "machine", "user"};
    (void)Mox_UnsetVar2(interp, "env", nullptr, MOX_GLOBAL_ONLY);
    for (const char *key : platformKeys) {
        (void)Mox_UnsetVar2(interp, "mox_platform", key, MOX_GLOBAL_ONLY);
    }
    static constexpr const char *libraryVars[] = {"moxDefaultLibrary", "mox_library", "mox_pkgPath"};
    for (const char *name : libraryVars) {
        (void)Mox_UnsetVar2(interp, name, nullptr, MOX_GLOBAL_ONLY);
    }
    // Only the presence of this entry counts. The value is the key's own static address, so it is
    // not null and needs no cleanup.
    Mox_SetAssocData(interp, noStdChannelsKey, nullptr, const_cast<char *>(noStdChannelsKey));
    // The steps above leave messages behind, for instance the token that creating an alias stores
    // as the result.
    Mox_ResetResult(interp);
    return MOX_OK;
}

// ---- cancellation -----------------------------------------------------------------------------

void MoxSetSlaveCancelFlags(Mox_Interp *interp, int flags, int force)
{
    // Works on the descendants only; the caller deals with interp itself. A null record means the
    // interpreter is torn down and has no children left.
    InterpInfo *info = InfoOf(interp);
    if (info == nullptr) {
        return;
    }
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&info->master.slaveTable, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        Interp *slaveInterp = static_cast<Child *>(Mox_GetHashValue(hPtr))->slaveInterp;
        if (slaveInterp == nullptr) {
            continue;
        }
        // With a cancel flag set, each child is marked as cancelled and takes over the unwind bit
        // only if it was given. With flags of 0 the same walk resets the cancellation, and force
        // is handed on to that reset.
        if (flags & (INTERP_CANCELED | MOX_CANCEL_UNWIND)) {
            slaveInterp->flags |= INTERP_CANCELED | (flags & MOX_CANCEL_UNWIND);
        } else {
            (void)MoxResetCancellation(slaveInterp, force);
        }
        MoxSetSlaveCancelFlags(slaveInterp, flags, force);
    }
}
