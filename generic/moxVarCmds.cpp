// moxVarCmds.cpp: the variable commands (set, unset, append, lappend, incr,
// global, variable, upvar) and the info vars/globals/locals subcommands.
//
// Every command works through the look-up and Ptr operations of moxVar.cpp;
// a Var * is held (MoxHoldVar) across any call that may run traces.
#include "moxVar.h"

// Reads with one argument and writes with two. Both paths go through the two-part variable calls
// with a null second part, and both leave their own message on failure.
int MoxSetObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Mox_Obj *valueObj;
    if (objc == 2) {
        valueObj = Mox_ObjGetVar2(interp, objv[1], nullptr, MOX_LEAVE_ERR_MSG);
    } else if (objc == 3) {
        valueObj = Mox_ObjSetVar2(interp, objv[1], nullptr, objv[2], MOX_LEAVE_ERR_MSG);
    } else {
        Mox_WrongNumArgs(interp, 1, objv, "varName ?newValue?");
        return MOX_ERROR;
    }
    if (valueObj == nullptr) {
        return MOX_ERROR;
    }
    // The result is the object handed back by the read or write rather than objv[2], so the
    // command reports what the variable layer returned.
    Mox_SetObjResult(interp, valueObj);
    return MOX_OK;
}

static bool IsWord(Mox_Obj *objPtr, const char *word) { return strcmp(Mox_GetString(objPtr), word) == 0; }

// Options are recognised only at the front: -nocomplain first, then an optional "--". For "unset
// -nocomplain -- x", first goes 1, 2, 3 and only x is unset; for "unset -- -nocomplain", first is
// 2 and the variable named -nocomplain is unset.
int MoxUnsetObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // This early return also guards the reads of objv[1] below.
    if (objc == 1) {
        return MOX_OK;
    }
    // flags carries two meanings: it asks the unset call for a message, and the loop tests it to
    // decide whether a failure ends the command.
    int flags = MOX_LEAVE_ERR_MSG;
    int first = 1;
    if (IsWord(objv[1], "-nocomplain")) {
        flags = 0;
        first = 2;
        if (first < objc && IsWord(objv[first], "--")) {
            first++;
        }
    } else if (IsWord(objv[1], "--")) {
        first = 2;
    }
    for (int i = first; i < objc; i++) {
        // Without -nocomplain the first failure stops the loop, and names already handled stay
        // unset. With it, flags is 0 and the loop goes on to the remaining names.
        if (MoxObjUnsetVar2(interp, objv[i], nullptr, flags) != MOX_OK && flags != 0) {
            return MOX_ERROR;
        }
    }
    return MOX_OK;
}

// With no values this is a plain read, so a missing variable is an error. With values the variable
// is looked up once, created if need be, and each value is appended through its own MoxPtrSetVar
// call.
int MoxAppendObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "varName ?value ...?");
        return MOX_ERROR;
    }
    if (objc == 2) {
        Mox_Obj *valueObj = Mox_ObjGetVar2(interp, objv[1], nullptr, MOX_LEAVE_ERR_MSG);
        if (valueObj == nullptr) {
            return MOX_ERROR;
        }
        Mox_SetObjResult(interp, valueObj);
        return MOX_OK;
    }
    Var *arrayPtr;
    Var *varPtr = MoxObjLookupVarEx(interp, objv[1], nullptr, MOX_LEAVE_ERR_MSG, "set", 1, 1, &arrayPtr);
    if (varPtr == nullptr) {
        return MOX_ERROR;
    }
    // Each append below may run write traces, and one of them may unset the variable. The hold
    // keeps the record valid for the checks after the call and for the next round.
    MoxHoldVar(varPtr);
    Mox_Obj *valueObj = nullptr;
    int result = MOX_OK;
    for (int i = 2; i < objc; i++) {
        valueObj = MoxPtrSetVar(interp, varPtr, arrayPtr, objv[1], nullptr, objv[i],
                MOX_LEAVE_ERR_MSG | MOX_APPEND_VALUE, -1);
        if (valueObj == nullptr) {
            result = MOX_ERROR;
            break;
        }
        // This test follows each append, the last included, because the next round and the final
        // result both rely on varPtr still being a scalar with a value.
        if (!MoxIsVarScalar(varPtr) || varPtr->value.objPtr == nullptr) {
            // A trace unset the variable or made it an array or link.
            MoxVarErrMsg(interp, Mox_GetString(objv[1]), nullptr, "set", (varPtr->flags & VAR_ARRAY) ? moxIsArray
                    : moxNoSuchVar);
            Mox_SetErrorCode(interp, "MOX", "WRITE", "VARNAME", nullptr);
            result = MOX_ERROR;
            break;
        }
    }
    // Set only on success, so a message left by a failed append is not overwritten. There is at
    // least one value here, so valueObj is non-null.
    if (result == MOX_OK) {
        Mox_SetObjResult(interp, valueObj);
    }
    // The hold must go first: the cleanup decides whether an unused record may be removed, and our
    // own reference would count as a use.
    MoxReleaseVar(varPtr);
    MoxCleanupVar(varPtr, arrayPtr);
    return result;
}

// Ensures the variable exists and holds a well-formed list, without changing an existing value. A
// missing variable is created with an empty value.
static int LappendNoValues(Mox_Interp *interp, Mox_Obj *nameObj)
{
    // Flags of 0 keep the read silent, since a missing variable is expected here. If the read
    // failed for another reason, such as the name being an array, the write that follows reports
    // it.
    Mox_Obj *valueObj = Mox_ObjGetVar2(interp, nameObj, nullptr, 0);
    if (valueObj == nullptr) {
        valueObj = Mox_ObjSetVar2(interp, nameObj, nullptr, Mox_NewObj(), MOX_LEAVE_ERR_MSG);
        if (valueObj == nullptr) {
            return MOX_ERROR;
        }
    } else {
        int length;
        // The length itself is not used; asking for it makes a value that is no list fail here,
        // with the message in interp.
        if (Mox_ListObjLength(interp, valueObj, &length) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    Mox_SetObjResult(interp, valueObj);
    return MOX_OK;
}

// Appends all values in one list operation. An untraced, unshared value is changed in place;
// otherwise the value is read, copied if shared, extended and written back, so that read and write
// traces take part.
int MoxLappendObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "varName ?value ...?");
        return MOX_ERROR;
    }
    if (objc == 2) {
        return LappendNoValues(interp, objv[1]);
    }
    Var *arrayPtr;
    Var *varPtr = MoxObjLookupVarEx(interp, objv[1], nullptr, MOX_LEAVE_ERR_MSG, "set", 1, 1, &arrayPtr);
    if (varPtr == nullptr) {
        return MOX_ERROR;
    }
    // A set scalar that nothing traces, held by the variable alone: the read
    // and the write back below would only hand the same value around.
    Mox_Obj *heldObj = varPtr->value.objPtr;
    // Each condition matters: traces on the variable or its array would be bypassed, a dead record
    // takes the ordinary path, and changing a shared object would alter it for its other holders
    // too.
    if (MoxIsVarScalar(varPtr) && !(varPtr->flags & (VAR_ALL_TRACES | VAR_DEAD_HASH)) && heldObj != nullptr
            && !Mox_IsShared(heldObj) && (arrayPtr == nullptr || !(arrayPtr->flags & VAR_ALL_TRACES))) {
        // One value uses the plain append. More are inserted with nothing deleted, LIST_MAX as the
        // position standing for the end of the list; "lappend v a b" has objc 4, so objc - 2 gives
        // 2 values from objv + 2.
        int code = objc == 3 ? Mox_ListObjAppendElement(interp, heldObj, objv[2])
                : Mox_ListObjReplace(interp, heldObj, LIST_MAX, 0, objc - 2, objv + 2);
        if (code == MOX_OK) {
            Mox_SetObjResult(interp, heldObj);
        }
        return code;
    }
    // Both the read and the write may run traces, so the record is held across the pair.
    MoxHoldVar(varPtr);
    // No error message is asked for, because an unreadable variable just means starting from an
    // empty list; if the write is impossible as well, that call reports it.
    Mox_Obj *listObj = MoxPtrGetVar(interp, varPtr, arrayPtr, objv[1], nullptr, 0, -1);
    if (listObj == nullptr) {
        listObj = Mox_NewObj();
    } else if (Mox_IsShared(listObj)) {
        listObj = Mox_DuplicateObj(listObj);
    }
    // Unshared here means held by the variable alone: appended in place.
    int length;
    Mox_Obj *resultObj = nullptr;
    if (Mox_ListObjLength(interp, listObj, &length) == MOX_OK
            && Mox_ListObjReplace(interp, listObj, length, 0, objc - 2, objv + 2) == MOX_OK) {
        // The write is made even when the list was extended in place, since it is this call that
        // runs the write traces.
        resultObj = MoxPtrSetVar(interp, varPtr, arrayPtr, objv[1], nullptr, listObj, MOX_LEAVE_ERR_MSG, -1);
    } else if (listObj->refCount == 0) {
        Mox_IncrRefCount(listObj);
        Mox_DecrRefCount(listObj);
    }
    MoxReleaseVar(varPtr);
    MoxCleanupVar(varPtr, arrayPtr);
    if (resultObj == nullptr) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

// The arithmetic is left to MoxIncrObjVar2; this command supplies the increment, 1 by default, and
// passes on the result or the error.
int MoxIncrObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2 && objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "varName ?increment?");
        return MOX_ERROR;
    }
    Mox_Obj *incrObj = objc == 3 ? objv[2] : Mox_NewWideIntObj(1);
    // A freshly made 1 has no owner, so the reference taken here lets the release below free it on
    // success and failure alike. For an argument from objv the pair merely balances.
    Mox_IncrRefCount(incrObj);
    Mox_Obj *valueObj = MoxIncrObjVar2(interp, objv[1], nullptr, incrObj, MOX_LEAVE_ERR_MSG);
    Mox_DecrRefCount(incrObj);
    if (valueObj == nullptr) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, valueObj);
    return MOX_OK;
}

// False both when there is no variable frame and when the frame is not a procedure's. The callers
// use it to decide whether there are locals to link or list.
static bool InProcFrame(Mox_Interp *interp)
{
    return interp->varFrame != nullptr && (interp->varFrame->frameFlags & FRAME_IS_PROC);
}

// The part of a name after its last "::" (or after the last run of two or
// more colons); the name itself when unqualified.
static Mox_Obj *TailOf(Mox_Obj *nameObj)
{
    // The caller receives one reference in either case and must release it, whether the result is
    // nameObj itself or a new string.
    int numBytes;
    const char *name = Mox_GetStringFromObj(nameObj, &numBytes);
    const char *tail = name;
    // Each run of colons moves tail just past it, so the last run wins: "a::b::c" gives "c" and
    // "a:::b" gives "b", while "a:b" has no separator and stays whole. A name ending in "::" gives
    // an empty tail, and the break keeps the loop from stepping past the terminator.
    for (const char *p = name; *p != '\0'; p++) {
        if (p[0] == ':' && p[1] == ':') {
            while (*p == ':') {
                p++;
            }
            tail = p;
            if (*p == '\0') {
                break;
            }
        }
    }
    if (tail == name) {
        Mox_IncrRefCount(nameObj);
        return nameObj;
    }
    Mox_Obj *tailObj = Mox_NewStringObj(tail, numBytes - static_cast<int>(tail - name));
    Mox_IncrRefCount(tailObj);
    return tailObj;
}

// Links each name, looked up in the global scope, to a local variable named after its tail:
// "global ::ns::x" makes a local x. Outside a procedure it does nothing and succeeds, without
// looking at the names.
int MoxGlobalObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "varName ?varName ...?");
        return MOX_ERROR;
    }
    if (!InProcFrame(interp)) {
        return MOX_OK;
    }
    for (int i = 1; i < objc; i++) {
        Mox_Obj *tailObj = TailOf(objv[i]);
        int result = MoxObjMakeUpvar(interp, nullptr, objv[i], nullptr, MOX_GLOBAL_ONLY, tailObj, 0, -1);
        Mox_DecrRefCount(tailObj);
        // The first failure ends the command; links made for earlier names remain.
        if (result != MOX_OK) {
            return result;
        }
    }
    return MOX_OK;
}

// Handles one name of the variable command in order: find or create the namespace variable, refuse
// dead records and array elements, mark it as declared, store the value if there is one, and
// inside a procedure link a local to it.
static int DefineVariable(Mox_Interp *interp, Mox_Obj *nameObj, Mox_Obj *valueObj)
{
    Var *arrayPtr;
    Var *varPtr = MoxObjLookupVarEx(interp, nameObj, nullptr, MOX_NAMESPACE_ONLY | MOX_LEAVE_ERR_MSG, "define", 1, 0,
            &arrayPtr);
    if (arrayPtr == nullptr && varPtr != nullptr && (varPtr->flags & VAR_DEAD_HASH)) {
        // Reached through a link into a deleted table: a declaration would
        // hold the record forever.
        MoxVarErrMsg(interp, Mox_GetString(nameObj), nullptr, "define", (varPtr->flags & VAR_ARRAY_ELEMENT)
                ? moxDanglingElement : moxDanglingVar);
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "VARNAME", Mox_GetString(nameObj), nullptr);
        return MOX_ERROR;
    }
    // arrayPtr can be set even when varPtr is null, because the lookup may create the variable but
    // not an element. This test therefore comes before the plain null check, so that a name like
    // a(x) gets the array-element message.
    if (arrayPtr != nullptr || (varPtr != nullptr && (varPtr->flags & VAR_ARRAY_ELEMENT))) {
        // Directly or through a link: an element is no namespace variable.
        if (varPtr != nullptr) {
            MoxCleanupVar(varPtr, arrayPtr);
        }
        MoxVarErrMsg(interp, Mox_GetString(nameObj), nullptr, "define", moxIsArrayElement);
        Mox_SetErrorCode(interp, "MOX", "UPVAR", "LOCAL_ELEMENT", nullptr);
        return MOX_ERROR;
    }
    // Only a failed lookup that involves no array gets here, and its message is already in interp.
    if (varPtr == nullptr) {
        return MOX_ERROR;
    }
    // The flag records that the reference has been taken, so declaring the same variable again
    // does not add a second one. That reference keeps a declared variable alive while it has no
    // value.
    if (!(varPtr->flags & VAR_NAMESPACE_VAR)) {
        varPtr->flags |= VAR_NAMESPACE_VAR;
        MoxHoldVar(varPtr);                // the declaration's reference
    }
    // The declaration stands even if this write fails, since the flag and its reference are
    // already in place. Without a value, an existing one is left untouched.
    if (valueObj != nullptr && MoxPtrSetVar(interp, varPtr, nullptr, nameObj, nullptr, valueObj,
            MOX_NAMESPACE_ONLY | MOX_LEAVE_ERR_MSG, -1) == nullptr) {
        return MOX_ERROR;
    }
    if (!InProcFrame(interp)) {
        return MOX_OK;
    }
    Mox_Obj *tailObj = TailOf(nameObj);
    // The extra hold spans the making of the link, which works on varPtr directly rather than
    // looking it up by name.
    MoxHoldVar(varPtr);
    int result = MoxPtrObjMakeUpvar(interp, varPtr, tailObj, 0, -1);
    MoxReleaseVar(varPtr);
    Mox_DecrRefCount(tailObj);
    return result;
}

int MoxVariableObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // Arguments come in name and value pairs, and the last value may be missing: "variable a 1 b"
    // sets a to 1 and only declares b. No arguments is a valid call that does nothing.
    for (int i = 1; i < objc; i += 2) {
        if (DefineVariable(interp, objv[i], i + 1 < objc ? objv[i + 1] : nullptr) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    return MOX_OK;
}

// Links locals in the current frame to variables in another frame, chosen by an optional level.
// The frame is resolved once and used for every pair.
int MoxUpvarObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 3) {
        Mox_WrongNumArgs(interp, 1, objv, "?level? otherVar localVar ?otherVar localVar ...?");
        return MOX_ERROR;
    }
    CallFrame *framePtr = nullptr;
    int first = 1;
    // Variables come in pairs, so an odd number of arguments means that the first is a level.
    // "upvar 1 x y" has objc 4, thus 3 arguments; "upvar x y" has 2 and uses the default frame.
    if ((objc - 1) % 2 == 1) {
        int hasLevel = MoxVarLevelFrame(interp, Mox_GetString(objv[1]), &framePtr);
        if (hasLevel == -1) {
            return MOX_ERROR;
        }
        // A return of 0 means that the word is not a level at all. As the argument count already
        // requires one, this is an error here rather than a cue to treat the word as a name.
        if (hasLevel == 0) {
            Mox_SetObjResult(interp, Mox_ObjPrintf("bad level \"%s\"", Mox_GetString(objv[1])));
            Mox_SetErrorCode(interp, "MOX", "VALUE", "LEVEL", nullptr);
            return MOX_ERROR;
        }
        first = 2;
    } else if (MoxVarLevelFrame(interp, nullptr, &framePtr) == -1) {
        return MOX_ERROR;
    }
    // The pairing test above guarantees that objv[i + 1] exists for each i reached.
    for (int i = first; i < objc; i += 2) {
        if (MoxObjMakeUpvar(interp, framePtr, objv[i], nullptr, 0, objv[i + 1], 0, -1) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    return MOX_OK;
}

// ---- info vars, globals, locals --------------------------------------------------------

static bool HasGlobChars(const char *pattern) { return strpbrk(pattern, "*?[\\") != nullptr; }

// Defined variables count, and declared namespace variables even undefined.
static bool IsListed(Var *varPtr, bool includeLinks)
{
    // info locals passes false, so names brought in by global, variable or upvar are left out
    // there; info vars and info globals pass true.
    if (varPtr->flags & VAR_LINK) {
        return includeLinks;
    }
    return !MoxIsVarUndefined(varPtr) || (varPtr->flags & VAR_NAMESPACE_VAR);
}

// Appends the matching names of a table, each with prefix before it.
static void AppendTableNames(Mox_Obj *listObj, VarHashTable *tablePtr, const char *pattern, const char *prefix,
        bool includeLinks)
{
    // A pattern without special characters can match one name at most, so a hash lookup replaces
    // the scan of the table.
    if (pattern != nullptr && !HasGlobChars(pattern)) {
        Mox_Obj *keyObj = Mox_NewStringObj(pattern, -1);
        Mox_IncrRefCount(keyObj);
        Var *varPtr = MoxVarHashFind(tablePtr, keyObj);
        Mox_DecrRefCount(keyObj);
        if (varPtr != nullptr && IsListed(varPtr, includeLinks)) {
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, Mox_ObjPrintf("%s%s", prefix, pattern)));
        }
        return;
    }
    Mox_HashSearch search;
    for (Mox_HashEntry *entry = Mox_FirstHashEntry(&tablePtr->table, &search); entry != nullptr;
            entry = Mox_NextHashEntry(&search)) {
        Var *varPtr = MoxVarOfEntry(entry);
        const char *name = Mox_GetString(MoxVarName(varPtr));
        if (!IsListed(varPtr, includeLinks) || (pattern != nullptr && !Mox_StringMatch(name, pattern))) {
            continue;
        }
        // Without a prefix the variable's own name object is shared with the list; a new string is
        // built only for qualified names.
        Mox_Obj *nameObj = *prefix == '\0' ? MoxVarName(varPtr) : Mox_ObjPrintf("%s%s", prefix, name);
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, nameObj));
    }
}

// Lists a procedure's variables from both places that hold them: the indexed locals, whose names
// come from the cache, and the table of locals if the frame has one. The frame must exist, which
// callers ensure with InProcFrame.
static void AppendLocals(Mox_Interp *interp, Mox_Obj *listObj, const char *pattern, bool includeLinks)
{
    CallFrame *framePtr = interp->varFrame;
    LocalCache *cachePtr = framePtr->localCache;
    // The index must stay within both the frame's locals and the cache's names, as the two arrays
    // are read side by side. Slots without a name and temporaries are not variables a script can
    // see.
    for (int i = 0; cachePtr != nullptr && i < framePtr->localCount && i < cachePtr->count; i++) {
        Var *varPtr = &framePtr->locals[i];
        Mox_Obj *nameObj = cachePtr->names[i];
        if (nameObj == nullptr || (varPtr->flags & VAR_TEMPORARY) || !IsListed(varPtr, includeLinks)) {
            continue;
        }
        const char *name = Mox_GetString(nameObj);
        bool matches = pattern == nullptr
                || (HasGlobChars(pattern) ? Mox_StringMatch(name, pattern) : strcmp(name, pattern) == 0);
        if (matches) {
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, nameObj));
        }
    }
    if (framePtr->localTable != nullptr) {
        AppendTableNames(listObj, framePtr->localTable, pattern, "", includeLinks);
    }
}

// Shared argument check of the info subcommands. A null pattern means list everything; otherwise
// it points into the string of objv[1] and is not to be freed.
static int PatternArg(Mox_Interp *interp, int objc, Mox_Obj *const objv[], const char **patternPtr)
{
    if (objc > 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?pattern?");
        return MOX_ERROR;
    }
    *patternPtr = objc == 2 ? Mox_GetString(objv[1]) : nullptr;
    return MOX_OK;
}

// Chooses where to look by pattern and frame: a qualified pattern searches the namespace it names,
// an unqualified one searches the locals inside a procedure, or else the current and global
// namespaces.
int MoxInfoVarsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    const char *pattern;
    if (PatternArg(interp, objc, objv, &pattern) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_Obj *listObj = Mox_NewObj();
    Namespace *currentNs = MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    if (pattern != nullptr && strstr(pattern, "::") != nullptr) {
        Namespace *nsPtr, *altNsPtr, *cxtPtr;
        const char *simplePattern;
        MoxGetNamespaceForQualName(interp, pattern, nullptr, 0, &nsPtr, &altNsPtr, &cxtPtr, &simplePattern);
        // A namespace that cannot be found is no error: the list simply stays empty.
        if (nsPtr != nullptr && simplePattern != nullptr) {
            // The names found are reported fully qualified: for namespace ::foo the pattern
            // "::foo::b*" can give "::foo::bar". The global namespace gets no added "::", since
            // its full name is the separator itself.
            Mox_Obj *prefixObj = Mox_ObjPrintf("%s%s", nsPtr->fullName, nsPtr == interp->globalNamespace ? "" : "::");
            Mox_IncrRefCount(prefixObj);
            AppendTableNames(listObj, &nsPtr->variables, simplePattern, Mox_GetString(prefixObj), true);
            Mox_DecrRefCount(prefixObj);
        }
    } else if (InProcFrame(interp)) {
        AppendLocals(interp, listObj, pattern, true);
    } else {
        AppendTableNames(listObj, &currentNs->variables, pattern, "", true);
        if (currentNs != interp->globalNamespace) {
            AppendTableNames(listObj, &interp->globalNamespace->variables, pattern, "", true);
        }
    }
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}

int MoxInfoGlobalsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    const char *pattern;
    if (PatternArg(interp, objc, objv, &pattern) != MOX_OK) {
        return MOX_ERROR;
    }
    // Leading colons are dropped so that "::x" matches the name x as stored in the global table. A
    // single leading colon is part of the name and stays.
    if (pattern != nullptr && pattern[0] == ':' && pattern[1] == ':') {
        while (*pattern == ':') {
            pattern++;
        }
    }
    Mox_Obj *listObj = Mox_NewObj();
    AppendTableNames(listObj, &interp->globalNamespace->variables, pattern, "", true);
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}

int MoxInfoLocalsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    const char *pattern;
    if (PatternArg(interp, objc, objv, &pattern) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_Obj *listObj = Mox_NewObj();
    // Outside a procedure there are no locals, so the result is an empty list and not an error.
    if (InProcFrame(interp)) {
        AppendLocals(interp, listObj, pattern, false);
    }
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}
