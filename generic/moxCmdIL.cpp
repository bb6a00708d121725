// moxCmdIL.cpp: built-in commands from "if" to "l": if, join, the list
// commands and lmap.
//
// List commands work on the list value layer (moxListObj.cpp) and never on
// list text. A command changes its list argument in place only when neither
// the value nor its list record has another holder; otherwise it builds a new
// list. foreach's loop engine,
// shared with lmap, is in moxCmdAH.cpp.
#include "moxInt.h"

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
        Mox_InvalidateStringRep(listObj);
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
    Mox_InvalidateStringRep(listObj);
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
    Mox_InvalidateStringRep(listObj);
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
