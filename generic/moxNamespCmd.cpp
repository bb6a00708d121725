// moxNamespCmd.cpp: the `namespace` and `info` commands.
#include "moxInt.h"

void MoxInitNamespaceCmds(Mox_Interp *) {}
