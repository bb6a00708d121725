// moxEvent.cpp: exit handlers and process finalisation.
//
// Placeholder until the exit machinery lands: handlers are accepted and
// never run.
#include "moxInt.h"

extern "C" void Mox_CreateThreadExitHandler(Mox_ExitProc *, void *) {}
