// moxEnv.cpp: the env array, mirroring the process environment.
//
// Every interpreter's global `env` carries one trace: reads fetch the
// current value, writes and unsets change the process, and array operations
// rebuild the whole array. The process side is guarded by envMutex: the
// library's own copy of the environment array (ourEnviron) and the entry
// strings it allocated (cache), which it alone may free. Those blocks are
// handed to the C library's environ and outlive every interpreter, so they
// come from malloc, not from the library allocator. The environ search is
// in unix/moxUnixEnv.cpp.
#include "moxVar.h"

#include <atomic>
#include <cstdlib>

static Mox_Mutex envMutex;

static struct {
    char **cache;                  // strings we allocated; null slots are free
    int cacheSize;
    char **ourEnviron;             // the environ array we allocated, or null
    int ourEnvironSize;            // its capacity in entries
} env;

static std::atomic<int> homeEpoch;

int MoxHomeEpoch() { return homeEpoch.load(std::memory_order_relaxed); }

static void *EnvAlloc(size_t numBytes)
{
    void *ptr = malloc(numBytes);
    if (ptr == nullptr) {
        Mox_Panic("unable to alloc %zu bytes", numBytes);
    }
    return ptr;
}

// Records newStr in place of oldStr, freeing oldStr if we allocated it;
// newStr null drops oldStr's slot. Called with envMutex held.
static void ReplaceString(const char *oldStr, char *newStr)
{
    int i = 0;
    while (i < env.cacheSize && env.cache[i] != nullptr && env.cache[i] != oldStr) {
        i++;
    }
    if (i < env.cacheSize) {
        if (env.cache[i] != nullptr) {
            free(env.cache[i]);
        }
        if (newStr != nullptr) {
            env.cache[i] = newStr;
            return;
        }
        for (; i < env.cacheSize - 1; i++) {
            env.cache[i] = env.cache[i + 1];
        }
        env.cache[env.cacheSize - 1] = nullptr;
        return;
    }
    if (newStr == nullptr) {
        return;
    }
    constexpr int kGrowBy = 5;
    char **grown = static_cast<char **>(EnvAlloc(sizeof(char *) * static_cast<size_t>(env.cacheSize + kGrowBy)));
    if (env.cacheSize > 0) {
        memcpy(grown, env.cache, sizeof(char *) * static_cast<size_t>(env.cacheSize));
        free(env.cache);
    }
    for (int j = env.cacheSize; j < env.cacheSize + kGrowBy; j++) {
        grown[j] = nullptr;
    }
    grown[env.cacheSize] = newStr;
    env.cache = grown;
    env.cacheSize += kGrowBy;
}

void MoxSetEnv(const char *name, const char *value)
{
    size_t nameBytes = strlen(name);
    size_t valueBytes = strlen(value);
    Mox_MutexLock(&envMutex);
    int length;
    int index = MoxpFindVariable(name, &length);
    char **entries = MoxpGetEnviron();
    const char *oldStr = nullptr;
    if (index == -1) {
        if (entries != env.ourEnviron || env.ourEnvironSize < length + 2) {
            char **newEnviron = static_cast<char **>(EnvAlloc(sizeof(char *) * static_cast<size_t>(length + 5)));
            if (length > 0) {
                memcpy(newEnviron, entries, sizeof(char *) * static_cast<size_t>(length));
            }
            if (env.ourEnviron != nullptr && env.ourEnvironSize != 0) {
                free(env.ourEnviron);
            }
            MoxpSetEnviron(newEnviron);
            entries = newEnviron;
            env.ourEnviron = newEnviron;
            env.ourEnvironSize = length + 5;
        }
        index = length;
        entries[index + 1] = nullptr;
    } else {
        // Unchanged values stop interpreters from echoing a change to each other.
        if (strcmp(entries[index] + length + 1, value) == 0) {
            Mox_MutexUnlock(&envMutex);
            return;
        }
        oldStr = entries[index];
    }
    char *newStr = static_cast<char *>(EnvAlloc(nameBytes + valueBytes + 2));
    memcpy(newStr, name, nameBytes);
    newStr[nameBytes] = '=';
    memcpy(newStr + nameBytes + 1, value, valueBytes + 1);
    entries[index] = newStr;
    ReplaceString(oldStr, newStr);
    Mox_MutexUnlock(&envMutex);
    if (strcmp(name, "HOME") == 0) {
        homeEpoch.fetch_add(1, std::memory_order_relaxed);
    }
}

void MoxUnsetEnv(const char *name)
{
    Mox_MutexLock(&envMutex);
    int length;
    int index = MoxpFindVariable(name, &length);
    if (index == -1) {
        Mox_MutexUnlock(&envMutex);
        return;
    }
    char **entries = MoxpGetEnviron();
    char *oldStr = entries[index];
    for (int i = index; entries[i] != nullptr; i++) {
        entries[i] = entries[i + 1];
    }
    ReplaceString(oldStr, nullptr);
    Mox_MutexUnlock(&envMutex);
    if (strcmp(name, "HOME") == 0) {
        homeEpoch.fetch_add(1, std::memory_order_relaxed);
    }
}

const char *MoxGetEnv(const char *name, Mox_DString *bufferPtr)
{
    Mox_DStringInit(bufferPtr);
    Mox_MutexLock(&envMutex);
    int length;
    int index = MoxpFindVariable(name, &length);
    const char *result = nullptr;
    if (index != -1) {
        const char *entry = MoxpGetEnviron()[index];
        if (entry[length] == '=') {
            Mox_DStringAppend(bufferPtr, entry + length + 1, -1);
            result = Mox_DStringValue(bufferPtr);
        }
    }
    Mox_MutexUnlock(&envMutex);
    return result;
}

extern "C" int Mox_PutEnv(const char *assignment)
{
    if (assignment == nullptr) {
        return 0;
    }
    const char *equals = strchr(assignment, '=');
    if (equals == nullptr || equals == assignment) {
        return 0;
    }
    size_t nameBytes = static_cast<size_t>(equals - assignment);
    char *name = static_cast<char *>(Mox_Alloc(nameBytes + 1));
    memcpy(name, assignment, nameBytes);
    name[nameBytes] = '\0';
    MoxSetEnv(name, equals + 1);
    Mox_Free(name);
    return 0;
}

void MoxFinalizeEnvironment()
{
    Mox_MutexLock(&envMutex);
    if (env.cache != nullptr) {
        free(env.cache);
        env.cache = nullptr;
        env.cacheSize = 0;
    }
    Mox_MutexUnlock(&envMutex);
}

// ---- the array and its trace -----------------------------------------------------------

static constexpr int kEnvTraceFlags = MOX_GLOBAL_ONLY | MOX_TRACE_READS | MOX_TRACE_WRITES | MOX_TRACE_UNSETS
        | MOX_TRACE_ARRAY;

// May run scripts (traces on env elements).
static char *EnvTraceProc(void *, Mox_Interp *interp, const char *, const char *name2, int flags)
{
    if (flags & MOX_TRACE_ARRAY) {
        MoxSetupEnv(interp);
        return nullptr;
    }
    if (name2 == nullptr) {
        return nullptr;
    }
    if (flags & MOX_TRACE_WRITES) {
        const char *value = Mox_GetVar2(interp, "env", name2, MOX_GLOBAL_ONLY);
        MoxSetEnv(name2, value != nullptr ? value : "");
    }
    if (flags & MOX_TRACE_READS) {
        Mox_DString buffer;
        const char *value = MoxGetEnv(name2, &buffer);
        if (value == nullptr) {
            Mox_DStringFree(&buffer);
            return const_cast<char *>("no such variable");
        }
        (void)Mox_SetVar2(interp, "env", name2, value, MOX_GLOBAL_ONLY);
        Mox_DStringFree(&buffer);
    }
    if (flags & MOX_TRACE_UNSETS) {
        MoxUnsetEnv(name2);
    }
    return nullptr;
}

void MoxSetupEnv(Mox_Interp *interp)
{
    Mox_UntraceVar2(interp, "env", nullptr, kEnvTraceFlags, EnvTraceProc, nullptr);
    (void)Mox_UnsetVar2(interp, "env", nullptr, MOX_GLOBAL_ONLY);
    Mox_Obj *envNameObj = Mox_NewStringObj("env", -1);
    Mox_IncrRefCount(envNameObj);
    // Copied under the lock, stored outside it: a write trace may set env.
    Mox_Obj *pairsObj = Mox_NewObj();
    Mox_IncrRefCount(pairsObj);
    Mox_MutexLock(&envMutex);
    char **entries = MoxpGetEnviron();
    for (int i = 0; entries != nullptr && entries[i] != nullptr; i++) {
        const char *equals = strchr(entries[i], '=');
        if (equals == nullptr) {
            continue;
        }
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, pairsObj, Mox_NewStringObj(entries[i],
                static_cast<int>(equals - entries[i]))));
        MoxCannotFail(Mox_ListObjAppendElement(nullptr, pairsObj, Mox_NewStringObj(equals + 1, -1)));
    }
    Mox_MutexUnlock(&envMutex);
    int count;
    Mox_Obj **pairs;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, pairsObj, &count, &pairs));
    bool any = false;
    for (int i = 0; i + 1 < count; i += 2) {
        if (Mox_ObjSetVar2(interp, envNameObj, pairs[i], pairs[i + 1], MOX_GLOBAL_ONLY) != nullptr) {
            any = true;
        }
    }
    Mox_DecrRefCount(pairsObj);
    if (!any) {
        Var *arrayPtr;
        Var *varPtr = MoxObjLookupVarEx(interp, envNameObj, nullptr, MOX_GLOBAL_ONLY, nullptr, 1, 0, &arrayPtr);
        if (varPtr != nullptr && MoxIsVarUndefined(varPtr)) {
            MoxMakeVarArray(interp, varPtr);
        }
    }
    Mox_DecrRefCount(envNameObj);
    (void)Mox_TraceVar2(interp, "env", nullptr, kEnvTraceFlags, EnvTraceProc, nullptr);
}
