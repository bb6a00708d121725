// moxNamesp.cpp: the namespace tree and command look-up.
//
// This is the core the interpreter needs: namespaces with children,
// qualified-name parsing, command look-up (current namespace, then global)
// and call-frame push and pop. Export and import, command paths, resolvers
// and the namespace command build on these records.
#include "moxInt.h"

#include <cstdio>

static Mox_ThreadDataKey namespaceIdKey;

static char *CopyText(const char *text, size_t numBytes)
{
    char *copy = static_cast<char *>(Mox_Alloc(numBytes + 1));
    memcpy(copy, text, numBytes);
    copy[numBytes] = '\0';
    return copy;
}

static Namespace *NewNamespace(Interp *iPtr, Namespace *parent, const char *name, size_t numBytes)
{
    Namespace *nsPtr = static_cast<Namespace *>(Mox_Alloc(sizeof(Namespace)));
    memset(static_cast<void *>(nsPtr), 0, sizeof(Namespace));
    nsPtr->name = CopyText(name, numBytes);
    nsPtr->parent = parent;
    int64_t *idPtr = static_cast<int64_t *>(Mox_GetThreadData(&namespaceIdKey, sizeof(int64_t)));
    nsPtr->id = ++*idPtr;
    nsPtr->interp = iPtr;
    Mox_InitHashTable(&nsPtr->children, MOX_STRING_KEYS);
    Mox_InitHashTable(&nsPtr->commands, MOX_STRING_KEYS);
    MoxInitVarHashTable(&nsPtr->variables, nsPtr, iPtr);
    if (parent == nullptr) {
        nsPtr->fullName = CopyText("::", 2);
    } else {
        size_t parentBytes = parent->parent == nullptr ? 0 : strlen(parent->fullName);
        nsPtr->fullName = static_cast<char *>(Mox_Alloc(parentBytes + 2 + numBytes + 1));
        memcpy(nsPtr->fullName, parent->fullName, parentBytes);
        memcpy(nsPtr->fullName + parentBytes, "::", 2);
        memcpy(nsPtr->fullName + parentBytes + 2, name, numBytes);
        nsPtr->fullName[parentBytes + 2 + numBytes] = '\0';
        if (parent->flags & NS_SUPPRESS_COMPILATION) {
            nsPtr->flags |= NS_SUPPRESS_COMPILATION;
        }
        int isNew;
        Mox_HashEntry *hPtr = Mox_CreateHashEntry(&parent->children, nsPtr->name, &isNew);
        Mox_SetHashValue(hPtr, nsPtr);
    }
    return nsPtr;
}

Namespace *MoxCreateGlobalNamespace(Mox_Interp *interp)
{
    interp->globalNamespace = NewNamespace(interp, nullptr, "", 0);
    return interp->globalNamespace;
}

extern "C" Mox_Namespace *Mox_GetGlobalNamespace(Mox_Interp *interp)
{
    return MoxPublicNamespace(interp->globalNamespace);
}

extern "C" Mox_Namespace *Mox_GetCurrentNamespace(Mox_Interp *interp)
{
    return MoxPublicNamespace(interp->varFrame != nullptr ? interp->varFrame->namespacePtr
            : interp->globalNamespace);
}

static Namespace *FindChild(Namespace *nsPtr, const char *name, size_t numBytes)
{
    if (nsPtr == nullptr) {
        return nullptr;
    }
    char buffer[MOX_RESULT_SIZE];
    char *key = numBytes < sizeof buffer ? buffer : static_cast<char *>(Mox_Alloc(numBytes + 1));
    memcpy(key, name, numBytes);
    key[numBytes] = '\0';
    Mox_HashEntry *hPtr = Mox_FindHashEntry(&nsPtr->children, key);
    if (key != buffer) {
        Mox_Free(key);
    }
    return hPtr != nullptr ? static_cast<Namespace *>(Mox_GetHashValue(hPtr)) : nullptr;
}

void MoxGetNamespaceForQualName(Mox_Interp *interp, const char *qualName, Namespace *cxtNsPtr, int flags,
        Namespace **nsPtrPtr, Namespace **altNsPtrPtr, Namespace **actualCxtPtrPtr, const char **simpleNamePtr)
{
    Interp *iPtr = interp;
    Namespace *globalNs = iPtr->globalNamespace;
    const char *start = qualName;
    Namespace *nsPtr;
    Namespace *altNsPtr = nullptr;
    if ((flags & MOX_GLOBAL_ONLY) || (start[0] == ':' && start[1] == ':')) {
        nsPtr = globalNs;
        while (*start == ':') {
            start++;
        }
    } else {
        nsPtr = cxtNsPtr != nullptr ? cxtNsPtr : MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
        if (nsPtr != globalNs && !(flags & (MOX_NAMESPACE_ONLY | MOX_FIND_ONLY_NS))) {
            altNsPtr = globalNs;
        }
    }
    *actualCxtPtrPtr = nsPtr;
    const char *simpleName = start;
    for (;;) {
        const char *end = start;
        while (*end != '\0' && !(end[0] == ':' && end[1] == ':')) {
            end++;
        }
        if (*end == '\0' && !(flags & MOX_FIND_ONLY_NS)) {
            simpleName = start;          // the last component names the command or variable
            break;
        }
        if (end == start && *end == '\0') {
            simpleName = start;
            break;
        }
        size_t numBytes = static_cast<size_t>(end - start);
        Namespace *childPtr = FindChild(nsPtr, start, numBytes);
        if (childPtr == nullptr && nsPtr != nullptr && (flags & MOX_CREATE_NS_IF_UNKNOWN)) {
            childPtr = NewNamespace(iPtr, nsPtr, start, numBytes);
        }
        nsPtr = childPtr;
        altNsPtr = FindChild(altNsPtr, start, numBytes);
        while (*end == ':') {
            end++;
        }
        start = end;
        simpleName = start;
        if (nsPtr == nullptr && altNsPtr == nullptr) {
            break;
        }
        if (*start == '\0') {
            break;                       // "a::" names the empty simple name in a
        }
    }
    if (nsPtr == nullptr && altNsPtr == nullptr) {
        *nsPtrPtr = nullptr;
        *altNsPtrPtr = nullptr;
        *simpleNamePtr = nullptr;
        return;
    }
    *nsPtrPtr = nsPtr;
    *altNsPtrPtr = altNsPtr;
    *simpleNamePtr = (flags & MOX_FIND_ONLY_NS) ? nullptr : simpleName;
}

Namespace *MoxEnsureNamespace(Mox_Interp *interp, const char *qualName)
{
    Namespace *nsPtr, *altNsPtr, *cxtPtr;
    const char *simpleName;
    MoxGetNamespaceForQualName(interp, qualName, nullptr, MOX_GLOBAL_ONLY | MOX_CREATE_NS_IF_UNKNOWN
            | MOX_FIND_ONLY_NS, &nsPtr, &altNsPtr, &cxtPtr, &simpleName);
    return nsPtr;
}

static Command *FindInNamespace(Namespace *nsPtr, const char *simpleName)
{
    if (nsPtr == nullptr || simpleName == nullptr) {
        return nullptr;
    }
    Mox_HashEntry *hPtr = Mox_FindHashEntry(&nsPtr->commands, simpleName);
    return hPtr != nullptr ? static_cast<Command *>(Mox_GetHashValue(hPtr)) : nullptr;
}

extern "C" Mox_Command Mox_FindCommand(Mox_Interp *interp, const char *name, Mox_Namespace *contextNsPtr,
        int flags)
{
    Namespace *cxtNsPtr = MoxNamespaceOf(contextNsPtr);
    if ((flags & MOX_GLOBAL_ONLY) || (name[0] == ':' && name[1] == ':')) {
        cxtNsPtr = interp->globalNamespace;
    }
    Namespace *nsPtr, *altNsPtr, *actualCxtPtr;
    const char *simpleName;
    MoxGetNamespaceForQualName(interp, name, cxtNsPtr, flags, &nsPtr, &altNsPtr, &actualCxtPtr, &simpleName);
    Command *cmdPtr = FindInNamespace(nsPtr, simpleName);
    if (cmdPtr == nullptr) {
        cmdPtr = FindInNamespace(altNsPtr, simpleName);
    }
    if (cmdPtr == nullptr && (flags & MOX_LEAVE_ERR_MSG)) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("unknown command \"%s\"", name));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "COMMAND", name, nullptr);
    }
    return MoxTokenOf(cmdPtr);
}

// Deletes the commands, variables and children of a namespace, leaving the
// record and its (empty) tables. Delete procedures may create new commands,
// so each table is emptied until it stays empty.
void MoxTeardownNamespace(Namespace *nsPtr)
{
    Interp *iPtr = nsPtr->interp;
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&nsPtr->children, &search); hPtr != nullptr;
            hPtr = Mox_FirstHashEntry(&nsPtr->children, &search)) {
        Namespace *childPtr = static_cast<Namespace *>(Mox_GetHashValue(hPtr));
        Mox_DeleteHashEntry(hPtr);
        MoxTeardownNamespace(childPtr);
        MoxFreeNamespace(childPtr);
    }
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&nsPtr->commands, &search); hPtr != nullptr;
            hPtr = Mox_FirstHashEntry(&nsPtr->commands, &search)) {
        (void)Mox_DeleteCommandFromToken(iPtr, MoxTokenOf(static_cast<Command *>(Mox_GetHashValue(hPtr))));
    }
    MoxDeleteNamespaceVars(nsPtr);
    MoxInitVarHashTable(&nsPtr->variables, nsPtr, iPtr);
    if (nsPtr->unknownHandler != nullptr) {
        Mox_DecrRefCount(nsPtr->unknownHandler);
        nsPtr->unknownHandler = nullptr;
    }
}

// Frees a torn-down namespace record.
void MoxFreeNamespace(Namespace *nsPtr)
{
    if (nsPtr->deleteProc != nullptr) {
        nsPtr->deleteProc(nsPtr->clientData);
    }
    Mox_DeleteHashTable(&nsPtr->children);
    Mox_DeleteHashTable(&nsPtr->commands);
    MoxDeleteNamespaceVars(nsPtr);
    Mox_Free(nsPtr->name);
    Mox_Free(nsPtr->fullName);
    Mox_Free(nsPtr);
}

// ---- call frames ------------------------------------------------------------------

int Mox_PushCallFrame(Mox_Interp *interp, CallFrame *framePtr, Mox_Namespace *namespacePtr, int isProcFrame)
{
    Interp *iPtr = interp;
    Namespace *nsPtr = namespacePtr != nullptr ? MoxNamespaceOf(namespacePtr)
            : MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    if (nsPtr->flags & NS_DEAD) {
        Mox_Panic("Trying to push call frame for dead namespace");
    }
    nsPtr->activationCount++;
    memset(static_cast<void *>(framePtr), 0, sizeof(CallFrame));
    framePtr->namespacePtr = nsPtr;
    framePtr->frameFlags = isProcFrame;
    framePtr->caller = iPtr->frame;
    framePtr->callerVar = iPtr->varFrame;
    framePtr->level = iPtr->varFrame != nullptr ? iPtr->varFrame->level + 1 : 0;
    iPtr->frame = framePtr;
    iPtr->varFrame = framePtr;
    return MOX_OK;
}

void Mox_PopCallFrame(Mox_Interp *interp)
{
    Interp *iPtr = interp;
    CallFrame *framePtr = iPtr->frame;
    if (framePtr->localTable != nullptr) {
        MoxDeleteVars(iPtr, framePtr->localTable);
        Mox_Free(framePtr->localTable);
        framePtr->localTable = nullptr;
    }
    if (framePtr->localCount > 0) {
        MoxDeleteCompiledLocalVars(iPtr, framePtr);
    }
    iPtr->frame = framePtr->caller;
    iPtr->varFrame = framePtr->callerVar;
    framePtr->namespacePtr->activationCount--;
}
