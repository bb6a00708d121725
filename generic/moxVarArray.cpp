// moxVarArray.cpp: array variables: deleting arrays, array searches and the
// `array` command with its subcommands.
//
// An array's open searches live in interp->arraySearches under the array's
// Var, newest first. Creating or removing an element ends them all, so a
// search's iterator never points at a removed entry and the table never
// grows under it.
#include "moxVar.h"

#include <cstdlib>

// Implements array variables as tables of element variables: tearing them down, stepping through
// them with script-level searches, and serving the `array` command. ArrayObjCmd picks a row of
// moxArraySubcommands and runs its handler, which goes through LocateArray, so array traces have
// run before the handler uses the variable. Handlers that may run more traces while they visit
// elements work from a name list built by MatchingNames, not from a live iterator. Open searches
// hang off one hash entry per Var, and VAR_SEARCH_ACTIVE must be set exactly while that entry
// exists.
struct ArraySearch {
    // Unique among the open searches of one array; it is the N in the "s-N-name" identifier handed
    // to scripts.
    int id;
    Var *varPtr;
    Mox_HashSearch search;
    Mox_HashEntry *nextEntry;       // the next candidate, found in advance
    ArraySearch *nextPtr;
};

// Marks an identifier value that ParseSearchId has already parsed. The internal form is two plain
// integers stored in pointer fields, the search id and the offset of the array name in the string.
// It owns no memory, so the type has no procedures.
const Mox_ObjType moxArraySearchType = {"array search", nullptr, nullptr, nullptr, nullptr};

void MoxDeleteSearches(Mox_Interp *interp, Var *arrayVarPtr)
{
    // Cleared even when no entry is found, so the flag cannot outlast the searches.
    arrayVarPtr->flags &= ~VAR_SEARCH_ACTIVE;
    Mox_HashEntry *entry = Mox_FindHashEntry(&interp->arraySearches, arrayVarPtr);
    if (entry == nullptr) {
        return;
    }
    ArraySearch *searchPtr = static_cast<ArraySearch *>(Mox_GetHashValue(entry));
    // The list head was read first, since the entry that holds it goes away here.
    Mox_DeleteHashEntry(entry);
    while (searchPtr != nullptr) {
        // Read before the free, because the link is part of the record being freed.
        ArraySearch *nextPtr = searchPtr->nextPtr;
        Mox_Free(searchPtr);
        searchPtr = nextPtr;
    }
}

// Empties the elements one by one, then drops the table and leaves varPtr an undefined variable
// rather than removing it. The caller must pass a variable that is an array. The flags and index
// go unchanged to the elements' unset traces.
void MoxDeleteArray(Mox_Interp *interp, Mox_Obj *arrayNameObj, Var *varPtr, int flags, int index)
{
    VarHashTable *tablePtr = varPtr->value.tablePtr;
    // Must come before the table goes: each open search keeps an iterator and an entry pointer
    // into it.
    if (varPtr->flags & VAR_SEARCH_ACTIVE) {
        MoxDeleteSearches(interp, varPtr);
    }
    Mox_HashSearch search;
    for (Mox_HashEntry *entry = Mox_FirstHashEntry(&tablePtr->table, &search); entry != nullptr;
            entry = Mox_NextHashEntry(&search)) {
        Var *elPtr = MoxVarOfEntry(entry);
        if (MoxIsVarScalar(elPtr) && elPtr->value.objPtr != nullptr) {
            Mox_Obj *valueObj = elPtr->value.objPtr;
            // The field is cleared before the reference is dropped, so nothing that runs on
            // release can find the old value through the element.
            elPtr->value.objPtr = nullptr;
            Mox_DecrRefCount(valueObj);
        }
        // Dead first: traces that write the element through its name fail.
        elPtr->flags |= VAR_DEAD_HASH;
        // The value is already gone here, so an unset trace finds the element undefined. The
        // traces are discarded after the callbacks have run, and also when none of them was for
        // unset.
        if (elPtr->flags & VAR_ALL_TRACES) {
            if (elPtr->flags & VAR_TRACED_UNSET) {
                // A set active bit would mark the element's traces as already running; clearing it
                // lets the unset traces run even when the array is deleted from inside a trace on
                // this element.
                elPtr->flags &= ~VAR_TRACE_ACTIVE;
                MoxIgnoreCode(MoxObjCallVarTraces(interp, nullptr, elPtr, arrayNameObj, MoxVarName(elPtr), flags, 0,
                        index));
            }
            MoxDiscardVarTraces(interp, elPtr);
        }
        // The bit is cleared together with the release, so the reference it stands for is given
        // back once.
        if (elPtr->flags & VAR_NAMESPACE_VAR) {
            elPtr->flags &= ~VAR_NAMESPACE_VAR;
            MoxReleaseVar(elPtr);          // the mark's reference goes with it
        }
        elPtr->flags &= ~(VAR_ARRAY | VAR_LINK);
        elPtr->value.objPtr = nullptr;
    }
    // Records still reached through links survive as dead.
    tablePtr->arrayPtr = nullptr;
    Mox_DeleteHashTable(&tablePtr->table);
    Mox_Free(tablePtr);
    varPtr->value.objPtr = nullptr;
    varPtr->flags &= ~VAR_ARRAY;
}

// ---- locating the array ----------------------------------------------------------------

// Finds the variable (not created) and runs its array traces.
static int LocateArray(Mox_Interp *interp, Mox_Obj *nameObj, Var **varPtrPtr, bool *isArrayPtr)
{
    Var *arrayPtr;
    // No create flags and no message flag: a missing variable comes back as null, which is not an
    // error here. Callers see it as isArray false and decide themselves what to report.
    Var *varPtr = MoxObjLookupVarEx(interp, nameObj, nullptr, 0, nullptr, 0, 0, &arrayPtr);
    // Array traces run for arrays and for undefined variables, which lets a trace fill in an array
    // on first use. A scalar is passed over.
    if (varPtr != nullptr && (varPtr->flags & VAR_TRACED_ARRAY)
            && ((varPtr->flags & VAR_ARRAY) || MoxIsVarUndefined(varPtr))) {
        if (MoxObjCallVarTraces(interp, arrayPtr, varPtr, nameObj, nullptr, MOX_LEAVE_ERR_MSG | MOX_NAMESPACE_ONLY
                | MOX_GLOBAL_ONLY | MOX_TRACE_ARRAY, 1, -1) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    *varPtrPtr = varPtr;
    *isArrayPtr = varPtr != nullptr && (varPtr->flags & VAR_ARRAY);
    // Both outputs are written after the traces, so isArray reflects what a trace may have just
    // created. They are not written on MOX_ERROR, and callers must not read them then.
    return MOX_OK;
}

// Used by subcommands that cannot work without an array; others answer 0, an empty result or plain
// success instead. It returns MOX_ERROR so that callers can return it directly.
static int NotArrayError(Mox_Interp *interp, Mox_Obj *nameObj)
{
    Mox_SetObjResult(interp, Mox_ObjPrintf("\"%s\" isn't an array", Mox_GetString(nameObj)));
    Mox_SetErrorCode(interp, "MOX", "LOOKUP", "ARRAY", Mox_GetString(nameObj), nullptr);
    return MOX_ERROR;
}

// The backslash counts as special because a pattern such as a\*b must go through the matcher to
// mean the element "a*b"; a direct look-up would search for the backslash too.
static bool HasGlobChars(const char *pattern) { return strpbrk(pattern, "*?[\\") != nullptr; }

// Looks up without creating. The variable must be an array, since its table is used unchecked.
static Var *FindElement(Var *varPtr, Mox_Obj *nameObj)
{
    return MoxVarHashFind(varPtr->value.tablePtr, nameObj);
}

// ---- searches --------------------------------------------------------------------------

static int SearchError(Mox_Interp *interp, Mox_Obj *messageObj, Mox_Obj *handleObj)
{
    // Returns MOX_ERROR for symmetry with the other error helpers; ParseSearchId ignores it and
    // returns null.
    Mox_SetObjResult(interp, messageObj);
    Mox_SetErrorCode(interp, "MOX", "LOOKUP", "ARRAYSEARCH", Mox_GetString(handleObj), nullptr);
    return MOX_ERROR;
}

// Finds the open search a "s-N-name" identifier names; null on error.
static ArraySearch *ParseSearchId(Mox_Interp *interp, Var *varPtr, Mox_Obj *varNameObj, Mox_Obj *handleObj)
{
    const char *text = Mox_GetString(handleObj);
    // A value parsed earlier skips the parsing, but the name and the search itself are still
    // checked on every call, because the same identifier may be used with another array or after
    // its search has ended.
    if (handleObj->type != &moxArraySearchType) {
        const char *digits = text + 2;
        char *end;
        // The order of the tests matters: a short text such as "s" stops at its terminator before
        // the digit is read. Asking for a digit also refuses signs and blanks, which strtol would
        // accept, so "s--1-a" is illegal.
        if (text[0] != 's' || text[1] != '-' || *digits < '0' || *digits > '9') {
            SearchError(interp, Mox_ObjPrintf("illegal search identifier \"%s\"", text), handleObj);
            return nullptr;
        }
        long id = strtol(digits, &end, 10);
        // The upper bound keeps the id within an int, which the cast further down relies on. A
        // dash must follow the number: "s-2" is refused, "s-2-" parses with an empty name.
        if (*end != '-' || id > 0x7fffffff) {
            SearchError(interp, Mox_ObjPrintf("illegal search identifier \"%s\"", text), handleObj);
            return nullptr;
        }
        // The old internal form must be released before its fields are overwritten. The string
        // stays, and the new form depends on it.
        MoxFreeIntRep(handleObj);
        handleObj->internalRep.asTwoPointers.first = reinterpret_cast<void *>(static_cast<intptr_t>(id));
        // Kept as an offset, not a pointer into the string. For "s-2-arr" the id is 2, end stands
        // at index 3 and the offset is 4, where "arr" begins.
        handleObj->internalRep.asTwoPointers.second = reinterpret_cast<void *>(static_cast<intptr_t>(end + 1 - text));
        handleObj->type = &moxArraySearchType;
    }
    int id = static_cast<int>(reinterpret_cast<intptr_t>(handleObj->internalRep.asTwoPointers.first));
    int offset = static_cast<int>(reinterpret_cast<intptr_t>(handleObj->internalRep.asTwoPointers.second));
    // Compares the spelling, not the variable: a search started on "a" is refused for "::a" even
    // where both name the same array.
    if (strcmp(text + offset, Mox_GetString(varNameObj)) != 0) {
        SearchError(interp, Mox_ObjPrintf("search identifier \"%s\" isn't for variable \"%s\"", text,
                Mox_GetString(varNameObj)), handleObj);
        return nullptr;
    }
    // A well-formed identifier can still find no entry here, for example after an element was
    // created and all searches of the array were ended.
    Mox_HashEntry *entry = Mox_FindHashEntry(&interp->arraySearches, varPtr);
    ArraySearch *searchPtr = entry != nullptr ? static_cast<ArraySearch *>(Mox_GetHashValue(entry)) : nullptr;
    while (searchPtr != nullptr && searchPtr->id != id) {
        searchPtr = searchPtr->nextPtr;
    }
    if (searchPtr == nullptr) {
        SearchError(interp, Mox_ObjPrintf("couldn't find search \"%s\"", text), handleObj);
    }
    return searchPtr;
}

// Shared front part of anymore, nextelement and donesearch. On MOX_OK the variable is an array and
// the search is on its list; on error the message is already set. The array traces run before the
// identifier is looked up, so a search that a trace ended is reported as not found instead of
// being used.
static int SearchArgs(Mox_Interp *interp, int objc, Mox_Obj *const objv[], Var **varPtrPtr,
        ArraySearch **searchPtrPtr)
{
    if (objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "arrayName searchId");
        return MOX_ERROR;
    }
    bool isArray;
    if (LocateArray(interp, objv[1], varPtrPtr, &isArray) != MOX_OK) {
        return MOX_ERROR;
    }
    if (!isArray) {
        return NotArrayError(interp, objv[1]);
    }
    *searchPtrPtr = ParseSearchId(interp, *varPtrPtr, objv[1], objv[2]);
    return *searchPtrPtr != nullptr ? MOX_OK : MOX_ERROR;
}

static int ArrayStartSearchCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "arrayName");
        return MOX_ERROR;
    }
    Var *varPtr;
    bool isArray;
    if (LocateArray(interp, objv[1], &varPtr, &isArray) != MOX_OK) {
        return MOX_ERROR;
    }
    if (!isArray) {
        return NotArrayError(interp, objv[1]);
    }
    int isNew;
    // The first search of an array creates the entry; later ones find it, and the new record goes
    // in front of the old head.
    Mox_HashEntry *entry = Mox_CreateHashEntry(&interp->arraySearches, varPtr, &isNew);
    ArraySearch *searchPtr = static_cast<ArraySearch *>(Mox_Alloc(sizeof(ArraySearch)));
    searchPtr->nextPtr = isNew ? nullptr : static_cast<ArraySearch *>(Mox_GetHashValue(entry));
    // The head has the highest id, so one more than it is unused among the open searches. With 1,
    // 2 and 3 open the next is 4; once 3 is closed, the next is 3 again.
    searchPtr->id = searchPtr->nextPtr != nullptr ? searchPtr->nextPtr->id + 1 : 1;
    searchPtr->varPtr = varPtr;
    // The first candidate is fetched now and may be undefined; NextDefined sorts that out when the
    // search is used.
    searchPtr->nextEntry = Mox_FirstHashEntry(&varPtr->value.tablePtr->table, &searchPtr->search);
    Mox_SetHashValue(entry, searchPtr);
    varPtr->flags |= VAR_SEARCH_ACTIVE;
    Mox_SetObjResult(interp, Mox_ObjPrintf("s-%d-%s", searchPtr->id, Mox_GetString(objv[1])));
    return MOX_OK;
}

// Skips undefined elements; the next defined one or null.
static Mox_HashEntry *NextDefined(ArraySearch *searchPtr)
{
    // Stops on a defined element without stepping past it, so repeated calls give the same entry
    // until nextelement moves on. Undefined ones are skipped at the time of the call, not when
    // they were fetched.
    while (searchPtr->nextEntry != nullptr && MoxIsVarUndefined(MoxVarOfEntry(searchPtr->nextEntry))) {
        searchPtr->nextEntry = Mox_NextHashEntry(&searchPtr->search);
    }
    return searchPtr->nextEntry;
}

// Asks without consuming: the element that makes the answer 1 is the one the following nextelement
// returns.
static int ArrayAnyMoreCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Var *varPtr;
    ArraySearch *searchPtr;
    if (SearchArgs(interp, objc, objv, &varPtr, &searchPtr) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewIntObj(NextDefined(searchPtr) != nullptr ? 1 : 0));
    return MOX_OK;
}

static int ArrayNextElementCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Var *varPtr;
    ArraySearch *searchPtr;
    if (SearchArgs(interp, objc, objv, &varPtr, &searchPtr) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_HashEntry *entry = NextDefined(searchPtr);
    // The end of the search gives an empty result, not an error. An element with an empty name
    // looks the same, so scripts need anymore to tell them apart. The search stays open until
    // donesearch or a change of the array's elements.
    if (entry == nullptr) {
        Mox_ResetResult(interp);
        return MOX_OK;
    }
    // Moves on past the entry about to be returned; it was already taken from the iterator by the
    // earlier fetch.
    searchPtr->nextEntry = Mox_NextHashEntry(&searchPtr->search);
    Mox_SetObjResult(interp, MoxVarName(MoxVarOfEntry(entry)));
    return MOX_OK;
}

static int ArrayDoneSearchCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Var *varPtr;
    ArraySearch *searchPtr;
    if (SearchArgs(interp, objc, objv, &varPtr, &searchPtr) != MOX_OK) {
        return MOX_ERROR;
    }
    // Cannot be null: SearchArgs has just found searchPtr through this same entry.
    Mox_HashEntry *entry = Mox_FindHashEntry(&interp->arraySearches, varPtr);
    ArraySearch *headPtr = static_cast<ArraySearch *>(Mox_GetHashValue(entry));
    if (headPtr == searchPtr) {
        // Closing the last search removes the entry and the flag together. An entry left with an
        // empty list would make the next startsearch take it for an existing one.
        if (searchPtr->nextPtr == nullptr) {
            Mox_DeleteHashEntry(entry);
            varPtr->flags &= ~VAR_SEARCH_ACTIVE;
        } else {
            Mox_SetHashValue(entry, searchPtr->nextPtr);
        }
    } else {
        ArraySearch *prevPtr = headPtr;
        // Needs no null test, as searchPtr is known to be on the list and is not its head.
        while (prevPtr->nextPtr != searchPtr) {
            prevPtr = prevPtr->nextPtr;
        }
        prevPtr->nextPtr = searchPtr->nextPtr;
    }
    Mox_Free(searchPtr);
    Mox_ResetResult(interp);
    return MOX_OK;
}

// ---- the other subcommands ---------------------------------------------------------------

static int ArrayExistsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "arrayName");
        return MOX_ERROR;
    }
    Var *varPtr;
    bool isArray;
    if (LocateArray(interp, objv[1], &varPtr, &isArray) != MOX_OK) {
        return MOX_ERROR;
    }
    // A missing variable and a scalar both give 0; neither is an error.
    Mox_SetObjResult(interp, Mox_NewIntObj(isArray ? 1 : 0));
    return MOX_OK;
}

static int ArraySizeCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "arrayName");
        return MOX_ERROR;
    }
    Var *varPtr;
    bool isArray;
    if (LocateArray(interp, objv[1], &varPtr, &isArray) != MOX_OK) {
        return MOX_ERROR;
    }
    // Stays 0 for anything that is not an array.
    int size = 0;
    if (isArray) {
        Mox_HashSearch search;
        for (Mox_HashEntry *entry = Mox_FirstHashEntry(&varPtr->value.tablePtr->table, &search); entry != nullptr;
                entry = Mox_NextHashEntry(&search)) {
            // Elements are counted one by one because the table may hold undefined ones, which the
            // entry count would include.
            size += MoxIsVarUndefined(MoxVarOfEntry(entry)) ? 0 : 1;
        }
    }
    Mox_SetObjResult(interp, Mox_NewIntObj(size));
    return MOX_OK;
}

// The names of the defined elements matching pattern (null: all), glob or
// exact; a new list.
static Mox_Obj *MatchingNames(Var *varPtr, Mox_Obj *patternObj, bool exact)
{
    Mox_Obj *listObj = Mox_NewObj();
    // A pattern without special characters can match one name at most, so a single look-up
    // replaces the walk over the table. With exact set, special characters are taken literally:
    // "a*" then finds just the element of that name.
    if (patternObj != nullptr && (exact || !HasGlobChars(Mox_GetString(patternObj)))) {
        Var *elPtr = FindElement(varPtr, patternObj);
        if (elPtr != nullptr && !MoxIsVarUndefined(elPtr)) {
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, MoxVarName(elPtr)));
        }
        return listObj;
    }
    // Null here means every defined element is wanted.
    const char *pattern = patternObj != nullptr ? Mox_GetString(patternObj) : nullptr;
    Mox_HashSearch search;
    for (Mox_HashEntry *entry = Mox_FirstHashEntry(&varPtr->value.tablePtr->table, &search); entry != nullptr;
            entry = Mox_NextHashEntry(&search)) {
        Var *elPtr = MoxVarOfEntry(entry);
        if (MoxIsVarUndefined(elPtr)) {
            continue;
        }
        if (pattern == nullptr || Mox_StringMatch(Mox_GetString(MoxVarName(elPtr)), pattern)) {
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, MoxVarName(elPtr)));
        }
    }
    return listObj;
}

static int ArrayGetCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2 && objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "arrayName ?pattern?");
        return MOX_ERROR;
    }
    Var *varPtr;
    bool isArray;
    if (LocateArray(interp, objv[1], &varPtr, &isArray) != MOX_OK) {
        return MOX_ERROR;
    }
    // A missing variable or a scalar gives an empty result, so scripts can use get without testing
    // for the array first.
    if (!isArray) {
        Mox_ResetResult(interp);
        return MOX_OK;
    }
    Mox_Obj *namesObj = MatchingNames(varPtr, objc == 3 ? objv[2] : nullptr, false);
    // The names vector fetched below belongs to this list, so the reference must be kept until the
    // loop is over.
    Mox_IncrRefCount(namesObj);
    MoxHoldVar(varPtr);                    // read traces may unset the array
    int count;
    Mox_Obj **names;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, namesObj, &count, &names));
    Mox_Obj *resultObj = Mox_NewObj();
    Mox_IncrRefCount(resultObj);
    int result = MOX_OK;
    for (int i = 0; i < count; i++) {
        // Reads through the array and element names rather than the table, so read traces run, and
        // even the removal of elements does not upset the loop.
        Mox_Obj *valueObj = Mox_ObjGetVar2(interp, objv[1], names[i], MOX_LEAVE_ERR_MSG);
        if (valueObj == nullptr) {
            // Decides whether the failed read ends the command. While the variable is still an
            // array the name is left out and the loop goes on; once it is no longer an array the
            // whole command fails.
            if (varPtr->flags & VAR_ARRAY) {
                continue;                  // the element went away meanwhile
            }
            result = MOX_ERROR;
            break;
        }
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, resultObj, names[i]));
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, resultObj, valueObj));
    }
    // On failure the message left by the read stays as the result. On success this replaces any
    // message a skipped element left behind.
    if (result == MOX_OK) {
        Mox_SetObjResult(interp, resultObj);
    }
    Mox_DecrRefCount(resultObj);
    Mox_DecrRefCount(namesObj);
    // The hold is released first, then the variable gets its chance to be cleaned up, in case a
    // trace unset it during the loop.
    MoxReleaseVar(varPtr);
    MoxCleanupVar(varPtr, nullptr);
    return result;
}

static int ArrayNamesCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    static const char *const modes[] = {"-exact", "-glob", "-regexp", nullptr};
    // Must keep the order of modes: the index found there is used directly as the mode.
    enum { exactMode, globMode, regexpMode };
    if (objc < 2 || objc > 4) {
        Mox_WrongNumArgs(interp, 1, objv, "arrayName ?mode? ?pattern?");
        return MOX_ERROR;
    }
    int mode = globMode;
    // The mode word is recognized only when a pattern follows. With three words the last one is
    // always a glob pattern, so "names a -exact" looks for an element called "-exact".
    if (objc == 4 && Mox_GetIndexFromObj(interp, objv[2], modes, "option", 0, &mode) != MOX_OK) {
        return MOX_ERROR;
    }
    Var *varPtr;
    bool isArray;
    if (LocateArray(interp, objv[1], &varPtr, &isArray) != MOX_OK) {
        return MOX_ERROR;
    }
    if (!isArray) {
        Mox_ResetResult(interp);
        return MOX_OK;
    }
    // The pattern is the last word whether or not a mode comes before it. Regexp mode needs four
    // words, so the pattern is never null on that path.
    Mox_Obj *patternObj = objc > 2 ? objv[objc - 1] : nullptr;
    if (mode != regexpMode) {
        Mox_SetObjResult(interp, MatchingNames(varPtr, patternObj, mode == exactMode));
        return MOX_OK;
    }
    // Collects every name first and filters the list afterwards; the reference keeps the names
    // vector valid during the matching.
    Mox_Obj *allObj = MatchingNames(varPtr, nullptr, false);
    Mox_IncrRefCount(allObj);
    int count;
    Mox_Obj **names;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, allObj, &count, &names));
    Mox_Obj *resultObj = Mox_NewObj();
    for (int i = 0; i < count; i++) {
        // Negative means the match failed with an error, for example on a malformed expression; it
        // is kept apart from 0, no match.
        int matched = Mox_RegExpMatchObj(interp, names[i], patternObj);
        if (matched < 0) {
            // The result list has no reference yet, so taking one and dropping it is what frees
            // it.
            Mox_IncrRefCount(resultObj);
            Mox_DecrRefCount(resultObj);
            Mox_DecrRefCount(allObj);
            return MOX_ERROR;
        }
        if (matched) {
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, resultObj, names[i]));
        }
    }
    Mox_DecrRefCount(allObj);
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

// The variable array set works on (created when missing), or null with
// the error in interp; a name that is an element is refused.
static Var *LookupArrayToSet(Mox_Interp *interp, Mox_Obj *arrayNameObj)
{
    Var *arrayPtr;
    // The two ones ask for creation of the variable and, for a name such as a(b), of the array
    // around it.
    Var *varPtr = MoxObjLookupVarEx(interp, arrayNameObj, nullptr, MOX_LEAVE_ERR_MSG, "set", 1, 1, &arrayPtr);
    if (varPtr == nullptr) {
        return nullptr;
    }
    // A containing array means the name was an element, such as a(b). The look-up may have created
    // records for it, so they are cleaned up before the error is set.
    if (arrayPtr != nullptr) {
        MoxCleanupVar(varPtr, arrayPtr);
        MoxVarErrMsg(interp, Mox_GetString(arrayNameObj), nullptr, "set", moxNeedArray);
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "VARNAME", Mox_GetString(arrayNameObj), nullptr);
        return nullptr;
    }
    return varPtr;
}

// Makes the variable an empty array if it is undefined. A scalar or an existing array is left
// alone and still gives MOX_OK, so success does not prove that the variable is an array.
int MoxArrayMake(Mox_Interp *interp, Mox_Obj *arrayNameObj)
{
    Var *varPtr;
    bool isArray;
    if (LocateArray(interp, arrayNameObj, &varPtr, &isArray) != MOX_OK) {
        return MOX_ERROR;
    }
    // Looked up again instead of using LocateArray's result, which may be null; this look-up
    // creates the variable.
    varPtr = LookupArrayToSet(interp, arrayNameObj);
    if (varPtr == nullptr) {
        return MOX_ERROR;
    }
    // The flag test covers a record that is an element although its name was not resolved through
    // an array; it must not become an array itself.
    if (MoxIsVarUndefined(varPtr) && !(varPtr->flags & VAR_ARRAY_ELEMENT)) {
        MoxMakeVarArray(interp, varPtr);
    }
    return MOX_OK;
}

// Stores a flat list of names and values, or makes sure an empty array exists when the list is
// null or empty. It does not run array traces; ArraySetCmd does that beforehand. If a pair fails,
// the pairs stored before it stay.
int MoxArraySet(Mox_Interp *interp, Mox_Obj *arrayNameObj, Mox_Obj *arrayElemObj)
{
    Var *varPtr = LookupArrayToSet(interp, arrayNameObj);
    if (varPtr == nullptr) {
        return MOX_ERROR;
    }
    int count = 0;
    Mox_Obj **elems = nullptr;
    if (arrayElemObj != nullptr) {
        if (Mox_ListObjGetElements(interp, arrayElemObj, &count, &elems) != MOX_OK) {
            return MOX_ERROR;
        }
        // Checked before the first store, so an odd list such as {a 1 b} changes no element.
        if (count % 2 != 0) {
            Mox_SetObjResult(interp, Mox_NewStringObj("list must have an even number of elements", -1));
            Mox_SetErrorCode(interp, "MOX", "ARGUMENT", "FORMAT", nullptr);
            return MOX_ERROR;
        }
    }
    if (count > 0) {
        // A private copy: traces may change or reinterpret the caller's list.
        Mox_Obj *copyObj = Mox_NewListObj(count, elems);
        Mox_IncrRefCount(copyObj);
        MoxCannotFail(Mox_ListObjGetElements(nullptr, copyObj, &count, &elems));
        // A write trace may unset the array during the loop; the hold keeps the record usable
        // until the release below.
        MoxHoldVar(varPtr);
        int result = MOX_OK;
        // Takes name and value together: {a 1 b 2} has count 4 and runs with i at 0 and 2. If a
        // name occurs twice, the later value wins.
        for (int i = 0; i < count; i += 2) {
            Var *elPtr = MoxLookupArrayElement(interp, arrayNameObj, elems[i], MOX_LEAVE_ERR_MSG, "set", 1, 1, varPtr,
                    -1);
            if (elPtr == nullptr || MoxPtrSetVar(interp, elPtr, varPtr, arrayNameObj, elems[i], elems[i + 1],
                    MOX_LEAVE_ERR_MSG, -1) == nullptr) {
                result = MOX_ERROR;
                break;
            }
        }
        MoxReleaseVar(varPtr);
        MoxCleanupVar(varPtr, nullptr);
        Mox_DecrRefCount(copyObj);
        return result;
    }
    // From here on the list was empty. An existing array keeps its elements, since array set adds
    // and never clears.
    if (varPtr->flags & VAR_ARRAY) {
        return MOX_OK;
    }
    // Even an empty list is refused for a scalar or an element, as neither can become an array.
    if ((varPtr->flags & VAR_ARRAY_ELEMENT) || !MoxIsVarUndefined(varPtr)) {
        MoxVarErrMsg(interp, Mox_GetString(arrayNameObj), nullptr, "array set", moxNeedArray);
        Mox_SetErrorCode(interp, "MOX", "WRITE", "ARRAY", nullptr);
        return MOX_ERROR;
    }
    MoxMakeVarArray(interp, varPtr);
    return MOX_OK;
}

static int ArraySetCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "arrayName list");
        return MOX_ERROR;
    }
    Var *varPtr;
    bool isArray;
    // Called for the array traces and their errors; varPtr and isArray are not used, because
    // MoxArraySet looks the name up again.
    if (LocateArray(interp, objv[1], &varPtr, &isArray) != MOX_OK) {
        return MOX_ERROR;
    }
    if (MoxArraySet(interp, objv[1], objv[2]) != MOX_OK) {
        return MOX_ERROR;
    }
    // Clears whatever the traces or the stores left as the result.
    Mox_ResetResult(interp);
    return MOX_OK;
}

static int ArrayUnsetCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2 && objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "arrayName ?pattern?");
        return MOX_ERROR;
    }
    Var *varPtr;
    bool isArray;
    if (LocateArray(interp, objv[1], &varPtr, &isArray) != MOX_OK) {
        return MOX_ERROR;
    }
    // Nothing to remove is success, for a missing variable as well as a scalar.
    if (!isArray) {
        return MOX_OK;
    }
    if (objc == 2) {
        // Without a pattern the whole variable goes, not just its elements. The flags are 0 and
        // the code is dropped, so a failure is not reported.
        MoxIgnoreCode(MoxObjUnsetVar2(interp, objv[1], nullptr, 0));
        return MOX_OK;
    }
    // Names first: unset traces may change the table under an iterator.
    Mox_Obj *namesObj = MatchingNames(varPtr, objv[2], false);
    Mox_IncrRefCount(namesObj);
    int count;
    Mox_Obj **names;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, namesObj, &count, &names));
    for (int i = 0; i < count; i++) {
        // Elements are removed by name, so one that an earlier unset trace already removed simply
        // fails, and that code is dropped. The array itself remains, even when it ends up empty.
        MoxIgnoreCode(MoxObjUnsetVar2(interp, objv[1], names[i], 0));
    }
    Mox_DecrRefCount(namesObj);
    return MOX_OK;
}

static int ArrayStatsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "arrayName");
        return MOX_ERROR;
    }
    Var *varPtr;
    bool isArray;
    if (LocateArray(interp, objv[1], &varPtr, &isArray) != MOX_OK) {
        return MOX_ERROR;
    }
    if (!isArray) {
        return NotArrayError(interp, objv[1]);
    }
    // The report is allocated for this call and must be freed here after it has been turned into a
    // value.
    char *stats = Mox_HashStats(&varPtr->value.tablePtr->table);
    if (stats == nullptr) {
        Mox_SetObjResult(interp, Mox_NewStringObj("error reading array statistics", -1));
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewStringObj(stats, -1));
    Mox_Free(stats);
    return MOX_OK;
}

// The null row ends the table for Mox_GetIndexFromObjStruct, which steps through it by
// sizeof(MoxSubcommand) and reads the name at the start of each row. A new subcommand needs just a
// row before it.
const MoxSubcommand moxArraySubcommands[] = {
    {"anymore", ArrayAnyMoreCmd},
    {"donesearch", ArrayDoneSearchCmd},
    {"exists", ArrayExistsCmd},
    {"get", ArrayGetCmd},
    {"names", ArrayNamesCmd},
    {"nextelement", ArrayNextElementCmd},
    {"set", ArraySetCmd},
    {"size", ArraySizeCmd},
    {"startsearch", ArrayStartSearchCmd},
    {"statistics", ArrayStatsCmd},
    {"unset", ArrayUnsetCmd},
    {nullptr, nullptr},
};

// Until ensembles exist, `array` dispatches itself; the subcommand sees its
// own word first, and the rewrite makes argument errors name "array sub".
static int ArrayObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
        return MOX_ERROR;
    }
    int index;
    if (Mox_GetIndexFromObjStruct(interp, objv[1], moxArraySubcommands, sizeof(MoxSubcommand), "subcommand", 0,
            &index) != MOX_OK) {
        return MOX_ERROR;
    }
    // Saved whole and put back after the call, so a rewrite set here does not leak into the
    // messages of later commands.
    EnsembleRewrite saved = interp->ensembleRewrite;
    // An outer rewrite, if there is one, is kept, so that errors show the words of the outermost
    // command.
    if (interp->ensembleRewrite.sourceObjs == nullptr) {
        interp->ensembleRewrite.sourceObjs = objv;
        // Two words, "array" and the subcommand, were replaced by one, the subcommand the handler
        // sees as objv[0]. For "array size" an argument error can so name both words again.
        interp->ensembleRewrite.numRemovedObjs = 2;
        interp->ensembleRewrite.numInsertedObjs = 1;
    }
    // One word fewer is passed on, which is why a handler's objc of 2 means the subcommand and the
    // array name.
    int result = moxArraySubcommands[index].proc(nullptr, interp, objc - 1, objv + 1);
    interp->ensembleRewrite = saved;
    return result;
}

// Registers the single command `array`; the subcommands are not commands of their own and are
// reached through ArrayObjCmd.
void MoxInitArrayCmd(Mox_Interp *interp)
{
    (void)Mox_CreateObjCommand(interp, "array", ArrayObjCmd, nullptr, nullptr);
}
