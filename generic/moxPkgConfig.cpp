// moxPkgConfig.cpp: ::mox::pkgconfig, the build's configuration as seen by
// scripts (where the library was installed, how it was built).
#include "moxInt.h"

#ifndef MOX_INSTALL_PREFIX
// Answers the ::mox::pkgconfig command from a constant table of key and value strings.
// PkgConfigObjCmd picks the subcommand by its index, then either walks the table to list the keys
// or searches it for one key and passes the hit through ValueOf. A null value in the table stands
// for the script directory, which ValueOf fetches at that moment. MoxInitPkgConfig registers the
// command.
#define MOX_INSTALL_PREFIX "/usr/local"
#endif

namespace {

struct ConfigEntry {
    const char *key;
    const char *value;
};

#ifdef NDEBUG
constexpr const char *kDebug = "0";
#else
constexpr const char *kDebug = "1";
#endif

// The script directory is patchable at run time (MoxpDefaultLibraryDir), so
// it is looked up when asked rather than stored here.
constexpr ConfigEntry configTable[] = {
    {"debug", kDebug},
    {"threaded", "1"},
    {"optimized", kDebug[0] == '1' ? "0" : "1"},
    {"mem_debug", "0"},
    {"compile_debug", "0"},
    {"compile_stats", "0"},
    {"profiled", "0"},
    {"64bit", "1"},
    {"libdir,runtime", MOX_INSTALL_PREFIX "/lib"},
    {"bindir,runtime", MOX_INSTALL_PREFIX "/bin"},
    {"scriptdir,runtime", nullptr},
    {"includedir,runtime", MOX_INSTALL_PREFIX "/include"},
    {"libdir,install", MOX_INSTALL_PREFIX "/lib"},
    {"bindir,install", MOX_INSTALL_PREFIX "/bin"},
    {"scriptdir,install", nullptr},
    {"includedir,install", MOX_INSTALL_PREFIX "/include"},
};

// Read values through here and not from the entry directly, as a null value is a normal entry and
// not an error.
const char *ValueOf(const ConfigEntry &entry)
{
    return entry.value != nullptr ? entry.value : MoxpDefaultLibraryDir();
}

int PkgConfigObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The order fixes the indexes tested below, with get as 0 and list as 1; the closing nullptr
    // ends the table for the look-up.
    static const char *const subcommands[] = {"get", "list", nullptr};
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "subcommand ?arg?");
        return MOX_ERROR;
    }
    int index;
    if (Mox_GetIndexFromObj(interp, objv[1], subcommands, "subcommand", 0, &index) != MOX_OK) {
        return MOX_ERROR;
    }
    if (index == 1) {
        if (objc != 2) {
            Mox_WrongNumArgs(interp, 2, objv, nullptr);
            return MOX_ERROR;
        }
        Mox_Obj *listObj = Mox_NewListObj(0, nullptr);
        for (const ConfigEntry &entry : configTable) {
            if (Mox_ListObjAppendElement(interp, listObj, Mox_NewStringObj(entry.key, -1)) != MOX_OK) {
                return MOX_ERROR;
            }
        }
        Mox_SetObjResult(interp, listObj);
        return MOX_OK;
    }
    if (objc != 3) {
        Mox_WrongNumArgs(interp, 2, objv, "key");
        return MOX_ERROR;
    }
    const char *key = Mox_GetString(objv[2]);
    for (const ConfigEntry &entry : configTable) {
        // Keys match whole and by case, so "libdir" finds nothing while "libdir,runtime" does.
        if (strcmp(entry.key, key) == 0) {
            Mox_SetObjResult(interp, Mox_NewStringObj(ValueOf(entry), -1));
            return MOX_OK;
        }
    }
    Mox_SetObjResult(interp, Mox_NewStringObj("key not known", -1));
    Mox_SetErrorCode(interp, "MOX", "LOOKUP", "CONFIG", key, nullptr);
    return MOX_ERROR;
}

}  // namespace

void MoxInitPkgConfig(Mox_Interp *interp)
{
    // The function has no result to return, so a failed registration ends in a panic.
    if (Mox_CreateObjCommand(interp, "::mox::pkgconfig", PkgConfigObjCmd, nullptr, nullptr) == nullptr) {
        Mox_Panic("can't create ::mox::pkgconfig");
    }
}
