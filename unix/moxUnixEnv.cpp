// moxUnixEnv.cpp: the process environment array for moxEnv.cpp.
//
// Callers hold the environment mutex; nothing here locks.
#include "moxInt.h"

#include <unistd.h>

char **MoxpGetEnviron() { return environ; }

void MoxpSetEnviron(char **newEnviron) { environ = newEnviron; }

int MoxpFindVariable(const char *name, int *lengthPtr)
{
    size_t nameBytes = strlen(name);
    int i = 0;
    for (; environ != nullptr && environ[i] != nullptr; i++) {
        if (strncmp(environ[i], name, nameBytes) == 0 && environ[i][nameBytes] == '=') {
            *lengthPtr = static_cast<int>(nameBytes);
            return i;
        }
    }
    *lengthPtr = i;
    return -1;
}
