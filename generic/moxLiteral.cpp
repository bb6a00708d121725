// moxLiteral.cpp: the interpreter's shared literal table and each
// compilation's local literal array.
//
// One value per distinct (string, namespace) pair is shared by every
// CompileEnv and ByteCode of an interpreter; an entry's refCount counts those
// users and the table holds one reference on the value. The table is created
// on first use and freed when its last entry goes, so an interpreter that
// never compiled owns none.
#include "moxCompile.h"

#include <cstring>

// Marks local entries that are not in the local hash (added by value or hidden).
static Namespace *const HIDDEN_LITERAL = reinterpret_cast<Namespace *>(1);

unsigned MoxHashLiteralString(const char *bytes, int numBytes)
{
    unsigned hash = 0;
    for (int i = 0; i < numBytes; i++) {
        hash = 9 * hash + static_cast<unsigned char>(bytes[i]);
    }
    return hash;
}

void MoxInitLiteralTable(LiteralTable *tablePtr)
{
    tablePtr->buckets = tablePtr->staticBuckets;
    for (LiteralEntry *&bucket : tablePtr->staticBuckets) {
        bucket = nullptr;
    }
    tablePtr->bucketCount = 4;
    tablePtr->entryCount = 0;
    tablePtr->rebuildSize = 12;
    tablePtr->mask = 3;
}

// Frees the entries of a global table and drops the table's references.
void MoxDeleteLiteralTable(Mox_Interp *interp, LiteralTable *tablePtr)
{
    (void)interp;
    for (int i = 0; i < tablePtr->bucketCount; i++) {
        LiteralEntry *entryPtr = tablePtr->buckets[i];
        while (entryPtr != nullptr) {
            LiteralEntry *next = entryPtr->next;
            Mox_DecrRefCount(entryPtr->value);
            Mox_Free(entryPtr);
            entryPtr = next;
        }
    }
    if (tablePtr->buckets != tablePtr->staticBuckets) {
        Mox_Free(tablePtr->buckets);
    }
    MoxInitLiteralTable(tablePtr);
}

static void RebuildLiteralTable(LiteralTable *tablePtr)
{
    int oldCount = tablePtr->bucketCount;
    LiteralEntry **oldBuckets = tablePtr->buckets;
    int newCount = oldCount * 4;
    tablePtr->buckets = static_cast<LiteralEntry **>(Mox_Alloc(sizeof(LiteralEntry *) * static_cast<size_t>(newCount)));
    memset(tablePtr->buckets, 0, sizeof(LiteralEntry *) * static_cast<size_t>(newCount));
    tablePtr->bucketCount = newCount;
    tablePtr->rebuildSize *= 4;
    tablePtr->mask = 4 * tablePtr->mask + 3;
    for (int i = 0; i < oldCount; i++) {
        LiteralEntry *entryPtr = oldBuckets[i];
        while (entryPtr != nullptr) {
            LiteralEntry *next = entryPtr->next;
            int numBytes;
            const char *bytes = Mox_GetStringFromObj(entryPtr->value, &numBytes);
            unsigned index = MoxHashLiteralString(bytes, numBytes) & static_cast<unsigned>(tablePtr->mask);
            entryPtr->next = tablePtr->buckets[index];
            tablePtr->buckets[index] = entryPtr;
            entryPtr = next;
        }
    }
    if (oldBuckets != tablePtr->staticBuckets) {
        Mox_Free(oldBuckets);
    }
}

static LiteralTable *GlobalTable(Mox_Interp *interp, bool create)
{
    auto *tablePtr = static_cast<LiteralTable *>(interp->literalTable);
    if (tablePtr == nullptr && create) {
        tablePtr = static_cast<LiteralTable *>(Mox_Alloc(sizeof(LiteralTable)));
        MoxInitLiteralTable(tablePtr);
        interp->literalTable = tablePtr;
    }
    return tablePtr;
}

static bool SameString(Mox_Obj *objPtr, const char *bytes, int numBytes)
{
    int length;
    const char *text = Mox_GetStringFromObj(objPtr, &length);
    return length == numBytes && memcmp(text, bytes, static_cast<size_t>(numBytes)) == 0;
}

// The shared literal of the string in nsPtr (null for ordinary literals).
// With newPtr null only looks up: null when absent. Otherwise the entry's use
// count is raised and *newPtr says whether it was created. With
// LIT_TAKE_BYTES the heap bytes are handed over.
Mox_Obj *MoxCreateLiteral(Mox_Interp *interp, const char *bytes, int numBytes, int hash, int *newPtr,
        Namespace *nsPtr, int flags, LiteralEntry **globalPtrPtr)
{
    if (numBytes < 0) {
        numBytes = static_cast<int>(strlen(bytes));
    }
    unsigned fullHash = hash < 0 ? MoxHashLiteralString(bytes, numBytes) : static_cast<unsigned>(hash);
    LiteralTable *tablePtr = GlobalTable(interp, newPtr != nullptr);
    if (tablePtr == nullptr) {
        return nullptr;
    }
    unsigned index = fullHash & static_cast<unsigned>(tablePtr->mask);
    for (LiteralEntry *entryPtr = tablePtr->buckets[index]; entryPtr != nullptr; entryPtr = entryPtr->next) {
        if (entryPtr->namespacePtr == nsPtr && SameString(entryPtr->value, bytes, numBytes)) {
            if (flags & LIT_TAKE_BYTES) {
                Mox_Free(const_cast<char *>(bytes));
            }
            if (newPtr != nullptr) {
                *newPtr = 0;
                entryPtr->refCount++;
            }
            if (globalPtrPtr != nullptr) {
                *globalPtrPtr = entryPtr;
            }
            return entryPtr->value;
        }
    }
    if (newPtr == nullptr) {
        return nullptr;
    }
    Mox_Obj *objPtr = Mox_NewStringObj(bytes, numBytes);
    if (flags & LIT_TAKE_BYTES) {
        Mox_Free(const_cast<char *>(bytes));
    }
    Mox_IncrRefCount(objPtr);
    auto *entryPtr = static_cast<LiteralEntry *>(Mox_Alloc(sizeof(LiteralEntry)));
    *entryPtr = {tablePtr->buckets[index], objPtr, 1, nsPtr};
    tablePtr->buckets[index] = entryPtr;
    if (++tablePtr->entryCount >= tablePtr->rebuildSize) {
        RebuildLiteralTable(tablePtr);
    }
    *newPtr = 1;
    if (globalPtrPtr != nullptr) {
        *globalPtrPtr = entryPtr;
    }
    return objPtr;
}

// Relinks the local hash over the local array (after the array moved or
// the hash grew). Hidden literals stay out of it.
static void RehashLocalLiterals(CompileEnv *envPtr)
{
    LiteralTable *localPtr = &envPtr->localLiterals;
    for (int i = 0; i < localPtr->bucketCount; i++) {
        localPtr->buckets[i] = nullptr;
    }
    for (int i = 0; i < envPtr->literalCount; i++) {
        LiteralEntry *entryPtr = &envPtr->literals[i];
        if (entryPtr->namespacePtr == HIDDEN_LITERAL) {
            continue;
        }
        int numBytes;
        const char *bytes = Mox_GetStringFromObj(entryPtr->value, &numBytes);
        unsigned index = MoxHashLiteralString(bytes, numBytes) & static_cast<unsigned>(localPtr->mask);
        entryPtr->next = localPtr->buckets[index];
        localPtr->buckets[index] = entryPtr;
    }
}

static void GrowLocalLiterals(CompileEnv *envPtr)
{
    int newCapacity = 2 * envPtr->literalCapacity;
    size_t newBytes = sizeof(LiteralEntry) * static_cast<size_t>(newCapacity);
    if (envPtr->literalsOnHeap) {
        envPtr->literals = static_cast<LiteralEntry *>(Mox_Realloc(envPtr->literals, newBytes));
    } else {
        auto *newArray = static_cast<LiteralEntry *>(Mox_Alloc(newBytes));
        memcpy(newArray, envPtr->literals, sizeof(LiteralEntry) * static_cast<size_t>(envPtr->literalCount));
        envPtr->literals = newArray;
        envPtr->literalsOnHeap = true;
    }
    envPtr->literalCapacity = newCapacity;
    RehashLocalLiterals(envPtr);  // chains link array entries by pointer
}

// Appends objPtr to the local array without hashing; takes a reference.
int MoxAddLiteralObj(CompileEnv *envPtr, Mox_Obj *objPtr, LiteralEntry **litPtrPtr)
{
    if (envPtr->literalCount >= envPtr->literalCapacity) {
        GrowLocalLiterals(envPtr);
    }
    int index = envPtr->literalCount++;
    LiteralEntry *entryPtr = &envPtr->literals[index];
    *entryPtr = {nullptr, objPtr, -1, HIDDEN_LITERAL};
    Mox_IncrRefCount(objPtr);
    if (litPtrPtr != nullptr) {
        *litPtrPtr = entryPtr;
    }
    return index;
}

static Namespace *CommandLiteralNamespace(Mox_Interp *interp, const char *bytes, int numBytes)
{
    if (numBytes >= 2 && bytes[0] == ':' && bytes[1] == ':') {
        return interp->globalNamespace;
    }
    return interp->varFrame != nullptr ? interp->varFrame->namespacePtr : interp->globalNamespace;
}

// Index of the literal for the string in this compilation.
int MoxRegisterLiteral(CompileEnv *envPtr, const char *bytes, int numBytes, int flags)
{
    if (numBytes < 0) {
        numBytes = bytes != nullptr ? static_cast<int>(strlen(bytes)) : 0;
    }
    if (bytes == nullptr) {
        bytes = "";
    }
    unsigned hash = MoxHashLiteralString(bytes, numBytes);
    LiteralTable *localPtr = &envPtr->localLiterals;
    unsigned localIndex = hash & static_cast<unsigned>(localPtr->mask);
    for (LiteralEntry *entryPtr = localPtr->buckets[localIndex]; entryPtr != nullptr; entryPtr = entryPtr->next) {
        if (SameString(entryPtr->value, bytes, numBytes)) {
            if (flags & LIT_TAKE_BYTES) {
                Mox_Free(const_cast<char *>(bytes));
            }
            return static_cast<int>(entryPtr - envPtr->literals);
        }
    }
    Mox_Interp *interp = envPtr->interp;
    Namespace *nsPtr = (flags & LIT_COMMAND_NAME) ? CommandLiteralNamespace(interp, bytes, numBytes) : nullptr;
    int isNew;
    Mox_Obj *objPtr = MoxCreateLiteral(interp, bytes, numBytes, static_cast<int>(hash), &isNew, nsPtr,
            flags & LIT_TAKE_BYTES, nullptr);
    LiteralEntry *entryPtr;
    int index = MoxAddLiteralObj(envPtr, objPtr, &entryPtr);
    entryPtr->namespacePtr = nullptr;
    entryPtr->next = localPtr->buckets[localIndex];
    localPtr->buckets[localIndex] = entryPtr;
    if (++localPtr->entryCount >= localPtr->rebuildSize) {
        if (localPtr->buckets != localPtr->staticBuckets) {
            Mox_Free(localPtr->buckets);
        }
        localPtr->bucketCount *= 4;
        localPtr->buckets = static_cast<LiteralEntry **>(
                Mox_Alloc(sizeof(LiteralEntry *) * static_cast<size_t>(localPtr->bucketCount)));
        localPtr->rebuildSize *= 4;
        localPtr->mask = 4 * localPtr->mask + 3;
        RehashLocalLiterals(envPtr);
    }
    return index;
}

Mox_Obj *MoxFetchLiteral(CompileEnv *envPtr, unsigned index)
{
    if (index >= static_cast<unsigned>(envPtr->literalCount)) {
        return nullptr;
    }
    return envPtr->literals[index].value;
}

// Gives the literal at index a private copy and takes it out of the local hash.
void MoxHideLiteral(Mox_Interp *interp, CompileEnv *envPtr, int index)
{
    LiteralEntry *entryPtr = &envPtr->literals[index];
    if (entryPtr->namespacePtr == HIDDEN_LITERAL) {
        return;
    }
    LiteralTable *localPtr = &envPtr->localLiterals;
    for (LiteralEntry **linkPtr = localPtr->buckets + 0; linkPtr < localPtr->buckets + localPtr->bucketCount; linkPtr++) {
        for (LiteralEntry **p = linkPtr; *p != nullptr; p = &(*p)->next) {
            if (*p == entryPtr) {
                *p = entryPtr->next;
                localPtr->entryCount--;
                goto unlinked;
            }
        }
    }
unlinked:
    Mox_Obj *oldObj = entryPtr->value;
    int numBytes;
    const char *bytes = Mox_GetStringFromObj(oldObj, &numBytes);
    entryPtr->value = Mox_NewStringObj(bytes, numBytes);
    Mox_IncrRefCount(entryPtr->value);
    entryPtr->namespacePtr = HIDDEN_LITERAL;
    MoxReleaseLiteral(interp, oldObj);
}

// Drops one use of a literal value and the caller's reference on it.
void MoxReleaseLiteral(Mox_Interp *interp, Mox_Obj *objPtr)
{
    LiteralTable *tablePtr = interp != nullptr ? GlobalTable(interp, false) : nullptr;
    if (tablePtr != nullptr) {
        int numBytes;
        const char *bytes = Mox_GetStringFromObj(objPtr, &numBytes);
        unsigned index = MoxHashLiteralString(bytes, numBytes) & static_cast<unsigned>(tablePtr->mask);
        for (LiteralEntry **linkPtr = &tablePtr->buckets[index]; *linkPtr != nullptr; linkPtr = &(*linkPtr)->next) {
            LiteralEntry *entryPtr = *linkPtr;
            if (entryPtr->value != objPtr) {
                continue;
            }
            if (--entryPtr->refCount == 0) {
                *linkPtr = entryPtr->next;
                Mox_DecrRefCount(entryPtr->value);
                Mox_Free(entryPtr);
                if (--tablePtr->entryCount == 0) {
                    MoxDeleteLiteralTable(interp, tablePtr);
                    Mox_Free(tablePtr);
                    interp->literalTable = nullptr;
                }
            }
            break;
        }
    }
    Mox_DecrRefCount(objPtr);
}

// Forgets the command cached in the command-name literal of name in nsPtr.
void MoxInvalidateCmdLiteral(Mox_Interp *interp, const char *name, Namespace *nsPtr)
{
    Mox_Obj *literalObj = MoxCreateLiteral(interp, name, -1, -1, nullptr, nsPtr, 0, nullptr);
    if (literalObj != nullptr && literalObj->type == &moxCmdNameType) {
        (void)Mox_GetString(literalObj);
        MoxFreeIntRep(literalObj);
    }
}
