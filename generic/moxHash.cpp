// moxHash.cpp: the chained hash table behind every keyed table of the library.
//
// Bucket counts are powers of four; a table grows x4 when the entry count
// reaches three per bucket, re-bucketing from the stored hash without
// rehashing. New entries go to the head of their chain, which fixes the
// iteration order scripts see through `array names`. Value keys hash like
// strings; their entry operations live here too so variable tables and
// dictionaries can reuse the hash and the comparison.
#include "moxInt.h"

#include <cstdio>
#include <cstdlib>

// Average number of entries per bucket at which a table grows: 4 buckets are rebuilt when the 12th
// entry goes in, 16 buckets at the 48th.
static constexpr int kGrowFactor = 3;

static unsigned int HashStringKey(Mox_HashTable *table, void *keyPtr);
static int CompareStringKeys(void *keyPtr, Mox_HashEntry *entry);
static Mox_HashEntry *AllocStringEntry(Mox_HashTable *table, void *keyPtr);
static unsigned int HashArrayKey(Mox_HashTable *table, void *keyPtr);
static int CompareArrayKeys(void *keyPtr, Mox_HashEntry *entry);
static Mox_HashEntry *AllocArrayEntry(Mox_HashTable *table, void *keyPtr);
static Mox_HashEntry *AllocObjEntry(Mox_HashTable *table, void *keyPtr);
static inline unsigned int HashValueKey(Mox_Obj *keyObj);
static inline bool ValueKeysEqual(Mox_Obj *keyObj, Mox_Obj *entryObj);

extern "C" {
// The null last member means that entries are released with a plain Mox_Free; the key text lies
// inside the entry.
const Mox_HashKeyType moxStringHashKeyType = {
    MOX_HASH_KEY_TYPE_VERSION, 0, HashStringKey, CompareStringKeys, AllocStringEntry, nullptr,
};
// With every procedure null, FindOrCreate falls back on the pointer itself: its low 32 bits are
// the hash, the whole pointer is compared, and a plain entry is allocated.
const Mox_HashKeyType moxOneWordHashKeyType = {
    MOX_HASH_KEY_TYPE_VERSION, 0, nullptr, nullptr, nullptr, nullptr,
};
// The hash is a plain sum of words, so the randomize flag makes BucketIndex spread it with a
// multiplication.
const Mox_HashKeyType moxArrayHashKeyType = {
    MOX_HASH_KEY_TYPE_VERSION, MOX_HASH_KEY_RANDOMIZE_HASH, HashArrayKey, CompareArrayKeys, AllocArrayEntry, nullptr,
};
// Entries hold a reference to their key value, so this type needs its own procedure to free them.
const Mox_HashKeyType moxObjHashKeyType = {
    MOX_HASH_KEY_TYPE_VERSION, 0, MoxHashObjKey, MoxCompareObjKeys, AllocObjEntry, MoxFreeObjEntry,
};
}

// A key kind that matches none of the cases is an array key, and keyKind is then the number of
// ints in it. For the two custom kinds the table must have been given a real keyType, since
// callers dereference the result.
static inline const Mox_HashKeyType *KeyTypeOf(const Mox_HashTable *table)
{
    switch (table->keyKind) {
    case MOX_STRING_KEYS:
        return &moxStringHashKeyType;
    case MOX_ONE_WORD_KEYS:
        return &moxOneWordHashKeyType;
    case MOX_CUSTOM_PTR_KEYS:
    case MOX_CUSTOM_TYPE_KEYS:
        return table->keyType;
    default:
        return &moxArrayHashKeyType;
    }
}

// Keys that differ only in low bits (aligned addresses) must spread, so
// unhashed and randomised keys take the product's bits just below bit 30.
static inline int BucketIndex(const Mox_HashTable *table, const Mox_HashKeyType *keyType, size_t hash)
{
    // A key type with its own hash procedure and no randomize flag uses the low bits of the hash
    // as they are.
    if (keyType->hashKeyProc != nullptr && !(keyType->flags & MOX_HASH_KEY_RANDOMIZE_HASH)) {
        return static_cast<int>(hash & static_cast<size_t>(table->mask));
    }
    uint64_t product = static_cast<uint64_t>(hash) * 1103515245u;
    // A new table has shift 28 and mask 3 and so takes bits 28 and 29 of the product. After one
    // growth, shift 26 and mask 15 take bits 26 to 29.
    return static_cast<int>((product >> table->indexShift) & static_cast<uint64_t>(table->mask));
}

// FreeBuckets tests the same flag, so memory from malloc goes back to free and memory from
// Mox_Alloc to Mox_Free. The block is not cleared here; RebuildTable does that.
static void *AllocBuckets(const Mox_HashKeyType *keyType, size_t numBytes)
{
    if (keyType->flags & MOX_HASH_KEY_SYSTEM_HASH) {
        void *ptr = malloc(numBytes);
        if (ptr == nullptr) {
            Mox_Panic("unable to alloc %zu bytes", numBytes);
        }
        return ptr;
    }
    return Mox_Alloc(numBytes);
}

static void FreeBuckets(const Mox_HashKeyType *keyType, void *ptr)
{
    if (keyType->flags & MOX_HASH_KEY_SYSTEM_HASH) {
        free(ptr);
    } else {
        Mox_Free(ptr);
    }
}

// Quadruples the bucket array and relinks the existing entries into it. Entries don't move in
// memory, so pointers to them stay valid, but their iteration order can change.
static void RebuildTable(Mox_HashTable *table)
{
    const Mox_HashKeyType *keyType = KeyTypeOf(table);
    int oldCount = table->bucketCount;
    Mox_HashEntry **oldBuckets = table->buckets;
    if (table->bucketCount > (INT32_MAX / 4)) {
        Mox_Panic("hash table too large to grow");
    }
    table->bucketCount *= 4;
    table->growThreshold = table->bucketCount * kGrowFactor;
    // Four times the buckets need two more index bits. Shift and mask must change together with
    // bucketCount, and before BucketIndex is called below: shift 28 and mask 3 become 26 and 15.
    table->indexShift -= 2;
    table->mask = table->mask * 4 + 3;
    size_t numBytes = static_cast<size_t>(table->bucketCount) * sizeof(Mox_HashEntry *);
    table->buckets = static_cast<Mox_HashEntry **>(AllocBuckets(keyType, numBytes));
    memset(table->buckets, 0, numBytes);
    for (int i = 0; i < oldCount; i++) {
        Mox_HashEntry *entry = oldBuckets[i];
        while (entry != nullptr) {
            // The successor is read first because relinking overwrites nextEntry. Walking from the
            // head and pushing onto new heads reverses the relative order of entries that land in
            // the same bucket.
            Mox_HashEntry *next = entry->nextEntry;
            int index = BucketIndex(table, keyType, entry->hash);
            entry->nextEntry = table->buckets[index];
            table->buckets[index] = entry;
            entry = next;
        }
    }
    // The first array is embedded in the table itself and must not be passed to an allocator.
    if (oldBuckets != table->staticBuckets) {
        FreeBuckets(keyType, oldBuckets);
    }
}

// Look-up when newPtr is null, else insertion.
static Mox_HashEntry *FindOrCreate(Mox_HashTable *table, const void *key, int *newPtr)
{
    const Mox_HashKeyType *keyType = KeyTypeOf(table);
    void *keyPtr = const_cast<void *>(key);
    // Value keys (variables, dictionaries) are hashed and compared inline.
    bool isValueKey = keyType->hashKeyProc == MoxHashObjKey && keyType->compareKeysProc == MoxCompareObjKeys;
    size_t hash = isValueKey ? HashValueKey(static_cast<Mox_Obj *>(keyPtr))
            : keyType->hashKeyProc != nullptr ? keyType->hashKeyProc(table, keyPtr)
                                              : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
    int index = BucketIndex(table, keyType, hash);
    for (Mox_HashEntry *entry = table->buckets[index]; entry != nullptr; entry = entry->nextEntry) {
        // The stored hash rules out most other keys in the chain without a full comparison. Equal
        // hashes prove nothing, so the key is compared next.
        if (entry->hash != hash) {
            continue;
        }
        bool isEqual = isValueKey ? ValueKeysEqual(static_cast<Mox_Obj *>(keyPtr), entry->key.objPtr)
                : keyType->compareKeysProc != nullptr ? keyType->compareKeysProc(keyPtr, entry) != 0
                                                      : entry->key.oneWordValue == key;
        if (isEqual) {
            if (newPtr != nullptr) {
                *newPtr = 0;
            }
            return entry;
        }
    }
    if (newPtr == nullptr) {
        return nullptr;
    }
    *newPtr = 1;
    Mox_HashEntry *entry;
    // An allocEntryProc fills in the key and the value only; table, hash and chain link are set
    // below for both kinds of entry.
    if (keyType->allocEntryProc != nullptr) {
        entry = keyType->allocEntryProc(table, keyPtr);
    } else {
        entry = static_cast<Mox_HashEntry *>(Mox_Alloc(sizeof(Mox_HashEntry)));
        entry->key.oneWordValue = static_cast<char *>(keyPtr);
        entry->value = nullptr;
    }
    // MoxDeleteHashEntry-style removal depends on these fields: the table pointer leads back to
    // the buckets, and the stored hash gives the bucket again after any growth.
    entry->table = table;
    entry->hash = hash;
    entry->nextEntry = table->buckets[index];
    table->buckets[index] = entry;
    table->entryCount++;
    // Growing comes after linking, so the new entry is redistributed with the others and the
    // returned pointer is still good.
    if (table->entryCount >= table->growThreshold) {
        RebuildTable(table);
    }
    return entry;
}

static Mox_HashEntry *FindEntry(Mox_HashTable *table, const void *key)
{
    return FindOrCreate(table, key, nullptr);
}

// Installed by Mox_DeleteHashTable so that a look-up through findProc panics until the table is
// initialised again.
static Mox_HashEntry *BogusFind(Mox_HashTable *, const void *)
{
    Mox_Panic("called %s on deleted table", "Mox_FindHashEntry");
}

static Mox_HashEntry *BogusCreate(Mox_HashTable *, const void *, int *)
{
    Mox_Panic("called %s on deleted table", "Mox_CreateHashEntry");
}

// The address -1 stands for "no key type given". It is only compared, not dereferenced, and leaves
// keyType null.
extern "C" void Mox_InitHashTable(Mox_HashTable *table, int keyKind)
{
    Mox_InitCustomHashTable(table, keyKind, reinterpret_cast<const Mox_HashKeyType *>(-1));
}

extern "C" void Mox_InitCustomHashTable(Mox_HashTable *table, int keyKind, const Mox_HashKeyType *keyType)
{
    // A small table needs no allocation for its buckets. Because buckets then points into the
    // table itself, a bytewise copy of the structure would still refer to the original's array.
    table->buckets = table->staticBuckets;
    for (int i = 0; i < MOX_SMALL_HASH_TABLE; i++) {
        table->staticBuckets[i] = nullptr;
    }
    table->bucketCount = MOX_SMALL_HASH_TABLE;
    table->entryCount = 0;
    table->growThreshold = MOX_SMALL_HASH_TABLE * kGrowFactor;
    // These two values belong to a table of four buckets; RebuildTable adjusts them step by step
    // from here.
    table->indexShift = 28;
    table->mask = 3;
    table->keyKind = keyKind;
    table->findProc = FindEntry;
    table->createProc = FindOrCreate;
    if (keyType != reinterpret_cast<const Mox_HashKeyType *>(-1)) {
        table->keyType = keyType;
    } else {
        table->keyType = nullptr;
    }
}

static void FreeEntry(const Mox_HashKeyType *keyType, Mox_HashEntry *entry)
{
    if (keyType->freeEntryProc != nullptr) {
        keyType->freeEntryProc(entry);
    } else {
        Mox_Free(entry);
    }
}

// Removes one entry, finding its bucket from the stored hash, so the key is not needed. The table
// doesn't shrink again.
extern "C" void Mox_DeleteHashEntry(Mox_HashEntry *entry)
{
    Mox_HashTable *table = entry->table;
    const Mox_HashKeyType *keyType = KeyTypeOf(table);
    Mox_HashEntry **link = &table->buckets[BucketIndex(table, keyType, entry->hash)];
    // Following the address of each link lets the head and the inner entries be unlinked in the
    // same way. Reaching the end means that the entry is not in the chain its hash selects, which
    // is fatal.
    while (*link != entry) {
        if (*link == nullptr) {
            Mox_Panic("malformed bucket chain in Mox_DeleteHashEntry");
        }
        link = &(*link)->nextEntry;
    }
    *link = entry->nextEntry;
    // The entry is already unlinked and is counted out before it is freed, so the chain doesn't
    // lead to released memory.
    table->entryCount--;
    FreeEntry(keyType, entry);
}

// Frees the entries and an allocated bucket array, but not the table structure, which belongs to
// the caller. What the value fields point to is not freed here.
extern "C" void Mox_DeleteHashTable(Mox_HashTable *table)
{
    const Mox_HashKeyType *keyType = KeyTypeOf(table);
    for (int i = 0; i < table->bucketCount; i++) {
        Mox_HashEntry *entry = table->buckets[i];
        while (entry != nullptr) {
            // FreeEntry releases the memory that holds nextEntry, so the link is saved first.
            Mox_HashEntry *next = entry->nextEntry;
            FreeEntry(keyType, entry);
            entry = next;
        }
        table->buckets[i] = nullptr;
    }
    if (table->buckets != table->staticBuckets) {
        FreeBuckets(keyType, table->buckets);
    }
    table->buckets = table->staticBuckets;
    table->entryCount = 0;
    table->findProc = BogusFind;
    table->createProc = BogusCreate;
}

// Starts a search before bucket 0. Inserting while it runs can trigger RebuildTable, which
// redistributes the entries under nextIndex, so entries could be skipped or seen twice.
extern "C" Mox_HashEntry *Mox_FirstHashEntry(Mox_HashTable *table, Mox_HashSearch *search)
{
    search->table = table;
    search->nextIndex = 0;
    search->nextEntry = nullptr;
    return Mox_NextHashEntry(search);
}

// The successor is taken before returning so the caller may delete the entry.
extern "C" Mox_HashEntry *Mox_NextHashEntry(Mox_HashSearch *search)
{
    Mox_HashTable *table = search->table;
    // Skips empty buckets. nextIndex is already one past the bucket whose chain is being walked.
    while (search->nextEntry == nullptr) {
        if (search->nextIndex >= table->bucketCount) {
            return nullptr;
        }
        search->nextEntry = table->buckets[search->nextIndex];
        search->nextIndex++;
    }
    Mox_HashEntry *entry = search->nextEntry;
    // This saved pointer is why only the entry just returned may be deleted during a search:
    // removing its successor would leave the pointer dangling.
    search->nextEntry = entry->nextEntry;
    return entry;
}

// Returns a text report in memory from Mox_Alloc, which the caller has to release.
extern "C" char *Mox_HashStats(Mox_HashTable *table)
{
    constexpr int kNumCounters = 10;
    int count[kNumCounters] = {};
    int overflow = 0;
    double average = 0.0;
    for (int i = 0; i < table->bucketCount; i++) {
        int j = 0;
        for (Mox_HashEntry *entry = table->buckets[i]; entry != nullptr; entry = entry->nextEntry) {
            j++;
        }
        if (j < kNumCounters) {
            count[j]++;
        } else {
            overflow++;
        }
        if (table->entryCount != 0) {
            double fraction = static_cast<double>(j) / table->entryCount;
            // Finding an entry in a chain of j takes (j + 1) / 2 steps on average, weighted here
            // by the chain's share of the entries. Chains of 2 and 1 give 1.5 * 2/3 + 1 * 1/3,
            // printed as 1.3.
            average += (j + 1) * fraction / 2.0;
        }
    }
    constexpr size_t kStatsSize = 900;
    char *result = static_cast<char *>(Mox_Alloc(kStatsSize));
    size_t used = static_cast<size_t>(snprintf(result, kStatsSize, "%d entries in table, %d buckets\n",
            table->entryCount, table->bucketCount));
    for (int i = 0; i < kNumCounters; i++) {
        used += static_cast<size_t>(snprintf(result + used, kStatsSize - used,
                "number of buckets with %d entries: %d\n", i, count[i]));
    }
    used += static_cast<size_t>(snprintf(result + used, kStatsSize - used,
            "number of buckets with %d or more entries: %d\n", kNumCounters, overflow));
    snprintf(result + used, kStatsSize - used, "average search distance for entry: %.1f", average);
    return result;
}

// ---- built-in key types ------------------------------------------------------

static inline unsigned int HashBytes(const unsigned char *bytes, size_t numBytes)
{
    if (numBytes == 0) {
        return 0;
    }
    unsigned int hash = bytes[0];
    for (size_t i = 1; i < numBytes; i++) {
        // Multiplies by 9 and adds the byte: "ab" gives 97 * 9 + 98 = 971. HashIntText must keep
        // to this formula, and overflow simply wraps in unsigned arithmetic.
        hash += (hash << 3) + bytes[i];
    }
    return hash;
}

static unsigned int HashStringKey(Mox_HashTable *, void *keyPtr)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(keyPtr);
    if (*bytes == 0) {
        return 0;
    }
    unsigned int hash = *bytes++;
    for (unsigned char c = *bytes; c != 0; c = *++bytes) {
        hash += (hash << 3) + c;
    }
    return hash;
}

static int CompareStringKeys(void *keyPtr, Mox_HashEntry *entry)
{
    const char *key = static_cast<const char *>(keyPtr);
    // Equal pointers settle the comparison without reading the text.
    return key == entry->key.string || strcmp(key, entry->key.string) == 0;
}

// Stores the key bytes inside the entry, starting at the key member and running past the
// structure's end when they are longer. Such an entry is one block, but it must be at least the
// size of the structure for short keys.
static Mox_HashEntry *AllocInlineEntry(const void *bytes, size_t numBytes)
{
    size_t size = offsetof(Mox_HashEntry, key) + numBytes;
    if (size < sizeof(Mox_HashEntry)) {
        size = sizeof(Mox_HashEntry);
    }
    Mox_HashEntry *entry = static_cast<Mox_HashEntry *>(Mox_Alloc(size));
    memcpy(reinterpret_cast<char *>(entry) + offsetof(Mox_HashEntry, key), bytes, numBytes);
    entry->value = nullptr;
    return entry;
}

static Mox_HashEntry *AllocStringEntry(Mox_HashTable *, void *keyPtr)
{
    // The extra byte copies the terminating null that strcmp relies on.
    return AllocInlineEntry(keyPtr, strlen(static_cast<const char *>(keyPtr)) + 1);
}

static unsigned int HashArrayKey(Mox_HashTable *table, void *keyPtr)
{
    const int *words = static_cast<const int *>(keyPtr);
    unsigned int hash = 0;
    for (int i = 0; i < table->keyKind; i++) {
        // The sum ignores order, so {1, 2} and {2, 1} both hash to 3 and are told apart by
        // CompareArrayKeys.
        hash += static_cast<unsigned int>(words[i]);
    }
    return hash;
}

static int CompareArrayKeys(void *keyPtr, Mox_HashEntry *entry)
{
    size_t numBytes = static_cast<size_t>(entry->table->keyKind) * sizeof(int);
    return memcmp(keyPtr, reinterpret_cast<char *>(entry) + offsetof(Mox_HashEntry, key), numBytes) == 0;
}

static Mox_HashEntry *AllocArrayEntry(Mox_HashTable *table, void *keyPtr)
{
    return AllocInlineEntry(keyPtr, static_cast<size_t>(table->keyKind) * sizeof(int));
}

// An integer without a string form is hashed and compared by the text it
// would have, written to a local buffer: a key computed by `expr` would
// otherwise allocate that text only to be looked up (bench/programs/dicts.mox).
static inline bool IsPureInt(const Mox_Obj *objPtr)
{
    return objPtr->stringRep == nullptr && MoxIsInt(objPtr);
}

// The result may point into buffer, so the buffer has to outlive its use. The 24 bytes passed by
// ValueKeysEqual hold any 64-bit integer, which takes at most 20 characters with its sign.
static inline const char *KeyText(Mox_Obj *keyObj, char *buffer, int *numBytesPtr)
{
    if (IsPureInt(keyObj)) {
        *numBytesPtr = MoxFormatInt(buffer, keyObj->internalRep.asLong);
        return buffer;
    }
    return Mox_GetStringFromObj(keyObj, numBytesPtr);
}

// HashBytes of the decimal text, from the last digit up: each byte weighs
// 9 to the power of the number of bytes after it.
static inline unsigned int HashIntText(int64_t value)
{
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose magnitude
    // doesn't fit the signed type.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    unsigned int hash = 0, weight = 1;
    // The body runs at least once so that 0 hashes as the text "0". For 42 it adds 50 * 1 and 52 *
    // 9, giving 518, the same as HashBytes of "42".
    do {
        hash += static_cast<unsigned int>('0' + magnitude % 10) * weight;
        weight *= 9;
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        hash += static_cast<unsigned int>('-') * weight;
    }
    return hash;
}

// An integer value and a string value with the same text must hash alike, or a key stored in one
// form would not be found by the other. An integer that already has a string form is hashed by
// that text.
static inline unsigned int HashValueKey(Mox_Obj *keyObj)
{
    if (IsPureInt(keyObj)) {
        return HashIntText(keyObj->internalRep.asLong);
    }
    int numBytes;
    const char *bytes = Mox_GetStringFromObj(keyObj, &numBytes);
    return HashBytes(reinterpret_cast<const unsigned char *>(bytes), static_cast<size_t>(numBytes));
}

static inline bool ValueKeysEqual(Mox_Obj *keyObj, Mox_Obj *entryObj)
{
    if (keyObj == entryObj) {
        return true;
    }
    // Two integers without string forms have equal text exactly when their numbers are equal, so
    // no text is needed.
    if (IsPureInt(keyObj) && IsPureInt(entryObj)) {
        return keyObj->internalRep.asLong == entryObj->internalRep.asLong;
    }
    char keyBuffer[24], entryBuffer[24];
    int keyLength, entryLength;
    const char *keyBytes = KeyText(keyObj, keyBuffer, &keyLength);
    const char *entryBytes = KeyText(entryObj, entryBuffer, &entryLength);
    // Lengths are compared first, and memcmp then covers embedded null bytes, at which strcmp
    // would stop.
    return keyLength == entryLength && memcmp(keyBytes, entryBytes, static_cast<size_t>(keyLength)) == 0;
}

unsigned int MoxHashObjKey(Mox_HashTable *, void *keyPtr)
{
    return HashValueKey(static_cast<Mox_Obj *>(keyPtr));
}

int MoxCompareObjKeys(void *keyPtr, Mox_HashEntry *entry)
{
    return ValueKeysEqual(static_cast<Mox_Obj *>(keyPtr), entry->key.objPtr);
}

// Takes a reference to the key value instead of copying its text; MoxFreeObjEntry gives it back.
static Mox_HashEntry *AllocObjEntry(Mox_HashTable *, void *keyPtr)
{
    Mox_Obj *keyObj = static_cast<Mox_Obj *>(keyPtr);
    Mox_HashEntry *entry = static_cast<Mox_HashEntry *>(Mox_Alloc(sizeof(Mox_HashEntry)));
    entry->key.objPtr = keyObj;
    Mox_IncrRefCount(keyObj);
    entry->value = nullptr;
    return entry;
}

void MoxFreeObjEntry(Mox_HashEntry *entry)
{
    // The key pointer is read from the entry, so the reference must be dropped before the entry
    // itself is freed.
    Mox_DecrRefCount(entry->key.objPtr);
    Mox_Free(entry);
}
