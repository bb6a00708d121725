// Hash tables: key kinds, growth, chain order, deletion while iterating,
// statistics text, deleted-table panics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "moxInt.h"

namespace {

// Ties the table's life to a scope, so a failing ASSERT, which returns early from the test, still
// releases the entries.
struct ScopedTable {
    Mox_HashTable table;
    explicit ScopedTable(int keyKind) { Mox_InitHashTable(&table, keyKind); }
    ~ScopedTable() { Mox_DeleteHashTable(&table); }
};

// Lists the keys in the order the iteration yields them, which lets a test check bucket and chain
// order. The keys are copied, so the list stays valid after the table is gone.
std::vector<std::string> StringKeysInOrder(Mox_HashTable *table)
{
    std::vector<std::string> keys;
    Mox_HashSearch search;
    for (Mox_HashEntry *entry = Mox_FirstHashEntry(table, &search); entry != nullptr;
            entry = Mox_NextHashEntry(&search)) {
        keys.emplace_back(static_cast<const char *>(Mox_GetHashKey(table, entry)));
    }
    return keys;
}

std::string Stats(Mox_HashTable *table)
{
    char *text = Mox_HashStats(table);
    std::string result(text);
    // The statistics text is allocated for the caller, so it is freed once copied.
    Mox_Free(text);
    return result;
}

}  // namespace

// The table starts with 4 buckets and multiplies them by four as soon as the entry count reaches
// three times the bucket count: 12 entries lead to 16, 48 to 64 and 192 to 256. The steps with 11
// and 47 entries show that nothing happens one entry earlier.
TEST(MoxHash, GrowsByFourAtThreeEntriesPerBucket)
{
    ScopedTable t(MOX_STRING_KEYS);
    struct Step {
        int entries;
        int buckets;
    } steps[] = {{11, 4}, {12, 16}, {47, 16}, {48, 64}, {192, 256}};
    // Carries on across the steps, so each step only adds the entries still lacking.
    int inserted = 0;
    for (const Step &step : steps) {
        while (inserted < step.entries) {
            int isNew;
            std::string key = "key" + std::to_string(inserted);
            Mox_HashEntry *entry = Mox_CreateHashEntry(&t.table, key.c_str(), &isNew);
            ASSERT_EQ(isNew, 1);
            // Storing the index plus one gives the first key a value that differs from null.
            Mox_SetHashValue(entry, reinterpret_cast<void *>(static_cast<intptr_t>(inserted + 1)));
            inserted++;
        }
        EXPECT_EQ(t.table.bucketCount, step.buckets) << "after " << step.entries << " entries";
        // The bucket count is a power of two, so the mask is one less and selects the low bits of
        // the hash.
        EXPECT_EQ(t.table.mask, step.buckets - 1);
    }
    // Growth moves entries to other buckets, so each key is looked up again to prove that none was
    // lost or mixed up on the way.
    for (int i = 0; i < inserted; i++) {
        std::string key = "key" + std::to_string(i);
        Mox_HashEntry *entry = Mox_FindHashEntry(&t.table, key.c_str());
        ASSERT_NE(entry, nullptr) << key;
        EXPECT_EQ(reinterpret_cast<intptr_t>(Mox_GetHashValue(entry)), i + 1);
    }
}

TEST(MoxHash, StringKeyOrderIsBucketThenNewestFirst)
{
    ScopedTable t(MOX_STRING_KEYS);
    int isNew;
    // One-byte keys hash to their byte: a->1, b->2, c->3, d->0, e->1.
    for (const char *key : {"a", "b", "c", "d", "e"}) {
        Mox_CreateHashEntry(&t.table, key, &isNew);
    }
    // "a" and "e" share bucket 1, and the later "e" comes first because new entries go to the head
    // of the chain. Five entries stay below the growth limit of 12, so the 4 buckets remain.
    EXPECT_EQ(StringKeysInOrder(&t.table), (std::vector<std::string>{"d", "e", "a", "b", "c"}));
}

// Keys with equal hashes land in the same chain and can be told apart only by comparing the
// strings. The empty string must work as a key like any other.
TEST(MoxHash, CollidingStringsAndEmptyKey)
{
    ScopedTable t(MOX_STRING_KEYS);
    int isNew;
    // "ab" and "bY" both hash to 971.
    Mox_SetHashValue(Mox_CreateHashEntry(&t.table, "ab", &isNew), (void *)1);
    Mox_SetHashValue(Mox_CreateHashEntry(&t.table, "bY", &isNew), (void *)2);
    Mox_HashEntry *empty = Mox_CreateHashEntry(&t.table, "", &isNew);
    Mox_SetHashValue(empty, (void *)3);
    EXPECT_EQ(Mox_GetHashValue(Mox_FindHashEntry(&t.table, "ab")), (void *)1);
    EXPECT_EQ(Mox_GetHashValue(Mox_FindHashEntry(&t.table, "bY")), (void *)2);
    EXPECT_EQ(empty->hash, 0u);
    // A hash of 0 selects bucket 0, where the entry is alone: 971 & 3 is 3, so the other two keys
    // are elsewhere.
    EXPECT_EQ(t.table.buckets[0], empty);
    Mox_CreateHashEntry(&t.table, "ab", &isNew);
    // Creating a key that exists clears isNew and adds no second entry.
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(Mox_FindHashEntry(&t.table, "ba"), nullptr);
}

// Deleting the entry just returned is allowed during a walk, which requires the search to remember
// the following entry before it hands out the current one.
TEST(MoxHash, DeletingEachReturnedEntryEmptiesTable)
{
    for (int keyKind : {MOX_STRING_KEYS, MOX_ONE_WORD_KEYS}) {
        ScopedTable t(keyKind);
        std::vector<std::string> names;
        for (int i = 0; i < 100; i++) {
            names.push_back("n" + std::to_string(i));
        }
        int isNew;
        for (int i = 0; i < 100; i++) {
            // A string key is passed as a pointer to its characters, while for a one-word key the
            // pointer value is itself the key. The first one is therefore a null pointer, which
            // must be accepted too.
            const void *key = keyKind == MOX_STRING_KEYS ? static_cast<const void *>(names[i].c_str())
                                                         : reinterpret_cast<const void *>(static_cast<intptr_t>(i * 8));
            Mox_CreateHashEntry(&t.table, key, &isNew);
        }
        Mox_HashSearch search;
        int visited = 0;
        for (Mox_HashEntry *entry = Mox_FirstHashEntry(&t.table, &search); entry != nullptr;
                entry = Mox_NextHashEntry(&search)) {
            Mox_DeleteHashEntry(entry);
            visited++;
        }
        // Exactly 100 visits means that the deletions made the walk neither skip an entry nor
        // repeat one.
        EXPECT_EQ(visited, 100);
        EXPECT_EQ(t.table.entryCount, 0);
    }
}

// A key kind of 2 makes each key an array of two ints. {1, 2} and {2, 1} get the same hash, so
// only an element by element comparison keeps them apart.
TEST(MoxHash, ArrayKeysWithEqualSumsAreDistinct)
{
    ScopedTable t(2);
    int isNew;
    int a[2] = {1, 2}, b[2] = {2, 1};
    Mox_HashEntry *ea = Mox_CreateHashEntry(&t.table, a, &isNew);
    Mox_HashEntry *eb = Mox_CreateHashEntry(&t.table, b, &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_NE(ea, eb);
    EXPECT_EQ(ea->hash, eb->hash);
    int c[2] = {1, 2};
    // A different array with the same contents finds the entry, so keys are compared by value and
    // not by address.
    EXPECT_EQ(Mox_FindHashEntry(&t.table, c), ea);
    const int *stored = static_cast<const int *>(Mox_GetHashKey(&t.table, eb));
    EXPECT_EQ(stored[0], 2);
    EXPECT_EQ(stored[1], 1);
}

// Multiples of 64 have six zero low bits. Were the bucket taken straight from them, all ten keys
// would fall into bucket 0; the hash has to bring higher bits into play.
TEST(MoxHash, OneWordKeysSpreadAlignedAddresses)
{
    ScopedTable t(MOX_ONE_WORD_KEYS);
    int isNew;
    for (intptr_t i = 1; i <= 10; i++) {
        Mox_CreateHashEntry(&t.table, reinterpret_cast<void *>(i * 64), &isNew);
    }
    int nonEmpty = 0;
    for (int i = 0; i < t.table.bucketCount; i++) {
        nonEmpty += t.table.buckets[i] != nullptr;
    }
    EXPECT_GT(nonEmpty, 1);
    EXPECT_NE(Mox_FindHashEntry(&t.table, reinterpret_cast<void *>(640)), nullptr);
    // 641 differs from a stored key in its lowest bit only, so the lookup must compare the whole
    // word and not just the bucket.
    EXPECT_EQ(Mox_FindHashEntry(&t.table, reinterpret_cast<void *>(641)), nullptr);
}

// The table takes its own reference to a key object: the count goes from 1 to 2 on insertion and
// back to 1 when the table is deleted.
TEST(MoxHash, ObjKeysHoldAReference)
{
    Mox_HashTable table;
    Mox_InitObjHashTable(&table);
    Mox_Obj *keyObj = Mox_NewObj();
    Mox_IncrRefCount(keyObj);
    int isNew;
    Mox_HashEntry *entry = Mox_CreateHashEntry(&table, keyObj, &isNew);
    EXPECT_EQ(keyObj->refCount, 2);
    EXPECT_EQ(Mox_GetHashKey(&table, entry), keyObj);
    // A second object with the same empty text finds the entry, so object keys match by string and
    // not by identity. The lookup takes no lasting reference, and the object is freed directly
    // further down.
    Mox_Obj *otherEmpty = Mox_NewObj();
    EXPECT_EQ(Mox_FindHashEntry(&table, otherEmpty), entry);  // equal strings
    Mox_DecrRefCount(Mox_NewObj());
    MoxFreeObj(otherEmpty);
    Mox_DeleteHashTable(&table);
    EXPECT_EQ(keyObj->refCount, 1);
    Mox_DecrRefCount(keyObj);
}

TEST(MoxHash, StatsText)
{
    ScopedTable t(MOX_STRING_KEYS);
    // The empty table must report an average of 0.0 and not divide by its entry count.
    EXPECT_EQ(Stats(&t.table),
            "0 entries in table, 4 buckets\n"
            "number of buckets with 0 entries: 4\n"
            "number of buckets with 1 entries: 0\n"
            "number of buckets with 2 entries: 0\n"
            "number of buckets with 3 entries: 0\n"
            "number of buckets with 4 entries: 0\n"
            "number of buckets with 5 entries: 0\n"
            "number of buckets with 6 entries: 0\n"
            "number of buckets with 7 entries: 0\n"
            "number of buckets with 8 entries: 0\n"
            "number of buckets with 9 entries: 0\n"
            "number of buckets with 10 or more entries: 0\n"
            "average search distance for entry: 0.0");
    int isNew;
    for (const char *key : {"a", "b", "c", "d", "e"}) {
        Mox_CreateHashEntry(&t.table, key, &isNew);
    }
    // Buckets of 1, 2, 1, 1 entries: 3 * (2 * 0.2 / 2) + 3 * 0.4 / 2 = 1.2.
    std::string stats = Stats(&t.table);
    EXPECT_EQ(stats.substr(0, stats.find('\n')), "5 entries in table, 4 buckets");
    EXPECT_NE(stats.find("number of buckets with 1 entries: 3\nnumber of buckets with 2 entries: 1\n"),
            std::string::npos);
    EXPECT_NE(stats.find("average search distance for entry: 1.2"), std::string::npos);
}

// Deletion leaves the table in a state where lookups and insertions panic. Each EXPECT_DEATH runs
// in a child process, so both checks see the same deleted table.
TEST(MoxHashDeathTest, DeletedTablePanics)
{
    Mox_HashTable table;
    Mox_InitHashTable(&table, MOX_STRING_KEYS);
    Mox_DeleteHashTable(&table);
    EXPECT_DEATH(Mox_FindHashEntry(&table, "x"), "called Mox_FindHashEntry on deleted table");
    int isNew;
    EXPECT_DEATH(Mox_CreateHashEntry(&table, "x", &isNew), "called Mox_CreateHashEntry on deleted table");
}

namespace {
// Counts the calls of CountingFree. It is not reset, so the exact numbers below hold only while a
// single test uses it.
int customFrees;
// Replaces the default release of an entry, so it has to free the entry itself after counting.
void CountingFree(Mox_HashEntry *entry)
{
    customFrees++;
    Mox_Free(entry);
}
const Mox_HashKeyType countingKeyType = {MOX_HASH_KEY_TYPE_VERSION, MOX_HASH_KEY_SYSTEM_HASH, nullptr, nullptr,
        nullptr, CountingFree};
}  // namespace

// The custom free routine must run once per entry, whether the entry goes alone or with the whole
// table: 1 after the single deletion, then 19 more for a total of 20. Twenty entries lie between
// the limits of 12 and 48, hence the 16 buckets.
TEST(MoxHash, CustomKeyTypeEntryOperations)
{
    Mox_HashTable table;
    Mox_InitCustomHashTable(&table, MOX_CUSTOM_TYPE_KEYS, &countingKeyType);
    int isNew;
    for (intptr_t i = 1; i <= 20; i++) {
        Mox_CreateHashEntry(&table, reinterpret_cast<void *>(i), &isNew);
    }
    EXPECT_EQ(table.bucketCount, 16);
    Mox_DeleteHashEntry(Mox_FindHashEntry(&table, reinterpret_cast<void *>(7)));
    EXPECT_EQ(customFrees, 1);
    Mox_DeleteHashTable(&table);
    EXPECT_EQ(customFrees, 20);
}

// An integer without a text hashes and compares as the text it would have.
TEST(MoxHash, PureIntegerKeysMatchTheirText)
{
    // The values vary in sign and digit count. INT64_MIN is the hard one, since its magnitude does
    // not fit an int64_t and plain negation would overflow.
    const int64_t values[] = {0, 7, -7, 10, 999, -1000, 123456789, INT64_MAX, INT64_MIN, INT64_MIN + 1};
    for (int64_t value : values) {
        Mox_Obj *intObj = Mox_NewWideIntObj(value);
        Mox_IncrRefCount(intObj);
        std::string text = std::to_string(value);
        Mox_Obj *textObj = Mox_NewStringObj(text.c_str(), static_cast<int>(text.size()));
        Mox_IncrRefCount(textObj);
        EXPECT_EQ(MoxHashObjKey(nullptr, intObj), MoxHashObjKey(nullptr, textObj)) << value;
        // Hashing must not create the text as a side effect; the same is checked again after the
        // comparisons.
        EXPECT_EQ(intObj->stringRep, nullptr) << value;
        // A bare entry with just its key set is enough for the comparison function. It holds no
        // reference, so the objects must outlive its use.
        Mox_HashEntry entry{};
        entry.key.objPtr = textObj;
        EXPECT_TRUE(MoxCompareObjKeys(intObj, &entry)) << value;
        Mox_Obj *otherObj = Mox_NewWideIntObj(value);
        Mox_IncrRefCount(otherObj);
        entry.key.objPtr = otherObj;
        EXPECT_TRUE(MoxCompareObjKeys(intObj, &entry)) << value;
        // Flipping the lowest bit gives a neighbouring value without any risk of overflow, for
        // example 7 becomes 6.
        Mox_SetWideIntObj(otherObj, value ^ 1);
        EXPECT_FALSE(MoxCompareObjKeys(intObj, &entry)) << value;
        // The same pair with the sides swapped: the integer without a text is now the stored key.
        entry.key.objPtr = intObj;
        EXPECT_TRUE(MoxCompareObjKeys(textObj, &entry)) << value;
        EXPECT_EQ(intObj->stringRep, nullptr) << value;
        Mox_DecrRefCount(otherObj);
        Mox_DecrRefCount(textObj);
        Mox_DecrRefCount(intObj);
    }
    Mox_Obj *hexObj = Mox_NewStringObj("0x10", -1);
    Mox_IncrRefCount(hexObj);
    int64_t parsed;
    // Reading the object as an integer yields 16 but must not change what it means as a key: its
    // text is "0x10", which differs from "16", so the comparison below has to fail.
    ASSERT_EQ(Mox_GetWideIntFromObj(nullptr, hexObj, &parsed), MOX_OK);
    Mox_Obj *sixteenObj = Mox_NewWideIntObj(16);
    Mox_IncrRefCount(sixteenObj);
    Mox_HashEntry entry{};
    entry.key.objPtr = hexObj;
    EXPECT_FALSE(MoxCompareObjKeys(sixteenObj, &entry));
    Mox_DecrRefCount(sixteenObj);
    Mox_DecrRefCount(hexObj);
}
