// moxDictObj.cpp: the "dict" value type and its native interface.
//
// A dictionary value owns one DictRep: a value-keyed hash table whose entries
// are also chained in insertion order, which is the order of the string form
// and of every iteration. Replacing a value keeps its entry's place; new keys
// go to the tail. A DictRep is never shared between values (duplicating
// copies the table, sharing keys and values), but a running search holds a
// reference so the record outlives a change of the value's type. Every
// change made here bumps the record's epoch, which makes a running search
// panic on its next step. Text parsed into a dictionary is kept until the
// dictionary is modified. List parsing and quoting live in moxListObj.cpp.
#include "moxInt.h"

#include <climits>

namespace {

struct ChainEntry {
    Mox_HashEntry entry;  // first: the table hands out this address
    ChainEntry *prevInOrder;
    ChainEntry *nextInOrder;
};

// The table finds an entry by key and the chain gives the order, both over the same ChainEntry
// blocks. PutEntry and RemoveEntry change the two together, so table.entryCount is also the length
// of the chain.
struct DictRep {
    Mox_HashTable table;
    ChainEntry *entryChainHead;
    ChainEntry *entryChainTail;
    int32_t epoch;
    int32_t refCount;      // the owning value plus each active search
    Mox_Obj *parentDict;   // set only between a path walk and its propagation
};

}  // namespace

static void FreeDictInternalRep(Mox_Obj *dictObj);
static void DupDictInternalRep(Mox_Obj *srcObj, Mox_Obj *copyObj);
static void UpdateStringOfDict(Mox_Obj *dictObj);
static int SetDictFromAny(Mox_Interp *interp, Mox_Obj *objPtr);

constinit const Mox_ObjType moxDictType = {
    "dict", FreeDictInternalRep, DupDictInternalRep, UpdateStringOfDict, SetDictFromAny,
};

// Called by the table when a key is new. It takes the key's reference here, but the value stays
// null until PutEntry stores one, and LinkAtTail alone puts the entry in the chain.
static Mox_HashEntry *AllocChainEntry(Mox_HashTable *, void *keyPtr)
{
    auto *chain = static_cast<ChainEntry *>(Mox_Alloc(sizeof(ChainEntry)));
    auto *keyObj = static_cast<Mox_Obj *>(keyPtr);
    chain->entry.key.objPtr = keyObj;
    Mox_IncrRefCount(keyObj);
    chain->entry.value = nullptr;
    chain->prevInOrder = nullptr;
    chain->nextInOrder = nullptr;
    return &chain->entry;
}

static constinit const Mox_HashKeyType chainHashKeyType = {
    MOX_HASH_KEY_TYPE_VERSION, 0, MoxHashObjKey, MoxCompareObjKeys, AllocChainEntry, MoxFreeObjEntry,
};

static constexpr int LOCAL_FLAG_COUNT = 20;

static inline DictRep *DictRepOf(const Mox_Obj *dictObj)
{
    return static_cast<DictRep *>(dictObj->internalRep.asTwoPointers.first);
}

static inline ChainEntry *ChainOf(Mox_HashEntry *entry)
{
    return reinterpret_cast<ChainEntry *>(entry);
}

static inline Mox_Obj *KeyOf(const ChainEntry *chain) { return chain->entry.key.objPtr; }
static inline Mox_Obj *ValueOf(const ChainEntry *chain) { return static_cast<Mox_Obj *>(chain->entry.value); }

// Overwrites the internal representation without releasing what was there, so a value of another
// type goes through MoxFreeIntRep first, as in SetDictFromAny. The record's initial count of 1
// passes to the value.
static void InstallDictRep(Mox_Obj *objPtr, DictRep *dict)
{
    objPtr->internalRep.asTwoPointers.first = dict;
    objPtr->internalRep.asTwoPointers.second = nullptr;
    objPtr->type = &moxDictType;
}

// ---- records ---------------------------------------------------------------------

static DictRep *NewDictRep()
{
    auto *dict = static_cast<DictRep *>(Mox_Alloc(sizeof(DictRep)));
    Mox_InitCustomHashTable(&dict->table, MOX_CUSTOM_PTR_KEYS, &chainHashKeyType);
    dict->entryChainHead = nullptr;
    dict->entryChainTail = nullptr;
    dict->epoch = 0;
    dict->refCount = 1;
    dict->parentDict = nullptr;
    return dict;
}

static void LinkAtTail(DictRep *dict, ChainEntry *chain)
{
    chain->nextInOrder = nullptr;
    chain->prevInOrder = dict->entryChainTail;
    if (dict->entryChainTail != nullptr) {
        dict->entryChainTail->nextInOrder = chain;
    } else {
        dict->entryChainHead = chain;
    }
    dict->entryChainTail = chain;
}

// A missing neighbour means the entry sits at that end, so the head or tail pointer moves instead.
// Removing the sole entry takes both else branches and leaves both ends null.
static void Unlink(DictRep *dict, ChainEntry *chain)
{
    if (chain->prevInOrder != nullptr) {
        chain->prevInOrder->nextInOrder = chain->nextInOrder;
    } else {
        dict->entryChainHead = chain->nextInOrder;
    }
    if (chain->nextInOrder != nullptr) {
        chain->nextInOrder->prevInOrder = chain->prevInOrder;
    } else {
        dict->entryChainTail = chain->prevInOrder;
    }
}

// Stores valueObj under keyObj (new keys at the tail, old ones keep their
// place). The value gains a reference; a replaced one loses its own.
static void PutEntry(DictRep *dict, Mox_Obj *keyObj, Mox_Obj *valueObj)
{
    int isNew;
    ChainEntry *chain = ChainOf(Mox_CreateHashEntry(&dict->table, keyObj, &isNew));
    // Taken before the old value is dropped: storing the value that is already there could
    // otherwise bring its count to zero and free it while it is still needed.
    Mox_IncrRefCount(valueObj);
    if (isNew) {
        LinkAtTail(dict, chain);
    } else {
        Mox_DecrRefCount(ValueOf(chain));
    }
    chain->entry.value = valueObj;
}

// Returns false and changes nothing when the key is absent. The value and the links are read from
// the entry, so both are dealt with before Mox_DeleteHashEntry frees the block. The value's
// reference goes last, when neither table nor chain mentions it.
static bool RemoveEntry(DictRep *dict, Mox_Obj *keyObj)
{
    Mox_HashEntry *entry = Mox_FindHashEntry(&dict->table, keyObj);
    if (entry == nullptr) {
        return false;
    }
    ChainEntry *chain = ChainOf(entry);
    Mox_Obj *valueObj = ValueOf(chain);
    Unlink(dict, chain);
    Mox_DeleteHashEntry(entry);
    Mox_DecrRefCount(valueObj);
    return true;
}

// Values are released by hand, since PutEntry and not the table took their references. This comes
// before the table is deleted, because the chain runs through the table's entries.
static void DeleteDictRep(DictRep *dict)
{
    for (ChainEntry *chain = dict->entryChainHead; chain != nullptr; chain = chain->nextInOrder) {
        Mox_DecrRefCount(ValueOf(chain));
        chain->entry.value = nullptr;
    }
    Mox_DeleteHashTable(&dict->table);
    Mox_Free(dict);
}

static void ReleaseDictRep(DictRep *dict)
{
    if (--dict->refCount <= 0) {
        DeleteDictRep(dict);
    }
}

// Detaches the record from the value before letting go of it. If a search still holds a count, the
// entries live on until that search ends.
static void FreeDictInternalRep(Mox_Obj *dictObj)
{
    DictRep *dict = DictRepOf(dictObj);
    dictObj->internalRep.asTwoPointers.first = nullptr;
    dictObj->type = nullptr;
    ReleaseDictRep(dict);
}

// Putting the entries in chain order gives the copy the same order. Its record starts with its own
// epoch and a count of 1, so a search on the source has no hold on it.
static void DupDictInternalRep(Mox_Obj *srcObj, Mox_Obj *copyObj)
{
    DictRep *source = DictRepOf(srcObj);
    DictRep *dict = NewDictRep();
    for (ChainEntry *chain = source->entryChainHead; chain != nullptr; chain = chain->nextInOrder) {
        PutEntry(dict, KeyOf(chain), ValueOf(chain));
    }
    InstallDictRep(copyObj, dict);
}

// ---- string form ---------------------------------------------------------------------

static void UpdateStringOfDict(Mox_Obj *dictObj)
{
    if (DictRepOf(dictObj)->table.entryCount == 0) {
        dictObj->stringRep = moxEmptyStringRep;
        dictObj->length = 0;
        return;
    }
    MoxGenerateContainerText(dictObj);
}

// The cursor is the entry's address, its low bit set once the key is out.
Mox_Obj *MoxDictNextElement(const Mox_Obj *dictObj, uintptr_t *cursorPtr)
{
    // Begins with a cursor of 0. For entries A and B the calls return A's key (cursor A|1), A's
    // value (cursor A), B's key (B|1), B's value (B), then null, and null again if called once
    // more. The low bit is free because an entry holding pointers has an even address. No epoch is
    // checked here, so the dictionary must not change during the walk.
    uintptr_t cursor = *cursorPtr;
    ChainEntry *chain = reinterpret_cast<ChainEntry *>(cursor & ~static_cast<uintptr_t>(1));
    if (chain == nullptr) {
        chain = DictRepOf(dictObj)->entryChainHead;
        if (chain == nullptr) {
            return nullptr;
        }
        *cursorPtr = reinterpret_cast<uintptr_t>(chain) | 1;
        return KeyOf(chain);
    }
    if (cursor & 1) {
        *cursorPtr = reinterpret_cast<uintptr_t>(chain);
        return ValueOf(chain);
    }
    chain = chain->nextInOrder;
    if (chain == nullptr) {
        return nullptr;
    }
    *cursorPtr = reinterpret_cast<uintptr_t>(chain) | 1;
    return KeyOf(chain);
}

int MoxDictEntryCount(const Mox_Obj *dictObj)
{
    return DictRepOf(dictObj)->table.entryCount;
}

// ---- conversion ----------------------------------------------------------------------

static int DictFormatError(Mox_Interp *interp, bool missingValue)
{
    if (interp == nullptr) {
        return MOX_ERROR;
    }
    if (missingValue) {
        Mox_SetObjResult(interp, Mox_NewStringObj("missing value to go with key", -1));
    }
    Mox_SetErrorCode(interp, "MOX", "VALUE", "DICTIONARY", static_cast<char *>(nullptr));
    return MOX_ERROR;
}

static int FillDictFromList(Mox_Interp *interp, Mox_Obj *listObj, DictRep *dict)
{
    int objc;
    Mox_Obj **objv;
    if (Mox_ListObjGetElements(interp, listObj, &objc, &objv) != MOX_OK) {
        return MOX_ERROR;
    }
    if (objc % 2 != 0) {
        return DictFormatError(interp, true);
    }
    for (int i = 0; i < objc; i += 2) {
        // The list a 1 b 2 a 3 becomes the two entries a 3 b 2. Its text is therefore made now,
        // while the list form still exists, and SetDictFromAny leaves that text in place.
        if (Mox_FindHashEntry(&dict->table, objv[i]) != nullptr && listObj->stringRep == nullptr) {
            // The shorter dictionary would not reproduce the list's text.
            Mox_GetString(listObj);
        }
        PutEntry(dict, objv[i], objv[i + 1]);
    }
    return MOX_OK;
}

// A new string value of one element's text.
static Mox_Obj *ElementObj(const char *element, int numBytes, int literal)
{
    if (literal) {
        return Mox_NewStringObj(element, numBytes);
    }
    char *text = static_cast<char *>(Mox_Alloc(static_cast<size_t>(numBytes) + 1));
    int length = MoxCopyAndCollapse(numBytes, element, text);
    Mox_Obj *elemObj = Mox_NewStringObj(text, length);
    Mox_Free(text);
    return elemObj;
}

static int FillDictFromText(Mox_Interp *interp, Mox_Obj *objPtr, DictRep *dict)
{
    int length;
    const char *text = Mox_GetStringFromObj(objPtr, &length);
    const char *p = text;
    const char *limit = text + length;
    while (p < limit) {
        const char *element;
        int elemSize, literal;
        if (MoxFindElement(interp, p, static_cast<int>(limit - p), &element, &p, &elemSize, &literal) != MOX_OK) {
            return DictFormatError(interp, false);
        }
        // No further element was found before the end of the text, as when only white space was
        // left. That ends the dictionary without an error.
        if (element == limit) {
            break;
        }
        // The text is used up right after a key: in a 1 b nothing follows b, so the conversion
        // fails.
        if (p == limit) {
            return DictFormatError(interp, true);
        }
        Mox_Obj *keyObj = ElementObj(element, elemSize, literal);
        // The key needs a holder of its own. If an equal key is already in the table, PutEntry
        // keeps the old key object and takes no reference to this one, so the release after the
        // store is what frees it.
        Mox_IncrRefCount(keyObj);
        if (MoxFindElement(interp, p, static_cast<int>(limit - p), &element, &p, &elemSize, &literal) != MOX_OK) {
            Mox_DecrRefCount(keyObj);
            return DictFormatError(interp, false);
        }
        Mox_Obj *valueObj = ElementObj(element, elemSize, literal);
        Mox_IncrRefCount(valueObj);
        PutEntry(dict, keyObj, valueObj);
        Mox_DecrRefCount(valueObj);
        Mox_DecrRefCount(keyObj);
    }
    return MOX_OK;
}

// Fills a separate record and installs it only when the whole input was good, so a failure leaves
// the value with its old type. The old representation is freed after the filling, since the list
// branch reads elements that belong to it.
static int SetDictFromAny(Mox_Interp *interp, Mox_Obj *objPtr)
{
    if (objPtr->type == &moxDictType) {
        return MOX_OK;
    }
    DictRep *dict = NewDictRep();
    int code = objPtr->type == &moxListType ? FillDictFromList(interp, objPtr, dict)
                                            : FillDictFromText(interp, objPtr, dict);
    if (code != MOX_OK) {
        DeleteDictRep(dict);
        return MOX_ERROR;
    }
    MoxFreeIntRep(objPtr);
    InstallDictRep(objPtr, dict);
    return MOX_OK;
}

// Converts on demand and returns null on failure. The record is borrowed from the value, with no
// count taken, so it must not be used after the value changes type.
static inline DictRep *GetDictRep(Mox_Interp *interp, Mox_Obj *dictObj)
{
    if (dictObj->type != &moxDictType && SetDictFromAny(interp, dictObj) != MOX_OK) {
        return nullptr;
    }
    return DictRepOf(dictObj);
}

// ---- the native interface ----------------------------------------------------------------

extern "C" Mox_Obj *Mox_NewDictObj(void)
{
    Mox_Obj *dictObj = MoxNewObjInline();
    dictObj->stringRep = nullptr;
    InstallDictRep(dictObj, NewDictRep());
    return dictObj;
}

extern "C" Mox_Obj *Mox_DbNewDictObj(const char *, int)
{
    return Mox_NewDictObj();
}

// The value must be unshared, or its other holders would see the change. Conversion comes before
// the text is dropped, so a failure keeps the text. The epoch moves even when an existing value is
// merely replaced.
extern "C" int Mox_DictObjPut(Mox_Interp *interp, Mox_Obj *dictObj, Mox_Obj *keyObj, Mox_Obj *valueObj)
{
    MoxCheckUnshared(dictObj, "Mox_DictObjPut");
    DictRep *dict = GetDictRep(interp, dictObj);
    if (dict == nullptr) {
        return MOX_ERROR;
    }
    Mox_InvalidateStringRep(dictObj);
    PutEntry(dict, keyObj, valueObj);
    dict->epoch++;
    return MOX_OK;
}

// An absent key is not an error: it gives MOX_OK with a null value, so callers test both. The
// value returned is borrowed from its entry.
extern "C" int Mox_DictObjGet(Mox_Interp *interp, Mox_Obj *dictObj, Mox_Obj *keyObj, Mox_Obj **valueObjPtr)
{
    DictRep *dict = GetDictRep(interp, dictObj);
    if (dict == nullptr) {
        *valueObjPtr = nullptr;
        return MOX_ERROR;
    }
    Mox_HashEntry *entry = Mox_FindHashEntry(&dict->table, keyObj);
    *valueObjPtr = entry != nullptr ? static_cast<Mox_Obj *>(Mox_GetHashValue(entry)) : nullptr;
    return MOX_OK;
}

extern "C" int Mox_DictObjRemove(Mox_Interp *interp, Mox_Obj *dictObj, Mox_Obj *keyObj)
{
    MoxCheckUnshared(dictObj, "Mox_DictObjRemove");
    DictRep *dict = GetDictRep(interp, dictObj);
    if (dict == nullptr) {
        return MOX_ERROR;
    }
    Mox_InvalidateStringRep(dictObj);
    // An absent key still returns MOX_OK and leaves running searches valid, though the text has
    // been dropped and will be built afresh.
    if (RemoveEntry(dict, keyObj)) {
        dict->epoch++;
    }
    return MOX_OK;
}

extern "C" int Mox_DictObjSize(Mox_Interp *interp, Mox_Obj *dictObj, int *sizePtr)
{
    DictRep *dict = GetDictRep(interp, dictObj);
    if (dict == nullptr) {
        return MOX_ERROR;
    }
    *sizePtr = dict->table.entryCount;
    return MOX_OK;
}

static inline void SetPair(const ChainEntry *chain, Mox_Obj **keyObjPtr, Mox_Obj **valueObjPtr)
{
    if (keyObjPtr != nullptr) {
        *keyObjPtr = KeyOf(chain);
    }
    if (valueObjPtr != nullptr) {
        *valueObjPtr = ValueOf(chain);
    }
}

// With at least one entry, the search takes a count on the record, given back by Mox_DictObjNext
// at the end or by Mox_DictObjDone when the caller stops early. An empty dictionary takes no count
// and sets neither key nor value. On MOX_ERROR the search and the done flag are left unset.
extern "C" int Mox_DictObjFirst(Mox_Interp *interp, Mox_Obj *dictObj, Mox_DictSearch *search, Mox_Obj **keyObjPtr,
        Mox_Obj **valueObjPtr, int *donePtr)
{
    DictRep *dict = GetDictRep(interp, dictObj);
    if (dict == nullptr) {
        return MOX_ERROR;
    }
    ChainEntry *chain = dict->entryChainHead;
    if (chain == nullptr) {
        search->epoch = -1;
        *donePtr = 1;
        return MOX_OK;
    }
    *donePtr = 0;
    search->dict = dict;
    search->epoch = dict->epoch;
    search->next = chain->nextInOrder;
    dict->refCount++;
    SetPair(chain, keyObjPtr, valueObjPtr);
    return MOX_OK;
}

extern "C" void Mox_DictObjNext(Mox_DictSearch *search, Mox_Obj **keyObjPtr, Mox_Obj **valueObjPtr, int *donePtr)
{
    if (search->epoch == -1) {
        *donePtr = 1;
        return;
    }
    // Tested before search->next is followed, because a change may have freed the entry it points
    // to.
    if (search->epoch != static_cast<DictRep *>(search->dict)->epoch) {
        Mox_Panic("concurrent dictionary modification and search");
    }
    auto *chain = static_cast<ChainEntry *>(search->next);
    if (chain == nullptr) {
        Mox_DictObjDone(search);
        *donePtr = 1;
        return;
    }
    search->next = chain->nextInOrder;
    *donePtr = 0;
    SetPair(chain, keyObjPtr, valueObjPtr);
}

// May be called again on a finished search: the epoch of -1, written here or by Mox_DictObjFirst
// for an empty dictionary, keeps the count from being given back twice.
extern "C" void Mox_DictObjDone(Mox_DictSearch *search)
{
    if (search->epoch == -1) {
        return;
    }
    search->epoch = -1;
    ReleaseDictRep(static_cast<DictRep *>(search->dict));
}

// ---- key paths -------------------------------------------------------------------------

static Mox_Obj *KeyNotKnown(Mox_Interp *interp, Mox_Obj *keyObj)
{
    if (interp != nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("key \"%s\" not known in dictionary", Mox_GetString(keyObj)));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "DICT", Mox_GetString(keyObj), static_cast<char *>(nullptr));
    }
    return nullptr;
}

// Returns the dictionary reached by the keys, null on error, or PATH_MISSING for an absent key
// under PATH_EXISTS; with keyc 0 that is dictObj itself. PATH_UPDATE makes each child on the way
// unshared and links it to its parent for MoxInvalidateDictChain, which the caller runs after its
// change.
Mox_Obj *MoxTraceDictPath(Mox_Interp *interp, Mox_Obj *dictObj, int keyc, Mox_Obj *const keyv[], int flags)
{
    DictRep *dict = GetDictRep(interp, dictObj);
    if (dict == nullptr) {
        return nullptr;
    }
    if (flags & PATH_UPDATE) {
        dict->parentDict = nullptr;
    }
    Mox_Obj *currentObj = dictObj;
    for (int i = 0; i < keyc; i++) {
        Mox_HashEntry *entry = Mox_FindHashEntry(&dict->table, keyv[i]);
        if (entry == nullptr) {
            if (flags & PATH_EXISTS) {
                return PATH_MISSING;
            }
            if ((flags & PATH_CREATE) != PATH_CREATE) {
                return KeyNotKnown(interp, keyv[i]);
            }
            PutEntry(dict, keyv[i], Mox_NewDictObj());
            entry = Mox_FindHashEntry(&dict->table, keyv[i]);
        }
        auto *childObj = static_cast<Mox_Obj *>(Mox_GetHashValue(entry));
        DictRep *childDict = GetDictRep(interp, childObj);
        if (childDict == nullptr) {
            return nullptr;
        }
        if (flags & PATH_UPDATE) {
            // A child held elsewhere is replaced in its entry by a copy, so the coming change does
            // not show through the other holders. The original was converted just above, so the
            // copy is a dictionary already and its record can be read without a check.
            if (Mox_IsShared(childObj)) {
                Mox_Obj *copyObj = Mox_DuplicateObj(childObj);
                Mox_IncrRefCount(copyObj);
                Mox_DecrRefCount(childObj);
                Mox_SetHashValue(entry, copyObj);
                dict->epoch++;
                childObj = copyObj;
                childDict = DictRepOf(copyObj);
            }
            childDict->parentDict = currentObj;
        }
        currentObj = childObj;
        dict = childDict;
    }
    return currentObj;
}

// Climbs from the changed dictionary to the root, because the text of each parent contains that of
// its child. The link is read before it is cleared, so a later call does not follow it again.
void MoxInvalidateDictChain(Mox_Obj *dictObj)
{
    while (dictObj != nullptr && dictObj->type == &moxDictType) {
        Mox_InvalidateStringRep(dictObj);
        DictRep *dict = DictRepOf(dictObj);
        dict->epoch++;
        dictObj = dict->parentDict;
        dict->parentDict = nullptr;
    }
}

extern "C" int Mox_DictObjPutKeyList(Mox_Interp *interp, Mox_Obj *dictObj, int keyc, Mox_Obj *const keyv[],
        Mox_Obj *valueObj)
{
    MoxCheckUnshared(dictObj, "Mox_DictObjPutKeyList");
    if (keyc < 1) {
        Mox_Panic("%s called with empty key list", "Mox_DictObjPutKeyList");
    }
    // The last key stays out of the walk: with keys a b c, the walk opens or creates a and b, and
    // the value goes under c in the dictionary returned.
    Mox_Obj *targetObj = MoxTraceDictPath(interp, dictObj, keyc - 1, keyv, PATH_CREATE);
    if (targetObj == nullptr) {
        return MOX_ERROR;
    }
    PutEntry(DictRepOf(targetObj), keyv[keyc - 1], valueObj);
    MoxInvalidateDictChain(targetObj);
    return MOX_OK;
}

extern "C" int Mox_DictObjRemoveKeyList(Mox_Interp *interp, Mox_Obj *dictObj, int keyc, Mox_Obj *const keyv[])
{
    MoxCheckUnshared(dictObj, "Mox_DictObjRemoveKeyList");
    if (keyc < 1) {
        Mox_Panic("%s called with empty key list", "Mox_DictObjRemoveKeyList");
    }
    Mox_Obj *targetObj = MoxTraceDictPath(interp, dictObj, keyc - 1, keyv, PATH_UPDATE);
    if (targetObj == nullptr) {
        return MOX_ERROR;
    }
    RemoveEntry(DictRepOf(targetObj), keyv[keyc - 1]);
    MoxInvalidateDictChain(targetObj);
    return MOX_OK;
}

char *MoxDictStats(Mox_Interp *interp, Mox_Obj *dictObj)
{
    DictRep *dict = GetDictRep(interp, dictObj);
    return dict != nullptr ? Mox_HashStats(&dict->table) : nullptr;
}

Mox_Obj *MoxDictWithInit(Mox_Interp *interp, Mox_Obj *dictObj, int pathc, Mox_Obj *const pathv[])
{
    if (pathc > 0) {
        dictObj = MoxTraceDictPath(interp, dictObj, pathc, pathv, PATH_READ);
        if (dictObj == nullptr) {
            return nullptr;
        }
    }
    // Variable traces may run scripts that change or shimmer the dictionary:
    // the held reference makes them copy it, the search keeps the record.
    Mox_IncrRefCount(dictObj);
    Mox_DictSearch search;
    Mox_Obj *keyObj, *valueObj;
    int done;
    if (Mox_DictObjFirst(interp, dictObj, &search, &keyObj, &valueObj, &done) != MOX_OK) {
        Mox_DecrRefCount(dictObj);
        return nullptr;
    }
    Mox_Obj *keysObj = Mox_NewListObj(0, nullptr);
    Mox_IncrRefCount(keysObj);
    for (; !done; Mox_DictObjNext(&search, &keyObj, &valueObj, &done)) {
        // On failure the variables set so far stay set. The search is still active and has to be
        // ended here, whereas after a full loop Mox_DictObjNext has already ended it.
        if (Mox_ListObjAppendElement(interp, keysObj, keyObj) != MOX_OK
                || Mox_ObjSetVar2(interp, keyObj, nullptr, valueObj, MOX_LEAVE_ERR_MSG) == nullptr) {
            Mox_DictObjDone(&search);
            Mox_DecrRefCount(keysObj);
            Mox_DecrRefCount(dictObj);
            return nullptr;
        }
    }
    Mox_DecrRefCount(dictObj);
    keysObj->refCount--;  // handed out with no holder, as a new value
    return keysObj;
}
