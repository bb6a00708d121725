// moxAppInit.cpp: the moxsh program. It creates one interpreter and hands
// it to the core library's main loop; everything else lives in libmox8.6.
#include "mox.h"

// Called back once by the main loop, before any script runs.
extern "C" int Mox_AppInit(Mox_Interp *interp)
{
    if (Mox_Init(interp) == MOX_ERROR) {
        return MOX_ERROR;
    }
    return MOX_OK;
}

int main(int argc, char **argv)
{
    Mox_FindExecutable(argv[0]);
    Mox_Interp *interp = Mox_CreateInterp();
    Mox_MainEx(argc, argv, Mox_AppInit, interp);
    return 0;
}
