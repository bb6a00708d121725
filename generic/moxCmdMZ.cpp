// moxCmdMZ.cpp: built-in commands from "regexp" to "z": regexp, regsub,
// source, split, the string ensemble's subcommands, switch and while.
//
// Commands here parse their words and call the subsystems that do the work;
// the regular-expression engine is in moxReg*.cpp, file reading in the file
// layer. String positions are characters, read through the value's 16-bit
// character array; switch and while are non-recursive like the loops of
// moxCmdAH.cpp.
#include "moxInt.h"

#include <cctype>

namespace {

// ---- regexp and regsub -----------------------------------------------------------

struct MatchOptions {
    // Compile flags for Mox_GetRegExpFromObj. ParseMatchOptions starts them at MOX_REG_ADVANCED,
    // and each syntax option such as -nocase or -line ORs its own bit in, so the options combine
    // in any order.
    int cflags;
    bool all;
    // Can be set by regexp only, since the regsub table has no "-about". It makes the command
    // describe the expression and return before a string word is looked at.
    bool about;
    bool indices;
    // The matches become the command's result as one flat list. MoxRegexpObjCmd refuses this
    // together with match variables, so the match loop fills either a list or variables, not both.
    bool inlineResult;
    // The word after -start, borrowed from objv, or null when the option was not given. It is kept
    // unread because an end-relative offset can only be resolved once the length of the text is
    // known; GetStartOffset does that.
    Mox_Obj *startObj;
    int firstArg;  // index of the first word after the options
};

// The options both commands share; null table entries are not offered.
enum MatchOption { OPT_ALL, OPT_ABOUT, OPT_INDICES, OPT_INLINE, OPT_EXPANDED, OPT_LINE, OPT_LINESTOP,
    OPT_LINEANCHOR, OPT_NOCASE, OPT_START, OPT_LAST };

// Runs in step with kRegexpCodes: the index found for a word here selects the code at the same
// place there. An option added, removed or moved in one table must be changed in the other as
// well.
constexpr const char *kRegexpOptions[] = {"-all", "-about", "-indices", "-inline", "-expanded", "-line",
        "-linestop", "-lineanchor", "-nocase", "-start", "--", nullptr};
constexpr MatchOption kRegexpCodes[] = {OPT_ALL, OPT_ABOUT, OPT_INDICES, OPT_INLINE, OPT_EXPANDED, OPT_LINE,
        OPT_LINESTOP, OPT_LINEANCHOR, OPT_NOCASE, OPT_START, OPT_LAST};
// regsub offers fewer options and lists them in another order, so it needs its own code table. For
// example, "-nocase" has index 1 here and index 8 in the regexp table, yet both lead to
// OPT_NOCASE.
constexpr const char *kRegsubOptions[] = {"-all", "-nocase", "-expanded", "-line", "-linestop", "-lineanchor",
        "-start", "--", nullptr};
constexpr MatchOption kRegsubCodes[] = {OPT_ALL, OPT_NOCASE, OPT_EXPANDED, OPT_LINE, OPT_LINESTOP, OPT_LINEANCHOR,
        OPT_START, OPT_LAST};

// Reads the options; minArgs words must remain after them. Returns MOX_OK,
// or MOX_ERROR with the message set (usage when too few words remain).
int ParseMatchOptions(Mox_Interp *interp, int objc, Mox_Obj *const objv[], const char *const *table,
        const MatchOption *codes, int minArgs, const char *usage, MatchOptions *options)
{
    // Clears all the flags and leaves startObj null, which GetStartOffset takes as "begin at 0".
    memset(options, 0, sizeof(*options));
    options->cflags = MOX_REG_ADVANCED;
    int i = 1;
    // Option reading stops at the first word that does not begin with "-", and that word is then
    // the expression. An expression that itself begins with "-" is taken for an option unless "--"
    // comes before it.
    for (; i < objc; i++) {
        const char *word = Mox_GetString(objv[i]);
        if (word[0] != '-') break;
        int index;
        if (Mox_GetIndexFromObj(interp, objv[i], table, "option", MOX_EXACT, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        // From here on the index is of no use, as it depends on the table; the code means the same
        // for both commands.
        MatchOption option = codes[index];
        // The "--" word is stepped over, so that firstArg points at the expression even when that
        // begins with a dash.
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
            // -start uses up the next word as well. Without the bound, a command ending in
            // "-start" would read past the last word.
            if (++i >= objc) goto wrongArgs;
            options->startObj = objv[i];
            break;
        case OPT_LAST: break;
        }
    }
    // Counts the words left from the expression on. In `regexp -all a` objc is 3 and i is 2, so
    // one word is left where two are needed, and the usage message is given.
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
    // No -start option: the offset stays at the 0 already stored.
    if (options->startObj == nullptr) return MOX_OK;
    int offset;
    // The last character's index is passed as the meaning of "end". For a text of 5 characters
    // "end" gives 4, while 9 is clamped to 5 and -2 to 0. The clamp allows numChars itself, one
    // past the last character, where an empty match is still possible.
    if (MoxGetIntForIndex(interp, options->startObj, numChars - 1, &offset) != MOX_OK) return MOX_ERROR;
    *offsetPtr = offset < 0 ? 0 : offset > numChars ? numChars : offset;
    return MOX_OK;
}

// The value one range gives: its text, or "start end" with -indices (end
// inclusive, "-1 -1" when the subexpression took no part).
Mox_Obj *RangeValue(Mox_Obj *textObj, long start, long end, int offset, bool indices)
{
    // The range is relative to where the search began and its end is exclusive, so the offset is
    // added back and 1 taken from the end. With offset 3, a range 1 to 3 gives "4 5". An empty
    // match at character 2 gives "2 1", an end before its start, which differs from the "-1 -1" of
    // a group that took no part.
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
    // As text, a group that took no part gives an empty value, the same as a group that matched
    // nothing; only -indices tells the two apart.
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
    // A list gets one element for the whole match and one for each group. With variables the
    // caller decides the count: the words after the expression and the string, which may be fewer
    // or more than the groups.
    int numVars = listObj != nullptr ? info.nsubs + 1 : objc - options->firstArg - 2;
    for (int i = 0; i < numVars; i++) {
        long start = -1, end = -1;
        // A variable beyond the last group keeps the -1 range and so gets an empty value, or "-1
        // -1" with -indices. The engine is not asked about a group the expression does not have.
        if (i <= info.nsubs) MoxRegExpRangeUniChar(regexp, i, &start, &end);
        Mox_Obj *valueObj = RangeValue(textObj, start, end, offset, options->indices);
        if (listObj != nullptr) {
            if (Mox_ListObjAppendElement(interp, listObj, valueObj) != MOX_OK) return MOX_ERROR;
            continue;
        }
        // Setting a variable can fail, and the message is then left in the interpreter. Variables
        // set before the failing one keep their new values.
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
    // Match variables begin two words after firstArg, past the expression and the string. Without
    // such words the loop does nothing, so the caller need not check for them.
    for (int i = options->firstArg + 2; i < objc; i++) {
        // A negative start makes RangeValue build "-1 -1" without touching the text, which is why
        // a null text value can be passed.
        Mox_Obj *valueObj = options->indices ? RangeValue(nullptr, -1, -1, 0, true) : Mox_NewObj();
        if (Mox_ObjSetVar2(interp, objv[i], nullptr, valueObj, MOX_LEAVE_ERR_MSG) == nullptr) return MOX_ERROR;
    }
    return MOX_OK;
}

constexpr const char *kRegexpUsage = "?-option ...? exp string ?matchVar? ?subMatchVar ...?";

// Runs the expression over the text once, or with -all again from the end of each match, and sets
// the command's result: the list with -inline, else the number of matches. The caller must hold a
// reference to textObj and pass one whose conversion to characters cannot free the compiled
// expression. With -all each match overwrites the variables, so they end up holding the last one.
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
        // A search that starts inside the text must not take its starting point for the beginning
        // of the string. Without this flag `regexp -all ^a aaa` would match again at offsets 1 and
        // 2; with it only the match at 0 counts.
        int eflags = offset > 0 ? MOX_REG_NOTBOL : 0;
        // How many ranges the engine has to record: -1 for the whole set when variables or the
        // list need them, 1 with a bare -all, which reads range 0 to move forward, and 0 when only
        // the yes or no answer is wanted.
        int wanted = (hasVars || options->inlineResult) ? -1 : (options->all ? 1 : 0);
        int found = Mox_RegExpExecObj(interp, regexp, textObj, offset, wanted, eflags);
        if (found < 0) goto error;
        // No further match. The variables are emptied only if nothing matched at all; after an
        // earlier match with -all they must keep what that match stored. With -inline the list is
        // simply left as it is, empty when nothing was found.
        if (found == 0) {
            if (numMatches == 0 && !options->inlineResult && ClearMatchVars(interp, options, objc, objv) != MOX_OK) {
                goto error;
            }
            break;
        }
        numMatches++;
        // A plain test or a bare count skips this step, as the ranges StoreMatch reads were not
        // all asked for.
        if ((hasVars || listObj != nullptr) && StoreMatch(interp, regexp, textObj, offset, options, objc, objv,
                listObj) != MOX_OK) {
            goto error;
        }
        if (!options->all) break;
        long start, end;
        // Range 0, the whole match, is relative to the current offset, so it is added to the
        // offset below and not assigned. With offset 4 and a match from 1 to 3, the next search
        // starts at 7. An empty match at the offset itself moves it from 4 to 5.
        MoxRegExpRangeUniChar(regexp, 0, &start, &end);
        // An empty match would be found again at the same place: step over one character.
        offset += static_cast<int>(start == end ? end + 1 : end);
        // An offset equal to numChars is still searched, as an empty match may lie at the end of
        // the text. Past that there is no position left.
        if (offset > numChars) break;
    }
    // Without -all the loop stops after its first match, so the number is 0 or 1 and serves as a
    // truth value.
    Mox_SetObjResult(interp, listObj != nullptr ? listObj : Mox_NewIntObj(numMatches > 0 && !options->all ? 1
                                                                                                          : numMatches));
    return MOX_OK;
error:
    // The list still has no owner on this path. Taking a reference and dropping it again brings
    // the count to zero and frees it.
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
    // Start of the run of plain characters not yet copied. Plain text is appended in one piece
    // when a replacement is met, or at the end, and not character by character.
    int literalStart = 0;
    for (int i = 0; i < specLength; i++) {
        int index = -1;
        int skip = 0;
        // For a spec of `a\1&` the steps are: at the backslash "a" is appended, then group 1, and
        // literalStart moves to 3; at "&" an empty run is appended, then the whole match.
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
        // An ordinary character, or a backslash before some other character; both stay in the
        // pending run, so `\n` is copied as two characters.
        if (index < 0) continue;
        Mox_AppendUnicodeToObj(resultObj, spec + literalStart, i - literalStart);
        // The run restarts after the reference, one character on for "&" and two for a backslash
        // with a digit. The loop index moves by the same extra step, or the digit would be looked
        // at again.
        literalStart = i + 1 + skip;
        i += skip;
        // A reference to a group the expression does not have is dropped from the output and adds
        // nothing; the engine is not asked for its range.
        if (index > info.nsubs) continue;
        long start, end;
        MoxRegExpRangeUniChar(regexp, index, &start, &end);
        // A group that took no part has a negative start and adds nothing. The others are relative
        // to the offset of this search, so the offset is added to find them in the whole text.
        if (start >= 0) Mox_AppendUnicodeToObj(resultObj, text + offset + start, static_cast<int>(end - start));
    }
    // The characters after the last reference, or the whole spec when it has none.
    Mox_AppendUnicodeToObj(resultObj, spec + literalStart, specLength - literalStart);
}

constexpr const char *kRegsubUsage = "?-option ...? exp string subSpec ?varName?";

}  // namespace

// Works in three steps: options, compiled expression, match loop. With -about it ends after the
// second. The expression is compiled before the string is touched, so a malformed expression is
// reported whatever the string is.
int MoxRegexpObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    MatchOptions options;
    // -about needs only the expression; everything else also the string.
    bool aboutOnly = false;
    // This look ahead is needed because ParseMatchOptions must be told in advance how many words
    // have to remain. It ends at "--" or at the first word without a dash, so an expression
    // spelled "-about" after "--" is not counted as the option.
    for (int i = 1; i < objc; i++) {
        const char *word = Mox_GetString(objv[i]);
        if (word[0] != '-' || strcmp(word, "--") == 0) break;
        if (strcmp(word, "-about") == 0) aboutOnly = true;
    }
    if (ParseMatchOptions(interp, objc, objv, kRegexpOptions, kRegexpCodes, aboutOnly ? 1 : 2, kRegexpUsage,
                &options) != MOX_OK) {
        return MOX_ERROR;
    }
    // Words after the string are match variables, and with -inline there would be nothing to put
    // in them.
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
    // Keeps the text alive while match variables are set. One of them may hold the very value
    // being searched, and the duplicate made above has no other owner.
    Mox_IncrRefCount(textObj);
    int code = RegexpMatchLoop(interp, regexp, textObj, &options, objc, objv);
    Mox_DecrRefCount(textObj);
    return code;
}

// Builds the new text from left to right: the part before each match, then the substitution, then
// the rest after the last match. `copied` marks how much of the source is already in the result
// and `offset` where the next search starts. The text before -start is carried over unchanged,
// because `copied` begins at 0 and not at the offset.
int MoxRegsubObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    MatchOptions options;
    if (ParseMatchOptions(interp, objc, objv, kRegsubOptions, kRegsubCodes, 3, kRegsubUsage, &options) != MOX_OK) {
        return MOX_ERROR;
    }
    // At most four words may follow the options: expression, string, substitution and variable
    // name. The parser checked the lower bound of three.
    if (objc - options.firstArg > 4) {
        Mox_WrongNumArgs(interp, 1, objv, kRegsubUsage);
        return MOX_ERROR;
    }
    Mox_RegExp regexp = Mox_GetRegExpFromObj(interp, objv[options.firstArg], options.cflags);
    if (regexp == nullptr) return MOX_ERROR;
    Mox_Obj *textObj = Mox_DuplicateObj(objv[options.firstArg + 1]);  // never the pattern's own value
    // The spec is duplicated like the text: if it were the same value as the expression,
    // converting it to characters could free the compiled form in use. `spec` stays valid as long
    // as this duplicate is left alone.
    Mox_Obj *specObj = Mox_DuplicateObj(objv[options.firstArg + 2]);
    Mox_IncrRefCount(textObj);
    Mox_IncrRefCount(specObj);
    int numChars;
    const Mox_UniChar *text = Mox_GetUnicodeFromObj(textObj, &numChars);
    int specLength;
    const Mox_UniChar *spec = Mox_GetUnicodeFromObj(specObj, &specLength);
    int code = MOX_ERROR;
    Mox_Obj *resultObj = Mox_NewObj();
    // The result is held from the start, so that each way out through `done` can drop the same
    // three references.
    Mox_IncrRefCount(resultObj);
    int offset, copied = 0, numMatches = 0;
    if (GetStartOffset(interp, &options, numChars, &offset) != MOX_OK) goto done;
    while (offset <= numChars) {
        // Ten ranges are the most a substitution can name: the whole match and groups 1 to 9.
        int found = Mox_RegExpExecObj(interp, regexp, textObj, offset, 10, offset > 0 ? MOX_REG_NOTBOL : 0);
        if (found < 0) goto done;
        if (found == 0) break;
        // The character array is fetched again after the engine has had the value, so that `text`
        // does not rest on a pointer from before the call.
        text = Mox_GetUnicodeFromObj(textObj, &numChars);
        long start, end;
        MoxRegExpRangeUniChar(regexp, 0, &start, &end);
        int matchStart = offset + static_cast<int>(start), matchEnd = offset + static_cast<int>(end);
        // Everything between the previous match and this one. On the first round it begins at
        // character 0, even if the search began later.
        Mox_AppendUnicodeToObj(resultObj, text + copied, matchStart - copied);
        AppendSubstitution(resultObj, text, spec, specLength, regexp, offset);
        copied = matchEnd;
        numMatches++;
        // A single substitution ends before the step for empty matches, so `copied` is the end of
        // the match and the rest of the text follows after the loop.
        if (!options.all) break;
        offset = matchEnd;
        if (matchStart == matchEnd) {  // an empty match: keep one character and move on
            // For an empty match at 0 in "ab", the substitution is followed by "a", and the search
            // goes on at 1. At the end of the text there is no character to keep, but `offset`
            // still moves past numChars, which ends the loop.
            if (matchEnd < numChars) Mox_AppendUnicodeToObj(resultObj, text + matchEnd, 1);
            copied = matchEnd + 1;
            offset = matchEnd + 1;
        }
    }
    text = Mox_GetUnicodeFromObj(textObj, &numChars);
    // After an empty match at the end `copied` is numChars + 1, so the length would be negative;
    // the test keeps that case out. When nothing matched, `copied` is 0 and the whole text is
    // returned unchanged.
    if (copied < numChars) Mox_AppendUnicodeToObj(resultObj, text + copied, numChars - copied);
    // With a variable name the new text goes there, even if nothing matched, and the command
    // returns the count. Without one the text itself is the result.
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

// ---- split ----------------------------------------------------------------------------------

// split string ?splitChars?: cuts at every separator character; adjacent
// separators give empty elements, an empty set gives one element per
// character (equal characters share one value).
int MoxSplitObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2 && objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "string ?splitChars?");
        return MOX_ERROR;
    }
    // 4 is the byte length of the default set below, used when no set is given;
    // Mox_GetStringFromObj overwrites it otherwise.
    int numBytes, splitBytes = 4;
    const char *text = Mox_GetStringFromObj(objv[1], &numBytes);
    const char *splitChars = objc == 3 ? Mox_GetStringFromObj(objv[2], &splitBytes) : " \n\t\r";
    Mox_Obj *listObj = Mox_NewListObj(0, nullptr);
    const char *end = text + numBytes;
    // An empty string gives an empty list. Without this exit the final append below would give a
    // list of one empty element.
    if (numBytes == 0) {
        Mox_SetObjResult(interp, listObj);
        return MOX_OK;
    }
    if (splitBytes == 0) {
        // Maps a character code to the value made for it. For "abca" the list has four elements,
        // and the first and last are the same value. The table takes no references: the list owns
        // the values, and the table is deleted before the list is given away.
        Mox_HashTable seen;
        Mox_InitHashTable(&seen, MOX_ONE_WORD_KEYS);
        for (const char *p = text; p < end;) {
            Mox_UniChar ch;
            int length = Mox_UtfToUniChar(p, &ch);
            int isNew;
            Mox_HashEntry *entry = Mox_CreateHashEntry(&seen, reinterpret_cast<const char *>(static_cast<intptr_t>(ch)),
                    &isNew);
            if (isNew) {
                Mox_SetHashValue(entry, Mox_NewStringObj(p, length));
            }
            // A new value has no owner until this append, so it must come straight after its
            // creation. For a repeated character it only adds another reference from the list.
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, static_cast<Mox_Obj *>(Mox_GetHashValue(entry))));
            p += length;
        }
        Mox_DeleteHashTable(&seen);
        Mox_SetObjResult(interp, listObj);
        return MOX_OK;
    }
    const char *elementStart = text;
    const char *splitEnd = splitChars + splitBytes;
    for (const char *p = text; p < end;) {
        Mox_UniChar ch;
        // With a one-byte set the text can be scanned byte by byte: in UTF-8 such a separator is
        // an ASCII character, and its byte does not occur inside a longer one. Otherwise whole
        // characters are decoded, so that part of one is not taken for a separator.
        int length = splitBytes == 1 ? 1 : Mox_UtfToUniChar(p, &ch);
        bool isSeparator = false;
        if (splitBytes == 1) {
            isSeparator = *p == *splitChars;
        } else {
            for (const char *s = splitChars; s < splitEnd && !isSeparator;) {
                Mox_UniChar splitCh;
                s += Mox_UtfToUniChar(s, &splitCh);
                isSeparator = splitCh == ch;
            }
        }
        // The element is the text since the last separator, and the next one starts after this
        // character. In "a,,b" the second comma finds elementStart at its own position, which
        // gives the empty element.
        if (isSeparator) {
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj,
                    Mox_NewStringObj(elementStart, static_cast<int>(p - elementStart))));
            elementStart = p + length;
        }
        p += length;
    }
    // The last element has no separator after it and is added without a test: "a," gives "a" and
    // an empty element, and a text without separators gives one element.
    MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj,
            Mox_NewStringObj(elementStart, static_cast<int>(end - elementStart))));
    Mox_SetObjResult(interp, listObj);
    return MOX_OK;
}

// ---- source ---------------------------------------------------------------------------------

// source ?-encoding name? fileName: the file is read and evaluated by the
// file layer.
int MoxSourceObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // The option and its value come together, so three words are as wrong as five. The file name
    // is the last word in both forms.
    if (objc != 2 && objc != 4) {
        Mox_WrongNumArgs(interp, 1, objv, "?-encoding name? fileName");
        return MOX_ERROR;
    }
    // Stays null when no encoding was named, and the file layer is left to choose.
    const char *encodingName = nullptr;
    if (objc == 4) {
        static constexpr const char *options[] = {"-encoding", nullptr};
        int index;
        if (Mox_GetIndexFromObj(interp, objv[1], options, "option", MOX_EXACT, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        encodingName = Mox_GetString(objv[2]);
    }
    return Mox_FSEvalFileEx(interp, objv[objc - 1], encodingName);
}

// ---- while ----------------------------------------------------------------------------------

static int WhileCallback(void *data[], Mox_Interp *interp, int result);

// Tests the condition and runs the body again, or ends the loop.
static int WhileRound(Mox_Interp *interp, Mox_Obj *testObj, Mox_Obj *bodyObj)
{
    int truth = 0;
    int code = MoxEvalCondition(interp, testObj, &truth);
    if (code != MOX_OK || !truth) {
        if (code == MOX_OK) {
            // The body's last result, or that of the condition, must not become the result of the
            // command: a loop that ends normally returns an empty one.
            Mox_ResetResult(interp);
        }
        Mox_DecrRefCount(testObj);
        Mox_DecrRefCount(bodyObj);
        return code;
    }
    // The callback is registered before the body is started, so that it receives the body's code.
    // As each round returns to the caller in between, the C stack does not grow with the number of
    // rounds. The 2 is the body's word position in the command, as in `while test body`.
    Mox_NRAddCallback(interp, WhileCallback, testObj, bodyObj, nullptr, nullptr);
    return MoxNREvalObjEx(interp, bodyObj, 0, interp->cmdFrame, 2);
}

// Receives the code the body ended with. Normal end and `continue` go on to the next test;
// everything else ends the loop, and then both references are dropped here, as WhileRound is not
// entered again.
static int WhileCallback(void *data[], Mox_Interp *interp, int result)
{
    Mox_Obj *testObj = static_cast<Mox_Obj *>(data[0]);
    Mox_Obj *bodyObj = static_cast<Mox_Obj *>(data[1]);
    if (result == MOX_OK || result == MOX_CONTINUE) {
        return WhileRound(interp, testObj, bodyObj);
    }
    // `break` is a normal end for the command around the loop, so its code goes no further. Other
    // codes, such as that of `return`, pass through unchanged.
    if (result == MOX_BREAK) {
        Mox_ResetResult(interp);
        result = MOX_OK;
    } else if (result == MOX_ERROR) {
        MoxAddBodyErrorInfo(interp, "while", "body");
    }
    Mox_DecrRefCount(testObj);
    Mox_DecrRefCount(bodyObj);
    return result;
}

// while test command. May run scripts.
int MoxNRWhileObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "test command");
        return MOX_ERROR;
    }
    // The values must outlive this call: the body may still be running, or the condition be tested
    // again, after the function has returned. The matching releases are in WhileRound and
    // WhileCallback.
    Mox_IncrRefCount(objv[1]);
    Mox_IncrRefCount(objv[2]);
    return WhileRound(interp, objv[1], objv[2]);
}

// Entry for callers that expect a plain command procedure; it has the non-recursive version run to
// its end before returning.
int MoxWhileObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNRWhileObjCmd, clientData, objc, objv);
}

// ---- string ---------------------------------------------------------------------------------
//
// Each subcommand sees its own word first (objv[0]); positions are in
// characters, read through the value's 16-bit character array.

static int StringLengthCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "string");
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewIntObj(Mox_GetCharLength(objv[1])));
    return MOX_OK;
}

static int StringBytelengthCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "string");
        return MOX_ERROR;
    }
    // Counts the bytes of the text form, so a character beyond ASCII counts more than once.
    // StringLengthCmd counts characters.
    int numBytes;
    (void)Mox_GetStringFromObj(objv[1], &numBytes);
    Mox_SetObjResult(interp, Mox_NewIntObj(numBytes));
    return MOX_OK;
}

static int StringIndexCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "string charIndex");
        return MOX_ERROR;
    }
    int numChars = Mox_GetCharLength(objv[1]);
    int index;
    if (MoxGetIntForIndex(interp, objv[2], numChars - 1, &index) != MOX_OK) {
        return MOX_ERROR;
    }
    // A position outside the string is no error and gives an empty result. In an empty string
    // "end" resolves to -1 and ends up here as well.
    if (index < 0 || index >= numChars) {
        Mox_ResetResult(interp);
        return MOX_OK;
    }
    Mox_SetObjResult(interp, Mox_GetRange(objv[1], index, index));
    return MOX_OK;
}

// Resolves first and last against numChars and clamps them; false when the
// range is empty.
static int GetCharRange(Mox_Interp *interp, Mox_Obj *firstObj, Mox_Obj *lastObj, int numChars, int *firstPtr,
        int *lastPtr, bool *emptyPtr)
{
    // The return value is a status code; whether the range is empty is told through emptyPtr, true
    // when it is. In a string of 5 characters, 3 and 99 become 3 and 4. A first position past the
    // end, or a last one before the start, needs no clamp of its own: the range then has first
    // greater than last. The outputs are only complete when MOX_OK is returned.
    if (MoxGetIntForIndex(interp, firstObj, numChars - 1, firstPtr) != MOX_OK
            || MoxGetIntForIndex(interp, lastObj, numChars - 1, lastPtr) != MOX_OK) {
        return MOX_ERROR;
    }
    if (*firstPtr < 0) {
        *firstPtr = 0;
    }
    if (*lastPtr >= numChars) {
        *lastPtr = numChars - 1;
    }
    *emptyPtr = *firstPtr > *lastPtr;
    return MOX_OK;
}

static int StringRangeCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 4) {
        Mox_WrongNumArgs(interp, 1, objv, "string first last");
        return MOX_ERROR;
    }
    int first, last;
    bool isEmpty;
    if (GetCharRange(interp, objv[2], objv[3], Mox_GetCharLength(objv[1]), &first, &last, &isEmpty) != MOX_OK) {
        return MOX_ERROR;
    }
    // An empty range must not reach Mox_GetRange, since its positions may lie outside the string.
    if (isEmpty) {
        Mox_ResetResult(interp);
    } else {
        Mox_SetObjResult(interp, Mox_GetRange(objv[1], first, last));
    }
    return MOX_OK;
}

static int StringReplaceCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc < 4 || objc > 5) {
        Mox_WrongNumArgs(interp, 1, objv, "string first last ?string?");
        return MOX_ERROR;
    }
    int numChars = Mox_GetCharLength(objv[1]);
    int first, last;
    bool isEmpty;
    if (GetCharRange(interp, objv[2], objv[3], numChars, &first, &last, &isEmpty) != MOX_OK) {
        return MOX_ERROR;
    }
    // With nothing to replace the original value is returned, and a replacement string, if given,
    // is not inserted.
    if (isEmpty || first >= numChars || last < 0) {
        Mox_SetObjResult(interp, objv[1]);
        return MOX_OK;
    }
    // Puts together head, replacement and tail. For "abcdef" with 2, 3 and "X" this is "ab", "X"
    // and "ef".
    Mox_Obj *resultObj = first > 0 ? Mox_GetRange(objv[1], 0, first - 1) : Mox_NewObj();
    // The appends below change the value in place, which is only allowed on one that nobody else
    // shares.
    if (Mox_IsShared(resultObj)) {
        resultObj = Mox_DuplicateObj(resultObj);
    }
    if (objc == 5) {
        Mox_AppendObjToObj(resultObj, objv[4]);
    }
    if (last < numChars - 1) {
        Mox_Obj *tailObj = Mox_GetRange(objv[1], last + 1, numChars - 1);
        // The reference is taken only so that dropping it frees the tail, which is not needed once
        // its text has been appended.
        Mox_IncrRefCount(tailObj);
        Mox_AppendObjToObj(resultObj, tailObj);
        Mox_DecrRefCount(tailObj);
    }
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

// Reads ?-nocase? ?-length int? before the two strings of equal/compare.
static int CompareOptions(Mox_Interp *interp, int objc, Mox_Obj *const objv[], bool *nocasePtr, int *lengthPtr)
{
    static constexpr const char *options[] = {"-length", "-nocase", nullptr};
    *nocasePtr = false;
    *lengthPtr = -1;
    if (objc < 3 || objc > 6) {
        Mox_WrongNumArgs(interp, 1, objv, "?-nocase? ?-length int? string1 string2");
        return MOX_ERROR;
    }
    // The last two words are left out, so a string to compare is not taken for an option even if
    // it begins with "-".
    for (int i = 1; i < objc - 2; i++) {
        int index;
        if (Mox_GetIndexFromObj(interp, objv[i], options, "option", 0, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        if (index == 1) {
            *nocasePtr = true;
            continue;
        }
        // The number must stand before the two strings. In `string equal -length a b` the next
        // word is already the first string, so the usage message is given.
        if (i + 1 >= objc - 2) {
            Mox_WrongNumArgs(interp, 1, objv, "?-nocase? ?-length int? string1 string2");
            return MOX_ERROR;
        }
        // The number is stored as given; a negative one has the same effect as no -length, because
        // CompareStrings then compares everything.
        if (Mox_GetIntFromObj(interp, objv[++i], lengthPtr) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    return MOX_OK;
}

// Compares at most length characters (all when negative): <0, 0 or >0.
static int CompareStrings(Mox_Obj *leftObj, Mox_Obj *rightObj, bool nocase, int length)
{
    int leftChars, rightChars;
    const Mox_UniChar *left = Mox_GetUnicodeFromObj(leftObj, &leftChars);
    const Mox_UniChar *right = Mox_GetUnicodeFromObj(rightObj, &rightChars);
    // Both lengths are cut before the comparison, so that the length test at the end sees the cut
    // strings: "abc" and "abd" are equal with a length of 2, and with 0 any two strings are equal.
    if (length >= 0) {
        leftChars = leftChars < length ? leftChars : length;
        rightChars = rightChars < length ? rightChars : length;
    }
    int common = leftChars < rightChars ? leftChars : rightChars;
    for (int i = 0; i < common; i++) {
        // The order is that of the numeric character codes, not that of a language. With nocase
        // both sides are lowered first, and the lower-case codes also decide which one is less.
        int a = left[i], b = right[i];
        if (nocase) {
            a = Mox_UniCharToLower(a);
            b = Mox_UniCharToLower(b);
        }
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    // One string is the beginning of the other, and the shorter one is less: "ab" against "abc"
    // gives -1.
    return leftChars == rightChars ? 0 : (leftChars < rightChars ? -1 : 1);
}

static int StringEqualCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    bool nocase;
    int length;
    if (CompareOptions(interp, objc, objv, &nocase, &length) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewBooleanObj(CompareStrings(objv[objc - 2], objv[objc - 1], nocase, length) == 0));
    return MOX_OK;
}

static int StringCompareCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    bool nocase;
    int length;
    if (CompareOptions(interp, objc, objv, &nocase, &length) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewIntObj(CompareStrings(objv[objc - 2], objv[objc - 1], nocase, length)));
    return MOX_OK;
}

static int StringMatchCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    static constexpr const char *options[] = {"-nocase", nullptr};
    if (objc != 3 && objc != 4) {
        Mox_WrongNumArgs(interp, 1, objv, "?-nocase? pattern string");
        return MOX_ERROR;
    }
    int index;
    // The table has a single entry, so a successful lookup already means -nocase; the index itself
    // is not needed and objc == 4 stands for the flag below.
    if (objc == 4 && Mox_GetIndexFromObj(interp, objv[1], options, "option", 0, &index) != MOX_OK) {
        return MOX_ERROR;
    }
    // The words come as pattern then string, while the matching function takes the string first.
    Mox_SetObjResult(interp, Mox_NewBooleanObj(MoxStringMatchObj(objv[objc - 1], objv[objc - 2],
            objc == 4 ? MOX_MATCH_NOCASE : 0)));
    return MOX_OK;
}

// string first/last needle haystack ?index?: the character position of the
// first match at or after the index (last: starting at or before it), or -1.
static int StringFindCmd(Mox_Interp *interp, int objc, Mox_Obj *const objv[], bool fromEnd)
{
    if (objc != 3 && objc != 4) {
        Mox_WrongNumArgs(interp, 1, objv, fromEnd ? "needleString haystackString ?lastIndex?"
                                                  : "needleString haystackString ?startIndex?");
        return MOX_ERROR;
    }
    int needleChars, haystackChars;
    const Mox_UniChar *needle = Mox_GetUnicodeFromObj(objv[1], &needleChars);
    const Mox_UniChar *haystack = Mox_GetUnicodeFromObj(objv[2], &haystackChars);
    // Without an index the search from the end may start at the last character, and the search
    // from the front at 0.
    int limit = fromEnd ? haystackChars - 1 : 0;
    if (objc == 4 && MoxGetIntForIndex(interp, objv[3], haystackChars - 1, &limit) != MOX_OK) {
        return MOX_ERROR;
    }
    // The index word may be the same value as one of the strings, and reading it as an index may
    // change the form the value holds. The arrays are therefore fetched after that and not used
    // from before.
    needle = Mox_GetUnicodeFromObj(objv[1], &needleChars);
    haystack = Mox_GetUnicodeFromObj(objv[2], &haystackChars);
    int found = -1;
    // An empty needle is not found anywhere and gives -1, as does one longer than the haystack.
    // The second test also keeps the difference of the lengths from going negative below.
    if (needleChars > 0 && needleChars <= haystackChars) {
        if (fromEnd) {
            // No match can start later than the length difference, and a comparison from there on
            // would read past the end. In "abcb" the last "b" is looked for from position 3. A
            // negative limit makes the loop run not at all.
            int start = limit < haystackChars - needleChars ? limit : haystackChars - needleChars;
            for (int i = start; i >= 0; i--) {
                if (memcmp(haystack + i, needle, sizeof(Mox_UniChar) * needleChars) == 0) {
                    found = i;
                    break;
                }
            }
        } else {
            // A negative start counts as 0. One beyond the last possible place leaves the loop
            // unentered and the answer at -1.
            for (int i = limit < 0 ? 0 : limit; i <= haystackChars - needleChars; i++) {
                if (memcmp(haystack + i, needle, sizeof(Mox_UniChar) * needleChars) == 0) {
                    found = i;
                    break;
                }
            }
        }
    }
    Mox_SetObjResult(interp, Mox_NewIntObj(found));
    return MOX_OK;
}

static int StringFirstCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return StringFindCmd(interp, objc, objv, false);
}

static int StringLastCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return StringFindCmd(interp, objc, objv, true);
}

static int StringRepeatCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "string count");
        return MOX_ERROR;
    }
    // Read wide: the int reader takes 3000000000 as a negative count, which
    // would give "" where the result is too large.
    int64_t count;
    if (Mox_GetWideIntFromObj(interp, objv[2], &count) != MOX_OK) {
        return MOX_ERROR;
    }
    int numBytes;
    const char *text = Mox_GetStringFromObj(objv[1], &numBytes);
    // Tested before the size check, as an empty string repeated any number of times is still empty
    // and must not be refused for a large count.
    if (count <= 0 || numBytes == 0) {
        Mox_ResetResult(interp);
        return MOX_OK;
    }
    // The first test is there for the second: with the count no larger than MOX_MAX_BYTES, the
    // product of the two cannot overflow 64 bits.
    if (count > MOX_MAX_BYTES || static_cast<int64_t>(numBytes) * count > MOX_MAX_BYTES) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("result exceeds max size for a Mox value (%d bytes)", MOX_MAX_BYTES));
        Mox_SetErrorCode(interp, "MOX", "MEMORY", nullptr);
        return MOX_ERROR;
    }
    Mox_Obj *resultObj = Mox_NewObj();
    for (int64_t i = 0; i < count; i++) {
        Mox_AppendToObj(resultObj, text, numBytes);
    }
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

static int StringReverseCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "string");
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, MoxStringObjReverse(objv[1]));
    return MOX_OK;
}

enum class CaseKind { Lower, Upper, Title };

// string tolower/toupper/totitle string ?first? ?last?.
static int StringCaseCmd(Mox_Interp *interp, int objc, Mox_Obj *const objv[], CaseKind kind)
{
    if (objc < 2 || objc > 4) {
        Mox_WrongNumArgs(interp, 1, objv, "string ?first? ?last?");
        return MOX_ERROR;
    }
    int numChars = Mox_GetCharLength(objv[1]);
    // Without positions the whole string is converted. For an empty string last is -1, so the
    // range is empty and the value comes back as it is.
    int first = 0, last = numChars - 1;
    if (objc >= 3) {
        if (MoxGetIntForIndex(interp, objv[2], numChars - 1, &first) != MOX_OK) {
            return MOX_ERROR;
        }
        // A single position means that one character and not the rest of the string: `string
        // toupper abc 1` gives "aBc".
        last = first;
    }
    if (objc == 4 && MoxGetIntForIndex(interp, objv[3], numChars - 1, &last) != MOX_OK) {
        return MOX_ERROR;
    }
    first = first < 0 ? 0 : first;
    last = last >= numChars ? numChars - 1 : last;
    if (first > last) {
        Mox_SetObjResult(interp, objv[1]);
        return MOX_OK;
    }
    Mox_Obj *midObj = Mox_GetRange(objv[1], first, last);
    Mox_IncrRefCount(midObj);
    int numBytes;
    const char *midText = Mox_GetStringFromObj(midObj, &numBytes);
    // The conversion works in place and may change the number of bytes, so it gets its own buffer
    // and returns the new length. The functions are given no length, hence the ending zero byte is
    // copied too.
    char *buffer = static_cast<char *>(Mox_Alloc(numBytes + 1));
    memcpy(buffer, midText, numBytes + 1);
    // Only possible after the copy, because midText points into this value.
    Mox_DecrRefCount(midObj);
    int newBytes = kind == CaseKind::Lower ? Mox_UtfToLower(buffer)
            : kind == CaseKind::Upper      ? Mox_UtfToUpper(buffer)
                                           : Mox_UtfToTitle(buffer);
    // The unchanged head is the base the converted part and the tail are appended to; as in
    // StringReplaceCmd it must be unshared before it is changed.
    Mox_Obj *resultObj = first > 0 ? Mox_GetRange(objv[1], 0, first - 1) : Mox_NewObj();
    if (Mox_IsShared(resultObj)) {
        resultObj = Mox_DuplicateObj(resultObj);
    }
    Mox_AppendToObj(resultObj, buffer, newBytes);
    Mox_Free(buffer);
    if (last < numChars - 1) {
        Mox_Obj *tailObj = Mox_GetRange(objv[1], last + 1, numChars - 1);
        Mox_IncrRefCount(tailObj);
        Mox_AppendObjToObj(resultObj, tailObj);
        Mox_DecrRefCount(tailObj);
    }
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

static int StringToLowerCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return StringCaseCmd(interp, objc, objv, CaseKind::Lower);
}

static int StringToUpperCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return StringCaseCmd(interp, objc, objv, CaseKind::Upper);
}

static int StringToTitleCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return StringCaseCmd(interp, objc, objv, CaseKind::Title);
}

// The default trim set: ASCII white space, NUL (as the text form writes it)
// and the Unicode spaces, separators and invisible joiners a text may carry.
const char moxDefaultTrimSet[] =
        " \t\n\r\v\f"
        "\xC0\x80"                           // U+0000
        "\xC2\x85\xC2\xA0"                   // next line, no-break space
        "\xE1\x9A\x80\xE1\xA0\x8E"           // ogham space mark, mongolian vowel separator
        "\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84\xE2\x80\x85"  // U+2000..U+200A
        "\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A"
        "\xE2\x80\x8B"                       // zero width space
        "\xE2\x80\xA8\xE2\x80\xA9"           // line and paragraph separators
        "\xE2\x80\xAF\xE2\x81\x9F\xE2\x81\xA0"  // narrow no-break, medium mathematical space, word joiner
        "\xE3\x80\x80"                       // ideographic space
        "\xEF\xBB\xBF";                      // zero width no-break space
// Leaves out the zero byte that ends the literal. StringTrimCmd passes set lengths explicitly, so
// a given set and the default one are treated alike.
const int moxDefaultTrimSetBytes = static_cast<int>(sizeof moxDefaultTrimSet - 1);

// string trim/trimleft/trimright string ?chars?.
static int StringTrimCmd(Mox_Interp *interp, int objc, Mox_Obj *const objv[], bool left, bool right)
{
    if (objc != 2 && objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "string ?chars?");
        return MOX_ERROR;
    }
    int numBytes, numTrim = moxDefaultTrimSetBytes;
    const char *text = Mox_GetStringFromObj(objv[1], &numBytes);
    const char *trim = objc == 3 ? Mox_GetStringFromObj(objv[2], &numTrim) : moxDefaultTrimSet;
    // Counts bytes, not characters. The right side is examined only in what the left side left
    // over, so a string made wholly of trim characters is not counted twice. In "  ab " start is 2
    // and tail 1, and 5 - 2 - 1 leaves the two bytes of "ab".
    int start = left ? MoxTrimLeft(text, numBytes, trim, numTrim) : 0;
    int tail = right ? MoxTrimRight(text + start, numBytes - start, trim, numTrim) : 0;
    Mox_SetObjResult(interp, Mox_NewStringObj(text + start, numBytes - start - tail));
    return MOX_OK;
}

static int StringTrimBothCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return StringTrimCmd(interp, objc, objv, true, true);
}

static int StringTrimLeftCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return StringTrimCmd(interp, objc, objv, true, false);
}

static int StringTrimRightCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return StringTrimCmd(interp, objc, objv, false, true);
}

static int StringCatCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    // A single argument is returned as the same value, without a copy. With no argument at all the
    // loop below adds nothing and the result is empty.
    if (objc == 2) {
        Mox_SetObjResult(interp, objv[1]);
        return MOX_OK;
    }
    Mox_Obj *resultObj = Mox_NewObj();
    for (int i = 1; i < objc; i++) {
        Mox_AppendObjToObj(resultObj, objv[i]);
    }
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

// string map ?-nocase? charMap string: at each position the first key of the
// map that matches is replaced; scanning goes on after the replaced text.
static int StringMapCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    static constexpr const char *options[] = {"-nocase", nullptr};
    if (objc != 3 && objc != 4) {
        Mox_WrongNumArgs(interp, 1, objv, "?-nocase? charMap string");
        return MOX_ERROR;
    }
    int index;
    if (objc == 4 && Mox_GetIndexFromObj(interp, objv[1], options, "option", 0, &index) != MOX_OK) {
        return MOX_ERROR;
    }
    bool nocase = objc == 4;
    // A private copy keeps the pairs valid while the text is converted.
    Mox_Obj *mapObj = MoxListObjCopy(interp, objv[objc - 2]);
    // The word is not a well-formed list. Nothing has been acquired yet, so there is nothing to
    // release.
    if (mapObj == nullptr) {
        return MOX_ERROR;
    }
    Mox_IncrRefCount(mapObj);
    int mapc;
    Mox_Obj **mapv;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, mapObj, &mapc, &mapv));
    // Keys and replacements take turns in the list, so the loop below, which reads k and k + 1,
    // relies on an even count.
    if (mapc % 2 != 0) {
        Mox_DecrRefCount(mapObj);
        Mox_SetObjResult(interp, Mox_NewStringObj("char map list unbalanced", -1));
        Mox_SetErrorCode(interp, "MOX", "OPERATION", "STRING", "MAP", "UNBALANCED", nullptr);
        return MOX_ERROR;
    }
    Mox_Obj *textObj = objv[objc - 1];
    // The text is held for the whole scan, because `text` points into this value's character
    // array.
    Mox_IncrRefCount(textObj);
    int numChars;
    const Mox_UniChar *text = Mox_GetUnicodeFromObj(textObj, &numChars);
    Mox_Obj *resultObj = Mox_NewObj();
    // Source characters before this index are already in the result or were replaced. Unmatched
    // ones pile up and are appended together.
    int copied = 0;
    for (int i = 0; i < numChars;) {
        bool replaced = false;
        // The order of the map decides, not the length of the key: with the map {a 1 ab 2} the
        // string "ab" gives "1b", with {ab 2 a 1} it gives "2".
        for (int k = 0; k < mapc && !replaced; k += 2) {
            int keyChars;
            const Mox_UniChar *key = Mox_GetUnicodeFromObj(mapv[k], &keyChars);
            // An empty key would match everywhere without moving forward, so it is passed over. A
            // key longer than the remaining text would make the comparison read past the end.
            if (keyChars == 0 || keyChars > numChars - i) {
                continue;
            }
            bool same = nocase ? Mox_UniCharNcasecmp(text + i, key, keyChars) == 0
                               : memcmp(text + i, key, sizeof(Mox_UniChar) * keyChars) == 0;
            if (same) {
                Mox_AppendUnicodeToObj(resultObj, text + copied, i - copied);
                Mox_AppendObjToObj(resultObj, mapv[k + 1]);
                // A replacement may be the same value as the text, and appending it may change the
                // form that value holds; the array is fetched again before it is used further.
                text = Mox_GetUnicodeFromObj(textObj, &numChars);
                // The scan moves on in the source and not in the result, so replaced text is not
                // searched for keys again.
                i += keyChars;
                copied = i;
                replaced = true;
            }
        }
        if (!replaced) {
            i++;
        }
    }
    // The characters after the last replacement, or the whole text when no key matched.
    Mox_AppendUnicodeToObj(resultObj, text + copied, numChars - copied);
    Mox_DecrRefCount(textObj);
    Mox_DecrRefCount(mapObj);
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

// string wordstart/wordend string charIndex.
static int StringWordCmd(Mox_Interp *interp, int objc, Mox_Obj *const objv[], bool toEnd)
{
    if (objc != 3) {
        Mox_WrongNumArgs(interp, 1, objv, "string index");
        return MOX_ERROR;
    }
    int numChars;
    (void)Mox_GetUnicodeFromObj(objv[1], &numChars);
    int index;
    if (MoxGetIntForIndex(interp, objv[2], numChars - 1, &index) != MOX_OK) {
        return MOX_ERROR;
    }
    const Mox_UniChar *text = Mox_GetUnicodeFromObj(objv[1], &numChars);
    // A position past the end counts as the last character. In an empty string this gives -1,
    // which both directions below answer with 0.
    if (index >= numChars) {
        index = numChars - 1;
    }
    int result;
    if (toEnd) {
        result = numChars;
        if (index < 0) {
            result = 0;
        } else if (index < numChars) {
            int i = index;
            while (i < numChars && Mox_UniCharIsWordChar(text[i])) {
                i++;
            }
            // The result is the position just after the word. In "foo bar" position 1 gives 3. A
            // character that does not belong to a word stands for itself, so the space at 3 gives
            // 4.
            result = i == index ? index + 1 : i;
        }
    } else {
        result = 0;
        // At 0 or before it no earlier word start is possible, so the answer is 0 without reading
        // the text.
        if (index > 0) {
            int i = index;
            while (i >= 0 && Mox_UniCharIsWordChar(text[i])) {
                i--;
            }
            // The loop stops one before the word, hence the 1 added. In "foo bar" position 5 stops
            // at the space at 3 and gives 4. When it also passes the first character, i is -1 and
            // the result 0. A character outside a word gives its own position.
            result = i == index ? index : i + 1;
        }
    }
    Mox_SetObjResult(interp, Mox_NewIntObj(result));
    return MOX_OK;
}

static int StringWordStartCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return StringWordCmd(interp, objc, objv, false);
}

static int StringWordEndCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return StringWordCmd(interp, objc, objv, true);
}

// The values serve as indices into kStringClasses, so both must keep the same alphabetical order.
// Some classes test each character, the others the value as a whole; StringIsCmd makes that
// division.
enum StringClass {
    CLASS_ALNUM, CLASS_ALPHA, CLASS_ASCII, CLASS_BOOLEAN, CLASS_CONTROL, CLASS_DIGIT, CLASS_DOUBLE, CLASS_ENTIER,
    CLASS_FALSE, CLASS_GRAPH, CLASS_INTEGER, CLASS_LIST, CLASS_LOWER, CLASS_PRINT, CLASS_PUNCT, CLASS_SPACE,
    CLASS_TRUE, CLASS_UPPER, CLASS_WIDEINTEGER, CLASS_WORDCHAR, CLASS_XDIGIT
};

static constexpr const char *kStringClasses[] = {"alnum", "alpha", "ascii", "boolean", "control", "digit", "double",
    "entier", "false", "graph", "integer", "list", "lower", "print", "punct", "space", "true", "upper",
    "wideinteger", "wordchar", "xdigit", nullptr};

// Tests one character against a character class. The value classes, such as boolean or list, fall
// to the default and give false; StringIsCmd sends them to ValueInClass instead.
static bool CharInClass(int cls, int ch)
{
    switch (cls) {
    case CLASS_ALNUM: return Mox_UniCharIsAlnum(ch);
    case CLASS_ALPHA: return Mox_UniCharIsAlpha(ch);
    case CLASS_ASCII: return ch < 0x80;
    case CLASS_CONTROL: return Mox_UniCharIsControl(ch);
    case CLASS_DIGIT: return Mox_UniCharIsDigit(ch);
    case CLASS_GRAPH: return Mox_UniCharIsGraph(ch);
    case CLASS_LOWER: return Mox_UniCharIsLower(ch);
    case CLASS_PRINT: return Mox_UniCharIsPrint(ch);
    case CLASS_PUNCT: return Mox_UniCharIsPunct(ch);
    case CLASS_SPACE: return Mox_UniCharIsSpace(ch);
    case CLASS_UPPER: return Mox_UniCharIsUpper(ch);
    case CLASS_WORDCHAR: return Mox_UniCharIsWordChar(ch);
    // The range test has to come first: isxdigit is only defined for values that fit an unsigned
    // char, and the characters here have 16 bits.
    case CLASS_XDIGIT: return ch < 0x80 && isxdigit(ch);
    default: return false;
    }
}

// Whether the whole value belongs to a value class. Booleans fail as a whole
// (position 0); numbers and lists say where, see NumberFailIndex and
// ListFailIndex.
static bool ValueInClass(int cls, Mox_Obj *valueObj)
{
    int truth, count;
    int64_t wide;
    double number;
    switch (cls) {
    // No interpreter is passed in these calls, as only the return code is of interest: a value
    // outside the class is an answer and not an error.
    case CLASS_BOOLEAN: return Mox_GetBooleanFromObj(nullptr, valueObj, &truth) == MOX_OK;
    case CLASS_TRUE: return Mox_GetBooleanFromObj(nullptr, valueObj, &truth) == MOX_OK && truth;
    case CLASS_FALSE: return Mox_GetBooleanFromObj(nullptr, valueObj, &truth) == MOX_OK && !truth;
    case CLASS_INTEGER: return Mox_GetIntFromObj(nullptr, valueObj, &count) == MOX_OK;
    case CLASS_WIDEINTEGER: return Mox_GetWideIntFromObj(nullptr, valueObj, &wide) == MOX_OK;
    case CLASS_ENTIER: {
        mp_int big;
        if (Mox_GetBignumFromObj(nullptr, valueObj, &big) != MOX_OK) {
            return false;
        }
        // The number is read only to see whether it can be; its storage is released at once. When
        // the reading failed there is nothing to release.
        mp_clear(&big);
        return true;
    }
    case CLASS_DOUBLE: return Mox_GetDoubleFromObj(nullptr, valueObj, &number) == MOX_OK;
    case CLASS_LIST: return Mox_ListObjLength(nullptr, valueObj, &count) == MOX_OK;
    default: return false;
    }
}

// Where a value that is not a number of its class fails: -1 when all of it
// reads as a number that is too large for the class, else the character at
// which a number read from the start stops (0 when none starts there).
static int NumberFailIndex(int cls, Mox_Obj *valueObj)
{
    int numBytes;
    const char *bytes = Mox_GetStringFromObj(valueObj, &numBytes);
    const char *end;
    // For the integer classes the scan must stop where the integer ends. "1.5" then fails at
    // character 1, the point, while for the double class it is a number.
    int flags = cls == CLASS_DOUBLE ? 0 : MOX_PARSE_INTEGER_ONLY;
    // Parses the text again, as the failed test in ValueInClass did not say where it stopped. For
    // "12a" the end pointer is two bytes on, and the result is 2.
    if (MoxParseNumber(nullptr, nullptr, nullptr, bytes, numBytes, &end, flags) != MOX_OK) {
        return 0;
    }
    if (end == bytes + numBytes) {
        return -1;
    }
    // Converts the byte distance to a character position, which is what the script expects.
    return Mox_NumUtfChars(bytes, static_cast<int>(end - bytes));
}

// Where a value that is not a list fails: the character at which the element
// that cannot be read starts.
static int ListFailIndex(Mox_Obj *valueObj)
{
    int numBytes;
    const char *bytes = Mox_GetStringFromObj(valueObj, &numBytes);
    const char *end = bytes + numBytes;
    // Walks the elements one at a time until one cannot be read. In "a {b" the first element is
    // fine and the second has no closing brace, so the result is 2.
    for (const char *p = bytes; p < end;) {
        const char *element, *next;
        int size;
        if (MoxFindElement(nullptr, p, static_cast<int>(end - p), &element, &next, &size, nullptr) != MOX_OK) {
            // The failing element may have white space before it; the position reported is that of
            // the element and not of the gap.
            while (p < end && MoxIsSpaceProc(*p)) {
                p++;
            }
            return Mox_NumUtfChars(bytes, static_cast<int>(p - bytes));
        }
        p = next;
    }
    return -1;
}

// string is class ?-strict? ?-failindex varName? string. May run scripts
// (a trace on the fail-index variable).
static int StringIsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    static constexpr const char *options[] = {"-failindex", "-strict", nullptr};
    if (objc < 3 || objc > 6) {
        Mox_WrongNumArgs(interp, 1, objv, "class ?-strict? ?-failindex var? str");
        return MOX_ERROR;
    }
    int cls;
    if (Mox_GetIndexFromObj(interp, objv[1], kStringClasses, "class", 0, &cls) != MOX_OK) {
        return MOX_ERROR;
    }
    bool strict = false;
    Mox_Obj *failVarObj = nullptr;
    // The class word and the last word are left out, so a tested string that begins with "-" is
    // not read as an option.
    for (int i = 2; i < objc - 1; i++) {
        int index;
        if (Mox_GetIndexFromObj(interp, objv[i], options, "option", 0, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        if (index == 1) {
            strict = true;
        } else if (i + 1 >= objc - 1) {
            Mox_SetObjResult(interp, Mox_NewStringObj("wrong # args: should be \"string is class ?-strict? "
                    "?-failindex var? str\"", -1));
            Mox_SetErrorCode(interp, "MOX", "WRONGARGS", nullptr);
            return MOX_ERROR;
        } else {
            failVarObj = objv[++i];
        }
    }
    Mox_Obj *valueObj = objv[objc - 1];
    int numChars;
    const Mox_UniChar *text = Mox_GetUnicodeFromObj(valueObj, &numChars);
    bool result = true;
    int failIndex = -1;
    // An empty value is decided before the class tests: it passes without -strict and fails at
    // position 0 with it.
    if (numChars == 0) {
        result = !strict;
        failIndex = strict ? 0 : -1;
    } else if (cls == CLASS_BOOLEAN || cls == CLASS_TRUE || cls == CLASS_FALSE || cls == CLASS_INTEGER
            || cls == CLASS_WIDEINTEGER || cls == CLASS_ENTIER || cls == CLASS_DOUBLE || cls == CLASS_LIST) {
        result = ValueInClass(cls, valueObj);
        // 0 is the position for a value that fails as a whole, as the boolean classes do. For
        // numbers and lists it is replaced below by the place where reading stopped.
        failIndex = result ? -1 : 0;
        if (!result && (cls == CLASS_INTEGER || cls == CLASS_WIDEINTEGER || cls == CLASS_ENTIER
                || cls == CLASS_DOUBLE)) {
            failIndex = NumberFailIndex(cls, valueObj);
        } else if (!result && cls == CLASS_LIST) {
            failIndex = ListFailIndex(valueObj);
        }
    } else {
        text = Mox_GetUnicodeFromObj(valueObj, &numChars);
        // All characters must belong to the class, so the first one that does not settles both the
        // answer and the position.
        for (int i = 0; i < numChars; i++) {
            if (!CharInClass(cls, text[i])) {
                result = false;
                failIndex = i;
                break;
            }
        }
    }
    // The variable is written only when the test fails; after a success it keeps its old value. It
    // is written before the result is set, because a trace on it may run scripts that leave a
    // result of their own.
    if (!result && failVarObj != nullptr
            && Mox_ObjSetVar2(interp, failVarObj, nullptr, Mox_NewIntObj(failIndex), MOX_LEAVE_ERR_MSG) == nullptr) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, Mox_NewBooleanObj(result));
    return MOX_OK;
}

// One row for each subcommand in alphabetical order, ended by the row with the null name. The
// third column is filled where a subcommand also has a compile procedure; such a subcommand exists
// in two implementations, and a change in behaviour has to be made in both.
const MoxEnsembleRow moxStringSubcommands[] = {
    {"bytelength", StringBytelengthCmd, nullptr, nullptr, nullptr, 0},
    {"cat", StringCatCmd, nullptr, nullptr, nullptr, 0},
    {"compare", StringCompareCmd, MoxCompileStringCmpCmd, nullptr, nullptr, 0},
    {"equal", StringEqualCmd, MoxCompileStringEqualCmd, nullptr, nullptr, 0},
    {"first", StringFirstCmd, MoxCompileStringFirstCmd, nullptr, nullptr, 0},
    {"index", StringIndexCmd, MoxCompileStringIndexCmd, nullptr, nullptr, 0},
    {"is", StringIsCmd, nullptr, nullptr, nullptr, 0},
    {"last", StringLastCmd, MoxCompileStringLastCmd, nullptr, nullptr, 0},
    {"length", StringLengthCmd, MoxCompileStringLenCmd, nullptr, nullptr, 0},
    {"map", StringMapCmd, MoxCompileStringMapCmd, nullptr, nullptr, 0},
    {"match", StringMatchCmd, MoxCompileStringMatchCmd, nullptr, nullptr, 0},
    {"range", StringRangeCmd, MoxCompileStringRangeCmd, nullptr, nullptr, 0},
    {"repeat", StringRepeatCmd, nullptr, nullptr, nullptr, 0},
    {"replace", StringReplaceCmd, nullptr, nullptr, nullptr, 0},
    {"reverse", StringReverseCmd, nullptr, nullptr, nullptr, 0},
    {"tolower", StringToLowerCmd, nullptr, nullptr, nullptr, 0},
    {"totitle", StringToTitleCmd, nullptr, nullptr, nullptr, 0},
    {"toupper", StringToUpperCmd, nullptr, nullptr, nullptr, 0},
    {"trim", StringTrimBothCmd, nullptr, nullptr, nullptr, 0},
    {"trimleft", StringTrimLeftCmd, nullptr, nullptr, nullptr, 0},
    {"trimright", StringTrimRightCmd, nullptr, nullptr, nullptr, 0},
    {"wordend", StringWordEndCmd, nullptr, nullptr, nullptr, 0},
    {"wordstart", StringWordStartCmd, nullptr, nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};

// Creates the `string` ensemble over ::mox::string::<subcommand>.
void MoxInitStringCmd(Mox_Interp *interp)
{
    (void)MoxMakeEnsemble(interp, "string", moxStringSubcommands);
}

// ---- switch -----------------------------------------------------------------------------------

namespace {

// Exact is the mode when no option chooses one; see SwitchOptions.
enum class SwitchMode { Exact, Glob, Regexp };

struct SwitchOptions {
    SwitchMode mode = SwitchMode::Exact;
    bool nocase = false;
    // Both names are borrowed from objv and null when not given. They are accepted in regexp mode
    // only, which ParseSwitchOptions checks.
    Mox_Obj *matchVarObj = nullptr;
    Mox_Obj *indexVarObj = nullptr;
    // 0 can stand for "no mode option yet", because word 0 is the command's name and so cannot be
    // an option.
    int modeWord = 0;                    // word that set the mode, for the repeated-option message
};

}  // namespace

// Sets message and error code together. It gives MOX_ERROR back for convenience, but
// ParseSwitchOptions, whose own error value is -1, and the command, which jumps to its cleanup, do
// not use that.
static int SwitchError(Mox_Interp *interp, Mox_Obj *messageObj, const char *code)
{
    Mox_SetObjResult(interp, messageObj);
    Mox_SetErrorCode(interp, "MOX", "OPERATION", "SWITCH", code, nullptr);
    return MOX_ERROR;
}

// Reads the options; returns the index of the string word, or -1 on error.
static int ParseSwitchOptions(Mox_Interp *interp, int objc, Mox_Obj *const objv[], SwitchOptions *options)
{
    static constexpr const char *switches[] = {"-exact", "-glob", "-indexvar", "-matchvar", "-nocase", "-regexp",
        "--", nullptr};
    enum { SW_EXACT, SW_GLOB, SW_INDEXVAR, SW_MATCHVAR, SW_NOCASE, SW_REGEXP, SW_LAST };
    int i = 1;
    // The last two words are not read as options, so at least the string and one word of arms
    // remain. In `switch -a {...}` the word "-a" is the string.
    for (; i < objc - 2; i++) {
        if (Mox_GetString(objv[i])[0] != '-') {
            break;
        }
        int index;
        if (Mox_GetIndexFromObj(interp, objv[i], switches, "option", 0, &index) != MOX_OK) {
            return -1;
        }
        if (index == SW_LAST) {
            i++;
            break;
        }
        if (index == SW_EXACT || index == SW_GLOB || index == SW_REGEXP) {
            // A second mode option is refused even if it repeats the first.
            if (options->modeWord != 0) {
                SwitchError(interp, Mox_ObjPrintf("bad option \"%s\": %s option already found",
                        Mox_GetString(objv[i]), Mox_GetString(objv[options->modeWord])), "DOUBLEOPT");
                return -1;
            }
            options->modeWord = i;
            options->mode = index == SW_EXACT ? SwitchMode::Exact
                    : index == SW_GLOB        ? SwitchMode::Glob
                                              : SwitchMode::Regexp;
        } else if (index == SW_NOCASE) {
            options->nocase = true;
        } else {
            // After the option there must be a variable name, the string and the arms. With 6
            // words an option at position 2 is fine, with the name at 3, the string at 4 and the
            // arms at 5; at position 3 the next word would already be the string.
            if (i >= objc - 3) {
                SwitchError(interp, Mox_ObjPrintf("missing variable name argument to %s option",
                        index == SW_INDEXVAR ? "-indexvar" : "-matchvar"), "NOVAR");
                return -1;
            }
            (index == SW_INDEXVAR ? options->indexVarObj : options->matchVarObj) = objv[++i];
        }
    }
    // Can only be checked after all the options are read, since -regexp may come after -matchvar
    // or -indexvar.
    if ((options->matchVarObj != nullptr || options->indexVarObj != nullptr) && options->mode != SwitchMode::Regexp) {
        SwitchError(interp, Mox_ObjPrintf("%s option requires -regexp option",
                options->indexVarObj != nullptr ? "-indexvar" : "-matchvar"), "MODERETURN");
        return -1;
    }
    // Index of the string word. It is at least 1, so -1 cannot be mistaken for a position.
    return i;
}

// Whether the string matches one pattern; -1 after a regexp error.
static int SwitchMatches(Mox_Interp *interp, const SwitchOptions &options, Mox_Obj *stringObj, Mox_Obj *patternObj)
{
    switch (options.mode) {
    case SwitchMode::Exact:
        if (options.nocase) {
            return CompareStrings(stringObj, patternObj, true, -1) == 0;
        }
        return strcmp(Mox_GetString(stringObj), Mox_GetString(patternObj)) == 0;
    case SwitchMode::Glob:
        return Mox_StringCaseMatch(Mox_GetString(stringObj), Mox_GetString(patternObj), options.nocase ? 1 : 0);
    default: {
        // The flags must be the same as in SetSwitchVars, which asks for this expression again and
        // reads the ranges of the match made here.
        Mox_RegExp regexp = Mox_GetRegExpFromObj(interp, patternObj,
                MOX_REG_ADVANCED | (options.nocase ? MOX_REG_NOCASE : 0));
        if (regexp == nullptr) {
            return -1;
        }
        // Gives the engine's answer on as it is: negative for an error, 0 for no match, positive
        // for a match. All ranges are recorded, as the match variables may need them.
        return Mox_RegExpExecObj(interp, regexp, stringObj, 0, -1, 0);
    }
    }
}

// Stores the match and index variables of a regexp match (regexp null: the
// default arm, both empty). May run scripts (traces).
static int SetSwitchVars(Mox_Interp *interp, const SwitchOptions &options, Mox_Obj *stringObj, Mox_Obj *patternObj,
        bool isDefault)
{
    // Both lists are built even if only one variable was named. The references taken here make
    // sure that a list no variable took over is freed at the end.
    Mox_Obj *matchesObj = Mox_NewListObj(0, nullptr);
    Mox_Obj *indicesObj = Mox_NewListObj(0, nullptr);
    Mox_IncrRefCount(matchesObj);
    Mox_IncrRefCount(indicesObj);
    if (!isDefault) {
        // Does not match again: the expression still holds the ranges of the match SwitchMatches
        // has just made. Another use of the same expression in between would replace them.
        Mox_RegExp regexp = Mox_GetRegExpFromObj(nullptr, patternObj,
                MOX_REG_ADVANCED | (options.nocase ? MOX_REG_NOCASE : 0));
        Mox_RegExpInfo info;
        Mox_RegExpGetInfo(regexp, &info);
        for (int i = 0; i <= info.nsubs; i++) {
            long start = -1, end = -1;
            MoxRegExpRangeUniChar(regexp, i, &start, &end);
            // Positions are stored with the end inclusive: a range 1 to 3 gives "1 2". A group
            // that took no part gives "-1 -1" and an empty text. No offset is added, as the search
            // began at 0.
            Mox_Obj *pair[2] = {Mox_NewLongObj(start), Mox_NewLongObj(start >= 0 ? end - 1 : -1)};
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, indicesObj, Mox_NewListObj(2, pair)));
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, matchesObj, start >= 0
                    ? Mox_GetRange(stringObj, static_cast<int>(start), static_cast<int>(end - 1)) : Mox_NewObj()));
        }
    }
    int code = MOX_OK;
    // The match variable is set first. If that fails, the index variable is left untouched.
    if ((options.matchVarObj != nullptr
                && Mox_ObjSetVar2(interp, options.matchVarObj, nullptr, matchesObj, MOX_LEAVE_ERR_MSG) == nullptr)
            || (options.indexVarObj != nullptr
                && Mox_ObjSetVar2(interp, options.indexVarObj, nullptr, indicesObj, MOX_LEAVE_ERR_MSG) == nullptr)) {
        code = MOX_ERROR;
    }
    Mox_DecrRefCount(matchesObj);
    Mox_DecrRefCount(indicesObj);
    return code;
}

// Runs after the chosen body and releases what MoxNRSwitchObjCmd handed over: the arms, the
// pattern that matched and the string. The body's code is passed on unchanged, so `break` and
// `continue` act on a loop around the switch.
static int SwitchCallback(void *data[], Mox_Interp *interp, int result)
{
    Mox_Obj *armsObj = static_cast<Mox_Obj *>(data[0]);
    Mox_Obj *patternObj = static_cast<Mox_Obj *>(data[1]);
    if (result == MOX_ERROR) {
        int numBytes;
        const char *pattern = Mox_GetStringFromObj(patternObj, &numBytes);
        // Long patterns are cut to at most 50 bytes for the message, at a character boundary so
        // that no half character is written. The dots show that something was left out.
        int cut = MoxUtfCharBoundary(pattern, numBytes, 50);
        Mox_AppendObjToErrorInfo(interp, Mox_ObjPrintf("\n    (\"%.*s%s\" arm line %d)", cut, pattern,
                cut < numBytes ? "..." : "", Mox_GetErrorLine(interp)));
    }
    Mox_DecrRefCount(patternObj);
    Mox_DecrRefCount(armsObj);
    Mox_DecrRefCount(static_cast<Mox_Obj *>(data[2]));
    return result;
}

// switch ?-option ...? string ?pattern body ...? ?default body?, the arms
// either as separate words or as one list. May run scripts.
int MoxNRSwitchObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    SwitchOptions options;
    // -2 stands for too few words to look at, apart from the -1 of an option error, which has
    // already set its message.
    int stringIndex = objc < 3 ? -2 : ParseSwitchOptions(interp, objc, objv, &options);
    if (stringIndex == -1) {
        return MOX_ERROR;
    }
    if (stringIndex == -2 || objc - stringIndex < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?-option ...? string ?pattern body ...? ?default body?");
        return MOX_ERROR;
    }
    // A private subject: matching converts it, which must not free a compiled
    // expression held by the same value as a pattern.
    Mox_Obj *stringObj = options.mode == SwitchMode::Regexp ? Mox_DuplicateObj(objv[stringIndex]) : objv[stringIndex];
    // Exactly one word after the string means that it holds the arms as a list.
    bool singleList = objc - stringIndex == 2;
    // The arms as one list value, private so that matching cannot free them.
    Mox_Obj *armsObj = singleList ? MoxListObjCopy(interp, objv[stringIndex + 1])
                                  : Mox_NewListObj(objc - stringIndex - 1, objv + stringIndex + 1);
    // Taken before the arms are checked, so that a duplicate made for the regexp mode is freed on
    // the error path too.
    Mox_IncrRefCount(stringObj);
    if (armsObj == nullptr) {
        Mox_DecrRefCount(stringObj);
        return MOX_ERROR;
    }
    Mox_IncrRefCount(armsObj);
    int armc;
    Mox_Obj **armv;
    MoxCannotFail(Mox_ListObjGetElements(nullptr, armsObj, &armc, &armv));
    int code = MOX_ERROR;
    // Patterns and bodies must pair up. An empty arms list has its own message; the odd case can
    // arise from both forms.
    if (armc == 0 || armc % 2 != 0) {
        if (armc == 0) {
            Mox_WrongNumArgs(interp, 1, objv, "?-option ...? string {?pattern body ...? ?default body?}");
        } else {
            SwitchError(interp, Mox_NewStringObj("extra switch pattern with no body", -1), "BADARM");
        }
        goto fail;
    }
    // The last body must be a real one. The search for a shared body below has no bound of its own
    // and depends on this check to stop inside the array.
    if (strcmp(Mox_GetString(armv[armc - 1]), "-") == 0) {
        SwitchError(interp, Mox_ObjPrintf("no body specified for pattern \"%s\"", Mox_GetString(armv[armc - 2])),
                "FALLTHROUGH");
        goto fail;
    }
    for (int i = 0; i < armc; i += 2) {
        // "default" is special only as the last pattern, where it matches without a test. Anywhere
        // else it is compared like an ordinary pattern.
        bool isDefault = i == armc - 2 && strcmp(Mox_GetString(armv[i]), "default") == 0;
        int matched = isDefault ? 1 : SwitchMatches(interp, options, stringObj, armv[i]);
        MoxCannotFail(Mox_ListObjGetElements(nullptr, armsObj, &armc, &armv));
        if (matched < 0) {
            goto fail;
        }
        if (matched == 0) {
            continue;
        }
        if (options.mode == SwitchMode::Regexp && SetSwitchVars(interp, options, stringObj, armv[i], isDefault)
                != MOX_OK) {
            goto fail;
        }
        // Setting the variables may have run scripts, so the element array is fetched again before
        // the body is looked up.
        MoxCannotFail(Mox_ListObjGetElements(nullptr, armsObj, &armc, &armv));
        int body = i + 1;
        // A body of "-" borrows the next one. With the arms {a - b {puts x}} a match on "a" starts
        // at body 1, finds "-" and takes body 3.
        while (strcmp(Mox_GetString(armv[body]), "-") == 0) {
            body += 2;
        }
        Mox_Obj *patternObj = armv[i];
        // The pattern gets its own reference for the error message. The references to the arms and
        // the string pass to the callback, and the function returns without reaching `fail`, so
        // each is dropped just once. Holding the arms also keeps the body alive while it runs.
        Mox_IncrRefCount(patternObj);
        Mox_NRAddCallback(interp, SwitchCallback, armsObj, patternObj, stringObj, nullptr);
        // A body inside a list is not a word of the command, so it has no word position to pass
        // on. A separate body has one: armv[body] is objv[stringIndex + 1 + body].
        if (singleList) {
            return MoxNREvalObjEx(interp, armv[body], 0, nullptr, 0);
        }
        return MoxNREvalObjEx(interp, armv[body], 0, interp->cmdFrame, stringIndex + 1 + body);
    }
    // No arm matched, which is not an error: the result is empty. This path goes on into the
    // `fail` label only for its releases, with the code already set to MOX_OK.
    Mox_ResetResult(interp);
    code = MOX_OK;
fail:
    Mox_DecrRefCount(armsObj);
    Mox_DecrRefCount(stringObj);
    return code;
}

int MoxSwitchObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    return Mox_NRCallObjProc(interp, MoxNRSwitchObjCmd, clientData, objc, objv);
}

// ---- subst ------------------------------------------------------------------------

// One piece of the template: a command substitution is evaluated here, so
// that a `return` inside it gives its value; everything else goes through
// the parser's token substitution. May run scripts.
static int SubstPiece(Mox_Interp *interp, Mox_Token *tokenPtr, int numTokens)
{
    // The token covers the brackets, so the script is one byte in and two bytes shorter: "[foo]"
    // has length 5 and the script "foo" 3.
    if (tokenPtr->kind == MOX_TOKEN_COMMAND) {
        return Mox_EvalEx(interp, tokenPtr->start + 1, tokenPtr->length - 2, 0);
    }
    int tokensLeft;
    return MoxSubstTokens(interp, tokenPtr, numTokens, &tokensLeft, 1, nullptr, nullptr);
}

// subst ?-nobackslashes? ?-nocommands? ?-novariables? string
// `break` ends the substitution with what was built so far, `continue`
// drops the piece; a malformed template fails after the pieces before the
// fault have run. May run scripts.
static int SubstObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    static const char *const options[] = {"-nobackslashes", "-nocommands", "-novariables", nullptr};
    // Same order as the option names. Each flag is switched on by MOX_SUBST_ALL, and the option
    // with the same index takes it away; giving an option twice changes nothing more.
    static const int optionFlags[] = {MOX_SUBST_BACKSLASHES, MOX_SUBST_COMMANDS, MOX_SUBST_VARIABLES};
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "?-nobackslashes? ?-nocommands? ?-novariables? string");
        return MOX_ERROR;
    }
    int flags = MOX_SUBST_ALL;
    for (int i = 1; i < objc - 1; i++) {
        int index;
        if (Mox_GetIndexFromObj(interp, objv[i], options, "option", 0, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        flags &= ~optionFlags[index];
    }
    int numBytes;
    const char *bytes = Mox_GetStringFromObj(objv[objc - 1], &numBytes);
    Mox_Parse parse;
    Mox_InterpState parseError = nullptr;
    // An error in the template is not raised at once but saved in parseError, while parse holds
    // the pieces found before it. These are substituted first.
    MoxSubstParse(interp, bytes, numBytes, flags, &parse, &parseError);
    Mox_Obj *resultObj = Mox_NewObj();
    Mox_IncrRefCount(resultObj);
    int code = MOX_OK;
    // The loop ends after the last piece or with `break`. Any other code that is not handled
    // leaves through the inner `break` and keeps its value for the caller.
    for (int i = 0; i < parse.tokenCount && code != MOX_BREAK;) {
        Mox_Token *tokenPtr = &parse.tokens[i];
        // A variable is followed by the tokens of its components, which belong to it and must be
        // stepped over with it. The other kinds count as one token.
        int numTokens = tokenPtr->kind == MOX_TOKEN_VARIABLE ? tokenPtr->componentCount + 1 : 1;
        code = SubstPiece(interp, tokenPtr, numTokens);
        // `return` inside a command gives the piece its value, like a normal end; the code must
        // not get out, or it would end the procedure around the subst.
        if (code == MOX_OK || code == MOX_RETURN) {
            Mox_AppendObjToObj(resultObj, Mox_GetObjResult(interp));
            code = MOX_OK;
        } else if (code == MOX_CONTINUE) {
            code = MOX_OK;
        } else if (code != MOX_BREAK) {
            break;
        }
        i += numTokens;
    }
    Mox_FreeParse(&parse);
    // `break` is a normal end here, and the text collected so far is kept.
    if (code == MOX_BREAK) {
        code = MOX_OK;
    }
    // The pieces went through, so it is now the turn of the saved template error. Restoring the
    // state puts its message back and returns its code; the collected text is dropped.
    if (code == MOX_OK && parseError != nullptr) {
        Mox_DecrRefCount(resultObj);
        return Mox_RestoreInterpState(interp, parseError);
    }
    // A piece failed on its own, and its error is already in the interpreter. The saved one is
    // released without being reported.
    if (parseError != nullptr) {
        Mox_DiscardInterpState(parseError);
    }
    if (code == MOX_OK) {
        Mox_SetObjResult(interp, resultObj);
    }
    Mox_DecrRefCount(resultObj);
    return code;
}

// Registers the command and then sets its compile procedure directly in the command's record, as
// Mox_CreateObjCommand is not given one.
void MoxInitSubstCmd(Mox_Interp *interp)
{
    Mox_Command token = Mox_CreateObjCommand(interp, "::subst", SubstObjCmd, nullptr, nullptr);
    MoxCommandOf(token)->compileProc = MoxCompileSubstCmd;
}
