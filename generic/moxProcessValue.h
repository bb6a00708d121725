// moxProcessValue.h: the record of a value shared by every thread.
#ifndef MOX_PROCESS_VALUE_H
#define MOX_PROCESS_VALUE_H

#include "moxInt.h"

// Fills the text (from Mox_Alloc), its length and the encoding it came in.
typedef void ProcessGlobalValueInitProc(char **valuePtr, int *numBytesPtr, Mox_Encoding *encodingPtr);

struct ProcessGlobalValue {
    int epoch;             // raised on every change
    int numBytes;
    char *value;           // owned; null before first use
    Mox_Encoding encoding; // null when the text does not depend on it
    ProcessGlobalValueInitProc *initProc;
    Mox_Mutex mutex;       // guards the fields above
    Mox_ThreadDataKey key; // each thread's cache of value objects
};

void MoxSetProcessGlobalValue(ProcessGlobalValue *pgv, Mox_Obj *newValueObj, Mox_Encoding encoding);
// The calling thread's value for the current text, owned by its cache.
Mox_Obj *MoxGetProcessGlobalValue(ProcessGlobalValue *pgv);

#endif  // MOX_PROCESS_VALUE_H
