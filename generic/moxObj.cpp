// moxObj.cpp: value records, the type registry, duplication, string
// generation, conversion and the non-recursive free.
#include "moxInt.h"

char moxEmptyStringRep[1] = "";

extern "C" Mox_Obj *Mox_NewObj(void) { return MoxNewObjInline(); }
extern "C" Mox_Obj *Mox_DbNewObj(const char *, int) { return MoxNewObjInline(); }

extern "C" void MoxFreeObj(Mox_Obj *objPtr)
{
    if (objPtr->stringRep != nullptr && objPtr->stringRep != moxEmptyStringRep) {
        Mox_Free(objPtr->stringRep);
    }
    objPtr->stringRep = nullptr;
    objPtr->length = -1;
    MoxFreeIntRep(objPtr);
    MoxFreeObjRecord(objPtr);
}

extern "C" char *Mox_GetString(Mox_Obj *objPtr)
{
    if (objPtr->stringRep != nullptr) {
        return objPtr->stringRep;
    }
    objPtr->type->updateStringProc(objPtr);
    return objPtr->stringRep;
}

extern "C" char *Mox_GetStringFromObj(Mox_Obj *objPtr, int *lengthPtr)
{
    char *bytes = Mox_GetString(objPtr);
    if (lengthPtr != nullptr) {
        *lengthPtr = objPtr->length;
    }
    return bytes;
}
