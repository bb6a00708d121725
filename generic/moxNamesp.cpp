// moxNamesp.cpp: the namespace tree, name resolution, call frames, exports
// and imports, command paths, unknown handlers and the `namespace` command.
//
// A namespace is live until deleted; while frames still run in it, it is
// dying (detached from its parent, so no lookup reaches it from outside) and
// is torn down when the last such frame pops. Cached command lookups are
// kept right by epochs: cmdRefEpoch moves whenever what a relative name in a
// namespace resolves to may have changed. Ensembles are in moxEnsemble.cpp,
// procedures in moxProc.cpp.
#include "moxInt.h"

#include <climits>
#include <cstdio>
#include <initializer_list>

// Names are resolved by one walk, MoxGetNamespaceForQualName, which follows the child tables
// component by component and which command lookup, variable lookup, creation, export, import and
// forget share. Deletion has two stages: Mox_DeleteNamespace either marks and detaches a namespace
// that still has frames, leaving Mox_PopCallFrame to call it again, or it runs the teardown and
// then lets go of the record. Two counts steer this: activationCount holds off the teardown, while
// refCount only holds off freeing the memory. Paths and imports are lists threaded through both
// sides, so a node must be unlinked from the other side before its own memory goes. Code that
// changes what a name can mean must also move the epochs, or cached lookups stay stale.
static Mox_ThreadDataKey namespaceIdKey;

// Takes a length because the text may be a slice of a longer name, such as the "a" in "a::b"; the
// copy gets its own terminator. The caller owns it and releases it with Mox_Free.
static char *CopyText(const char *text, size_t numBytes)
{
    char *copy = static_cast<char *>(Mox_Alloc(numBytes + 1));
    memcpy(copy, text, numBytes);
    copy[numBytes] = '\0';
    return copy;
}

// Builds the record and enters it in the parent's child table. It does not look for an existing
// child of that name, whose table entry it would overwrite, so callers must try FindChild first.
static Namespace *NewNamespace(Interp *iPtr, Namespace *parent, const char *name, size_t numBytes)
{
    Namespace *nsPtr = static_cast<Namespace *>(Mox_Alloc(sizeof(Namespace)));
    // Zeroing gives null pointers, zero counts and no flags, so the lines below set only what
    // differs from that.
    memset(static_cast<void *>(nsPtr), 0, sizeof(Namespace));
    nsPtr->name = CopyText(name, numBytes);
    nsPtr->parent = parent;
    // The counter belongs to the thread, not to the interpreter, so namespaces of several
    // interpreters in one thread get distinct ids.
    int64_t *idPtr = static_cast<int64_t *>(Mox_GetThreadData(&namespaceIdKey, sizeof(int64_t)));
    nsPtr->id = ++*idPtr;
    nsPtr->interp = iPtr;
    Mox_InitHashTable(&nsPtr->children, MOX_STRING_KEYS);
    Mox_InitHashTable(&nsPtr->commands, MOX_STRING_KEYS);
    MoxInitVarHashTable(&nsPtr->variables, nsPtr, iPtr);
    // The global namespace has no parent table to enter, so it is complete at this point.
    if (parent == nullptr) {
        nsPtr->fullName = CopyText("::", 2);
        return nsPtr;
    }
    // The global full name "::" counts as zero bytes, otherwise its children would start with four
    // colons. Under it, "a" becomes "::a" in 0+2+1+1 = 4 bytes; "b" under "::a" becomes "::a::b"
    // in 3+2+1+1 = 7 bytes.
    size_t parentBytes = parent == iPtr->globalNamespace ? 0 : strlen(parent->fullName);
    nsPtr->fullName = static_cast<char *>(Mox_Alloc(parentBytes + 2 + numBytes + 1));
    memcpy(nsPtr->fullName, parent->fullName, parentBytes);
    memcpy(nsPtr->fullName + parentBytes, "::", 2);
    memcpy(nsPtr->fullName + parentBytes + 2, name, numBytes);
    nsPtr->fullName[parentBytes + 2 + numBytes] = '\0';
    // The flag is copied at creation only; setting it on the parent later does not reach children
    // that already exist.
    if (parent->flags & NS_SUPPRESS_COMPILATION) {
        nsPtr->flags |= NS_SUPPRESS_COMPILATION;
    }
    int isNew;
    Mox_HashEntry *hPtr = Mox_CreateHashEntry(&parent->children, nsPtr->name, &isNew);
    Mox_SetHashValue(hPtr, nsPtr);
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

// The variable frame decides, not the topmost frame, so a script evaluated in an outer variable
// context also gets that context's namespace. With no frame at all the answer is the global
// namespace.
extern "C" Mox_Namespace *Mox_GetCurrentNamespace(Mox_Interp *interp)
{
    return MoxPublicNamespace(interp->varFrame != nullptr ? interp->varFrame->namespacePtr
            : interp->globalNamespace);
}

// Looks up one name component. A null namespace gives null, which lets the name walk carry on with
// one of its two routes already lost.
static Namespace *FindChild(Namespace *nsPtr, const char *name, size_t numBytes)
{
    if (nsPtr == nullptr) {
        return nullptr;
    }
    char buffer[MOX_RESULT_SIZE];
    // The component is usually not terminated where it ends, but the table needs a terminated key,
    // hence the copy. Names that fill the buffer or exceed it go to the heap, as the terminator
    // needs one byte more.
    char *key = numBytes < sizeof buffer ? buffer : static_cast<char *>(Mox_Alloc(numBytes + 1));
    memcpy(key, name, numBytes);
    key[numBytes] = '\0';
    Mox_HashEntry *hPtr = Mox_FindHashEntry(&nsPtr->children, key);
    if (key != buffer) {
        Mox_Free(key);
    }
    return hPtr != nullptr ? static_cast<Namespace *>(Mox_GetHashValue(hPtr)) : nullptr;
}

// Splits a qualified name into the namespace that holds its last component and that component
// itself. For a relative name it follows two routes at once: from namespace ::n, "a::b::cmd" gives
// ::n::a::b in nsPtrPtr, ::a::b in altNsPtrPtr and "cmd" as simple name. Either route may come
// back null while the other succeeded, so callers must test both. The simple name points into
// qualName and lives no longer than it.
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
        // All leading colons are skipped, so "::::a" means the same as "::a". With MOX_GLOBAL_ONLY
        // a single leading colon is dropped too.
        while (*start == ':') {
            start++;
        }
    } else {
        nsPtr = cxtNsPtr != nullptr ? cxtNsPtr : MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
        // The second route exists only where it can differ from the first, and is left out when
        // the caller wants one namespace only or looks for a namespace itself.
        if (nsPtr != globalNs && !(flags & (MOX_NAMESPACE_ONLY | MOX_FIND_ONLY_NS))) {
            altNsPtr = globalNs;
        }
    }
    *actualCxtPtrPtr = nsPtr;
    const char *simpleName = start;
    for (;;) {
        const char *end = start;
        // Only a double colon separates: "a:b" is a single component. In "a:::b" the component
        // ends after "a", and the loop further down swallows all three colons.
        while (*end != '\0' && !(end[0] == ':' && end[1] == ':')) {
            end++;
        }
        if (*end == '\0' && !(flags & MOX_FIND_ONLY_NS)) {
            simpleName = start;          // the last component names the command or variable
            break;
        }
        // Reached when a namespace is wanted and nothing is left to walk, as for "" or "::"; the
        // starting namespace itself is then the answer.
        if (end == start && *end == '\0') {
            simpleName = start;
            break;
        }
        size_t numBytes = static_cast<size_t>(end - start);
        Namespace *childPtr = FindChild(nsPtr, start, numBytes);
        // Missing components are created on the main route only; the global alternative is
        // followed but never extended.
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
        // One surviving route is enough to go on. When both are lost the results are all null,
        // except the context, which was stored before the walk began.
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

// Treats every component as a namespace, starting from the global one, and creates those that are
// missing. "a::b" and "::a::b" both give ::a::b, whatever the current namespace is.
Namespace *MoxEnsureNamespace(Mox_Interp *interp, const char *qualName)
{
    Namespace *nsPtr, *altNsPtr, *cxtPtr;
    const char *simpleName;
    MoxGetNamespaceForQualName(interp, qualName, nullptr, MOX_GLOBAL_ONLY | MOX_CREATE_NS_IF_UNKNOWN
            | MOX_FIND_ONLY_NS, &nsPtr, &altNsPtr, &cxtPtr, &simpleName);
    return nsPtr;
}

// ---- finding namespaces ------------------------------------------------------------

extern "C" Mox_Namespace *Mox_FindNamespace(Mox_Interp *interp, const char *name, Mox_Namespace *contextNsPtr,
        int flags)
{
    Namespace *nsPtr, *altNsPtr, *cxtNsPtr;
    const char *dummy;
    // MOX_FIND_ONLY_NS makes the last component a namespace too and switches off the global route,
    // so a relative name is tried from the context only and never falls back to "::".
    MoxGetNamespaceForQualName(interp, name, MoxNamespaceOf(contextNsPtr), flags | MOX_FIND_ONLY_NS, &nsPtr,
            &altNsPtr, &cxtNsPtr, &dummy);
    if (nsPtr != nullptr) {
        return MoxPublicNamespace(nsPtr);
    }
    if (flags & MOX_LEAVE_ERR_MSG) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("unknown namespace \"%s\"", name));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "NAMESPACE", name, nullptr);
    }
    return nullptr;
}

// ---- the "nsName" cache ---------------------------------------------------------------

// A resolved namespace name: the namespace and, for a relative name, the
// namespace it was resolved from (both referenced).
struct ResolvedNsName {
    // The counted reference keeps the record readable after the namespace is deleted, so its flags
    // can still be tested when the cached name is used next.
    Namespace *nsPtr;
    // Null for an absolute name, whose meaning does not depend on where it is used.
    Namespace *refNsPtr;
    // Counts the objects that share this record, not the references to the namespaces.
    int refCount;
};

// Duplicated objects share one record, so only the last of them gives up the namespace references.
// That may free the memory of a namespace that died in the meantime.
static void FreeNsNameRep(Mox_Obj *objPtr)
{
    ResolvedNsName *rep = static_cast<ResolvedNsName *>(objPtr->internalRep.asPointer);
    if (--rep->refCount <= 0) {
        MoxNsDecrRefCount(rep->nsPtr);
        if (rep->refNsPtr != nullptr) {
            MoxNsDecrRefCount(rep->refNsPtr);
        }
        Mox_Free(rep);
    }
    objPtr->type = nullptr;
}

// Shares the record instead of copying it; the two namespaces therefore stay referenced once,
// however many duplicates there are.
static void DupNsNameRep(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    ResolvedNsName *rep = static_cast<ResolvedNsName *>(srcPtr->internalRep.asPointer);
    rep->refCount++;
    dupPtr->internalRep.asPointer = rep;
    dupPtr->type = &moxNsNameType;
}

// Conversion needs an interpreter and a current namespace to resolve from, so it is done by
// MoxGetNamespaceFromObj and refused here.
static int SetNsNameFromAny(Mox_Interp *, Mox_Obj *) { return MOX_ERROR; }

const Mox_ObjType moxNsNameType = {
    "nsName", FreeNsNameRep, DupNsNameRep, nullptr, SetNsNameFromAny,
};

// Uses the cached namespace if it still holds, otherwise resolves the string again and replaces
// the cache. On failure it stores null, leaves a message and returns MOX_ERROR.
int MoxGetNamespaceFromObj(Mox_Interp *interp, Mox_Obj *objPtr, Namespace **nsPtrPtr)
{
    Namespace *currNsPtr = MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    if (objPtr->type == &moxNsNameType) {
        ResolvedNsName *rep = static_cast<ResolvedNsName *>(objPtr->internalRep.asPointer);
        // A relative name holds only for the namespace it was resolved from: "b" cached in ::a as
        // ::a::b is resolved anew when used in ::c. Testing NS_DYING is enough for dead namespaces
        // too, because MoxFreeNamespace sets both flags.
        if (!(rep->nsPtr->flags & NS_DYING) && rep->nsPtr->interp == interp
                && (rep->refNsPtr == nullptr || rep->refNsPtr == currNsPtr)) {
            *nsPtrPtr = rep->nsPtr;
            return MOX_OK;
        }
    }
    const char *name = Mox_GetString(objPtr);
    Namespace *nsPtr = MoxNamespaceOf(Mox_FindNamespace(interp, name, nullptr, 0));
    // An empty name resolves to the current namespace, which may itself be dying while its frames
    // finish, so a found namespace still needs this test.
    if (nsPtr != nullptr && !(nsPtr->flags & NS_DYING)) {
        bool isAbsolute = name[0] == ':' && name[1] == ':';
        // If the old representation was an nsName, this drops its references. The namespace just
        // found survives that even at count zero, since MoxNsDecrRefCount frees dead records only.
        MoxFreeIntRep(objPtr);
        ResolvedNsName *rep = static_cast<ResolvedNsName *>(Mox_Alloc(sizeof(ResolvedNsName)));
        rep->nsPtr = nsPtr;
        nsPtr->refCount++;
        rep->refNsPtr = isAbsolute ? nullptr : currNsPtr;
        if (rep->refNsPtr != nullptr) {
            rep->refNsPtr->refCount++;         // held so that its address is never reused under us
        }
        rep->refCount = 1;
        objPtr->internalRep.asPointer = rep;
        objPtr->type = &moxNsNameType;
        *nsPtrPtr = nsPtr;
        return MOX_OK;
    }
    if (name[0] == ':' && name[1] == ':') {
        Mox_SetObjResult(interp, Mox_ObjPrintf("namespace \"%s\" not found", name));
    } else {
        Mox_SetObjResult(interp, Mox_ObjPrintf("namespace \"%s\" not found in \"%s\"", name, currNsPtr->fullName));
    }
    Mox_SetErrorCode(interp, "MOX", "LOOKUP", "NAMESPACE", name, nullptr);
    *nsPtrPtr = nullptr;
    return MOX_ERROR;
}

// ---- finding commands ----------------------------------------------------------------

static int ResolveCommand(Mox_Interp *interp, const char *name, Namespace *cxtNsPtr, int flags,
        Command **cmdPtrPtr);

// Accepts null for either argument, because the name walk reports a lost route that way; callers
// can then try both routes without testing them first.
static Command *FindInNamespace(Namespace *nsPtr, const char *simpleName)
{
    if (nsPtr == nullptr || simpleName == nullptr) {
        return nullptr;
    }
    Mox_HashEntry *hPtr = Mox_FindHashEntry(&nsPtr->commands, simpleName);
    return hPtr != nullptr ? static_cast<Command *>(Mox_GetHashValue(hPtr)) : nullptr;
}

// The name relative to one namespace only; a dying target other than the
// context does not count.
static Command *FindRelative(Mox_Interp *interp, const char *name, Namespace *startNsPtr, Namespace *cxtNsPtr)
{
    Namespace *nsPtr, *altNsPtr, *actualPtr;
    const char *simpleName;
    // MOX_NAMESPACE_ONLY suppresses the global alternative. FindAlongPath tries the global
    // namespace itself, and must do so last.
    MoxGetNamespaceForQualName(interp, name, startNsPtr, MOX_NAMESPACE_ONLY, &nsPtr, &altNsPtr, &actualPtr,
            &simpleName);
    // The context is exempt so that scripts still running in a dying namespace go on finding its
    // own commands.
    if (nsPtr == nullptr || (nsPtr != cxtNsPtr && (nsPtr->flags & NS_DYING))) {
        return nullptr;
    }
    return FindInNamespace(nsPtr, simpleName);
}

// The first hit wins, in the order context, path entries, global namespace. With path {::x ::y},
// "f" used in ::n is tried as ::n::f, ::x::f, ::y::f and at last ::f.
static Command *FindAlongPath(Mox_Interp *interp, const char *name, Namespace *cxtNsPtr)
{
    Command *cmdPtr = FindRelative(interp, name, cxtNsPtr, cxtNsPtr);
    NamespacePathEntry *path = static_cast<NamespacePathEntry *>(cxtNsPtr->path);
    for (int i = 0; cmdPtr == nullptr && i < cxtNsPtr->pathLength; i++) {
        Namespace *pathNsPtr = path[i].nsPtr;
        // An entry becomes null when its namespace is torn down; the slot stays, so the order of
        // the others does not change.
        if (pathNsPtr != nullptr && !(pathNsPtr->flags & NS_DYING)) {
            cmdPtr = FindRelative(interp, name, pathNsPtr, cxtNsPtr);
        }
    }
    if (cmdPtr == nullptr) {
        cmdPtr = FindRelative(interp, name, interp->globalNamespace, cxtNsPtr);
    }
    return cmdPtr;
}

// Asks the resolvers first, then searches along the path if the context has one, and otherwise
// follows the two routes of the name walk.
extern "C" Mox_Command Mox_FindCommand(Mox_Interp *interp, const char *name, Mox_Namespace *contextNsPtr,
        int flags)
{
    Namespace *cxtNsPtr = MoxNamespaceOf(contextNsPtr);
    bool isAbsolute = name[0] == ':' && name[1] == ':';
    // An absolute name or MOX_GLOBAL_ONLY overrides the context that was passed in, so the
    // resolver consulted below is then the global namespace's.
    if ((flags & MOX_GLOBAL_ONLY) || isAbsolute) {
        cxtNsPtr = interp->globalNamespace;
    } else if (cxtNsPtr == nullptr) {
        cxtNsPtr = MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    }
    Command *cmdPtr = nullptr;
    if ((cxtNsPtr->cmdResolver != nullptr || interp->resolvers != nullptr) && !(flags & MOX_AVOID_RESOLVERS)) {
        // MOX_OK and MOX_ERROR are both final. After an error no message is written here, even
        // with MOX_LEAVE_ERR_MSG; only MOX_CONTINUE leads on to the ordinary search.
        int result = ResolveCommand(interp, name, cxtNsPtr, flags, &cmdPtr);
        if (result == MOX_OK) {
            return MoxTokenOf(cmdPtr);
        }
        if (result == MOX_ERROR) {
            return nullptr;
        }
    }
    // The path applies to names that are relative and not confined to one namespace; other lookups
    // skip it.
    if (cxtNsPtr->pathLength > 0 && !isAbsolute && !(flags & MOX_NAMESPACE_ONLY)) {
        cmdPtr = FindAlongPath(interp, name, cxtNsPtr);
    } else {
        Namespace *nsPtr, *altNsPtr, *actualCxtPtr;
        const char *simpleName;
        MoxGetNamespaceForQualName(interp, name, cxtNsPtr, flags, &nsPtr, &altNsPtr, &actualCxtPtr, &simpleName);
        cmdPtr = FindInNamespace(nsPtr, simpleName);
        // The context's own route is tried first, so a command there hides a global one of the
        // same name.
        if (cmdPtr == nullptr) {
            cmdPtr = FindInNamespace(altNsPtr, simpleName);
        }
    }
    if (cmdPtr == nullptr && (flags & MOX_LEAVE_ERR_MSG)) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("unknown command \"%s\"", name));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "COMMAND", name, nullptr);
    }
    return MoxTokenOf(cmdPtr);
}

// ---- creating and deleting --------------------------------------------------------------

extern "C" Mox_Namespace *Mox_CreateNamespace(Mox_Interp *interp, const char *name, void *clientData,
        Mox_CmdDeleteProc *deleteProc)
{
    if (*name == '\0') {
        Mox_SetObjResult(interp, Mox_NewStringObj(
                "can't create namespace \"\": only global namespace can have empty name", -1));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "NAMESPACE", "CREATEGLOBAL", nullptr);
        return nullptr;
    }
    Namespace *parentPtr, *altNsPtr, *cxtNsPtr;
    const char *simpleName;
    // Creates missing parents on the way: for "a::b::c" both a and a::b exist afterwards, and "c"
    // is left as the simple name.
    MoxGetNamespaceForQualName(interp, name, nullptr, MOX_CREATE_NS_IF_UNKNOWN, &parentPtr, &altNsPtr, &cxtNsPtr,
            &simpleName);
    if (parentPtr == nullptr) {
        Mox_Panic("Could not create namespace '%s'", name);
    }
    // A name with trailing colons, such as "a::b::", was consumed whole by the walk, which has
    // found or made b already; it is returned as it stands.
    if (simpleName == nullptr || *simpleName == '\0') {
        return MoxPublicNamespace(parentPtr);
    }
    // NewNamespace would overwrite the table entry of an existing child, so the duplicate has to
    // be caught here.
    if (FindChild(parentPtr, simpleName, strlen(simpleName)) != nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("can't create namespace \"%s\": already exists", name));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "NAMESPACE", "CREATEEXISTING", nullptr);
        return nullptr;
    }
    Namespace *nsPtr = NewNamespace(interp, parentPtr, simpleName, strlen(simpleName));
    nsPtr->clientData = clientData;
    nsPtr->deleteProc = deleteProc;
    return MoxPublicNamespace(nsPtr);
}

// Clearing the parent pointer makes a second call do nothing. That matters because a dying
// namespace is detached when it is marked and comes through here again at teardown. Its full name
// stays as it was, for messages.
static void DetachFromParent(Namespace *nsPtr)
{
    Namespace *parentPtr = nsPtr->parent;
    if (parentPtr == nullptr) {
        return;
    }
    Mox_HashEntry *hPtr = Mox_FindHashEntry(&parentPtr->children, nsPtr->name);
    // The entry is removed only if it still leads to this namespace, not to another one entered
    // under the same name.
    if (hPtr != nullptr && Mox_GetHashValue(hPtr) == nsPtr) {
        Mox_DeleteHashEntry(hPtr);
    }
    nsPtr->parent = nullptr;
}

// Each path entry is also a node in the pathSources list of the namespace it names. All nodes must
// leave those lists before the array is freed, or the lists would run into freed memory.
static void UnlinkPath(Namespace *nsPtr)
{
    NamespacePathEntry *path = static_cast<NamespacePathEntry *>(nsPtr->path);
    for (int i = 0; i < nsPtr->pathLength; i++) {
        NamespacePathEntry *entryPtr = &path[i];
        // The target was torn down and has dropped its list, so the links in this entry must not
        // be followed.
        if (entryPtr->nsPtr == nullptr) {
            continue;
        }
        if (entryPtr->prevPtr != nullptr) {
            entryPtr->prevPtr->nextPtr = entryPtr->nextPtr;
        } else {
            // Without a predecessor the entry is the head of the list, and the target's own
            // pointer has to move on.
            entryPtr->nsPtr->pathSources = entryPtr->nextPtr;
        }
        if (entryPtr->nextPtr != nullptr) {
            entryPtr->nextPtr->prevPtr = entryPtr->prevPtr;
        }
    }
    Mox_Free(path);
    nsPtr->path = nullptr;
    nsPtr->pathLength = 0;
}

// Replaces the command path; a length of zero removes it. The new nodes are entered before the old
// ones are unlinked, so a namespace in both paths briefly has two nodes from this one, which the
// double links allow.
void MoxSetNsPath(Namespace *nsPtr, int pathLength, Namespace *pathAry[])
{
    NamespacePathEntry *path = nullptr;
    if (pathLength > 0) {
        // Lists of other namespaces point straight at these elements, so the array must keep its
        // address for as long as it is linked. It is replaced as a whole and never resized.
        path = static_cast<NamespacePathEntry *>(Mox_Alloc(sizeof(NamespacePathEntry)
                * static_cast<size_t>(pathLength)));
        for (int i = 0; i < pathLength; i++) {
            NamespacePathEntry *entryPtr = &path[i];
            entryPtr->nsPtr = pathAry[i];
            entryPtr->creatorNsPtr = nsPtr;
            entryPtr->prevPtr = nullptr;
            // Puts the entry at the head: if the target's list was P, the result is this entry,
            // then P, with P pointing back here.
            entryPtr->nextPtr = static_cast<NamespacePathEntry *>(pathAry[i]->pathSources);
            if (entryPtr->nextPtr != nullptr) {
                entryPtr->nextPtr->prevPtr = entryPtr;
            }
            pathAry[i]->pathSources = entryPtr;
        }
    }
    UnlinkPath(nsPtr);
    nsPtr->path = path;
    nsPtr->pathLength = pathLength;
    // A relative name may now reach a different command, so cached lookups made in this namespace
    // must no longer count.
    nsPtr->cmdRefEpoch++;
    nsPtr->resolverEpoch++;
}

// Follows the list in reverse, to the namespaces that have this one in their path, and outdates
// their lookups. One level is enough, because a search uses the context's own path and not the
// paths of the namespaces on it.
void MoxInvalidateNsPath(Namespace *nsPtr)
{
    for (NamespacePathEntry *entryPtr = static_cast<NamespacePathEntry *>(nsPtr->pathSources); entryPtr != nullptr;
            entryPtr = entryPtr->nextPtr) {
        entryPtr->creatorNsPtr->cmdRefEpoch++;
    }
}

// Leaves the list empty and usable. It may therefore run at teardown and again in
// MoxFreeNamespace, and Mox_Export can build a new list after it.
static void FreeExportPatterns(Namespace *nsPtr)
{
    for (int i = 0; i < nsPtr->exportCount; i++) {
        Mox_Free(nsPtr->exportPatterns[i]);
    }
    Mox_Free(nsPtr->exportPatterns);
    nsPtr->exportPatterns = nullptr;
    nsPtr->exportCount = nsPtr->exportCapacity = 0;
}

// Empties a namespace but leaves the record and its tables in place, since the global namespace
// goes on being used afterwards. Deleting variables and commands can run callbacks, so each step
// leaves a state that other code can still look at. The caller sets NS_KILLED first, which turns
// away a nested deletion and new frames.
void MoxTeardownNamespace(Namespace *nsPtr)
{
    Interp *iPtr = nsPtr->interp;
    MoxDeleteNamespaceVars(nsPtr);
    // The table is set up again because callbacks in later steps may still use it, and because
    // MoxFreeNamespace deletes the variables once more.
    MoxInitVarHashTable(&nsPtr->variables, nsPtr, iPtr);
    Mox_HashSearch search;
    // Starts from the first entry each time instead of stepping on. Deleting one command can
    // delete others, such as its imports, and a saved search position might then refer to an entry
    // that is gone. The loop relies on the deletion taking the command out of the table.
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&nsPtr->commands, &search); hPtr != nullptr;
            hPtr = Mox_FirstHashEntry(&nsPtr->commands, &search)) {
        (void)Mox_DeleteCommandFromToken(iPtr, MoxTokenOf(static_cast<Command *>(Mox_GetHashValue(hPtr))));
    }
    DetachFromParent(nsPtr);
    UnlinkPath(nsPtr);
    // These entries lie in arrays owned by other namespaces, so they are only blanked here; their
    // owners free them in UnlinkPath.
    for (NamespacePathEntry *entryPtr = static_cast<NamespacePathEntry *>(nsPtr->pathSources); entryPtr != nullptr;
            entryPtr = entryPtr->nextPtr) {
        entryPtr->creatorNsPtr->cmdRefEpoch++;
        entryPtr->nsPtr = nullptr;
    }
    nsPtr->pathSources = nullptr;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&nsPtr->children, &search); hPtr != nullptr;
            hPtr = Mox_FirstHashEntry(&nsPtr->children, &search)) {
        // Cut loose first: the child may be freed, or stay alive while frames
        // still run in it.
        Namespace *childPtr = static_cast<Namespace *>(Mox_GetHashValue(hPtr));
        Mox_DeleteHashEntry(hPtr);
        // With no parent, the child's own deletion does not look into this table again.
        childPtr->parent = nullptr;
        Mox_DeleteNamespace(MoxPublicNamespace(childPtr));
    }
    FreeExportPatterns(nsPtr);
    // Mox_DeleteNamespace has dropped the handler already, but callbacks run since then may have
    // set a new one.
    if (nsPtr->unknownHandler != nullptr) {
        Mox_DecrRefCount(nsPtr->unknownHandler);
        nsPtr->unknownHandler = nullptr;
    }
    if (nsPtr->deleteProc != nullptr) {
        Mox_CmdDeleteProc *deleteProc = nsPtr->deleteProc;
        // Cleared before the call, so that the callback runs once even if it leads back to this
        // namespace.
        nsPtr->deleteProc = nullptr;
        deleteProc(nsPtr->clientData);
    }
    nsPtr->id = 0;
}

// Frees a torn-down namespace: its tables at once (they may refer to the
// interpreter), the record itself once no holder references it.
void MoxFreeNamespace(Namespace *nsPtr)
{
    // The tables are destroyed on the first call only. A later call, made when the last reference
    // goes, finds NS_DEAD set and has just the record left to free.
    if (!(nsPtr->flags & NS_DEAD)) {
        Mox_DeleteHashTable(&nsPtr->children);
        Mox_DeleteHashTable(&nsPtr->commands);
        MoxDeleteNamespaceVars(nsPtr);
        FreeExportPatterns(nsPtr);
        nsPtr->flags |= NS_DEAD | NS_DYING | NS_KILLED;
    }
    // Holders may still read the flags and the names, as Mox_PushCallFrame does for its message,
    // so those stay until the count is zero.
    if (nsPtr->refCount > 0) {
        return;
    }
    Mox_Free(nsPtr->name);
    Mox_Free(nsPtr->fullName);
    Mox_Free(nsPtr);
}

// A live namespace may fall to zero and is kept; only a dead one is freed. With two cached names
// on a dead namespace, 2 to 1 does nothing and 1 to 0 frees the record.
void MoxNsDecrRefCount(Namespace *nsPtr)
{
    if (--nsPtr->refCount <= 0 && (nsPtr->flags & NS_DEAD)) {
        MoxFreeNamespace(nsPtr);
    }
}

// May run twice for one namespace: first while frames are active, when it only marks it as dying,
// and again from Mox_PopCallFrame when the last of them has gone. After the call the pointer may
// refer to freed memory.
extern "C" void Mox_DeleteNamespace(Mox_Namespace *namespacePtr)
{
    Namespace *nsPtr = MoxNamespaceOf(namespacePtr);
    Interp *iPtr = nsPtr->interp;
    Namespace *globalNsPtr = iPtr->globalNamespace;
    if (nsPtr->earlyDeleteProc != nullptr) {
        Mox_CmdDeleteProc *earlyProc = nsPtr->earlyDeleteProc;
        nsPtr->earlyDeleteProc = nullptr;
        // Counts as an extra frame during the callback. If the callback deletes the same
        // namespace, that nested call only marks it as dying, and the teardown is left to this
        // outer call.
        nsPtr->activationCount++;
        earlyProc(nsPtr->clientData);
        nsPtr->activationCount--;
    }
    MoxDeleteNamespaceEnsembles(nsPtr);
    if (nsPtr->unknownHandler != nullptr) {
        Mox_DecrRefCount(nsPtr->unknownHandler);
        nsPtr->unknownHandler = nullptr;
    }
    // The global namespace always has the root frame, so for it a count of 1 means idle; for
    // others idle is 0. With ::a at 2, deletion is put off until two pops have brought it to 0.
    if (nsPtr->activationCount > (nsPtr == globalNsPtr ? 1 : 0)) {
        nsPtr->flags |= NS_DYING;
        DetachFromParent(nsPtr);
        // Lookups along a path skip dying namespaces, so results that other namespaces cached
        // through this one are outdated at once, not at teardown.
        MoxInvalidateNsPath(nsPtr);
        return;
    }
    // A deletion that comes from within the teardown ends here, or the teardown would start over
    // inside itself.
    if (nsPtr->flags & NS_KILLED) {
        return;
    }
    // Both flags are set before any callback can run; NS_KILLED is also what makes
    // Mox_PushCallFrame refuse new frames.
    nsPtr->flags |= NS_DYING | NS_KILLED;
    MoxTeardownNamespace(nsPtr);
    if (nsPtr != globalNsPtr) {
        MoxFreeNamespace(nsPtr);
        return;
    }
    if (!(iPtr->flags & INTERP_DELETED)) {
        // The interpreter stays usable with an empty global namespace.
        MoxSetupErrorVarTraces(iPtr);
        // Clearing the flags lets frames be pushed and deletion start afresh, and the new id tells
        // this namespace from the one just emptied.
        nsPtr->flags = 0;
        nsPtr->id = ++*static_cast<int64_t *>(Mox_GetThreadData(&namespaceIdKey, sizeof(int64_t)));
    }
}

// ---- call frames ------------------------------------------------------------------

int Mox_PushCallFrame(Mox_Interp *interp, CallFrame *framePtr, Mox_Namespace *namespacePtr, int isProcFrame)
{
    Interp *iPtr = interp;
    Namespace *nsPtr = namespacePtr != nullptr ? MoxNamespaceOf(namespacePtr)
            : MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    // A dying namespace still runs the frames of scripts that were inside it
    // when it was deleted (and what they call); a torn-down one runs nothing.
    if (nsPtr->flags & (NS_DEAD | NS_KILLED)) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("namespace \"%s\" has been deleted", nsPtr->fullName));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "NAMESPACE", nsPtr->fullName, nullptr);
        return MOX_ERROR;
    }
    // A successful push needs one Mox_PopCallFrame, which lowers activationCount again; a missing
    // pop would keep a deleted namespace dying for good. A failed push has linked nothing and must
    // not be popped.
    MoxLinkCallFrame(iPtr, framePtr, nsPtr, isProcFrame);
    return MOX_OK;
}

// Removes the top frame. Locals are deleted while the frame is still current, then the frame is
// unlinked, and the namespace comes last because its deletion may free it.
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
    // A tailcall still stored at this point is released, not run.
    if (framePtr->tailcall != nullptr) {
        Mox_DecrRefCount(framePtr->tailcall);
        framePtr->tailcall = nullptr;
    }
    // The root frame has nothing below it, so both pointers become null, and
    // Mox_GetCurrentNamespace then answers with the global namespace.
    if (framePtr->caller != nullptr || framePtr != iPtr->rootFrame) {
        iPtr->frame = framePtr->caller;
        iPtr->varFrame = framePtr->callerVar;
    } else {
        iPtr->frame = iPtr->varFrame = nullptr;
    }
    Namespace *nsPtr = framePtr->namespacePtr;
    nsPtr->activationCount--;
    // Only the pop that brings a dying namespace to its idle count finishes the deletion.
    // NS_KILLED excludes one whose teardown is already under way. The namespace must not be
    // touched after this.
    if ((nsPtr->flags & NS_DYING) && !(nsPtr->flags & NS_KILLED)
            && nsPtr->activationCount == (nsPtr == iPtr->globalNamespace ? 1 : 0)) {
        Mox_DeleteNamespace(MoxPublicNamespace(nsPtr));
    }
}

// Takes the frame's memory from the interpreter's stack. On failure that memory is given back and
// framePtrPtr is left unset, so the caller has nothing to undo.
int MoxPushStackFrame(Mox_Interp *interp, CallFrame **framePtrPtr, Mox_Namespace *nsPtr, int isProcFrame)
{
    CallFrame *framePtr = static_cast<CallFrame *>(MoxStackAlloc(interp, static_cast<int>(sizeof(CallFrame))));
    if (Mox_PushCallFrame(interp, framePtr, nsPtr, isProcFrame) != MOX_OK) {
        MoxStackFree(interp, framePtr);
        return MOX_ERROR;
    }
    *framePtrPtr = framePtr;
    return MOX_OK;
}

void MoxPopStackFrame(Mox_Interp *interp)
{
    // The pointer is saved first because the pop moves interp->frame to the caller, and the memory
    // is freed last because the pop still reads it.
    CallFrame *framePtr = interp->frame;
    Mox_PopCallFrame(interp);
    MoxStackFree(interp, framePtr);
}

// ---- exports --------------------------------------------------------------------------

bool MoxHasGlobChars(const char *pattern) { return strpbrk(pattern, "*?[\\") != nullptr; }

// To be called after a change to the export list. A namespace that has a command path has its
// cached command lookups outdated as well.
static void BumpExportEpochs(Namespace *nsPtr)
{
    nsPtr->exportLookupEpoch++;
    if (nsPtr->pathLength > 0) {
        nsPtr->cmdRefEpoch++;
    }
}

// Adds one pattern to the export list. The pattern is kept as text and matched when commands are
// imported, so it also covers commands created later.
extern "C" int Mox_Export(Mox_Interp *interp, Mox_Namespace *namespacePtr, const char *pattern, int resetListFirst)
{
    Namespace *nsPtr = namespacePtr != nullptr ? MoxNamespaceOf(namespacePtr)
            : MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    // The old list goes before the pattern is checked, so a rejected pattern leaves the list
    // empty.
    if (resetListFirst && nsPtr->exportCount > 0) {
        FreeExportPatterns(nsPtr);
        BumpExportEpochs(nsPtr);
    }
    Namespace *exportNsPtr, *altNsPtr, *cxtNsPtr;
    const char *simplePattern;
    MoxGetNamespaceForQualName(interp, pattern, nsPtr, MOX_NAMESPACE_ONLY, &exportNsPtr, &altNsPtr, &cxtNsPtr,
            &simplePattern);
    // The pointer comparison works because the simple name points into the pattern: for "f*" it is
    // the pattern itself, while for "a::f*" or "::f*" it starts further on, and such a pattern is
    // refused.
    if (exportNsPtr != nsPtr || simplePattern != pattern) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("invalid export pattern \"%s\": pattern can't specify a namespace",
                pattern));
        Mox_SetErrorCode(interp, "MOX", "EXPORT", "INVALID", nullptr);
        return MOX_ERROR;
    }
    // A pattern already in the list is accepted without a second copy, and no epoch moves.
    for (int i = 0; i < nsPtr->exportCount; i++) {
        if (strcmp(pattern, nsPtr->exportPatterns[i]) == 0) {
            return MOX_OK;
        }
    }
    if (nsPtr->exportCount == nsPtr->exportCapacity) {
        // Capacity runs 5, 10, 20 and so on, so a long series of exports reallocates rarely.
        int capacity = nsPtr->exportCapacity == 0 ? 5 : nsPtr->exportCapacity * 2;
        nsPtr->exportPatterns = static_cast<char **>(Mox_Realloc(nsPtr->exportPatterns,
                sizeof(char *) * static_cast<size_t>(capacity)));
        nsPtr->exportCapacity = capacity;
    }
    nsPtr->exportPatterns[nsPtr->exportCount++] = CopyText(pattern, strlen(pattern));
    BumpExportEpochs(nsPtr);
    return MOX_OK;
}

// Appends to the caller's list object. If that object cannot take an element, the function fails
// and leaves the interpreter's message; elements appended before remain.
extern "C" int Mox_AppendExportList(Mox_Interp *interp, Mox_Namespace *namespacePtr, Mox_Obj *objPtr)
{
    Namespace *nsPtr = namespacePtr != nullptr ? MoxNamespaceOf(namespacePtr)
            : MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    for (int i = 0; i < nsPtr->exportCount; i++) {
        if (Mox_ListObjAppendElement(interp, objPtr, Mox_NewStringObj(nsPtr->exportPatterns[i], -1)) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    return MOX_OK;
}

// One matching pattern is enough. The patterns are tried against the name anew at each call, so no
// table of exported commands has to be kept up to date.
static bool IsExported(Namespace *nsPtr, const char *name)
{
    for (int i = 0; i < nsPtr->exportCount; i++) {
        if (Mox_StringMatch(name, nsPtr->exportPatterns[i])) {
            return true;
        }
    }
    return false;
}

// ---- imports -----------------------------------------------------------------------------

// Client data of an imported command; the real command keeps a list of these
// (its importRefs) so that deleting it deletes the imports.
struct ImportedCmdData {
    // The direct source, which may itself be an import. A reference is held on it from DoImport
    // until DeleteImportedCmd.
    Command *realCmdPtr;
    // The command that owns this data, needed to delete or update the import when only the real
    // command's list is at hand.
    Command *selfPtr;
    ImportedCmdData *nextRef;
};

// Passes the call on with its words unchanged and hands over the real command by pointer, so a
// later change in what the name means does not affect the import.
static int NRInvokeImportedCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    ImportedCmdData *dataPtr = static_cast<ImportedCmdData *>(clientData);
    CallFrame *varFrame = interp->varFrame;
    // A tailcall still pending in the frame is dropped before the real command runs.
    if (varFrame != nullptr && varFrame->tailcall != nullptr) {
        Mox_DecrRefCount(varFrame->tailcall);
        varFrame->tailcall = nullptr;
    }
    return MoxNREvalObjv(interp, objc, objv, MOX_EVAL_NOERR, dataPtr->realCmdPtr);
}

static int InvokeImportedCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, NRInvokeImportedCmd, clientData, objc, objv);
}

// Runs when the import is deleted and removes it from the real command's list. The real command is
// released only after that, since this may be its last reference and the list lives in its record.
static void DeleteImportedCmd(void *clientData)
{
    ImportedCmdData *dataPtr = static_cast<ImportedCmdData *>(clientData);
    Command *realCmdPtr = dataPtr->realCmdPtr;
    // Walking by the address of the link lets the head and a middle element be removed in the same
    // way.
    ImportedCmdData **linkPtr = reinterpret_cast<ImportedCmdData **>(&realCmdPtr->importRefs);
    while (*linkPtr != nullptr && *linkPtr != dataPtr) {
        linkPtr = &(*linkPtr)->nextRef;
    }
    // An import missing from the list means that the two sides no longer agree, and going on would
    // leave a dangling pointer in one of them.
    if (*linkPtr == nullptr) {
        Mox_Panic("DeleteImportedCmd: did not find cmd in real cmd's list of import references");
    }
    *linkPtr = dataPtr->nextRef;
    MoxReleaseCommand(realCmdPtr);
    Mox_Free(dataPtr);
}

// The procedure pointer is what marks an import, and it is also what permits reading objClientData
// as ImportedCmdData.
static bool IsImport(Command *cmdPtr) { return cmdPtr->nreProc == NRInvokeImportedCmd; }

// Null means that the command is not an import. Otherwise the chain is followed to its end: if c
// imports b and b imports a, both c and b give a. The walk ends because DoImport refuses loops.
Command *MoxGetOriginalCommand(Command *cmdPtr)
{
    if (!IsImport(cmdPtr)) {
        return nullptr;
    }
    while (IsImport(cmdPtr)) {
        cmdPtr = static_cast<ImportedCmdData *>(cmdPtr->objClientData)->realCmdPtr;
    }
    return cmdPtr;
}

// Takes the head each time; deleting that import runs DeleteImportedCmd, which unlinks it and so
// moves the loop on.
void MoxDeleteImports(Mox_Interp *interp, Command *cmdPtr)
{
    while (cmdPtr->importRefs != nullptr) {
        ImportedCmdData *refPtr = static_cast<ImportedCmdData *>(cmdPtr->importRefs);
        (void)Mox_DeleteCommandFromToken(interp, MoxTokenOf(refPtr->selfPtr));
    }
}

// Hands the list to the caller for MoxAttachImports. The entries still name the old command
// meanwhile, so none of these imports may be deleted in between: DeleteImportedCmd would search
// the emptied list and panic.
void *MoxDetachImports(Command *cmdPtr)
{
    void *imports = cmdPtr->importRefs;
    cmdPtr->importRefs = nullptr;
    return imports;
}

// Moves detached imports to another command: each gives up its reference to the old one, takes one
// on the new one and copies its compileProc.
void MoxAttachImports(Command *cmdPtr, void *imports)
{
    ImportedCmdData *lastPtr = nullptr;
    for (ImportedCmdData *refPtr = static_cast<ImportedCmdData *>(imports); refPtr != nullptr;
            refPtr = refPtr->nextRef) {
        MoxReleaseCommand(refPtr->realCmdPtr);
        refPtr->realCmdPtr = cmdPtr;
        cmdPtr->refCount++;
        refPtr->selfPtr->compileProc = cmdPtr->compileProc;
        lastPtr = refPtr;
    }
    // The detached list goes in front of what is already there: i1, i2 joined to j1 gives i1, i2,
    // j1.
    if (lastPtr != nullptr) {
        lastPtr->nextRef = static_cast<ImportedCmdData *>(cmdPtr->importRefs);
        cmdPtr->importRefs = imports;
    }
}

// Always returns MOX_ERROR so that callers can return its result directly. A null extra simply
// ends the list of error code words early.
static int ImportError(Mox_Interp *interp, Mox_Obj *messageObj, const char *code, const char *extra)
{
    Mox_SetObjResult(interp, messageObj);
    Mox_SetErrorCode(interp, "MOX", "IMPORT", code, extra, nullptr);
    return MOX_ERROR;
}

// Creates one import in nsPtr, or accepts the one already there. The caller has checked that the
// command is exported.
static int DoImport(Mox_Interp *interp, Namespace *nsPtr, Command *cmdPtr, const char *name, const char *pattern,
        int allowOverwrite)
{
    Mox_HashEntry *hPtr = Mox_FindHashEntry(&nsPtr->commands, name);
    if (hPtr != nullptr) {
        Command *existingPtr = static_cast<Command *>(Mox_GetHashValue(hPtr));
        // Repeating an import of the same command succeeds without change, even when overwriting
        // is not allowed.
        if (IsImport(existingPtr)
                && static_cast<ImportedCmdData *>(existingPtr->objClientData)->realCmdPtr == cmdPtr) {
            return MOX_OK;
        }
        if (!allowOverwrite) {
            return ImportError(interp, Mox_ObjPrintf("can't import command \"%s\": already exists", name),
                    "OVERWRITE", nullptr);
        }
        // A loop can only arise through the command about to be replaced. If ::b::f imports
        // ::a::f, importing ::b::f into ::a would replace ::a::f, and the chain from ::b::f
        // reaches exactly that command.
        for (Command *linkPtr = cmdPtr; IsImport(linkPtr);) {
            linkPtr = static_cast<ImportedCmdData *>(linkPtr->objClientData)->realCmdPtr;
            if (linkPtr == existingPtr) {
                return ImportError(interp, Mox_ObjPrintf(
                        "import pattern \"%s\" would create a loop containing command \"%s\"", pattern, name),
                        "LOOP", nullptr);
            }
        }
    }
    // The global full name already ends in "::", so "f" gives "::f", while in ::a it gives
    // "::a::f". The parent alone does not identify the global namespace, as a detached one has
    // none either.
    Mox_Obj *qualObj = Mox_ObjPrintf("%s%s%s", nsPtr->fullName, nsPtr->parent == nullptr
            && nsPtr == nsPtr->interp->globalNamespace ? "" : "::", name);
    Mox_IncrRefCount(qualObj);
    ImportedCmdData *dataPtr = static_cast<ImportedCmdData *>(Mox_Alloc(sizeof(ImportedCmdData)));
    Command *newPtr = MoxCommandOf(Mox_NRCreateCommand(interp, Mox_GetString(qualObj), InvokeImportedCmd,
            NRInvokeImportedCmd, dataPtr, DeleteImportedCmd));
    Mox_DecrRefCount(qualObj);
    // No command was made, so nothing owns the data and it is freed here; the import is passed
    // over without an error.
    if (newPtr == nullptr) {
        Mox_Free(dataPtr);
        return MOX_OK;
    }
    newPtr->compileProc = cmdPtr->compileProc;
    dataPtr->realCmdPtr = cmdPtr;
    dataPtr->selfPtr = newPtr;
    // This reference keeps the real command's record valid for the import; DeleteImportedCmd gives
    // it back.
    cmdPtr->refCount++;
    dataPtr->nextRef = static_cast<ImportedCmdData *>(cmdPtr->importRefs);
    cmdPtr->importRefs = dataPtr;
    return MOX_OK;
}

// Gives a script command named auto_import the chance to define commands that match the pattern
// before they are looked for. If there is no such command, that counts as success.
static int RunAutoImport(Mox_Interp *interp, const char *pattern)
{
    if (Mox_FindCommand(interp, "auto_import", nullptr, MOX_GLOBAL_ONLY) == nullptr) {
        return MOX_OK;
    }
    Mox_Obj *words[2] = {Mox_NewStringObj("auto_import", -1), Mox_NewStringObj(pattern, -1)};
    Mox_IncrRefCount(words[0]);
    Mox_IncrRefCount(words[1]);
    int result = Mox_EvalObjv(interp, 2, words, 0);
    Mox_DecrRefCount(words[0]);
    Mox_DecrRefCount(words[1]);
    // Its result is of no interest to the importer and is cleared; after a failure it stays as the
    // message.
    if (result == MOX_OK) {
        Mox_ResetResult(interp);
    }
    return result;
}

// Imports the exported commands that match a qualified pattern. Names that do not exist or are not
// exported are passed over silently.
extern "C" int Mox_Import(Mox_Interp *interp, Mox_Namespace *namespacePtr, const char *pattern, int allowOverwrite)
{
    Namespace *nsPtr = namespacePtr != nullptr ? MoxNamespaceOf(namespacePtr)
            : MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    // This runs a script that may create namespaces and commands, so the pattern is resolved only
    // afterwards.
    if (RunAutoImport(interp, pattern) != MOX_OK) {
        return MOX_ERROR;
    }
    if (*pattern == '\0') {
        return ImportError(interp, Mox_NewStringObj("empty import pattern", -1), "EMPTY", nullptr);
    }
    Namespace *importNsPtr, *altNsPtr, *cxtNsPtr;
    const char *simplePattern;
    // With MOX_NAMESPACE_ONLY, "a::*" imported into ::n means ::n::a and does not fall back to
    // ::a.
    MoxGetNamespaceForQualName(interp, pattern, nsPtr, MOX_NAMESPACE_ONLY, &importNsPtr, &altNsPtr, &cxtNsPtr,
            &simplePattern);
    if (importNsPtr == nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("unknown namespace in import pattern \"%s\"", pattern));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "NAMESPACE", pattern, nullptr);
        return MOX_ERROR;
    }
    if (importNsPtr == nsPtr) {
        // The two errors differ in what was written: a bare "f" names no namespace at all, while
        // "::n::f" imported into ::n names the target itself.
        if (simplePattern == pattern) {
            return ImportError(interp, Mox_ObjPrintf("no namespace specified in import pattern \"%s\"", pattern),
                    "ORIGIN", nullptr);
        }
        return ImportError(interp, Mox_ObjPrintf("import pattern \"%s\" tries to import from namespace \"%s\" into "
                "itself", pattern, importNsPtr->name), "SELF", nullptr);
    }
    // A plain name needs one table lookup instead of a scan of the whole source namespace.
    if (!MoxHasGlobChars(simplePattern)) {
        Command *cmdPtr = FindInNamespace(importNsPtr, simplePattern);
        if (cmdPtr == nullptr || !IsExported(importNsPtr, simplePattern)) {
            return MOX_OK;
        }
        return DoImport(interp, nsPtr, cmdPtr, simplePattern, pattern, allowOverwrite);
    }
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&importNsPtr->commands, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        const char *name = static_cast<const char *>(Mox_GetHashKey(&importNsPtr->commands, hPtr));
        if (!Mox_StringMatch(name, simplePattern) || !IsExported(importNsPtr, name)) {
            continue;
        }
        // DoImport may add to the importing table, never to this one.
        if (DoImport(interp, nsPtr, static_cast<Command *>(Mox_GetHashValue(hPtr)), name, pattern, allowOverwrite)
                != MOX_OK) {
            // The first failure ends the import; commands imported before it stay.
            return MOX_ERROR;
        }
    }
    return MOX_OK;
}

// Deletes, in one namespace, the commands that the predicate selects; the
// names are collected first because deleting changes the table.
template <typename Select> static void DeleteMatching(Mox_Interp *interp, Namespace *nsPtr, Select select)
{
    Mox_Obj *namesObj = Mox_NewObj();
    Mox_IncrRefCount(namesObj);
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&nsPtr->commands, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        const char *name = static_cast<const char *>(Mox_GetHashKey(&nsPtr->commands, hPtr));
        if (select(name, static_cast<Command *>(Mox_GetHashValue(hPtr)))) {
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, namesObj, Mox_NewStringObj(name, -1)));
        }
    }
    int count;
    Mox_Obj **names;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, namesObj, &count, &names));
    for (int i = 0; i < count; i++) {
        // Looked up again by name, because deleting an earlier one may have removed this command
        // too, and a saved pointer could then be stale.
        Command *cmdPtr = FindInNamespace(nsPtr, Mox_GetString(names[i]));
        if (cmdPtr != nullptr) {
            (void)Mox_DeleteCommandFromToken(interp, MoxTokenOf(cmdPtr));
        }
    }
    Mox_DecrRefCount(namesObj);
}

// Deletes imports from a namespace. A bare pattern is matched against their names here, a
// qualified one against the commands they come from. Commands that are not imports are left alone
// in both cases.
extern "C" int Mox_ForgetImport(Mox_Interp *interp, Mox_Namespace *namespacePtr, const char *pattern)
{
    Namespace *nsPtr = namespacePtr != nullptr ? MoxNamespaceOf(namespacePtr)
            : MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    Namespace *sourceNsPtr, *altNsPtr, *cxtNsPtr;
    const char *simplePattern;
    MoxGetNamespaceForQualName(interp, pattern, nsPtr, MOX_NAMESPACE_ONLY, &sourceNsPtr, &altNsPtr, &cxtNsPtr,
            &simplePattern);
    if (sourceNsPtr == nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("unknown namespace in namespace forget pattern \"%s\"", pattern));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "NAMESPACE", pattern, nullptr);
        return MOX_ERROR;
    }
    if (sourceNsPtr == nsPtr && simplePattern == pattern) {
        bool hasGlob = MoxHasGlobChars(simplePattern);
        DeleteMatching(interp, nsPtr, [&](const char *name, Command *cmdPtr) {
            return IsImport(cmdPtr) && (hasGlob ? Mox_StringMatch(name, simplePattern) != 0
                    : strcmp(name, simplePattern) == 0);
        });
        return MOX_OK;
    }
    // If c imports b and b imports a, the import c is matched both by the namespace and name of b
    // and by those of a.
    DeleteMatching(interp, nsPtr, [&](const char *, Command *cmdPtr) {
        if (!IsImport(cmdPtr)) {
            return false;
        }
        Command *targetPtr = static_cast<ImportedCmdData *>(cmdPtr->objClientData)->realCmdPtr;
        Command *origPtr = MoxGetOriginalCommand(cmdPtr);
        for (Command *candidate : {origPtr, targetPtr}) {
            // The name is read from the source command's own table entry, so it counts even if the
            // import is called something else here. Without an entry there is no name to read.
            if (candidate->namespacePtr == sourceNsPtr && candidate->hashEntry != nullptr
                    && Mox_StringMatch(static_cast<const char *>(Mox_GetHashKey(&sourceNsPtr->commands,
                            candidate->hashEntry)), simplePattern)) {
                return true;
            }
        }
        return false;
    });
    return MOX_OK;
}

// ---- unknown handlers ----------------------------------------------------------------------

extern "C" Mox_Obj *Mox_GetNamespaceUnknownHandler(Mox_Interp *interp, Mox_Namespace *namespacePtr)
{
    Namespace *nsPtr = namespacePtr != nullptr ? MoxNamespaceOf(namespacePtr)
            : MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    // The default is made on first request and for the global namespace only; elsewhere null means
    // that no handler is set. The namespace keeps the reference, so the caller must take its own
    // to hold the object longer.
    if (nsPtr->unknownHandler == nullptr && nsPtr == interp->globalNamespace) {
        nsPtr->unknownHandler = Mox_NewStringObj("::unknown", -1);
        Mox_IncrRefCount(nsPtr->unknownHandler);
    }
    return nsPtr->unknownHandler;
}

extern "C" int Mox_SetNamespaceUnknownHandler(Mox_Interp *interp, Mox_Namespace *namespacePtr, Mox_Obj *handlerObj)
{
    Namespace *nsPtr = namespacePtr != nullptr ? MoxNamespaceOf(namespacePtr)
            : MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    int length = 0;
    // The handler must be a proper list; this is checked first, so that a bad one leaves the
    // current handler in place.
    if (handlerObj != nullptr && Mox_ListObjLength(interp, handlerObj, &length) != MOX_OK) {
        return MOX_ERROR;
    }
    // The new reference is taken before the old one is dropped, or setting the same object again
    // could free it in between.
    if (length > 0) {
        Mox_IncrRefCount(handlerObj);
    }
    if (nsPtr->unknownHandler != nullptr) {
        Mox_DecrRefCount(nsPtr->unknownHandler);
    }
    // Null or an empty list removes the handler. For the global namespace, the next request then
    // brings back "::unknown".
    nsPtr->unknownHandler = length > 0 ? handlerObj : nullptr;
    return MOX_OK;
}

// ---- shadowing -------------------------------------------------------------------------------

// A new command may hide one that relative names used to reach through the
// global namespace: for each namespace N from the command's own up to the
// global one, the same path replayed from "::" finds the namespace whose
// command of that name N's cached look-ups may hold.
void MoxResetShadowedCmdRefs(Mox_Interp *interp, Command *newCmdPtr)
{
    // Without a table entry the command has no name that could hide anything.
    if (newCmdPtr->hashEntry == nullptr || newCmdPtr->namespacePtr == nullptr) {
        return;
    }
    Namespace *globalNsPtr = interp->globalNamespace;
    const char *cmdName = static_cast<const char *>(Mox_GetHashKey(&newCmdPtr->namespacePtr->commands,
            newCmdPtr->hashEntry));
    int trailCapacity = 8;
    int trailFront = -1;
    Namespace **trail = static_cast<Namespace **>(Mox_Alloc(sizeof(Namespace *) * static_cast<size_t>(trailCapacity)));
    // For a new ::a::b::f the first round takes ::a::b with an empty trail and checks ::f. The
    // second takes ::a with the trail b and checks ::b::f, which "b::f" used in ::a may have
    // reached until now.
    for (Namespace *nsPtr = newCmdPtr->namespacePtr; nsPtr != nullptr && nsPtr != globalNsPtr;
            nsPtr = nsPtr->parent) {
        Namespace *shadowNsPtr = globalNsPtr;
        // The trail was filled from the inside out, so it is replayed backwards: for a new
        // ::x::y::z::f it holds z, y when ::x is examined, and the search goes from "::" to y and
        // then to z.
        for (int i = trailFront; i >= 0 && shadowNsPtr != nullptr; i--) {
            shadowNsPtr = FindChild(shadowNsPtr, trail[i]->name, strlen(trail[i]->name));
        }
        Command *shadowedPtr = shadowNsPtr != nullptr ? FindInNamespace(shadowNsPtr, cmdName) : nullptr;
        if (shadowedPtr != nullptr && shadowedPtr != newCmdPtr) {
            nsPtr->cmdRefEpoch++;
            MoxInvalidateNsPath(nsPtr);
            // A command with a compileProc may have been compiled in place, so moving the lookup
            // epoch alone is not enough.
            if (shadowedPtr->compileProc != nullptr) {
                nsPtr->resolverEpoch++;
            }
        }
        // The front index starts at -1, so the first namespace lands in slot 0; the ninth would
        // need slot 8 and doubles the array to 16.
        if (++trailFront == trailCapacity) {
            trailCapacity *= 2;
            trail = static_cast<Namespace **>(Mox_Realloc(trail, sizeof(Namespace *)
                    * static_cast<size_t>(trailCapacity)));
        }
        trail[trailFront] = nsPtr;
    }
    Mox_Free(trail);
}

// ---- resolvers -------------------------------------------------------------------------------

// One named set of interpreter-wide resolvers; the list is newest first.
struct ResolverScheme {
    // An owned copy, which serves as the key for replacing, querying and removing the scheme.
    char *name;
    // This and the next two may be null; the search then passes on to the next scheme.
    Mox_ResolveCmdProc *cmdResProc;
    Mox_ResolveVarProc *varResProc;
    Mox_ResolveCompiledVarProc *compiledVarResProc;
    ResolverScheme *next;
};

// Covers the namespace and everything below it, because an interpreter-wide resolver can change
// what a name means in any of them.
static void BumpAllCmdRefEpochs(Namespace *nsPtr)
{
    nsPtr->cmdRefEpoch++;
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&nsPtr->children, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        BumpAllCmdRefEpochs(static_cast<Namespace *>(Mox_GetHashValue(hPtr)));
    }
}

// Outdates only what the given kinds of resolver can affect: command lookups in the whole tree,
// and compiled code through the interpreter's compileEpoch.
static void ResolversChanged(Mox_Interp *interp, bool hadCmdProc, bool hadCompiledProc)
{
    if (hadCmdProc) {
        BumpAllCmdRefEpochs(interp->globalNamespace);
    }
    if (hadCompiledProc) {
        interp->compileEpoch++;
    }
}

extern "C" void Mox_AddInterpResolvers(Mox_Interp *interp, const char *name, Mox_ResolveCmdProc *cmdProc,
        Mox_ResolveVarProc *varProc, Mox_ResolveCompiledVarProc *compiledVarProc)
{
    ResolversChanged(interp, cmdProc != nullptr, compiledVarProc != nullptr);
    // A scheme of the same name is changed in place and keeps its position in the search order; a
    // new one goes to the front and is asked first.
    for (ResolverScheme *resPtr = static_cast<ResolverScheme *>(interp->resolvers); resPtr != nullptr;
            resPtr = resPtr->next) {
        if (strcmp(resPtr->name, name) == 0) {
            resPtr->cmdResProc = cmdProc;
            resPtr->varResProc = varProc;
            resPtr->compiledVarResProc = compiledVarProc;
            return;
        }
    }
    ResolverScheme *resPtr = static_cast<ResolverScheme *>(Mox_Alloc(sizeof(ResolverScheme)));
    resPtr->name = CopyText(name, strlen(name));
    resPtr->cmdResProc = cmdProc;
    resPtr->varResProc = varProc;
    resPtr->compiledVarResProc = compiledVarProc;
    resPtr->next = static_cast<ResolverScheme *>(interp->resolvers);
    interp->resolvers = resPtr;
}

// Returns 1 and fills resInfo if the name is known; otherwise returns 0 and leaves resInfo
// untouched.
extern "C" int Mox_GetInterpResolvers(Mox_Interp *interp, const char *name, Mox_ResolverInfo *resInfo)
{
    for (ResolverScheme *resPtr = static_cast<ResolverScheme *>(interp->resolvers); resPtr != nullptr;
            resPtr = resPtr->next) {
        if (strcmp(resPtr->name, name) == 0) {
            resInfo->cmdResProc = resPtr->cmdResProc;
            resInfo->varResProc = resPtr->varResProc;
            resInfo->compiledVarResProc = resPtr->compiledVarResProc;
            return 1;
        }
    }
    return 0;
}

extern "C" int Mox_RemoveInterpResolvers(Mox_Interp *interp, const char *name)
{
    // Holding the address of the link makes removal at the head the same as anywhere else in the
    // list.
    ResolverScheme **linkPtr = reinterpret_cast<ResolverScheme **>(&interp->resolvers);
    for (; *linkPtr != nullptr; linkPtr = &(*linkPtr)->next) {
        ResolverScheme *resPtr = *linkPtr;
        if (strcmp(resPtr->name, name) != 0) {
            continue;
        }
        ResolversChanged(interp, resPtr->cmdResProc != nullptr, resPtr->compiledVarResProc != nullptr);
        *linkPtr = resPtr->next;
        Mox_Free(resPtr->name);
        Mox_Free(resPtr);
        return 1;
    }
    return 0;
}

// Moves no epochs, unlike Mox_RemoveInterpResolvers, so it fits only where cached lookups will not
// be used again.
void MoxFreeInterpResolvers(Mox_Interp *interp)
{
    while (interp->resolvers != nullptr) {
        ResolverScheme *resPtr = static_cast<ResolverScheme *>(interp->resolvers);
        interp->resolvers = resPtr->next;
        Mox_Free(resPtr->name);
        Mox_Free(resPtr);
    }
}

// Replaces all three resolvers at once; a null argument removes that kind. Lookups cached here,
// and in namespaces with this one in their path, are outdated because they may rest on the old
// answers.
extern "C" void Mox_SetNamespaceResolvers(Mox_Namespace *namespacePtr, Mox_ResolveCmdProc *cmdProc,
        Mox_ResolveVarProc *varProc, Mox_ResolveCompiledVarProc *compiledVarProc)
{
    Namespace *nsPtr = MoxNamespaceOf(namespacePtr);
    nsPtr->cmdRefEpoch++;
    nsPtr->resolverEpoch++;
    MoxInvalidateNsPath(nsPtr);
    nsPtr->cmdResolver = reinterpret_cast<void *>(cmdProc);
    nsPtr->varResolver = reinterpret_cast<void *>(varProc);
    nsPtr->compiledVarResolver = reinterpret_cast<void *>(compiledVarProc);
}

// Returns nonzero if at least one of the three is set; resInfo is filled in either case.
extern "C" int Mox_GetNamespaceResolvers(Mox_Namespace *namespacePtr, Mox_ResolverInfo *resInfo)
{
    Namespace *nsPtr = MoxNamespaceOf(namespacePtr);
    resInfo->cmdResProc = reinterpret_cast<Mox_ResolveCmdProc *>(nsPtr->cmdResolver);
    resInfo->varResProc = reinterpret_cast<Mox_ResolveVarProc *>(nsPtr->varResolver);
    resInfo->compiledVarResProc = reinterpret_cast<Mox_ResolveCompiledVarProc *>(nsPtr->compiledVarResolver);
    return nsPtr->cmdResolver != nullptr || nsPtr->varResolver != nullptr || nsPtr->compiledVarResolver != nullptr;
}

// Asks the context's command resolver, then the interpreter's: MOX_OK with
// *cmdPtrPtr set, MOX_ERROR to fail, MOX_CONTINUE when none answered.
static int ResolveCommand(Mox_Interp *interp, const char *name, Namespace *cxtNsPtr, int flags,
        Command **cmdPtrPtr)
{
    Mox_Command token = nullptr;
    Mox_ResolveCmdProc *nsProc = reinterpret_cast<Mox_ResolveCmdProc *>(cxtNsPtr->cmdResolver);
    int result = nsProc != nullptr ? nsProc(interp, name, MoxPublicNamespace(cxtNsPtr), flags, &token)
            : MOX_CONTINUE;
    // Later schemes are asked only while the answer is still MOX_CONTINUE, so the namespace's own
    // resolver takes precedence over the interpreter's.
    for (ResolverScheme *resPtr = static_cast<ResolverScheme *>(interp->resolvers);
            result == MOX_CONTINUE && resPtr != nullptr; resPtr = resPtr->next) {
        if (resPtr->cmdResProc != nullptr) {
            result = resPtr->cmdResProc(interp, name, MoxPublicNamespace(cxtNsPtr), flags, &token);
        }
    }
    *cmdPtrPtr = MoxCommandOf(token);
    return result;
}

// Follows the same protocol as ResolveCommand, with varPtr as the place for the answer.
static int ResolveVariable(Mox_Interp *interp, const char *name, Namespace *cxtNsPtr, int flags, Mox_Var *varPtr)
{
    Mox_ResolveVarProc *nsProc = reinterpret_cast<Mox_ResolveVarProc *>(cxtNsPtr->varResolver);
    int result = nsProc != nullptr ? nsProc(interp, name, MoxPublicNamespace(cxtNsPtr), flags, varPtr)
            : MOX_CONTINUE;
    for (ResolverScheme *resPtr = static_cast<ResolverScheme *>(interp->resolvers);
            result == MOX_CONTINUE && resPtr != nullptr; resPtr = resPtr->next) {
        if (resPtr->varResProc != nullptr) {
            result = resPtr->varResProc(interp, name, MoxPublicNamespace(cxtNsPtr), flags, varPtr);
        }
    }
    return result;
}

// Resolvers come first, then the context's route, then the global one: "x" used in ::n is tried as
// ::n::x and then as ::x, unless the flags confine the search.
extern "C" Mox_Var Mox_FindNamespaceVar(Mox_Interp *interp, const char *name, Mox_Namespace *contextNsPtr, int flags)
{
    // MOX_GLOBAL_ONLY overrides a context that was passed in.
    Namespace *cxtNsPtr = (flags & MOX_GLOBAL_ONLY) ? interp->globalNamespace
            : contextNsPtr != nullptr ? MoxNamespaceOf(contextNsPtr) : MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    if (!(flags & MOX_AVOID_RESOLVERS)) {
        Mox_Var resolved = nullptr;
        int result = ResolveVariable(interp, name, cxtNsPtr, flags, &resolved);
        if (result == MOX_OK) {
            return resolved;
        }
        // The resolver's refusal is final: the tables are not searched and no message is added
        // here.
        if (result == MOX_ERROR) {
            return nullptr;
        }
    }
    Namespace *nsPtr, *altNsPtr, *actualPtr;
    const char *simpleName;
    MoxGetNamespaceForQualName(interp, name, cxtNsPtr, flags, &nsPtr, &altNsPtr, &actualPtr, &simpleName);
    Var *varPtr = nullptr;
    // The simple name is null when neither route led to a namespace, and then there is nothing to
    // search.
    if (simpleName != nullptr) {
        // Variable tables are keyed by objects, so the name is wrapped in one for the lookups and
        // released afterwards.
        Mox_Obj *keyObj = Mox_NewStringObj(simpleName, -1);
        Mox_IncrRefCount(keyObj);
        if (nsPtr != nullptr) {
            varPtr = MoxVarHashFind(&nsPtr->variables, keyObj);
        }
        if (varPtr == nullptr && altNsPtr != nullptr) {
            varPtr = MoxVarHashFind(&altNsPtr->variables, keyObj);
        }
        Mox_DecrRefCount(keyObj);
    }
    if (varPtr == nullptr && (flags & MOX_LEAVE_ERR_MSG)) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("unknown variable \"%s\"", name));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "VARIABLE", name, nullptr);
    }
    return reinterpret_cast<Mox_Var>(varPtr);
}
