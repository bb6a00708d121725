// moxRegexp.cpp: the "regexp" value type, the per-thread cache of compiled
// expressions and the public Mox_RegExp functions.
//
// A RegexpHandle is shared by reference count between the cache, the values
// whose internal form it is, and callers between compile and match; it is
// freed when the last holder lets go. Handles and the cache belong to the
// thread that made them. A handle keeps the ranges of its last match, so a
// caller reads them before matching with the same handle again. A "regexp"
// value is never read as text while its own handle is in use (a duplicate is
// read instead). The engine is in moxRegcomp.cpp and moxRegexec.cpp, the glob
// reduction in moxRegGlob.cpp.
#include "moxRegInt.h"

#include <cstdio>

namespace {

struct RegexpHandle {
    CompiledRegex re;
    int flags;
    Mox_Obj *globPattern;  // an equivalent glob pattern, or null
    MatchRange *matches;   // nsub + 1 ranges of the last match
    MatchDetails details;
    const char *text;      // UTF-8 text last matched by Mox_RegExpExec, or null
    Mox_Obj *textObj;      // value last matched by Mox_RegExpExecObj (not held)
    int offset;            // its character offset
    int refCount;
};

constexpr int kCacheSize = 30;

struct RegexpCache {
    bool isInitialised;
    char *patterns[kCacheSize];
    int lengths[kCacheSize];
    RegexpHandle *handles[kCacheSize];
};

Mox_ThreadDataKey cacheKey;

RegexpHandle *HandleOf(Mox_RegExp regexp) { return reinterpret_cast<RegexpHandle *>(regexp); }
Mox_RegExp AsRegExp(RegexpHandle *handle) { return reinterpret_cast<Mox_RegExp>(handle); }

void ReleaseHandle(RegexpHandle *handle)
{
    if (--handle->refCount > 0) return;
    MoxReFree(&handle->re);
    if (handle->globPattern != nullptr) Mox_DecrRefCount(handle->globPattern);
    Mox_Free(handle->matches);
    Mox_Free(handle);
}

void FreeRegexpCache(void *)
{
    RegexpCache *cache = static_cast<RegexpCache *>(Mox_GetThreadData(&cacheKey, sizeof(RegexpCache)));
    for (int i = 0; i < kCacheSize; i++) {
        if (cache->handles[i] == nullptr) continue;
        ReleaseHandle(cache->handles[i]);
        Mox_Free(cache->patterns[i]);
        cache->handles[i] = nullptr;
        cache->patterns[i] = nullptr;
    }
    cache->isInitialised = false;
}

RegexpCache *ThreadCache()
{
    RegexpCache *cache = static_cast<RegexpCache *>(Mox_GetThreadData(&cacheKey, sizeof(RegexpCache)));
    if (!cache->isInitialised) {
        cache->isInitialised = true;
        Mox_CreateThreadExitHandler(FreeRegexpCache, nullptr);
    }
    return cache;
}

RegexpHandle *FindInCache(RegexpCache *cache, const char *pattern, int length, int flags)
{
    for (int i = 0; i < kCacheSize; i++) {
        RegexpHandle *handle = cache->handles[i];
        if (handle == nullptr || cache->lengths[i] != length || handle->flags != flags) continue;
        if (memcmp(cache->patterns[i], pattern, static_cast<size_t>(length)) != 0) continue;
        if (i > 0) {
            char *text = cache->patterns[i];
            memmove(cache->patterns + 1, cache->patterns, sizeof(char *) * i);
            memmove(cache->lengths + 1, cache->lengths, sizeof(int) * i);
            memmove(cache->handles + 1, cache->handles, sizeof(RegexpHandle *) * i);
            cache->patterns[0] = text;
            cache->lengths[0] = length;
            cache->handles[0] = handle;
        }
        return handle;
    }
    return nullptr;
}

void EnterInCache(RegexpCache *cache, const char *pattern, int length, RegexpHandle *handle)
{
    int last = kCacheSize - 1;
    if (cache->handles[last] != nullptr) {
        ReleaseHandle(cache->handles[last]);
        Mox_Free(cache->patterns[last]);
    }
    memmove(cache->patterns + 1, cache->patterns, sizeof(char *) * last);
    memmove(cache->lengths + 1, cache->lengths, sizeof(int) * last);
    memmove(cache->handles + 1, cache->handles, sizeof(RegexpHandle *) * last);
    char *copy = static_cast<char *>(Mox_Alloc(static_cast<size_t>(length) + 1));
    memcpy(copy, pattern, static_cast<size_t>(length));
    copy[length] = '\0';
    cache->patterns[0] = copy;
    cache->lengths[0] = length;
    cache->handles[0] = handle;
    handle->refCount++;
}

// A new value (one reference, the caller's) holding a glob pattern that
// matches exactly what the expression does, or null when there is none.
Mox_Obj *GlobEquivalent(const char *pattern, int length)
{
    Mox_DString glob;
    Mox_DStringInit(&glob);
    int exact = 0;
    if (MoxReToGlob(nullptr, pattern, length, &glob, &exact) != MOX_OK) {
        return nullptr;  // MoxReToGlob has freed the string
    }
    Mox_Obj *globObj = Mox_NewStringObj(glob.text, glob.length);
    Mox_IncrRefCount(globObj);
    Mox_DStringFree(&glob);
    return globObj;
}

// A handle for the pattern, from the cache or newly compiled; the caller
// does not own a reference. Null on error, message in interp (if any).
RegexpHandle *CompileRegexp(Mox_Interp *interp, const char *pattern, int length, int flags)
{
    RegexpCache *cache = ThreadCache();
    RegexpHandle *handle = FindInCache(cache, pattern, length, flags);
    if (handle != nullptr) return handle;
    Mox_DString wide;
    Mox_DStringInit(&wide);
    const Mox_UniChar *units = reinterpret_cast<const Mox_UniChar *>(Mox_UtfToUniCharDString(pattern, length, &wide));
    size_t numChars = static_cast<size_t>(wide.length) / sizeof(Mox_UniChar);
    handle = static_cast<RegexpHandle *>(Mox_Alloc(sizeof(RegexpHandle)));
    memset(handle, 0, sizeof(RegexpHandle));
    int status = MoxReComp(&handle->re, units, numChars, flags);
    Mox_DStringFree(&wide);
    if (status != MOX_REG_OKAY) {
        Mox_Free(handle);
        if (interp != nullptr) MoxRegError(interp, "couldn't compile regular expression pattern: ", status);
        return nullptr;
    }
    handle->flags = flags;
    handle->globPattern = GlobEquivalent(pattern, length);
    size_t numRanges = handle->re.nsub + 1;
    handle->matches = static_cast<MatchRange *>(Mox_Alloc(sizeof(MatchRange) * numRanges));
    for (size_t i = 0; i < numRanges; i++) handle->matches[i] = {-1, -1};
    handle->details.extend = {-1, -1};
    EnterInCache(cache, pattern, length, handle);
    return handle;
}

// ---- the value type ---------------------------------------------------------------

void FreeRegexpInternalRep(Mox_Obj *objPtr)
{
    ReleaseHandle(static_cast<RegexpHandle *>(objPtr->internalRep.asTwoPointers.first));
    objPtr->type = nullptr;
}

void DupRegexpInternalRep(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    RegexpHandle *handle = static_cast<RegexpHandle *>(srcPtr->internalRep.asTwoPointers.first);
    handle->refCount++;
    dupPtr->internalRep.asTwoPointers.first = handle;
    dupPtr->internalRep.asTwoPointers.second = nullptr;
    dupPtr->type = &moxRegexpType;
}

int SetRegexpFromAny(Mox_Interp *interp, Mox_Obj *objPtr)
{
    return Mox_GetRegExpFromObj(interp, objPtr, MOX_REG_ADVANCED) != nullptr ? MOX_OK : MOX_ERROR;
}

constexpr const char *kInfoNames[] = {"REG_UBACKREF", "REG_ULOOKAHEAD", "REG_UBOUNDS", "REG_UBRACES", "REG_UBSALNUM",
        "REG_UPBOTCH", "REG_UBBS", "REG_UNONPOSIX", "REG_UUNSPEC", "REG_UUNPORT", "REG_ULOCALE", "REG_UEMPTYMATCH",
        "REG_UIMPOSSIBLE", "REG_USHORTEST"};

// Text of the value matched last, for UTF-8 ranges.
const char *MatchedText(const RegexpHandle *handle)
{
    if (handle->text != nullptr) return handle->text;
    if (handle->textObj == nullptr) return nullptr;
    return Mox_UtfAtIndex(Mox_GetString(handle->textObj), handle->offset);
}

}  // namespace

const Mox_ObjType moxRegexpType = {
    "regexp", FreeRegexpInternalRep, DupRegexpInternalRep, nullptr, SetRegexpFromAny,
};

// Result: prefix and the engine's message (cut with "..." past 100 bytes);
// error code REGEXP, the status name and the message.
void MoxRegError(Mox_Interp *interp, const char *prefix, int status)
{
    char message[100];
    size_t needed = MoxReError(status, nullptr, message, sizeof(message));
    char name[32];
    snprintf(name, sizeof(name), "%d", status);
    MoxReError(MOX_REG_ITOA, nullptr, name, sizeof(name));
    Mox_Obj *resultObj = Mox_NewStringObj(prefix, -1);
    Mox_AppendToObj(resultObj, message, -1);
    if (needed > sizeof(message)) Mox_AppendToObj(resultObj, "...", 3);
    Mox_SetObjResult(interp, resultObj);
    Mox_SetErrorCode(interp, "REGEXP", name, message, nullptr);
}

int MoxRegAbout(Mox_Interp *interp, Mox_RegExp regexp)
{
    RegexpHandle *handle = HandleOf(regexp);
    constexpr int numBits = sizeof(kInfoNames) / sizeof(kInfoNames[0]);
    Mox_Obj *nameObjs[numBits];
    int numNames = 0;
    for (int bit = 0; bit < numBits; bit++) {
        if (handle->re.info & (1L << bit)) nameObjs[numNames++] = Mox_NewStringObj(kInfoNames[bit], -1);
    }
    Mox_Obj *pairObjs[2] = {Mox_NewIntObj(static_cast<int>(handle->re.nsub)), Mox_NewListObj(numNames, nameObjs)};
    Mox_SetObjResult(interp, Mox_NewListObj(2, pairObjs));
    return MOX_OK;
}

void MoxRegExpRangeUniChar(Mox_RegExp regexp, int index, long *startPtr, long *endPtr)
{
    RegexpHandle *handle = HandleOf(regexp);
    if (index == -1 && (handle->flags & MOX_REG_CANMATCH)) {
        *startPtr = handle->details.extend.start;
        *endPtr = handle->details.extend.end;
    } else if (index < 0 || static_cast<size_t>(index) > handle->re.nsub) {
        *startPtr = -1;
        *endPtr = -1;
    } else {
        *startPtr = handle->matches[index].start;
        *endPtr = handle->matches[index].end;
    }
}

// ---- public interface ---------------------------------------------------------------

extern "C" Mox_RegExp Mox_RegExpCompile(Mox_Interp *interp, const char *pattern)
{
    return AsRegExp(CompileRegexp(interp, pattern, static_cast<int>(strlen(pattern)), MOX_REG_ADVANCED));
}

// The value's handle when it was compiled with these flags, else compiles its
// text (through the cache) and makes the handle its internal form. The handle
// stays valid while the value keeps that form or the cache keeps it. Null on
// error, message in interp (if any).
extern "C" Mox_RegExp Mox_GetRegExpFromObj(Mox_Interp *interp, Mox_Obj *patternObj, int flags)
{
    if (patternObj->type == &moxRegexpType) {
        RegexpHandle *handle = static_cast<RegexpHandle *>(patternObj->internalRep.asTwoPointers.first);
        if (handle->flags == flags) return AsRegExp(handle);
    }
    int length;
    const char *pattern = Mox_GetStringFromObj(patternObj, &length);
    RegexpHandle *handle = CompileRegexp(interp, pattern, length, flags);
    if (handle == nullptr) return nullptr;
    handle->refCount++;  // the value's reference, taken before the old form goes
    MoxFreeIntRep(patternObj);
    patternObj->internalRep.asTwoPointers.first = handle;
    patternObj->internalRep.asTwoPointers.second = nullptr;
    patternObj->type = &moxRegexpType;
    return AsRegExp(handle);
}

namespace {

int Execute(Mox_Interp *interp, RegexpHandle *handle, const Mox_UniChar *text, size_t numChars, size_t numRanges,
        int flags)
{
    MatchDetails *details = (handle->flags & MOX_REG_CANMATCH) ? &handle->details : nullptr;
    int status = MoxReExec(&handle->re, text, numChars, details, numRanges, handle->matches, flags);
    if (status == MOX_REG_OKAY) return 1;
    if (status == MOX_REG_NOMATCH) return 0;
    if (interp != nullptr) MoxRegError(interp, "error while matching regular expression: ", status);
    return -1;
}

bool CanUseGlob(const RegexpHandle *handle, int offset, int nmatches, int flags)
{
    constexpr int allowed = MOX_REG_EXTENDED | MOX_REG_ADVF | MOX_REG_NOCASE | MOX_REG_NOSUB;
    return offset == 0 && nmatches == 0 && flags == 0 && (handle->flags & ~allowed) == 0 &&
            handle->globPattern != nullptr;
}

}  // namespace

// 1 match, 0 none, -1 error (message in interp, if any). Ranges are relative
// to offset; nmatches outside 0..nsub+1 asks for all of them.
extern "C" int Mox_RegExpExecObj(Mox_Interp *interp, Mox_RegExp regexp, Mox_Obj *textObj, int offset, int nmatches,
        int flags)
{
    RegexpHandle *handle = HandleOf(regexp);
    // Reading a "regexp" value as text would free its compiled form, perhaps
    // this very handle: read a duplicate instead.
    Mox_Obj *subjectObj = textObj;
    if (textObj->type == &moxRegexpType) {
        subjectObj = Mox_DuplicateObj(textObj);
        Mox_IncrRefCount(subjectObj);
    }
    int result;
    if (CanUseGlob(handle, offset, nmatches, flags)) {
        int nocase = (handle->flags & MOX_REG_NOCASE) ? MOX_MATCH_NOCASE : 0;
        result = MoxStringMatchObj(subjectObj, handle->globPattern, nocase);
    } else {
        int numChars;
        const Mox_UniChar *text = Mox_GetUnicodeFromObj(subjectObj, &numChars);
        if (offset < 0) offset = 0;
        if (offset > numChars) offset = numChars;
        handle->text = nullptr;
        handle->textObj = textObj;
        handle->offset = offset;
        size_t numRanges = handle->re.nsub + 1;
        if (nmatches >= 0 && static_cast<size_t>(nmatches) <= numRanges) numRanges = static_cast<size_t>(nmatches);
        for (size_t i = 0; i <= handle->re.nsub; i++) handle->matches[i] = {-1, -1};
        // Word and line anchors at the offset see the character before it.
        int eflags = offset > 0 && (flags & MOX_REG_NOTBOL) ? flags | MOX_REG_TEXT_BEFORE : flags;
        result = Execute(interp, handle, text + offset, static_cast<size_t>(numChars - offset), numRanges, eflags);
    }
    if (subjectObj != textObj) Mox_DecrRefCount(subjectObj);
    return result;
}

extern "C" int Mox_RegExpExec(Mox_Interp *interp, Mox_RegExp regexp, const char *text, const char *start)
{
    RegexpHandle *handle = HandleOf(regexp);
    int flags = text > start ? MOX_REG_NOTBOL : 0;
    Mox_DString wide;
    Mox_DStringInit(&wide);
    const Mox_UniChar *units = reinterpret_cast<const Mox_UniChar *>(Mox_UtfToUniCharDString(text, -1, &wide));
    size_t numChars = static_cast<size_t>(wide.length) / sizeof(Mox_UniChar);
    handle->text = text;
    handle->textObj = nullptr;
    handle->offset = 0;
    int result = Execute(interp, handle, units, numChars, handle->re.nsub + 1, flags);
    Mox_DStringFree(&wide);
    return result;
}

extern "C" int Mox_RegExpMatch(Mox_Interp *interp, const char *text, const char *pattern)
{
    Mox_RegExp regexp = Mox_RegExpCompile(interp, pattern);
    if (regexp == nullptr) return -1;
    return Mox_RegExpExec(interp, regexp, text, text);
}

extern "C" int Mox_RegExpMatchObj(Mox_Interp *interp, Mox_Obj *textObj, Mox_Obj *patternObj)
{
    Mox_RegExp regexp = Mox_GetRegExpFromObj(interp, patternObj, MOX_REG_ADVANCED | MOX_REG_NOSUB);
    if (regexp == nullptr) return -1;
    return Mox_RegExpExecObj(interp, regexp, textObj, 0, 0, 0);
}

extern "C" void Mox_RegExpRange(Mox_RegExp regexp, int index, const char **startPtr, const char **endPtr)
{
    RegexpHandle *handle = HandleOf(regexp);
    *startPtr = nullptr;
    *endPtr = nullptr;
    if (index < 0 || static_cast<size_t>(index) > handle->re.nsub || handle->matches[index].start < 0) return;
    const char *text = MatchedText(handle);
    if (text == nullptr) return;
    *startPtr = Mox_UtfAtIndex(text, static_cast<int>(handle->matches[index].start));
    *endPtr = Mox_UtfAtIndex(text, static_cast<int>(handle->matches[index].end));
}

extern "C" void Mox_RegExpGetInfo(Mox_RegExp regexp, Mox_RegExpInfo *infoPtr)
{
    RegexpHandle *handle = HandleOf(regexp);
    static_assert(sizeof(Mox_RegExpIndices) == sizeof(MatchRange), "match ranges are handed out as they are");
    infoPtr->nsubs = static_cast<int>(handle->re.nsub);
    infoPtr->matches = reinterpret_cast<Mox_RegExpIndices *>(handle->matches);
    infoPtr->extendStart = handle->details.extend.start;
    infoPtr->reserved = 0;
}
