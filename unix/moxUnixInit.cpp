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
[[maybe_unused]] static char defaultLibraryDir[sizeof(MOX_LIBRARY_DIR) + 200] = MOX_LIBRARY_DIR;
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

