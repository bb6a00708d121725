// moxUnixInfo.cpp: what `info` asks of the host (its network name).
#include "moxInt.h"

#include <sys/utsname.h>
#include <unistd.h>

bool MoxpGetHostName(Mox_DString *dsPtr)
{
    struct utsname names;
    if (uname(&names) == 0 && names.nodename[0] != '\0') {
        Mox_DStringAppend(dsPtr, names.nodename, -1);
        return true;
    }
    char buffer[256];
    if (gethostname(buffer, sizeof buffer) != 0) {
        return false;
    }
    buffer[sizeof buffer - 1] = '\0';   // a truncated name need not be terminated
    Mox_DStringAppend(dsPtr, buffer, -1);
    return true;
}
