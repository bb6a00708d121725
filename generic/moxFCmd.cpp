// moxFCmd.cpp: the `file` command's path manipulation and file tests.
//
// Paths are "/"-separated; the operating system is reached only through
// the Moxp file functions in unix/.
#include "moxInt.h"

namespace {

// Components of a path; a leading "/" is the first component.
Mox_Obj *SplitPath(const char *path)
{
    // Runs of slashes count as one separator, so no empty components appear: "/a//b/" gives "/",
    // "a" and "b", and an empty path gives an empty list.
    Mox_Obj *listObj = Mox_NewListObj(0, nullptr);
    const char *p = path;
    if (*p == '/') {
        (void)!Mox_ListObjAppendElement(nullptr, listObj, Mox_NewStringObj("/", 1));
        while (*p == '/') {
            p++;
        }
    }
    // Each round starts on a byte that is not a slash, because the leading run and the run after
    // the previous component are already consumed. A component therefore has at least one byte.
    while (*p != '\0') {
        const char *start = p;
        while (*p != '\0' && *p != '/') {
            p++;
        }
        (void)!Mox_ListObjAppendElement(nullptr, listObj,
                Mox_NewStringObj(start, static_cast<int>(p - start)));
        while (*p == '/') {
            p++;
        }
    }
    return listObj;
}

// Adds one argument of a join to resultObj, which holds the path built so far. Joining "a" and
// "b/c" gives "a/b/c"; a following "/d" discards that and leaves "/d".
void JoinInto(Mox_Obj *resultObj, const char *element)
{
    if (*element == '\0') {
        return;
    }
    // An absolute element replaces what was joined before it. Its leading slashes are skipped once
    // the single "/" is written, or SplitPath would hand back "/" as a part too.
    if (*element == '/') {
        Mox_SetObjLength(resultObj, 0);
        Mox_AppendToObj(resultObj, "/", 1);
        while (*element == '/') {
            element++;
        }
    }
    Mox_Obj *partsObj = SplitPath(element);
    // The reference keeps the list alive while parts points into it, so it is dropped only after
    // the loop.
    Mox_IncrRefCount(partsObj);
    int numParts;
    Mox_Obj **parts;
    (void)!Mox_ListObjGetElements(nullptr, partsObj, &numParts, &parts);
    for (int i = 0; i < numParts; i++) {
        int numBytes;
        Mox_GetStringFromObj(resultObj, &numBytes);
        // The string is fetched again each round because the append below changes it. The test
        // avoids "//a" after a root, and an empty result gets no slash, which would turn a
        // relative path into an absolute one.
        if (numBytes > 0 && Mox_GetString(resultObj)[numBytes - 1] != '/') {
            Mox_AppendToObj(resultObj, "/", 1);
        }
        Mox_AppendObjToObj(resultObj, parts[i]);
    }
    Mox_DecrRefCount(partsObj);
}

// Length of the path without trailing slashes (a lone "/" stays).
int TrimmedLength(const char *path)
{
    int numBytes = static_cast<int>(strlen(path));
    // Stopping at one byte keeps the root: "a//" and "///" both give 1, and an empty path gives 0.
    while (numBytes > 1 && path[numBytes - 1] == '/') {
        numBytes--;
    }
    return numBytes;
}

// Cuts off the last component and the slashes before it. For "/a/b/" the end moves from 4 to 3,
// just past the slash, then to 2, which gives "/a".
Mox_Obj *DirName(const char *path)
{
    int end = TrimmedLength(path);
    while (end > 0 && path[end - 1] != '/') {
        end--;
    }
    // A path without a directory part, the empty path included, lies in the current directory.
    if (end == 0) {
        return Mox_NewStringObj(".", 1);
    }
    // The limit of 1 makes "/a" yield "/" and not an empty name.
    while (end > 1 && path[end - 1] == '/') {
        end--;
    }
    return Mox_NewStringObj(path, end);
}

// Gives the last component, ignoring trailing slashes: "/a/b/" gives "b". The root has no such
// component and gives an empty value.
Mox_Obj *TailName(const char *path)
{
    int end = TrimmedLength(path);
    if (end == 1 && path[0] == '/') {
        return Mox_NewObj();
    }
    int start = end;
    while (start > 0 && path[start - 1] != '/') {
        start--;
    }
    return Mox_NewStringObj(path + start, end - start);
}

// Byte offset of the extension's dot in the last component, or -1.
int ExtensionStart(const char *path)
{
    const char *lastSlash = strrchr(path, '/');
    const char *tail = lastSlash != nullptr ? lastSlash + 1 : path;
    const char *dot = strrchr(tail, '.');
    // A dot that opens the component starts no extension, so ".profile" gives -1, while "a.tar.gz"
    // gives 5, its last dot. Dots in directory names don't count, as the search begins after the
    // last slash.
    if (dot == nullptr || dot == tail) {
        return -1;
    }
    return static_cast<int>(dot - path);
}

// The order must match the options table in FileObjCmd, whose index is cast straight to this type.
enum class FileOption { dirname, executable, exists, extension, isdirectory, isfile, join, pathtype, readable,
    rootname, size, split, tail, writable };

// Handles the options that ask a yes-or-no question. A negative answer is a normal result with
// MOX_OK, not an error.
int FileTest(Mox_Interp *interp, FileOption option, const char *path)
{
    bool answer = false;
    switch (option) {
    case FileOption::exists:
        answer = MoxpFileAccess(path, MOXP_ACCESS_EXISTS);
        break;
    case FileOption::readable:
        answer = MoxpFileAccess(path, MOXP_ACCESS_READ);
        break;
    case FileOption::writable:
        answer = MoxpFileAccess(path, MOXP_ACCESS_WRITE);
        break;
    case FileOption::executable:
        answer = MoxpFileAccess(path, MOXP_ACCESS_EXECUTE);
        break;
    case FileOption::isfile:
        answer = MoxpFileKind(path) == MoxpFileKindResult::regular;
        break;
    case FileOption::isdirectory:
        answer = MoxpFileKind(path) == MoxpFileKindResult::directory;
        break;
    default:
        break;
    }
    Mox_SetObjResult(interp, Mox_NewBooleanObj(answer));
    return MOX_OK;
}

int FileObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    static const char *const options[] = {"dirname", "executable", "exists", "extension", "isdirectory",
        "isfile", "join", "pathtype", "readable", "rootname", "size", "split", "tail", "writable", nullptr};
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
        return MOX_ERROR;
    }
    int index;
    if (Mox_GetIndexFromObj(interp, objv[1], options, "subcommand", 0, &index) != MOX_OK) {
        return MOX_ERROR;
    }
    FileOption option = static_cast<FileOption>(index);
    // Join is dealt with first because it alone accepts several names; the other options share the
    // check for exactly one.
    if (option == FileOption::join) {
        if (objc < 3) {
            Mox_WrongNumArgs(interp, 2, objv, "name ?name ...?");
            return MOX_ERROR;
        }
        Mox_Obj *resultObj = Mox_NewObj();
        for (int i = 2; i < objc; i++) {
            JoinInto(resultObj, Mox_GetString(objv[i]));
        }
        Mox_SetObjResult(interp, resultObj);
        return MOX_OK;
    }
    if (objc != 3) {
        Mox_WrongNumArgs(interp, 2, objv, "name");
        return MOX_ERROR;
    }
    const char *path = Mox_GetString(objv[2]);
    switch (option) {
    case FileOption::dirname:
        Mox_SetObjResult(interp, DirName(path));
        return MOX_OK;
    case FileOption::tail:
        Mox_SetObjResult(interp, TailName(path));
        return MOX_OK;
    case FileOption::split:
        Mox_SetObjResult(interp, SplitPath(path));
        return MOX_OK;
    case FileOption::extension: {
        int start = ExtensionStart(path);
        Mox_SetObjResult(interp, start < 0 ? Mox_NewObj() : Mox_NewStringObj(path + start, -1));
        return MOX_OK;
    }
    case FileOption::rootname: {
        int start = ExtensionStart(path);
        // Without an extension the argument value itself becomes the result. Otherwise "a.b/c.txt"
        // gives "a.b/c", so the root name followed by the extension is the original path again.
        Mox_SetObjResult(interp, start < 0 ? objv[2] : Mox_NewStringObj(path, start));
        return MOX_OK;
    }
    case FileOption::pathtype:
        Mox_SetObjResult(interp, Mox_NewStringObj(path[0] == '/' ? "absolute" : "relative", -1));
        return MOX_OK;
    case FileOption::size: {
        int64_t size;
        if (MoxpFileSize(path, &size) != 0) {
            Mox_SetObjResult(interp, Mox_ObjPrintf("could not read \"%s\": %s", path, MoxpLastErrorMessage()));
            Mox_SetErrorCode(interp, "POSIX", MoxpLastErrorName(), MoxpLastErrorMessage(), nullptr);
            return MOX_ERROR;
        }
        Mox_SetObjResult(interp, Mox_NewWideIntObj(size));
        return MOX_OK;
    }
    default:
        return FileTest(interp, option, path);
    }
}

}  // namespace

void MoxInitFileCmd(Mox_Interp *interp)
{
    if (Mox_CreateObjCommand(interp, "file", FileObjCmd, nullptr, nullptr) == nullptr) {
        Mox_Panic("can't create the file command");
    }
}
