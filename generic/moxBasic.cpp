// moxBasic.cpp: interpreter creation and the command table.
//
// Placeholder until the interpreter lands: an interpreter is an empty record.
#include "moxInt.h"

struct Mox_Interp {
    int unused;
};

extern "C" Mox_Interp *Mox_CreateInterp(void)
{
    return static_cast<Mox_Interp *>(Mox_Alloc(sizeof(Mox_Interp)));
}

extern "C" void Mox_DeleteInterp(Mox_Interp *interp)
{
    Mox_Free(interp);
}
