// scan.cpp: fuzz target for the scan command.
//
// Input: the format, a NUL byte, then the string scanned. Invariants: the
// inline form gives the same list every time; when it gives one element per
// field, the form with that many variables succeeds (unless a positional
// field leaves a variable unassigned), returns the number it assigned, sets exactly the variables whose element is not empty, and sets
// each to its element; every failure explains itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "moxInt.h"

static Mox_Interp *interp;

static int Scan(Mox_Obj *stringObj, Mox_Obj *formatObj, int numVars)
{
    Mox_Obj *objv[3 + 64];
    objv[0] = Mox_NewStringObj("scan", -1);
    objv[1] = stringObj;
    objv[2] = formatObj;
    for (int i = 0; i < numVars; i++) {
        objv[3 + i] = Mox_ObjPrintf("v%d", i);
    }
    for (int i = 0; i < 3 + numVars; i++) {
        Mox_IncrRefCount(objv[i]);
    }
    Mox_ResetResult(interp);
    int code = Mox_EvalObjv(interp, 3 + numVars, objv, MOX_EVAL_GLOBAL);
    for (int i = 0; i < 3 + numVars; i++) {
        Mox_DecrRefCount(objv[i]);
    }
    if (code == MOX_ERROR && Mox_GetCharLength(Mox_GetObjResult(interp)) == 0) {
        abort();
    }
    return code;
}

static void CheckVariables(Mox_Obj *inlineObj, int numVars)
{
    Mox_Obj **elements;
    int count;
    if (Mox_ListObjGetElements(nullptr, inlineObj, &count, &elements) != MOX_OK || count != numVars) {
        abort();
    }
    long numAssigned;
    if (Mox_GetLongFromObj(nullptr, Mox_GetObjResult(interp), &numAssigned) != MOX_OK) {
        abort();
    }
    long numSet = 0;
    for (int i = 0; i < numVars; i++) {
        std::string name = "v" + std::to_string(i);
        Mox_Obj *valueObj = Mox_GetVar2Ex(interp, name.c_str(), nullptr, MOX_GLOBAL_ONLY);
        if (valueObj == nullptr) {
            if (Mox_GetCharLength(elements[i]) != 0) {
                abort();
            }
            continue;
        }
        numSet++;
        if (strcmp(Mox_GetString(valueObj), Mox_GetString(elements[i])) != 0) {
            abort();
        }
        (void)Mox_UnsetVar2(interp, name.c_str(), nullptr, MOX_GLOBAL_ONLY);
    }
    if (numSet != numAssigned) {
        abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    if (interp == nullptr) {
        interp = Mox_CreateInterp();
    }
    const char *bytes = reinterpret_cast<const char *>(data);
    const char *split = static_cast<const char *>(memchr(bytes, 0, size));
    size_t formatLength = split != nullptr ? static_cast<size_t>(split - bytes) : size;
    const char *rest = split != nullptr ? split + 1 : bytes + size;
    size_t stringLength = static_cast<size_t>(bytes + size - rest);
    if (memchr(rest, 0, stringLength) != nullptr) {
        return 0;  // raw NUL is outside the contract
    }
    Mox_Obj *formatObj = Mox_NewStringObj(bytes, static_cast<int>(formatLength));
    Mox_Obj *stringObj = Mox_NewStringObj(rest, static_cast<int>(stringLength));
    Mox_IncrRefCount(formatObj);
    Mox_IncrRefCount(stringObj);

    if (Scan(stringObj, formatObj, 0) == MOX_OK) {
        Mox_Obj *inlineObj = Mox_GetObjResult(interp);
        Mox_IncrRefCount(inlineObj);
        if (Scan(stringObj, formatObj, 0) != MOX_OK
                || strcmp(Mox_GetString(inlineObj), Mox_GetString(Mox_GetObjResult(interp))) != 0) {
            abort();
        }
        int numVars;
        if (Mox_ListObjLength(nullptr, inlineObj, &numVars) != MOX_OK) {
            abort();
        }
        if (numVars > 0 && numVars <= 64) {
            // Inline, a positional field may leave a slot unfilled; with
            // variables that is an error.
            if (Scan(stringObj, formatObj, numVars) == MOX_OK) {
                CheckVariables(inlineObj, numVars);
            } else if (strcmp(Mox_GetString(Mox_GetObjResult(interp)),
                               "variable is not assigned by any conversion specifiers") != 0) {
                abort();
            }
        }
        Mox_DecrRefCount(inlineObj);
    }
    Mox_DecrRefCount(stringObj);
    Mox_DecrRefCount(formatObj);
    return 0;
}
