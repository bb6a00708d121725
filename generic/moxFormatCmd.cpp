// moxFormatCmd.cpp: the format command.
//
// The formatting engine itself (conversions, flags, sizes, positional
// arguments) is shared with Mox_ObjPrintf and lives in moxStringObj.cpp.
#include "moxInt.h"

static int FormatObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "formatString ?arg ...?");
        return MOX_ERROR;
    }
    Mox_Obj *resultObj = Mox_Format(interp, Mox_GetString(objv[1]), objc - 2, objv + 2);
    if (resultObj == nullptr) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

void MoxInitFormatCmd(Mox_Interp *interp)
{
    Mox_Command token = Mox_CreateObjCommand(interp, "format", FormatObjCmd, nullptr, nullptr);
    MoxCommandOf(token)->compileProc = MoxCompileFormatCmd;
}
