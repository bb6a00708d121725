// moxEnsemble.cpp: ensemble commands.
#include "moxInt.h"

void MoxDeleteNamespaceEnsembles(Namespace *) {}
