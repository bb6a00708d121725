// moxUnixStdio.cpp: descriptor I/O under the interim standard channels of
// moxStdio.cpp and the whole-file read behind sourcing a script.
//
// Each call reports a failure as -1 with the error number stored through
// errorPtr, read before anything else can change errno.
#include "moxInt.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int MoxpStdioRead(int fd, char *buffer, int numBytes, int *errorPtr)
{
    while (true) {
        ssize_t numRead = read(fd, buffer, static_cast<size_t>(numBytes));
        if (numRead >= 0) {
            return static_cast<int>(numRead);
        }
        if (errno != EINTR) {
            *errorPtr = errno;
            return -1;
        }
    }
}

int MoxpStdioWrite(int fd, const char *bytes, int numBytes, int *errorPtr)
{
    int written = 0;
    while (written < numBytes) {
        ssize_t count = write(fd, bytes + written, static_cast<size_t>(numBytes - written));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            *errorPtr = errno;
            return -1;
        }
        written += static_cast<int>(count);
    }
    return written;
}

bool MoxpStdioIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool MoxpStdioIsTerminal(int fd) { return isatty(fd) == 1; }

// The whole file as new bytes from Mox_Alloc (NUL-terminated); null on
// failure with the error number in *errorPtr.
char *MoxpReadFile(const char *path, int *numBytesPtr, int *errorPtr)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *errorPtr = errno;
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        *errorPtr = EISDIR;
        return nullptr;
    }
    size_t capacity = 4096;
    size_t used = 0;
    char *text = static_cast<char *>(Mox_Alloc(capacity));
    while (true) {
        if (used + 1 >= capacity) {
            if (capacity >= static_cast<size_t>(MOX_MAX_TEXT_LENGTH)) {
                Mox_Free(text);
                close(fd);
                *errorPtr = EFBIG;
                return nullptr;
            }
            capacity *= 2;
            text = static_cast<char *>(Mox_Realloc(text, capacity));
        }
        ssize_t numRead = read(fd, text + used, capacity - used - 1);
        if (numRead < 0 && errno == EINTR) {
            continue;
        }
        if (numRead < 0) {
            *errorPtr = errno;
            Mox_Free(text);
            close(fd);
            return nullptr;
        }
        if (numRead == 0) {
            break;
        }
        used += static_cast<size_t>(numRead);
    }
    close(fd);
    text[used] = '\0';
    *numBytesPtr = static_cast<int>(used);
    return text;
}

bool MoxpFileReadable(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// Appends the system's description of an error number, first letter in
// lower case as the language's messages have it.
void MoxpAppendErrorText(Mox_DString *dsPtr, int errorNumber)
{
    char buffer[256];
    const char *text = strerror_r(errorNumber, buffer, sizeof buffer);
    int start = Mox_DStringLength(dsPtr);
    Mox_DStringAppend(dsPtr, text, -1);
    char *first = Mox_DStringValue(dsPtr) + start;
    if (*first >= 'A' && *first <= 'Z' && (first[1] < 'A' || first[1] > 'Z')) {
        *first = static_cast<char>(*first - 'A' + 'a');
    }
}
