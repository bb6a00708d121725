// moxVar.cpp: variables: records and tables, name resolution with caching in
// the name value, reading, writing, incrementing, unsetting, links, deleting
// tables, and the set/unset/append/lappend/incr/global/variable/upvar
// commands with the info vars/globals/locals subcommands.
//
// A hash variable's refCount counts its table membership (1 while in the
// table) plus every link, declaration, running trace walk and operation in
// progress; so a variable reachable through a link is never freed, and one
// that nothing reaches is freed exactly when its count falls to 0 (at
// disposal in the table, or when the last reference to a dead one goes).
// Traces are in moxVarTrace.cpp, arrays and `array` in moxVarArray.cpp.
#include "moxVar.h"

#include <cstdio>
#include <cstdlib>

// These texts fill the reason slot of MoxVarErrMsg. Look-ups hand one back through errMsgPtr as a
// bare pointer to static storage, so a caller must not free it.
const char moxNoSuchVar[] = "no such variable";
const char moxIsArray[] = "variable is array";
const char moxNeedArray[] = "variable isn't array";
const char moxNoSuchElement[] = "no such element in array";
// MoxPtrSetVar picks between this text and the next by VAR_ARRAY_ELEMENT, a flag that a record
// keeps after it is marked dead.
const char moxDanglingElement[] = "upvar refers to element in deleted array";
const char moxDanglingVar[] = "upvar refers to variable in deleted namespace";
const char moxBadNamespace[] = "parent namespace doesn't exist";
const char moxMissingName[] = "missing variable name";
const char moxIsArrayElement[] = "name refers to an element in an array";

// A null part2 leaves the parentheses out too. With "set", "a", "i" and moxNoSuchVar the result
// reads: can't set "a(i)": no such variable. The message replaces the interpreter's result; the
// error code is left to the caller.
void MoxVarErrMsg(Mox_Interp *interp, const char *part1, const char *part2, const char *operation,
        const char *reason)
{
    Mox_SetObjResult(interp, Mox_ObjPrintf("can't %s \"%s%s%s%s\": %s", operation != nullptr ? operation : "", part1,
            part2 != nullptr ? "(" : "", part2 != nullptr ? part2 : "", part2 != nullptr ? ")" : "", reason));
}

// A null part1Obj stands for a compiled local known by its index alone, whose name is then read
// from the current frame's cache. When that gives nothing either, the message shows an empty name
// instead of failing.
static void ObjVarErrMsg(Mox_Interp *interp, Mox_Obj *part1Obj, Mox_Obj *part2Obj, const char *operation,
        const char *reason, int index)
{
    if (part1Obj == nullptr) {
        part1Obj = MoxLocalName(interp, index);
    }
    MoxVarErrMsg(interp, part1Obj != nullptr ? Mox_GetString(part1Obj) : "",
            part2Obj != nullptr ? Mox_GetString(part2Obj) : nullptr, operation, reason);
}

// The result is borrowed from the cache and may be null, either because the index (often -1 from
// callers without a compiled local) is out of range or because the cache entry itself is null. The
// frame consulted is varFrame, so code working on another frame must switch varFrame first.
Mox_Obj *MoxLocalName(Mox_Interp *interp, int index)
{
    CallFrame *framePtr = interp->varFrame;
    if (index < 0 || framePtr == nullptr || framePtr->localCache == nullptr || index >= framePtr->localCache->count) {
        return nullptr;
    }
    return framePtr->localCache->names[index];
}

// ---- tables -----------------------------------------------------------------------

static void FreeVarRecord(VarInHash *hPtr)
{
    // The record owns one count on its key, and the key pointer lives inside the record, so the
    // count has to go before the memory does.
    Mox_DecrRefCount(hPtr->entry.key.objPtr);
    Mox_Free(hPtr);
}

// Called by the generic table, through varHashKeyType, when a name is new. The record starts
// undefined, with VAR_IN_HASHTABLE as its one flag, and MoxVarOfEntry later leads from the
// embedded entry back to the variable.
static Mox_HashEntry *AllocVarEntry(Mox_HashTable *, void *keyPtr)
{
    VarInHash *hPtr = static_cast<VarInHash *>(Mox_Alloc(sizeof(VarInHash)));
    hPtr->var.flags = VAR_IN_HASHTABLE;
    hPtr->var.value.objPtr = nullptr;
    hPtr->refCount = 1;                   // the table's membership
    Mox_Obj *keyObj = static_cast<Mox_Obj *>(keyPtr);
    // The name value itself becomes the key, without a copy. This count lets the caller drop its
    // own as soon as the look-up is over.
    Mox_IncrRefCount(keyObj);
    hPtr->entry.key.objPtr = keyObj;
    hPtr->entry.value = nullptr;
    return &hPtr->entry;
}

// Leaving the table drops the membership count; a record still referenced
// survives as dead.
// Counts removals of variables from any table of this thread. A namespace
// variable cached in a name value (below) stays valid while this is
// unchanged: the record is then still in its table.
[[gnu::tls_model("initial-exec")]] constinit thread_local uint64_t moxVarTableEpoch = 0;

// Called by the generic table when an entry is deleted. A variable with one link has a count of 2:
// the flag marks it dead, the count falls to 1 and the record stays for the link. Without links
// the count goes from 1 to 0 and the record is freed here.
static void FreeVarEntry(Mox_HashEntry *entry)
{
    // One removal makes the cached names of the whole thread stale, including those of unrelated
    // variables. That costs them one full look-up each, after which they can be cached again.
    moxVarTableEpoch++;
    VarInHash *hPtr = MoxVarInHash(MoxVarOfEntry(entry));
    hPtr->var.flags |= VAR_DEAD_HASH;
    if (--hPtr->refCount == 0) {
        FreeVarRecord(hPtr);
    }
}

// Ties record lifetime to the table: creating an entry allocates the record, and deleting an entry
// runs FreeVarEntry, which decides between freeing it and leaving it dead.
static const Mox_HashKeyType varHashKeyType = {
    MOX_HASH_KEY_TYPE_VERSION, 0, MoxHashObjKey, MoxCompareObjKeys, AllocVarEntry, FreeVarEntry,
};

// A null nsPtr marks a table of procedure locals, which VarNamespace relies on. The table starts
// as one of plain variables; MoxMakeVarArray sets arrayPtr afterwards for a table of elements.
void MoxInitVarHashTable(VarHashTable *tablePtr, Namespace *nsPtr, Mox_Interp *interp)
{
    Mox_InitCustomHashTable(&tablePtr->table, MOX_CUSTOM_TYPE_KEYS, &varHashKeyType);
    tablePtr->nsPtr = nsPtr;
    tablePtr->arrayPtr = nullptr;
    tablePtr->interp = interp;
}

Var *MoxVarHashFind(VarHashTable *tablePtr, Mox_Obj *nameObj)
{
    Mox_HashEntry *entry = Mox_FindHashEntry(&tablePtr->table, nameObj);
    return entry != nullptr ? MoxVarOfEntry(entry) : nullptr;
}

// An existing record is returned as it is, with *newPtr 0. A new one is undefined and carries just
// the table's count; none is added for the caller, so a caller that may run scripts must hold the
// variable itself.
Var *MoxVarHashCreate(VarHashTable *tablePtr, Mox_Obj *nameObj, int *newPtr)
{
    int isNew;
    Mox_HashEntry *entry = Mox_CreateHashEntry(&tablePtr->table, nameObj, &isNew);
    if (newPtr != nullptr) {
        *newPtr = isNew;
    }
    return MoxVarOfEntry(entry);
}

// The cast needs the generic table to lie at the very start of VarHashTable. Use this for a hash
// variable that is not marked dead, since the entry of a dead record no longer belongs to a table.
static VarHashTable *TableOf(Var *varPtr)
{
    return reinterpret_cast<VarHashTable *>(MoxVarInHash(varPtr)->entry.table);
}

// The namespace a hash variable belongs to, or null (procedure locals,
// compiled locals, dead records).
static Namespace *VarNamespace(Var *varPtr)
{
    if (!(varPtr->flags & VAR_IN_HASHTABLE) || (varPtr->flags & VAR_DEAD_HASH)) {
        return nullptr;
    }
    return TableOf(varPtr)->nsPtr;
}

// A dead record came from a namespace or an array: links to procedure
// locals never outlive them.
static bool IsNamespaceVariable(Var *varPtr)
{
    if (varPtr->flags & VAR_DEAD_HASH) {
        return true;
    }
    // Elements need the flag test because MoxMakeVarArray gives an element table the namespace of
    // its array, so VarNamespace alone would answer yes for them. For an element, MoxObjMakeUpvar
    // asks about the array instead.
    return !(varPtr->flags & VAR_ARRAY_ELEMENT) && VarNamespace(varPtr) != nullptr;
}

// An undefined variable must still stay in its table while it has traces or the VAR_NAMESPACE_VAR
// mark, since both would be lost with the record. Compiled locals are not disposable: their
// storage is a slot of the frame.
static bool IsDisposable(const Var *varPtr)
{
    return MoxIsVarUndefined(varPtr) && (varPtr->flags & VAR_IN_HASHTABLE)
            && !(varPtr->flags & (VAR_ALL_TRACES | VAR_NAMESPACE_VAR));
}

// An element leaving its table ends the searches of its array, whose
// iterators might point at it.
static void RemoveFromTable(Var *varPtr)
{
    VarHashTable *tablePtr = TableOf(varPtr);
    if (tablePtr->arrayPtr != nullptr && (tablePtr->arrayPtr->flags & VAR_SEARCH_ACTIVE)) {
        MoxDeleteSearches(tablePtr->interp, tablePtr->arrayPtr);
    }
    // The deletion ends in FreeVarEntry, which frees the record when the table held the last
    // count, so varPtr must not be used after this.
    Mox_DeleteHashEntry(&MoxVarInHash(varPtr)->entry);
}

// The threshold differs by state. A dead record has no table membership, so it goes at count 0;
// one still in its table goes at count 1, when membership is all that is left and nothing needs
// the empty variable.
static void CleanupOne(Var *varPtr)
{
    if (varPtr->flags & VAR_DEAD_HASH) {
        // Traces and values of a dead record were discarded when its table went.
        if (MoxIsVarUndefined(varPtr) && MoxVarInHash(varPtr)->refCount == 0) {
            FreeVarRecord(MoxVarInHash(varPtr));
        }
        return;
    }
    if (IsDisposable(varPtr) && MoxVarInHash(varPtr)->refCount == 1) {
        RemoveFromTable(varPtr);
    }
}

// Call this after a step that may have left a variable undefined; for a defined or held one it
// does nothing. Compiled locals are skipped. Unless the caller holds a count, both pointers may
// dangle afterwards.
void MoxCleanupVar(Var *varPtr, Var *arrayPtr)
{
    if (varPtr->flags & VAR_IN_HASHTABLE) {
        CleanupOne(varPtr);
    }
    if (arrayPtr != nullptr && (arrayPtr->flags & VAR_IN_HASHTABLE)) {
        CleanupOne(arrayPtr);
    }
}

// Lowers the count without freeing, even at 0, so the caller can still look at the record and then
// let MoxCleanupVar decide. A variable in its table with one hold goes from 2 to 1 here, and the
// cleanup removes it if it is undefined. For compiled locals this is a no-op.
void MoxReleaseVar(Var *varPtr)
{
    if (varPtr->flags & VAR_IN_HASHTABLE) {
        MoxVarInHash(varPtr)->refCount--;
    }
}

// ---- name values ----------------------------------------------------------------------

static void FreeLocalVarName(Mox_Obj *objPtr)
{
    // The first pointer is null when this value is itself the name in the frame's cache. No count
    // was taken then, because a value holding a count on itself could never be freed.
    Mox_Obj *nameObj = static_cast<Mox_Obj *>(objPtr->internalRep.asTwoPointers.first);
    if (nameObj != nullptr) {
        Mox_DecrRefCount(nameObj);
    }
    objPtr->type = nullptr;
}

static void DupLocalVarName(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    Mox_Obj *nameObj = static_cast<Mox_Obj *>(srcPtr->internalRep.asTwoPointers.first);
    if (nameObj == nullptr) {
        nameObj = srcPtr;                  // the copy is no longer the frame's own name value
    }
    // In the null case the source is the frame's own name value, so the copy now keeps it alive
    // and CachedLocal can match the copy by that address.
    Mox_IncrRefCount(nameObj);
    dupPtr->internalRep.asTwoPointers.first = nameObj;
    dupPtr->internalRep.asTwoPointers.second = srcPtr->internalRep.asTwoPointers.second;
    dupPtr->type = &moxLocalVarNameType;
}

// Types that use this store no text of their own. SetNameRep and CacheNamespaceVar make sure the
// string form exists before they switch a value to such a type, so the text never has to be
// rebuilt from it.
static void PanicUpdateString(Mox_Obj *objPtr)
{
    Mox_Panic("%s of type %s should not be called", "updateStringProc", objPtr->type->name);
}

static int PanicSetFromAny(Mox_Interp *, Mox_Obj *objPtr)
{
    Mox_Panic("%s of type %s should not be called", "setFromAnyProc",
            objPtr->type != nullptr ? objPtr->type->name : "localVarName");
}

// The two pointers are set as a pair or are both null (a name already known to be a scalar), so
// testing the first is enough to release both.
static void FreeParsedVarName(Mox_Obj *objPtr)
{
    Mox_Obj *arrayObj = static_cast<Mox_Obj *>(objPtr->internalRep.asTwoPointers.first);
    if (arrayObj != nullptr) {
        Mox_DecrRefCount(arrayObj);
        Mox_DecrRefCount(static_cast<Mox_Obj *>(objPtr->internalRep.asTwoPointers.second));
    }
    objPtr->type = nullptr;
}

static void DupParsedVarName(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    Mox_Obj *arrayObj = static_cast<Mox_Obj *>(srcPtr->internalRep.asTwoPointers.first);
    Mox_Obj *elemObj = static_cast<Mox_Obj *>(srcPtr->internalRep.asTwoPointers.second);
    if (arrayObj != nullptr) {
        Mox_IncrRefCount(arrayObj);
        Mox_IncrRefCount(elemObj);
    }
    dupPtr->internalRep.asTwoPointers.first = arrayObj;
    dupPtr->internalRep.asTwoPointers.second = elemObj;
    dupPtr->type = &moxParsedVarNameType;
}

// Rebuilds the text from the cached parts: "a" and "i" give "a(i)". A scalar keeps no parts, so
// losing its text would leave nothing to build from, hence the panic.
static void UpdateParsedVarName(Mox_Obj *objPtr)
{
    Mox_Obj *arrayObj = static_cast<Mox_Obj *>(objPtr->internalRep.asTwoPointers.first);
    if (arrayObj == nullptr) {
        Mox_Panic("scalar parsedVarName without a string rep");
    }
    Mox_Obj *elemObj = static_cast<Mox_Obj *>(objPtr->internalRep.asTwoPointers.second);
    int arrayBytes, elemBytes;
    const char *arrayText = Mox_GetStringFromObj(arrayObj, &arrayBytes);
    const char *elemText = Mox_GetStringFromObj(elemObj, &elemBytes);
    MoxScopedDString text;
    Mox_DStringAppend(text.get(), arrayText, arrayBytes);
    Mox_DStringAppend(text.get(), "(", 1);
    Mox_DStringAppend(text.get(), elemText, elemBytes);
    Mox_DStringAppend(text.get(), ")", 1);
    MoxInitStringRep(objPtr, Mox_DStringValue(text.get()), Mox_DStringLength(text.get()));
}

// The first pointer is the name value from the frame's cache, or null if this value is that name;
// the second is the index of the local, stored as an integer in the pointer.
const Mox_ObjType moxLocalVarNameType = {
    "localVarName", FreeLocalVarName, DupLocalVarName, PanicUpdateString, PanicSetFromAny,
};
// The first pointer is the array name and the second the element name. Both null records that the
// text was examined and is not of the form name(index), which spares later look-ups the scan.
const Mox_ObjType moxParsedVarNameType = {
    "parsedVarName", FreeParsedVarName, DupParsedVarName, UpdateParsedVarName, nullptr,
};

// An unqualified scalar name resolved in a namespace: the variable, and
// moxVarTableEpoch when it was found in the namespace searched first. No
// reference is held, so no cycle through the table's key can form.
static void FreeNsVarName(Mox_Obj *objPtr) { objPtr->type = nullptr; }

// A bitwise copy is enough, as the form holds no counts. The epoch travels with the pointer, so
// the copy goes stale at the same moment as the source.
static void DupNsVarName(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    dupPtr->internalRep = srcPtr->internalRep;
    dupPtr->type = srcPtr->type;
}

const Mox_ObjType moxNsVarNameType = {
    "nsVarName", FreeNsVarName, DupNsVarName, PanicUpdateString, PanicSetFromAny,
};

static void SetNameRep(Mox_Obj *objPtr, const Mox_ObjType *type, void *first, void *second)
{
    (void)Mox_GetString(objPtr);           // the text must survive the change of form
    // Callers have already taken the counts stored in first and second, so releasing the old form
    // cannot free what the new one points to. Those counts now belong to objPtr.
    MoxFreeIntRep(objPtr);
    objPtr->internalRep.asTwoPointers.first = first;
    objPtr->internalRep.asTwoPointers.second = second;
    objPtr->type = type;
}

// The compiled local a "localVarName" value still names, or null.
static Var *CachedLocal(Interp *iPtr, Mox_Obj *nameObj, int flags)
{
    // A cached index has meaning just for a procedure frame and a look-up among its locals. The
    // global and namespace flags therefore bypass the cache.
    CallFrame *framePtr = iPtr->varFrame;
    if (framePtr == nullptr || !(framePtr->frameFlags & FRAME_IS_PROC)
            || (flags & (MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY)) || framePtr->localCache == nullptr) {
        return nullptr;
    }
    int index = static_cast<int>(reinterpret_cast<intptr_t>(nameObj->internalRep.asTwoPointers.second));
    Mox_Obj *cachedObj = static_cast<Mox_Obj *>(nameObj->internalRep.asTwoPointers.first);
    if (cachedObj == nullptr) {
        cachedObj = nameObj;
    }
    // The index alone proves nothing, since another procedure may have a different local at the
    // same position. Comparing the name value by address ties it to this cache: a name cached as
    // index 2 elsewhere fails if names[2] here is another value, and the full look-up follows.
    if (index >= framePtr->localCount || index >= framePtr->localCache->count
            || framePtr->localCache->names[index] != cachedObj) {
        return nullptr;
    }
    return &framePtr->locals[index];
}

// A non-negative index is a compiled local. Anything else was found in a table; the name is then
// marked as a plain scalar unless it already has a parsed form or the nsVarName form that
// MoxLookupSimpleVar may just have given it.
static void CacheLookup(Interp *iPtr, Mox_Obj *nameObj, int index)
{
    if (index >= 0) {
        Mox_Obj *frameNameObj = iPtr->varFrame->localCache->names[index];
        if (frameNameObj != nameObj) {
            // Taken before SetNameRep frees the old form, which might hold the same name value.
            Mox_IncrRefCount(frameNameObj);
        } else {
            frameNameObj = nullptr;
        }
        SetNameRep(nameObj, &moxLocalVarNameType, frameNameObj, reinterpret_cast<void *>(intptr_t{index}));
    } else if (nameObj->type != &moxParsedVarNameType && nameObj->type != &moxNsVarNameType) {
        SetNameRep(nameObj, &moxParsedVarNameType, nullptr, nullptr);
    }
}

// The namespace a look-up with these flags searches first, or null when
// the look-up goes to the procedure's locals instead.
static Namespace *FirstNamespace(Interp *iPtr, int flags)
{
    CallFrame *framePtr = iPtr->varFrame;
    if (flags & MOX_GLOBAL_ONLY) {
        return iPtr->globalNamespace;
    }
    if (framePtr == nullptr) {
        return iPtr->globalNamespace;
    }
    if ((framePtr->frameFlags & FRAME_IS_PROC) && !(flags & MOX_NAMESPACE_ONLY)) {
        return nullptr;
    }
    return framePtr->namespacePtr;
}

// The variable an "nsVarName" value still names, or null. Global-level
// loops look up every variable by name: the hash look-up and the scan for
// "::" were 10% of bench/programs/sieve.mox (perf record).
static Var *CachedNamespaceVar(Interp *iPtr, Mox_Obj *nameObj, int flags)
{
    // The epoch has to match before the pointer is followed. No count is held on the variable, so
    // after any removal in this thread the pointer may lead to freed memory.
    if (nameObj->internalRep.asPointerAndLong.number != moxVarTableEpoch) {
        return nullptr;
    }
    Var *varPtr = static_cast<Var *>(nameObj->internalRep.asPointerAndLong.pointer);
    Namespace *nsPtr = FirstNamespace(iPtr, flags);
    // A match in time is not enough: the same name value may be used in another namespace, where
    // it means another variable. A name cached in ::a gives null when ::b is searched first.
    return nsPtr != nullptr && TableOf(varPtr)->nsPtr == nsPtr ? varPtr : nullptr;
}

// A variable found by falling back to the global namespace is not cached. If one of the same name
// were later created in the context namespace, it would have to win, yet creation does not change
// moxVarTableEpoch, so the stale answer would go unnoticed.
static void CacheNamespaceVar(Mox_Obj *nameObj, Var *varPtr, Namespace *firstNsPtr)
{
    if (!(varPtr->flags & VAR_IN_HASHTABLE) || (varPtr->flags & VAR_DEAD_HASH)
            || TableOf(varPtr)->nsPtr != firstNsPtr) {
        return;
    }
    (void)Mox_GetString(nameObj);
    MoxFreeIntRep(nameObj);
    nameObj->internalRep.asPointerAndLong.pointer = varPtr;
    nameObj->internalRep.asPointerAndLong.number = moxVarTableEpoch;
    nameObj->type = &moxNsVarNameType;
}

// ---- resolving names -------------------------------------------------------------

// Names are short: a plain scan beats strstr's vector set-up, which was 4%
// of bench/programs/sieve.mox (perf record).
static bool IsQualifiedName(const char *name, int numBytes)
{
    // The bound i + 1 keeps the pair inside the text, so names of 0 or 1 byte are unqualified.
    // "a:b" gives false, while "a::b" matches at i = 1.
    for (int i = 0; i + 1 < numBytes; i++) {
        if (name[i] == ':' && name[i + 1] == ':') {
            return true;
        }
    }
    return false;
}

// Here tail points into the text of nameObj. If it is the start of that text, the name has no
// qualifier and nameObj serves as the key itself; otherwise a temporary value is made for the
// tail. A null nsPtr simply means not found.
static Var *FindInNamespaceTable(Namespace *nsPtr, Mox_Obj *nameObj, const char *tail)
{
    if (nsPtr == nullptr) {
        return nullptr;
    }
    if (tail == Mox_GetString(nameObj)) {
        return MoxVarHashFind(&nsPtr->variables, nameObj);
    }
    Mox_Obj *tailObj = Mox_NewStringObj(tail, -1);
    Mox_IncrRefCount(tailObj);
    Var *varPtr = MoxVarHashFind(&nsPtr->variables, tailObj);
    Mox_DecrRefCount(tailObj);
    return varPtr;
}

// Namespace variable look-up: the name's namespace relative to the context,
// then the same name relative to the global namespace.
static Var *FindNamespaceVar(Interp *iPtr, Mox_Obj *nameObj, Namespace *cxtNsPtr, int flags)
{
    int numBytes;
    const char *name = Mox_GetStringFromObj(nameObj, &numBytes);
    if (!IsQualifiedName(name, numBytes)) {
        // Unqualified: the context namespace, then the global one; no parsing.
        Namespace *contextPtr = (flags & MOX_GLOBAL_ONLY) ? iPtr->globalNamespace : cxtNsPtr;
        Var *varPtr = MoxVarHashFind(&contextPtr->variables, nameObj);
        // MOX_NAMESPACE_ONLY suppresses the fallback. Without it, "x" looked up in ::a is searched
        // in ::a and then in the global namespace.
        if (varPtr == nullptr && contextPtr != iPtr->globalNamespace && !(flags & MOX_NAMESPACE_ONLY)) {
            varPtr = MoxVarHashFind(&iPtr->globalNamespace->variables, nameObj);
        }
        return varPtr;
    }
    Namespace *nsPtr, *altNsPtr, *actualCxtPtr;
    const char *tail;
    MoxGetNamespaceForQualName(iPtr, Mox_GetString(nameObj), cxtNsPtr, flags, &nsPtr, &altNsPtr, &actualCxtPtr,
            &tail);
    if (tail == nullptr) {
        return nullptr;
    }
    // The second candidate namespace is tried just when the first lacks the variable, so a match
    // relative to the context hides a global one.
    Var *varPtr = FindInNamespaceTable(nsPtr, nameObj, tail);
    if (varPtr == nullptr) {
        varPtr = FindInNamespaceTable(altNsPtr, nameObj, tail);
    }
    return varPtr;
}

// Creation uses nsPtr alone and ignores altNsPtr, so a new variable does not land in the fallback
// namespace. On failure nothing is created and *errMsgPtr says whether the namespace or the tail
// of the name was missing.
static Var *CreateNamespaceVar(Interp *iPtr, Mox_Obj *nameObj, Namespace *cxtNsPtr, int flags,
        const char **errMsgPtr)
{
    Namespace *nsPtr, *altNsPtr, *actualCxtPtr;
    const char *tail;
    const char *name = Mox_GetString(nameObj);
    MoxGetNamespaceForQualName(iPtr, name, cxtNsPtr, flags | MOX_NAMESPACE_ONLY, &nsPtr, &altNsPtr, &actualCxtPtr,
            &tail);
    if (nsPtr == nullptr) {
        *errMsgPtr = moxBadNamespace;
        return nullptr;
    }
    if (tail == nullptr || *tail == '\0') {
        *errMsgPtr = moxMissingName;
        return nullptr;
    }
    if (tail == name) {
        return MoxVarHashCreate(&nsPtr->variables, nameObj, nullptr);
    }
    Mox_Obj *tailObj = Mox_NewStringObj(tail, -1);
    Mox_IncrRefCount(tailObj);
    Var *varPtr = MoxVarHashCreate(&nsPtr->variables, tailObj, nullptr);
    // A new record took its own count on the key in AllocVarEntry, so dropping this one leaves the
    // key alive.
    Mox_DecrRefCount(tailObj);
    return varPtr;
}

// Compares names by text, length first, and returns the slot itself without following a link.
// *indexPtr is written just on success, so the caller's default survives a miss.
static Var *FindCompiledLocal(CallFrame *framePtr, const char *name, int numBytes, int *indexPtr)
{
    LocalCache *cachePtr = framePtr->localCache;
    if (cachePtr == nullptr) {
        return nullptr;
    }
    // An index must be valid both in the frame's locals and in the cache's names, so the smaller
    // count limits the scan.
    int count = framePtr->localCount < cachePtr->count ? framePtr->localCount : cachePtr->count;
    for (int i = 0; i < count; i++) {
        Mox_Obj *localObj = cachePtr->names[i];
        if (localObj == nullptr) {
            continue;
        }
        int localBytes;
        const char *localName = Mox_GetStringFromObj(localObj, &localBytes);
        if (localBytes == numBytes && memcmp(localName, name, static_cast<size_t>(numBytes)) == 0) {
            *indexPtr = i;
            return &framePtr->locals[i];
        }
    }
    return nullptr;
}

// Finds or creates one variable by its whole name: no splitting at parentheses and no following of
// links. *indexPtr becomes the slot of a compiled local, or negative otherwise: -1 for a global
// look-up, -2 for MOX_NAMESPACE_ONLY, else -3. On null, *errMsgPtr holds the reason.
Var *MoxLookupSimpleVar(Mox_Interp *interp, Mox_Obj *nameObj, int flags, int create, const char **errMsgPtr,
        int *indexPtr)
{
    Interp *iPtr = interp;
    CallFrame *framePtr = iPtr->varFrame;
    Namespace *cxtNsPtr = (flags & MOX_GLOBAL_ONLY) || framePtr == nullptr ? iPtr->globalNamespace
            : framePtr->namespacePtr;
    int numBytes;
    const char *name = Mox_GetStringFromObj(nameObj, &numBytes);
    *indexPtr = -3;
    *errMsgPtr = moxNoSuchVar;
    bool isProcFrame = framePtr != nullptr && (framePtr->frameFlags & FRAME_IS_PROC);
    bool isQualified = IsQualifiedName(name, numBytes);
    if ((flags & (MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY)) || !isProcFrame || isQualified) {
        int lookupFlags = flags & (MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY);
        if ((flags & MOX_GLOBAL_ONLY) || (name[0] == ':' && name[1] == ':')) {
            *indexPtr = -1;
        } else if (flags & MOX_NAMESPACE_ONLY) {
            *indexPtr = -2;
        }
        // Searching comes before creating even when create is set. So outside a procedure, writing
        // "x" in ::a changes an existing global "x" found by the fallback; a new one is made in
        // ::a when neither namespace has it.
        Var *varPtr = FindNamespaceVar(iPtr, nameObj, cxtNsPtr, lookupFlags);
        if (varPtr == nullptr && create) {
            varPtr = CreateNamespaceVar(iPtr, nameObj, cxtNsPtr, lookupFlags, errMsgPtr);
        }
        // A name only this look-up holds dies with it: caching would be waste.
        if (varPtr != nullptr && !isQualified && nameObj->refCount > 1
                && memchr(name, '(', static_cast<size_t>(numBytes)) == nullptr) {
            // Names containing "(" are kept out because MoxObjLookupVarEx does not try to split a
            // value of the nsVarName form.
            CacheNamespaceVar(nameObj, varPtr, cxtNsPtr);
        }
        return varPtr;
    }
    // Compiled locals come before the frame's table, which holds the locals the cache has no slot
    // for.
    Var *varPtr = FindCompiledLocal(framePtr, name, numBytes, indexPtr);
    if (varPtr != nullptr) {
        return varPtr;
    }
    // The table is allocated when the first such local is created, so most look-ups that merely
    // read do not pay for it. The null namespace marks its variables as procedure locals.
    if (framePtr->localTable == nullptr) {
        if (!create) {
            return nullptr;
        }
        framePtr->localTable = static_cast<VarHashTable *>(Mox_Alloc(sizeof(VarHashTable)));
        MoxInitVarHashTable(framePtr->localTable, nullptr, iPtr);
    }
    if (create) {
        return MoxVarHashCreate(framePtr->localTable, nameObj, nullptr);
    }
    return MoxVarHashFind(framePtr->localTable, nameObj);
}

// Without MOX_LEAVE_ERR_MSG the interpreter's result and error code stay untouched, which lets
// callers probe for a variable.
static void LookupFailure(Interp *iPtr, Mox_Obj *part1Obj, Mox_Obj *part2Obj, int flags, const char *msg,
        const char *reason)
{
    if (!(flags & MOX_LEAVE_ERR_MSG)) {
        return;
    }
    ObjVarErrMsg(iPtr, part1Obj, part2Obj, msg, reason, -1);
    Mox_SetErrorCode(iPtr, "MOX", "LOOKUP", "VARNAME", Mox_GetString(part1Obj), nullptr);
}

// Splits "name(index)" into its parts, caching them in the value; false when
// the text is not of that form.
static bool SplitElementName(Mox_Obj *part1Obj, Mox_Obj **arrayObjPtr, Mox_Obj **elemObjPtr)
{
    int numBytes;
    const char *text = Mox_GetStringFromObj(part1Obj, &numBytes);
    if (numBytes == 0 || text[numBytes - 1] != ')') {
        return false;
    }
    const char *open = static_cast<const char *>(memchr(text, '(', static_cast<size_t>(numBytes)));
    if (open == nullptr) {
        return false;
    }
    // The first "(" ends the array name and the last byte must be ")". For "a(i)", 4 bytes with
    // "(" at 1, the element has 4 - 1 - 2 = 1 byte. "a()" gives an empty element name, and
    // "a(b(c)" gives the element "b(c".
    int arrayBytes = static_cast<int>(open - text);
    Mox_Obj *arrayObj = Mox_NewStringObj(text, arrayBytes);
    Mox_Obj *elemObj = Mox_NewStringObj(open + 1, numBytes - arrayBytes - 2);
    Mox_IncrRefCount(arrayObj);
    Mox_IncrRefCount(elemObj);
    // Both counts pass to part1Obj. The pointers handed back are borrowed and stay good as long as
    // part1Obj keeps this form.
    SetNameRep(part1Obj, &moxParsedVarNameType, arrayObj, elemObj);
    *arrayObjPtr = arrayObj;
    *elemObjPtr = elemObj;
    return true;
}

// Resolves in stages: a cached form of the name, else MoxLookupSimpleVar, then links, then the
// element if there is one. *arrayPtrPtr is the array for an element and null for a scalar. The
// result carries no count, and with the create arguments set it may be a new, still undefined
// variable.
Var *MoxObjLookupVarEx(Mox_Interp *interp, Mox_Obj *part1Obj, Mox_Obj *part2Obj, int flags, const char *msg,
        int createPart1, int createPart2, Var **arrayPtrPtr)
{
    Interp *iPtr = interp;
    *arrayPtrPtr = nullptr;
    Mox_Obj *nameObj = part1Obj;
    Var *varPtr = nullptr;
    if (part1Obj->type == &moxLocalVarNameType) {
        varPtr = CachedLocal(iPtr, part1Obj, flags);
    } else if (part1Obj->type == &moxNsVarNameType) {
        varPtr = CachedNamespaceVar(iPtr, part1Obj, flags);
    } else if (part1Obj->type == &moxParsedVarNameType) {
        Mox_Obj *arrayObj = static_cast<Mox_Obj *>(part1Obj->internalRep.asTwoPointers.first);
        if (arrayObj != nullptr) {
            // The name already carries an element, so a separate part2Obj would ask for an element
            // of an element.
            if (part2Obj != nullptr) {
                if (flags & MOX_LEAVE_ERR_MSG) {
                    ObjVarErrMsg(iPtr, part1Obj, part2Obj, msg, moxNoSuchVar, -1);
                    Mox_SetErrorCode(iPtr, "MOX", "VALUE", "VARNAME", nullptr);
                }
                return nullptr;
            }
            nameObj = arrayObj;
            part2Obj = static_cast<Mox_Obj *>(part1Obj->internalRep.asTwoPointers.second);
            // The array name is a value of its own and caches its own resolution, so repeated use
            // of "a(i)" skips both the split and the search for "a".
            if (nameObj->type == &moxLocalVarNameType) {
                varPtr = CachedLocal(iPtr, nameObj, flags);
            } else if (nameObj->type == &moxNsVarNameType) {
                varPtr = CachedNamespaceVar(iPtr, nameObj, flags);
            }
        }
    } else {
        Mox_Obj *arrayObj, *elemObj;
        if (SplitElementName(part1Obj, &arrayObj, &elemObj)) {
            if (part2Obj != nullptr) {
                if (flags & MOX_LEAVE_ERR_MSG) {
                    ObjVarErrMsg(iPtr, part1Obj, part2Obj, msg, moxNeedArray, -1);
                    Mox_SetErrorCode(iPtr, "MOX", "VALUE", "VARNAME", nullptr);
                }
                return nullptr;
            }
            nameObj = arrayObj;
            part2Obj = elemObj;
        }
    }
    // Also reached when a cached form turned out to be stale, in which case the look-up renews it.
    if (varPtr == nullptr) {
        const char *errMsg;
        int index;
        varPtr = MoxLookupSimpleVar(iPtr, nameObj, flags, createPart1, &errMsg, &index);
        if (varPtr == nullptr) {
            LookupFailure(iPtr, nameObj, part2Obj, flags, msg, errMsg);
            return nullptr;
        }
        // The cache refers to the variable before links are followed. Pointing a link at another
        // target therefore does not make the cached name wrong.
        CacheLookup(iPtr, nameObj, index);
    }
    // From here on varPtr is the final target, so reads, writes and unsets work on that variable
    // and leave the link itself alone.
    while (varPtr->flags & VAR_LINK) {
        varPtr = varPtr->value.linkPtr;
    }
    if (part2Obj == nullptr) {
        return varPtr;
    }
    *arrayPtrPtr = varPtr;
    return MoxLookupArrayElement(iPtr, nameObj, part2Obj, flags, msg, createPart1, createPart2, varPtr, -1);
}

// Runs fn with temporary name values for string names.
template <typename Fn>
static auto WithNameObjs(const char *part1, const char *part2, Fn fn)
{
    // The temporaries are held while fn runs, since look-ups cache forms in them and may store
    // them as table keys. They are released before the result is returned, so the result must not
    // point into them.
    Mox_Obj *part1Obj = Mox_NewStringObj(part1, -1);
    Mox_IncrRefCount(part1Obj);
    Mox_Obj *part2Obj = nullptr;
    if (part2 != nullptr) {
        part2Obj = Mox_NewStringObj(part2, -1);
        Mox_IncrRefCount(part2Obj);
    }
    auto result = fn(part1Obj, part2Obj);
    Mox_DecrRefCount(part1Obj);
    if (part2Obj != nullptr) {
        Mox_DecrRefCount(part2Obj);
    }
    return result;
}

Var *MoxLookupVar(Mox_Interp *interp, const char *part1, const char *part2, int flags, const char *msg,
        int createPart1, int createPart2, Var **arrayPtrPtr)
{
    return WithNameObjs(part1, part2, [&](Mox_Obj *part1Obj, Mox_Obj *part2Obj) {
        return MoxObjLookupVarEx(interp, part1Obj, part2Obj, flags, msg, createPart1, createPart2, arrayPtrPtr);
    });
}

Var *MoxObjLookupVar(Mox_Interp *interp, Mox_Obj *part1Obj, const char *part2, int flags, const char *msg,
        int createPart1, int createPart2, Var **arrayPtrPtr)
{
    if (part2 == nullptr) {
        return MoxObjLookupVarEx(interp, part1Obj, nullptr, flags, msg, createPart1, createPart2, arrayPtrPtr);
    }
    Mox_Obj *part2Obj = Mox_NewStringObj(part2, -1);
    Mox_IncrRefCount(part2Obj);
    Var *varPtr = MoxObjLookupVarEx(interp, part1Obj, part2Obj, flags, msg, createPart1, createPart2, arrayPtrPtr);
    Mox_DecrRefCount(part2Obj);
    return varPtr;
}

static Namespace *ArrayNamespace(Var *arrayPtr)
{
    if (!(arrayPtr->flags & VAR_IN_HASHTABLE) || (arrayPtr->flags & VAR_DEAD_HASH)) {
        return nullptr;
    }
    return TableOf(arrayPtr)->nsPtr;
}

// The variable must be undefined, because the old value is overwritten without being released. The
// element table takes over the array's namespace, or null for procedure locals, and its arrayPtr
// lets RemoveFromTable find the searches to end.
void MoxMakeVarArray(Mox_Interp *iPtr, Var *varPtr)
{
    VarHashTable *tablePtr = static_cast<VarHashTable *>(Mox_Alloc(sizeof(VarHashTable)));
    MoxInitVarHashTable(tablePtr, ArrayNamespace(varPtr), iPtr);
    tablePtr->arrayPtr = varPtr;
    varPtr->flags = (varPtr->flags & ~VAR_LINK) | VAR_ARRAY;
    varPtr->value.tablePtr = tablePtr;
}

// A compiled local has no name value of its own: its name is in the frame's cache.
static void SetArrayLookupErrorCode(Interp *iPtr, Mox_Obj *arrayNameObj, int index)
{
    if (arrayNameObj == nullptr) {
        arrayNameObj = MoxLocalName(iPtr, index);
    }
    Mox_SetErrorCode(iPtr, "MOX", "LOOKUP", "VARNAME", arrayNameObj != nullptr ? Mox_GetString(arrayNameObj) : "",
            nullptr);
}

Var *MoxLookupArrayElement(Mox_Interp *interp, Mox_Obj *arrayNameObj, Mox_Obj *elNameObj, int flags,
        const char *msg, int createArray, int createElem, Var *arrayPtr, int index)
{
    Interp *iPtr = interp;
    // An undefined variable can be turned into an array on demand, but not one that is itself an
    // element. An element skips this branch and, having no VAR_ARRAY flag, fails below with
    // moxNeedArray, so arrays do not nest.
    if (MoxIsVarUndefined(arrayPtr) && !(arrayPtr->flags & VAR_ARRAY_ELEMENT)) {
        if (!createArray) {
            if (flags & MOX_LEAVE_ERR_MSG) {
                ObjVarErrMsg(iPtr, arrayNameObj, elNameObj, msg, moxNoSuchVar, index);
                SetArrayLookupErrorCode(iPtr, arrayNameObj, index);
            }
            return nullptr;
        }
        // A dead record has left its table and is reachable through old links alone. It is refused
        // here instead of being filled with elements.
        if (arrayPtr->flags & VAR_DEAD_HASH) {
            if (flags & MOX_LEAVE_ERR_MSG) {
                ObjVarErrMsg(iPtr, arrayNameObj, elNameObj, msg, moxDanglingVar, index);
                SetArrayLookupErrorCode(iPtr, arrayNameObj, index);
            }
            return nullptr;
        }
        MoxMakeVarArray(iPtr, arrayPtr);
    } else if (!(arrayPtr->flags & VAR_ARRAY)) {
        if (flags & MOX_LEAVE_ERR_MSG) {
            ObjVarErrMsg(iPtr, arrayNameObj, elNameObj, msg, moxNeedArray, index);
            SetArrayLookupErrorCode(iPtr, arrayNameObj, index);
        }
        return nullptr;
    }
    if (createElem) {
        int isNew;
        Var *varPtr = MoxVarHashCreate(arrayPtr->value.tablePtr, elNameObj, &isNew);
        if (isNew) {
            // A new entry changes the table that running searches step through, so they are ended
            // first. Finding an existing element leaves them running.
            if (arrayPtr->flags & VAR_SEARCH_ACTIVE) {
                MoxDeleteSearches(iPtr, arrayPtr);
            }
            // The table does not know its entries are elements. IsNamespaceVariable, the choice of
            // message and Mox_GetVariableFullName all depend on this flag.
            varPtr->flags |= VAR_ARRAY_ELEMENT;
        }
        return varPtr;
    }
    Var *varPtr = MoxVarHashFind(arrayPtr->value.tablePtr, elNameObj);
    if (varPtr == nullptr && (flags & MOX_LEAVE_ERR_MSG)) {
        ObjVarErrMsg(iPtr, arrayNameObj, elNameObj, msg, moxNoSuchElement, index);
        Mox_SetErrorCode(iPtr, "MOX", "LOOKUP", "ELEMENT", Mox_GetString(elNameObj), nullptr);
    }
    return varPtr;
}

// ---- reading -----------------------------------------------------------------------

static bool HasTraces(const Var *varPtr, const Var *arrayPtr, int bit)
{
    // A trace on the array counts for each of its elements, so an element without traces of its
    // own still takes the traced path.
    return (varPtr->flags & bit) || (arrayPtr != nullptr && (arrayPtr->flags & bit));
}

// Returns the variable's own value without adding a count, so it may vanish at the next change of
// the variable. Read traces run first and can supply or alter the value, which is why the state is
// examined after them.
Mox_Obj *MoxPtrGetVar(Mox_Interp *interp, Var *varPtr, Var *arrayPtr, Mox_Obj *part1Obj, Mox_Obj *part2Obj,
        int flags, int index)
{
    Interp *iPtr = interp;
    if (HasTraces(varPtr, arrayPtr, VAR_TRACED_READ)) {
        if (MoxObjCallVarTraces(iPtr, arrayPtr, varPtr, part1Obj, part2Obj,
                (flags & (MOX_NAMESPACE_ONLY | MOX_GLOBAL_ONLY)) | MOX_TRACE_READS,
                (flags & MOX_LEAVE_ERR_MSG) != 0, index) != MOX_OK) {
            goto errorReturn;
        }
    }
    if (MoxIsVarScalar(varPtr) && varPtr->value.objPtr != nullptr) {
        return varPtr->value.objPtr;
    }
    if (flags & MOX_LEAVE_ERR_MSG) {
        const char *reason;
        // An undefined element of an existing array gets its own message. Reading a whole array as
        // a scalar gives moxIsArray, and the rest count as missing variables.
        if (MoxIsVarUndefined(varPtr) && arrayPtr != nullptr && !MoxIsVarUndefined(arrayPtr)) {
            reason = moxNoSuchElement;
        } else if (varPtr->flags & VAR_ARRAY) {
            reason = moxIsArray;
        } else {
            reason = moxNoSuchVar;
        }
        ObjVarErrMsg(iPtr, part1Obj, part2Obj, "read", reason, index);
    }
errorReturn:
    if (flags & MOX_LEAVE_ERR_MSG) {
        Mox_SetErrorCode(iPtr, "MOX", "READ", "VARNAME", nullptr);
    }
    // Mox_ObjGetVar2 creates a missing element before the read, so a failed read may leave an
    // undefined record in the array. It is removed again here.
    if (MoxIsVarUndefined(varPtr)) {
        MoxCleanupVar(varPtr, arrayPtr);
    }
    return nullptr;
}

// A variable reached through the current cached look-up of an unqualified
// scalar name that needs none of the generic steps: no link, array, dead
// record or trace of the kinds given. Null sends the caller the full way.
static inline Var *PlainCachedVar(Mox_Interp *interp, Mox_Obj *part1Obj, Mox_Obj *part2Obj, int flags, int traceBits)
{
    if (part2Obj != nullptr || (flags & (MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY))) {
        return nullptr;
    }
    return MoxPlainCachedVar(interp, part1Obj, traceBits);
}

extern "C" Mox_Obj *Mox_ObjGetVar2(Mox_Interp *interp, Mox_Obj *part1Ptr, Mox_Obj *part2Ptr, int flags)
{
    Var *plainPtr = PlainCachedVar(interp, part1Ptr, part2Ptr, flags, VAR_TRACED_READ);
    // An undefined variable also takes the long way, as that is where the error message and the
    // cleanup are.
    if (plainPtr != nullptr && plainPtr->value.objPtr != nullptr) {
        return plainPtr->value.objPtr;
    }
    Var *arrayPtr;
    // Creating a missing element lets array read traces supply it.
    Var *varPtr = MoxObjLookupVarEx(interp, part1Ptr, part2Ptr, flags, "read", 0, 1, &arrayPtr);
    if (varPtr == nullptr) {
        return nullptr;
    }
    return MoxPtrGetVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr, flags, -1);
}

extern "C" Mox_Obj *Mox_GetVar2Ex(Mox_Interp *interp, const char *part1, const char *part2, int flags)
{
    flags &= MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY | MOX_LEAVE_ERR_MSG;
    return WithNameObjs(part1, part2, [&](Mox_Obj *part1Obj, Mox_Obj *part2Obj) {
        return Mox_ObjGetVar2(interp, part1Obj, part2Obj, flags);
    });
}

extern "C" const char *Mox_GetVar2(Mox_Interp *interp, const char *part1, const char *part2, int flags)
{
    Mox_Obj *valueObj = Mox_GetVar2Ex(interp, part1, part2, flags);
    // The text belongs to the variable's value, so it is good until the variable is changed or
    // unset. Callers who need it longer must copy it.
    return valueObj != nullptr ? Mox_GetString(valueObj) : nullptr;
}

extern "C" const char *Mox_GetVar(Mox_Interp *interp, const char *varName, int flags)
{
    return Mox_GetVar2(interp, varName, nullptr, flags);
}

// ---- writing ---------------------------------------------------------------------

// Changes the value per the append and list bits; false when the old value
// is not a list.
static bool StoreValue(Interp *iPtr, Var *varPtr, Mox_Obj *newValueObj, int flags)
{
    Mox_Obj *oldValueObj = varPtr->value.objPtr;
    if (flags & MOX_LIST_ELEMENT) {
        // The list bit without the append bit starts over. With the old value "a b" and the
        // element "c", the list bit alone gives "c", and both bits together give "a b c".
        if (!(flags & MOX_APPEND_VALUE) && oldValueObj != nullptr) {
            varPtr->value.objPtr = nullptr;
            Mox_DecrRefCount(oldValueObj);
            oldValueObj = nullptr;
        }
        if (oldValueObj == nullptr) {
            oldValueObj = Mox_NewObj();
            Mox_IncrRefCount(oldValueObj);
            varPtr->value.objPtr = oldValueObj;
        } else if (Mox_IsShared(oldValueObj)) {
            Mox_Obj *dupObj = Mox_DuplicateObj(oldValueObj);
            Mox_IncrRefCount(dupObj);
            varPtr->value.objPtr = dupObj;
            Mox_DecrRefCount(oldValueObj);
            oldValueObj = dupObj;
        }
        // An old value that is not a list fails here, and the interpreter is passed along just
        // when the caller wants the message.
        return Mox_ListObjAppendElement((flags & MOX_LEAVE_ERR_MSG) ? iPtr : nullptr, oldValueObj, newValueObj)
                == MOX_OK;
    }
    // Appending to an undefined variable skips this branch, so it becomes a plain store of
    // newValueObj itself.
    if ((flags & MOX_APPEND_VALUE) && oldValueObj != nullptr) {
        if (Mox_IsShared(oldValueObj)) {
            Mox_Obj *dupObj = Mox_DuplicateObj(oldValueObj);
            MoxContinuationsCopy(dupObj, oldValueObj);
            Mox_IncrRefCount(dupObj);
            varPtr->value.objPtr = dupObj;
            Mox_DecrRefCount(oldValueObj);
            oldValueObj = dupObj;
        }
        Mox_AppendObjToObj(oldValueObj, newValueObj);
        return true;
    }
    // Storing the same value again needs no change of counts. Otherwise the new value is counted
    // before the old one is released, since the old one may be what keeps the new one alive, as a
    // list does its elements.
    if (oldValueObj != newValueObj) {
        Mox_IncrRefCount(newValueObj);
        varPtr->value.objPtr = newValueObj;
        if (oldValueObj != nullptr) {
            Mox_DecrRefCount(oldValueObj);
        }
    }
    return true;
}

// Works on a variable that is already resolved, in the order checks, read traces if asked for,
// store, write traces. newValueObj may arrive with a count of 0. The result is borrowed from the
// variable; null means failure.
Mox_Obj *MoxPtrSetVar(Mox_Interp *interp, Var *varPtr, Var *arrayPtr, Mox_Obj *part1Obj, Mox_Obj *part2Obj,
        Mox_Obj *newValueObj, int flags, int index)
{
    Interp *iPtr = interp;
    Mox_Obj *resultObj;
    int traceFlags = flags & (MOX_NAMESPACE_ONLY | MOX_GLOBAL_ONLY);
    bool leaveErr = (flags & MOX_LEAVE_ERR_MSG) != 0;
    // Held for the whole write: traces may replace or unset the variable, and
    // on failure the value is freed only if nobody (the variable included) holds it.
    Mox_IncrRefCount(newValueObj);
    // A dead record still accepts look-ups through links, but a value stored in it would belong to
    // no table, so the write is refused.
    if (varPtr->flags & VAR_DEAD_HASH) {
        if (leaveErr) {
            ObjVarErrMsg(iPtr, part1Obj, part2Obj, "set", (varPtr->flags & VAR_ARRAY_ELEMENT) ? moxDanglingElement
                    : moxDanglingVar, index);
        }
        goto earlyError;
    }
    if (varPtr->flags & VAR_ARRAY) {
        if (leaveErr) {
            ObjVarErrMsg(iPtr, part1Obj, part2Obj, "set", moxIsArray, index);
        }
        goto earlyError;
    }
    // With MOX_TRACE_READS the read traces run before the store, so an append works on the value
    // they leave behind.
    if ((flags & MOX_TRACE_READS) && HasTraces(varPtr, arrayPtr, VAR_TRACED_READ)) {
        if (MoxObjCallVarTraces(iPtr, arrayPtr, varPtr, part1Obj, part2Obj, traceFlags | MOX_TRACE_READS, leaveErr,
                index) != MOX_OK) {
            goto earlyError;
        }
    }
    if (!MoxIsVarScalar(varPtr)) {
        // A read trace turned it into an array or link.
        if (leaveErr) {
            ObjVarErrMsg(iPtr, part1Obj, part2Obj, "set", moxIsArray, index);
        }
        goto earlyError;
    }
    if (!StoreValue(iPtr, varPtr, newValueObj, flags)) {
        goto earlyError;
    }
    if (HasTraces(varPtr, arrayPtr, VAR_TRACED_WRITE)) {
        if (MoxObjCallVarTraces(iPtr, arrayPtr, varPtr, part1Obj, part2Obj, traceFlags | MOX_TRACE_WRITES, leaveErr,
                index) != MOX_OK) {
            goto earlyError;
        }
    }
    // The value is fetched again because a write trace may have replaced it; the caller gets what
    // the variable holds now, not necessarily newValueObj.
    if (MoxIsVarScalar(varPtr) && varPtr->value.objPtr != nullptr) {
        resultObj = varPtr->value.objPtr;
        Mox_DecrRefCount(newValueObj);
        return resultObj;
    }
    // A write trace unset the variable or made it an array or link.
    Mox_DecrRefCount(newValueObj);
    if (MoxIsVarUndefined(varPtr)) {
        MoxCleanupVar(varPtr, arrayPtr);
    }
    // The write itself succeeded, so the caller gets an empty value instead of the null that
    // signals failure.
    return iPtr->emptyValue;

earlyError:
    Mox_SetErrorCode(iPtr, "MOX", "WRITE", "VARNAME", nullptr);
    Mox_DecrRefCount(newValueObj);
    // The look-up may have created the variable just for this write. After a failure it is still
    // undefined and is removed.
    if (MoxIsVarUndefined(varPtr)) {
        MoxCleanupVar(varPtr, arrayPtr);
    }
    return nullptr;
}

static void ReleaseIfUnheld(Mox_Obj *objPtr)
{
    // Raising the count from 0 to 1 and dropping it again frees a value nobody took. A value with
    // a count of 1 or more is left as it is.
    if (objPtr->refCount == 0) {
        Mox_IncrRefCount(objPtr);
        Mox_DecrRefCount(objPtr);
    }
}

extern "C" Mox_Obj *Mox_ObjSetVar2(Mox_Interp *interp, Mox_Obj *part1Ptr, Mox_Obj *part2Ptr, Mox_Obj *newValuePtr,
        int flags)
{
    // Appends need StoreValue and go the long way. Read traces block the short path just when
    // MOX_TRACE_READS asks for them to run.
    Var *plainPtr = (flags & (MOX_APPEND_VALUE | MOX_LIST_ELEMENT)) ? nullptr
            : PlainCachedVar(interp, part1Ptr, part2Ptr, flags,
                    VAR_TRACED_WRITE | ((flags & MOX_TRACE_READS) ? VAR_TRACED_READ : 0));
    if (plainPtr != nullptr) {
        Mox_Obj *oldValueObj = plainPtr->value.objPtr;
        // Counted before the old value is released, which also keeps things right when both are
        // the same value.
        Mox_IncrRefCount(newValuePtr);
        plainPtr->value.objPtr = newValuePtr;
        if (oldValueObj != nullptr) {
            Mox_DecrRefCount(oldValueObj);
        }
        return newValuePtr;
    }
    Var *arrayPtr;
    // The value may be held only by the interpreter's result, which a failed
    // lookup replaces with its message: keep it alive across the lookup.
    Mox_IncrRefCount(newValuePtr);
    Var *varPtr = MoxObjLookupVarEx(interp, part1Ptr, part2Ptr, flags, "set", 1, 1, &arrayPtr);
    if (varPtr == nullptr) {
        Mox_DecrRefCount(newValuePtr);
        return nullptr;
    }
    // Mox_DecrRefCount would free a value whose count falls to 0 here, before MoxPtrSetVar takes
    // its own count.
    newValuePtr->refCount--;  // back to the caller's count, which may be 0
    return MoxPtrSetVar(interp, varPtr, arrayPtr, part1Ptr, part2Ptr, newValuePtr, flags, -1);
}

extern "C" Mox_Obj *Mox_SetVar2Ex(Mox_Interp *interp, const char *part1, const char *part2, Mox_Obj *newValuePtr,
        int flags)
{
    // Dropping MOX_TRACE_READS means that this entry does not run read traces before the write.
    flags &= MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY | MOX_LEAVE_ERR_MSG | MOX_APPEND_VALUE | MOX_LIST_ELEMENT;
    return WithNameObjs(part1, part2, [&](Mox_Obj *part1Obj, Mox_Obj *part2Obj) {
        return Mox_ObjSetVar2(interp, part1Obj, part2Obj, newValuePtr, flags);
    });
}

extern "C" const char *Mox_SetVar2(Mox_Interp *interp, const char *part1, const char *part2, const char *newValue,
        int flags)
{
    // The new value is passed with a count of 0: on success the variable takes it or its contents,
    // on failure the setter frees it.
    Mox_Obj *valueObj = Mox_SetVar2Ex(interp, part1, part2, Mox_NewStringObj(newValue, -1), flags);
    return valueObj != nullptr ? Mox_GetString(valueObj) : nullptr;
}

extern "C" const char *Mox_SetVar(Mox_Interp *interp, const char *varName, const char *newValue, int flags)
{
    return Mox_SetVar2(interp, varName, nullptr, newValue, flags);
}

// ---- incrementing ------------------------------------------------------------------

// Reads, increments (a copy when the value is shared) and writes back.
// New value of the variable, or null with the error left. May run scripts.
Mox_Obj *MoxPtrIncrObjVar(Mox_Interp *interp, Var *varPtr, Var *arrayPtr, Mox_Obj *part1Obj, Mox_Obj *part2Obj,
        Mox_Obj *incrObj, int flags, int index)
{
    Interp *iPtr = interp;
    // Without this hold, the cleanup of a failed read in MoxPtrGetVar would remove an undefined
    // variable that is about to be written.
    MoxHoldVar(varPtr);
    // MOX_LEAVE_ERR_MSG is not passed on, because a null read is no error here: the variable
    // counts as 0, so incrementing a new one by 5 gives 5.
    Mox_Obj *valueObj = MoxPtrGetVar(iPtr, varPtr, arrayPtr, part1Obj, part2Obj,
            flags & (MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY), index);
    MoxReleaseVar(varPtr);
    if (valueObj == nullptr) {
        valueObj = Mox_NewWideIntObj(0);
    } else if (Mox_IsShared(valueObj)) {
        valueObj = Mox_DuplicateObj(valueObj);
    }
    // Unshared here means held by the variable alone: changed in place.
    if (MoxIncrObj(iPtr, valueObj, incrObj) != MOX_OK) {
        // A fresh 0 or a copy has a count of 0 and is freed. The variable's own value has a count
        // and stays.
        ReleaseIfUnheld(valueObj);
        if (MoxIsVarUndefined(varPtr)) {
            MoxCleanupVar(varPtr, arrayPtr);
        }
        return nullptr;
    }
    // After a change in place, valueObj is already the variable's value, so StoreValue finds the
    // same pointer and alters nothing. The call is still needed for the checks and the write
    // traces.
    return MoxPtrSetVar(iPtr, varPtr, arrayPtr, part1Obj, part2Obj, valueObj, flags, index);
}

Mox_Obj *MoxIncrObjVar2(Mox_Interp *interp, Mox_Obj *part1Obj, Mox_Obj *part2Obj, Mox_Obj *incrObj, int flags)
{
    Var *arrayPtr;
    // Both create arguments are set, so a variable or element that does not exist is made here and
    // starts from 0.
    Var *varPtr = MoxObjLookupVarEx(interp, part1Obj, part2Obj, flags, "read", 1, 1, &arrayPtr);
    if (varPtr == nullptr) {
        Mox_AddErrorInfo(interp, "\n    (reading value of variable to increment)");
        return nullptr;
    }
    return MoxPtrIncrObjVar(interp, varPtr, arrayPtr, part1Obj, part2Obj, incrObj, flags, -1);
}

// ---- unsetting ---------------------------------------------------------------------

// Releases what the (already detached) contents held.
static void DisposeContents(Interp *iPtr, Var *contentsPtr, Mox_Obj *part1Obj, int flags, int index)
{
    if (contentsPtr->flags & VAR_ARRAY) {
        MoxDeleteArray(iPtr, part1Obj, contentsPtr, (flags & (MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY))
                | MOX_TRACE_UNSETS, index);
    } else if (contentsPtr->flags & VAR_LINK) {
        // The link's count on its target is given back first; then the cleanup frees the target if
        // it was undefined or dead and this link was the last to need it.
        Var *linkPtr = contentsPtr->value.linkPtr;
        MoxReleaseVar(linkPtr);
        MoxCleanupVar(linkPtr, nullptr);
    } else if (contentsPtr->value.objPtr != nullptr) {
        Mox_DecrRefCount(contentsPtr->value.objPtr);
    }
    // Leaves contentsPtr undefined. DeleteVarTable and DeleteTracedLocals depend on this when they
    // pass the variable itself instead of a detached copy.
    contentsPtr->value.objPtr = nullptr;
    contentsPtr->flags &= ~(VAR_ARRAY | VAR_LINK);
}

static void UnsetVarStruct(Interp *iPtr, Var *varPtr, Var *arrayPtr, Mox_Obj *part1Obj, Mox_Obj *part2Obj,
        int flags, int index)
{
    if (arrayPtr != nullptr && (arrayPtr->flags & VAR_SEARCH_ACTIVE)) {
        MoxDeleteSearches(iPtr, arrayPtr);
    }
    if (varPtr->flags & VAR_SEARCH_ACTIVE) {
        MoxDeleteSearches(iPtr, varPtr);
    }
    // The contents move to this local copy and the variable becomes undefined before a trace runs.
    // A trace that sets the variable again thus gives it a new value, which the disposal below
    // does not touch.
    Var contents;
    contents.flags = varPtr->flags & ~(VAR_IN_HASHTABLE | VAR_DEAD_HASH | VAR_NAMESPACE_VAR | VAR_ARRAY_ELEMENT);
    contents.value = varPtr->value;
    varPtr->value.objPtr = nullptr;
    varPtr->flags &= ~(VAR_ARRAY | VAR_LINK);
    // The traces move to the copy as well, so they end with this unset, while a trace added by a
    // callback belongs to the variable and remains.
    if (varPtr->flags & VAR_ALL_TRACES) {
        MoxMoveVarTraces(iPtr, varPtr, &contents);
    }
    if ((contents.flags & VAR_TRACED_UNSET) || (arrayPtr != nullptr && (arrayPtr->flags & VAR_TRACED_UNSET))) {
        contents.flags &= ~VAR_TRACE_ACTIVE;
        // The outcome is ignored, since a failing unset trace must not stop the unset.
        MoxIgnoreCode(MoxObjCallVarTraces(iPtr, arrayPtr, &contents, part1Obj, part2Obj,
                (flags & (MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY)) | MOX_TRACE_UNSETS, 0, index));
    }
    if (contents.flags & VAR_ALL_TRACES) {
        MoxDiscardVarTraces(iPtr, &contents);
    }
    DisposeContents(iPtr, &contents, part1Obj, flags, index);
    // The mark owns one count, so both are given up together. This also makes the undefined
    // variable disposable again.
    if (varPtr->flags & VAR_NAMESPACE_VAR) {
        varPtr->flags &= ~VAR_NAMESPACE_VAR;
        MoxReleaseVar(varPtr);
    }
}

int MoxPtrUnsetVar(Mox_Interp *interp, Var *varPtr, Var *arrayPtr, Mox_Obj *part1Obj, Mox_Obj *part2Obj,
        int flags, int index)
{
    Interp *iPtr = interp;
    // Decided before the unset, which leaves the variable undefined in either case. Even an
    // undefined variable goes through UnsetVarStruct, so its unset traces run before the error is
    // reported.
    int result = MoxIsVarUndefined(varPtr) ? MOX_ERROR : MOX_OK;
    MoxHoldVar(varPtr);
    if (arrayPtr != nullptr) {
        MoxHoldVar(arrayPtr);
    }
    UnsetVarStruct(iPtr, varPtr, arrayPtr, part1Obj, part2Obj, flags, index);
    // Reported after the traces have run, so that what their callbacks leave in the interpreter's
    // result does not replace this message.
    if (result != MOX_OK && (flags & MOX_LEAVE_ERR_MSG)) {
        ObjVarErrMsg(iPtr, part1Obj, part2Obj, "unset", arrayPtr != nullptr ? moxNoSuchElement : moxNoSuchVar,
                index);
        Mox_SetErrorCode(iPtr, "MOX", "UNSET", "VARNAME", nullptr);
    }
    MoxReleaseVar(varPtr);
    if (arrayPtr != nullptr) {
        MoxReleaseVar(arrayPtr);
    }
    // Must follow the releases: CleanupOne removes a variable still in its table just when the
    // count is back at 1.
    MoxCleanupVar(varPtr, arrayPtr);
    return result;
}

int MoxObjUnsetVar2(Mox_Interp *interp, Mox_Obj *part1Obj, Mox_Obj *part2Obj, int flags)
{
    Var *arrayPtr;
    // Nothing is created, so unsetting an unknown name fails in the look-up.
    Var *varPtr = MoxObjLookupVarEx(interp, part1Obj, part2Obj, flags, "unset", 0, 0, &arrayPtr);
    if (varPtr == nullptr) {
        return MOX_ERROR;
    }
    return MoxPtrUnsetVar(interp, varPtr, arrayPtr, part1Obj, part2Obj, flags, -1);
}

extern "C" int Mox_UnsetVar2(Mox_Interp *interp, const char *part1, const char *part2, int flags)
{
    flags &= MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY | MOX_LEAVE_ERR_MSG;
    return WithNameObjs(part1, part2, [&](Mox_Obj *part1Obj, Mox_Obj *part2Obj) {
        return MoxObjUnsetVar2(interp, part1Obj, part2Obj, flags);
    });
}

extern "C" int Mox_UnsetVar(Mox_Interp *interp, const char *varName, int flags)
{
    return Mox_UnsetVar2(interp, varName, nullptr, flags);
}

// ---- deleting tables and frames -------------------------------------------------------

// Unsets every variable of the table (unset traces run), then removes it
// from the table; records still referenced survive as dead.
static void DeleteVarTable(Interp *iPtr, VarHashTable *tablePtr, int flags, bool fullNames)
{
    Mox_HashSearch search;
    // Each turn starts again at the first entry, as unset traces may add or remove entries and
    // upset a running search. The loop ends because each turn deletes the entry it took, and
    // variables set anew by traces are met in a later turn.
    for (Mox_HashEntry *entry = Mox_FirstHashEntry(&tablePtr->table, &search); entry != nullptr;
            entry = Mox_FirstHashEntry(&tablePtr->table, &search)) {
        Var *varPtr = MoxVarOfEntry(entry);
        Mox_Obj *nameObj = MoxVarName(varPtr);
        if (fullNames) {
            // The name is built while the variable is still in its table, because a dead record
            // has no namespace left to show.
            nameObj = Mox_NewObj();
            Mox_GetVariableFullName(iPtr, reinterpret_cast<Mox_Var>(varPtr), nameObj);
        }
        // Keeps the name through the traces, and frees the temporary full name at the matching
        // release.
        Mox_IncrRefCount(nameObj);
        // The extra count stops a nested unset from removing the entry, which the code below
        // deletes itself.
        MoxHoldVar(varPtr);
        UnsetVarStruct(iPtr, varPtr, nullptr, nameObj, nullptr, flags, -1);
        // An unset trace may have set it again or traced it anew.
        if (varPtr->flags & VAR_ALL_TRACES) {
            MoxDiscardVarTraces(iPtr, varPtr);
        }
        DisposeContents(iPtr, varPtr, nameObj, flags, -1);
        if (varPtr->flags & VAR_NAMESPACE_VAR) {
            varPtr->flags &= ~VAR_NAMESPACE_VAR;
            MoxReleaseVar(varPtr);
        }
        Mox_DecrRefCount(nameObj);
        // Without links the count is 2 here. The deletion marks the record dead and leaves 1, the
        // release makes it 0 and MoxCleanupVar frees it. With a link the record survives, dead and
        // undefined, until the link goes.
        Mox_DeleteHashEntry(entry);
        MoxReleaseVar(varPtr);
        MoxCleanupVar(varPtr, nullptr);
    }
    // Frees what the generic table holds; the VarHashTable structure itself is left to the caller.
    Mox_DeleteHashTable(&tablePtr->table);
}

void MoxDeleteVars(Mox_Interp *interp, VarHashTable *tablePtr)
{
    Interp *iPtr = interp;
    // The flag passed to the traces says where the names resolve, which matters because they are
    // given here without a namespace. For a table that is neither global nor of the current
    // namespace, no flag is added.
    int flags = MOX_TRACE_UNSETS;
    if (tablePtr == &iPtr->globalNamespace->variables) {
        flags |= MOX_GLOBAL_ONLY;
    } else if (iPtr->varFrame != nullptr && tablePtr == &iPtr->varFrame->namespacePtr->variables) {
        flags |= MOX_NAMESPACE_ONLY;
    }
    DeleteVarTable(iPtr, tablePtr, flags, false);
}

void MoxDeleteNamespaceVars(Namespace *nsPtr)
{
    Interp *iPtr = nsPtr->interp;
    int flags = MOX_TRACE_UNSETS;
    if (nsPtr == iPtr->globalNamespace) {
        flags |= MOX_GLOBAL_ONLY;
    } else if (iPtr->varFrame != nullptr && nsPtr == iPtr->varFrame->namespacePtr) {
        flags |= MOX_NAMESPACE_ONLY;
    }
    // Full names are used because the namespace going away need not be the current one, so a bare
    // name could mean another variable to a trace.
    DeleteVarTable(iPtr, &nsPtr->variables, flags, true);
}

// The locals from first on, by the general unset: some have traces, links,
// array contents or searches.
[[gnu::noinline]] static void DeleteTracedLocals(Interp *iPtr, CallFrame *framePtr, int first)
{
    CallFrame *savedFrame = iPtr->varFrame;
    iPtr->varFrame = framePtr;             // trace callbacks name the locals of this frame
    for (int i = first; i < framePtr->localCount; i++) {
        Var *varPtr = &framePtr->locals[i];
        if (MoxIsPlainLocal(varPtr)) {
            Mox_Obj *valueObj = varPtr->value.objPtr;
            varPtr->value.objPtr = nullptr;
            if (valueObj != nullptr) {
                Mox_DecrRefCount(valueObj);
            }
            continue;
        }
        // MoxLocalName reads the cache of varFrame, so this works only after the switch of frames
        // above.
        Mox_Obj *nameObj = MoxLocalName(iPtr, i);
        UnsetVarStruct(iPtr, varPtr, nullptr, nameObj, nullptr, MOX_TRACE_UNSETS, i);
        if (varPtr->flags & VAR_ALL_TRACES) {
            MoxDiscardVarTraces(iPtr, varPtr);
        }
        DisposeContents(iPtr, varPtr, nameObj, 0, i);
    }
    iPtr->varFrame = savedFrame;
}

void MoxDeleteCompiledLocalVars(Mox_Interp *interp, CallFrame *framePtr)
{
    // A plain scalar (no traces, link, array or search) only drops its
    // value: the general unset was 4% of a call-heavy loop (perf record).
    // Until the first other local this loop needs nothing saved.
    Var *locals = framePtr->locals;
    int localCount = framePtr->localCount;
    for (int i = 0; i < localCount; i++) {
        Var *varPtr = &locals[i];
        if (!MoxIsPlainLocal(varPtr)) [[unlikely]] {
            // The locals before i are already done. The other function finishes the rest, plain
            // ones included, so this loop must not go on.
            DeleteTracedLocals(interp, framePtr, i);
            break;
        }
        Mox_Obj *valueObj = varPtr->value.objPtr;
        // The slot is emptied before the value is released, so it does not point at a freed value
        // in between.
        varPtr->value.objPtr = nullptr;
        if (valueObj != nullptr) {
            Mox_DecrRefCount(valueObj);
        }
    }
    // With a count of 0, CachedLocal and FindCompiledLocal reject each index, so a name cached
    // earlier cannot reach these slots any more.
    framePtr->localCount = 0;
}

// ---- links -------------------------------------------------------------------------

static bool LooksLikeElement(Mox_Obj *nameObj)
{
    // The same test as in SplitElementName, but without changing the form of the name value.
    int numBytes;
    const char *name = Mox_GetStringFromObj(nameObj, &numBytes);
    return numBytes > 0 && name[numBytes - 1] == ')' && memchr(name, '(', static_cast<size_t>(numBytes)) != nullptr;
}

static int UpvarError(Interp *iPtr, Mox_Obj *messageObj, const char *code)
{
    Mox_SetObjResult(iPtr, messageObj);
    Mox_SetErrorCode(iPtr, "MOX", "UPVAR", code, nullptr);
    return MOX_ERROR;
}

// Makes a variable of the current frame a link to otherPtr. A negative index finds or creates it
// by name, so myNameObj must not be null then; otherwise the index picks a compiled local and the
// name serves for messages.
int MoxPtrObjMakeUpvar(Mox_Interp *interp, Var *otherPtr, Mox_Obj *myNameObj, int myFlags, int index)
{
    Interp *iPtr = interp;
    Var *varPtr;
    const char *myName = myNameObj != nullptr ? Mox_GetString(myNameObj) : "";
    if (index < 0) {
        if (LooksLikeElement(myNameObj)) {
            return UpvarError(iPtr, Mox_ObjPrintf("bad variable name \"%s\": upvar won't create a scalar variable"
                    " that looks like an array element", myName), "LOCAL_ELEMENT");
        }
        const char *errMsg;
        varPtr = MoxLookupSimpleVar(iPtr, myNameObj, myFlags | MOX_AVOID_RESOLVERS, 1, &errMsg, &index);
        if (varPtr == nullptr) {
            MoxVarErrMsg(iPtr, myName, nullptr, "create", errMsg);
            Mox_SetErrorCode(iPtr, "MOX", "LOOKUP", "VARNAME", myName, nullptr);
            return MOX_ERROR;
        }
    } else {
        if (iPtr->varFrame == nullptr || !(iPtr->varFrame->frameFlags & FRAME_IS_PROC)) {
            Mox_Panic("ObjMakeUpvar called with an index outside from a proc");
        }
        varPtr = &iPtr->varFrame->locals[index];
        if (myNameObj == nullptr) {
            Mox_Obj *localObj = MoxLocalName(iPtr, index);
            myName = localObj != nullptr ? Mox_GetString(localObj) : "";
        }
    }
    // A link to itself would make the loop that follows links in MoxObjLookupVarEx run forever.
    if (varPtr == otherPtr) {
        return UpvarError(iPtr, Mox_NewStringObj("can't upvar from variable to itself", -1), "SELF");
    }
    if (varPtr->flags & VAR_ALL_TRACES) {
        return UpvarError(iPtr, Mox_ObjPrintf("variable \"%s\" has traces: can't use for upvar", myName), "TRACED");
    }
    if (!MoxIsVarUndefined(varPtr)) {
        if (!(varPtr->flags & VAR_LINK)) {
            return UpvarError(iPtr, Mox_ObjPrintf("variable \"%s\" already exists", myName), "EXISTS");
        }
        Var *linkPtr = varPtr->value.linkPtr;
        // Linking again to the same target succeeds without adding a count, so a repeated call
        // does not keep the target alive too long.
        if (linkPtr == otherPtr) {
            return MOX_OK;
        }
        // An existing link may be pointed elsewhere. The old target loses this link's count and is
        // removed if nothing else needs it.
        MoxReleaseVar(linkPtr);
        MoxCleanupVar(linkPtr, nullptr);
    }
    varPtr->flags = (varPtr->flags & ~VAR_ARRAY) | VAR_LINK;
    varPtr->value.linkPtr = otherPtr;
    // This count belongs to the link and keeps the target's record alive, even as a dead one.
    // DisposeContents gives it back when the link is unset.
    MoxHoldVar(otherPtr);
    return MOX_OK;
}

int MoxPtrMakeUpvar(Mox_Interp *interp, Var *otherPtr, const char *myName, int myFlags, int index)
{
    // A null name is allowed just with a valid index, since the by-name path reads the name value.
    if (myName == nullptr) {
        return MoxPtrObjMakeUpvar(interp, otherPtr, nullptr, myFlags, index);
    }
    Mox_Obj *myNameObj = Mox_NewStringObj(myName, -1);
    Mox_IncrRefCount(myNameObj);
    int result = MoxPtrObjMakeUpvar(interp, otherPtr, myNameObj, myFlags, index);
    Mox_DecrRefCount(myNameObj);
    return result;
}

int MoxObjMakeUpvar(Mox_Interp *interp, CallFrame *framePtr, Mox_Obj *otherP1Obj, const char *otherP2,
        int otherFlags, Mox_Obj *myNameObj, int myFlags, int index)
{
    Interp *iPtr = interp;
    if (framePtr == nullptr) {
        framePtr = iPtr->rootFrame;
    }
    CallFrame *savedFrame = iPtr->varFrame;
    // The look-up takes its context from varFrame, so it is switched to the frame holding the
    // target. With MOX_NAMESPACE_ONLY it stays, and the name resolves in the current frame's
    // namespace.
    if (!(otherFlags & MOX_NAMESPACE_ONLY)) {
        iPtr->varFrame = framePtr;
    }
    Mox_Obj *otherP2Obj = otherP2 != nullptr ? Mox_NewStringObj(otherP2, -1) : nullptr;
    if (otherP2Obj != nullptr) {
        Mox_IncrRefCount(otherP2Obj);
    }
    Var *arrayPtr;
    Var *otherPtr = MoxObjLookupVarEx(iPtr, otherP1Obj, otherP2Obj, otherFlags | MOX_LEAVE_ERR_MSG, "access", 1, 1,
            &arrayPtr);
    if (otherP2Obj != nullptr) {
        Mox_DecrRefCount(otherP2Obj);
    }
    // Restored before the first return, because the link itself is made in the caller's frame.
    iPtr->varFrame = savedFrame;
    if (otherPtr == nullptr) {
        return MOX_ERROR;
    }
    if (index < 0) {
        // Namespace variables can outlive a procedure call, so they may not link to its locals:
        // linking "::y" to a local "x" fails with INVERTED. For an element the array decides, as
        // the element has no namespace of its own to ask.
        bool targetIsNamespaceVar = arrayPtr != nullptr ? IsNamespaceVariable(arrayPtr) : IsNamespaceVariable(otherPtr);
        CallFrame *frame = iPtr->varFrame;
        if (!targetIsNamespaceVar && ((myFlags & (MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY)) || frame == nullptr
                || !(frame->frameFlags & FRAME_IS_PROC) || strstr(Mox_GetString(myNameObj), "::") != nullptr)) {
            // The look-up may have created the target for this link, so it is taken away again if
            // still undefined.
            MoxCleanupVar(otherPtr, arrayPtr);
            return UpvarError(iPtr, Mox_ObjPrintf("bad variable name \"%s\": upvar won't create namespace variable"
                    " that refers to procedure variable", Mox_GetString(myNameObj)), "INVERTED");
        }
    }
    MoxHoldVar(otherPtr);                  // a failed link must not free the target under us
    int result = MoxPtrObjMakeUpvar(iPtr, otherPtr, myNameObj, myFlags, index);
    MoxReleaseVar(otherPtr);
    if (result != MOX_OK) {
        MoxCleanupVar(otherPtr, arrayPtr);
    }
    return result;
}

// Returns 1 if levelText is a level, 0 if it is absent or not a level, -1 with an error left. At
// level 3, null and "1" both pick level 2, but with results 0 and 1, and "#0" picks level 0.
// varFrame must not be null.
int MoxVarLevelFrame(Interp *iPtr, const char *levelText, CallFrame **framePtrPtr)
{
    CallFrame *current = iPtr->varFrame;
    int level = current->level - 1;
    int result = 0;
    // Text starting with "#" or a digit is taken for a level and must then be a correct one. Other
    // text keeps result 0 and the default, the level just below the current.
    if (levelText != nullptr && (levelText[0] == '#' || (levelText[0] >= '0' && levelText[0] <= '9'))) {
        const char *digits = levelText[0] == '#' ? levelText + 1 : levelText;
        char *end;
        long n = strtol(digits, &end, 10);
        // The check of the first digit rejects forms that strtol would accept, such as "#-1" or "#
        // 1"; the check of *end rejects "1x".
        if (*digits < '0' || *digits > '9' || *end != '\0' || n < 0 || n > 0x7fffffff) {
            goto badLevel;
        }
        level = levelText[0] == '#' ? static_cast<int>(n) : current->level - static_cast<int>(n);
        result = 1;
    }
    *framePtrPtr = nullptr;
    if (level >= 0) {
        // Follows callerVar from the current frame, so a level that is not on this chain is not
        // found even if its number is small enough.
        for (CallFrame *framePtr = current; framePtr != nullptr; framePtr = framePtr->callerVar) {
            if (framePtr->level == level) {
                *framePtrPtr = framePtr;
                return result;
            }
        }
    }
    if (levelText != nullptr && result == 0) {
        return 0;                          // not a level: the caller decides
    }
badLevel:
    Mox_SetObjResult(iPtr, Mox_ObjPrintf("bad level \"%s\"", levelText != nullptr ? levelText : "1"));
    Mox_SetErrorCode(iPtr, "MOX", "VALUE", "STACKLEVEL", nullptr);
    return -1;
}

extern "C" int Mox_UpVar2(Mox_Interp *interp, const char *frameName, const char *part1, const char *part2,
        const char *localName, int flags)
{
    CallFrame *framePtr;
    if (MoxVarLevelFrame(interp, frameName, &framePtr) == -1) {
        return MOX_ERROR;
    }
    // Text that is no level gives result 0, and at level 0 there is no lower frame to default to.
    // Without this test the null frame would make MoxObjMakeUpvar use the root frame.
    if (framePtr == nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("bad level \"%s\"", frameName));
        Mox_SetErrorCode(interp, "MOX", "VALUE", "STACKLEVEL", nullptr);
        return MOX_ERROR;
    }
    Mox_Obj *part1Obj = Mox_NewStringObj(part1, -1);
    Mox_Obj *localObj = Mox_NewStringObj(localName, -1);
    Mox_IncrRefCount(part1Obj);
    Mox_IncrRefCount(localObj);
    int result = MoxObjMakeUpvar(interp, framePtr, part1Obj, part2, 0, localObj, flags, -1);
    Mox_DecrRefCount(part1Obj);
    Mox_DecrRefCount(localObj);
    return result;
}

extern "C" int Mox_UpVar(Mox_Interp *interp, const char *frameName, const char *varName, const char *localName,
        int flags)
{
    return Mox_UpVar2(interp, frameName, varName, nullptr, localName, flags);
}

// Appends to objPtr, and adds nothing for an element or for a local outside the current frame.
// With the full name "::a" and the variable "x" the text is "::a::x"; the global namespace's name
// is followed by "x" directly.
extern "C" void Mox_GetVariableFullName(Mox_Interp *interp, Mox_Var variable, Mox_Obj *objPtr)
{
    Var *varPtr = reinterpret_cast<Var *>(variable);
    if (varPtr == nullptr || (varPtr->flags & VAR_ARRAY_ELEMENT)) {
        return;
    }
    if (varPtr->flags & VAR_IN_HASHTABLE) {
        // Null for procedure locals and dead records, which therefore get their bare name.
        Namespace *nsPtr = VarNamespace(varPtr);
        if (nsPtr != nullptr) {
            Mox_AppendToObj(objPtr, nsPtr->fullName, -1);
            if (nsPtr != interp->globalNamespace) {
                Mox_AppendToObj(objPtr, "::", 2);
            }
        }
        Mox_AppendObjToObj(objPtr, MoxVarName(varPtr));
        return;
    }
    CallFrame *framePtr = interp->varFrame;
    // A compiled local has no record with a key, so its position in the frame's array gives the
    // index of its name.
    if (framePtr != nullptr && varPtr >= framePtr->locals && varPtr < framePtr->locals + framePtr->localCount) {
        Mox_Obj *nameObj = MoxLocalName(interp, static_cast<int>(varPtr - framePtr->locals));
        if (nameObj != nullptr) {
            Mox_AppendObjToObj(objPtr, nameObj);
        }
    }
}

// ---- the ::errorInfo and ::errorCode mirrors ---------------------------------------------

static char *ErrorVarTraceProc(void *clientData, Mox_Interp *interp, const char *, const char *, int flags)
{
    // One procedure serves both variables, and a non-null clientData selects errorInfo.
    bool isErrorInfo = clientData != nullptr;
    Mox_Obj *nameObj = isErrorInfo ? interp->errorInfoVarName : interp->errorCodeVarName;
    if (flags & MOX_TRACE_UNSETS) {
        // An unset discards the variable's traces, so the procedure registers itself again to
        // serve the variable once it is set anew. With the interpreter being destroyed there is no
        // use for that.
        if (!(flags & MOX_INTERP_DESTROYED)) {
            (void)Mox_TraceVar2(interp, Mox_GetString(nameObj), nullptr, MOX_GLOBAL_ONLY | MOX_TRACE_READS
                    | MOX_TRACE_UNSETS, ErrorVarTraceProc, clientData);
        }
        return nullptr;
    }
    Mox_Obj *valueObj = Mox_ObjGetVar2(interp, nameObj, nullptr, MOX_GLOBAL_ONLY);
    Mox_Obj *heldObj = valueObj;
    // Keeps the value across the hook, which receives the address of heldObj and may put another
    // value there. The count on whatever it leaves is dropped at the end.
    if (heldObj != nullptr) {
        Mox_IncrRefCount(heldObj);
    }
    MoxErrorVarReadHook(interp, isErrorInfo, &heldObj);
    // Written back just when the hook changed the value, so a plain read does not set off write
    // traces.
    if (heldObj != valueObj && heldObj != nullptr) {
        (void)Mox_ObjSetVar2(interp, nameObj, nullptr, heldObj, MOX_GLOBAL_ONLY);
    }
    if (heldObj != nullptr) {
        Mox_DecrRefCount(heldObj);
    }
    return nullptr;
}

void MoxSetupErrorVarTraces(Mox_Interp *interp)
{
    // Only the address matters: it is the non-null clientData that marks the errorInfo trace. It
    // is static because the trace keeps the pointer after this call.
    static char errorInfoKey;
    (void)Mox_TraceVar2(interp, "::errorInfo", nullptr, MOX_GLOBAL_ONLY | MOX_TRACE_READS | MOX_TRACE_UNSETS,
            ErrorVarTraceProc, &errorInfoKey);
    (void)Mox_TraceVar2(interp, "::errorCode", nullptr, MOX_GLOBAL_ONLY | MOX_TRACE_READS | MOX_TRACE_UNSETS,
            ErrorVarTraceProc, nullptr);
}

// Returns 0 when the variable or its traces are missing, 1 when the first trace is
// ErrorVarTraceProc, and 2 when another one comes first. Traces behind the first are not examined,
// and the look-up creates nothing.
int MoxErrorInfoTraceState(Mox_Interp *interp)
{
    Var *arrayPtr;
    Var *varPtr = MoxObjLookupVarEx(interp, interp->errorInfoVarName, nullptr, MOX_GLOBAL_ONLY, nullptr, 0, 0,
            &arrayPtr);
    if (varPtr == nullptr) {
        return 0;
    }
    VarTrace *tracePtr = MoxFirstVarTrace(interp, varPtr);
    if (tracePtr == nullptr) {
        return 0;
    }
    return tracePtr->traceProc == ErrorVarTraceProc ? 1 : 2;
}
