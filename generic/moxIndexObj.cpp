// moxIndexObj.cpp: option and subcommand look-up with unique prefixes, the
// "index" value type that caches it, the standard "wrong # args" message,
// the ::mox::prefix commands and table-driven argument parsing.
//
// An index form is valid only for the exact table address and entry size it
// was made for; any other table looks the key up again.
#include "moxInt.h"

// List quoting: an element after the first needs no protection of a leading "#".
constexpr int notFirstElement = 8;

#include <climits>
#include <cstdio>
#include <cstdlib>

// Two objects may carry the same entry number for different tables, so the table address and
// stride are kept with the number and compared before it is reused. The table itself is not copied
// and must live as long as this form does.
struct IndexRep {
    const void *tablePtr;
    // Distance in bytes from one entry to the next, not an element count.
    int offset;
    int index;
};

// The table is an array of equal-sized records, each starting with a char pointer. With an offset
// of 16, entry 2 is read from byte 32. There is no bounds check: callers stop at the null pointer
// that ends the table or use an index already found.
static inline const char *EntryAt(const void *tablePtr, int offset, int index)
{
    return *reinterpret_cast<const char *const *>(static_cast<const char *>(tablePtr)
            + static_cast<ptrdiff_t>(offset) * index);
}

// Valid only while the type is moxIndexType; other types keep something else in the same slot, so
// callers test the type first.
static inline IndexRep *RepOf(const Mox_Obj *objPtr)
{
    return static_cast<IndexRep *>(objPtr->internalRep.asTwoPointers.first);
}

static void FreeIndex(Mox_Obj *objPtr)
{
    Mox_Free(RepOf(objPtr));
    objPtr->type = nullptr;
}

// The copy gets a block of its own, because FreeIndex releases the block of each object
// separately. Both copies still point at the same table.
static void DupIndex(Mox_Obj *srcPtr, Mox_Obj *dupPtr)
{
    IndexRep *rep = static_cast<IndexRep *>(Mox_Alloc(sizeof(IndexRep)));
    *rep = *RepOf(srcPtr);
    dupPtr->internalRep.asTwoPointers.first = rep;
    dupPtr->type = &moxIndexType;
}

// The text comes from the table, so it is the full entry even when the form was made from an
// abbreviation. This reads the table again, which is why it has to be alive still.
static void UpdateStringOfIndex(Mox_Obj *objPtr)
{
    IndexRep *rep = RepOf(objPtr);
    const char *entry = EntryAt(rep->tablePtr, rep->offset, rep->index);
    MoxInitStringRep(objPtr, entry, static_cast<int>(strlen(entry)));
}

// A bare string does not say which table it belongs to, so conversion fails whatever the value is.
// With a null interp it fails without a message.
static int SetIndexFromAny(Mox_Interp *interp, Mox_Obj *)
{
    if (interp != nullptr) {
        Mox_SetObjResult(interp, Mox_NewStringObj(
                "can't convert value to index except via Mox_GetIndexFromObj API", -1));
    }
    return MOX_ERROR;
}

const Mox_ObjType moxIndexType = {"index", FreeIndex, DupIndex, UpdateStringOfIndex, SetIndexFromAny};

// Callers must have the string form in place first, since the old internal form is thrown away
// here. An object that already has an index form keeps its block and only gets new contents, which
// avoids a free and an allocation when one word is looked up in several tables.
static void SetIndexForm(Mox_Obj *objPtr, const void *tablePtr, int offset, int index)
{
    IndexRep *rep;
    if (objPtr->type == &moxIndexType) {
        rep = RepOf(objPtr);
    } else {
        MoxFreeIntRep(objPtr);
        rep = static_cast<IndexRep *>(Mox_Alloc(sizeof(IndexRep)));
        objPtr->internalRep.asTwoPointers.first = rep;
        objPtr->internalRep.asTwoPointers.second = nullptr;
        objPtr->type = &moxIndexType;
    }
    *rep = {tablePtr, offset, index};
}

// The "bad/ambiguous ... must be ..." message and its error code.
static void IndexError(Mox_Interp *interp, const char *key, const void *tablePtr, int offset, const char *msg,
        int flags, int numAbbrev)
{
    Mox_Obj *resultObj = Mox_NewObj();
    // "ambiguous" is used only when several entries fit and abbreviations were allowed; under
    // MOX_EXACT the same key is just "bad".
    Mox_AppendStringsToObj(resultObj, (numAbbrev > 1 && !(flags & MOX_EXACT)) ? "ambiguous " : "bad ", msg,
            " \"", key, nullptr);
    int count = 0;
    int last = -1;
    // Finds the last entry with text before anything is listed. Empty entries are left out of the
    // message, so the final "or" cannot simply go before the last slot of the table.
    for (int i = 0; EntryAt(tablePtr, offset, i) != nullptr; i++) {
        if (*EntryAt(tablePtr, offset, i) != '\0') {
            last = i;
        }
    }
    if (last < 0) {
        Mox_AppendToObj(resultObj, "\": no valid options", -1);
    }
    for (int i = 0; i <= last; i++) {
        const char *entry = EntryAt(tablePtr, offset, i);
        if (*entry == '\0') {
            continue;
        }
        if (count == 0) {
            Mox_AppendStringsToObj(resultObj, "\": must be ", entry, nullptr);
        } else if (i == last) {
            // The count of names already written picks the separator: two entries give "a or b",
            // three give "a, b, or c".
            Mox_AppendStringsToObj(resultObj, count >= 2 ? ", or " : " or ", entry, nullptr);
        } else {
            Mox_AppendStringsToObj(resultObj, ", ", entry, nullptr);
        }
        count++;
    }
    Mox_SetObjResult(interp, resultObj);
    Mox_SetErrorCode(interp, "MOX", "LOOKUP", "INDEX", msg, key, nullptr);
}

// Looks for a cached answer first, then scans the table once, noting abbreviations until an exact
// match ends the search. Success caches the index in the object, so the next call with the same
// table and offset skips the scan. On failure *indexPtr is left alone, and a null interp
// suppresses the message.
extern "C" int Mox_GetIndexFromObjStruct(Mox_Interp *interp, Mox_Obj *objPtr, const void *tablePtr, int offset,
        const char *msg, int flags, int *indexPtr)
{
    // A stride smaller than a pointer cannot describe a table; zero would read the first entry
    // again and again without reaching the terminator.
    if (offset < static_cast<int>(sizeof(char *))) {
        offset = static_cast<int>(sizeof(char *));
    }
    if (objPtr->type == &moxIndexType) {
        IndexRep *rep = RepOf(objPtr);
        if (rep->tablePtr == tablePtr && rep->offset == offset) {
            *indexPtr = rep->index;
            return MOX_OK;
        }
    }
    // Fetching the text also makes sure a string form exists before SetIndexForm replaces the
    // internal one.
    const char *key = Mox_GetString(objPtr);
    int index = -1;
    int numAbbrev = 0;
    for (int i = 0; EntryAt(tablePtr, offset, i) != nullptr; i++) {
        const char *entry = EntryAt(tablePtr, offset, i);
        const char *p1 = key;
        const char *p2 = entry;
        while (*p1 == *p2 && *p1 != '\0') {
            p1++;
            p2++;
        }
        if (*p1 == '\0' && *p2 == '\0') {
            index = i;                   // an exact match wins over every abbreviation
            numAbbrev = 0;
            goto found;
        }
        // The key ran out before the entry did, so it is an abbreviation. With "all", "longest"
        // and "match", the key "m" ends with numAbbrev 1 and index 2. If several entries fit,
        // index holds the last of them and is not used.
        if (*p1 == '\0') {
            numAbbrev++;
            index = i;
        }
    }
    // An empty key is a prefix of every entry, so it is refused even when the table has just one;
    // only an empty entry, matched exactly above, accepts it.
    if ((flags & MOX_EXACT) || key[0] == '\0' || numAbbrev != 1) {
        if (interp != nullptr) {
            IndexError(interp, key, tablePtr, offset, msg, flags, numAbbrev);
        }
        return MOX_ERROR;
    }
found:
    SetIndexForm(objPtr, tablePtr, offset, index);
    *indexPtr = index;
    return MOX_OK;
}

// Repeats the cache test here to save a call for plain arrays of strings, whose stride is the size
// of one pointer.
extern "C" int Mox_GetIndexFromObj(Mox_Interp *interp, Mox_Obj *objPtr, const char *const *tablePtr,
        const char *msg, int flags, int *indexPtr)
{
    if (objPtr->type == &moxIndexType) {
        IndexRep *rep = RepOf(objPtr);
        if (rep->tablePtr == tablePtr && rep->offset == static_cast<int>(sizeof(char *))) {
            *indexPtr = rep->index;
            return MOX_OK;
        }
    }
    return Mox_GetIndexFromObjStruct(interp, objPtr, tablePtr, sizeof(char *), msg, flags, indexPtr);
}

// Turns the list into a temporary C table so that the ordinary look-up can be used. The index is a
// position in the list, and nothing stays cached in objPtr afterwards.
int MoxGetIndexFromObjList(Mox_Interp *interp, Mox_Obj *objPtr, Mox_Obj *tableObjPtr, const char *msg, int flags,
        int *indexPtr)
{
    int objc;
    Mox_Obj **objv;
    if (Mox_ListObjGetElements(interp, tableObjPtr, &objc, &objv) != MOX_OK) {
        return MOX_ERROR;
    }
    // When the key is the very object held in the list, its position is known without comparing
    // text.
    for (int i = 0; i < objc; i++) {
        if (objv[i] == objPtr) {
            *indexPtr = i;
            return MOX_OK;
        }
    }
    // One slot more than the list has elements, for the null pointer that ends the scan. The slots
    // borrow the elements' strings.
    const char **table = static_cast<const char **>(Mox_Alloc(sizeof(char *) * (static_cast<size_t>(objc) + 1)));
    for (int i = 0; i < objc; i++) {
        table[i] = Mox_GetString(objv[i]);
    }
    table[objc] = nullptr;
    (void)Mox_GetString(objPtr);         // the string must outlive the temporary table
    int code = Mox_GetIndexFromObjStruct(interp, objPtr, table, sizeof(char *), msg, flags, indexPtr);
    // Must come before the table is freed. A form left behind would point at released memory, and
    // a later table allocated at the same address could be taken for this one and yield a stale
    // index.
    if (objPtr->type == &moxIndexType) {
        MoxFreeIntRep(objPtr);
    }
    Mox_Free(table);
    return code;
}

// ---- "wrong # args" ---------------------------------------------------------------------

static void AppendWord(Mox_Obj *messageObj, Mox_Obj *wordObj, bool isFirst)
{
    // A word already resolved by a look-up is shown by its full name, so a subcommand typed as
    // "lo" appears as "longest" in the message.
    if (wordObj->type == &moxIndexType) {
        IndexRep *rep = RepOf(wordObj);
        Mox_AppendToObj(messageObj, EntryAt(rep->tablePtr, rep->offset, rep->index), -1);
        return;
    }
    int numBytes;
    const char *text = Mox_GetStringFromObj(wordObj, &numBytes);
    // The first word, the command name, is written as it stands; later words are quoted as list
    // elements so that spaces or braces in them stay readable.
    if (isFirst) {
        Mox_AppendToObj(messageObj, text, numBytes);
        return;
    }
    int quoteFlags;
    int needed = Mox_ScanCountedElement(text, numBytes, &quoteFlags);
    char space[MOX_RESULT_SIZE];
    // Short words are quoted in the stack buffer. The strict comparison leaves room for a
    // terminating null, as does the extra byte of the heap block.
    char *quoted = needed < MOX_RESULT_SIZE ? space : static_cast<char *>(Mox_Alloc(static_cast<size_t>(needed) + 1));
    int written = Mox_ConvertCountedElement(text, numBytes, quoted, quoteFlags | notFirstElement);
    Mox_AppendToObj(messageObj, quoted, written);
    if (quoted != space) {
        Mox_Free(quoted);
    }
}

// Here objc counts the leading words to repeat, not the words the command received; message
// describes the arguments that should follow them and may be null.
extern "C" void Mox_WrongNumArgs(Mox_Interp *interp, int objc, Mox_Obj *const objv[], const char *message)
{
    Interp *iPtr = interp;
    Mox_Obj *messageObj;
    // With this flag the previous message stays and another form is added, giving: should be "x"
    // or "y". The flag is cleared at once so that it affects one message only, and the result is
    // duplicated before it is appended to.
    if (iPtr->flags & INTERP_ALTERNATE_WRONG_ARGS) {
        iPtr->flags &= ~INTERP_ALTERNATE_WRONG_ARGS;
        messageObj = Mox_DuplicateObj(Mox_GetObjResult(interp));
        Mox_AppendToObj(messageObj, " or \"", -1);
    } else {
        messageObj = Mox_NewStringObj("wrong # args: should be \"", -1);
    }
    bool isFirst = true;
    const EnsembleRewrite &rewrite = iPtr->ensembleRewrite;
    // An ensemble has replaced the user's leading words. The words as typed are printed first,
    // then the inserted ones are skipped: with 2 removed and 1 inserted, both source words appear
    // and objv continues from its second element. If objc does not cover the inserted words, objv
    // is printed unchanged.
    if (rewrite.sourceObjs != nullptr && objc >= rewrite.numInsertedObjs) {
        for (int i = 0; i < rewrite.numRemovedObjs; i++) {
            if (!isFirst) {
                Mox_AppendToObj(messageObj, " ", 1);
            }
            AppendWord(messageObj, rewrite.sourceObjs[i], isFirst);
            isFirst = false;
        }
        objv += rewrite.numInsertedObjs;
        objc -= rewrite.numInsertedObjs;
    }
    for (int i = 0; i < objc; i++) {
        if (!isFirst) {
            Mox_AppendToObj(messageObj, " ", 1);
        }
        AppendWord(messageObj, objv[i], isFirst);
        isFirst = false;
    }
    if (message != nullptr && *message != '\0') {
        if (!isFirst) {
            Mox_AppendToObj(messageObj, " ", 1);
        }
        Mox_AppendToObj(messageObj, message, -1);
    }
    Mox_AppendToObj(messageObj, "\"", 1);
    Mox_SetObjResult(interp, messageObj);
    Mox_SetErrorCode(interp, "MOX", "WRONGARGS", nullptr);
}

// ---- ::mox::prefix ------------------------------------------------------------------------

static int PrefixAllCmd(Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 4) {
        Mox_WrongNumArgs(interp, 2, objv, "table string");
        return MOX_ERROR;
    }
    int tableObjc;
    Mox_Obj **tableObjv;
    if (Mox_ListObjGetElements(interp, objv[2], &tableObjc, &tableObjv) != MOX_OK) {
        return MOX_ERROR;
    }
    int length;
    const char *string = Mox_GetStringFromObj(objv[3], &length);
    Mox_Obj *resultObj = Mox_NewListObj(0, nullptr);
    for (int i = 0; i < tableObjc; i++) {
        int elemLength;
        const char *elemString = Mox_GetStringFromObj(tableObjv[i], &elemLength);
        if (elemLength >= length && memcmp(elemString, string, static_cast<size_t>(length)) == 0) {
            MoxCannotFail(Mox_ListObjAppendElement(interp, resultObj, tableObjv[i]));
        }
    }
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

// Keeps a pointer to the first matching element and only shortens its length as further matches
// come in, so no text is copied until the result is made.
static int PrefixLongestCmd(Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 4) {
        Mox_WrongNumArgs(interp, 2, objv, "table string");
        return MOX_ERROR;
    }
    int tableObjc;
    Mox_Obj **tableObjv;
    if (Mox_ListObjGetElements(interp, objv[2], &tableObjc, &tableObjv) != MOX_OK) {
        return MOX_ERROR;
    }
    int length;
    const char *string = Mox_GetStringFromObj(objv[3], &length);
    const char *resultString = nullptr;
    int resultLength = 0;
    for (int i = 0; i < tableObjc; i++) {
        int elemLength;
        const char *elemString = Mox_GetStringFromObj(tableObjv[i], &elemLength);
        if (elemLength < length || memcmp(elemString, string, static_cast<size_t>(length)) != 0) {
            continue;
        }
        if (resultString == nullptr) {
            resultString = elemString;
            resultLength = elemLength;
            continue;
        }
        int common = 0;
        // For "fc" with "fconfigure" and "fcopy", the length starts at 10 and drops to 3, leaving
        // "fco".
        while (common < resultLength && common < elemLength && resultString[common] == elemString[common]) {
            common++;
        }
        // Two characters can share their first byte: C3 A9 and C3 A8 agree for one byte, the next
        // is a continuation byte, so the length goes back to 0 and the half character is dropped.
        // If the whole current result matched, its end is already a character boundary.
        if (common < resultLength) {
            // Never end inside a multi-byte character.
            while (common > 0 && (static_cast<unsigned char>(resultString[common]) & 0xC0) == 0x80) {
                common--;
            }
        }
        resultLength = common;
    }
    // Without a match the pointer is still null, and a length of 0 gives an empty result rather
    // than an error.
    Mox_SetObjResult(interp, Mox_NewStringObj(resultString, resultString != nullptr ? resultLength : 0));
    return MOX_OK;
}

// Returns MOX_ERROR so that callers can report and leave in one statement.
static int PrefixMatchOptionError(Mox_Interp *interp, const char *message, const char *code1, const char *code2)
{
    Mox_SetObjResult(interp, Mox_NewStringObj(message, -1));
    Mox_SetErrorCode(interp, "MOX", code1, code2, nullptr);
    return MOX_ERROR;
}

static int PrefixMatchCmd(Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    static constexpr const char *matchOptions[] = {"-error", "-exact", "-message", nullptr};
    // The values must follow the order of matchOptions, because the look-up returns a position in
    // that array.
    enum { PRFMATCH_ERROR, PRFMATCH_EXACT, PRFMATCH_MESSAGE };
    if (objc < 4) {
        Mox_WrongNumArgs(interp, 2, objv, "?options? table string");
        return MOX_ERROR;
    }
    int flags = 0;
    const char *message = "option";
    Mox_Obj *errorObj = nullptr;
    int errorLength = 0;
    // The last two words are the table and the string, so they are never read as options, even if
    // they start with a dash.
    for (int i = 2; i < objc - 2; i++) {
        int index;
        if (Mox_GetIndexFromObj(interp, objv[i], matchOptions, "option", 0, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        if (index == PRFMATCH_EXACT) {
            flags |= MOX_EXACT;
            continue;
        }
        // The value must lie before the last two words. With "match -message table string", objc
        // is 5 and i is 2, which is more than 1, so the value is missing; one more word makes the
        // limit 2 and passes.
        if (i > objc - 4) {
            return PrefixMatchOptionError(interp, index == PRFMATCH_MESSAGE ? "missing value for -message"
                    : "missing value for -error", "OPERATION", "NOARG");
        }
        i++;
        if (index == PRFMATCH_MESSAGE) {
            message = Mox_GetString(objv[i]);
            continue;
        }
        errorObj = objv[i];
        if (Mox_ListObjLength(interp, errorObj, &errorLength) != MOX_OK) {
            return MOX_ERROR;
        }
        // The options are key and value pairs, and more pairs are appended to them later, so an
        // odd count would shift every following key.
        if (errorLength % 2 != 0) {
            return PrefixMatchOptionError(interp, "error options must have an even number of elements", "VALUE",
                    "DICTIONARY");
        }
    }
    Mox_Obj *tableObj = objv[objc - 2];
    int index;
    if (MoxGetIndexFromObjList(interp, objv[objc - 1], tableObj, message, flags, &index) != MOX_OK) {
        if (errorObj == nullptr) {
            return MOX_ERROR;
        }
        // An empty -error list asks for no error at all: the look-up message is cleared and the
        // command succeeds with an empty result.
        if (errorLength == 0) {
            Mox_ResetResult(interp);
            return MOX_OK;
        }
        // An error at this level, never a return: the options get "-code 1 -level 0".
        errorObj = Mox_DuplicateObj(errorObj);
        // Added to a duplicate, because the original list is an argument word that belongs to the
        // caller. The message from the failed look-up stays in the interp result.
        MoxCannotFail(Mox_ListObjAppendElement(interp, errorObj, Mox_NewStringObj("-code", -1)));
        MoxCannotFail(Mox_ListObjAppendElement(interp, errorObj, Mox_NewIntObj(MOX_ERROR)));
        MoxCannotFail(Mox_ListObjAppendElement(interp, errorObj, Mox_NewStringObj("-level", -1)));
        MoxCannotFail(Mox_ListObjAppendElement(interp, errorObj, Mox_NewIntObj(0)));
        return Mox_SetReturnOptions(interp, errorObj);
    }
    Mox_Obj *resultObj;
    // The result is the full table element, not the abbreviation that was given.
    if (Mox_ListObjIndex(interp, tableObj, index, &resultObj) != MOX_OK) {
        return MOX_ERROR;
    }
    Mox_SetObjResult(interp, resultObj);
    return MOX_OK;
}

static int PrefixObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    static constexpr const char *subcommands[] = {"all", "longest", "match", nullptr};
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
        return MOX_ERROR;
    }
    int index;
    // The null interp keeps the look-up quiet so that this command can set its own message and
    // error code. Success also caches the index in objv[1], which lets usage messages show the
    // full subcommand name.
    if (Mox_GetIndexFromObj(nullptr, objv[1], subcommands, "subcommand", 0, &index) != MOX_OK) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("unknown or ambiguous subcommand \"%s\": must be all, longest, "
                "or match", Mox_GetString(objv[1])));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "SUBCOMMAND", Mox_GetString(objv[1]), nullptr);
        return MOX_ERROR;
    }
    // The case numbers are positions in subcommands, so a reordered or extended array needs this
    // switch changed with it.
    switch (index) {
    case 0:
        return PrefixAllCmd(interp, objc, objv);
    case 1:
        return PrefixLongestCmd(interp, objc, objv);
    default:
        return PrefixMatchCmd(interp, objc, objv);
    }
}

void MoxInitPrefixCmd(Mox_Interp *interp)
{
    (void)Mox_CreateObjCommand(interp, "::mox::prefix", PrefixObjCmd, nullptr, nullptr);
}

// ---- table-driven argument parsing -------------------------------------------------------

static void PrintUsage(Mox_Interp *interp, const Mox_ArgvInfo *argTable)
{
    int width = 4;
    for (const Mox_ArgvInfo *infoPtr = argTable; infoPtr->type != MOX_ARGV_END; infoPtr++) {
        if (infoPtr->keyStr != nullptr && static_cast<int>(strlen(infoPtr->keyStr)) > width) {
            width = static_cast<int>(strlen(infoPtr->keyStr));
        }
    }
    Mox_Obj *msgObj = Mox_NewStringObj("Command-specific options:", -1);
    for (const Mox_ArgvInfo *infoPtr = argTable; infoPtr->type != MOX_ARGV_END; infoPtr++) {
        if (infoPtr->type == MOX_ARGV_HELP && infoPtr->keyStr == nullptr) {
            Mox_AppendPrintfToObj(msgObj, "\n%s", infoPtr->helpStr);
            continue;
        }
        Mox_AppendPrintfToObj(msgObj, "\n %s:", infoPtr->keyStr);
        // With a longest key of 8 characters, a key of 2 gets 7 spaces and the longest gets 1, so
        // the help texts line up.
        int numSpaces = width + 1 - static_cast<int>(strlen(infoPtr->keyStr));
        for (int i = 0; i < numSpaces; i++) {
            Mox_AppendToObj(msgObj, " ", 1);
        }
        Mox_AppendToObj(msgObj, infoPtr->helpStr, -1);
        if (infoPtr->type == MOX_ARGV_INT) {
            Mox_AppendPrintfToObj(msgObj, "\n\t\tDefault value: %d", *static_cast<int *>(infoPtr->dstPtr));
        } else if (infoPtr->type == MOX_ARGV_FLOAT) {
            Mox_AppendPrintfToObj(msgObj, "\n\t\tDefault value: %g", *static_cast<double *>(infoPtr->dstPtr));
        } else if (infoPtr->type == MOX_ARGV_STRING) {
            const char *value = *static_cast<const char **>(infoPtr->dstPtr);
            if (value != nullptr) {
                Mox_AppendPrintfToObj(msgObj, "\n\t\tDefault value: \"%s\"", value);
            }
        }
    }
    Mox_SetObjResult(interp, msgObj);
}

// A null return has two meanings, told apart by *isAmbiguousPtr: no key fits, with no message set,
// or several do, with the message already in the interp. A single abbreviation is returned only
// after the whole table was searched.
static const Mox_ArgvInfo *MatchArgKey(Mox_Interp *interp, const Mox_ArgvInfo *argTable, const char *word,
        bool *isAmbiguousPtr)
{
    const Mox_ArgvInfo *matchPtr = nullptr;
    size_t length = strlen(word);
    *isAmbiguousPtr = false;
    for (const Mox_ArgvInfo *infoPtr = argTable; infoPtr->type != MOX_ARGV_END; infoPtr++) {
        if (infoPtr->keyStr == nullptr) {
            continue;
        }
        // The length test comes first, as a word of one character has only its terminator at
        // position 1.
        if (length > 1 && infoPtr->keyStr[1] != word[1]) {
            continue;                    // quick test on the second character
        }
        if (strncmp(infoPtr->keyStr, word, length) != 0) {
            continue;
        }
        // The key ends where the word does, so it is exact and wins over an abbreviation noted
        // earlier.
        if (infoPtr->keyStr[length] == '\0') {
            return infoPtr;
        }
        if (matchPtr != nullptr) {
            *isAmbiguousPtr = true;
            Mox_SetObjResult(interp, Mox_ObjPrintf("ambiguous option \"%s\"", word));
            return nullptr;
        }
        matchPtr = infoPtr;
    }
    return matchPtr;
}

// Stores the value of one argument row; returns the words consumed or -1.
static int StoreArg(Mox_Interp *interp, const Mox_ArgvInfo *infoPtr, const char *word, int srcIndex, int objc,
        Mox_Obj *const *objv)
{
    bool hasNext = srcIndex < objc;
    switch (infoPtr->type) {
    // srcPtr holds the integer itself in pointer form and is not dereferenced.
    case MOX_ARGV_CONSTANT:
        *static_cast<int *>(infoPtr->dstPtr) = static_cast<int>(reinterpret_cast<intptr_t>(infoPtr->srcPtr));
        return 0;
    case MOX_ARGV_INT:
    case MOX_ARGV_STRING:
    case MOX_ARGV_FLOAT:
        if (!hasNext) {
            Mox_SetObjResult(interp, Mox_ObjPrintf("\"%s\" option requires an additional argument", word));
            return -1;
        }
        // Stores a pointer into the word's own string, so the value is good only while that object
        // lives and keeps its string.
        if (infoPtr->type == MOX_ARGV_STRING) {
            *static_cast<const char **>(infoPtr->dstPtr) = Mox_GetString(objv[srcIndex]);
        } else if (infoPtr->type == MOX_ARGV_INT) {
            // Converted with a null interp so that the message can name the option as the user
            // typed it.
            if (Mox_GetIntFromObj(nullptr, objv[srcIndex], static_cast<int *>(infoPtr->dstPtr)) != MOX_OK) {
                Mox_SetObjResult(interp, Mox_ObjPrintf("expected integer argument for \"%s\" but got \"%s\"", word,
                        Mox_GetString(objv[srcIndex])));
                return -1;
            }
        } else if (Mox_GetDoubleFromObj(nullptr, objv[srcIndex], static_cast<double *>(infoPtr->dstPtr))
                != MOX_OK) {
            Mox_SetObjResult(interp, Mox_ObjPrintf("expected floating-point argument for \"%s\" but got \"%s\"",
                    word, Mox_GetString(objv[srcIndex])));
            return -1;
        }
        return 1;
    case MOX_ARGV_FUNC: {
        Mox_ArgvFuncProc *handler = reinterpret_cast<Mox_ArgvFuncProc *>(infoPtr->srcPtr);
        // The handler's answer tells whether it used the next word, and it gets null when there is
        // none. This kind of row cannot report an error.
        return handler(infoPtr->clientData, hasNext ? objv[srcIndex] : nullptr, infoPtr->dstPtr) ? 1 : 0;
    }
    case MOX_ARGV_GENFUNC: {
        Mox_ArgvGenFuncProc *handler = reinterpret_cast<Mox_ArgvGenFuncProc *>(infoPtr->srcPtr);
        int left = handler(infoPtr->clientData, interp, objc - srcIndex, objv + srcIndex, infoPtr->dstPtr);
        // The handler returns how many words it left, so the difference is what it used: 5 offered
        // and 3 left means 2 consumed. A negative answer is a failure.
        return left < 0 ? -1 : (objc - srcIndex) - left;
    }
    default:
        Mox_SetObjResult(interp, Mox_ObjPrintf("bad argument type %d in Mox_ArgvInfo", infoPtr->type));
        return -1;
    }
}

// Values are stored while the words are read, so destinations set before an error keep their new
// values. *objcPtr and *remObjv change only on success and only when remObjv is given; the caller
// then owns the new array, while the word objects in it are just borrowed.
extern "C" int Mox_ParseArgsObjv(Mox_Interp *interp, const Mox_ArgvInfo *argTable, int *objcPtr,
        Mox_Obj *const *objv, Mox_Obj ***remObjv)
{
    int objc = *objcPtr;
    Mox_Obj **leftOver = nullptr;
    int leftCount = 0;
    if (remObjv != nullptr) {
        // Room for the command name, every other word and a closing null, which is the most that
        // can be left over.
        leftOver = static_cast<Mox_Obj **>(Mox_Alloc(sizeof(Mox_Obj *) * (static_cast<size_t>(objc) + 1)));
        leftOver[leftCount++] = objv[0];
    }
    int srcIndex = 1;
    while (srcIndex < objc) {
        Mox_Obj *curArg = objv[srcIndex++];
        const char *word = Mox_GetString(curArg);
        bool isAmbiguous;
        const Mox_ArgvInfo *infoPtr = MatchArgKey(interp, argTable, word, &isAmbiguous);
        if (isAmbiguous) {
            goto error;
        }
        if (infoPtr == nullptr) {
            if (remObjv == nullptr) {
                Mox_SetObjResult(interp, Mox_ObjPrintf("unrecognized argument \"%s\"", word));
                goto error;
            }
            leftOver[leftCount++] = curArg;
            continue;
        }
        // The usage text becomes the interp result and parsing ends with MOX_ERROR, so a help
        // request stops the caller like a failed parse.
        if (infoPtr->type == MOX_ARGV_HELP) {
            PrintUsage(interp, argTable);
            goto error;
        }
        if (infoPtr->type == MOX_ARGV_REST) {
            // srcIndex has already moved past the option, so the stored number is the position in
            // objv of the first word that was not examined.
            if (infoPtr->dstPtr != nullptr) {
                *static_cast<int *>(infoPtr->dstPtr) = srcIndex;
            }
            break;
        }
        int used = StoreArg(interp, infoPtr, word, srcIndex, objc, objv);
        if (used < 0) {
            goto error;
        }
        srcIndex += used;
    }
    if (remObjv == nullptr) {
        return MOX_OK;
    }
    // Words after a rest option are passed on unexamined, even if they look like options. After a
    // normal end of the loop nothing is left to copy.
    while (srcIndex < objc) {
        leftOver[leftCount++] = objv[srcIndex++];
    }
    leftOver[leftCount] = nullptr;
    *objcPtr = leftCount;
    *remObjv = leftOver;
    return MOX_OK;

error:
    // Reached from every failure, before or after words were collected; leftOver is null when the
    // caller did not ask for the remaining words.
    if (leftOver != nullptr) {
        Mox_Free(leftOver);
    }
    return MOX_ERROR;
}
