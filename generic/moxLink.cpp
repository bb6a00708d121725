// moxLink.cpp: linking a global variable to a native variable.
//
// A linked variable carries one trace whose client data is the Link record:
// reads refresh the value from the native variable when it changed, writes
// parse the new value into it (restoring the old value when it does not
// parse or the link is read-only), and unsetting recreates the variable.
// The record is freed by Mox_UnlinkVar or when the interpreter goes.
#include "moxInt.h"

// Ties one script variable to the native storage at addr. The storage is not owned and must
// outlive the link, because each refresh or write dereferences addr; varNameObj is owned through
// one reference.
struct Link {
    Mox_Interp *interp;
    Mox_Obj *varNameObj;
    char *addr;
    int type;                       // MOX_LINK_* without MOX_LINK_READ_ONLY
    // When set, script writes are refused, but changes made natively still reach the variable.
    bool isReadOnly;
    // Last number exchanged with the native side, compared by NativeChanged to skip needless
    // refreshes. INT and BOOLEAN share i; string links leave the union unused.
    union {
        int i;
        double d;
        int64_t w;
    } lastValue;
};

// Shared by every call that sets or removes the trace, so that they agree on the events covered.
static constexpr int kLinkTraceFlags = MOX_GLOBAL_ONLY | MOX_TRACE_READS | MOX_TRACE_WRITES | MOX_TRACE_UNSETS;

// A new value of the native variable's current contents; remembers them.
static Mox_Obj *LinkValue(Link *linkPtr)
{
    switch (linkPtr->type) {
    case MOX_LINK_INT:
        linkPtr->lastValue.i = *reinterpret_cast<int *>(linkPtr->addr);
        return Mox_NewIntObj(linkPtr->lastValue.i);
    case MOX_LINK_WIDE_INT:
        linkPtr->lastValue.w = *reinterpret_cast<int64_t *>(linkPtr->addr);
        return Mox_NewWideIntObj(linkPtr->lastValue.w);
    case MOX_LINK_DOUBLE:
        linkPtr->lastValue.d = *reinterpret_cast<double *>(linkPtr->addr);
        return Mox_NewDoubleObj(linkPtr->lastValue.d);
    case MOX_LINK_BOOLEAN:
        // Normalised to 0 or 1: a native 5 is remembered and shown as 1.
        linkPtr->lastValue.i = *reinterpret_cast<int *>(linkPtr->addr) != 0;
        return Mox_NewIntObj(linkPtr->lastValue.i);
    default: {
        // addr points to a char pointer, not to the characters, hence the extra dereference. A
        // null pointer shows as the text NULL.
        const char *text = *reinterpret_cast<char **>(linkPtr->addr);
        return Mox_NewStringObj(text != nullptr ? text : "NULL", -1);
    }
    }
}

// Compares without updating lastValue; that is left to LinkValue, which runs when the caller then
// refreshes.
static bool NativeChanged(Link *linkPtr)
{
    switch (linkPtr->type) {
    case MOX_LINK_INT:
        return *reinterpret_cast<int *>(linkPtr->addr) != linkPtr->lastValue.i;
    case MOX_LINK_WIDE_INT:
        return *reinterpret_cast<int64_t *>(linkPtr->addr) != linkPtr->lastValue.w;
    case MOX_LINK_DOUBLE:
        // A NaN never equals itself, so such a link is refreshed on each read.
        return *reinterpret_cast<double *>(linkPtr->addr) != linkPtr->lastValue.d;
    case MOX_LINK_BOOLEAN:
        // Compares truth values, so a native change from 1 to 7 counts as no change.
        return (*reinterpret_cast<int *>(linkPtr->addr) != 0) != (linkPtr->lastValue.i != 0);
    default:
        return true;                       // strings are always refreshed
    }
}

static void PutLinkValue(Link *linkPtr)
{
    (void)Mox_ObjSetVar2(linkPtr->interp, linkPtr->varNameObj, nullptr, LinkValue(linkPtr), MOX_GLOBAL_ONLY);
}

// Releases the record only; the native variable, including a string it points to, stays as it is.
// No trace may still carry the record afterwards.
static void FreeLink(Link *linkPtr)
{
    Mox_DecrRefCount(linkPtr->varNameObj);
    Mox_Free(linkPtr);
}

// Stores the variable's new value natively; null or the error message.
static const char *StoreNative(Link *linkPtr, Mox_Obj *valueObj)
{
    switch (linkPtr->type) {
    case MOX_LINK_INT: {
        int value;
        // A failed parse returns before the native variable or lastValue is touched, which lets
        // the caller restore the old value from addr.
        if (Mox_GetIntFromObj(nullptr, valueObj, &value) != MOX_OK) {
            return "variable must have integer value";
        }
        *reinterpret_cast<int *>(linkPtr->addr) = linkPtr->lastValue.i = value;
        return nullptr;
    }
    case MOX_LINK_WIDE_INT: {
        int64_t value;
        if (Mox_GetWideIntFromObj(nullptr, valueObj, &value) != MOX_OK) {
            return "variable must have integer value";
        }
        *reinterpret_cast<int64_t *>(linkPtr->addr) = linkPtr->lastValue.w = value;
        return nullptr;
    }
    case MOX_LINK_DOUBLE: {
        double value;
        if (Mox_GetDoubleFromObj(nullptr, valueObj, &value) != MOX_OK) {
            return "variable must have real value";
        }
        *reinterpret_cast<double *>(linkPtr->addr) = linkPtr->lastValue.d = value;
        return nullptr;
    }
    case MOX_LINK_BOOLEAN: {
        int value;
        if (Mox_GetBooleanFromObj(nullptr, valueObj, &value) != MOX_OK) {
            return "variable must have boolean value";
        }
        *reinterpret_cast<int *>(linkPtr->addr) = linkPtr->lastValue.i = value != 0;
        return nullptr;
    }
    default: {
        int numBytes;
        // The length excludes the terminator, so "abc" gives 3 and 4 bytes are copied. Widening to
        // size_t before adding 1 keeps the sum from overflowing int.
        const char *text = Mox_GetStringFromObj(valueObj, &numBytes);
        char **slot = reinterpret_cast<char **>(linkPtr->addr);
        char *copy = static_cast<char *>(Mox_Alloc(static_cast<size_t>(numBytes) + 1));
        memcpy(copy, text, static_cast<size_t>(numBytes) + 1);
        // The link replaces the old string, so whatever the native pointer holds must be null or
        // come from Mox_Alloc. Native code must not keep the old pointer across a script write.
        if (*slot != nullptr) {
            Mox_Free(*slot);
        }
        *slot = copy;
        return nullptr;
    }
    }
}

// Returns null on success or a literal error text, which must not be freed or modified. The name
// arguments are ignored in favour of varNameObj, looked up as a global.
static char *LinkTraceProc(void *clientData, Mox_Interp *interp, const char *, const char *, int flags)
{
    Link *linkPtr = static_cast<Link *>(clientData);
    if (flags & MOX_TRACE_UNSETS) {
        // With the interpreter going away there is nothing to recreate, so the record is freed
        // here. This test comes first so that it wins if both flags are set.
        if (flags & MOX_INTERP_DESTROYED) {
            FreeLink(linkPtr);
        } else if (flags & MOX_TRACE_DESTROYED) {
            // The value is put back before the trace is set again, so this assignment does not run
            // through the new trace. The same record is reused.
            PutLinkValue(linkPtr);
            (void)Mox_TraceVar2(interp, Mox_GetString(linkPtr->varNameObj), nullptr, kLinkTraceFlags, LinkTraceProc,
                    linkPtr);
        }
        return nullptr;
    }
    if (flags & MOX_TRACE_READS) {
        if (NativeChanged(linkPtr)) {
            PutLinkValue(linkPtr);
        }
        return nullptr;
    }
    // A write trace finds the new value already in the variable, so it is fetched from there.
    Mox_Obj *valueObj = Mox_ObjGetVar2(interp, linkPtr->varNameObj, nullptr, MOX_GLOBAL_ONLY);
    if (valueObj == nullptr) {
        return const_cast<char *>("internal error: linked variable couldn't be read");
    }
    if (linkPtr->isReadOnly) {
        // Overwrites the script's value with the native one, which was never altered.
        PutLinkValue(linkPtr);
        return const_cast<char *>("linked variable is read-only");
    }
    const char *message = StoreNative(linkPtr, valueObj);
    if (message != nullptr) {
        PutLinkValue(linkPtr);
        return const_cast<char *>(message);
    }
    return nullptr;
}

extern "C" int Mox_LinkVar(Mox_Interp *interp, const char *varName, char *addr, int type)
{
    Link *linkPtr = static_cast<Link *>(Mox_Alloc(sizeof(Link)));
    linkPtr->interp = interp;
    linkPtr->varNameObj = Mox_NewStringObj(varName, -1);
    Mox_IncrRefCount(linkPtr->varNameObj);
    linkPtr->addr = addr;
    // The flag is stripped so that the switches on type match: MOX_LINK_INT with the read-only bit
    // becomes plain MOX_LINK_INT. A type that no case names is handled as a string.
    linkPtr->type = type & ~MOX_LINK_READ_ONLY;
    linkPtr->isReadOnly = (type & MOX_LINK_READ_ONLY) != 0;
    // Sets the variable before the trace exists, so a read-only link can still receive its first
    // value; LinkValue also fills lastValue here.
    if (Mox_ObjSetVar2(interp, linkPtr->varNameObj, nullptr, LinkValue(linkPtr), MOX_GLOBAL_ONLY | MOX_LEAVE_ERR_MSG)
            == nullptr) {
        FreeLink(linkPtr);
        return MOX_ERROR;
    }
    // If tracing fails, the record is freed but the variable keeps the value just set.
    if (Mox_TraceVar2(interp, varName, nullptr, kLinkTraceFlags, LinkTraceProc, linkPtr) != MOX_OK) {
        FreeLink(linkPtr);
        return MOX_ERROR;
    }
    return MOX_OK;
}

extern "C" void Mox_UnlinkVar(Mox_Interp *interp, const char *varName)
{
    Link *linkPtr = static_cast<Link *>(Mox_VarTraceInfo2(interp, varName, nullptr, MOX_GLOBAL_ONLY, LinkTraceProc,
            nullptr));
    // Nothing is done for a variable that carries no link.
    if (linkPtr == nullptr) {
        return;
    }
    // The trace goes before the record, since a trace left behind would hand LinkTraceProc freed
    // memory. The variable itself is not unset.
    Mox_UntraceVar2(interp, varName, nullptr, kLinkTraceFlags, LinkTraceProc, linkPtr);
    FreeLink(linkPtr);
}

// Pushes the native value at once, without asking NativeChanged or waiting for a script read.
extern "C" void Mox_UpdateLinkedVar(Mox_Interp *interp, const char *varName)
{
    Link *linkPtr = static_cast<Link *>(Mox_VarTraceInfo2(interp, varName, nullptr, MOX_GLOBAL_ONLY, LinkTraceProc,
            nullptr));
    if (linkPtr != nullptr) {
        PutLinkValue(linkPtr);
    }
}
