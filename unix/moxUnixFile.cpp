// moxUnixFile.cpp: finding the running executable.
//
// Names are taken as UTF-8 until the encoding subsystem converts from the
// system encoding.
#include "moxInt.h"
#include "moxProcessValue.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

// Turns argv[0] into an absolute path and records it as the name of the executable.
// Mox_FindExecutable sets up the subsystems, then MoxpFindExecutable takes a name containing a
// slash as given and sends a bare one through SearchPath, which tests each candidate with
// IsExecutableFile. A relative result is then joined to the current directory.
static bool IsExecutableFile(const char *path)
{
    struct stat info;
    // The regular-file test matters because X_OK also succeeds on a directory that may be
    // searched.
    return access(path, X_OK) == 0 && stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// Searches the command path; leaves the found name in nameDs, or returns
// false when no element holds an executable argv0.
static bool SearchPath(const char *argv0, Mox_DString *nameDs)
{
    const char *path = getenv("PATH");
    if (path == nullptr) {
        // The leading colon makes an empty first element, so the current directory is tried before
        // /bin.
        path = ":/bin:/usr/bin";
    } else if (*path == '\0') {
        path = "./";
    }
    const char *element = path;
    while (true) {
        while (*element == ' ' || *element == '\t') {
            element++;
        }
        const char *end = strchr(element, ':');
        int numBytes = end != nullptr ? static_cast<int>(end - element) : static_cast<int>(strlen(element));
        Mox_DStringSetLength(nameDs, 0);
        // An empty element means the current directory. With PATH "/bin:" and argv0 "moxsh", the
        // loop tries "/bin/moxsh", then "./moxsh".
        if (numBytes == 0) {
            Mox_DStringAppend(nameDs, "./", 2);
        } else {
            Mox_DStringAppend(nameDs, element, numBytes);
            if (element[numBytes - 1] != '/') {
                Mox_DStringAppend(nameDs, "/", 1);
            }
        }
        Mox_DStringAppend(nameDs, argv0, -1);
        if (IsExecutableFile(Mox_DStringValue(nameDs))) {
            return true;
        }
        if (end == nullptr) {
            return false;
        }
        element = end + 1;
    }
}

void MoxpFindExecutable(const char *argv0)
{
    if (argv0 == nullptr) {
        return;
    }
    Mox_DString nameDs, absoluteDs;
    Mox_DStringInit(&nameDs);
    Mox_DStringInit(&absoluteDs);
    if (strchr(argv0, '/') != nullptr) {
        Mox_DStringAppend(&nameDs, argv0, -1);
    } else if (!SearchPath(argv0, &nameDs)) {
        Mox_DStringSetLength(&nameDs, 0);
        MoxSetObjNameOfExecutable(MoxNewObjInline(), nullptr);
        goto done;
    }
    {
        const char *name = Mox_DStringValue(&nameDs);
        if (name[0] != '/') {
            // Drops one leading "./", so "./moxsh" run in "/opt" becomes "/opt/moxsh", not
            // "/opt/./moxsh".
            if (name[0] == '.' && name[1] == '/') {
                name += 2;
            }
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd) != nullptr) {
                Mox_DStringAppend(&absoluteDs, cwd, -1);
                // In the root directory cwd is already "/", and a second slash would give
                // "//moxsh".
                if (Mox_DStringLength(&absoluteDs) == 0 || cwd[strlen(cwd) - 1] != '/') {
                    Mox_DStringAppend(&absoluteDs, "/", 1);
                }
            }
        }
        Mox_DStringAppend(&absoluteDs, name, -1);
        MoxSetObjNameOfExecutable(MoxDStringToObj(&absoluteDs), nullptr);
    }
done:
    Mox_DStringFree(&nameDs);
    Mox_DStringFree(&absoluteDs);
}

extern "C" void Mox_FindExecutable(const char *argv0)
{
    MoxInitSubsystems();
    MoxpFindExecutable(argv0);
}
