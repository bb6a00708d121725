// list.cpp: the list and dict value types on their hot paths.
//
// Append: a list built element by element (amortised growth). Parse: a text
// of short words converted to a list. Generate: a list's string form.
// Index: element access through the list record. DictPutGet: keys put into a
// dictionary and read back.
#include <benchmark/benchmark.h>

#include <string>

#include "moxInt.h"

namespace {

// Builds lists and dictionaries from short numbered words and times the basic operations on them.
// Word and WordList make the input: Word(7) is "w7", and a list of three holds w0, w1 and w2. Both
// return values without taking a reference, so the benchmarks take one before the loop and drop it
// afterwards. Item counts are iterations times elements, which makes rates comparable between
// small and large sizes.
Mox_Obj *Word(int i)
{
    std::string text = "w";
    text += std::to_string(i);
    return Mox_NewStringObj(text.data(), static_cast<int>(text.size()));
}

void Append(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    Mox_Obj *elemObj = Word(1);
    // The same element goes into every list. This reference keeps it alive when a round's list is
    // released; otherwise the first release could free it.
    Mox_IncrRefCount(elemObj);
    for (auto _ : state) {
        // Each round starts from an empty value, so the whole growth up to count is timed,
        // together with the release at the end.
        Mox_Obj *listObj = Mox_NewObj();
        Mox_IncrRefCount(listObj);
        for (int i = 0; i < count; i++) {
            if (Mox_ListObjAppendElement(nullptr, listObj, elemObj) != MOX_OK) {
                state.SkipWithError("append failed");
            }
        }
        Mox_DecrRefCount(listObj);
    }
    Mox_DecrRefCount(elemObj);
    state.SetItemsProcessed(state.iterations() * count);
}

// The words are all different, which DictPutGet relies on to get count separate entries.
Mox_Obj *WordList(int count)
{
    Mox_Obj *listObj = Mox_NewObj();
    for (int i = 0; i < count; i++) {
        if (Mox_ListObjAppendElement(nullptr, listObj, Word(i)) != MOX_OK) {
            return nullptr;
        }
    }
    return listObj;
}

void Parse(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    Mox_Obj *sourceObj = WordList(count);
    Mox_IncrRefCount(sourceObj);
    int length;
    // The text belongs to sourceObj, which therefore has to stay referenced and unmodified until
    // the loop is done.
    const char *text = Mox_GetStringFromObj(sourceObj, &length);
    for (auto _ : state) {
        // A new value has only its string. Reusing one would let later rounds find the list
        // already parsed.
        Mox_Obj *textObj = Mox_NewStringObj(text, length);
        Mox_IncrRefCount(textObj);
        int parsed;
        // Asking for the length forces the conversion. The count is compared only when the call
        // succeeded, since parsed has no value otherwise.
        if (Mox_ListObjLength(nullptr, textObj, &parsed) != MOX_OK || parsed != count) {
            state.SkipWithError("parse failed");
        }
        Mox_DecrRefCount(textObj);
    }
    Mox_DecrRefCount(sourceObj);
    state.SetItemsProcessed(state.iterations() * count);
}

void Generate(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    Mox_Obj *listObj = WordList(count);
    Mox_IncrRefCount(listObj);
    for (auto _ : state) {
        // Without dropping the string first, only the first round would build it and the rest
        // would return the stored text.
        Mox_InvalidateStringRep(listObj);
        benchmark::DoNotOptimize(Mox_GetString(listObj));
    }
    Mox_DecrRefCount(listObj);
    state.SetItemsProcessed(state.iterations() * count);
}

void Index(benchmark::State &state)
{
    const int count = 1000;
    Mox_Obj *listObj = WordList(count);
    Mox_IncrRefCount(listObj);
    for (auto _ : state) {
        for (int i = 0; i < count; i++) {
            Mox_Obj *elemObj;
            if (Mox_ListObjIndex(nullptr, listObj, i, &elemObj) != MOX_OK) {
                state.SkipWithError("index failed");
            }
            benchmark::DoNotOptimize(elemObj);
        }
    }
    Mox_DecrRefCount(listObj);
    state.SetItemsProcessed(state.iterations() * count);
}

void DictPutGet(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    Mox_Obj *keysObj = WordList(count);
    Mox_IncrRefCount(keysObj);
    int numKeys;
    Mox_Obj **keys;
    // keys points at the elements held by keysObj, so that list must outlive every use of the
    // array.
    if (Mox_ListObjGetElements(nullptr, keysObj, &numKeys, &keys) != MOX_OK) {
        state.SkipWithError("no keys");
        return;
    }
    for (auto _ : state) {
        Mox_Obj *dictObj = Mox_NewDictObj();
        Mox_IncrRefCount(dictObj);
        for (int i = 0; i < count; i++) {
            if (Mox_DictObjPut(nullptr, dictObj, keys[i], keys[i]) != MOX_OK) {
                state.SkipWithError("put failed");
            }
        }
        for (int i = 0; i < count; i++) {
            Mox_Obj *valueObj;
            // Compares pointers, not text: the dictionary has to give back the very value that was
            // put in under that key.
            if (Mox_DictObjGet(nullptr, dictObj, keys[i], &valueObj) != MOX_OK || valueObj != keys[i]) {
                state.SkipWithError("get failed");
            }
        }
        Mox_DecrRefCount(dictObj);
    }
    Mox_DecrRefCount(keysObj);
    state.SetItemsProcessed(state.iterations() * count);
}

}  // namespace

BENCHMARK(Append)->Arg(100)->Arg(100000);
BENCHMARK(Parse)->Arg(100)->Arg(100000);
BENCHMARK(Generate)->Arg(100)->Arg(100000);
BENCHMARK(Index);
BENCHMARK(DictPutGet)->Arg(100)->Arg(10000);
