// moxVar.cpp: scalar variables and the set command.
//
// Variables live in the variable table of a namespace (globals: the global
// namespace) or in the local table of a procedure frame, keyed by name; the
// table's entry value is a Var holding one reference to its value. Arrays,
// links and traces build on these records. An unqualified name inside a
// procedure frame is local; elsewhere it is looked up in the current
// namespace, then created there.
#include "moxInt.h"

static Var *NewVar()
{
    Var *varPtr = static_cast<Var *>(Mox_Alloc(sizeof(Var)));
    varPtr->flags = VAR_IN_HASHTABLE;
    varPtr->value.objPtr = nullptr;
    return varPtr;
}

static void FreeVar(Var *varPtr)
{
    if (!(varPtr->flags & (VAR_ARRAY | VAR_LINK)) && varPtr->value.objPtr != nullptr) {
        Mox_DecrRefCount(varPtr->value.objPtr);
    }
    Mox_Free(varPtr);
}

void MoxDeleteVarTable(Mox_HashTable *tablePtr)
{
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(tablePtr, &search); hPtr != nullptr;
            hPtr = Mox_FirstHashEntry(tablePtr, &search)) {
        Var *varPtr = static_cast<Var *>(Mox_GetHashValue(hPtr));
        Mox_DeleteHashEntry(hPtr);
        FreeVar(varPtr);
    }
    Mox_DeleteHashTable(tablePtr);
}

// The table a name lives in, and its simple name; null if no such namespace.
static Mox_HashTable *TableFor(Interp *iPtr, const char *name, int flags, bool create, const char **tailPtr,
        bool *isGlobalPtr)
{
    CallFrame *frame = iPtr->varFrame;
    bool qualified = strstr(name, "::") != nullptr;
    *isGlobalPtr = false;
    if (!qualified && !(flags & (MOX_GLOBAL_ONLY | MOX_NAMESPACE_ONLY)) && frame != nullptr
            && (frame->frameFlags & FRAME_IS_PROC)) {
        if (frame->localTable == nullptr) {
            if (!create) {
                return nullptr;
            }
            frame->localTable = static_cast<Mox_HashTable *>(Mox_Alloc(sizeof(Mox_HashTable)));
            Mox_InitHashTable(frame->localTable, MOX_STRING_KEYS);
        }
        *tailPtr = name;
        return frame->localTable;
    }
    Namespace *nsPtr, *altNsPtr, *cxtPtr;
    MoxGetNamespaceForQualName(iPtr, name, nullptr, flags & MOX_GLOBAL_ONLY, &nsPtr, &altNsPtr, &cxtPtr, tailPtr);
    if (*tailPtr == nullptr) {
        return nullptr;
    }
    // An unqualified name missing from the current namespace is the global one if that exists.
    if (nsPtr != nullptr && altNsPtr != nullptr && Mox_FindHashEntry(&nsPtr->variables, *tailPtr) == nullptr
            && Mox_FindHashEntry(&altNsPtr->variables, *tailPtr) != nullptr) {
        nsPtr = altNsPtr;
    }
    if (nsPtr == nullptr) {
        return nullptr;
    }
    *isGlobalPtr = nsPtr == iPtr->globalNamespace;
    return &nsPtr->variables;
}

// Scalar names: "a" or the element form "a(b)" folded into one key.
static Mox_Obj *FullName(const char *part1, const char *part2)
{
    Mox_Obj *nameObj = Mox_NewStringObj(part1, -1);
    if (part2 != nullptr) {
        Mox_AppendStringsToObj(nameObj, "(", part2, ")", nullptr);
    }
    return nameObj;
}

// The table key of a scalar or element name; an element key is built only
// when there is an index.
struct VarKey {
    Mox_Obj *nameObj = nullptr;
    const char *text;
    VarKey(const char *part1, const char *part2) : text(part1)
    {
        if (part2 != nullptr) {
            nameObj = FullName(part1, part2);
            Mox_IncrRefCount(nameObj);
            text = Mox_GetString(nameObj);
        }
    }
    ~VarKey()
    {
        if (nameObj != nullptr) {
            Mox_DecrRefCount(nameObj);
        }
    }
    VarKey(const VarKey &) = delete;
    VarKey &operator=(const VarKey &) = delete;
};

static void NoSuchVariable(Interp *iPtr, const char *verb, const char *part1, const char *part2, int flags)
{
    if (!(flags & MOX_LEAVE_ERR_MSG)) {
        return;
    }
    Mox_Obj *nameObj = FullName(part1, part2);
    Mox_SetObjResult(iPtr, Mox_ObjPrintf("can't %s \"%s\": no such variable", verb, Mox_GetString(nameObj)));
    Mox_SetErrorCode(iPtr, "MOX", "LOOKUP", "VARNAME", Mox_GetString(nameObj), nullptr);
    Mox_DecrRefCount(nameObj);
}

static Var *LookupVar(Interp *iPtr, const char *key, int flags, bool create, bool *isGlobalPtr,
        const char **tailPtr)
{
    Mox_HashTable *tablePtr = TableFor(iPtr, key, flags, create, tailPtr, isGlobalPtr);
    if (tablePtr == nullptr) {
        return nullptr;
    }
    if (!create) {
        Mox_HashEntry *hPtr = Mox_FindHashEntry(tablePtr, *tailPtr);
        return hPtr != nullptr ? static_cast<Var *>(Mox_GetHashValue(hPtr)) : nullptr;
    }
    int isNew;
    Mox_HashEntry *hPtr = Mox_CreateHashEntry(tablePtr, *tailPtr, &isNew);
    if (isNew) {
        Mox_SetHashValue(hPtr, NewVar());
    }
    return static_cast<Var *>(Mox_GetHashValue(hPtr));
}

extern "C" Mox_Obj *Mox_GetVar2Ex(Mox_Interp *interp, const char *part1, const char *part2, int flags)
{
    VarKey key(part1, part2);
    bool isGlobal;
    const char *tail;
    Var *varPtr = LookupVar(interp, key.text, flags, false, &isGlobal, &tail);
    if (isGlobal && part2 == nullptr && tail[0] == 'e'
            && (strcmp(tail, "errorInfo") == 0 || strcmp(tail, "errorCode") == 0)) {
        if (varPtr == nullptr) {
            varPtr = LookupVar(interp, key.text, flags, true, &isGlobal, &tail);
        }
        MoxErrorVarReadHook(interp, tail[5] == 'I', &varPtr->value.objPtr);
    }
    if (varPtr == nullptr || varPtr->value.objPtr == nullptr) {
        NoSuchVariable(interp, "read", part1, part2, flags);
        return nullptr;
    }
    return varPtr->value.objPtr;
}

extern "C" Mox_Obj *Mox_SetVar2Ex(Mox_Interp *interp, const char *part1, const char *part2, Mox_Obj *newValuePtr,
        int flags)
{
    VarKey key(part1, part2);
    bool isGlobal;
    const char *tail;
    Var *varPtr = LookupVar(interp, key.text, flags, true, &isGlobal, &tail);
    if (varPtr == nullptr) {
        if (flags & MOX_LEAVE_ERR_MSG) {
            Mox_Obj *nameObj = FullName(part1, part2);
            Mox_SetObjResult(interp, Mox_ObjPrintf("can't set \"%s\": parent namespace doesn't exist",
                    Mox_GetString(nameObj)));
            Mox_SetErrorCode(interp, "MOX", "LOOKUP", "VARNAME", Mox_GetString(nameObj), nullptr);
            Mox_DecrRefCount(nameObj);
        }
        if (newValuePtr->refCount == 0) {
            Mox_DecrRefCount(newValuePtr);
        }
        return nullptr;
    }
    Mox_IncrRefCount(newValuePtr);
    if (varPtr->value.objPtr != nullptr) {
        Mox_DecrRefCount(varPtr->value.objPtr);
    }
    varPtr->value.objPtr = newValuePtr;
    return newValuePtr;
}

extern "C" int Mox_UnsetVar2(Mox_Interp *interp, const char *part1, const char *part2, int flags)
{
    VarKey key(part1, part2);
    bool isGlobal;
    const char *tail;
    Mox_HashTable *tablePtr = TableFor(interp, key.text, flags, false, &tail, &isGlobal);
    Mox_HashEntry *hPtr = tablePtr != nullptr ? Mox_FindHashEntry(tablePtr, tail) : nullptr;
    if (hPtr == nullptr) {
        NoSuchVariable(interp, "unset", part1, part2, flags);
        return MOX_ERROR;
    }
    FreeVar(static_cast<Var *>(Mox_GetHashValue(hPtr)));
    Mox_DeleteHashEntry(hPtr);
    return MOX_OK;
}

extern "C" Mox_Obj *Mox_ObjSetVar2(Mox_Interp *interp, Mox_Obj *part1Ptr, Mox_Obj *part2Ptr, Mox_Obj *newValuePtr,
        int flags)
{
    return Mox_SetVar2Ex(interp, Mox_GetString(part1Ptr), part2Ptr != nullptr ? Mox_GetString(part2Ptr) : nullptr,
            newValuePtr, flags);
}

extern "C" Mox_Obj *Mox_ObjGetVar2(Mox_Interp *interp, Mox_Obj *part1Ptr, Mox_Obj *part2Ptr, int flags)
{
    return Mox_GetVar2Ex(interp, Mox_GetString(part1Ptr), part2Ptr != nullptr ? Mox_GetString(part2Ptr) : nullptr,
            flags);
}

extern "C" const char *Mox_SetVar2(Mox_Interp *interp, const char *part1, const char *part2, const char *newValue,
        int flags)
{
    Mox_Obj *valueObj = Mox_SetVar2Ex(interp, part1, part2, Mox_NewStringObj(newValue, -1), flags);
    return valueObj != nullptr ? Mox_GetString(valueObj) : nullptr;
}

extern "C" const char *Mox_GetVar2(Mox_Interp *interp, const char *part1, const char *part2, int flags)
{
    Mox_Obj *valueObj = Mox_GetVar2Ex(interp, part1, part2, flags);
    return valueObj != nullptr ? Mox_GetString(valueObj) : nullptr;
}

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
    Mox_SetObjResult(interp, valueObj);
    return MOX_OK;
}
