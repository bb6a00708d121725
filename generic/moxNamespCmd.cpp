// moxNamespCmd.cpp: the subcommands of the `namespace` and `info` ensembles,
// and the creation of the built-in ensembles (namespace, info, dict, array).
//
// Each subcommand is an implementation command whose objv[0] is its own full
// name; the ensemble rewrite makes "wrong # args" show the words as typed.
// The namespace records and look-ups are in moxNamesp.cpp.
#include "moxInt.h"

#include <climits>
#include <cstdio>
#include <initializer_list>

// The integer passes through intptr_t in both directions, so the cast matches the pointer's width.
// PtrToInt undoes IntToPtr for any int, which lets a small number travel in a clientData slot:
// infoMap stores 0 and 1 this way and InfoVersionCmd reads them back.
static inline void *IntToPtr(int value) { return reinterpret_cast<void *>(static_cast<intptr_t>(value)); }
static inline int PtrToInt(void *ptr) { return static_cast<int>(reinterpret_cast<intptr_t>(ptr)); }

// Gives the internal record behind the public handle of the interpreter's current namespace.
static Namespace *CurrentNs(Mox_Interp *interp) { return MoxNamespaceOf(Mox_GetCurrentNamespace(interp)); }

// Builds "namespace::name" without doubling the separator. The global namespace's full name
// already ends in "::", so x there becomes "::x", while x in ::foo becomes "::foo::x". The caller
// owns the new object and takes a reference if it needs to keep it past one use.
static Mox_Obj *QualifiedName(Namespace *nsPtr, const char *simpleName)
{
    return Mox_ObjPrintf("%s%s%s", nsPtr->fullName, nsPtr == nsPtr->interp->globalNamespace ? "" : "::",
            simpleName);
}

// ---- eval and inscope ------------------------------------------------------------------

static int NsEvalCallback(void *data[], Mox_Interp *interp, int result)
{
    // The slots match what the two evaluating commands register: data[0] is the script with a
    // reference already taken for this callback, and data[1] is the literal "eval" or "inscope".
    Mox_Obj *scriptObj = static_cast<Mox_Obj *>(data[0]);
    const char *kind = static_cast<const char *>(data[1]);
    // Only errors gain a trace line. Other completion codes, such as those of break or return,
    // pass through unchanged.
    if (result == MOX_ERROR) {
        // The name comes from the frame that PushNsFrame pushed, so it has to be read before the
        // pop below; afterwards interp->frame would be the caller's.
        const char *name = interp->frame->namespacePtr->fullName;
        int numBytes = static_cast<int>(strlen(name));
        // Long names are cut to 200 bytes and marked with dots: a 250-byte name shows its first
        // 200 bytes and then "...", a 200-byte name is shown whole.
        int shown = numBytes > 200 ? 200 : numBytes;
        Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (in namespace %s \"%.*s%s\" script line %d)", kind,
                shown, name, numBytes > 200 ? "..." : "", Mox_GetErrorLine(interp)));
    }
    // Reached on success and on failure alike, so each pushed frame is popped once and the script
    // reference is dropped once.
    MoxPopStackFrame(interp);
    Mox_DecrRefCount(scriptObj);
    return result;
}

// Pushes a frame whose current namespace is nsPtr and records the command words in it. After
// MOX_OK the caller must register NsEvalCallback, which does the matching pop; after an error
// nothing is left to pop.
static int PushNsFrame(Mox_Interp *interp, Namespace *nsPtr, int objc, Mox_Obj *const objv[])
{
    CallFrame *framePtr;
    if (MoxPushStackFrame(interp, &framePtr, MoxPublicNamespace(nsPtr), 0) != MOX_OK) {
        return MOX_ERROR;
    }
    // When an ensemble has replaced words, the frame records the words as typed. For "namespace
    // eval foo script" the implementation sees 3 words; with 2 removed and 1 inserted the count
    // becomes 3 - 1 + 2 = 4, which fits sourceObjs.
    const EnsembleRewrite &rewrite = interp->ensembleRewrite;
    if (rewrite.sourceObjs != nullptr) {
        framePtr->objc = objc - rewrite.numInsertedObjs + rewrite.numRemovedObjs;
        framePtr->objv = rewrite.sourceObjs;
    } else {
        framePtr->objc = objc;
        framePtr->objv = objv;
    }
    return MOX_OK;
}

// Evaluates a script inside a namespace, creating the namespace when needed. The frame push comes
// first, then the callback that undoes it, then the evaluation, so the cleanup is already queued
// whatever the script returns.
static int NRNamespaceEvalCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 3) {
        Mox_WrongNumArgs(interp, 1, objv, "name arg ?arg...?");
        return MOX_ERROR;
    }
    Namespace *nsPtr = MoxNamespaceOf(Mox_FindNamespace(interp, Mox_GetString(objv[1]), nullptr, 0));
    // A namespace that is being torn down counts as absent, so the script gets a newly created one
    // instead of running in the dying one.
    if (nsPtr == nullptr || (nsPtr->flags & NS_DYING)) {
        nsPtr = MoxNamespaceOf(Mox_CreateNamespace(interp, Mox_GetString(objv[1]), nullptr, nullptr));
        if (nsPtr == nullptr) {
            return MOX_ERROR;
        }
    }
    if (PushNsFrame(interp, nsPtr, objc, objv) != MOX_OK) {
        return MOX_ERROR;
    }
    // A single argument is used as it is, which avoids building a new object. Several are joined
    // as text, so their word boundaries are not protected, unlike in NRNamespaceInscopeCmd.
    Mox_Obj *scriptObj = objc == 3 ? objv[2] : Mox_ConcatObj(objc - 2, objv + 2);
    // This reference belongs to NsEvalCallback, which releases it. It is taken after the frame
    // push, so the failure return above has nothing to release.
    Mox_IncrRefCount(scriptObj);
    // The const_cast only lets the literal fit a void * slot; the callback reads it back as const
    // char * and must not write to it.
    Mox_NRAddCallback(interp, NsEvalCallback, scriptObj, const_cast<char *>("eval"), nullptr, nullptr);
    return MoxNREvalObjEx(interp, scriptObj, 0, nullptr, INT_MIN);
}

// Evaluates a script in a namespace that must already exist; unlike eval, an unknown name is an
// error here. It is the receiving end of the scripts that NamespaceCodeCmd builds.
static int NRNamespaceInscopeCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 3) {
        Mox_WrongNumArgs(interp, 1, objv, "name arg ?arg...?");
        return MOX_ERROR;
    }
    Namespace *nsPtr;
    if (MoxGetNamespaceFromObj(interp, objv[1], &nsPtr) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_Obj *scriptObj = objv[2];
    // Extra arguments are made into a list before the join, so each stays one word: script "puts"
    // with the arguments "a b" and "c" gives "puts {a b} c", where eval would give "puts a b c".
    if (objc > 3) {
        Mox_Obj *parts[2] = {objv[2], Mox_NewListObj(objc - 3, objv + 3)};
        // The temporary list is held across the join and dropped right after it, which frees it
        // here rather than leaving it without an owner.
        Mox_IncrRefCount(parts[1]);
        scriptObj = Mox_ConcatObj(2, parts);
        Mox_DecrRefCount(parts[1]);
    }
    Mox_IncrRefCount(scriptObj);
    if (PushNsFrame(interp, nsPtr, objc, objv) != MOX_OK) {
        // The callback is not registered yet at this point, so the reference has to be dropped by
        // hand.
        Mox_DecrRefCount(scriptObj);
        return MOX_ERROR;
    }
    Mox_NRAddCallback(interp, NsEvalCallback, scriptObj, const_cast<char *>("inscope"), nullptr, nullptr);
    return MoxNREvalObjEx(interp, scriptObj, 0, nullptr, INT_MIN);
}

// ---- simple subcommands ---------------------------------------------------------------------

static int NamespaceCurrentCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 1) {
        Mox_WrongNumArgs(interp, 1, objv, nullptr);
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewStringObj(CurrentNs(interp)->fullName, -1));
    return MOX_OK;
}

// Wraps a script so that it can run later in the namespace that is current now. In ::foo the
// argument "puts hi" becomes "::namespace inscope ::foo {puts hi}".
static int NamespaceCodeCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "arg");
        return MOX_ERROR;
    }
    int numBytes;
    const char *arg = Mox_GetStringFromObj(objv[1], &numBytes);
    // The compared prefix is exactly 20 bytes long, and something must follow it. An argument that
    // is already wrapped is returned as it is, so wrapping twice does not nest and the first
    // namespace stays in force.
    if (numBytes > 20 && strncmp(arg, "::namespace inscope ", 20) == 0) {
        Mox_SetObjResult(interp, objv[1]);
        return MOX_OK;
    }
    // Building a list rather than a string quotes the script as a single word. Words appended by a
    // later caller then arrive as separate arguments of inscope. The command word starts with "::"
    // so that it resolves from any namespace.
    Mox_Obj *words[4] = {Mox_NewStringObj("::namespace", -1), Mox_NewStringObj("inscope", -1),
        Mox_NewStringObj(CurrentNs(interp)->fullName, -1), objv[1]};
    Mox_SetObjResult(interp, Mox_NewListObj(4, words));
    return MOX_OK;
}

// Works in two passes: the first checks every name, the second deletes. One unknown name therefore
// fails the command before anything has been deleted.
static int NamespaceDeleteCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    for (int i = 1; i < objc; i++) {
        const char *name = Mox_GetString(objv[i]);
        Namespace *nsPtr = MoxNamespaceOf(Mox_FindNamespace(interp, name, nullptr, 0));
        // The test is for NS_KILLED, not for NS_DYING as in NamespaceExistsCmd, so a namespace
        // that is dying but not yet killed is still accepted as a name here.
        if (nsPtr == nullptr || (nsPtr->flags & NS_KILLED)) {
            Mox_SetObjResult(interp, Mox_ObjPrintf("unknown namespace \"%s\" in namespace delete command", name));
            Mox_SetErrorCode(interp, "MOX", "LOOKUP", "NAMESPACE", name, nullptr);
            return MOX_ERROR;
        }
    }
    for (int i = 1; i < objc; i++) {
        // The name is looked up again because an earlier deletion may have taken this one with it,
        // as in "namespace delete ::a ::a::b" or when a name is given twice. A missing namespace
        // is no error at this stage.
        Namespace *nsPtr = MoxNamespaceOf(Mox_FindNamespace(interp, Mox_GetString(objv[i]), nullptr, 0));
        if (nsPtr != nullptr) {
            Mox_DeleteNamespace(MoxPublicNamespace(nsPtr));
        }
    }
    return MOX_OK;
}

static int NamespaceExistsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "name");
        return MOX_ERROR;
    }
    Namespace *nsPtr = MoxNamespaceOf(Mox_FindNamespace(interp, Mox_GetString(objv[1]), nullptr, 0));
    // A dying namespace can still be found by name, but it is reported as not existing, in line
    // with eval, which replaces it.
    Mox_SetObjResult(interp, Mox_NewBooleanObj(nsPtr != nullptr && !(nsPtr->flags & NS_DYING)));
    return MOX_OK;
}

// With no arguments it returns the export patterns; otherwise it adds patterns, after emptying the
// list if the first word is "-clear". In any later position "-clear" is treated as a pattern.
static int NamespaceExportCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc == 1) {
        Mox_Obj *listObj = Mox_NewObj();
        MoxCannotFail(Mox_AppendExportList(interp, nullptr, listObj));
        Mox_SetObjResult(interp, listObj);
        return MOX_OK;
    }
    int first = 1;
    bool isClear = strcmp(Mox_GetString(objv[1]), "-clear") == 0;
    if (isClear) {
        Mox_Namespace *nsPtr = Mox_GetCurrentNamespace(interp);
        // The epoch changes along with the pattern list, so a holder of an older epoch value can
        // tell that the exports are no longer the same.
        MoxNamespaceOf(nsPtr)->exportLookupEpoch++;
        for (int i = 0; i < MoxNamespaceOf(nsPtr)->exportCount; i++) {
            Mox_Free(MoxNamespaceOf(nsPtr)->exportPatterns[i]);
        }
        // Only the strings are freed; the array stays allocated. Setting the count to zero puts
        // the freed pointers outside the used part, so it must accompany the loop above.
        MoxNamespaceOf(nsPtr)->exportCount = 0;
        first = 2;
    }
    // Stops at the first pattern that is refused. Patterns accepted before it, and a preceding
    // clear, are not undone.
    for (int i = first; i < objc; i++) {
        if (Mox_Export(interp, nullptr, Mox_GetString(objv[i]), 0) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    return MOX_OK;
}

// Handles the patterns in order and stops at the first failure, without restoring what was already
// forgotten. With no patterns it does nothing and succeeds.
static int NamespaceForgetCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    for (int i = 1; i < objc; i++) {
        if (Mox_ForgetImport(interp, nullptr, Mox_GetString(objv[i])) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    return MOX_OK;
}

// With no arguments it lists the imported commands of the current namespace; otherwise it imports
// each pattern in turn and keeps the earlier imports if a later one fails.
static int NamespaceImportCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Namespace *nsPtr = CurrentNs(interp);
    if (objc == 1) {
        Mox_Obj *listObj = Mox_NewObj();
        Mox_HashSearch search;
        for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&nsPtr->commands, &search); hPtr != nullptr;
                hPtr = Mox_NextHashEntry(&search)) {
            // Only an imported command has an original behind it, so a non-null answer picks out
            // the imports among all commands of the namespace. The hash key is the simple name,
            // without qualifiers.
            if (MoxGetOriginalCommand(static_cast<Command *>(Mox_GetHashValue(hPtr))) != nullptr) {
                MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, Mox_NewStringObj(
                        static_cast<const char *>(Mox_GetHashKey(&nsPtr->commands, hPtr)), -1)));
            }
        }
        Mox_SetObjResult(interp, listObj);
        return MOX_OK;
    }
    int first = 1;
    // "-force" counts only as the first word. The comparison result serves both as the overwrite
    // flag for Mox_Import and to decide where the patterns start.
    int allowOverwrite = strcmp(Mox_GetString(objv[1]), "-force") == 0;
    if (allowOverwrite) {
        first = 2;
    }
    for (int i = first; i < objc; i++) {
        if (Mox_Import(interp, nullptr, Mox_GetString(objv[i]), allowOverwrite) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    return MOX_OK;
}

static int NamespaceOriginCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "name");
        return MOX_ERROR;
    }
    const char *name = Mox_GetString(objv[1]);
    Command *cmdPtr = MoxCommandOf(Mox_FindCommand(interp, name, nullptr, 0));
    if (cmdPtr == nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("invalid command name \"%s\"", name));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "COMMAND", name, nullptr);
        return MOX_ERROR;
    }
    Command *origPtr = MoxGetOriginalCommand(cmdPtr);
    Mox_Obj *resultObj = Mox_NewObj();
    // A command that was not imported has no original, so its own full name is given instead of an
    // error.
    Mox_GetCommandFullName(interp, MoxTokenOf(origPtr != nullptr ? origPtr : cmdPtr), resultObj);
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

static int NamespaceParentCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The current namespace is the default; a name argument overwrites it through the pointer.
    Namespace *nsPtr = CurrentNs(interp);
    if (objc == 2) {
        if (MoxGetNamespaceFromObj(interp, objv[1], &nsPtr) != MOX_OK) {
            return MOX_ERROR;
        }
    } else if (objc != 1) {
        Mox_WrongNumArgs(interp, 1, objv, "?name?");
        return MOX_ERROR;
    }
    // The global namespace has no parent and yields an empty result rather than an error.
    Mox_SetObjResult(interp, nsPtr->parent != nullptr ? Mox_NewStringObj(nsPtr->parent->fullName, -1)
            : Mox_NewObj());
    return MOX_OK;
}

// Reads or replaces the list of namespaces held as the current namespace's path. For setting, all
// names are resolved before anything changes, so one bad name leaves the old path in place.
static int NamespacePathCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Namespace *nsPtr = CurrentNs(interp);
    if (objc > 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?pathList?");
        return MOX_ERROR;
    }
    if (objc == 1) {
        Mox_Obj *listObj = Mox_NewObj();
        NamespacePathEntry *path = static_cast<NamespacePathEntry *>(nsPtr->path);
        for (int i = 0; i < nsPtr->pathLength; i++) {
            // An entry may have a null namespace; it still counts in pathLength but is left out of
            // the result.
            if (path[i].nsPtr != nullptr) {
                MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, Mox_NewStringObj(path[i].nsPtr->fullName,
                        -1)));
            }
        }
        Mox_SetObjResult(interp, listObj);
        return MOX_OK;
    }
    int count;
    Mox_Obj **names;
    if (Mox_ListObjGetElements(interp, objv[1], &count, &names) != MOX_OK) {
        return MOX_ERROR;
    }
    // The extra element keeps the request above zero bytes when the list is empty. An empty list
    // is valid input and sets a path of length 0.
    Namespace **pathAry = static_cast<Namespace **>(Mox_Alloc(sizeof(Namespace *) * static_cast<size_t>(count + 1)));
    for (int i = 0; i < count; i++) {
        if (MoxGetNamespaceFromObj(interp, names[i], &pathAry[i]) != MOX_OK) {
            Mox_Free(pathAry);
            return MOX_ERROR;
        }
    }
    MoxSetNsPath(nsPtr, count, pathAry);
    // The array stays owned by this function on both exits, so MoxSetNsPath must not keep a
    // pointer to it.
    Mox_Free(pathAry);
    return MOX_OK;
}

// Start of the text after the last "::" (the whole text when there is none).
static const char *TailStart(const char *name)
{
    // Scans backwards for the last pair of colons. In "a::b" it stops at "b"; "a:b" has no pair
    // and is returned whole; "a::" gives the empty text at the end.
    const char *p = name + strlen(name);
    while (p > name) {
        // The middle test makes sure there are two characters before p, so p[-2] never reads in
        // front of the string.
        if (p[-1] == ':' && p - 1 > name && p[-2] == ':') {
            return p;
        }
        p--;
    }
    return name;
}

static int NamespaceQualifiersCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "string");
        return MOX_ERROR;
    }
    const char *name = Mox_GetString(objv[1]);
    const char *tail = TailStart(name);
    // Steps back over the whole run of colons, not just two: "a:::b" has its tail at "b" and
    // yields "a". For "::b" the result is empty, and so it is for plain "b", where the tail is the
    // whole text and end starts at name.
    const char *end = tail;
    while (end > name && end[-1] == ':') {
        end--;
    }
    Mox_SetObjResult(interp, Mox_NewStringObj(name, static_cast<int>(end - name)));
    return MOX_OK;
}

static int NamespaceTailCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "string");
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewStringObj(TailStart(Mox_GetString(objv[1])), -1));
    return MOX_OK;
}

static int NamespaceUnknownCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc > 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?script?");
        return MOX_ERROR;
    }
    // The handler is set only when an argument is given, and the current one is then read back, so
    // both forms return the handler in force, or an empty result if there is none.
    if (objc == 2 && Mox_SetNamespaceUnknownHandler(interp, nullptr, objv[1]) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_Obj *handlerObj = Mox_GetNamespaceUnknownHandler(interp, nullptr);
    Mox_SetObjResult(interp, handlerObj != nullptr ? handlerObj : Mox_NewObj());
    return MOX_OK;
}

// Links variables of another namespace to local names, pair by pair. A failure stops the loop, but
// links made for earlier pairs remain.
static int NamespaceUpvarCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The count includes the command word and the namespace, so complete pairs make it even: "ns a
    // b" gives 4. This also guarantees that objv[i + 1] exists in the loop below.
    if (objc < 2 || objc % 2 != 0) {
        Mox_WrongNumArgs(interp, 1, objv, "ns ?otherVar myVar ...?");
        return MOX_ERROR;
    }
    Namespace *nsPtr;
    if (MoxGetNamespaceFromObj(interp, objv[1], &nsPtr) != MOX_OK) {
        return MOX_ERROR;
    }
    for (int i = 2; i < objc; i += 2) {
        CallFrame *framePtr = interp->varFrame;
        Namespace *savedNsPtr = framePtr->namespacePtr;
        // The frame's namespace is swapped for the length of one look-up, so that the other
        // variable's name resolves in nsPtr instead of in the caller's namespace.
        framePtr->namespacePtr = nsPtr;
        Var *arrayPtr;
        Var *otherPtr = MoxObjLookupVarEx(interp, objv[i], nullptr, MOX_NAMESPACE_ONLY | MOX_LEAVE_ERR_MSG, "access",
                1, 1, &arrayPtr);
        // Restored before the result is tested, so the error return cannot leave the frame in the
        // wrong namespace, and before the link is made, because myVar belongs to the caller's
        // context.
        framePtr->namespacePtr = savedNsPtr;
        if (otherPtr == nullptr) {
            return MOX_ERROR;
        }
        // The variable may have just been created and still be undefined. The hold keeps it in
        // being while the link is set up, and is released on both outcomes.
        MoxHoldVar(otherPtr);
        int result = MoxPtrObjMakeUpvar(interp, otherPtr, objv[i + 1], 0, -1);
        MoxReleaseVar(otherPtr);
        if (result != MOX_OK) {
            return MOX_ERROR;
        }
    }
    return MOX_OK;
}

// Finds where a variable name resolves and returns its qualified name, or nullptr if there is
// none. The caller turns nullptr into an empty result, so it does not mean an error.
static Mox_Obj *VariableFullName(Mox_Interp *interp, const char *name)
{
    Namespace *nsPtr, *altNsPtr, *cxtNsPtr;
    const char *simpleName;
    MoxGetNamespaceForQualName(interp, name, nullptr, 0, &nsPtr, &altNsPtr, &cxtNsPtr, &simpleName);
    if (simpleName == nullptr) {
        return nullptr;
    }
    Mox_Obj *keyObj = Mox_NewStringObj(simpleName, -1);
    Mox_IncrRefCount(keyObj);
    Mox_Obj *resultObj = nullptr;
    // The order gives precedence: the first candidate is tried before the alternative, and the
    // first hit ends the search. Either one may be null.
    for (Namespace *candidate : {nsPtr, altNsPtr}) {
        if (candidate == nullptr) {
            continue;
        }
        Var *varPtr = MoxVarHashFind(&candidate->variables, keyObj);
        // A variable without a value still counts if it carries VAR_NAMESPACE_VAR, that is, if it
        // was declared for the namespace but not yet set.
        if (varPtr != nullptr && (!MoxIsVarUndefined(varPtr) || (varPtr->flags & VAR_NAMESPACE_VAR))) {
            resultObj = QualifiedName(candidate, simpleName);
            break;
        }
    }
    Mox_DecrRefCount(keyObj);
    return resultObj;
}

// Reports the full name of a command, or of a variable with "-variable". A name that is not found
// gives an empty result, not an error. With only one argument, even "-variable" is taken as the
// name to look up.
static int NamespaceWhichCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    bool isVariable = false;
    if (objc == 3) {
        const char *option = Mox_GetString(objv[1]);
        if (strcmp(option, "-variable") == 0) {
            isVariable = true;
        } else if (strcmp(option, "-command") != 0) {
            // Zero is not an accepted count, so a bad option falls into the same usage error as a
            // wrong number of words.
            objc = 0;
        }
    }
    if (objc != 2 && objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "?-command? ?-variable? name");
        return MOX_ERROR;
    }
    const char *name = Mox_GetString(objv[objc - 1]);
    Mox_Obj *resultObj = nullptr;
    if (isVariable) {
        resultObj = VariableFullName(interp, name);
        if (resultObj == nullptr) {
            resultObj = Mox_NewObj();
        }
    } else {
        resultObj = Mox_NewObj();
        Mox_Command token = Mox_FindCommand(interp, name, nullptr, 0);
        if (token != nullptr) {
            Mox_GetCommandFullName(interp, token, resultObj);
        }
    }
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

// Lists the full names of the direct children; grandchildren are not visited. The optional pattern
// is compared with full names, so it is first brought into that form.
static int NamespaceChildrenCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc > 3) {
        Mox_WrongNumArgs(interp, 1, objv, "?name? ?pattern?");
        return MOX_ERROR;
    }
    Namespace *nsPtr = CurrentNs(interp);
    if (objc >= 2 && MoxGetNamespaceFromObj(interp, objv[1], &nsPtr) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_Obj *patternObj = nullptr;
    if (objc == 3) {
        // A relative pattern is taken within the chosen namespace: "a*" under ::foo becomes
        // "::foo::a*". One that starts with "::" is already in full form and is used unchanged.
        const char *pattern = Mox_GetString(objv[2]);
        patternObj = pattern[0] == ':' && pattern[1] == ':' ? Mox_NewStringObj(pattern, -1)
                : QualifiedName(nsPtr, pattern);
        Mox_IncrRefCount(patternObj);
    }
    Mox_Obj *listObj = Mox_NewObj();
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&nsPtr->children, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        Namespace *childPtr = static_cast<Namespace *>(Mox_GetHashValue(hPtr));
        if (patternObj != nullptr) {
            const char *pattern = Mox_GetString(patternObj);
            // Without glob characters a plain comparison is enough, and at most one child can
            // match.
            bool isMatch = MoxHasGlobChars(pattern) ? Mox_StringMatch(childPtr->fullName, pattern) != 0
                    : strcmp(childPtr->fullName, pattern) == 0;
            if (!isMatch) {
                continue;
            }
        }
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, Mox_NewStringObj(childPtr->fullName, -1)));
    }
    if (patternObj != nullptr) {
        Mox_DecrRefCount(patternObj);
    }
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}

// The columns after the name are the ordinary procedure, the compile procedure, the NR procedure,
// the client data and a number. eval and inscope fill only the NR column, because they leave their
// cleanup to a callback. The row with the null name ends the table.
static const MoxEnsembleRow namespaceMap[] = {
    {"children", NamespaceChildrenCmd, nullptr, nullptr, nullptr, 0},
    {"code", NamespaceCodeCmd, MoxCompileNamespaceCodeCmd, nullptr, nullptr, 0},
    {"current", NamespaceCurrentCmd, MoxCompileNamespaceCurrentCmd, nullptr, nullptr, 0},
    {"delete", NamespaceDeleteCmd, nullptr, nullptr, nullptr, 0},
    {"ensemble", MoxNamespaceEnsembleCmd, nullptr, nullptr, nullptr, 0},
    {"eval", nullptr, nullptr, NRNamespaceEvalCmd, nullptr, 0},
    {"exists", NamespaceExistsCmd, nullptr, nullptr, nullptr, 0},
    {"export", NamespaceExportCmd, nullptr, nullptr, nullptr, 0},
    {"forget", NamespaceForgetCmd, nullptr, nullptr, nullptr, 0},
    {"import", NamespaceImportCmd, nullptr, nullptr, nullptr, 0},
    {"inscope", nullptr, nullptr, NRNamespaceInscopeCmd, nullptr, 0},
    {"origin", NamespaceOriginCmd, nullptr, nullptr, nullptr, 0},
    {"parent", NamespaceParentCmd, nullptr, nullptr, nullptr, 0},
    {"path", NamespacePathCmd, nullptr, nullptr, nullptr, 0},
    {"qualifiers", NamespaceQualifiersCmd, MoxCompileNamespaceQualifiersCmd, nullptr, nullptr, 0},
    {"tail", NamespaceTailCmd, MoxCompileNamespaceTailCmd, nullptr, nullptr, 0},
    {"unknown", NamespaceUnknownCmd, nullptr, nullptr, nullptr, 0},
    {"upvar", NamespaceUpvarCmd, MoxCompileNamespaceUpvarCmd, nullptr, nullptr, 0},
    {"which", NamespaceWhichCmd, MoxCompileNamespaceWhichCmd, nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};

// ---- info ---------------------------------------------------------------------------------

static int InfoCmdCountCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 1) {
        Mox_WrongNumArgs(interp, 1, objv, nullptr);
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewWideIntObj(interp->commandCount));
    return MOX_OK;
}

// Appends the names of one namespace's commands matching the pattern, each
// with prefix before it.
static void AppendCommandNames(Mox_Obj *listObj, Namespace *nsPtr, const char *pattern, const char *prefix)
{
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&nsPtr->commands, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        const char *name = static_cast<const char *>(Mox_GetHashKey(&nsPtr->commands, hPtr));
        if (pattern == nullptr || Mox_StringMatch(name, pattern)) {
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, Mox_ObjPrintf("%s%s", prefix, name)));
        }
    }
}

// Lists command names in one of two ways. A pattern containing "::" searches just the namespace it
// names; otherwise the current namespace is listed, followed by the global commands it does not
// hide.
static int InfoCommandsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc > 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?pattern?");
        return MOX_ERROR;
    }
    Namespace *currNsPtr = CurrentNs(interp);
    Mox_Obj *listObj = Mox_NewObj();
    const char *pattern = objc == 2 ? Mox_GetString(objv[1]) : nullptr;
    if (pattern != nullptr && strstr(pattern, "::") != nullptr) {
        Namespace *nsPtr, *altNsPtr, *cxtNsPtr;
        const char *simplePattern;
        MoxGetNamespaceForQualName(interp, pattern, nullptr, 0, &nsPtr, &altNsPtr, &cxtNsPtr, &simplePattern);
        if (nsPtr != nullptr && simplePattern != nullptr) {
            // The prefix is everything typed before the last part, so "foo::b*" gives names that
            // start with "foo::", as written. The subtraction depends on simplePattern pointing
            // into pattern.
            Mox_Obj *prefixObj = Mox_NewStringObj(pattern, static_cast<int>(simplePattern - pattern));
            Mox_IncrRefCount(prefixObj);
            AppendCommandNames(listObj, nsPtr, simplePattern, Mox_GetString(prefixObj));
            Mox_DecrRefCount(prefixObj);
        }
        // If the pattern's namespace does not exist, the list is still empty and the command
        // succeeds.
        Mox_SetObjResult(interp, listObj);
        return MOX_OK;
    }
    AppendCommandNames(listObj, currNsPtr, pattern, "");
    // Skipped when the current namespace is the global one, whose commands have just been added
    // and would otherwise be walked a second time.
    if (currNsPtr != interp->globalNamespace) {
        Mox_HashSearch search;
        Namespace *globalNsPtr = interp->globalNamespace;
        for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&globalNsPtr->commands, &search); hPtr != nullptr;
                hPtr = Mox_NextHashEntry(&search)) {
            const char *name = static_cast<const char *>(Mox_GetHashKey(&globalNsPtr->commands, hPtr));
            // A global command is left out if the current namespace has one of the same name,
            // since the local one is found first. If ::foo has its own puts, the name appears
            // once.
            if ((pattern == nullptr || Mox_StringMatch(name, pattern))
                    && Mox_FindHashEntry(&currNsPtr->commands, name) == nullptr) {
                MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, Mox_NewStringObj(name, -1)));
            }
        }
    }
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}

static int InfoCompleteCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "command");
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewBooleanObj(MoxObjCommandComplete(objv[1])));
    return MOX_OK;
}

// Tells whether a variable currently has a value. Since the look-up does not ask for an error
// message, an unknown name simply gives false.
static int InfoExistsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "varName");
        return MOX_ERROR;
    }
    Var *arrayPtr;
    Var *varPtr = MoxObjLookupVarEx(interp, objv[1], nullptr, 0, "access", 0, 0, &arrayPtr);
    // A linked variable, such as one made by upvar, holds no value itself. The chain is followed
    // to its end, and the last variable decides the answer.
    while (varPtr != nullptr && (varPtr->flags & VAR_LINK)) {
        varPtr = varPtr->value.linkPtr;
    }
    Mox_SetObjResult(interp, Mox_NewBooleanObj(varPtr != nullptr && !MoxIsVarUndefined(varPtr)));
    return MOX_OK;
}

static int InfoNameOfExecutableCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 1) {
        Mox_WrongNumArgs(interp, 1, objv, nullptr);
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, MoxGetObjNameOfExecutable());
    return MOX_OK;
}

// Serves two subcommands, told apart by client data: moxversion passes 0 and gets "8.6",
// patchlevel passes 1 and gets "8.6.1".
static int InfoVersionCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 1) {
        Mox_WrongNumArgs(interp, 1, objv, nullptr);
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewStringObj(PtrToInt(clientData) ? "8.6.1" : "8.6", -1));
    return MOX_OK;
}

// Returns the current script file name, or an empty result if there is none. An argument replaces
// the name first, so the value returned is then the new one.
static int InfoScriptCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc > 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?filename?");
        return MOX_ERROR;
    }
    if (objc == 2) {
        if (interp->scriptFile != nullptr) {
            Mox_DecrRefCount(interp->scriptFile);
        }
        interp->scriptFile = objv[1];
        // The interpreter keeps the object beyond this call and therefore needs a reference of its
        // own; the one on the previous name was dropped above.
        Mox_IncrRefCount(interp->scriptFile);
    }
    Mox_SetObjResult(interp, interp->scriptFile != nullptr ? interp->scriptFile : Mox_NewObj());
    return MOX_OK;
}

// Uses the same columns as namespaceMap. moxversion and patchlevel share one procedure and differ
// only in client data, so those two values must stay in step with the test in InfoVersionCmd.
static const MoxEnsembleRow infoMap[] = {
    {"args", MoxInfoArgsCmd, nullptr, nullptr, nullptr, 0},
    {"body", MoxInfoBodyCmd, nullptr, nullptr, nullptr, 0},
    {"cmdcount", InfoCmdCountCmd, nullptr, nullptr, nullptr, 0},
    {"commands", InfoCommandsCmd, MoxCompileInfoCommandsCmd, nullptr, nullptr, 0},
    {"complete", InfoCompleteCmd, nullptr, nullptr, nullptr, 0},
    {"coroutine", MoxInfoCoroutineCmd, MoxCompileInfoCoroutineCmd, nullptr, nullptr, 0},
    {"default", MoxInfoDefaultCmd, nullptr, nullptr, nullptr, 0},
    {"errorstack", MoxInfoErrorStackCmd, nullptr, nullptr, nullptr, 0},
    {"exists", InfoExistsCmd, MoxCompileInfoExistsCmd, nullptr, nullptr, 0},
    {"frame", MoxInfoFrameCmd, nullptr, nullptr, nullptr, 0},
    {"functions", MoxInfoFunctionsCmd, nullptr, nullptr, nullptr, 0},
    {"globals", MoxInfoGlobalsCmd, nullptr, nullptr, nullptr, 0},
    {"hostname", MoxInfoHostnameCmd, nullptr, nullptr, nullptr, 0},
    {"level", MoxInfoLevelCmd, MoxCompileInfoLevelCmd, nullptr, nullptr, 0},
    {"library", MoxInfoLibraryCmd, nullptr, nullptr, nullptr, 0},
    {"locals", MoxInfoLocalsCmd, nullptr, nullptr, nullptr, 0},
    {"moxversion", InfoVersionCmd, nullptr, nullptr, IntToPtr(0), 0},
    {"nameofexecutable", InfoNameOfExecutableCmd, nullptr, nullptr, nullptr, 1},
    {"patchlevel", InfoVersionCmd, nullptr, nullptr, IntToPtr(1), 0},
    {"procs", MoxInfoProcsCmd, nullptr, nullptr, nullptr, 0},
    {"script", InfoScriptCmd, nullptr, nullptr, nullptr, 0},
    {"sharedlibextension", MoxInfoSharedlibCmd, nullptr, nullptr, nullptr, 0},
    {"vars", MoxInfoVarsCmd, nullptr, nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};

// Again the same columns. for and map have no ordinary procedure, only an NR one, while update and
// with supply both. filter and replace have no compile procedure.
static const MoxEnsembleRow dictMap[] = {
    {"append", MoxDictAppendCmd, MoxCompileDictAppendCmd, nullptr, nullptr, 0},
    {"create", MoxDictCreateCmd, MoxCompileDictCreateCmd, nullptr, nullptr, 0},
    {"exists", MoxDictExistsCmd, MoxCompileDictExistsCmd, nullptr, nullptr, 0},
    {"filter", MoxDictFilterCmd, nullptr, nullptr, nullptr, 0},
    {"for", nullptr, MoxCompileDictForCmd, MoxDictForNRCmd, nullptr, 0},
    {"get", MoxDictGetCmd, MoxCompileDictGetCmd, nullptr, nullptr, 0},
    {"incr", MoxDictIncrCmd, MoxCompileDictIncrCmd, nullptr, nullptr, 0},
    {"info", MoxDictInfoCmd, MoxCompileBasic1ArgCmd, nullptr, nullptr, 0},
    {"keys", MoxDictKeysCmd, MoxCompileBasic1Or2ArgCmd, nullptr, nullptr, 0},
    {"lappend", MoxDictLappendCmd, MoxCompileDictLappendCmd, nullptr, nullptr, 0},
    {"map", nullptr, MoxCompileDictMapCmd, MoxDictMapNRCmd, nullptr, 0},
    {"merge", MoxDictMergeCmd, MoxCompileDictMergeCmd, nullptr, nullptr, 0},
    {"remove", MoxDictRemoveCmd, MoxCompileBasicMin1ArgCmd, nullptr, nullptr, 0},
    {"replace", MoxDictReplaceCmd, nullptr, nullptr, nullptr, 0},
    {"set", MoxDictSetCmd, MoxCompileDictSetCmd, nullptr, nullptr, 0},
    {"size", MoxDictSizeCmd, MoxCompileBasic1ArgCmd, nullptr, nullptr, 0},
    {"unset", MoxDictUnsetCmd, MoxCompileDictUnsetCmd, nullptr, nullptr, 0},
    {"update", MoxDictUpdateCmd, MoxCompileDictUpdateCmd, MoxDictUpdateNRCmd, nullptr, 0},
    {"values", MoxDictValuesCmd, MoxCompileBasic1Or2ArgCmd, nullptr, nullptr, 0},
    {"with", MoxDictWithCmd, MoxCompileDictWithCmd, MoxDictWithNRCmd, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};

// The array subcommands come as a table of their own; the ensemble map needs
// the row form.
static MoxEnsembleRow *ArrayMap()
{
    // The source table has no stored length; its end is the entry with a null name, so that entry
    // must be there.
    int count = 0;
    while (moxArraySubcommands[count].name != nullptr) {
        count++;
    }
    MoxEnsembleRow *rows = static_cast<MoxEnsembleRow *>(Mox_Alloc(sizeof(MoxEnsembleRow)
            * static_cast<size_t>(count + 1)));
    // The bound is inclusive so that the terminating entry is copied too; the allocation above has
    // room for it. Without it a reader of the rows would run past the end.
    for (int i = 0; i <= count; i++) {
        const char *name = moxArraySubcommands[i].name;
        CompileProc *compileProc = nullptr;
        // The terminator also passes through here, so each strcmp is guarded against its null
        // name. Subcommands other than these three get no compile procedure.
        if (name != nullptr && strcmp(name, "exists") == 0) {
            compileProc = MoxCompileArrayExistsCmd;
        } else if (name != nullptr && strcmp(name, "unset") == 0) {
            compileProc = MoxCompileArrayUnsetCmd;
        } else if (name != nullptr && strcmp(name, "set") == 0) {
            compileProc = MoxCompileArraySetCmd;
        }
        rows[i] = {name, moxArraySubcommands[i].proc, compileProc, nullptr, nullptr, 0};
    }
    return rows;
}

// Creates the four built-in ensembles. Three come from static tables; the rows for array are built
// on the heap at each call and belong to this function.
void MoxInitNamespaceCmds(Mox_Interp *interp)
{
    (void)MoxMakeEnsemble(interp, "namespace", namespaceMap);
    (void)MoxMakeEnsemble(interp, "info", infoMap);
    (void)MoxMakeEnsemble(interp, "dict", dictMap);
    MoxEnsembleRow *arrayRows = ArrayMap();
    (void)MoxMakeEnsemble(interp, "array", arrayRows);
    // The rows are needed only while the ensemble is being made, so MoxMakeEnsemble must not hold
    // on to them. The name strings are not freed, as they belong to moxArraySubcommands.
    Mox_Free(arrayRows);
}
