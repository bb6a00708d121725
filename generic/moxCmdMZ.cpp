// moxCmdMZ.cpp: built-in commands from "regexp" to "z".
//
// Commands here only parse their words and call the subsystems that do the
// work; the regular-expression engine is in moxReg*.cpp.
#include "moxInt.h"

namespace {

// ---- regexp and regsub -----------------------------------------------------------

struct MatchOptions {
    int cflags;
    bool all;
    bool about;
    bool indices;
    bool inlineResult;
    Mox_Obj *startObj;
    int firstArg;  // index of the first word after the options
};

// The options both commands share; null table entries are not offered.
enum MatchOption { OPT_ALL, OPT_ABOUT, OPT_INDICES, OPT_INLINE, OPT_EXPANDED, OPT_LINE, OPT_LINESTOP,
    OPT_LINEANCHOR, OPT_NOCASE, OPT_START, OPT_LAST };

constexpr const char *kRegexpOptions[] = {"-all", "-about", "-indices", "-inline", "-expanded", "-line",
        "-linestop", "-lineanchor", "-nocase", "-start", "--", nullptr};
constexpr MatchOption kRegexpCodes[] = {OPT_ALL, OPT_ABOUT, OPT_INDICES, OPT_INLINE, OPT_EXPANDED, OPT_LINE,
        OPT_LINESTOP, OPT_LINEANCHOR, OPT_NOCASE, OPT_START, OPT_LAST};
constexpr const char *kRegsubOptions[] = {"-all", "-nocase", "-expanded", "-line", "-linestop", "-lineanchor",
        "-start", "--", nullptr};
constexpr MatchOption kRegsubCodes[] = {OPT_ALL, OPT_NOCASE, OPT_EXPANDED, OPT_LINE, OPT_LINESTOP, OPT_LINEANCHOR,
        OPT_START, OPT_LAST};

// Reads the options; minArgs words must remain after them. Returns MOX_OK,
// or MOX_ERROR with the message set (usage when too few words remain).
int ParseMatchOptions(Mox_Interp *interp, int objc, Mox_Obj *const objv[], const char *const *table,
        const MatchOption *codes, int minArgs, const char *usage, MatchOptions *options)
{
    memset(options, 0, sizeof(*options));
    options->cflags = MOX_REG_ADVANCED;
    int i = 1;
    for (; i < objc; i++) {
        const char *word = Mox_GetString(objv[i]);
        if (word[0] != '-') break;
        int index;
        if (Mox_GetIndexFromObj(interp, objv[i], table, "option", MOX_EXACT, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        MatchOption option = codes[index];
        if (option == OPT_LAST) {
            i++;
            break;
        }
        switch (option) {
        case OPT_ALL: options->all = true; break;
        case OPT_ABOUT: options->about = true; break;
        case OPT_INDICES: options->indices = true; break;
        case OPT_INLINE: options->inlineResult = true; break;
        case OPT_EXPANDED: options->cflags |= MOX_REG_EXPANDED; break;
        case OPT_LINE: options->cflags |= MOX_REG_NEWLINE; break;
        case OPT_LINESTOP: options->cflags |= MOX_REG_NLSTOP; break;
        case OPT_LINEANCHOR: options->cflags |= MOX_REG_NLANCH; break;
        case OPT_NOCASE: options->cflags |= MOX_REG_NOCASE; break;
        case OPT_START:
            if (++i >= objc) goto wrongArgs;
            options->startObj = objv[i];
            break;
        case OPT_LAST: break;
        }
    }
    if (objc - i < minArgs) goto wrongArgs;
    options->firstArg = i;
    return MOX_OK;
wrongArgs:
    Mox_WrongNumArgs(interp, 1, objv, usage);
    return MOX_ERROR;
}

// The character offset -start names (end-relative allowed, clamped to the text).
int GetStartOffset(Mox_Interp *interp, const MatchOptions *options, int numChars, int *offsetPtr)
{
    *offsetPtr = 0;
    if (options->startObj == nullptr) return MOX_OK;
    int offset;
    if (MoxGetIntForIndex(interp, options->startObj, numChars - 1, &offset) != MOX_OK) return MOX_ERROR;
    *offsetPtr = offset < 0 ? 0 : offset > numChars ? numChars : offset;
    return MOX_OK;
}

// The value one range gives: its text, or "start end" with -indices (end
// inclusive, "-1 -1" when the subexpression took no part).
Mox_Obj *RangeValue(Mox_Obj *textObj, long start, long end, int offset, bool indices)
{
    if (indices) {
        Mox_Obj *pair[2];
        if (start < 0) {
            pair[0] = Mox_NewIntObj(-1);
            pair[1] = Mox_NewIntObj(-1);
        } else {
            pair[0] = Mox_NewIntObj(static_cast<int>(start + offset));
            pair[1] = Mox_NewIntObj(static_cast<int>(end + offset - 1));
        }
        return Mox_NewListObj(2, pair);
    }
    if (start < 0) return Mox_NewObj();
    return Mox_GetRange(textObj, static_cast<int>(start + offset), static_cast<int>(end + offset - 1));
}

// Stores the ranges of the last match in the match variables (or, with
// -inline, appends them to listObj). Null listObj: variables.
int StoreMatch(Mox_Interp *interp, Mox_RegExp regexp, Mox_Obj *textObj, int offset, const MatchOptions *options,
        int objc, Mox_Obj *const objv[], Mox_Obj *listObj)
{
    Mox_RegExpInfo info;
    Mox_RegExpGetInfo(regexp, &info);
    int numVars = listObj != nullptr ? info.nsubs + 1 : objc - options->firstArg - 2;
    for (int i = 0; i < numVars; i++) {
        long start = -1, end = -1;
        if (i <= info.nsubs) MoxRegExpRangeUniChar(regexp, i, &start, &end);
        Mox_Obj *valueObj = RangeValue(textObj, start, end, offset, options->indices);
        if (listObj != nullptr) {
            if (Mox_ListObjAppendElement(interp, listObj, valueObj) != MOX_OK) return MOX_ERROR;
            continue;
        }
        if (Mox_ObjSetVar2(interp, objv[options->firstArg + 2 + i], nullptr, valueObj, MOX_LEAVE_ERR_MSG) ==
                nullptr) {
            return MOX_ERROR;
        }
    }
    return MOX_OK;
}

// Empty match variables for a failed single match.
int ClearMatchVars(Mox_Interp *interp, const MatchOptions *options, int objc, Mox_Obj *const objv[])
{
    for (int i = options->firstArg + 2; i < objc; i++) {
        Mox_Obj *valueObj = options->indices ? RangeValue(nullptr, -1, -1, 0, true) : Mox_NewObj();
        if (Mox_ObjSetVar2(interp, objv[i], nullptr, valueObj, MOX_LEAVE_ERR_MSG) == nullptr) return MOX_ERROR;
    }
    return MOX_OK;
}

constexpr const char *kRegexpUsage = "?-option ...? exp string ?matchVar? ?subMatchVar ...?";

int RegexpMatchLoop(Mox_Interp *interp, Mox_RegExp regexp, Mox_Obj *textObj, const MatchOptions *options, int objc,
        Mox_Obj *const objv[])
{
    int numChars = Mox_GetCharLength(textObj);
    int offset;
    if (GetStartOffset(interp, options, numChars, &offset) != MOX_OK) return MOX_ERROR;
    bool hasVars = objc > options->firstArg + 2;
    Mox_Obj *listObj = options->inlineResult ? Mox_NewObj() : nullptr;
    int numMatches = 0;
    while (true) {
        int eflags = offset > 0 ? MOX_REG_NOTBOL : 0;
        int wanted = (hasVars || options->inlineResult) ? -1 : (options->all ? 1 : 0);
        int found = Mox_RegExpExecObj(interp, regexp, textObj, offset, wanted, eflags);
        if (found < 0) goto error;
        if (found == 0) {
            if (numMatches == 0 && !options->inlineResult && ClearMatchVars(interp, options, objc, objv) != MOX_OK) {
                goto error;
            }
            break;
        }
        numMatches++;
        if ((hasVars || listObj != nullptr) && StoreMatch(interp, regexp, textObj, offset, options, objc, objv,
                listObj) != MOX_OK) {
            goto error;
        }
        if (!options->all) break;
        long start, end;
        MoxRegExpRangeUniChar(regexp, 0, &start, &end);
        // An empty match would be found again at the same place: step over one character.
        offset += static_cast<int>(start == end ? end + 1 : end);
        if (offset > numChars) break;
    }
    Mox_SetObjResult(interp, listObj != nullptr ? listObj : Mox_NewIntObj(numMatches > 0 && !options->all ? 1
                                                                                                          : numMatches));
    return MOX_OK;
error:
    if (listObj != nullptr) {
        Mox_IncrRefCount(listObj);
        Mox_DecrRefCount(listObj);
    }
    return MOX_ERROR;
}

// ---- regsub substitution text ------------------------------------------------------

// Appends subSpec with "&" and "\0".."\9" replaced by the ranges of the match.
void AppendSubstitution(Mox_Obj *resultObj, const Mox_UniChar *text, const Mox_UniChar *spec, int specLength,
        Mox_RegExp regexp, int offset)
{
    Mox_RegExpInfo info;
    Mox_RegExpGetInfo(regexp, &info);
    int literalStart = 0;
    for (int i = 0; i < specLength; i++) {
        int index = -1;
        int skip = 0;
        if (spec[i] == '&') {
            index = 0;
        } else if (spec[i] == '\\' && i + 1 < specLength) {
            Mox_UniChar next = spec[i + 1];
            if (next >= '0' && next <= '9') {
                index = next - '0';
                skip = 1;
            } else if (next == '\\' || next == '&') {
                Mox_AppendUnicodeToObj(resultObj, spec + literalStart, i - literalStart);
                Mox_AppendUnicodeToObj(resultObj, &next, 1);
                literalStart = i + 2;
                i++;
                continue;
            }
        }
        if (index < 0) continue;
        Mox_AppendUnicodeToObj(resultObj, spec + literalStart, i - literalStart);
        literalStart = i + 1 + skip;
        i += skip;
        if (index > info.nsubs) continue;
        long start, end;
        MoxRegExpRangeUniChar(regexp, index, &start, &end);
        if (start >= 0) Mox_AppendUnicodeToObj(resultObj, text + offset + start, static_cast<int>(end - start));
    }
    Mox_AppendUnicodeToObj(resultObj, spec + literalStart, specLength - literalStart);
}

constexpr const char *kRegsubUsage = "?-option ...? exp string subSpec ?varName?";

}  // namespace

int MoxRegexpObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    MatchOptions options;
    // -about needs only the expression; everything else also the string.
    bool aboutOnly = false;
    for (int i = 1; i < objc; i++) {
        const char *word = Mox_GetString(objv[i]);
        if (word[0] != '-' || strcmp(word, "--") == 0) break;
        if (strcmp(word, "-about") == 0) aboutOnly = true;
    }
    if (ParseMatchOptions(interp, objc, objv, kRegexpOptions, kRegexpCodes, aboutOnly ? 1 : 2, kRegexpUsage,
                &options) != MOX_OK) {
        return MOX_ERROR;
    }
    if (options.inlineResult && objc > options.firstArg + 2) {
        Mox_SetObjResult(interp, Mox_NewStringObj("regexp match variables not allowed when using -inline", -1));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "REGEXP", "MIX_VAR_INLINE", nullptr);
        return MOX_ERROR;
    }
    Mox_RegExp regexp = Mox_GetRegExpFromObj(interp, objv[options.firstArg], options.cflags);
    if (regexp == nullptr) return MOX_ERROR;
    if (options.about) return MoxRegAbout(interp, regexp);
    // Reading a "regexp" value as text would free its compiled form, which may
    // be the one in use: read a duplicate.
    Mox_Obj *textObj = objv[options.firstArg + 1];
    if (textObj->type == &moxRegexpType) textObj = Mox_DuplicateObj(textObj);
    Mox_IncrRefCount(textObj);
    int code = RegexpMatchLoop(interp, regexp, textObj, &options, objc, objv);
    Mox_DecrRefCount(textObj);
    return code;
}

int MoxRegsubObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    MatchOptions options;
    if (ParseMatchOptions(interp, objc, objv, kRegsubOptions, kRegsubCodes, 3, kRegsubUsage, &options) != MOX_OK) {
        return MOX_ERROR;
    }
    if (objc - options.firstArg > 4) {
        Mox_WrongNumArgs(interp, 1, objv, kRegsubUsage);
        return MOX_ERROR;
    }
    Mox_RegExp regexp = Mox_GetRegExpFromObj(interp, objv[options.firstArg], options.cflags);
    if (regexp == nullptr) return MOX_ERROR;
    Mox_Obj *textObj = Mox_DuplicateObj(objv[options.firstArg + 1]);  // never the pattern's own value
    Mox_Obj *specObj = Mox_DuplicateObj(objv[options.firstArg + 2]);
    Mox_IncrRefCount(textObj);
    Mox_IncrRefCount(specObj);
    int numChars;
    const Mox_UniChar *text = Mox_GetUnicodeFromObj(textObj, &numChars);
    int specLength;
    const Mox_UniChar *spec = Mox_GetUnicodeFromObj(specObj, &specLength);
    int code = MOX_ERROR;
    Mox_Obj *resultObj = Mox_NewObj();
    Mox_IncrRefCount(resultObj);
    int offset, copied = 0, numMatches = 0;
    if (GetStartOffset(interp, &options, numChars, &offset) != MOX_OK) goto done;
    while (offset <= numChars) {
        int found = Mox_RegExpExecObj(interp, regexp, textObj, offset, 10, offset > 0 ? MOX_REG_NOTBOL : 0);
        if (found < 0) goto done;
        if (found == 0) break;
        text = Mox_GetUnicodeFromObj(textObj, &numChars);
        long start, end;
        MoxRegExpRangeUniChar(regexp, 0, &start, &end);
        int matchStart = offset + static_cast<int>(start), matchEnd = offset + static_cast<int>(end);
        Mox_AppendUnicodeToObj(resultObj, text + copied, matchStart - copied);
        AppendSubstitution(resultObj, text, spec, specLength, regexp, offset);
        copied = matchEnd;
        numMatches++;
        if (!options.all) break;
        offset = matchEnd;
        if (matchStart == matchEnd) {  // an empty match: keep one character and move on
            if (matchEnd < numChars) Mox_AppendUnicodeToObj(resultObj, text + matchEnd, 1);
            copied = matchEnd + 1;
            offset = matchEnd + 1;
        }
    }
    text = Mox_GetUnicodeFromObj(textObj, &numChars);
    if (copied < numChars) Mox_AppendUnicodeToObj(resultObj, text + copied, numChars - copied);
    if (objc - options.firstArg == 4) {
        if (Mox_ObjSetVar2(interp, objv[options.firstArg + 3], nullptr, resultObj, MOX_LEAVE_ERR_MSG) == nullptr) {
            goto done;
        }
        Mox_SetObjResult(interp, Mox_NewIntObj(numMatches));
    } else {
        Mox_SetObjResult(interp, resultObj);
    }
    code = MOX_OK;
done:
    Mox_DecrRefCount(resultObj);
    Mox_DecrRefCount(textObj);
    Mox_DecrRefCount(specObj);
    return code;
}
