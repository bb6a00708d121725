// moxMain.cpp: the read-evaluate-print driver behind moxsh.
//
// Placeholder until the interpreter exists: it reports honestly that
// nothing can be evaluated yet and exits with status 1.
#include "moxInt.h"

#include <cstdio>
#include <cstdlib>

extern "C" int Mox_Init(Mox_Interp *) { return MOX_OK; }

extern "C" void Mox_MainEx(int, char **, Mox_AppInitProc *appInitProc, Mox_Interp *interp)
{
    if (appInitProc(interp) != MOX_OK) {
        fputs("application-specific initialization failed\n", stderr);
    }
    fputs("moxsh: script evaluation is not yet implemented\n", stderr);
    exit(1);
}
