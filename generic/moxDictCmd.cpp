// moxDictCmd.cpp: the procedures of the dict subcommands.
//
// Everything here goes through the native dictionary interface of
// moxDictObj.cpp. objv[0] is the subcommand's implementation command, so
// "wrong # args" skips one word. Commands that change a variable work on its
// own value when nobody else holds it, else on a copy. dict for and dict
// map are non-recursive: each round pushes a callback that receives the
// body's code, then hands the body to the evaluator; the loop state lives on
// the interpreter's stack area until the loop ends. The search holds the
// dictionary's record, so the body may change the variable that held the
// dictionary (that change makes a copy: the value being iterated is shared).
#include "moxInt.h"

// Serves the two commands that take a {keyVar valueVar} list, DictLoop and FilterByScript. It
// returns MOX_ERROR itself so that the caller can return the call directly, and it releases
// nothing, so it must be reached before the caller holds references.
static int TwoNamesError(Mox_Interp *interp)
{
    Mox_SetObjResult(interp, Mox_NewStringObj("must have exactly two variable names", -1));
    return MOX_ERROR;
}

// The count 1 covers objv[0] alone, so usage must start with the first word after it. Like
// TwoNamesError, it lets an argument check be a single return statement.
static int WrongArgs(Mox_Interp *interp, Mox_Obj *const objv[], const char *usage)
{
    Mox_WrongNumArgs(interp, 1, objv, usage);
    return MOX_ERROR;
}

// Reports the last key of a dict get. The error code carries the key as a separate element, so a
// script can tell an absent key from other failures without parsing the message.
static int KeyNotKnown(Mox_Interp *interp, Mox_Obj *keyObj)
{
    Mox_SetObjResult(interp, Mox_ObjPrintf("key \"%s\" not known in dictionary", Mox_GetString(keyObj)));
    Mox_SetErrorCode(interp, "MOX", "LOOKUP", "DICT", Mox_GetString(keyObj), static_cast<char *>(nullptr));
    return MOX_ERROR;
}

// The dictionary a command changes: the value itself when unshared, else a
// duplicate (or a new dictionary) that only this holder references.
struct WorkDict {
    // Stays valid for the life of this object. When isOwned is false the reference belongs to
    // somebody else, such as the variable the value was read from.
    Mox_Obj *obj;
    // True when the constructor took a reference that the destructor must give back; false for a
    // borrowed value, whose count is never touched here.
    bool isOwned;
    explicit WorkDict(Mox_Obj *objPtr)
    {
        // A variable's value that only the variable references has count 1 and is edited in place.
        // If a second variable holds it too, the count is 2, so a duplicate is edited and the
        // other holder keeps the old contents. Null, an absent variable, counts as owned and
        // starts an empty dictionary.
        isOwned = objPtr == nullptr || Mox_IsShared(objPtr);
        obj = objPtr == nullptr ? Mox_NewDictObj() : isOwned ? Mox_DuplicateObj(objPtr) : objPtr;
        if (isOwned) {
            // A fresh value starts at count 0. Taking one reference makes it exactly 1, which
            // still counts as unshared, as the put and remove calls need, and lets an early error
            // return free it through the destructor.
            Mox_IncrRefCount(obj);
        }
    }
    ~WorkDict()
    {
        if (isOwned) {
            // On success the interpreter result or the variable already has its own reference and
            // the value lives on. On an error path this is the last reference and the half-built
            // copy goes away.
            Mox_DecrRefCount(obj);
        }
    }
    // A copied holder would release the same single reference a second time.
    WorkDict(const WorkDict &) = delete;
    WorkDict &operator=(const WorkDict &) = delete;
};

// Puts every pair of sourceObj into the unshared targetObj, in order.
static int PutAll(Mox_Interp *interp, Mox_Obj *targetObj, Mox_Obj *sourceObj)
{
    Mox_DictSearch search;
    Mox_Obj *keyObj, *valueObj;
    int done;
    if (Mox_DictObjFirst(interp, sourceObj, &search, &keyObj, &valueObj, &done) != MOX_OK) {
        return MOX_ERROR;
    }
    // Pairs already in the target under the same key are overwritten, so with repeated calls the
    // last source wins.
    for (; !done; Mox_DictObjNext(&search, &keyObj, &valueObj, &done)) {
        if (Mox_DictObjPut(interp, targetObj, keyObj, valueObj) != MOX_OK) {
            // The search holds the source's record, so leaving before the end has to close it. A
            // loop that runs until done is set needs no such call.
            Mox_DictObjDone(&search);
            return MOX_ERROR;
        }
    }
    return MOX_OK;
}

// ---- subcommands on values ------------------------------------------------------------

int MoxDictCreateCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // objv[0] is counted, so whole pairs make objc odd: "a 1 b 2" gives 5, while 4 means a key
    // without a value.
    if (objc % 2 == 0) {
        return WrongArgs(interp, objv, "?key value ...?");
    }
    WorkDict work(nullptr);
    for (int i = 1; i < objc; i += 2) {
        // A repeated key is not an error: "a 1 a 2" ends with a mapped to 2.
        if (Mox_DictObjPut(interp, work.obj, objv[i], objv[i + 1]) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    Mox_SetObjResult(interp, work.obj);
    return MOX_OK;
}

// With only a dictionary it yields a flat list of keys and values. With keys, all but the last
// lead through nested dictionaries and the last is looked up in the innermost one. An absent key
// is an error here, unlike in MoxDictExistsCmd.
int MoxDictGetCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        return WrongArgs(interp, objv, "dictionary ?key ...?");
    }
    if (objc == 2) {
        // A list of the pairs, not the dictionary itself.
        Mox_DictSearch search;
        // Key and value are written side by side, so the array can go straight to the list call as
        // two elements.
        Mox_Obj *pair[2];
        int done;
        if (Mox_DictObjFirst(interp, objv[1], &search, &pair[0], &pair[1], &done) != MOX_OK) {
            return MOX_ERROR;
        }
        Mox_Obj *listObj = Mox_NewListObj(0, nullptr);
        for (; !done; Mox_DictObjNext(&search, &pair[0], &pair[1], &done)) {
            // The position LIST_MAX lies past every element and no element is deleted, so the pair
            // is appended: for {a 1 b 2} the list grows from 0 to 2 to 4 elements. No interpreter
            // is passed because a failure ends in the panic below.
            if (Mox_ListObjReplace(nullptr, listObj, LIST_MAX, 0, 2, pair) != MOX_OK) {
                Mox_Panic("max length of a Mox list (%d elements) exceeded", LIST_MAX);
            }
        }
        Mox_SetObjResult(interp, listObj);
        return MOX_OK;
    }
    // For the words "$d a b c" objc is 5: the path is the 2 keys a and b at objv + 2, and c is
    // left for the lookup below. With a single key the path length is 0.
    Mox_Obj *dictObj = MoxTraceDictPath(interp, objv[1], objc - 3, objv + 2, PATH_READ);
    if (dictObj == nullptr) {
        return MOX_ERROR;
    }
    Mox_Obj *valueObj;
    if (Mox_DictObjGet(interp, dictObj, objv[objc - 1], &valueObj) != MOX_OK) {
        return MOX_ERROR;
    }
    // An absent key is reported as MOX_OK with a null value, so the code and the pointer need
    // separate tests.
    if (valueObj == nullptr) {
        return KeyNotKnown(interp, objv[objc - 1]);
    }
    Mox_SetObjResult(interp, valueObj);
    return MOX_OK;
}

int MoxDictReplaceCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The command word, the dictionary and whole pairs make an even count: "$d a 1" gives 4, and 5
    // means a key without a value.
    if (objc < 2 || objc % 2 != 0) {
        return WrongArgs(interp, objv, "dictionary ?key value ...?");
    }
    if (objc == 2) {
        Mox_SetObjResult(interp, objv[1]);
        return MOX_OK;
    }
    // The argument is edited in place only if nothing else references it; a value the script still
    // has in a variable is duplicated first and stays unchanged.
    WorkDict work(objv[1]);
    for (int i = 2; i < objc; i += 2) {
        if (Mox_DictObjPut(interp, work.obj, objv[i], objv[i + 1]) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    Mox_SetObjResult(interp, work.obj);
    return MOX_OK;
}

// The words after the dictionary are separate top-level keys, not a path into nested dictionaries
// as in MoxDictUnsetCmd.
int MoxDictRemoveCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        return WrongArgs(interp, objv, "dictionary ?key ...?");
    }
    if (objc == 2) {
        Mox_SetObjResult(interp, objv[1]);
        return MOX_OK;
    }
    WorkDict work(objv[1]);
    for (int i = 2; i < objc; i++) {
        if (Mox_DictObjRemove(interp, work.obj, objv[i]) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    Mox_SetObjResult(interp, work.obj);
    return MOX_OK;
}

// Later dictionaries win: merging {a 1 b 2} with {b 3 c 4} gives a 1, b 3 and c 4. Only the first
// argument may be edited in place or copied; the others are just read by PutAll.
int MoxDictMergeCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc == 1) {
        return MOX_OK;
    }
    int size;
    // The number itself is not used. The call verifies that the first argument is a dictionary,
    // which the one-argument form would otherwise return unchecked.
    if (Mox_DictObjSize(interp, objv[1], &size) != MOX_OK) {
        return MOX_ERROR;
    }
    if (objc == 2) {
        Mox_SetObjResult(interp, objv[1]);
        return MOX_OK;
    }
    WorkDict work(objv[1]);
    for (int i = 2; i < objc; i++) {
        if (PutAll(interp, work.obj, objv[i]) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    Mox_SetObjResult(interp, work.obj);
    return MOX_OK;
}

// The backslash counts as special too: the pattern a\* matches the key a*, whose text differs from
// the pattern's. Callers replace a scan by a direct lookup only when this is false, so a missed
// special character would lose matches.
static inline bool IsGlobPattern(const char *pattern)
{
    return strpbrk(pattern, "*[?\\") != nullptr;
}

// Lists the keys (or values) of objv[1], all or those matching objv[2].
static int ListKeysOrValues(Mox_Interp *interp, int objc, Mox_Obj *const objv[], bool wantKeys)
{
    if (objc != 2 && objc != 3) {
        return WrongArgs(interp, objv, "dictionary ?pattern?");
    }
    const char *pattern = objc == 3 ? Mox_GetString(objv[2]) : nullptr;
    // A pattern without special characters can match only the key equal to it, so one lookup
    // replaces the scan. This cannot serve values, which are not what the dictionary is indexed by
    // and may occur several times.
    if (wantKeys && pattern != nullptr && !IsGlobPattern(pattern)) {
        Mox_Obj *valueObj;
        if (Mox_DictObjGet(interp, objv[1], objv[2], &valueObj) != MOX_OK) {
            return MOX_ERROR;
        }
        // An absent key gives a count of 0 and thus an empty list. A present one is listed as the
        // caller's own word, whose text equals the stored key.
        Mox_SetObjResult(interp, Mox_NewListObj(valueObj != nullptr ? 1 : 0, &objv[2]));
        return MOX_OK;
    }
    Mox_DictSearch search;
    Mox_Obj *keyObj, *valueObj;
    int done;
    if (Mox_DictObjFirst(interp, objv[1], &search, &keyObj, &valueObj, &done) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_Obj *listObj = Mox_NewListObj(0, nullptr);
    for (; !done; Mox_DictObjNext(&search, &keyObj, &valueObj, &done)) {
        Mox_Obj *itemObj = wantKeys ? keyObj : valueObj;
        // The append is the second half of the condition: an item that does not match skips it,
        // and the panic is reached only when an append fails.
        if ((pattern == nullptr || Mox_StringMatch(Mox_GetString(itemObj), pattern))
                && Mox_ListObjAppendElement(nullptr, listObj, itemObj) != MOX_OK) {
            Mox_Panic("max length of a Mox list (%d elements) exceeded", LIST_MAX);
        }
    }
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}

int MoxDictKeysCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return ListKeysOrValues(interp, objc, objv, true);
}

int MoxDictValuesCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return ListKeysOrValues(interp, objc, objv, false);
}

int MoxDictSizeCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        return WrongArgs(interp, objv, "dictionary");
    }
    int size;
    if (Mox_DictObjSize(interp, objv[1], &size) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewIntObj(size));
    return MOX_OK;
}

// Once the argument count is right this returns MOX_OK: a broken path, a missing key and a value
// that is not a dictionary all give 0.
int MoxDictExistsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 3) {
        return WrongArgs(interp, objv, "dictionary key ?key ...?");
    }
    // A path through something that is not a dictionary answers 0, not an
    // error: the walk reports to no interpreter.
    Mox_Obj *dictObj = MoxTraceDictPath(nullptr, objv[1], objc - 3, objv + 2, PATH_EXISTS);
    // Starts as null so that a walk that fails or finds nothing falls through to the answer 0.
    Mox_Obj *valueObj = nullptr;
    // The walk has two negative answers: null for a failure on the way and PATH_MISSING for an
    // absent key. The latter is a marker, not a dictionary, and must not reach the lookup.
    if (dictObj != nullptr && dictObj != PATH_MISSING
            && Mox_DictObjGet(nullptr, dictObj, objv[objc - 1], &valueObj) != MOX_OK) {
        valueObj = nullptr;
    }
    Mox_SetObjResult(interp, Mox_NewIntObj(valueObj != nullptr ? 1 : 0));
    return MOX_OK;
}

int MoxDictInfoCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        return WrongArgs(interp, objv, "dictionary");
    }
    char *stats = MoxDictStats(interp, objv[1]);
    if (stats == nullptr) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewStringObj(stats, -1));
    // The string value made above has its own copy of the text, so the buffer MoxDictStats
    // returned ends here.
    Mox_Free(stats);
    return MOX_OK;
}

// ---- subcommands on variables -----------------------------------------------------------

// Stores the changed dictionary back and makes it the result.
static int StoreDict(Mox_Interp *interp, Mox_Obj *varNameObj, Mox_Obj *dictObj)
{
    // On failure the message is already in the interpreter, so callers pass the code on. The
    // caller's WorkDict still holds its reference, if it took one, during the store.
    Mox_Obj *storedObj = Mox_ObjSetVar2(interp, varNameObj, nullptr, dictObj, MOX_LEAVE_ERR_MSG);
    if (storedObj == nullptr) {
        return MOX_ERROR;
    }
    // The value the store reported is returned, not dictObj, so the result agrees with the
    // variable even when a write trace changed it.
    Mox_SetObjResult(interp, storedObj);
    return MOX_OK;
}

int MoxDictSetCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 4) {
        return WrongArgs(interp, objv, "varName key ?key ...? value");
    }
    // With flags 0 a missing variable reads as null without leaving a message, and WorkDict turns
    // that into an empty dictionary, so the command can create the variable.
    WorkDict work(Mox_ObjGetVar2(interp, objv[1], nullptr, 0));
    // For "v a b 5" objc is 5, so there are 2 keys, a and b, and the last word 5 is the value: an
    // absent v becomes {a {b 5}}.
    if (Mox_DictObjPutKeyList(interp, work.obj, objc - 3, objv + 2, objv[objc - 1]) != MOX_OK) {
        return MOX_ERROR;
    }
    return StoreDict(interp, objv[1], work.obj);
}

int MoxDictUnsetCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 3) {
        return WrongArgs(interp, objv, "varName key ?key ...?");
    }
    WorkDict work(Mox_ObjGetVar2(interp, objv[1], nullptr, 0));
    // There is no value word here, so the path runs to the end of the words: "v a b" gives objc 4
    // and 2 keys, and only b inside a is removed.
    if (Mox_DictObjRemoveKeyList(interp, work.obj, objc - 2, objv + 2) != MOX_OK) {
        return MOX_ERROR;
    }
    // The store follows each successful call, even one that found nothing to remove, so write
    // traces on the variable run then as well.
    return StoreDict(interp, objv[1], work.obj);
}

// Returns the key's value ready to be changed in place, still owned by the dictionary, or null
// when the key is absent. dictObj must be unshared, since a shared value is replaced in it. The
// returned pointer means something only when *codePtr is MOX_OK, so callers test the code first.
// The dictionary's text is not cleared for later changes to the value; that is left to the caller.
Mox_Obj *MoxDictValueForUpdate(Mox_Interp *interp, Mox_Obj *dictObj, Mox_Obj *keyObj, int *codePtr)
{
    Mox_Obj *valueObj;
    *codePtr = Mox_DictObjGet(interp, dictObj, keyObj, &valueObj);
    // Three cases end here: a failed lookup, an absent key, and a value only the dictionary holds,
    // which can be changed without a copy.
    if (*codePtr != MOX_OK || valueObj == nullptr || !Mox_IsShared(valueObj)) {
        return valueObj;
    }
    // The copy has no reference until the put below makes the dictionary its owner. Other holders
    // keep the old value and do not see the coming change.
    valueObj = Mox_DuplicateObj(valueObj);
    *codePtr = Mox_DictObjPut(interp, dictObj, keyObj, valueObj);
    return valueObj;
}

int MoxDictLappendCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 3) {
        return WrongArgs(interp, objv, "varName key ?value ...?");
    }
    WorkDict work(Mox_ObjGetVar2(interp, objv[1], nullptr, 0));
    Mox_Obj *valueObj;
    if (Mox_DictObjGet(interp, work.obj, objv[2], &valueObj) != MOX_OK) {
        return MOX_ERROR;
    }
    int code;
    if (valueObj == nullptr) {
        // For "v k a b" objc is 5 and the list takes the 2 words at objv + 3. Without values the
        // count is 0 and the key is still added, with an empty list.
        code = Mox_DictObjPut(interp, work.obj, objv[2], Mox_NewListObj(objc - 3, objv + 3));
    } else {
        // Checked before anything changes: a value that is not a list fails.
        int length;
        if (Mox_ListObjLength(interp, valueObj, &length) != MOX_OK) {
            return MOX_ERROR;
        }
        // The value is now known to be a list, so a copy is made only for a change that can go
        // ahead.
        valueObj = MoxDictValueForUpdate(interp, work.obj, objv[2], &code);
        if (code == MOX_OK) {
            // Inserting at LIST_MAX without deleting appends all the values in one call.
            code = Mox_ListObjReplace(interp, valueObj, LIST_MAX, 0, objc - 3, objv + 3);
        }
        // An unshared value changed in place: the dictionary's text is stale.
        Mox_InvalidateStringRep(work.obj);
    }
    if (code != MOX_OK) {
        return MOX_ERROR;
    }
    return StoreDict(interp, objv[1], work.obj);
}

int MoxDictAppendCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 3) {
        return WrongArgs(interp, objv, "varName key ?value ...?");
    }
    WorkDict work(Mox_ObjGetVar2(interp, objv[1], nullptr, 0));
    int code;
    // Unlike in MoxDictLappendCmd nothing is checked first, because any value can be appended to
    // as text.
    Mox_Obj *valueObj = MoxDictValueForUpdate(interp, work.obj, objv[2], &code);
    if (code != MOX_OK) {
        return MOX_ERROR;
    }
    if (valueObj == nullptr) {
        // The empty value goes into the dictionary before the text is added. The dictionary then
        // holds its only reference, so the appends below may still change it in place.
        valueObj = Mox_NewObj();
        if (Mox_DictObjPut(interp, work.obj, objv[2], valueObj) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    for (int i = 3; i < objc; i++) {
        Mox_AppendObjToObj(valueObj, objv[i]);
    }
    // The appends changed the value without going through the dictionary, whose cached text would
    // still show the old one.
    Mox_InvalidateStringRep(work.obj);
    return StoreDict(interp, objv[1], work.obj);
}

// ---- dict for and dict map -----------------------------------------------------------

namespace {

// The state of one running loop. DictLoop fills it field by field, as the memory comes raw from
// the stack area. Between rounds the pending callback has the only pointer to it. It holds one
// reference to each value named here, and each way out of the loop must call EndDictLoop exactly
// once.
struct DictLoopState {
    // Opened in DictLoop and advanced in DictLoopCallback. It is closed by EndDictLoop whether or
    // not it ran to its end.
    Mox_DictSearch search;
    Mox_Obj *keyVarObj;
    Mox_Obj *valueVarObj;
    Mox_Obj *scriptObj;
    Mox_Obj *accumulatorObj;  // dict map only
    bool isMap;
};

}  // namespace

// Must be the last use of state, as the memory goes too. A result taken from accumulatorObj has to
// be set before this call, which drops the loop's reference to it.
static void EndDictLoop(Mox_Interp *interp, DictLoopState *state)
{
    Mox_DictObjDone(&state->search);
    Mox_DecrRefCount(state->keyVarObj);
    Mox_DecrRefCount(state->valueVarObj);
    Mox_DecrRefCount(state->scriptObj);
    if (state->accumulatorObj != nullptr) {
        Mox_DecrRefCount(state->accumulatorObj);
    }
    MoxStackFree(interp, state);
}

// Declared ahead because the round and the callback need each other: DictLoopRound pushes the
// callback, and the callback starts the next round.
static int DictLoopCallback(void *data[], Mox_Interp *interp, int result);

// Sets the two variables to the pair and runs the body once more.
static int DictLoopRound(Mox_Interp *interp, DictLoopState *state, Mox_Obj *keyObj, Mox_Obj *valueObj)
{
    // A failed assignment ends the loop here, before a callback is pushed, so no callback is left
    // pointing at freed state.
    if (Mox_ObjSetVar2(interp, state->keyVarObj, nullptr, keyObj, MOX_LEAVE_ERR_MSG) == nullptr
            || Mox_ObjSetVar2(interp, state->valueVarObj, nullptr, valueObj, MOX_LEAVE_ERR_MSG) == nullptr) {
        EndDictLoop(interp, state);
        return MOX_ERROR;
    }
    // Pushed before the body is handed over, so that it runs when the body has finished and
    // receives its code. From here on the callback is responsible for the state.
    Mox_NRAddCallback(interp, DictLoopCallback, state, nullptr, nullptr, nullptr);
    // 3 is the index of the script among the command's words.
    return MoxNREvalObjEx(interp, state->scriptObj, 0, interp->cmdFrame, 3);
}

// Acts on the body's code, then either starts the next round or ends the loop. For a dict map over
// {a 1 b 2} whose body doubles the value, the first call stores a 2 and starts the round for b,
// and the second stores b 4, finds no further pair and returns {a 2 b 4}.
static int DictLoopCallback(void *data[], Mox_Interp *interp, int result)
{
    auto *state = static_cast<DictLoopState *>(data[0]);
    switch (result) {
    case MOX_OK:
        if (state->isMap) {
            // The key is read back from the variable, so a body that assigns a new key to it
            // stores its result under that key. If the body unset the variable, the loop fails
            // with the message of this read.
            Mox_Obj *keyObj = Mox_ObjGetVar2(interp, state->keyVarObj, nullptr, MOX_LEAVE_ERR_MSG);
            if (keyObj == nullptr
                    || Mox_DictObjPut(interp, state->accumulatorObj, keyObj, Mox_GetObjResult(interp)) != MOX_OK) {
                EndDictLoop(interp, state);
                return MOX_ERROR;
            }
        }
        break;
    // Skips the store above, so in a dict map the pair gets no entry.
    case MOX_CONTINUE:
        break;
    case MOX_BREAK:
        // After break the result is empty, for dict map too: the pairs collected so far are
        // dropped.
        Mox_ResetResult(interp);
        EndDictLoop(interp, state);
        return MOX_OK;
    case MOX_ERROR:
        // Which text to add is read from state, so the release has to come after this.
        Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf(state->isMap ? "\n    (\"dict map\" body line %d)"
                                                                     : "\n    (\"dict for\" body line %d)",
                Mox_GetErrorLine(interp)));
        EndDictLoop(interp, state);
        return MOX_ERROR;
    default:
        // Return and other codes pass through with the result the body left.
        EndDictLoop(interp, state);
        return result;
    }
    Mox_Obj *keyObj, *valueObj;
    int done;
    Mox_DictObjNext(&state->search, &keyObj, &valueObj, &done);
    if (done) {
        if (state->isMap) {
            // The result takes its own reference before EndDictLoop drops the loop's. In the other
            // order the accumulator could be freed first.
            Mox_SetObjResult(interp, state->accumulatorObj);
        } else {
            Mox_ResetResult(interp);
        }
        EndDictLoop(interp, state);
        return MOX_OK;
    }
    return DictLoopRound(interp, state, keyObj, valueObj);
}

// Common start of dict for and dict map. It checks the words, opens the search and runs the first
// round; the remaining rounds are driven by DictLoopCallback.
static int DictLoop(Mox_Interp *interp, int objc, Mox_Obj *const objv[], bool isMap)
{
    if (objc != 4) {
        Mox_WrongNumArgs(interp, 1, objv, "{keyVar valueVar} dictionary script");
        return MOX_ERROR;
    }
    int varc;
    Mox_Obj **varv;
    if (Mox_ListObjGetElements(interp, objv[1], &varc, &varv) != MOX_OK) {
        return MOX_ERROR;
    }
    if (varc != 2) {
        return TwoNamesError(interp);
    }
    auto *state = static_cast<DictLoopState *>(MoxStackAlloc(interp, sizeof(DictLoopState)));
    Mox_Obj *keyObj, *valueObj;
    int done;
    if (Mox_DictObjFirst(interp, objv[2], &state->search, &keyObj, &valueObj, &done) != MOX_OK) {
        // Only the memory is given back: the search was not opened and the other fields are not
        // set yet, so EndDictLoop would release garbage pointers.
        MoxStackFree(interp, state);
        return MOX_ERROR;
    }
    // An empty dictionary never runs the body. The search is already at its end and the fields are
    // still unset, so here too only the memory is freed.
    if (done) {
        MoxStackFree(interp, state);
        Mox_ResetResult(interp);
        return MOX_OK;
    }
    state->isMap = isMap;
    state->keyVarObj = varv[0];
    state->valueVarObj = varv[1];
    state->scriptObj = objv[3];
    state->accumulatorObj = isMap ? Mox_NewDictObj() : nullptr;
    // The body may change whatever else refers to the names and the script, so the loop keeps its
    // own references until EndDictLoop.
    Mox_IncrRefCount(state->keyVarObj);
    Mox_IncrRefCount(state->valueVarObj);
    Mox_IncrRefCount(state->scriptObj);
    if (state->accumulatorObj != nullptr) {
        // Brings the count from 0 to 1, which leaves the dictionary unshared for the puts in
        // DictLoopCallback.
        Mox_IncrRefCount(state->accumulatorObj);
    }
    return DictLoopRound(interp, state, keyObj, valueObj);
}

// dict for {keyVar valueVar} dictionary script. May run scripts.
int MoxDictForNRCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return DictLoop(interp, objc, objv, false);
}

// dict map {keyVar valueVar} dictionary script. May run scripts.
int MoxDictMapNRCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return DictLoop(interp, objc, objv, true);
}

// ---- dict filter ---------------------------------------------------------------------------

static bool MatchesAny(Mox_Obj *itemObj, int patternc, Mox_Obj *const patternv[])
{
    // The first matching pattern decides; with no patterns the answer is false.
    const char *text = Mox_GetString(itemObj);
    for (int i = 0; i < patternc; i++) {
        if (Mox_StringMatch(text, Mox_GetString(patternv[i]))) {
            return true;
        }
    }
    return false;
}

// Keeps the pairs whose key (or value) matches any of the patterns.
static int FilterByPattern(Mox_Interp *interp, Mox_Obj *dictObj, int patternc, Mox_Obj *const patternv[],
        bool byKey)
{
    Mox_Obj *resultObj = Mox_NewDictObj();
    // One reference keeps the result unshared for the puts and lets the release at the end free it
    // when an error left it unused.
    Mox_IncrRefCount(resultObj);
    Mox_Obj *keyObj, *valueObj;
    int done;
    int code;
    // The same shortcut as in ListKeysOrValues: a single plain key needs one lookup and no scan.
    // Several patterns or a filter on values go through the search.
    if (byKey && patternc == 1 && !IsGlobPattern(Mox_GetString(patternv[0]))) {
        code = Mox_DictObjGet(interp, dictObj, patternv[0], &valueObj);
        if (code == MOX_OK && valueObj != nullptr) {
            code = Mox_DictObjPut(interp, resultObj, patternv[0], valueObj);
        }
    } else {
        Mox_DictSearch search;
        code = Mox_DictObjFirst(interp, dictObj, &search, &keyObj, &valueObj, &done);
        // Remembered separately because code is reused for the puts, and afterwards a failed put
        // could not be told from a search that never opened.
        bool isActive = code == MOX_OK;
        for (; code == MOX_OK && !done; Mox_DictObjNext(&search, &keyObj, &valueObj, &done)) {
            if (MatchesAny(byKey ? keyObj : valueObj, patternc, patternv)) {
                // A pair is put once however many patterns match it, and the result follows the
                // order of the source.
                code = Mox_DictObjPut(interp, resultObj, keyObj, valueObj);
            }
        }
        if (isActive) {
            Mox_DictObjDone(&search);  // harmless on a search that ran to its end
        }
    }
    if (code == MOX_OK) {
        Mox_SetObjResult(interp, resultObj);
    }
    Mox_DecrRefCount(resultObj);
    return code;
}

// The script filter: runs the body once per pair (recursively) and keeps
// the pairs for which it yields true.
static int FilterByScript(Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 5) {
        Mox_WrongNumArgs(interp, 1, objv, "dictionary script {keyVar valueVar} filterScript");
        return MOX_ERROR;
    }
    int varc;
    Mox_Obj **varv;
    if (Mox_ListObjGetElements(interp, objv[3], &varc, &varv) != MOX_OK) {
        return MOX_ERROR;
    }
    if (varc != 2) {
        return TwoNamesError(interp);
    }
    Mox_Obj *keyVarObj = varv[0], *valueVarObj = varv[1], *scriptObj = objv[4];
    Mox_Obj *resultObj = Mox_NewDictObj();
    // One array drives both the acquiring loop here and the releasing loop at the end, so the two
    // cannot drift apart. resultObj is in it so that it has exactly one reference and can take
    // puts.
    Mox_Obj *const held[] = {keyVarObj, valueVarObj, scriptObj, resultObj};
    for (Mox_Obj *objPtr : held) {
        Mox_IncrRefCount(objPtr);
    }
    Mox_DictSearch search;
    Mox_Obj *keyObj, *valueObj;
    int done;
    // A failure here is not returned at once: the references in held are taken, so each path from
    // this point goes on to the release at the end.
    int code = Mox_DictObjFirst(interp, objv[1], &search, &keyObj, &valueObj, &done);
    bool isActive = code == MOX_OK;
    for (; code == MOX_OK && !done; Mox_DictObjNext(&search, &keyObj, &valueObj, &done)) {
        // The pair may go when the body changes the dictionary's variable.
        Mox_IncrRefCount(keyObj);
        Mox_IncrRefCount(valueObj);
        // Failure is assumed first, so the two branches for a variable that cannot be set need
        // only leave their message.
        code = MOX_ERROR;
        if (Mox_ObjSetVar2(interp, keyVarObj, nullptr, keyObj, 0) == nullptr) {
            Mox_ResetResult(interp);
            Mox_SetObjResult(interp,
                    Mox_ObjPrintf("couldn't set key variable: \"%s\"", Mox_GetString(keyVarObj)));
        } else if (Mox_ObjSetVar2(interp, valueVarObj, nullptr, valueObj, 0) == nullptr) {
            Mox_ResetResult(interp);
            Mox_SetObjResult(interp,
                    Mox_ObjPrintf("couldn't set value variable: \"%s\"", Mox_GetString(valueVarObj)));
        } else {
            // The body runs to completion inside this call, so the search and the flags can be
            // plain locals, unlike the state of DictLoop. 4 is the index of the script among the
            // words.
            code = MoxEvalObjEx(interp, scriptObj, 0, interp->cmdFrame, 4);
        }
        if (code == MOX_OK) {
            Mox_Obj *boolObj = Mox_GetObjResult(interp);
            // Resetting the result drops the interpreter's reference to this value, so it is held
            // until it has been read as a boolean.
            Mox_IncrRefCount(boolObj);
            Mox_ResetResult(interp);
            int keep;
            // A result that is not a boolean stops the filter with the conversion's error. The
            // script line note below is not added then, since it belongs to another branch of the
            // body's code.
            code = Mox_GetBooleanFromObj(interp, boolObj, &keep);
            Mox_DecrRefCount(boolObj);
            if (code == MOX_OK && keep) {
                code = Mox_DictObjPut(interp, resultObj, keyObj, valueObj);
            }
        } else if (code == MOX_CONTINUE) {
            // The pair is left out and the filter goes on with the next one.
            Mox_ResetResult(interp);
            code = MOX_OK;
        } else if (code == MOX_ERROR) {
            Mox_AppendObjToErrorInfo(interp,
                    Mox_ObjPrintf("\n    (\"dict filter\" script line %d)", Mox_GetErrorLine(interp)));
        }
        Mox_DecrRefCount(keyObj);
        Mox_DecrRefCount(valueObj);
    }
    if (isActive) {
        Mox_DictObjDone(&search);  // harmless on a search that ran to its end
    }
    // Break keeps the pairs accepted so far: over {a 1 b 2 c 3}, accepting a and breaking at b
    // gives {a 1}. In DictLoopCallback break gives an empty result instead.
    if (code == MOX_BREAK) {
        Mox_ResetResult(interp);
        code = MOX_OK;
    }
    // For errors, return and other codes the interpreter's result stays as the body or the failed
    // step left it.
    if (code == MOX_OK) {
        Mox_SetObjResult(interp, resultObj);
    }
    for (Mox_Obj *objPtr : held) {
        Mox_DecrRefCount(objPtr);
    }
    return code;
}

// dict filter dictionary filterType ?arg ...?. May run scripts.
int MoxDictFilterCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The order must match the enum below, since the index found in this table is compared with
    // its names. The null ends the table.
    static constexpr const char *filters[] = {"key", "script", "value", nullptr};
    enum { FILTER_KEYS, FILTER_SCRIPT, FILTER_VALUES };
    if (objc < 3) {
        Mox_WrongNumArgs(interp, 1, objv, "dictionary filterType ?arg ...?");
        return MOX_ERROR;
    }
    int index;
    if (Mox_GetIndexFromObjStruct(interp, objv[2], filters, sizeof(char *), "filterType", 0, &index) != MOX_OK) {
        return MOX_ERROR;
    }
    // The script form checks its own argument count and opens the dictionary itself, so it leaves
    // before the checks for patterns.
    if (index == FILTER_SCRIPT) {
        return FilterByScript(interp, objc, objv);
    }
    int size;
    // Only the check matters, not the size: without it a value that is not a dictionary would pass
    // unnoticed when there are no patterns.
    if (Mox_DictObjSize(interp, objv[1], &size) != MOX_OK) {
        return MOX_ERROR;
    }
    // No pattern can match, so nothing is kept.
    if (objc == 3) {
        Mox_SetObjResult(interp, Mox_NewDictObj());
        return MOX_OK;
    }
    return FilterByPattern(interp, objv[1], objc - 3, objv + 3, index == FILTER_KEYS);
}

// ---- dict update ------------------------------------------------------------------------------

// Puts each variable of the key/varName pairs back under its key (removing
// the key when the variable is gone) and stores the dictionary. May run
// scripts (variable traces).
static int WriteBackPairs(Mox_Interp *interp, Mox_Obj *varNameObj, Mox_Obj *dictObj, Mox_Obj *pairsObj)
{
    int pairc;
    Mox_Obj **pairv;
    if (Mox_ListObjGetElements(interp, pairsObj, &pairc, &pairv) != MOX_OK) {
        return MOX_ERROR;
    }
    bool isOwned = Mox_IsShared(dictObj);
    if (isOwned) {
        dictObj = Mox_DuplicateObj(dictObj);
        Mox_IncrRefCount(dictObj);
    }
    int code = MOX_OK;
    // The list alternates key and variable name. For {a x b y} the rounds are i = 0, storing x
    // under a, and i = 2, storing y under b. The first failure stops the loop and the variable is
    // not written.
    for (int i = 0; code == MOX_OK && i + 1 < pairc; i += 2) {
        Mox_Obj *valueObj = Mox_ObjGetVar2(interp, pairv[i + 1], nullptr, 0);
        if (valueObj == nullptr) {
            code = Mox_DictObjRemove(interp, dictObj, pairv[i]);
        } else {
            // The dictionary itself as a value would be a cycle: store a copy.
            code = Mox_DictObjPut(interp, dictObj, pairv[i],
                    valueObj == dictObj ? Mox_DuplicateObj(valueObj) : valueObj);
        }
    }
    if (code == MOX_OK && Mox_ObjSetVar2(interp, varNameObj, nullptr, dictObj, MOX_LEAVE_ERR_MSG) == nullptr) {
        code = MOX_ERROR;
    }
    if (isOwned) {
        Mox_DecrRefCount(dictObj);
    }
    return code;
}

// After the body: writes the variables back into the dictionary. May run scripts.
static int DictUpdateCallback(void *data[], Mox_Interp *interp, int result)
{
    // The slots follow the order used by MoxDictUpdateNRCmd when it pushed the callback. Each
    // value carries a reference that is released at the end.
    auto *varNameObj = static_cast<Mox_Obj *>(data[0]);
    auto *pairsObj = static_cast<Mox_Obj *>(data[1]);
    // If the dictionary's variable is gone there is nothing to write, and the body's code goes on
    // unchanged.
    int code = result;
    if (result == MOX_ERROR) {
        Mox_AddErrorInfo(interp, "\n    (body of \"dict update\")");
    }
    // Read afresh, because the body may have changed the variable. Keys it set there stay unless
    // they are among the listed pairs.
    Mox_Obj *dictObj = Mox_ObjGetVar2(interp, varNameObj, nullptr, 0);
    if (dictObj != nullptr) {
        // Writing back can run traces and replace the interpreter's result, so the body's outcome
        // is put aside first. Each path below must either restore or discard it, exactly once.
        Mox_InterpState state = Mox_SaveInterpState(interp, result);
        int size;
        if (Mox_DictObjSize(interp, dictObj, &size) != MOX_OK) {
            Mox_DiscardInterpState(state);
            code = MOX_ERROR;
        } else {
            // This happens whatever the body's code was, so changes made before an error or a
            // break are written back too.
            code = WriteBackPairs(interp, varNameObj, dictObj, pairsObj);
            if (code == MOX_OK) {
                // Brings back the body's result along with its code, so an error or break from the
                // body still reaches the caller.
                code = Mox_RestoreInterpState(interp, state);
            } else {
                Mox_DiscardInterpState(state);
            }
        }
    }
    Mox_DecrRefCount(varNameObj);
    Mox_DecrRefCount(pairsObj);
    return code;
}

// dict update varName key varName ?key varName ...? script. May run scripts.
int MoxDictUpdateNRCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The command word, the variable, whole pairs and the script make an odd count of at least 5:
    // "v a x script" gives 5.
    if (objc < 5 || objc % 2 == 0) {
        Mox_WrongNumArgs(interp, 1, objv, "varName key varName ?key varName ...? script");
        return MOX_ERROR;
    }
    Mox_Obj *dictObj = Mox_ObjGetVar2(interp, objv[1], nullptr, MOX_LEAVE_ERR_MSG);
    if (dictObj == nullptr) {
        return MOX_ERROR;
    }
    int size;
    if (Mox_DictObjSize(interp, dictObj, &size) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_IncrRefCount(dictObj);  // setting variables may run traces that replace it
    for (int i = 2; i < objc - 1; i += 2) {
        Mox_Obj *valueObj;
        if (Mox_DictObjGet(interp, dictObj, objv[i], &valueObj) != MOX_OK) {
            Mox_DecrRefCount(dictObj);
            return MOX_ERROR;
        }
        if (valueObj == nullptr) {
            // A key that is absent must not leave an old value in its variable; otherwise the
            // write-back would add the key with that value.
            if (Mox_UnsetVar2(interp, Mox_GetString(objv[i + 1]), nullptr, 0) != MOX_OK) {
                Mox_ResetResult(interp);  // an absent variable is fine
            }
        } else if (Mox_ObjSetVar2(interp, objv[i + 1], nullptr, valueObj, MOX_LEAVE_ERR_MSG) == nullptr) {
            Mox_DecrRefCount(dictObj);
            return MOX_ERROR;
        }
    }
    Mox_DecrRefCount(dictObj);
    // The words between the variable name and the script: for "v a x b y script" objc is 7 and the
    // list gets the 4 words a x b y.
    Mox_Obj *pairsObj = Mox_NewListObj(objc - 3, objv + 2);
    Mox_IncrRefCount(pairsObj);
    // The callback runs after this procedure has returned, so it needs its own reference to the
    // name. DictUpdateCallback releases it.
    Mox_IncrRefCount(objv[1]);
    // Pushed only when all the variables are set up: an error before this point returns without
    // any write-back.
    Mox_NRAddCallback(interp, DictUpdateCallback, objv[1], pairsObj, nullptr, nullptr);
    return MoxNREvalObjEx(interp, objv[objc - 1], 0, interp->cmdFrame, objc - 1);
}

// The entry for callers that expect a plain command procedure; it runs the non-recursive one,
// callback included, before it returns.
int MoxDictUpdateCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxDictUpdateNRCmd, clientData, objc, objv);
}

// ---- dict with --------------------------------------------------------------------------------

int MoxDictWithFinish(Mox_Interp *interp, Var *varPtr, Var *arrayPtr, Mox_Obj *part1Obj, Mox_Obj *part2Obj,
        int index, int pathc, Mox_Obj *const pathv[], Mox_Obj *keysObj)
{
    // Reading and writing variables may run traces: hold the record.
    MoxHoldVar(varPtr);
    Mox_Obj *dictObj = MoxPtrGetVar(interp, varPtr, arrayPtr, part1Obj, part2Obj, MOX_LEAVE_ERR_MSG, index);
    int code = MOX_OK;
    int size;
    if (dictObj == nullptr) {
        MoxReleaseVar(varPtr);
        return MOX_OK;  // the variable is gone: nothing to write
    }
    if (Mox_DictObjSize(interp, dictObj, &size) != MOX_OK) {
        MoxReleaseVar(varPtr);
        return MOX_ERROR;
    }
    bool isOwned = Mox_IsShared(dictObj);
    if (isOwned) {
        dictObj = Mox_DuplicateObj(dictObj);
        Mox_IncrRefCount(dictObj);
    }
    Mox_Obj *leafObj = dictObj;
    if (pathc > 0) {
        // PATH_EXISTS makes a path the body removed answer PATH_MISSING instead of an error.
        leafObj = MoxTraceDictPath(interp, dictObj, pathc, pathv, PATH_UPDATE | PATH_EXISTS);
        code = leafObj == nullptr ? MOX_ERROR : MOX_OK;
    }
    // When the path no longer exists nothing is stored, and the call still succeeds.
    bool isWritten = code == MOX_OK && leafObj != PATH_MISSING;
    int keyc = 0;
    Mox_Obj **keyv = nullptr;
    if (isWritten) {
        code = Mox_ListObjGetElements(interp, keysObj, &keyc, &keyv);
    }
    // Only the keys in keysObj are considered, so a variable the body made for some other name
    // does not become a key. A listed variable that was unset removes its key.
    for (int i = 0; isWritten && code == MOX_OK && i < keyc; i++) {
        Mox_Obj *valueObj = Mox_ObjGetVar2(interp, keyv[i], nullptr, 0);
        if (valueObj == nullptr) {
            code = Mox_DictObjRemove(interp, leafObj, keyv[i]);
        } else {
            // The dictionary itself as a value would be a cycle: store a copy.
            code = Mox_DictObjPut(interp, leafObj, keyv[i],
                    valueObj == leafObj || valueObj == dictObj ? Mox_DuplicateObj(valueObj) : valueObj);
        }
    }
    if (isWritten && code == MOX_OK) {
        if (pathc > 0) {
            // The puts changed a nested dictionary, so the cached text of those around it is stale
            // as well. With {a {b 1}}, the path a and b now 2, the outer text must be made again
            // as {a {b 2}}. This comes before the store, so that traces see the new text.
            MoxInvalidateDictChain(leafObj);
        }
        if (MoxPtrSetVar(interp, varPtr, arrayPtr, part1Obj, part2Obj, dictObj, MOX_LEAVE_ERR_MSG, index) == nullptr) {
            code = MOX_ERROR;
        }
    }
    if (isOwned) {
        Mox_DecrRefCount(dictObj);
    }
    MoxReleaseVar(varPtr);
    return code;
}

// Looks the dictionary variable up again (it may have been unset and made
// anew by the body) and writes the keys' variables back.
static int DictWithFinish(Mox_Interp *interp, Mox_Obj *varNameObj, int pathc, Mox_Obj *const pathv[],
        Mox_Obj *keysObj)
{
    Var *arrayPtr = nullptr;
    // The look-up may create the variable. If the body unset it, the read in MoxDictWithFinish
    // then finds no value and the call succeeds without writing.
    Var *varPtr = MoxObjLookupVarEx(interp, varNameObj, nullptr, MOX_LEAVE_ERR_MSG, "set", 1, 1, &arrayPtr);
    if (varPtr == nullptr) {
        return MOX_ERROR;
    }
    return MoxDictWithFinish(interp, varPtr, arrayPtr, varNameObj, nullptr, -1, pathc, pathv, keysObj);
}

static int DictWithCallback(void *data[], Mox_Interp *interp, int result)
{
    auto *varNameObj = static_cast<Mox_Obj *>(data[0]);
    auto *keysObj = static_cast<Mox_Obj *>(data[1]);
    auto *pathObj = static_cast<Mox_Obj *>(data[2]);
    if (result == MOX_ERROR) {
        Mox_AddErrorInfo(interp, "\n    (body of \"dict with\")");
    }
    int pathc = 0;
    Mox_Obj **pathv = nullptr;
    if (pathObj != nullptr && Mox_ListObjGetElements(nullptr, pathObj, &pathc, &pathv) != MOX_OK) {
        pathc = 0;
    }
    // Taken after the note was added to the error information, so that the restored state includes
    // it.
    Mox_InterpState state = Mox_SaveInterpState(interp, result);
    int code;
    // A write-back that succeeds leaves no mark on the body's outcome; one that fails replaces it
    // with its own error.
    if (DictWithFinish(interp, varNameObj, pathc, pathv, keysObj) == MOX_OK) {
        code = Mox_RestoreInterpState(interp, state);
    } else {
        Mox_DiscardInterpState(state);
        code = MOX_ERROR;
    }
    Mox_DecrRefCount(varNameObj);
    Mox_DecrRefCount(keysObj);
    if (pathObj != nullptr) {
        Mox_DecrRefCount(pathObj);
    }
    return code;
}

// dict with dictVar ?key ...? script. May run scripts.
int MoxDictWithNRCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 3) {
        Mox_WrongNumArgs(interp, 1, objv, "dictVar ?key ...? script");
        return MOX_ERROR;
    }
    Mox_Obj *dictObj = Mox_ObjGetVar2(interp, objv[1], nullptr, MOX_LEAVE_ERR_MSG);
    if (dictObj == nullptr) {
        return MOX_ERROR;
    }
    // These are the keys MoxDictWithFinish later writes back. They are fixed before the body runs.
    Mox_Obj *keysObj = MoxDictWithInit(interp, dictObj, objc - 3, objv + 2);
    if (keysObj == nullptr) {
        return MOX_ERROR;
    }
    Mox_IncrRefCount(keysObj);
    // The path is packed into one list value because the callback receives only pointers and runs
    // after this procedure has returned. For "v a b script" objc is 5 and the list holds a and b;
    // without a path the slot is null.
    Mox_Obj *pathObj = objc > 3 ? Mox_NewListObj(objc - 3, objv + 2) : nullptr;
    if (pathObj != nullptr) {
        Mox_IncrRefCount(pathObj);
    }
    // This reference and those to keysObj and pathObj are released by DictWithCallback.
    Mox_IncrRefCount(objv[1]);
    Mox_NRAddCallback(interp, DictWithCallback, objv[1], keysObj, pathObj, nullptr);
    return MoxNREvalObjEx(interp, objv[objc - 1], 0, interp->cmdFrame, objc - 1);
}

// As with MoxDictUpdateCmd, this runs the non-recursive procedure to its end for a direct caller.
int MoxDictWithCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxDictWithNRCmd, clientData, objc, objv);
}

// ---- dict incr ----------------------------------------------------------------------------------

// dict incr varName key ?increment?. May run scripts (variable traces).
// Adds the increment (1 when null) to an unshared value in place; an
// integer plus an integer needs neither a conversion nor a value for the 1.
static int IncrementValue(Mox_Interp *interp, Mox_Obj *valueObj, Mox_Obj *incrObj)
{
    int64_t sum;
    // The fast path needs both numbers to be plain integers and their sum to fit in 64 bits.
    // Adding 1 to 9223372036854775807 overflows, leaves the value untouched and goes on to
    // MoxIncrObj.
    if (MoxIsInt(valueObj) && (incrObj == nullptr || MoxIsInt(incrObj))
            && !__builtin_add_overflow(MoxIntOf(valueObj), incrObj == nullptr ? 1 : MoxIntOf(incrObj), &sum)) {
        Mox_InvalidateStringRep(valueObj);  // an integer has no internal form to free
        valueObj->internalRep.asLong = sum;
        return MOX_OK;
    }
    Mox_Obj *oneObj = incrObj == nullptr ? Mox_NewIntObj(1) : incrObj;
    // With this reference the release below frees a 1 made here, while a caller's increment just
    // returns to its former count.
    Mox_IncrRefCount(oneObj);
    int code = MoxIncrObj(interp, valueObj, oneObj);
    Mox_DecrRefCount(oneObj);
    return code;
}

// Increments the key's value in the unshared dictionary (a shared value is
// replaced by a copy first), or adds the key with the increment, 1 when
// incrObj is null. A code; the error is left in interp.
static int IncrementEntry(Mox_Interp *interp, Mox_Obj *dictObj, Mox_Obj *keyObj, Mox_Obj *incrObj)
{
    Mox_Obj *valueObj;
    int code = Mox_DictObjGet(interp, dictObj, keyObj, &valueObj);
    if (code != MOX_OK) {
        return code;
    }
    if (valueObj != nullptr) {
        if (Mox_IsShared(valueObj)) {
            valueObj = Mox_DuplicateObj(valueObj);
            // The dictionary takes the copy before it is incremented. The change is then made in
            // place behind the dictionary's back, so the caller has to clear its text.
            code = Mox_DictObjPut(interp, dictObj, keyObj, valueObj);
        }
        return code == MOX_OK ? IncrementValue(interp, valueObj, incrObj) : code;
    }
    if (incrObj == nullptr) {
        return Mox_DictObjPut(interp, dictObj, keyObj, Mox_NewIntObj(1));
    }
    // The increment itself becomes the new value, so it must be shown to be an integer first;
    // otherwise "abc" would be stored under the key. Reading it as a big number accepts integers
    // of any size.
    mp_int check;
    if (Mox_GetBignumFromObj(interp, incrObj, &check) != MOX_OK) {
        Mox_AddErrorInfo(interp, "\n    (reading increment)");
        return MOX_ERROR;
    }
    // The number served only as a test; the increment is stored below in the form it was given.
    mp_clear(&check);
    return Mox_DictObjPut(interp, dictObj, keyObj, incrObj);
}

// A variable that exists is looked up once and read (without complaint)
// and written through the one record; any other is written by name, as a
// failed increment must not leave a new array behind. May run scripts
// (variable traces).
int MoxDictIncrCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 3 && objc != 4) {
        Mox_WrongNumArgs(interp, 1, objv, "varName key ?increment?");
        return MOX_ERROR;
    }
    Var *arrayPtr;
    // The 0 and 1 let the look-up add an element to an existing array but not make a new variable.
    // A plain missing variable therefore gives null and is created only by the store at the end.
    Var *varPtr = MoxObjLookupVarEx(interp, objv[1], nullptr, 0, "read", 0, 1, &arrayPtr);
    Mox_Obj *dictObj = nullptr;
    if (varPtr != nullptr) {
        MoxHoldVar(varPtr);
        dictObj = MoxPtrGetVar(interp, varPtr, arrayPtr, objv[1], nullptr, 0, -1);
        MoxReleaseVar(varPtr);
    }
    int size;
    // A value that already has the dictionary type needs no check, so the call is made only for
    // others.
    if (dictObj != nullptr && dictObj->type != &moxDictType && Mox_DictObjSize(interp, dictObj, &size) != MOX_OK) {
        return MOX_ERROR;               // not a dictionary: nothing copied, the variable unchanged
    }
    // The same rule as in WorkDict, written out here because the duplicate's text is cleared as
    // well.
    bool isOwned = dictObj == nullptr || Mox_IsShared(dictObj);
    if (dictObj == nullptr) {
        dictObj = Mox_NewDictObj();
    } else if (isOwned) {
        dictObj = Mox_DuplicateObj(dictObj);
        Mox_InvalidateStringRep(dictObj);  // the copy regenerates a canonical text
    }
    if (isOwned) {
        Mox_IncrRefCount(dictObj);
    }
    int code = IncrementEntry(interp, dictObj, objv[2], objc == 4 ? objv[3] : nullptr);
    if (code == MOX_OK) {
        // IncrementValue may have changed the entry in place, so the old text must go before the
        // store lets traces or the result show it.
        Mox_InvalidateStringRep(dictObj);
        Mox_Obj *storedObj = varPtr != nullptr
                ? MoxPtrSetVar(interp, varPtr, arrayPtr, objv[1], nullptr, dictObj, MOX_LEAVE_ERR_MSG, -1)
                : Mox_ObjSetVar2(interp, objv[1], nullptr, dictObj, MOX_LEAVE_ERR_MSG);
        if (storedObj == nullptr) {
            code = MOX_ERROR;
        } else {
            Mox_SetObjResult(interp, storedObj);
        }
    } else if (varPtr != nullptr && MoxIsVarUndefined(varPtr)) {
        MoxCleanupVar(varPtr, arrayPtr);  // an element made by the look-up, never written
    }
    if (isOwned) {
        Mox_DecrRefCount(dictObj);
    }
    return code;
}
