// moxUnixInit.cpp: process preparation, the library path and the platform
// variables of each interpreter.
#include "moxInt.h"
#include "moxProcessValue.h"

#include <cerrno>
#include <cstdlib>
#include <clocale>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifndef MOX_LIBRARY_DIR
#define MOX_LIBRARY_DIR "/usr/local/lib/mox8.6"
#endif
#ifndef MOX_PKG_PATH
#define MOX_PKG_PATH "/usr/local/lib "
#endif

// Writable with 200 spare bytes, so an installer may patch a longer path
// into the binary; only the text up to the first NUL counts.
static char defaultLibraryDir[sizeof(MOX_LIBRARY_DIR) + 200] = MOX_LIBRARY_DIR;
static char pkgPath[sizeof(MOX_PKG_PATH) + 200] = MOX_PKG_PATH;

static int moxPlatform;

int *MoxGetPlatform() { return &moxPlatform; }

const char *MoxpDefaultPkgPath() { return pkgPath; }

void MoxpSetInterfaces() {}

void MoxpInitPlatform()
{
    moxPlatform = 0;
    // A closed standard descriptor would be taken by the next open file,
    // and output meant for stdout would land in it.
    for (int fd = 0; fd <= 2; fd++) {
        if (lseek(fd, 0, SEEK_CUR) == -1 && errno == EBADF) {
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    setlocale(LC_CTYPE, "");
    setlocale(LC_NUMERIC, "C");
}

// The directory with its last component replaced by "mox8.6", or nothing
// when the last component already is that (ignoring case).
static bool SiblingLibraryDir(const char *dir, Mox_DString *siblingDs)
{
    static const char kLibName[] = "mox" MOX_VERSION;
    int numBytes = static_cast<int>(strlen(dir));
    while (numBytes > 1 && dir[numBytes - 1] == '/') {
        numBytes--;
    }
    int start = numBytes;
    while (start > 0 && dir[start - 1] != '/') {
        start--;
    }
    if (numBytes - start == static_cast<int>(sizeof(kLibName) - 1)
            && strncasecmp(dir + start, kLibName, sizeof(kLibName) - 1) == 0) {
        return false;
    }
    Mox_DStringAppend(siblingDs, dir, start);
    Mox_DStringAppend(siblingDs, kLibName, -1);
    return true;
}

void MoxpInitLibraryPath(char **valuePtr, int *numBytesPtr, Mox_Encoding *encodingPtr)
{
    Mox_DString pathDs;
    Mox_DStringInit(&pathDs);
    const char *envDir = getenv("MOX_LIBRARY");
    if (envDir != nullptr && *envDir != '\0') {
        Mox_DStringAppendElement(&pathDs, envDir);
        Mox_DString siblingDs;
        Mox_DStringInit(&siblingDs);
        if (SiblingLibraryDir(envDir, &siblingDs)) {
            Mox_DStringAppendElement(&pathDs, Mox_DStringValue(&siblingDs));
        }
        Mox_DStringFree(&siblingDs);
    }
    if (defaultLibraryDir[0] != '\0') {
        Mox_DStringAppendElement(&pathDs, defaultLibraryDir);
    }
    *numBytesPtr = Mox_DStringLength(&pathDs);
    *valuePtr = static_cast<char *>(Mox_Alloc(static_cast<size_t>(*numBytesPtr) + 1));
    memcpy(*valuePtr, Mox_DStringValue(&pathDs), static_cast<size_t>(*numBytesPtr) + 1);
    *encodingPtr = nullptr;
    Mox_DStringFree(&pathDs);
}

static void SetPlatformElement(Mox_Interp *interp, const char *element, const char *value)
{
    (void)Mox_SetVar2(interp, "mox_platform", element, value, MOX_GLOBAL_ONLY);
}

// Failures give empty values, never an error.
void MoxpSetVariables(Mox_Interp *interp)
{
    (void)Mox_SetVar2(interp, "mox_pkgPath", nullptr, pkgPath, MOX_GLOBAL_ONLY);
    SetPlatformElement(interp, "platform", "unix");
    struct utsname name;
    if (uname(&name) == 0) {
        SetPlatformElement(interp, "os", name.sysname);
        if (strchr(name.release, '.') == nullptr && name.version[0] >= '0' && name.version[0] <= '9') {
            Mox_DString versionDs;
            Mox_DStringInit(&versionDs);
            Mox_DStringAppend(&versionDs, name.version, -1);
            Mox_DStringAppend(&versionDs, ".", 1);
            Mox_DStringAppend(&versionDs, name.release, -1);
            SetPlatformElement(interp, "osVersion", Mox_DStringValue(&versionDs));
            Mox_DStringFree(&versionDs);
        } else {
            SetPlatformElement(interp, "osVersion", name.release);
        }
        SetPlatformElement(interp, "machine", name.machine);
    } else {
        SetPlatformElement(interp, "os", "");
        SetPlatformElement(interp, "osVersion", "");
        SetPlatformElement(interp, "machine", "");
    }
    struct passwd *pw = getpwuid(getuid());
    SetPlatformElement(interp, "user", pw != nullptr ? pw->pw_name : "");
    SetPlatformElement(interp, "pathSeparator", ":");
}

const char *MoxpDefaultLibraryDir() { return defaultLibraryDir; }
