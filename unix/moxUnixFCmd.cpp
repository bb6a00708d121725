// moxUnixFCmd.cpp: the file tests behind the `file` command.
//
// errno is captured right after each failing call, before anything else
// can run, for the caller's message.
#include "moxInt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

static thread_local int lastError;

bool MoxpFileAccess(const char *path, int mode)
{
    int flags = mode == MOXP_ACCESS_READ ? R_OK : mode == MOXP_ACCESS_WRITE ? W_OK
            : mode == MOXP_ACCESS_EXECUTE ? X_OK : F_OK;
    return access(path, flags) == 0;
}

MoxpFileKindResult MoxpFileKind(const char *path)
{
    struct stat info;
    if (stat(path, &info) != 0) {
        lastError = errno;
        return MoxpFileKindResult::missing;
    }
    if (S_ISREG(info.st_mode)) {
        return MoxpFileKindResult::regular;
    }
    return S_ISDIR(info.st_mode) ? MoxpFileKindResult::directory : MoxpFileKindResult::other;
}

int MoxpFileSize(const char *path, int64_t *sizePtr)
{
    struct stat info;
    if (stat(path, &info) != 0) {
        lastError = errno;
        return -1;
    }
    *sizePtr = static_cast<int64_t>(info.st_size);
    return 0;
}

// The system's message, first letter in lower case as the messages of the
// language are written.
const char *MoxpLastErrorMessage()
{
    static thread_local char buffer[128];
    const char *text = strerror_r(lastError, buffer, sizeof buffer);
    if (text != buffer) {
        snprintf(buffer, sizeof buffer, "%s", text != nullptr ? text : "unknown error");
    }
    if (buffer[0] >= 'A' && buffer[0] <= 'Z') {
        buffer[0] = static_cast<char>(buffer[0] - 'A' + 'a');
    }
    return buffer;
}

const char *MoxpLastErrorName()
{
    switch (lastError) {
    case ENOENT:
        return "ENOENT";
    case EACCES:
        return "EACCES";
    case ENOTDIR:
        return "ENOTDIR";
    case ELOOP:
        return "ELOOP";
    case ENAMETOOLONG:
        return "ENAMETOOLONG";
    default:
        return "EUNKNOWN";
    }
}
