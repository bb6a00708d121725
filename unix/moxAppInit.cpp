// moxAppInit.cpp: the moxsh program. It creates one interpreter and hands
// it to the core library's main loop, which ends the process; everything
// else lives in libmox8.6.
#include "mox.h"

// Called back once by the main loop, before any script runs. The rc file's
// "~" stays unexpanded here: the loop expands it when it sources the file.
extern "C" int Mox_AppInit(Mox_Interp *interp)
{
    if (Mox_Init(interp) == MOX_ERROR) {
        return MOX_ERROR;
    }
    Mox_Obj *nameObj = Mox_NewStringObj("mox_rcFileName", -1);
    Mox_Obj *valueObj = Mox_NewStringObj("~/.moxshrc", -1);
    Mox_IncrRefCount(nameObj);
    (void)Mox_ObjSetVar2(interp, nameObj, NULL, valueObj, MOX_GLOBAL_ONLY);
    Mox_DecrRefCount(nameObj);
    return MOX_OK;
}

int main(int argc, char **argv)
{
    Mox_FindExecutable(argv[0]);
    Mox_Interp *interp = Mox_CreateInterp();
    Mox_MainEx(argc, argv, Mox_AppInit, interp);
    return 0;
}
