// moxCmdIL.cpp: built-in commands from "if" to "l": if, join, the list
// commands with lsort and lsearch, and lmap.
//
// List commands work on the list value layer (moxListObj.cpp) and never on
// list text. A command changes its list argument in place only when neither
// the value nor its list record has another holder; otherwise it builds a new
// list. Commands that read elements while scripts or conversions run do so
// from a private copy of the list. foreach's loop engine, shared with lmap,
// is in moxCmdAH.cpp.
#include "moxInt.h"

#include <algorithm>
#include <bit>
#include <climits>

static inline ListInfo *ListInfoOf(const Mox_Obj *listObj)
{
    return static_cast<ListInfo *>(listObj->internalRep.asTwoPointers.first);
}

// True when listObj is a list value that may be rewritten in place.
static inline bool IsPrivateList(const Mox_Obj *listObj)
{
    return !Mox_IsShared(listObj) && listObj->type == &moxListType && ListInfoOf(listObj) != nullptr
            && ListInfoOf(listObj)->refCount == 1;
}

// ---- if -------------------------------------------------------------------------------

static int IfError(Mox_Interp *interp, Mox_Obj *messageObj)
{
    Mox_SetObjResult(interp, messageObj);
    Mox_SetErrorCode(interp, "MOX", "WRONGARGS", nullptr);
    return MOX_ERROR;
}

static int IfCallback(void *data[], Mox_Interp *interp, int result)
{
    if (result == MOX_ERROR) {
        MoxAddBodyErrorInfo(interp, "if", data[0] != nullptr ? "else script" : "then script");
    }
    return result;
}

// Evaluates word i of the command as the chosen body.
static int IfRunBody(Mox_Interp *interp, Mox_Obj *const objv[], int i, bool isElse)
{
    Mox_NRAddCallback(interp, IfCallback, isElse ? objv[i] : nullptr, nullptr, nullptr, nullptr);
    return MoxNREvalObjEx(interp, objv[i], 0, interp->cmdFrame, i);
}

// if expr1 ?then? body1 elseif expr2 ?then? body2 ... ?else? ?bodyN?.
// The tests run one after the other until one holds; every word up to the
// chosen body must be well formed. May run scripts.
int MoxNRIfObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    int i = 1;
    int chosen = 0;
    while (true) {
        if (i >= objc) {
            return IfError(interp, Mox_ObjPrintf("wrong # args: no expression after \"%s\" argument",
                    Mox_GetString(objv[i - 1])));
        }
        int truth = 0;
        if (chosen == 0 && MoxEvalCondition(interp, objv[i], &truth) != MOX_OK) {
            return MOX_ERROR;
        }
        i++;
        if (i < objc && strcmp(Mox_GetString(objv[i]), "then") == 0) {
            i++;
        }
        if (i >= objc) {
            return IfError(interp, Mox_ObjPrintf("wrong # args: no script following \"%s\" argument",
                    Mox_GetString(objv[i - 1])));
        }
        if (truth && chosen == 0) {
            chosen = i;
        }
        i++;
        if (i >= objc) {
            break;
        }
        if (strcmp(Mox_GetString(objv[i]), "elseif") == 0) {
            i++;
            continue;
        }
        if (strcmp(Mox_GetString(objv[i]), "else") == 0) {
            i++;
            if (i >= objc) {
                return IfError(interp, Mox_NewStringObj("wrong # args: no script following \"else\" argument", -1));
            }
        }
        if (i < objc - 1) {
            return IfError(interp, Mox_NewStringObj(
                    "wrong # args: extra words after \"else\" clause in \"if\" command", -1));
        }
        if (chosen == 0) {
            return IfRunBody(interp, objv, i, true);
        }
        break;
    }
    if (chosen != 0) {
        return IfRunBody(interp, objv, chosen, false);
    }
    Mox_ResetResult(interp);
    return MOX_OK;
}

int MoxIfObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNRIfObjCmd, clientData, objc, objv);
}

// ---- join -----------------------------------------------------------------------------------

int MoxJoinObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2 && objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "list ?joinString?");
        return MOX_ERROR;
    }
    int count;
    Mox_Obj **elements;
    if (Mox_ListObjGetElements(interp, objv[1], &count, &elements) != MOX_OK) {
        return MOX_ERROR;
    }
    if (count == 1) {
        Mox_SetObjResult(interp, elements[0]);
        return MOX_OK;
    }
    int joinLength = 1;
    const char *joinText = objc == 3 ? Mox_GetStringFromObj(objv[2], &joinLength) : " ";
    Mox_Obj *resultObj = Mox_NewObj();
    for (int i = 0; i < count; i++) {
        if (i > 0 && joinLength > 0) {
            Mox_AppendToObj(resultObj, joinText, joinLength);
        }
        Mox_AppendObjToObj(resultObj, elements[i]);
    }
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

// ---- list, llength, lindex ------------------------------------------------------------------

int MoxListObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc > 1) {
        Mox_SetObjResult(interp, Mox_NewListObj(objc - 1, objv + 1));
    } else {
        Mox_ResetResult(interp);
    }
    return MOX_OK;
}

int MoxLlengthObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "list");
        return MOX_ERROR;
    }
    int count;
    if (Mox_ListObjLength(interp, objv[1], &count) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewIntObj(count));
    return MOX_OK;
}

int MoxLindexObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "list ?index ...?");
        return MOX_ERROR;
    }
    if (objc == 2) {
        Mox_SetObjResult(interp, objv[1]);
        return MOX_OK;
    }
    Mox_Obj *elementObj = objc == 3 ? MoxLindexList(interp, objv[1], objv[2])
                                    : MoxLindexFlat(interp, objv[1], objc - 2, objv + 2);
    if (elementObj == nullptr) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, elementObj);
    Mox_DecrRefCount(elementObj);
    return MOX_OK;
}

// Frees a refCount-0 copy made by WritableList.
static void DiscardIfNew(Mox_Obj *listObj, Mox_Obj *originalObj)
{
    if (listObj != originalObj) {
        Mox_IncrRefCount(listObj);
        Mox_DecrRefCount(listObj);
    }
}

// ---- lrange, linsert, lreplace, lreverse, lrepeat -----------------------------------------

// Returns listObj itself when it may be changed in place, else a copy that
// may (refCount 0); null on error.
static Mox_Obj *WritableList(Mox_Interp *interp, Mox_Obj *listObj)
{
    if (IsPrivateList(listObj)) {
        return listObj;
    }
    return MoxListObjCopy(interp, listObj);
}

int MoxLrangeObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 4) {
        Mox_WrongNumArgs(interp, 1, objv, "list first last");
        return MOX_ERROR;
    }
    int count, first, last;
    if (Mox_ListObjLength(interp, objv[1], &count) != MOX_OK
            || MoxGetIntForIndex(interp, objv[2], count - 1, &first) != MOX_OK
            || MoxGetIntForIndex(interp, objv[3], count - 1, &last) != MOX_OK) {
        return MOX_ERROR;
    }
    if (first < 0) {
        first = 0;
    }
    if (last >= count) {
        last = count - 1;
    }
    if (first > last) {
        Mox_ResetResult(interp);
        return MOX_OK;
    }
    if (IsPrivateList(objv[1])) {
        Mox_Obj *listObj = objv[1];
        MoxCannotFail(Mox_ListObjReplace(interp, listObj, last + 1, count - last - 1, 0, nullptr));
        MoxCannotFail(Mox_ListObjReplace(interp, listObj, 0, first, 0, nullptr));
        Mox_SetObjResult(interp, listObj);
        return MOX_OK;
    }
    Mox_Obj **elements;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, objv[1], &count, &elements));
    Mox_SetObjResult(interp, Mox_NewListObj(last - first + 1, elements + first));
    return MOX_OK;
}

int MoxLinsertObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 3) {
        Mox_WrongNumArgs(interp, 1, objv, "list index ?element ...?");
        return MOX_ERROR;
    }
    int count, index;
    if (Mox_ListObjLength(interp, objv[1], &count) != MOX_OK
            || MoxGetIntForIndex(interp, objv[2], count, &index) != MOX_OK) {
        return MOX_ERROR;
    }
    if (index < 0) {
        index = 0;
    } else if (index > count) {
        index = count;
    }
    Mox_Obj *listObj = WritableList(interp, objv[1]);
    if (listObj == nullptr) {
        return MOX_ERROR;
    }
    int code = objc == 4 && index == count ? Mox_ListObjAppendElement(interp, listObj, objv[3])
                                           : Mox_ListObjReplace(interp, listObj, index, 0, objc - 3, objv + 3);
    if (code != MOX_OK) {
        DiscardIfNew(listObj, objv[1]);
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}

int MoxLreplaceObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 4) {
        Mox_WrongNumArgs(interp, 1, objv, "list first last ?element ...?");
        return MOX_ERROR;
    }
    int count, first, last;
    if (Mox_ListObjLength(interp, objv[1], &count) != MOX_OK
            || MoxGetIntForIndex(interp, objv[2], count - 1, &first) != MOX_OK
            || MoxGetIntForIndex(interp, objv[3], count - 1, &last) != MOX_OK) {
        return MOX_ERROR;
    }
    if (first < 0) {
        first = 0;
    }
    if (count > 0 && first >= count) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("list doesn't contain element %s", Mox_GetString(objv[2])));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "LREPLACE", "BADIDX", nullptr);
        return MOX_ERROR;
    }
    if (last >= count) {
        last = count - 1;
    }
    int removeCount = last < first ? 0 : last - first + 1;
    Mox_Obj *listObj = WritableList(interp, objv[1]);
    if (listObj == nullptr) {
        return MOX_ERROR;
    }
    if (Mox_ListObjReplace(interp, listObj, first, removeCount, objc - 4, objv + 4) != MOX_OK) {
        DiscardIfNew(listObj, objv[1]);
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}

int MoxLreverseObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "list");
        return MOX_ERROR;
    }
    int count;
    Mox_Obj **elements;
    if (Mox_ListObjGetElements(interp, objv[1], &count, &elements) != MOX_OK) {
        return MOX_ERROR;
    }
    if (count < 2) {
        Mox_SetObjResult(interp, objv[1]);
        return MOX_OK;
    }
    if (IsPrivateList(objv[1])) {
        for (int i = 0, j = count - 1; i < j; i++, j--) {
            Mox_Obj *swapObj = elements[i];
            elements[i] = elements[j];
            elements[j] = swapObj;
        }
        Mox_InvalidateStringRep(objv[1]);
        ListInfoOf(objv[1])->canonical = 0;
        Mox_SetObjResult(interp, objv[1]);
        return MOX_OK;
    }
    Mox_Obj *resultObj = Mox_NewListObj(count, elements);
    MoxCannotFail(Mox_ListObjGetElements(nullptr, resultObj, &count, &elements));
    for (int i = 0, j = count - 1; i < j; i++, j--) {
        Mox_Obj *swapObj = elements[i];
        elements[i] = elements[j];
        elements[j] = swapObj;
    }
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

int MoxLrepeatObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "count ?value ...?");
        return MOX_ERROR;
    }
    int repeat;
    if (Mox_GetIntFromObj(interp, objv[1], &repeat) != MOX_OK) {
        return MOX_ERROR;
    }
    if (repeat < 0) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("bad count \"%d\": must be integer >= 0", repeat));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "LREPEAT", "NEGARG", nullptr);
        return MOX_ERROR;
    }
    int valueCount = objc - 2;
    if (static_cast<int64_t>(repeat) * valueCount > LIST_MAX) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("max length of a Mox list (%d elements) exceeded", LIST_MAX));
        Mox_SetErrorCode(interp, "MOX", "MEMORY", nullptr);
        return MOX_ERROR;
    }
    int total = repeat * valueCount;
    if (total == 0) {
        Mox_ResetResult(interp);
        return MOX_OK;
    }
    Mox_Obj *resultObj = Mox_NewListObj(0, nullptr);
    for (int r = 0; r < repeat; r++) {
        MoxCannotFail(Mox_ListObjReplace(interp, resultObj, r * valueCount, 0, valueCount, objv + 2));
    }
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

// ---- lassign, lset -------------------------------------------------------------------------

// lassign list ?varName ...?. May run scripts (variable traces).
int MoxLassignObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "list ?varName ...?");
        return MOX_ERROR;
    }
    // A private copy: a trace that changes the list's variable cannot reach it.
    Mox_Obj *listObj = MoxListObjCopy(interp, objv[1]);
    if (listObj == nullptr) {
        return MOX_ERROR;
    }
    Mox_IncrRefCount(listObj);
    int code = MOX_OK;
    int count;
    Mox_Obj **elements;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, listObj, &count, &elements));
    int varCount = objc - 2;
    for (int i = 0; i < varCount; i++) {
        Mox_Obj *valueObj = i < count ? elements[i] : Mox_NewObj();
        if (Mox_ObjSetVar2(interp, objv[2 + i], nullptr, valueObj, MOX_LEAVE_ERR_MSG) == nullptr) {
            code = MOX_ERROR;
            break;
        }
        MoxCannotFail(Mox_ListObjGetElements(nullptr, listObj, &count, &elements));
    }
    if (code == MOX_OK) {
        Mox_SetObjResult(interp, varCount < count ? Mox_NewListObj(count - varCount, elements + varCount)
                                                  : Mox_NewObj());
    }
    Mox_DecrRefCount(listObj);
    return code;
}

// lset listVar ?index? ?index ...? value. May run scripts (variable traces).
int MoxLsetObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 3) {
        Mox_WrongNumArgs(interp, 1, objv, "listVar ?index? ?index ...? value");
        return MOX_ERROR;
    }
    Mox_Obj *listObj = Mox_ObjGetVar2(interp, objv[1], nullptr, MOX_LEAVE_ERR_MSG);
    if (listObj == nullptr) {
        return MOX_ERROR;
    }
    Mox_Obj *valueObj = objv[objc - 1];
    Mox_Obj *finalObj = objc == 4 ? MoxLsetList(interp, listObj, objv[2], valueObj)
                                  : MoxLsetFlat(interp, listObj, objc - 3, objv + 2, valueObj);
    if (finalObj == nullptr) {
        return MOX_ERROR;
    }
    Mox_Obj *storedObj = Mox_ObjSetVar2(interp, objv[1], nullptr, finalObj, MOX_LEAVE_ERR_MSG);
    Mox_DecrRefCount(finalObj);
    if (storedObj == nullptr) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, storedObj);
    return MOX_OK;
}

// ---- lmap -----------------------------------------------------------------------------------

int MoxNRLmapObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return MoxEachloopCmd(interp, objc, objv, true);
}

int MoxLmapObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNRLmapObjCmd, clientData, objc, objv);
}

// ---- sorting and searching: keys and comparisons ------------------------------------------

enum SortMode { SORTMODE_ASCII = 0, SORTMODE_INTEGER = 1, SORTMODE_REAL = 2, SORTMODE_COMMAND = 3,
    SORTMODE_DICTIONARY = 4, SORTMODE_ASCII_NC = 8 };

// -index paths keep "end+k" as END_BASE + k so that it can be resolved
// against every sublist's own length. Plain indices stay as they are down to
// -LIMIT; neither kind can reach the other's range, because no list is longer
// than LIMIT and offsets beyond it are out of range anyway, as is every
// negative plain index.
constexpr int PATH_LIMIT = 1 << 29;
constexpr int PATH_END_BASE = -(1 << 30);

static int EncodePathIndex(Mox_Interp *interp, Mox_Obj *indexObj, int *encodedPtr)
{
    int atZero, atOne;
    if (MoxGetIntForIndex(interp, indexObj, 0, &atZero) != MOX_OK) {
        return MOX_ERROR;
    }
    MoxCannotFail(MoxGetIntForIndex(interp, indexObj, 1, &atOne));
    if (atZero != atOne) {              // relative to "end"
        *encodedPtr = PATH_END_BASE + std::clamp(atZero, -PATH_LIMIT, PATH_LIMIT);
    } else {
        *encodedPtr = std::max(atZero, -PATH_LIMIT + 1);
    }
    return MOX_OK;
}

// Reads an -index list into encoded indices (see EncodePathIndex).
static int ParseIndexPath(Mox_Interp *interp, Mox_Obj *pathObj, int *countPtr, int **indexvPtr)
{
    int count;
    Mox_Obj **elements;
    if (Mox_ListObjGetElements(interp, pathObj, &count, &elements) != MOX_OK) {
        return MOX_ERROR;
    }
    int *indexv = count > 0 ? static_cast<int *>(Mox_Alloc(sizeof(int) * count)) : nullptr;
    for (int i = 0; i < count; i++) {
        if (EncodePathIndex(interp, elements[i], &indexv[i]) != MOX_OK) {
            Mox_Free(indexv);
            Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (-index option item number %d)", i));
            return MOX_ERROR;
        }
    }
    *countPtr = count;
    *indexvPtr = indexv;
    return MOX_OK;
}

// An encoded path index resolved against a list of count elements.
static inline int ResolveIndex(int index, int count)
{
    return index <= -PATH_LIMIT ? count - 1 + (index - PATH_END_BASE) : index;
}

// Follows the -index path from elementObj; null with the message set (code
// "LSORT" or "LSEARCH" words) when a level is missing.
static Mox_Obj *SelectKey(Mox_Interp *interp, Mox_Obj *elementObj, int indexc, const int *indexv,
        const char *cmdWord)
{
    Mox_Obj *currentObj = elementObj;
    for (int level = 0; level < indexc; level++) {
        int count;
        Mox_Obj **elements;
        if (Mox_ListObjGetElements(interp, currentObj, &count, &elements) != MOX_OK) {
            return nullptr;
        }
        int index = ResolveIndex(indexv[level], count);
        if (index < 0 || index >= count) {
            Mox_SetObjResult(interp, Mox_ObjPrintf("element %d missing from sublist \"%s\"", index,
                    Mox_GetString(currentObj)));
            Mox_SetErrorCode(interp, "MOX", "OPERATION", cmdWord, "INDEXFAILED", nullptr);
            return nullptr;
        }
        currentObj = elements[index];
    }
    return currentObj;
}

// Decodes one character of a NUL-terminated text; returns its byte count.
static inline int NextChar(const char *text, int *chPtr)
{
    Mox_UniChar ch;
    int length = Mox_UtfToUniChar(text, &ch);
    *chPtr = ch;
    return length;
}

static inline bool IsAsciiDigit(int ch) { return ch >= '0' && ch <= '9'; }

// Dictionary order: digit runs compare as numbers, letters ignoring case,
// with leading zeros and then case as tie-breakers.
static int DictionaryCompare(const char *left, const char *right)
{
    int secondaryDiff = 0;
    while (true) {
        if (IsAsciiDigit(static_cast<unsigned char>(*left)) && IsAsciiDigit(static_cast<unsigned char>(*right))) {
            int zeros = 0;
            while (*right == '0' && IsAsciiDigit(static_cast<unsigned char>(right[1]))) {
                right++;
                zeros--;
            }
            while (*left == '0' && IsAsciiDigit(static_cast<unsigned char>(left[1]))) {
                left++;
                zeros++;
            }
            if (secondaryDiff == 0) {
                secondaryDiff = zeros;
            }
            int diff = 0;
            while (true) {
                bool leftDigit = IsAsciiDigit(static_cast<unsigned char>(*left));
                bool rightDigit = IsAsciiDigit(static_cast<unsigned char>(*right));
                if (!leftDigit || !rightDigit) {
                    if (leftDigit) {
                        return 1;
                    }
                    if (rightDigit) {
                        return -1;
                    }
                    break;
                }
                if (diff == 0) {
                    diff = *left - *right;
                }
                left++;
                right++;
            }
            if (diff != 0) {
                return diff;
            }
            continue;
        }
        if (*left == '\0' || *right == '\0') {
            if (*left == '\0' && *right == '\0') {
                return secondaryDiff;
            }
            return *left == '\0' ? -1 : 1;
        }
        int leftCh, rightCh;
        left += NextChar(left, &leftCh);
        right += NextChar(right, &rightCh);
        int leftLower = Mox_UniCharToLower(leftCh), rightLower = Mox_UniCharToLower(rightCh);
        if (leftLower != rightLower) {
            return leftLower - rightLower;
        }
        if (secondaryDiff == 0 && leftCh != rightCh) {
            secondaryDiff = Mox_UniCharIsUpper(leftCh) && Mox_UniCharIsLower(rightCh) ? -1 : 1;
        }
    }
}

// ---- lsort ------------------------------------------------------------------------------------
//
// One merge order for every mode: single elements pushed in list order onto
// 30 runs that merge like a binary counter, then the runs from the shortest
// up. -command merges linked cells, calling the command in that order;
// the other modes make the same merges over an array of keys; integer keys of
// a narrow spread skip comparisons altogether (SortIntegerGroups), which
// gives the same order because it is fully decided by the keys.

namespace {

union SortKey {
    const char *text;
    int64_t wide;
    double real;
    Mox_Obj *obj;
};

struct SortElement {
    SortKey key;
    union {
        Mox_Obj *value;
        int index;
    } payload;
    SortElement *next;
};

struct SortInfo {
    int isIncreasing;
    int sortMode;
    Mox_Obj *compareCmd;
    int *indexv;
    int indexc;
    int unique;
    int numElements;
    Mox_Interp *interp;
    int resultCode;
    Mox_Obj **commandWords;  // the prefix's words, the last two replaced per call
    int commandCount;
    int keysHeld;            // cells whose key value holds a reference (command mode)
};

}  // namespace

constexpr int NUM_LISTS = 30;

// Runs the comparison command on two keys; remembers the first failure.
static int CommandCompare(SortInfo *info, Mox_Obj *leftObj, Mox_Obj *rightObj)
{
    Mox_Interp *interp = info->interp;
    info->commandWords[info->commandCount - 2] = leftObj;
    info->commandWords[info->commandCount - 1] = rightObj;
    int code = Mox_EvalObjv(interp, info->commandCount, info->commandWords, 0);
    if (code != MOX_OK) {
        if (code == MOX_ERROR) {
            Mox_AddErrorInfo(interp, "\n    (-compare command)");
        }
        info->resultCode = code;
        return 0;
    }
    // Only the sign counts, so an integer of any size will do.
    Mox_Obj *resultObj = Mox_GetObjResult(interp);
    int64_t order;
    if (Mox_GetWideIntFromObj(nullptr, resultObj, &order) == MOX_OK) {
        return order < 0 ? -1 : order > 0;
    }
    mp_int big;
    if (Mox_GetBignumFromObj(nullptr, resultObj, &big) == MOX_OK) {
        int sign = mp_isneg(&big) ? -1 : 1;
        mp_clear(&big);
        return sign;
    }
    Mox_SetObjResult(interp, Mox_NewStringObj("-compare command returned non-integer result", -1));
    Mox_SetErrorCode(interp, "MOX", "OPERATION", "LSORT", "COMPARISONFAILED", nullptr);
    info->resultCode = MOX_ERROR;
    return 0;
}

// The cells serve -command alone (the other modes take the array merge).
static int SortCompare(SortElement *left, SortElement *right, SortInfo *info)
{
    if (info->resultCode != MOX_OK) {
        return 0;
    }
    int order = CommandCompare(info, left->key.obj, right->key.obj);
    return info->isIncreasing ? order : -order;
}

// Merges two sorted runs; left holds the earlier elements, so ties take it
// first (stable), and with -unique a tie drops the earlier element.
static SortElement *MergeLists(SortElement *left, SortElement *right, SortInfo *info)
{
    if (left == nullptr) {
        return right;
    }
    if (right == nullptr) {
        return left;
    }
    SortElement head;
    SortElement *tail = &head;
    while (left != nullptr && right != nullptr) {
        int order = SortCompare(left, right, info);
        if (order == 0 && info->unique) {
            left = left->next;
            info->numElements--;
        } else if (order <= 0) {
            tail->next = left;
            tail = left;
            left = left->next;
        } else {
            tail->next = right;
            tail = right;
            right = right->next;
        }
    }
    tail->next = left != nullptr ? left : right;
    return head.next;
}

struct LsortOptions {
    SortInfo info;
    int stride;
    int groupOffset;
    bool returnIndices;
};

static int LsortMissing(Mox_Interp *interp, const char *message)
{
    Mox_SetObjResult(interp, Mox_NewStringObj(message, -1));
    Mox_SetErrorCode(interp, "MOX", "ARGUMENT", "MISSING", nullptr);
    return MOX_ERROR;
}

static int LsortBadStride(Mox_Interp *interp, const char *message, const char *word)
{
    Mox_SetObjResult(interp, Mox_NewStringObj(message, -1));
    Mox_SetErrorCode(interp, "MOX", "OPERATION", "LSORT", word, nullptr);
    return MOX_ERROR;
}

static int ParseLsortOptions(Mox_Interp *interp, int objc, Mox_Obj *const objv[], LsortOptions *options)
{
    static constexpr const char *switches[] = {"-ascii", "-command", "-decreasing", "-dictionary", "-increasing",
        "-index", "-indices", "-integer", "-nocase", "-real", "-stride", "-unique", nullptr};
    enum { LS_ASCII, LS_COMMAND, LS_DECREASING, LS_DICTIONARY, LS_INCREASING, LS_INDEX, LS_INDICES, LS_INTEGER,
        LS_NOCASE, LS_REAL, LS_STRIDE, LS_UNIQUE };
    bool nocase = false;
    for (int i = 1; i < objc - 1; i++) {
        int index;
        if (Mox_GetIndexFromObj(interp, objv[i], switches, "option", 0, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        SortInfo &info = options->info;
        switch (index) {
        case LS_ASCII: info.sortMode = SORTMODE_ASCII; break;
        case LS_COMMAND:
            if (i == objc - 2) {
                return LsortMissing(interp, "\"-command\" option must be followed by comparison command");
            }
            info.sortMode = SORTMODE_COMMAND;
            info.compareCmd = objv[++i];
            break;
        case LS_DECREASING: info.isIncreasing = 0; break;
        case LS_DICTIONARY: info.sortMode = SORTMODE_DICTIONARY; break;
        case LS_INCREASING: info.isIncreasing = 1; break;
        case LS_INDEX: {
            if (i == objc - 2) {
                return LsortMissing(interp, "\"-index\" option must be followed by list index");
            }
            int *indexv;
            int indexc;
            if (ParseIndexPath(interp, objv[++i], &indexc, &indexv) != MOX_OK) {
                return MOX_ERROR;
            }
            Mox_Free(info.indexv);
            info.indexv = indexv;
            info.indexc = indexc;
            break;
        }
        case LS_INDICES: options->returnIndices = true; break;
        case LS_INTEGER: info.sortMode = SORTMODE_INTEGER; break;
        case LS_NOCASE: nocase = true; break;
        case LS_REAL: info.sortMode = SORTMODE_REAL; break;
        case LS_STRIDE: {
            if (i == objc - 2) {
                return LsortBadStride(interp, "\"-stride\" option must be followed by stride length", "BADSTRIDE");
            }
            int stride;
            if (Mox_GetIntFromObj(interp, objv[++i], &stride) != MOX_OK) {
                return MOX_ERROR;
            }
            if (stride < 2) {
                return LsortBadStride(interp, "stride length must be at least 2", "BADSTRIDE");
            }
            options->stride = stride;
            break;
        }
        default: info.unique = 1; break;
        }
    }
    if (nocase && options->info.sortMode == SORTMODE_ASCII) {
        options->info.sortMode = SORTMODE_ASCII_NC;
    }
    return MOX_OK;
}

// Takes the sort key of one element (or group's key element) by the mode.
static int FillKey(SortInfo *info, SortKey *key, Mox_Obj *elementObj)
{
    Mox_Interp *interp = info->interp;
    Mox_Obj *keyObj = SelectKey(interp, elementObj, info->indexc, info->indexv, "LSORT");
    if (keyObj == nullptr) {
        return MOX_ERROR;
    }
    switch (info->sortMode) {
    case SORTMODE_INTEGER:
        return Mox_GetWideIntFromObj(interp, keyObj, &key->wide);
    case SORTMODE_REAL:
        return Mox_GetDoubleFromObj(interp, keyObj, &key->real);
    case SORTMODE_COMMAND:
        // Held: the comparison command may change the internal form of the
        // element that holds the key.
        key->obj = keyObj;
        Mox_IncrRefCount(keyObj);
        info->keysHeld++;
        return MOX_OK;
    default:
        key->text = Mox_GetString(keyObj);
        return MOX_OK;
    }
}

// Sorts the cells into one list with the 30 run heads; returns the list.
static SortElement *SortCells(SortElement *cells, int count, SortInfo *info)
{
    SortElement *runs[NUM_LISTS] = {};
    for (int i = 0; i < count; i++) {
        SortElement *run = &cells[i];
        run->next = nullptr;
        int slot = 0;
        while (slot < NUM_LISTS - 1 && runs[slot] != nullptr) {
            run = MergeLists(runs[slot], run, info);
            runs[slot] = nullptr;
            slot++;
        }
        if (slot == NUM_LISTS - 1 && runs[slot] != nullptr) {
            run = MergeLists(runs[slot], run, info);
        }
        runs[slot] = run;
    }
    SortElement *sorted = nullptr;
    for (int slot = 0; slot < NUM_LISTS; slot++) {
        sorted = MergeLists(runs[slot], sorted, info);
    }
    return sorted;
}

// Sets the result: the groups whose first elements are firstOf(0..
// groupCount-1), in that order.
template<typename FirstOf>
static void SetSortResult(Mox_Interp *interp, const LsortOptions *options, Mox_Obj **elements, int elementCount,
        int groupCount, FirstOf firstOf)
{
    int groupSize = options->stride > 1 ? options->stride : 1;
    int resultCount = groupCount * groupSize;
    if (resultCount == 0) {
        Mox_ResetResult(interp);
        return;
    }
    ListInfo *record = MoxNewListRecord(resultCount);
    Mox_Obj **out = record->elements;
    // Every element is taken once: the references are counted in list order,
    // which walks the records in memory order rather than in the sorted one.
    bool countInOrder = !options->returnIndices && resultCount == elementCount;
    if (countInOrder) {
        for (int i = 0; i < elementCount; i++) {
            Mox_IncrRefCount(elements[i]);
        }
    }
    for (int g = 0; g < groupCount; g++) {
        int first = firstOf(g);
        for (int k = 0; k < groupSize; k++) {
            Mox_Obj *itemObj = options->returnIndices ? Mox_NewIntObj(first + k) : elements[first + k];
            if (!countInOrder) {
                Mox_IncrRefCount(itemObj);
            }
            *out++ = itemObj;
        }
    }
    record->count = resultCount;
    Mox_SetObjResult(interp, MoxNewListFromRecord(record));
}

static void BuildSortResult(Mox_Interp *interp, SortElement *sorted, LsortOptions *options, Mox_Obj **elements,
        int elementCount)
{
    SortElement *cell = sorted;
    SetSortResult(interp, options, elements, elementCount, options->info.numElements, [&cell](int) {
        int first = cell->payload.index;
        cell = cell->next;
        return first;
    });
}

static constexpr int RADIX_BITS = 11;
static constexpr int SMALL_SORT_COUNT = 64;
static constexpr int PREFETCH_DISTANCE = 16;
static constexpr int ROUNDS_MIN_COUNT = 16384;

// Sorts distinct words in place: by their keyBits bits above bit 32, a digit
// at a time from the top, then each run of equal keys by the whole word.
static void SortWords(uint64_t *words, int count, int keyBits)
{
    if (count < SMALL_SORT_COUNT) {
        for (int i = 1; i < count; i++) {
            uint64_t word = words[i];
            int j = i;
            for (; j > 0 && words[j - 1] > word; j--) {
                words[j] = words[j - 1];
            }
            words[j] = word;
        }
        return;
    }
    if (keyBits == 0) {
        std::sort(words, words + count);
        return;
    }
    // No more digit values than words, roughly: a wider digit only costs
    // counters.
    int digitBits = std::min({keyBits, RADIX_BITS,
            static_cast<int>(std::bit_width(static_cast<unsigned>(count)))});
    int shift = 32 + keyBits - digitBits;
    uint32_t mask = (uint32_t{1} << digitBits) - 1;
    uint32_t next[1 << RADIX_BITS], end[1 << RADIX_BITS];
    memset(end, 0, sizeof(uint32_t) * (mask + 1));
    for (int i = 0; i < count; i++) {
        end[(words[i] >> shift) & mask]++;
    }
    uint32_t sum = 0;
    for (uint32_t d = 0; d <= mask; d++) {
        next[d] = sum;
        sum += end[d];
        end[d] = sum;
    }
    if (count > ROUNDS_MIN_COUNT) {
        // Rounds over the unplaced slots of every digit: each word met is
        // swapped into the next free slot of its own digit, which places it,
        // and the word it displaces waits for a later round. The swaps of a
        // round do not wait for one another, so their cache misses overlap.
        for (bool unplaced = true; unplaced;) {
            unplaced = false;
            for (uint32_t d = 0; d <= mask; d++) {
                for (uint32_t i = next[d], last = end[d]; i < last; i++) {
                    uint32_t digit = static_cast<uint32_t>(words[i] >> shift) & mask;
                    std::swap(words[i], words[next[digit]++]);
                }
                unplaced |= next[d] < end[d];
            }
        }
    } else {
        // In cache: each word goes straight to the next free slot of its
        // digit, and the word it displaces moves on in turn.
        for (uint32_t d = 0; d <= mask; d++) {
            while (next[d] < end[d]) {
                uint64_t word = words[next[d]];
                uint32_t digit = static_cast<uint32_t>(word >> shift) & mask;
                while (digit != d) {
                    std::swap(word, words[next[digit]++]);
                    digit = static_cast<uint32_t>(word >> shift) & mask;
                }
                words[next[d]++] = word;
            }
        }
    }
    uint32_t start = 0;
    for (uint32_t d = 0; d <= mask; d++) {
        if (end[d] - start > 1) {
            SortWords(words + start, static_cast<int>(end[d] - start), keyBits - digitBits);
        }
        start = end[d];
    }
}

// Integer keys whose spread fits in 32 bits sort as one word per group: the
// key's distance from the smallest key (from the largest when decreasing)
// above the group number. The words are distinct, so sorting them gives the
// merge's stable order; with -unique the last of equal keys stays, as there.
// The words live in the element slots of the result's record, which holds the
// keys on entry and becomes the result; false, with nothing done, when the
// spread is too wide.
static bool SortIntegerGroups(Mox_Interp *interp, LsortOptions *options, ListInfo *record, Mox_Obj **elements,
        int elementCount, int groupCount)
{
    auto *words = reinterpret_cast<uint64_t *>(record->elements);
    int64_t low = static_cast<int64_t>(words[0]), high = low;
    for (int g = 1; g < groupCount; g++) {
        int64_t key = static_cast<int64_t>(words[g]);
        low = key < low ? key : low;
        high = key > high ? key : high;
    }
    uint64_t spread = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    if (spread > UINT32_MAX) {
        return false;
    }
    bool increasing = options->info.isIncreasing != 0;
    uint64_t base = static_cast<uint64_t>(increasing ? low : high);
    for (int g = 0; g < groupCount; g++) {
        uint64_t distance = increasing ? words[g] - base : base - words[g];
        words[g] = distance << 32 | static_cast<uint32_t>(g);
    }
    if (spread > 0) {
        SortWords(words, groupCount, static_cast<int>(std::bit_width(spread)));
    }
    int kept = groupCount;
    if (options->info.unique) {
        kept = 0;
        for (int g = 0; g < groupCount; g++) {
            if (g == groupCount - 1 || (words[g] >> 32) != (words[g + 1] >> 32)) {
                words[kept++] = words[g];
            }
        }
    }
    // Backwards, so that no group overwrites a word still to be read: group g
    // goes to slots g * stride and up. The words are read as bytes because
    // their slots are rewritten as elements.
    int stride = options->stride;
    int resultCount = kept * stride;
    Mox_Obj **out = record->elements;
    bool countInOrder = !options->returnIndices && resultCount == elementCount;
    if (countInOrder) {
        for (int i = 0; i < elementCount; i++) {
            Mox_IncrRefCount(elements[i]);
        }
    }
    for (int g = kept - 1; g >= 0; g--) {
        uint64_t word;
        if (g >= PREFETCH_DISTANCE) {
            // The groups are read in sorted order, all over the element array.
            memcpy(&word, &out[g - PREFETCH_DISTANCE], sizeof word);
            __builtin_prefetch(&elements[static_cast<uint32_t>(word) * static_cast<size_t>(stride)]);
        }
        memcpy(&word, &out[g], sizeof word);
        if (stride == 1 && countInOrder) {
            out[g] = elements[static_cast<uint32_t>(word)];
            continue;
        }
        int first = static_cast<int>(static_cast<uint32_t>(word)) * stride;
        for (int k = stride - 1; k >= 0; k--) {
            Mox_Obj *itemObj = options->returnIndices ? Mox_NewIntObj(first + k) : elements[first + k];
            if (!countInOrder) {
                Mox_IncrRefCount(itemObj);
            }
            out[g * stride + k] = itemObj;
        }
    }
    record->count = resultCount;
    if (resultCount < record->capacity) {
        auto *smaller = static_cast<ListInfo *>(
                Mox_AttemptRealloc(record, sizeof(ListInfo) + sizeof(Mox_Obj *) * static_cast<size_t>(resultCount)));
        if (smaller != nullptr) {
            record = smaller;
            record->capacity = resultCount;
        }
    }
    Mox_SetObjResult(interp, MoxNewListFromRecord(record));
    return true;
}

// ---- lsort: the array merge ----------------------------------------------------------------

// The same runs as the cell merge, merged in the same order with the same
// comparisons, so that every mode gives the order it gave there; the runs lie
// in one array and hold keys by value, so that a merge reads memory in order.
struct SortItem {
    SortKey key;
    int first;
};

struct AsciiOrder {
    static int Compare(const SortKey &a, const SortKey &b) { return strcmp(a.text, b.text); }
};
struct NocaseOrder {
    static int Compare(const SortKey &a, const SortKey &b) { return MoxUtfCasecmp(a.text, b.text); }
};
struct DictionaryOrder {
    static int Compare(const SortKey &a, const SortKey &b) { return DictionaryCompare(a.text, b.text); }
};
struct IntegerOrder {
    static int Compare(const SortKey &a, const SortKey &b) { return a.wide < b.wide ? -1 : a.wide > b.wide; }
};
struct RealOrder {
    static int Compare(const SortKey &a, const SortKey &b) { return a.real < b.real ? -1 : a.real > b.real; }
};

struct ItemRun {
    int start;
    int count;
};

// Merges run left with the later run right into left's place, as MergeLists
// does; returns the merged run. The shorter run is moved to temp; when that is
// the right one, the left run first moves up to end where the right one did,
// so that the output never passes the unread part of either run.
template<typename Order>
static ItemRun MergeItemRuns(SortItem *items, ItemRun left, ItemRun right, SortItem *temp, bool increasing,
        bool unique, int *droppedPtr)
{
    SortItem *out = items + left.start;
    const SortItem *l, *lEnd, *r, *rEnd;
    if (left.count <= right.count) {
        memcpy(temp, items + left.start, sizeof(SortItem) * left.count);
        l = temp;
        lEnd = temp + left.count;
        r = items + right.start;
        rEnd = r + right.count;
    } else {
        memcpy(temp, items + right.start, sizeof(SortItem) * right.count);
        SortItem *moved = items + right.start + right.count - left.count;
        memmove(moved, items + left.start, sizeof(SortItem) * left.count);
        l = moved;
        lEnd = moved + left.count;
        r = temp;
        rEnd = temp + right.count;
    }
    while (l < lEnd && r < rEnd) {
        int order = Order::Compare(l->key, r->key);
        order = increasing ? order : -order;
        if (order == 0 && unique) {
            l++;
            (*droppedPtr)++;
        } else if (order <= 0) {
            *out++ = *l++;
        } else {
            *out++ = *r++;
        }
    }
    if (l < lEnd) {
        memmove(out, l, sizeof(SortItem) * (lEnd - l));
        out += lEnd - l;
    } else {
        memmove(out, r, sizeof(SortItem) * (rEnd - r));
        out += rEnd - r;
    }
    return {left.start, static_cast<int>(out - (items + left.start))};
}

// SortCells over the array: returns how many items remain (from the start).
template<typename Order>
static int SortItemsBy(SortItem *items, int count, SortItem *temp, bool increasing, bool unique)
{
    ItemRun runs[NUM_LISTS];
    bool present[NUM_LISTS] = {};
    int dropped = 0;
    for (int i = 0; i < count; i++) {
        ItemRun run = {i, 1};
        int slot = 0;
        while (slot < NUM_LISTS - 1 && present[slot]) {
            run = MergeItemRuns<Order>(items, runs[slot], run, temp, increasing, unique, &dropped);
            present[slot] = false;
            slot++;
        }
        if (slot == NUM_LISTS - 1 && present[slot]) {
            run = MergeItemRuns<Order>(items, runs[slot], run, temp, increasing, unique, &dropped);
        }
        runs[slot] = run;
        present[slot] = true;
    }
    bool haveSorted = false;
    ItemRun sorted = {0, 0};
    for (int slot = 0; slot < NUM_LISTS; slot++) {
        if (!present[slot]) {
            continue;
        }
        sorted = haveSorted ? MergeItemRuns<Order>(items, runs[slot], sorted, temp, increasing, unique, &dropped)
                : runs[slot];
        haveSorted = true;
    }
    return count - dropped;
}

static int SortItems(SortItem *items, int count, SortItem *temp, const SortInfo *info)
{
    bool increasing = info->isIncreasing != 0, unique = info->unique != 0;
    switch (info->sortMode) {
    case SORTMODE_ASCII_NC: return SortItemsBy<NocaseOrder>(items, count, temp, increasing, unique);
    case SORTMODE_DICTIONARY: return SortItemsBy<DictionaryOrder>(items, count, temp, increasing, unique);
    case SORTMODE_INTEGER: return SortItemsBy<IntegerOrder>(items, count, temp, increasing, unique);
    case SORTMODE_REAL: return SortItemsBy<RealOrder>(items, count, temp, increasing, unique);
    default: return SortItemsBy<AsciiOrder>(items, count, temp, increasing, unique);
    }
}

// lsort ?-option value ...? list. May run scripts (-command).
int MoxLsortObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?-option value ...? list");
        return MOX_ERROR;
    }
    LsortOptions options = {};
    options.info.isIncreasing = 1;
    options.info.interp = interp;
    options.stride = 1;
    int code = MOX_ERROR;
    Mox_Obj *listObj = nullptr;
    SortElement *cells = nullptr;
    SortItem *items = nullptr;
    int count, groupCount;
    Mox_Obj **elements;
    if (ParseLsortOptions(interp, objc, objv, &options) != MOX_OK) {
        goto done;
    }
    // A private copy: neither a comparison command nor a shimmering element
    // can change the elements being sorted.
    listObj = MoxListObjCopy(interp, objv[objc - 1]);
    if (listObj == nullptr) {
        goto done;
    }
    Mox_IncrRefCount(listObj);
    MoxCannotFail(Mox_ListObjGetElements(nullptr, listObj, &count, &elements));
    if (options.stride > 1) {
        if (count % options.stride != 0) {
            LsortBadStride(interp, "list size must be a multiple of the stride length", "BADSTRIDE");
            goto done;
        }
        if (options.info.indexc > 0) {
            options.groupOffset = ResolveIndex(options.info.indexv[0], options.stride);
            if (options.groupOffset < 0 || options.groupOffset >= options.stride) {
                LsortBadStride(interp, "when used with \"-stride\", the leading \"-index\" value must be within the "
                        "group", "BADINDEX");
                goto done;
            }
            options.info.indexc--;
            memmove(options.info.indexv, options.info.indexv + 1, sizeof(int) * options.info.indexc);
        }
    }
    if (options.info.sortMode == SORTMODE_COMMAND) {
        Mox_Obj **prefixv;
        int prefixc;
        if (Mox_ListObjGetElements(interp, options.info.compareCmd, &prefixc, &prefixv) != MOX_OK) {
            goto done;
        }
        options.info.commandCount = prefixc + 2;
        options.info.commandWords = static_cast<Mox_Obj **>(Mox_Alloc(sizeof(Mox_Obj *) * (prefixc + 2)));
        for (int i = 0; i < prefixc; i++) {
            options.info.commandWords[i] = prefixv[i];
            Mox_IncrRefCount(prefixv[i]);
        }
    }
    groupCount = count / options.stride;
    options.info.numElements = groupCount;
    if (options.info.sortMode == SORTMODE_INTEGER && groupCount > 0) {
        // Keys first, in the slots of the result's record: they become the
        // words of the word sort when it applies.
        ListInfo *record = MoxNewListRecord(count);
        auto *keys = reinterpret_cast<uint64_t *>(record->elements);
        for (int i = 0; i < groupCount; i++) {
            Mox_Obj *keyObj = elements[i * options.stride + options.groupOffset];
            if (options.info.indexc > 0) {
                keyObj = SelectKey(interp, keyObj, options.info.indexc, options.info.indexv, "LSORT");
            }
            int64_t key;
            if (keyObj != nullptr && MoxIsInt(keyObj)) {
                key = MoxIntOf(keyObj);
            } else if (keyObj == nullptr || Mox_GetWideIntFromObj(interp, keyObj, &key) != MOX_OK) {
                Mox_Free(record);
                goto done;
            }
            keys[i] = static_cast<uint64_t>(key);
        }
        if (SortIntegerGroups(interp, &options, record, elements, count, groupCount)) {
            code = MOX_OK;
            goto done;
        }
        items = static_cast<SortItem *>(Mox_Alloc(sizeof(SortItem) * groupCount));
        for (int i = 0; i < groupCount; i++) {
            items[i].first = i * options.stride;
            items[i].key.wide = static_cast<int64_t>(keys[i]);
        }
        Mox_Free(record);
    } else if (options.info.sortMode != SORTMODE_COMMAND && groupCount > 0) {
        items = static_cast<SortItem *>(Mox_Alloc(sizeof(SortItem) * groupCount));
        for (int i = 0; i < groupCount; i++) {
            int first = i * options.stride;
            items[i].first = first;
            if (FillKey(&options.info, &items[i].key, elements[first + options.groupOffset]) != MOX_OK) {
                goto done;
            }
        }
    }
    if (items != nullptr) {
        // No merge moves more than half the items to the side.
        auto *temp = static_cast<SortItem *>(Mox_Alloc(sizeof(SortItem) * (groupCount / 2 + 1)));
        int kept = SortItems(items, groupCount, temp, &options.info);
        Mox_Free(temp);
        SetSortResult(interp, &options, elements, count, kept, [items](int g) { return items[g].first; });
        code = MOX_OK;
        goto done;
    }
    if (groupCount > 0) {
        cells = static_cast<SortElement *>(Mox_Alloc(sizeof(SortElement) * groupCount));
        for (int i = 0; i < groupCount; i++) {
            int first = i * options.stride;
            cells[i].payload.index = first;
            if (FillKey(&options.info, &cells[i].key, elements[first + options.groupOffset]) != MOX_OK) {
                goto done;
            }
        }
    }
    {
        SortElement *sorted = SortCells(cells, groupCount, &options.info);
        code = options.info.resultCode;
        if (code == MOX_OK) {
            BuildSortResult(interp, sorted, &options, elements, count);
        }
    }
done:
    for (int i = 0; i < options.info.keysHeld; i++) {
        Mox_DecrRefCount(cells[i].key.obj);
    }
    if (options.info.commandWords != nullptr) {
        for (int i = 0; i < options.info.commandCount - 2; i++) {
            Mox_DecrRefCount(options.info.commandWords[i]);
        }
        Mox_Free(options.info.commandWords);
    }
    Mox_Free(cells);
    Mox_Free(items);
    Mox_Free(options.info.indexv);
    if (listObj != nullptr) {
        Mox_DecrRefCount(listObj);
    }
    return code;
}

// ---- lsearch ---------------------------------------------------------------------------------

namespace {

enum class MatchMode { Glob, Exact, Regexp, Sorted };
enum class DataType { Ascii, Dictionary, Integer, Real };

struct SearchOptions {
    MatchMode mode = MatchMode::Glob;
    DataType dataType = DataType::Ascii;
    bool all = false, inlineResult = false, negate = false, nocase = false, subindices = false, bisect = false;
    bool isIncreasing = true;
    Mox_Obj *startObj = nullptr;
    int *indexv = nullptr;
    int indexc = 0;
};

// The pattern in the form the comparisons need.
struct SearchPattern {
    Mox_Obj *obj;
    const char *text;
    int numBytes;
    int64_t wide;
    double real;
    Mox_RegExp regexp;
};

}  // namespace

static int SearchOptionError(Mox_Interp *interp, const char *message)
{
    Mox_SetObjResult(interp, Mox_NewStringObj(message, -1));
    Mox_SetErrorCode(interp, "MOX", "OPERATION", "LSEARCH", "BAD_OPTION_MIX", nullptr);
    return MOX_ERROR;
}

static int ParseSearchOptions(Mox_Interp *interp, int objc, Mox_Obj *const objv[], SearchOptions *options)
{
    static constexpr const char *switches[] = {"-all", "-ascii", "-bisect", "-decreasing", "-dictionary", "-exact",
        "-glob", "-increasing", "-index", "-inline", "-integer", "-nocase", "-not", "-real", "-regexp", "-sorted",
        "-start", "-subindices", nullptr};
    enum { LS_ALL, LS_ASCII, LS_BISECT, LS_DECREASING, LS_DICTIONARY, LS_EXACT, LS_GLOB, LS_INCREASING, LS_INDEX,
        LS_INLINE, LS_INTEGER, LS_NOCASE, LS_NOT, LS_REAL, LS_REGEXP, LS_SORTED, LS_START, LS_SUBINDICES };
    for (int i = 1; i < objc - 2; i++) {
        int index;
        if (Mox_GetIndexFromObj(interp, objv[i], switches, "option", 0, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        switch (index) {
        case LS_ALL: options->all = true; break;
        case LS_ASCII: options->dataType = DataType::Ascii; break;
        case LS_BISECT: options->bisect = true; options->mode = MatchMode::Sorted; break;
        case LS_DECREASING: options->isIncreasing = false; break;
        case LS_DICTIONARY: options->dataType = DataType::Dictionary; break;
        case LS_EXACT: options->mode = MatchMode::Exact; break;
        case LS_GLOB: options->mode = MatchMode::Glob; break;
        case LS_INCREASING: options->isIncreasing = true; break;
        case LS_INDEX: {
            if (i + 1 >= objc - 2) {
                return LsortMissing(interp, "\"-index\" option must be followed by list index");
            }
            int *indexv;
            int indexc;
            if (ParseIndexPath(interp, objv[++i], &indexc, &indexv) != MOX_OK) {
                return MOX_ERROR;
            }
            Mox_Free(options->indexv);
            options->indexv = indexv;
            options->indexc = indexc;
            break;
        }
        case LS_INLINE: options->inlineResult = true; break;
        case LS_INTEGER: options->dataType = DataType::Integer; break;
        case LS_NOCASE: options->nocase = true; break;
        case LS_NOT: options->negate = true; break;
        case LS_REAL: options->dataType = DataType::Real; break;
        case LS_REGEXP: options->mode = MatchMode::Regexp; break;
        case LS_SORTED: options->mode = MatchMode::Sorted; break;
        case LS_START:
            if (i + 1 >= objc - 2) {
                return LsortMissing(interp, "missing starting index");
            }
            options->startObj = objv[++i];
            break;
        default: options->subindices = true; break;
        }
    }
    if (options->subindices && options->indexc == 0) {
        return SearchOptionError(interp, "-subindices cannot be used without -index option");
    }
    if (options->bisect && (options->all || options->negate)) {
        return SearchOptionError(interp, "-bisect is not compatible with -all or -not");
    }
    return MOX_OK;
}

// Orders the pattern against one key by the data type: <0, 0 or >0; sets
// *codePtr when the key does not convert.
static int ComparePattern(Mox_Interp *interp, const SearchOptions &options, const SearchPattern &pattern,
        Mox_Obj *keyObj, int *codePtr)
{
    *codePtr = MOX_OK;
    switch (options.dataType) {
    case DataType::Ascii: {
        const char *text = Mox_GetString(keyObj);
        return options.nocase ? MoxUtfCasecmp(pattern.text, text) : strcmp(pattern.text, text);
    }
    case DataType::Dictionary:
        return DictionaryCompare(pattern.text, Mox_GetString(keyObj));
    case DataType::Integer: {
        int64_t value;
        if ((*codePtr = Mox_GetWideIntFromObj(interp, keyObj, &value)) != MOX_OK) {
            return 0;
        }
        return pattern.wide < value ? -1 : (pattern.wide > value ? 1 : 0);
    }
    default: {
        double value;
        if ((*codePtr = Mox_GetDoubleFromObj(interp, keyObj, &value)) != MOX_OK) {
            return 0;
        }
        return pattern.real < value ? -1 : (pattern.real > value ? 1 : 0);
    }
    }
}

// Whether one key matches (before -not); *codePtr is set on an error.
static bool KeyMatches(Mox_Interp *interp, const SearchOptions &options, const SearchPattern &pattern,
        Mox_Obj *keyObj, int *codePtr)
{
    *codePtr = MOX_OK;
    switch (options.mode) {
    case MatchMode::Glob:
        return Mox_StringCaseMatch(Mox_GetString(keyObj), pattern.text, options.nocase ? 1 : 0) != 0;
    case MatchMode::Regexp: {
        int matched = Mox_RegExpExecObj(interp, pattern.regexp, keyObj, 0, 0, 0);
        if (matched < 0) {
            *codePtr = MOX_ERROR;
        }
        return matched > 0;
    }
    default:
        if (options.dataType == DataType::Ascii && !options.nocase) {
            int numBytes;
            const char *text = Mox_GetStringFromObj(keyObj, &numBytes);
            return numBytes == pattern.numBytes && memcmp(text, pattern.text, numBytes) == 0;
        }
        return ComparePattern(interp, options, pattern, keyObj, codePtr) == 0 && *codePtr == MOX_OK;
    }
}

// The position followed by the -index path, resolved level by level.
static Mox_Obj *SubindexList(Mox_Obj *elementObj, int position, const SearchOptions &options)
{
    Mox_Obj *pathObj = Mox_NewListObj(0, nullptr);
    MoxCannotFail(Mox_ListObjAppendElement(nullptr, pathObj, Mox_NewIntObj(position)));
    Mox_Obj *currentObj = elementObj;
    for (int level = 0; level < options.indexc; level++) {
        int count;
        Mox_Obj **elements;
        MoxCannotFail(Mox_ListObjGetElements(nullptr, currentObj, &count, &elements));
        int index = ResolveIndex(options.indexv[level], count);
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, pathObj, Mox_NewIntObj(index)));
        currentObj = elements[index];
    }
    return pathObj;
}

// One found element in the form the options ask for.
static Mox_Obj *FoundItem(Mox_Obj *elementObj, Mox_Obj *keyObj, int position, const SearchOptions &options)
{
    if (options.inlineResult) {
        return options.subindices ? keyObj : elementObj;
    }
    if (options.subindices) {
        return SubindexList(elementObj, position, options);
    }
    return Mox_NewIntObj(position);
}

static int BinarySearch(Mox_Interp *interp, const SearchOptions &options, const SearchPattern &pattern,
        Mox_Obj *const elements[], int count, int start, int *foundPtr)
{
    int lower = start - 1, upper = count, match = -1;
    while (lower + 1 < upper) {
        int i = lower + (upper - lower) / 2;
        Mox_Obj *keyObj = SelectKey(interp, elements[i], options.indexc, options.indexv, "LSEARCH");
        if (keyObj == nullptr) {
            return MOX_ERROR;
        }
        int code;
        int order = ComparePattern(interp, options, pattern, keyObj, &code);
        if (code != MOX_OK) {
            return MOX_ERROR;
        }
        if (order == 0) {
            match = i;
            (options.bisect ? lower : upper) = i;
        } else if ((order > 0) == options.isIncreasing) {
            lower = i;
        } else {
            upper = i;
        }
    }
    *foundPtr = options.bisect && match < 0 ? lower : match;
    return MOX_OK;
}

static int PreparePattern(Mox_Interp *interp, const SearchOptions &options, Mox_Obj *patternObj,
        SearchPattern *pattern)
{
    pattern->obj = patternObj;
    pattern->text = Mox_GetStringFromObj(patternObj, &pattern->numBytes);
    pattern->regexp = nullptr;
    if (options.mode == MatchMode::Regexp) {
        pattern->regexp = Mox_GetRegExpFromObj(interp, patternObj, MOX_REG_ADVANCED
                | (options.nocase ? MOX_REG_NOCASE : 0));
        return pattern->regexp != nullptr ? MOX_OK : MOX_ERROR;
    }
    if (options.mode == MatchMode::Exact || options.mode == MatchMode::Sorted) {
        if (options.dataType == DataType::Integer) {
            return Mox_GetWideIntFromObj(interp, patternObj, &pattern->wide);
        }
        if (options.dataType == DataType::Real) {
            return Mox_GetDoubleFromObj(interp, patternObj, &pattern->real);
        }
    }
    return MOX_OK;
}

static int RunSearch(Mox_Interp *interp, const SearchOptions &options, const SearchPattern &pattern,
        Mox_Obj *const elements[], int count)
{
    int start = 0;
    if (options.startObj != nullptr && MoxGetIntForIndex(interp, options.startObj, count - 1, &start) != MOX_OK) {
        return MOX_ERROR;
    }
    start = start < 0 ? 0 : start;
    bool emptyWhenNone = options.all || options.inlineResult;
    if (options.mode == MatchMode::Sorted && !options.all && !options.negate) {
        int found = -1;
        if (start < count && BinarySearch(interp, options, pattern, elements, count, start, &found) != MOX_OK) {
            return MOX_ERROR;
        }
        if (found < 0 || (options.bisect && found < start)) {
            Mox_SetObjResult(interp, emptyWhenNone ? Mox_NewObj() : Mox_NewIntObj(-1));
            return MOX_OK;
        }
        Mox_Obj *keyObj = SelectKey(interp, elements[found], options.indexc, options.indexv, "LSEARCH");
        Mox_SetObjResult(interp, FoundItem(elements[found], keyObj, found, options));
        return MOX_OK;
    }
    Mox_Obj *resultObj = options.all ? Mox_NewListObj(0, nullptr) : nullptr;
    for (int i = start; i < count; i++) {
        Mox_Obj *keyObj = SelectKey(interp, elements[i], options.indexc, options.indexv, "LSEARCH");
        int code = MOX_OK;
        bool matched = keyObj != nullptr && KeyMatches(interp, options, pattern, keyObj, &code) != options.negate;
        if (keyObj == nullptr || code != MOX_OK) {
            if (resultObj != nullptr) {
                Mox_IncrRefCount(resultObj);
                Mox_DecrRefCount(resultObj);
            }
            return MOX_ERROR;
        }
        if (!matched) {
            continue;
        }
        Mox_Obj *itemObj = FoundItem(elements[i], keyObj, i, options);
        if (!options.all) {
            Mox_SetObjResult(interp, itemObj);
            return MOX_OK;
        }
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, resultObj, itemObj));
    }
    Mox_SetObjResult(interp, resultObj != nullptr ? resultObj : emptyWhenNone ? Mox_NewObj() : Mox_NewIntObj(-1));
    return MOX_OK;
}

// lsearch ?-option value ...? list pattern.
int MoxLsearchObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 3) {
        Mox_WrongNumArgs(interp, 1, objv, "?-option value ...? list pattern");
        return MOX_ERROR;
    }
    SearchOptions options;
    if (ParseSearchOptions(interp, objc, objv, &options) != MOX_OK) {
        Mox_Free(options.indexv);
        return MOX_ERROR;
    }
    // Private copies: converting elements or the pattern for comparison must
    // not free the arrays and the compiled expression in use.
    Mox_Obj *listObj = MoxListObjCopy(interp, objv[objc - 2]);
    if (listObj == nullptr) {
        Mox_Free(options.indexv);
        return MOX_ERROR;
    }
    Mox_IncrRefCount(listObj);
    Mox_Obj *patternObj = Mox_DuplicateObj(objv[objc - 1]);
    Mox_IncrRefCount(patternObj);
    int code = MOX_ERROR;
    SearchPattern pattern;
    if (PreparePattern(interp, options, patternObj, &pattern) == MOX_OK) {
        int count;
        Mox_Obj **elements;
        MoxCannotFail(Mox_ListObjGetElements(nullptr, listObj, &count, &elements));
        code = RunSearch(interp, options, pattern, elements, count);
    }
    Mox_DecrRefCount(patternObj);
    Mox_DecrRefCount(listObj);
    Mox_Free(options.indexv);
    return code;
}
