// moxEnsemble.cpp: ensemble commands, their subcommand cache on the words
// that name subcommands, the rewrite that keeps argument errors showing the
// words as typed, `namespace ensemble` and the built-in ensemble maker.
//
// An ensemble's subcommand table is derived state: it is rebuilt whenever
// the recorded epoch differs from its namespace's exportLookupEpoch, which
// every configuration change and every export or command change bumps. A
// cached subcommand is trusted only after that check, so reconfiguring an
// ensemble can never leave a word pointing at an old target.
#include "moxCompile.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

// The record of one ensemble command, chained through next into its namespace's list; a next that
// points at the record itself means it is not in the list. Option values are referenced, or null
// when unset. The table and the array are derived from them by BuildEnsembleConfig.
struct EnsembleConfig {
    Namespace *nsPtr;
    Mox_Command token;
    // The namespace's exportLookupEpoch at the last rebuild. LookupSubcommand compares the two
    // before it uses the table.
    int epoch;
    // Sorted names, each pointing at a key inside subcommandTable, so the array cannot outlive the
    // table's contents.
    char **subcommandArray;
    Mox_HashTable subcommandTable;      // name -> target prefix (list value, referenced)
    EnsembleConfig *next;
    int flags;
    Mox_Obj *subcommandDict;
    Mox_Obj *subcmdList;
    Mox_Obj *unknownHandler;
    Mox_Obj *parameterList;
    // The length of parameterList, or 0 when it is unset. That many words stand between the
    // ensemble's name and the subcommand in a call.
    int numParameters;
    int refCount;                       // the command, plus callers running the unknown handler
    int subcommandCount;
};

static inline void *IntToPtr(int value) { return reinterpret_cast<void *>(static_cast<intptr_t>(value)); }

// ---- the "ensembleCommand" cache ------------------------------------------------------

struct EnsembleCmdRep {
    Namespace *nsPtr;                   // referenced
    // The cache counts only when namespace, epoch and token all equal those of the ensemble being
    // called, since one word object may be used with several ensembles.
    int epoch;
    Mox_Command token;
    Mox_Obj *fullSubcmdName;
    Mox_Obj *realPrefix;
};

static void FreeEnsembleCmdRep(Mox_Obj *objPtr)
{
    EnsembleCmdRep *rep = static_cast<EnsembleCmdRep *>(objPtr->internalRep.asPointer);
    Mox_DecrRefCount(rep->realPrefix);
    Mox_DecrRefCount(rep->fullSubcmdName);
    MoxNsDecrRefCount(rep->nsPtr);
    Mox_Free(rep);
    objPtr->type = nullptr;
}

static void DupEnsembleCmdRep(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    EnsembleCmdRep *src = static_cast<EnsembleCmdRep *>(srcPtr->internalRep.asPointer);
    EnsembleCmdRep *rep = static_cast<EnsembleCmdRep *>(Mox_Alloc(sizeof(EnsembleCmdRep)));
    *rep = *src;
    // The struct copy duplicated bare pointers, so the copy needs a reference for each of the
    // three counted fields. The token is not counted; LookupSubcommand compares it without
    // following it.
    rep->nsPtr->refCount++;
    Mox_IncrRefCount(rep->fullSubcmdName);
    Mox_IncrRefCount(rep->realPrefix);
    dupPtr->internalRep.asPointer = rep;
    dupPtr->type = &moxEnsembleCmdType;
}

// Text alone cannot produce this type, because the result depends on the ensemble being called.
// CacheSubcommand is where it is made.
static int SetEnsembleCmdFromAny(Mox_Interp *, Mox_Obj *) { return MOX_ERROR; }

const Mox_ObjType moxEnsembleCmdType = {
    "ensembleCommand", FreeEnsembleCmdRep, DupEnsembleCmdRep, nullptr, SetEnsembleCmdFromAny,
};

// Replaces the word's internal representation with the lookup result. fullName may point into the
// word's own string, which stays because MoxFreeIntRep drops the internal form only. The new
// record holds its own references, so its target outlives a rebuild of the table.
static void CacheSubcommand(EnsembleConfig *ensPtr, Mox_Obj *wordObj, const char *fullName, Mox_Obj *prefixObj)
{
    (void)Mox_GetString(wordObj);       // the cache has no string form of its own
    MoxFreeIntRep(wordObj);
    EnsembleCmdRep *rep = static_cast<EnsembleCmdRep *>(Mox_Alloc(sizeof(EnsembleCmdRep)));
    rep->nsPtr = ensPtr->nsPtr;
    rep->nsPtr->refCount++;
    rep->epoch = ensPtr->epoch;
    rep->token = ensPtr->token;
    rep->fullSubcmdName = Mox_NewStringObj(fullName, -1);
    Mox_IncrRefCount(rep->fullSubcmdName);
    rep->realPrefix = prefixObj;
    Mox_IncrRefCount(prefixObj);
    wordObj->internalRep.asPointer = rep;
    wordObj->type = &moxEnsembleCmdType;
}

// ---- the subcommand table ----------------------------------------------------------------

static void ClearSubcommands(EnsembleConfig *ensPtr)
{
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&ensPtr->subcommandTable, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        // The table stores bare pointers, so the targets' references are given back before it is
        // deleted. It is then initialised again, empty, ready for the next build or for the final
        // deletion in DeleteEnsembleConfig.
        Mox_DecrRefCount(static_cast<Mox_Obj *>(Mox_GetHashValue(hPtr)));
    }
    Mox_DeleteHashTable(&ensPtr->subcommandTable);
    Mox_InitHashTable(&ensPtr->subcommandTable, MOX_STRING_KEYS);
    Mox_Free(ensPtr->subcommandArray);
    ensPtr->subcommandArray = nullptr;
    ensPtr->subcommandCount = 0;
}

// A name foo becomes ::a::foo in namespace ::a and ::foo in the global one, whose full name
// already ends in the colons. The result is a new list with no holder yet; AddSubcommand takes the
// reference.
static Mox_Obj *DefaultTarget(Namespace *nsPtr, const char *name)
{
    const char *separator = nsPtr == nsPtr->interp->globalNamespace ? "" : "::";
    Mox_Obj *nameObj = Mox_ObjPrintf("%s%s%s", nsPtr->fullName, separator, name);
    return Mox_NewListObj(1, &nameObj);
}

// The first target for a name wins. On a repeated name, raising and dropping the count frees a
// target made just for this call, while one that a dictionary still holds is unaffected.
static void AddSubcommand(EnsembleConfig *ensPtr, const char *name, Mox_Obj *targetObj)
{
    int isNew;
    Mox_HashEntry *hPtr = Mox_CreateHashEntry(&ensPtr->subcommandTable, name, &isNew);
    if (!isNew) {
        Mox_IncrRefCount(targetObj);
        Mox_DecrRefCount(targetObj);
        return;
    }
    Mox_IncrRefCount(targetObj);
    Mox_SetHashValue(hPtr, targetObj);
}

// qsort passes pointers to the array's slots, hence the extra dereference to reach the strings.
static int CompareNames(const void *a, const void *b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// Takes names from the first source that is set. A subcommand list gives the names, each mapped
// through the dictionary or, if absent there, to DefaultTarget. A dictionary alone gives its keys
// and targets. With neither, the namespace's commands that match an export pattern are used. The
// epoch is recorded last, once table and array agree.
static void BuildEnsembleConfig(EnsembleConfig *ensPtr)
{
    ClearSubcommands(ensPtr);
    Namespace *nsPtr = ensPtr->nsPtr;
    if (ensPtr->subcmdList != nullptr) {
        int count;
        Mox_Obj **names;
        // Failure is ruled out because the setters parsed these values as a list and as a
        // dictionary before storing them.
        MoxCannotFail(Mox_ListObjGetElements(nullptr, ensPtr->subcmdList, &count, &names));
        for (int i = 0; i < count; i++) {
            Mox_Obj *targetObj = nullptr;
            if (ensPtr->subcommandDict != nullptr) {
                MoxCannotFail(Mox_DictObjGet(nullptr, ensPtr->subcommandDict, names[i], &targetObj));
            }
            AddSubcommand(ensPtr, Mox_GetString(names[i]), targetObj != nullptr ? targetObj
                    : DefaultTarget(nsPtr, Mox_GetString(names[i])));
        }
    } else if (ensPtr->subcommandDict != nullptr) {
        Mox_DictSearch search;
        Mox_Obj *keyObj, *valueObj;
        int done;
        MoxCannotFail(Mox_DictObjFirst(nullptr, ensPtr->subcommandDict, &search, &keyObj, &valueObj, &done));
        for (; !done; Mox_DictObjNext(&search, &keyObj, &valueObj, &done)) {
            AddSubcommand(ensPtr, Mox_GetString(keyObj), valueObj);
        }
        Mox_DictObjDone(&search);
    } else {
        Mox_HashSearch search;
        for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&nsPtr->commands, &search); hPtr != nullptr;
                hPtr = Mox_NextHashEntry(&search)) {
            const char *name = static_cast<const char *>(Mox_GetHashKey(&nsPtr->commands, hPtr));
            for (int i = 0; i < nsPtr->exportCount; i++) {
                if (Mox_StringMatch(name, nsPtr->exportPatterns[i])) {
                    AddSubcommand(ensPtr, name, DefaultTarget(nsPtr, name));
                    // One matching pattern is enough; a second would only offer the same name
                    // again.
                    break;
                }
            }
        }
    }
    int count = ensPtr->subcommandTable.entryCount;
    // The extra slot keeps the allocation above zero bytes for an ensemble with no subcommands.
    ensPtr->subcommandArray = static_cast<char **>(Mox_Alloc(sizeof(char *) * static_cast<size_t>(count + 1)));
    Mox_HashSearch search;
    int i = 0;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&ensPtr->subcommandTable, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        ensPtr->subcommandArray[i++] = static_cast<char *>(Mox_GetHashKey(&ensPtr->subcommandTable, hPtr));
    }
    qsort(ensPtr->subcommandArray, static_cast<size_t>(count), sizeof(char *), CompareNames);
    ensPtr->subcommandCount = count;
    ensPtr->epoch = nsPtr->exportLookupEpoch;
}

// ---- records and lifetime ------------------------------------------------------------------

static void ReleaseEnsemble(EnsembleConfig *ensPtr)
{
    if (--ensPtr->refCount > 0) {
        return;
    }
    // Only the bare struct is left to free: the count cannot reach zero before
    // DeleteEnsembleConfig has released what it pointed to and given up the command's share.
    Mox_Free(ensPtr);
}

// The new value gains its reference before the old one loses its own, so setting an option to the
// value it already has does not free that value. Null clears the option.
static void SetOption(Mox_Obj **slotPtr, Mox_Obj *valueObj)
{
    if (valueObj != nullptr) {
        Mox_IncrRefCount(valueObj);
    }
    if (*slotPtr != nullptr) {
        Mox_DecrRefCount(*slotPtr);
    }
    *slotPtr = valueObj;
}

// Runs when the command goes away. It unlinks the record, sets ENSEMBLE_DEAD for callers further
// up the stack, releases options and namespace, and gives up the command's count. The struct
// itself stays while a handler run or a dispatched call holds a count, but by then just its flags
// and count are of use.
static void DeleteEnsembleConfig(void *clientData)
{
    EnsembleConfig *ensPtr = static_cast<EnsembleConfig *>(clientData);
    if (ensPtr->next != ensPtr) {
        EnsembleConfig **linkPtr = reinterpret_cast<EnsembleConfig **>(&ensPtr->nsPtr->ensembles);
        while (*linkPtr != nullptr && *linkPtr != ensPtr) {
            linkPtr = &(*linkPtr)->next;
        }
        if (*linkPtr == ensPtr) {
            *linkPtr = ensPtr->next;
        }
        ensPtr->next = ensPtr;
    }
    ensPtr->flags |= ENSEMBLE_DEAD;
    ClearSubcommands(ensPtr);
    Mox_DeleteHashTable(&ensPtr->subcommandTable);
    Mox_Free(ensPtr->subcommandArray);
    ensPtr->subcommandArray = nullptr;
    SetOption(&ensPtr->subcommandDict, nullptr);
    SetOption(&ensPtr->subcmdList, nullptr);
    SetOption(&ensPtr->unknownHandler, nullptr);
    SetOption(&ensPtr->parameterList, nullptr);
    MoxNsDecrRefCount(ensPtr->nsPtr);
    ReleaseEnsemble(ensPtr);
}

void MoxDeleteNamespaceEnsembles(Namespace *nsPtr)
{
    // The record leaves the list before its command is deleted, so the loop moves on whatever the
    // deletion does. The self-link tells DeleteEnsembleConfig to skip its own unlinking.
    while (nsPtr->ensembles != nullptr) {
        EnsembleConfig *ensPtr = static_cast<EnsembleConfig *>(nsPtr->ensembles);
        nsPtr->ensembles = ensPtr->next;
        ensPtr->next = ensPtr;
        (void)Mox_DeleteCommandFromToken(nsPtr->interp, ensPtr->token);
    }
}

// The end of a dispatched call: the words built for it are released.
static int ReleaseDispatchWords(void *data[], Mox_Interp *interp, int result)
{
    auto **words = static_cast<Mox_Obj **>(data[0]);
    int wordCount = static_cast<int>(reinterpret_cast<intptr_t>(data[1]));
    for (int i = 0; i < wordCount; i++) {
        Mox_DecrRefCount(words[i]);
    }
    MoxStackFree(interp, words);
    return result;
}

static int NsEnsembleImplementationCmdNR(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[]);

static int NsEnsembleImplementationCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, NsEnsembleImplementationCmdNR, clientData, objc, objv);
}

// An ensemble is recognised by its command procedure. Only after that test may objClientData be
// read as an EnsembleConfig, since other commands store other things there.
static EnsembleConfig *EnsembleOf(Mox_Command token)
{
    Command *cmdPtr = MoxCommandOf(token);
    if (cmdPtr == nullptr || cmdPtr->objProc != NsEnsembleImplementationCmd) {
        return nullptr;
    }
    return static_cast<EnsembleConfig *>(cmdPtr->objClientData);
}

extern "C" Mox_Command Mox_CreateEnsemble(Mox_Interp *interp, const char *name, Mox_Namespace *namespacePtr,
        int flags)
{
    Namespace *nsPtr = namespacePtr != nullptr ? MoxNamespaceOf(namespacePtr)
            : MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    // A name that starts with :: is used as given; otherwise foo becomes ::a::foo in namespace
    // ::a, or ::foo in the global one.
    Mox_Obj *nameObj = name[0] == ':' && name[1] == ':' ? Mox_NewStringObj(name, -1)
            : Mox_ObjPrintf("%s%s%s", nsPtr->fullName, nsPtr == nsPtr->interp->globalNamespace ? "" : "::", name);
    Mox_IncrRefCount(nameObj);
    EnsembleConfig *ensPtr = static_cast<EnsembleConfig *>(Mox_Alloc(sizeof(EnsembleConfig)));
    memset(static_cast<void *>(ensPtr), 0, sizeof(EnsembleConfig));
    ensPtr->nsPtr = nsPtr;
    nsPtr->refCount++;
    // One behind the namespace's value, so the first lookup sees a mismatch and builds the table.
    ensPtr->epoch = nsPtr->exportLookupEpoch - 1;   // built on first use
    Mox_InitHashTable(&ensPtr->subcommandTable, MOX_STRING_KEYS);
    // The mask lets callers set these two flags and no others; ENSEMBLE_DEAD in particular cannot
    // come in this way.
    ensPtr->flags = flags & (MOX_ENSEMBLE_PREFIX | ENSEMBLE_COMPILE);
    ensPtr->refCount = 1;
    ensPtr->token = Mox_NRCreateCommand(interp, Mox_GetString(nameObj), NsEnsembleImplementationCmd,
            NsEnsembleImplementationCmdNR, ensPtr, DeleteEnsembleConfig);
    Mox_DecrRefCount(nameObj);
    // The record is not in the namespace's list yet, so undoing it takes no more than the
    // namespace reference, the table and the memory.
    if (ensPtr->token == nullptr) {
        MoxNsDecrRefCount(nsPtr);
        Mox_DeleteHashTable(&ensPtr->subcommandTable);
        Mox_Free(ensPtr);
        return nullptr;
    }
    ensPtr->next = static_cast<EnsembleConfig *>(nsPtr->ensembles);
    nsPtr->ensembles = ensPtr;
    if (ensPtr->flags & ENSEMBLE_COMPILE) {
        MoxCommandOf(ensPtr->token)->compileProc = MoxCompileEnsemble;
    }
    return ensPtr->token;
}

extern "C" int Mox_IsEnsemble(Mox_Command token) { return EnsembleOf(token) != nullptr; }

extern "C" Mox_Command Mox_FindEnsemble(Mox_Interp *interp, Mox_Obj *cmdNameObj, int flags)
{
    Mox_Command token = Mox_FindCommand(interp, Mox_GetString(cmdNameObj), nullptr, flags & MOX_GLOBAL_ONLY);
    if (token != nullptr && EnsembleOf(token) == nullptr) {
        // An imported command is not an ensemble itself but may lead to one. The original's token
        // is then returned, so callers configure the ensemble and not the import.
        Command *origPtr = MoxGetOriginalCommand(MoxCommandOf(token));
        token = origPtr != nullptr && EnsembleOf(MoxTokenOf(origPtr)) != nullptr ? MoxTokenOf(origPtr) : nullptr;
    } else if (token == nullptr) {
        token = nullptr;
    }
    // Without MOX_LEAVE_ERR_MSG a miss is silent, which is how the exists subcommand gets a plain
    // false.
    if (token == nullptr && (flags & MOX_LEAVE_ERR_MSG)) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("\"%s\" is not an ensemble command", Mox_GetString(cmdNameObj)));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "ENSEMBLE", Mox_GetString(cmdNameObj), nullptr);
    }
    return token;
}

// ---- configuration ---------------------------------------------------------------------

static EnsembleConfig *CheckEnsemble(Mox_Interp *interp, Mox_Command token)
{
    EnsembleConfig *ensPtr = EnsembleOf(token);
    if (ensPtr == nullptr && interp != nullptr) {
        Mox_SetObjResult(interp, Mox_NewStringObj("command is not an ensemble", -1));
        Mox_SetErrorCode(interp, "MOX", "ENSEMBLE", "NOT_ENSEMBLE", nullptr);
    }
    return ensPtr;
}

// Every change makes the ensemble rebuild itself, and code compiled against
// its old targets is recompiled.
static void ConfigChanged(Mox_Interp *interp, EnsembleConfig *ensPtr)
{
    // The epoch belongs to the namespace, so its other ensembles rebuild on their next call too.
    // The compile epoch is moved only when the flag allows calls to have been compiled inline.
    ensPtr->nsPtr->exportLookupEpoch++;
    if (ensPtr->flags & ENSEMBLE_COMPILE) {
        interp->compileEpoch++;
    }
}

// An empty list is stored as null, so the rest of the code needs just a null test to see that an
// option is unset.
static Mox_Obj *NoneIfEmpty(Mox_Obj *listObj)
{
    int length;
    if (listObj == nullptr || Mox_ListObjLength(nullptr, listObj, &length) != MOX_OK || length == 0) {
        return nullptr;
    }
    return listObj;
}

extern "C" int Mox_SetEnsembleSubcommandList(Mox_Interp *interp, Mox_Command token, Mox_Obj *subcmdList)
{
    EnsembleConfig *ensPtr = CheckEnsemble(interp, token);
    int length;
    // The list is parsed before anything is stored, so a malformed one leaves the old setting and
    // the epoch as they were. Null skips the parse and clears the option.
    if (ensPtr == nullptr || (subcmdList != nullptr && Mox_ListObjLength(interp, subcmdList, &length) != MOX_OK)) {
        return MOX_ERROR;
    }
    SetOption(&ensPtr->subcmdList, NoneIfEmpty(subcmdList));
    ConfigChanged(interp, ensPtr);
    return MOX_OK;
}

extern "C" int Mox_SetEnsembleParameterList(Mox_Interp *interp, Mox_Command token, Mox_Obj *paramList)
{
    EnsembleConfig *ensPtr = CheckEnsemble(interp, token);
    int length = 0;
    if (ensPtr == nullptr || (paramList != nullptr && Mox_ListObjLength(interp, paramList, &length) != MOX_OK)) {
        return MOX_ERROR;
    }
    SetOption(&ensPtr->parameterList, NoneIfEmpty(paramList));
    ensPtr->numParameters = ensPtr->parameterList != nullptr ? length : 0;
    ConfigChanged(interp, ensPtr);
    return MOX_OK;
}

// Checks each target before storing the map: the first word must begin with ::, so ::a::f x
// passes, while f x and an empty list are refused. The early exits end the search, which still
// holds a count on the map's record. An empty map is stored as null, the same as none.
extern "C" int Mox_SetEnsembleMappingDict(Mox_Interp *interp, Mox_Command token, Mox_Obj *mapDict)
{
    EnsembleConfig *ensPtr = CheckEnsemble(interp, token);
    if (ensPtr == nullptr) {
        return MOX_ERROR;
    }
    int size = 0;
    if (mapDict != nullptr) {
        if (Mox_DictObjSize(interp, mapDict, &size) != MOX_OK) {
            return MOX_ERROR;
        }
        Mox_DictSearch search;
        Mox_Obj *keyObj, *valueObj;
        int done;
        MoxCannotFail(Mox_DictObjFirst(nullptr, mapDict, &search, &keyObj, &valueObj, &done));
        for (; !done; Mox_DictObjNext(&search, &keyObj, &valueObj, &done)) {
            Mox_Obj *firstObj;
            if (Mox_ListObjIndex(interp, valueObj, 0, &firstObj) != MOX_OK) {
                Mox_DictObjDone(&search);
                return MOX_ERROR;
            }
            const char *first = firstObj != nullptr ? Mox_GetString(firstObj) : "";
            if (first[0] != ':' || first[1] != ':') {
                Mox_DictObjDone(&search);
                Mox_SetObjResult(interp, Mox_NewStringObj("ensemble target is not a fully-qualified command", -1));
                Mox_SetErrorCode(interp, "MOX", "ENSEMBLE", "UNQUALIFIED_TARGET", nullptr);
                return MOX_ERROR;
            }
        }
        Mox_DictObjDone(&search);
    }
    SetOption(&ensPtr->subcommandDict, size > 0 ? mapDict : nullptr);
    ConfigChanged(interp, ensPtr);
    return MOX_OK;
}

extern "C" int Mox_SetEnsembleUnknownHandler(Mox_Interp *interp, Mox_Command token, Mox_Obj *unknownList)
{
    EnsembleConfig *ensPtr = CheckEnsemble(interp, token);
    int length;
    if (ensPtr == nullptr || (unknownList != nullptr && Mox_ListObjLength(interp, unknownList, &length) != MOX_OK)) {
        return MOX_ERROR;
    }
    SetOption(&ensPtr->unknownHandler, NoneIfEmpty(unknownList));
    ConfigChanged(interp, ensPtr);
    return MOX_OK;
}

extern "C" int Mox_SetEnsembleFlags(Mox_Interp *interp, Mox_Command token, int flags)
{
    EnsembleConfig *ensPtr = CheckEnsemble(interp, token);
    if (ensPtr == nullptr) {
        return MOX_ERROR;
    }
    // ENSEMBLE_DEAD survives whatever the caller passes, and of the caller's flags only the two
    // configurable ones are taken.
    ensPtr->flags = (ensPtr->flags & ENSEMBLE_DEAD) | (flags & (MOX_ENSEMBLE_PREFIX | ENSEMBLE_COMPILE));
    MoxCommandOf(ensPtr->token)->compileProc = (ensPtr->flags & ENSEMBLE_COMPILE) ? MoxCompileEnsemble : nullptr;
    // Not left to ConfigChanged: when ENSEMBLE_COMPILE has just been switched off, that function
    // finds the flag clear and leaves the compile epoch alone, yet calls compiled inline before
    // this must be recompiled.
    interp->compileEpoch++;
    ConfigChanged(interp, ensPtr);
    return MOX_OK;
}

// The last argument is an expression evaluated with ensPtr in scope, so it may be a field, a
// masked value or a call. An unset option comes back as null with MOX_OK, and no reference is
// added for the caller.
#define ENSEMBLE_GETTER(FunctionName, Type, field)                                           \
    extern "C" int FunctionName(Mox_Interp *interp, Mox_Command token, Type *resultPtr)       \
    {                                                                                         \
        EnsembleConfig *ensPtr = CheckEnsemble(interp, token);                                \
        if (ensPtr == nullptr) {                                                              \
            return MOX_ERROR;                                                                 \
        }                                                                                     \
        *resultPtr = field;                                                                   \
        return MOX_OK;                                                                        \
    }
ENSEMBLE_GETTER(Mox_GetEnsembleSubcommandList, Mox_Obj *, ensPtr->subcmdList)
ENSEMBLE_GETTER(Mox_GetEnsembleParameterList, Mox_Obj *, ensPtr->parameterList)
ENSEMBLE_GETTER(Mox_GetEnsembleMappingDict, Mox_Obj *, ensPtr->subcommandDict)
ENSEMBLE_GETTER(Mox_GetEnsembleUnknownHandler, Mox_Obj *, ensPtr->unknownHandler)
ENSEMBLE_GETTER(Mox_GetEnsembleFlags, int, ensPtr->flags & ~ENSEMBLE_DEAD)
ENSEMBLE_GETTER(Mox_GetEnsembleNamespace, Mox_Namespace *, MoxPublicNamespace(ensPtr->nsPtr))
#undef ENSEMBLE_GETTER

// ---- dispatch ------------------------------------------------------------------------------

static int ReleaseEnsembleCallback(void *data[], Mox_Interp *, int result)
{
    ReleaseEnsemble(static_cast<EnsembleConfig *>(data[0]));
    return result;
}

// Finds the target prefix for the word; null when there is none (no
// message set). *isAmbiguousPtr reports a prefix matching several names.
static Mox_Obj *LookupSubcommand(EnsembleConfig *ensPtr, Mox_Obj *wordObj, bool *isAmbiguousPtr)
{
    *isAmbiguousPtr = false;
    // After a rebuild the word's cache is not consulted, as it was recorded under an earlier
    // epoch; the lookup goes through the table and caches anew. Otherwise the ensemble's epoch is
    // known to be current, and comparing the cache with it is enough.
    if (ensPtr->epoch != ensPtr->nsPtr->exportLookupEpoch) {
        BuildEnsembleConfig(ensPtr);
    } else if (wordObj->type == &moxEnsembleCmdType) {
        EnsembleCmdRep *rep = static_cast<EnsembleCmdRep *>(wordObj->internalRep.asPointer);
        if (rep->nsPtr == ensPtr->nsPtr && rep->epoch == ensPtr->epoch && rep->token == ensPtr->token) {
            return rep->realPrefix;
        }
    }
    const char *word = Mox_GetString(wordObj);
    // The exact name is tried before any abbreviation, so with subcommands add and addall the word
    // add is not ambiguous.
    Mox_HashEntry *hPtr = Mox_FindHashEntry(&ensPtr->subcommandTable, word);
    const char *fullName = word;
    if (hPtr == nullptr && (ensPtr->flags & MOX_ENSEMBLE_PREFIX)) {
        size_t numBytes = strlen(word);
        const char *match = nullptr;
        // The scan goes on after a match, since a second one makes the word ambiguous. With first
        // and format, fi selects first, while f matches both and returns null without caching
        // anything.
        for (int i = 0; i < ensPtr->subcommandCount; i++) {
            if (strncmp(ensPtr->subcommandArray[i], word, numBytes) != 0) {
                continue;
            }
            if (match != nullptr) {
                *isAmbiguousPtr = true;
                return nullptr;
            }
            match = ensPtr->subcommandArray[i];
        }
        if (match != nullptr) {
            hPtr = Mox_FindHashEntry(&ensPtr->subcommandTable, match);
            // The array points at the table's own keys, so a miss here means the two have come
            // apart, and going on would dispatch from corrupt state.
            if (hPtr == nullptr) {
                Mox_Panic("full name %s not found in supposedly synchronized hash", match);
            }
            fullName = match;
        }
    }
    if (hPtr == nullptr) {
        return nullptr;
    }
    // The table keeps ownership of the target, or the word's cache does on a hit, so the
    // dispatcher takes its own reference before using it.
    Mox_Obj *prefixObj = static_cast<Mox_Obj *>(Mox_GetHashValue(hPtr));
    CacheSubcommand(ensPtr, wordObj, fullName, prefixObj);
    return prefixObj;
}

static int UnknownSubcommandError(Mox_Interp *interp, EnsembleConfig *ensPtr, Mox_Obj *wordObj)
{
    const char *word = Mox_GetString(wordObj);
    Mox_SetErrorCode(interp, "MOX", "LOOKUP", "SUBCOMMAND", word, nullptr);
    if (ensPtr->subcommandCount == 0) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("unknown subcommand \"%s\": namespace %s does not export any commands",
                word, ensPtr->nsPtr->fullName));
        return MOX_ERROR;
    }
    Mox_Obj *messageObj = Mox_ObjPrintf("unknown%s subcommand \"%s\": must be ",
            (ensPtr->flags & MOX_ENSEMBLE_PREFIX) ? " or ambiguous" : "", word);
    int count = ensPtr->subcommandCount;
    // Two names come out as "a, or b" and three as "a, b, or c". A single name stands alone, since
    // the test on count keeps "or" away from it.
    for (int i = 0; i < count; i++) {
        if (count > 1 && i == count - 1) {
            Mox_AppendToObj(messageObj, "or ", 3);
        }
        Mox_AppendToObj(messageObj, ensPtr->subcommandArray[i], -1);
        if (i < count - 1) {
            Mox_AppendToObj(messageObj, ", ", 2);
        }
    }
    Mox_SetObjResult(interp, messageObj);
    return MOX_ERROR;
}

// Runs the unknown handler: MOX_OK with *prefixPtr set (referenced) to a
// target, MOX_CONTINUE to look again, MOX_ERROR on failure. May run scripts.
static int EnsembleUnknownCallback(Mox_Interp *interp, EnsembleConfig *ensPtr, int objc, Mox_Obj *const objv[],
        Mox_Obj **prefixPtr)
{
    // The call's words are appended to a copy, which leaves the stored handler unchanged. For
    // handler h and the call ens foo x, with the ensemble named ::ens, the script run is h ::ens
    // foo x.
    Mox_Obj *commandObj = Mox_DuplicateObj(ensPtr->unknownHandler);
    Mox_IncrRefCount(commandObj);
    Mox_Obj *ensNameObj = Mox_NewObj();
    Mox_GetCommandFullName(interp, ensPtr->token, ensNameObj);
    MoxCannotFail(Mox_ListObjAppendElement(nullptr, commandObj, ensNameObj));
    for (int i = 1; i < objc; i++) {
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, commandObj, objv[i]));
    }
    // The handler may delete the ensemble, so a count keeps the struct allocated meanwhile. The
    // dead flag is read before that count is given back, because giving it back may free the
    // struct.
    ensPtr->refCount++;
    int result = Mox_EvalObjEx(interp, commandObj, 0);
    bool isDeleted = (ensPtr->flags & ENSEMBLE_DEAD) != 0;
    ReleaseEnsemble(ensPtr);
    if (result == MOX_OK) {
        if (isDeleted) {
            Mox_DecrRefCount(commandObj);
            Mox_SetObjResult(interp, Mox_NewStringObj("unknown subcommand handler deleted its ensemble", -1));
            Mox_SetErrorCode(interp, "MOX", "ENSEMBLE", "UNKNOWN_DELETED", nullptr);
            Mox_AddErrorInfo(interp, "\n    (ensemble unknown subcommand handler)");
            return MOX_ERROR;
        }
        Mox_Obj *resultObj = Mox_GetObjResult(interp);
        int length;
        if (Mox_ListObjLength(interp, resultObj, &length) != MOX_OK) {
            Mox_DecrRefCount(commandObj);
            Mox_AddErrorInfo(interp, "\n    while parsing result of ensemble unknown subcommand handler");
            return MOX_ERROR;
        }
        Mox_DecrRefCount(commandObj);
        // An empty result means that the handler offers no target and the word is to be looked up
        // again, for instance after it has defined the subcommand. A non-empty result is the
        // target and is passed on with a reference of its own.
        if (length == 0) {
            return MOX_CONTINUE;
        }
        *prefixPtr = resultObj;
        Mox_IncrRefCount(resultObj);
        return MOX_OK;
    }
    if (result == MOX_ERROR) {
        Mox_AddErrorInfo(interp, "\n    (ensemble unknown subcommand handler)");
    } else {
        static const char *const codeNames[] = {"ok", "error", "return", "break", "continue"};
        Mox_Obj *messageObj = Mox_NewStringObj("unknown subcommand handler returned bad code: ", -1);
        // MOX_OK and MOX_ERROR were dealt with above, so only return, break and continue are named
        // from the array; another code is shown as a number. Either way the outcome becomes
        // MOX_ERROR.
        if (result >= MOX_RETURN && result <= MOX_CONTINUE) {
            Mox_AppendToObj(messageObj, codeNames[result], -1);
        } else {
            Mox_AppendObjToObj(messageObj, Mox_NewIntObj(result));
        }
        Mox_SetObjResult(interp, messageObj);
        Mox_SetErrorCode(interp, "MOX", "ENSEMBLE", "UNKNOWN_RESULT", nullptr);
        Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    result of ensemble unknown subcommand handler: %s",
                Mox_GetString(commandObj)));
        result = MOX_ERROR;
    }
    Mox_DecrRefCount(commandObj);
    return result;
}

// Queued by the outermost dispatch, so the record is cleared once that call ends, whatever its
// result. A null sourceObjs is what marks that no rewrite is in progress.
int MoxClearRootEnsemble(void *[], Mox_Interp *interp, int result)
{
    interp->ensembleRewrite = {nullptr, 0, 0};
    return result;
}

// Records that numRemoved typed words became numInserted words; returns
// whether this is the outermost rewrite (the caller then clears it after).
int MoxInitRewriteEnsemble(Mox_Interp *interp, int numRemoved, int numInserted, Mox_Obj *const objv[])
{
    EnsembleRewrite &rewrite = interp->ensembleRewrite;
    // The outermost rewrite supplies sourceObjs and nested ones leave it alone, so it goes on
    // pointing at the words as typed.
    if (rewrite.sourceObjs == nullptr) {
        rewrite.sourceObjs = objv;
        rewrite.numRemovedObjs = numRemoved;
        rewrite.numInsertedObjs = numInserted;
        return 1;
    }
    // If the words inserted so far cover those removed now, only the inserted count changes: 3
    // inserted, then 2 replaced by 1, leaves 2. Otherwise the shortfall came out of the typed
    // words: after 2 typed words became 1, replacing 2 by 1 means that 3 typed words now stand as
    // 1.
    if (rewrite.numInsertedObjs >= numRemoved) {
        rewrite.numInsertedObjs += numInserted - numRemoved;
    } else {
        rewrite.numRemovedObjs += numRemoved - rewrite.numInsertedObjs;
        rewrite.numInsertedObjs = numInserted;
    }
    return 0;
}

// isRootEnsemble is what MoxInitRewriteEnsemble returned, so a nested caller leaves the outer
// record in place.
void MoxResetRewriteEnsemble(Mox_Interp *interp, int isRootEnsemble)
{
    if (isRootEnsemble) {
        interp->ensembleRewrite = {nullptr, 0, 0};
    }
}

// Finds the target for the subcommand word, builds the new word array and passes it to
// MoxNREvalObjv. Clean-up is queued as callbacks, because the target may still be running after
// this function has returned. A call reads: ensemble, parameters, subcommand, remaining arguments.
static int NsEnsembleImplementationCmdNR(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    EnsembleConfig *ensPtr = static_cast<EnsembleConfig *>(clientData);
    int numParameters = ensPtr->numParameters;
    // The parameters and the subcommand word are all required. With parameters a and b a call
    // needs at least four words, and the usage text reads a b subcommand ?arg ...?.
    if (objc < 2 + numParameters) {
        Mox_Obj *usageObj = Mox_NewObj();
        Mox_IncrRefCount(usageObj);
        for (int i = 0; i < numParameters; i++) {
            Mox_Obj *paramObj;
            MoxCannotFail(Mox_ListObjIndex(nullptr, ensPtr->parameterList, i, &paramObj));
            Mox_AppendObjToObj(usageObj, paramObj);
            Mox_AppendToObj(usageObj, " ", 1);
        }
        Mox_AppendToObj(usageObj, "subcommand ?arg ...?", -1);
        Mox_WrongNumArgs(interp, 1, objv, Mox_GetString(usageObj));
        Mox_DecrRefCount(usageObj);
        return MOX_ERROR;
    }
    if (ensPtr->nsPtr->flags & NS_DYING) {
        // In an interpreter that is itself being deleted the call fails without setting a message.
        if (!(interp->flags & INTERP_DELETED)) {
            Mox_SetObjResult(interp, Mox_NewStringObj("ensemble activated for deleted namespace", -1));
            Mox_SetErrorCode(interp, "MOX", "ENSEMBLE", "DEAD", nullptr);
        }
        return MOX_ERROR;
    }
    Mox_Obj *wordObj = objv[1 + numParameters];
    Mox_Obj *prefixObj = nullptr;
    // The handler runs at most once per call. If the second lookup fails as well, the error is
    // reported instead of the loop going round again.
    bool triedHandler = false;
    for (;;) {
        bool isAmbiguous;
        prefixObj = LookupSubcommand(ensPtr, wordObj, &isAmbiguous);
        if (prefixObj != nullptr) {
            // Both successful ways out of the loop leave one reference to release: it is taken
            // here for a looked-up target, while EnsembleUnknownCallback has already taken it for
            // the handler's.
            Mox_IncrRefCount(prefixObj);
            break;
        }
        if (ensPtr->unknownHandler == nullptr || triedHandler) {
            return UnknownSubcommandError(interp, ensPtr, wordObj);
        }
        triedHandler = true;
        int result = EnsembleUnknownCallback(interp, ensPtr, objc, objv, &prefixObj);
        if (result == MOX_OK) {
            break;
        }
        if (result != MOX_CONTINUE) {
            return result;
        }
        if (ensPtr->flags & ENSEMBLE_DEAD) {
            Mox_SetObjResult(interp, Mox_NewStringObj("unknown subcommand handler deleted its ensemble", -1));
            Mox_SetErrorCode(interp, "MOX", "ENSEMBLE", "UNKNOWN_DELETED", nullptr);
            return MOX_ERROR;
        }
    }
    int prefixLength;
    Mox_Obj **prefixWords;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, prefixObj, &prefixLength, &prefixWords));
    // The new words are an array on the evaluation stack, each word holding
    // a reference: a word list value and the evaluator's copy of it were two
    // list allocations per call.
    int restCount = objc - 2 - numParameters;
    // With one parameter and the target ::n::sub, the call ens p sub x y has objc 5, so restCount
    // is 2 and wordCount 1 + 1 + 2 = 4. The copies below produce ::n::sub p x y: the parameters
    // move behind the target, and the ensemble and subcommand words drop out.
    int wordCount = prefixLength + numParameters + restCount;
    auto **words = static_cast<Mox_Obj **>(MoxStackAlloc(interp,
            static_cast<int>(sizeof(Mox_Obj *)) * wordCount));
    memcpy(words, prefixWords, sizeof(Mox_Obj *) * static_cast<size_t>(prefixLength));
    memcpy(words + prefixLength, objv + 1, sizeof(Mox_Obj *) * static_cast<size_t>(numParameters));
    memcpy(words + prefixLength + numParameters, objv + 2 + numParameters,
            sizeof(Mox_Obj *) * static_cast<size_t>(restCount));
    for (int i = 0; i < wordCount; i++) {
        Mox_IncrRefCount(words[i]);
    }
    // prefixWords points into this list, so it is released only now that the words copied from it
    // have references of their own.
    Mox_DecrRefCount(prefixObj);
    EnsembleRewrite &rewrite = interp->ensembleRewrite;
    if (rewrite.sourceObjs == nullptr) {
        (void)MoxInitRewriteEnsemble(interp, numParameters + 2, prefixLength + numParameters, objv);
        Mox_NRAddCallback(interp, MoxClearRootEnsemble, nullptr, nullptr, nullptr, nullptr);
    } else if (rewrite.numInsertedObjs >= numParameters + 2) {
        // The change written out: numParameters + 2 words go and prefixLength + numParameters
        // come, so the parameters cancel and prefixLength - 2 remains.
        rewrite.numInsertedObjs += prefixLength - 2;
    } else {
        rewrite.numRemovedObjs += numParameters + 2 - rewrite.numInsertedObjs;
        rewrite.numInsertedObjs += prefixLength - 1;
    }
    // Keeps the struct allocated while the target runs, even if the target deletes this ensemble.
    // ReleaseEnsembleCallback gives the count back.
    ensPtr->refCount++;
    Mox_NRAddCallback(interp, ReleaseEnsembleCallback, ensPtr, nullptr, nullptr, nullptr);
    Mox_NRAddCallback(interp, ReleaseDispatchWords, words, reinterpret_cast<void *>(static_cast<intptr_t>(wordCount)),
            nullptr, nullptr);
    // Placed after the callbacks are queued, so an error return here leaves the release of the
    // words and of the ensemble's count to them.
    if (MoxLimitsActive(interp) && MoxLimitPoll(interp) != MOX_OK) [[unlikely]] {
        return MOX_ERROR;
    }
    return MoxNREvalObjv(interp, wordCount, words, MOX_EVAL_INVOKE, nullptr);
}

// ---- built-in ensembles ----------------------------------------------------------------------

static int NRWrapperCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The client data is the table row, which supplies the real procedure along with that
    // procedure's own client data.
    const MoxEnsembleRow *rowPtr = static_cast<const MoxEnsembleRow *>(clientData);
    return Mox_NRCallObjProc(interp, rowPtr->nreProc, rowPtr->clientData, objc, objv);
}

// Creates one command per row in the namespace ::mox::name, up to the row whose name is null, and
// the ensemble ::name that maps each row's name to its command. For name string, a row length maps
// to ::mox::string::length. Rows may serve as client data, so the array must outlive the commands
// made from it.
Mox_Command MoxMakeEnsemble(Mox_Interp *interp, const char *name, const MoxEnsembleRow map[])
{
    char nsName[200];
    snprintf(nsName, sizeof nsName, "::mox::%s", name);
    Namespace *nsPtr = MoxEnsureNamespace(interp, nsName);
    if (nsPtr == nullptr) {
        Mox_Panic("unable to find or create %s namespace!", nsName);
    }
    char cmdName[200];
    snprintf(cmdName, sizeof cmdName, "::%s", name);
    Mox_Command token = Mox_CreateEnsemble(interp, cmdName, MoxPublicNamespace(nsPtr),
            MOX_ENSEMBLE_PREFIX | ENSEMBLE_COMPILE);
    Mox_Obj *mapObj = Mox_NewDictObj();
    Mox_IncrRefCount(mapObj);
    for (const MoxEnsembleRow *rowPtr = map; rowPtr->name != nullptr; rowPtr++) {
        char implName[300];
        snprintf(implName, sizeof implName, "%s::%s", nsName, rowPtr->name);
        // A row without a plain procedure goes through NRWrapperCmd, which needs the row itself as
        // client data. Other rows pass their own procedure and client data directly. The cast
        // drops const for storage only; the wrapper just reads the row.
        Mox_ObjCmdProc *objProc = rowPtr->proc != nullptr ? rowPtr->proc : NRWrapperCmd;
        void *clientData = rowPtr->proc != nullptr ? rowPtr->clientData : const_cast<MoxEnsembleRow *>(rowPtr);
        Command *cmdPtr = MoxCommandOf(Mox_NRCreateCommand(interp, implName, objProc, rowPtr->nreProc, clientData,
                nullptr));
        if (cmdPtr != nullptr) {
            cmdPtr->compileProc = rowPtr->compileProc;
            if (rowPtr->unsafe) {
                MoxUnsafeSubcommandCreated(interp, implName);
            }
        }
        Mox_Obj *targetObj = Mox_NewStringObj(implName, -1);
        MoxCannotFail(Mox_DictObjPut(nullptr, mapObj, Mox_NewStringObj(rowPtr->name, -1),
                Mox_NewListObj(1, &targetObj)));
    }
    MoxCannotFail(Mox_SetEnsembleMappingDict(interp, token, mapObj));
    Mox_DecrRefCount(mapObj);
    return token;
}

// ---- compiling ensemble calls -----------------------------------------------------------------

// The target of the subcommand word in the ensemble's map, or null when it
// cannot be known now; *nameObjPtr gets the canonical subcommand name.
static Mox_Obj *CompileTimeTarget(EnsembleConfig *ensPtr, Mox_Obj *wordObj, Mox_Obj **nameObjPtr, bool *toRunTimePtr)
{
    Mox_Obj *targetObj = nullptr;
    *toRunTimePtr = false;
    // With a subcommand list, only its names count, and the map is asked for the one that matched.
    // A null result from this branch leaves *toRunTimePtr false, so MoxCompileEnsemble falls back
    // a level.
    if (ensPtr->subcmdList != nullptr) {
        int count;
        Mox_Obj **names;
        if (Mox_ListObjGetElements(nullptr, ensPtr->subcmdList, &count, &names) != MOX_OK) {
            return nullptr;
        }
        Mox_Obj *matchObj = nullptr;
        const char *word = Mox_GetString(wordObj);
        size_t wordBytes = strlen(word);
        for (int i = 0; i < count; i++) {
            const char *name = Mox_GetString(names[i]);
            if (strcmp(name, word) == 0) {
                matchObj = names[i];
                break;
            }
            if ((ensPtr->flags & MOX_ENSEMBLE_PREFIX) && strncmp(name, word, wordBytes) == 0) {
                // The list is in no particular order. An exact name met after one abbreviated
                // match replaces it, but a second abbreviated match gives up at once and leaves
                // the choice to run time.
                if (matchObj != nullptr) {
                    return nullptr;
                }
                matchObj = names[i];
            }
        }
        if (matchObj == nullptr || Mox_DictObjGet(nullptr, ensPtr->subcommandDict, matchObj, &targetObj) != MOX_OK) {
            return nullptr;
        }
        *nameObjPtr = matchObj;
        return targetObj;
    }
    // The full name is tried directly, which settles the case without a scan. Abbreviations are
    // considered only on a miss, and only if the ensemble allows them.
    if (Mox_DictObjGet(nullptr, ensPtr->subcommandDict, wordObj, &targetObj) != MOX_OK) {
        return nullptr;
    }
    if (targetObj != nullptr) {
        *nameObjPtr = wordObj;
        return targetObj;
    }
    if (!(ensPtr->flags & MOX_ENSEMBLE_PREFIX)) {
        return nullptr;
    }
    const char *word = Mox_GetString(wordObj);
    size_t wordBytes = strlen(word);
    Mox_DictSearch search;
    Mox_Obj *keyObj, *valueObj;
    int done;
    if (Mox_DictObjFirst(nullptr, ensPtr->subcommandDict, &search, &keyObj, &valueObj, &done) != MOX_OK) {
        return nullptr;
    }
    int matches = 0;
    for (; !done; Mox_DictObjNext(&search, &keyObj, &valueObj, &done)) {
        if (strncmp(Mox_GetString(keyObj), word, wordBytes) == 0) {
            matches++;
            *nameObjPtr = keyObj;
            targetObj = valueObj;
        }
    }
    Mox_DictObjDone(&search);
    if (matches != 1) {
        *toRunTimePtr = true;           // unknown or ambiguous: the ensemble reports it
        return nullptr;
    }
    return targetObj;
}

// Pushes the words as typed (an abbreviated subcommand too: the usage
// message shows it as the ensemble does), then the implementation's name,
// and invokes it with the words after the consumed ones.
static void CompileToInvokedCommand(Mox_Interp *interp, Mox_Parse *parsePtr, Mox_Obj *namesObj, Command *cmdPtr,
        CompileEnv *envPtr)
{
    int numNames;
    MoxCannotFail(Mox_ListObjLength(nullptr, namesObj, &numNames));
    Mox_Token *wordPtr = parsePtr->tokens;
    // A word's token is followed by its components, so the next word lies componentCount + 1
    // tokens further on. A simple word keeps its text in the single component after it.
    for (int i = 0; i < parsePtr->wordCount; i++, wordPtr += wordPtr->componentCount + 1) {
        if (wordPtr->kind == MOX_TOKEN_SIMPLE_WORD) {
            MoxPushLiteral(envPtr, wordPtr[1].start, wordPtr[1].length);
        } else {
            MoxCompileTokens(interp, wordPtr + 1, wordPtr->componentCount, envPtr);
        }
    }
    Mox_Obj *fullNameObj = Mox_NewObj();
    Mox_IncrRefCount(fullNameObj);
    Mox_GetCommandFullName(interp, MoxTokenOf(cmdPtr), fullNameObj);
    int numBytes;
    const char *fullName = Mox_GetStringFromObj(fullNameObj, &numBytes);
    int index = MoxRegisterLiteral(envPtr, fullName, numBytes, LIT_COMMAND_NAME);
    Mox_Obj *literalObj = MoxFetchLiteral(envPtr, static_cast<unsigned>(index));
    // Ties the literal to the command now, unless it already carries the command name type from an
    // earlier use.
    if (literalObj->type != &moxCmdNameType) {
        MoxSetCmdNameObj(interp, literalObj, cmdPtr);
    }
    MoxEmitPush(envPtr, index);
    Mox_DecrRefCount(fullNameObj);
    // For ens sub x with one name resolved, the stack holds ens, sub, x and ::impl. The operands 3
    // and 2 say that of three words the first two give way to the implementation, so it runs as
    // ::impl x.
    MoxEmitInst41(envPtr, INST_invokeReplace, parsePtr->wordCount, numNames + 1);
    MoxAdjustStackDepth(envPtr, -1);     // the implementation's name is popped too
}

// Resolves literal subcommand words now: the implementation is compiled
// inline by its own compiler, or invoked directly.
int MoxCompileEnsemble(Mox_Interp *interp, void *parse, Command *cmdPtr, void *env)
{
    auto *parsePtr = static_cast<Mox_Parse *>(parse);
    auto *envPtr = static_cast<CompileEnv *>(env);
    // currentPtr is the command that the first depth words stand for, and previousPtr the one a
    // level before. Each resolved word adds one name and one to depth, so namesObj holds depth - 1
    // names whenever invoke is reached.
    Command *currentPtr = cmdPtr, *previousPtr = nullptr;
    int depth = 1;
    Mox_Obj *namesObj = Mox_NewListObj(0, nullptr);
    Mox_IncrRefCount(namesObj);
    Mox_Token *wordPtr = parsePtr->tokens + parsePtr->tokens->componentCount + 1;
    int code = MOX_OK;
    // A bare ensemble name has no subcommand to resolve, so the loop is skipped and the ensemble
    // itself is invoked.
    bool fallBack = parsePtr->wordCount < 2;
    while (!fallBack) {
        EnsembleConfig *ensPtr = EnsembleOf(MoxTokenOf(currentPtr));
        // These cases are left to run time: a subcommand word that is not plain text, an ensemble
        // without a map, or one whose parameters come before the subcommand.
        if (ensPtr == nullptr || wordPtr->kind != MOX_TOKEN_SIMPLE_WORD || ensPtr->subcommandDict == nullptr
                || ensPtr->parameterList != nullptr) {
            fallBack = true;
            break;
        }
        Mox_Obj *wordObj = Mox_NewStringObj(wordPtr[1].start, wordPtr[1].length);
        Mox_IncrRefCount(wordObj);
        Mox_Obj *nameObj = nullptr;
        bool toRunTime;
        Mox_Obj *targetObj = CompileTimeTarget(ensPtr, wordObj, &nameObj, &toRunTime);
        if (targetObj == nullptr) {
            Mox_DecrRefCount(wordObj);
            // When toRunTime is set, the current ensemble is invoked directly and reports the bad
            // word itself. Otherwise the code at invoke steps back one level first.
            fallBack = !toRunTime;
            goto invoke;
        }
        // nameObj may be wordObj itself, so the list takes its reference before the word's own is
        // dropped.
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, namesObj, nameObj));
        Mox_DecrRefCount(wordObj);
        int targetLength;
        Mox_Obj **targetWords;
        Command *targetPtr = nullptr;
        // Only a target of one word that names an existing command is handled. A longer target
        // leaves targetPtr null and ends in MOX_ERROR below.
        if (Mox_ListObjGetElements(nullptr, targetObj, &targetLength, &targetWords) == MOX_OK && targetLength == 1) {
            targetPtr = MoxCommandOf(Mox_FindCommand(interp, Mox_GetString(targetWords[0]), nullptr, 0));
        }
        // In these cases the function returns MOX_ERROR before it has emitted an instruction.
        if (targetPtr == nullptr || Mox_IsSafe(interp) || (targetPtr->namespacePtr->flags & NS_SUPPRESS_COMPILATION)
                || (targetPtr->flags & CMD_HAS_EXEC_TRACES) || (interp->flags & DONT_COMPILE_CMDS_INLINE)) {
            code = MOX_ERROR;
            goto done;
        }
        previousPtr = currentPtr;
        currentPtr = targetPtr;
        depth++;
        wordPtr += wordPtr->componentCount + 1;
        // A target that is an ensemble too is resolved with the next word. If no word is left,
        // fallBack ends the loop before wordPtr, which has moved past the last word, is read.
        if (targetPtr->compileProc == MoxCompileEnsemble) {
            fallBack = depth >= parsePtr->wordCount;
            continue;
        }
        // depth passes on how many leading words the command takes up. If its own compiler
        // declines, the command is still known and is invoked directly.
        if (MoxAttemptCompileProc(interp, parsePtr, depth, targetPtr, envPtr) == MOX_OK) {
            goto done;
        }
        goto invoke;
    }
invoke:
    // Steps back a level when the nested ensemble could not be resolved. In ens a $b, where a
    // leads to another ensemble, depth returns from 2 to 1, the name a is removed from the list,
    // and ens is invoked with a and $b resolved at run time.
    if (fallBack && depth > 1) {
        currentPtr = previousPtr;
        depth--;
        MoxCannotFail(Mox_ListObjReplace(nullptr, namesObj, depth - 1, 1, 0, nullptr));
    }
    // depth equals numNames + 1, the second operand that CompileToInvokedCommand emits, so this
    // bounds both operands. Past either limit nothing is emitted and MOX_ERROR is returned.
    if (depth < 250 && parsePtr->wordCount <= 255) {
        CompileToInvokedCommand(interp, parsePtr, namesObj, currentPtr, envPtr);
    } else {
        code = MOX_ERROR;
    }
done:
    Mox_DecrRefCount(namesObj);
    return code;
}

// ---- namespace ensemble ----------------------------------------------------------------------

enum EnsembleOption { OPT_COMMAND, OPT_MAP, OPT_NAMESPACE, OPT_PARAMETERS, OPT_PREFIXES, OPT_SUBCOMMANDS, OPT_UNKNOWN };

// Qualifies the first word of each target with the current namespace.
static int QualifyMap(Mox_Interp *interp, Mox_Obj *mapObj, Mox_Obj **resultPtr)
{
    Namespace *currNsPtr = MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    Mox_Obj *newMapObj = Mox_NewDictObj();
    // On success this reference passes to the caller, who has to drop it; the error paths drop it
    // here, which frees the partly filled map.
    Mox_IncrRefCount(newMapObj);
    Mox_DictSearch search;
    Mox_Obj *keyObj, *valueObj;
    int done;
    if (Mox_DictObjFirst(interp, mapObj, &search, &keyObj, &valueObj, &done) != MOX_OK) {
        Mox_DecrRefCount(newMapObj);
        return MOX_ERROR;
    }
    for (; !done; Mox_DictObjNext(&search, &keyObj, &valueObj, &done)) {
        int length;
        Mox_Obj **words;
        if (Mox_ListObjGetElements(interp, valueObj, &length, &words) != MOX_OK || length == 0) {
            if (length == 0) {
                Mox_SetObjResult(interp, Mox_NewStringObj("ensemble subcommand implementations must be non-empty lists",
                        -1));
                Mox_SetErrorCode(interp, "MOX", "ENSEMBLE", "EMPTY_TARGET", nullptr);
            }
            Mox_DictObjDone(&search);
            Mox_DecrRefCount(newMapObj);
            return MOX_ERROR;
        }
        // A new list is made for each target, so qualifying its first word does not alter the map
        // that was passed in.
        Mox_Obj *targetObj = Mox_NewListObj(length, words);
        const char *first = Mox_GetString(words[0]);
        // In namespace ::a the target f x becomes ::a::f x, while ::b::f x stays as it is. The
        // words after the first are arguments and are left alone.
        if (first[0] != ':' || first[1] != ':') {
            const char *separator = currNsPtr == interp->globalNamespace ? "" : "::";
            Mox_Obj *qualObj = Mox_ObjPrintf("%s%s%s", currNsPtr->fullName, separator, first);
            MoxCannotFail(MoxListObjSetElement(nullptr, targetObj, 0, qualObj));
        }
        MoxCannotFail(Mox_DictObjPut(nullptr, newMapObj, keyObj, targetObj));
    }
    Mox_DictObjDone(&search);
    *resultPtr = newMapObj;
    return MOX_OK;
}

// The index found in a name array is used on the id array beside it, so both must keep the same
// order. The pair for create accepts -command, and the pair for configure has -namespace in its
// place.
static const char *const createOptions[] = {"-command", "-map", "-parameters", "-prefixes", "-subcommands",
    "-unknown", nullptr};
static const EnsembleOption createOptionIds[] = {OPT_COMMAND, OPT_MAP, OPT_PARAMETERS, OPT_PREFIXES, OPT_SUBCOMMANDS,
    OPT_UNKNOWN};
static const char *const configOptions[] = {"-map", "-namespace", "-parameters", "-prefixes", "-subcommands",
    "-unknown", nullptr};
static const EnsembleOption configOptionIds[] = {OPT_MAP, OPT_NAMESPACE, OPT_PARAMETERS, OPT_PREFIXES,
    OPT_SUBCOMMANDS, OPT_UNKNOWN};

// Applies one option; the caller restores the old settings on failure.
static int ApplyOption(Mox_Interp *interp, Mox_Command token, EnsembleOption option, Mox_Obj *valueObj)
{
    switch (option) {
    case OPT_MAP: {
        Mox_Obj *mapObj;
        if (QualifyMap(interp, valueObj, &mapObj) != MOX_OK) {
            return MOX_ERROR;
        }
        // The map's reference from QualifyMap is dropped whether or not the setter accepted it; if
        // it did, the ensemble holds its own.
        int result = Mox_SetEnsembleMappingDict(interp, token, mapObj);
        Mox_DecrRefCount(mapObj);
        return result;
    }
    case OPT_NAMESPACE:
        Mox_SetObjResult(interp, Mox_NewStringObj("option -namespace is read-only", -1));
        Mox_SetErrorCode(interp, "MOX", "ENSEMBLE", "READ_ONLY", nullptr);
        return MOX_ERROR;
    case OPT_PARAMETERS:
        return Mox_SetEnsembleParameterList(interp, token, valueObj);
    case OPT_PREFIXES: {
        int isPrefix;
        if (Mox_GetBooleanFromObj(interp, valueObj, &isPrefix) != MOX_OK) {
            return MOX_ERROR;
        }
        int flags = 0;
        // Starting from the current flags preserves ENSEMBLE_COMPILE, which Mox_SetEnsembleFlags
        // would clear if it were not passed back in.
        MoxCannotFail(Mox_GetEnsembleFlags(interp, token, &flags));
        return Mox_SetEnsembleFlags(interp, token, isPrefix ? flags | MOX_ENSEMBLE_PREFIX
                : flags & ~MOX_ENSEMBLE_PREFIX);
    }
    case OPT_SUBCOMMANDS:
        return Mox_SetEnsembleSubcommandList(interp, token, valueObj);
    case OPT_UNKNOWN:
        return Mox_SetEnsembleUnknownHandler(interp, token, valueObj);
    // EnsembleCreate has already used the value as the command's name, so nothing remains to be
    // applied.
    case OPT_COMMAND:
        break;
    }
    return MOX_OK;
}

static int EnsembleCreate(Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The first two words are ensemble and create, so an even count means that each option has its
    // value.
    if (objc % 2 != 0) {
        Mox_WrongNumArgs(interp, 2, objv, "?option value ...?");
        return MOX_ERROR;
    }
    Namespace *nsPtr = MoxNamespaceOf(Mox_GetCurrentNamespace(interp));
    const char *name = nsPtr->fullName;
    // A first pass checks the option names before a command exists and picks up the name, the last
    // -command winning. That check is why the same lookup cannot fail in the second pass.
    for (int i = 2; i < objc; i += 2) {
        int index;
        if (Mox_GetIndexFromObj(interp, objv[i], createOptions, "option", 0, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        if (createOptionIds[index] == OPT_COMMAND) {
            name = Mox_GetString(objv[i + 1]);
        }
    }
    Mox_Command token = Mox_CreateEnsemble(interp, name, MoxPublicNamespace(nsPtr), MOX_ENSEMBLE_PREFIX);
    if (token == nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("can't create ensemble \"%s\"", name));
        return MOX_ERROR;
    }
    for (int i = 2; i < objc; i += 2) {
        int index;
        MoxCannotFail(Mox_GetIndexFromObj(interp, objv[i], createOptions, "option", 0, &index));
        // A bad value shows up only once the ensemble exists, so the new command is deleted again.
        if (ApplyOption(interp, token, createOptionIds[index], objv[i + 1]) != MOX_OK) {
            (void)Mox_DeleteCommandFromToken(interp, token);
            return MOX_ERROR;
        }
    }
    Mox_Obj *nameObj = Mox_NewObj();
    Mox_GetCommandFullName(interp, token, nameObj);
    Mox_SetObjResult(interp, nameObj);
    return MOX_OK;
}

// An unset option is shown as an empty value, not null. Some results are new and others belong to
// the ensemble, so callers hand them on without dropping a reference.
static Mox_Obj *OptionValue(EnsembleConfig *ensPtr, EnsembleOption option)
{
    Mox_Obj *valueObj = nullptr;
    switch (option) {
    case OPT_MAP:
        valueObj = ensPtr->subcommandDict;
        break;
    case OPT_NAMESPACE:
        return Mox_NewStringObj(ensPtr->nsPtr->fullName, -1);
    case OPT_PARAMETERS:
        valueObj = ensPtr->parameterList;
        break;
    case OPT_PREFIXES:
        return Mox_NewBooleanObj((ensPtr->flags & MOX_ENSEMBLE_PREFIX) != 0);
    case OPT_SUBCOMMANDS:
        valueObj = ensPtr->subcmdList;
        break;
    case OPT_UNKNOWN:
        valueObj = ensPtr->unknownHandler;
        break;
    case OPT_COMMAND:
        break;
    }
    return valueObj != nullptr ? valueObj : Mox_NewObj();
}

static int EnsembleConfigure(Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // Three words list all the options, four query one, and an odd count from five up sets pairs:
    // ensemble configure cmd -map m has five.
    if (objc < 3 || (objc != 4 && objc % 2 != 1)) {
        Mox_WrongNumArgs(interp, 2, objv, "cmdname ?-option value ...?");
        return MOX_ERROR;
    }
    Mox_Command token = Mox_FindEnsemble(interp, objv[2], MOX_LEAVE_ERR_MSG);
    if (token == nullptr) {
        return MOX_ERROR;
    }
    // Needs no null test, since Mox_FindEnsemble returns only tokens that EnsembleOf accepts, or
    // null.
    EnsembleConfig *ensPtr = EnsembleOf(token);
    if (objc == 3) {
        Mox_Obj *listObj = Mox_NewObj();
        for (int i = 0; configOptions[i] != nullptr; i++) {
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, Mox_NewStringObj(configOptions[i], -1)));
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, OptionValue(ensPtr, configOptionIds[i])));
        }
        Mox_SetObjResult(interp, listObj);
        return MOX_OK;
    }
    int index;
    if (objc == 4) {
        if (Mox_GetIndexFromObj(interp, objv[3], configOptions, "option", 0, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        Mox_SetObjResult(interp, OptionValue(ensPtr, configOptionIds[index]));
        return MOX_OK;
    }
    // The setters release the values they replace, so these references keep the old ones alive in
    // case they have to be put back.
    Mox_Obj *saved[4] = {ensPtr->subcommandDict, ensPtr->parameterList, ensPtr->subcmdList, ensPtr->unknownHandler};
    for (Mox_Obj *objPtr : saved) {
        if (objPtr != nullptr) {
            Mox_IncrRefCount(objPtr);
        }
    }
    int savedFlags = ensPtr->flags;
    int result = MOX_OK;
    for (int i = 3; i < objc && result == MOX_OK; i += 2) {
        result = Mox_GetIndexFromObj(interp, objv[i], configOptions, "option", 0, &index);
        if (result == MOX_OK) {
            result = ApplyOption(interp, token, configOptionIds[index], objv[i + 1]);
        }
    }
    if (result != MOX_OK) {
        // Options are applied one at a time, so when the third fails the first two are already in
        // force and everything is put back. numParameters is derived and has to be measured again.
        // ConfigChanged then makes the next lookup rebuild from the restored settings. The compile
        // procedure needs no restoring, as the options here change only the prefix flag.
        SetOption(&ensPtr->subcommandDict, saved[0]);
        SetOption(&ensPtr->parameterList, saved[1]);
        ensPtr->numParameters = 0;
        if (saved[1] != nullptr) {
            MoxCannotFail(Mox_ListObjLength(nullptr, saved[1], &ensPtr->numParameters));
        }
        SetOption(&ensPtr->subcmdList, saved[2]);
        SetOption(&ensPtr->unknownHandler, saved[3]);
        ensPtr->flags = savedFlags;
        ConfigChanged(interp, ensPtr);
    } else {
        // Clears what applying the options may have left as the result, so success returns an
        // empty one.
        Mox_ResetResult(interp);
    }
    for (Mox_Obj *objPtr : saved) {
        if (objPtr != nullptr) {
            Mox_DecrRefCount(objPtr);
        }
    }
    return result;
}

int MoxNamespaceEnsembleCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    static const char *const subcommands[] = {"configure", "create", "exists", nullptr};
    if (MoxNamespaceOf(Mox_GetCurrentNamespace(interp))->flags & NS_DYING) {
        Mox_SetObjResult(interp, Mox_NewStringObj("tried to manipulate ensemble of deleted namespace", -1));
        Mox_SetErrorCode(interp, "MOX", "ENSEMBLE", "DEAD", nullptr);
        return MOX_ERROR;
    }
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
        return MOX_ERROR;
    }
    int index;
    if (Mox_GetIndexFromObj(interp, objv[1], subcommands, "subcommand", 0, &index) != MOX_OK) {
        return MOX_ERROR;
    }
    // The index follows the order of the subcommands array: 0 is configure, 1 is create, and 2,
    // exists, is handled by the code after both tests.
    if (index == 1) {
        return EnsembleCreate(interp, objc, objv);
    }
    if (index == 0) {
        return EnsembleConfigure(interp, objc, objv);
    }
    if (objc != 3) {
        Mox_WrongNumArgs(interp, 2, objv, "cmdname");
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewBooleanObj(Mox_FindEnsemble(interp, objv[2], 0) != nullptr));
    return MOX_OK;
}
