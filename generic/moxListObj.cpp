// moxListObj.cpp: the "list" value type, the list text form, and index values.
//
// A list value points at a ListInfo shared by its duplicates; a ListInfo whose
// refCount is above 1 is never written (copy first). The empty list has no
// ListInfo at all: any value whose string form is the shared empty string is
// an empty list without conversion. Quoting of elements is decided by
// MoxScanElement and carried out by MoxConvertElement; both are shared with
// dynamic strings and dictionaries. Index values ("end-1", "3+2") are parsed
// at the end of this file and computed in 64 bits, then clamped to int, so no
// index text can wrap into another valid index.
#include "moxInt.h"

#include <algorithm>
#include <climits>
#include <cstdio>

static void FreeListInternalRep(Mox_Obj *listObj);
static void DupListInternalRep(Mox_Obj *srcObj, Mox_Obj *copyObj);
static void UpdateStringOfList(Mox_Obj *listObj);
static int SetListFromAny(Mox_Interp *interp, Mox_Obj *objPtr);

// A value with this type holds its ListInfo in the first of its two internal words. SetListRep is
// the place here that installs the type, together with a record. A list may hold a record whose
// count is 0, for example after parsing a text of blanks, so "no record" and "no elements" have to
// be handled separately.
constinit const Mox_ObjType moxListType = {
    "list", FreeListInternalRep, DupListInternalRep, UpdateStringOfList, SetListFromAny,
};

// Up to this many elements are quoted with flags kept on the C stack.
static constexpr int LOCAL_FLAG_COUNT = 20;

static inline ListInfo *ListRepOf(const Mox_Obj *listObj)
{
    return static_cast<ListInfo *>(listObj->internalRep.asTwoPointers.first);
}

// The caller's hold on info moves into the value; refCount is not raised here. The second word is
// cleared because MoxLsetFlat uses it as a parent link during its walk, and a new or duplicated
// list must not start out linked. The string form is left alone, so a caller whose elements differ
// from the present text must drop that text itself.
static inline void SetListRep(Mox_Obj *listObj, ListInfo *info)
{
    listObj->internalRep.asTwoPointers.first = info;
    listObj->internalRep.asTwoPointers.second = nullptr;
    listObj->type = &moxListType;
}

static inline bool IsListSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The multiplication is done in size_t, so a large capacity is not multiplied in int first.
static inline size_t ListInfoBytes(int capacity)
{
    return sizeof(ListInfo) + sizeof(Mox_Obj *) * static_cast<size_t>(capacity);
}

// Callers build the message only when there is an interpreter to take it.
static void SetError(Mox_Interp *interp, Mox_Obj *messageObj, const char *code1, const char *code2,
        const char *code3, const char *code4)
{
    assert(interp != nullptr);
    Mox_SetObjResult(interp, messageObj);
    Mox_SetErrorCode(interp, code1, code2, code3, code4, static_cast<char *>(nullptr));
}

static void ListTooLong(Mox_Interp *interp)
{
    // With a null interp the caller wants the return code alone, so no message value is created.
    if (interp == nullptr) {
        return;
    }
    SetError(interp, Mox_ObjPrintf("max length of a Mox list (%d elements) exceeded", LIST_MAX), "MOX", "MEMORY",
            nullptr, nullptr);
}

// ---- records -------------------------------------------------------------------

// A record with room for capacity elements, refCount 1 and no elements; null
// when the allocation fails or the capacity is beyond LIST_MAX.
static ListInfo *AttemptNewListInfo(int capacity)
{
    if (capacity <= 0 || capacity > LIST_MAX) {
        return nullptr;
    }
    auto *info = static_cast<ListInfo *>(Mox_AttemptAlloc(ListInfoBytes(capacity)));
    if (info == nullptr) {
        return nullptr;
    }
    info->refCount = 1;
    info->capacity = capacity;
    info->count = 0;
    info->canonical = 0;
    return info;
}

// Returns a record holding the given values (each gains a reference), or
// null with the error in interp (when given). Panics instead when mayFail
// is false.
static ListInfo *NewListIntRep(Mox_Interp *interp, int capacity, int objc, Mox_Obj *const objv[], bool mayFail)
{
    // This check panics even when mayFail is true, so callers that may have nothing to store ask
    // for one slot instead, as SetListFromAny does when its bound is 0.
    if (capacity <= 0) {
        Mox_Panic("NewListIntRep: expects postive element count");
    }
    if (capacity > LIST_MAX) {
        if (!mayFail) {
            Mox_Panic("max length of a Mox list (%d elements) exceeded", LIST_MAX);
        }
        ListTooLong(interp);
        return nullptr;
    }
    ListInfo *info = AttemptNewListInfo(capacity);
    if (info == nullptr) {
        size_t numBytes = ListInfoBytes(capacity);
        if (!mayFail) {
            Mox_Panic("list creation failed: unable to alloc %u bytes", static_cast<unsigned>(numBytes));
        }
        if (interp != nullptr) {
            SetError(interp, Mox_ObjPrintf("list creation failed: unable to alloc %u bytes",
                    static_cast<unsigned>(numBytes)), "MOX", "MEMORY", nullptr, nullptr);
        }
        return nullptr;
    }
    // With objc 0 the record starts empty and the caller fills elements[count++] itself, taking a
    // reference for each value. ReleaseListInfo later drops one reference for each of the first
    // count slots, so count must not run ahead of the slots that are filled and referenced.
    for (int i = 0; i < objc; i++) {
        info->elements[i] = objv[i];
        Mox_IncrRefCount(objv[i]);
    }
    info->count = objc;
    return info;
}

// Gives up one value's hold on the record. The record owns one reference per element however many
// values share it, so the elements are let go by the last holder alone: with two duplicates the
// first call takes refCount from 2 to 1 and returns.
static void ReleaseListInfo(ListInfo *info)
{
    if (--info->refCount > 0) {
        return;
    }
    // Element frees nest only through MoxFreeObj's deferral stack, never here.
    for (int i = 0; i < info->count; i++) {
        Mox_DecrRefCount(info->elements[i]);
    }
    Mox_Free(info);
}

// The value is detached from its record before the record is released, so it no longer points at
// the elements while they are being freed.
static void FreeListInternalRep(Mox_Obj *listObj)
{
    ListInfo *info = ListRepOf(listObj);
    listObj->internalRep.asTwoPointers.first = nullptr;
    listObj->type = nullptr;
    if (info != nullptr) {
        ReleaseListInfo(info);
    }
}

// Duplicating costs one increment whatever the length, and no element gains a reference. In
// exchange, code that writes to a record must first look at refCount and copy when it is above 1,
// as UnsharedListRep, GrowForAppend and Mox_ListObjReplace do.
static void DupListInternalRep(Mox_Obj *srcObj, Mox_Obj *copyObj)
{
    ListInfo *info = ListRepOf(srcObj);
    info->refCount++;
    SetListRep(copyObj, info);
}

// Makes sure listObj's record is not shared with another value, copying it
// (with at least the given capacity) when it is. Null on allocation failure,
// with the message in interp.
static ListInfo *UnsharedListRep(Mox_Interp *interp, Mox_Obj *listObj, int capacity)
{
    ListInfo *info = ListRepOf(listObj);
    if (info->refCount == 1) {
        return info;
    }
    // The copy must have room for what is already there, even when the caller asks for less.
    if (capacity < info->count) {
        capacity = info->count;
    }
    // The requested capacity is tried silently, then the bare element count, and just that second
    // failure leaves a message. For 3 elements and a capacity of 200 the tries are 200, then 3. An
    // empty record still needs one slot, since a capacity of 0 is refused.
    ListInfo *copy = AttemptNewListInfo(capacity > 0 ? capacity : 1);
    if (copy == nullptr) {
        copy = NewListIntRep(interp, info->count > 0 ? info->count : 1, 0, nullptr, true);
        if (copy == nullptr) {
            return nullptr;
        }
    }
    // Both records point at the same elements afterwards, so each element gains a reference for
    // the copy. The old record loses one holder and cannot reach 0 here, because its refCount was
    // above 1 on entry.
    for (int i = 0; i < info->count; i++) {
        copy->elements[i] = info->elements[i];
        Mox_IncrRefCount(copy->elements[i]);
    }
    copy->count = info->count;
    copy->canonical = info->canonical;
    info->refCount--;
    listObj->internalRep.asTwoPointers.first = copy;
    return copy;
}

// ---- construction ---------------------------------------------------------------

extern "C" Mox_Obj *Mox_NewListObj(int objc, Mox_Obj *const objv[])
{
    // A new value starts as the empty string, which already is the empty list, so objc <= 0 needs
    // no record. Otherwise the record is attached and the text is set to null, to be generated on
    // demand. Too many elements or a failed allocation panics, so NewListIntRep does not return
    // null here.
    Mox_Obj *listObj = MoxNewObjInline();
    if (objc <= 0) {
        return listObj;
    }
    SetListRep(listObj, NewListIntRep(nullptr, objc, objc, objv, false));
    listObj->stringRep = nullptr;
    return listObj;
}

// Gives out an empty record for the caller to fill in directly. The caller stores the elements,
// takes a reference for each and sets count, then passes the record to MoxNewListFromRecord.
ListInfo *MoxNewListRecord(int capacity)
{
    return NewListIntRep(nullptr, capacity, 0, nullptr, false);
}

// Takes over the caller's record and the element references in it; nothing is counted up again. A
// record that was left empty is freed at once, and the value stays the shared empty string that
// other code recognises as an empty list.
Mox_Obj *MoxNewListFromRecord(ListInfo *info)
{
    Mox_Obj *listObj = MoxNewObjInline();
    if (info->count == 0) {
        Mox_Free(info);
        return listObj;
    }
    SetListRep(listObj, info);
    listObj->stringRep = nullptr;
    return listObj;
}

extern "C" Mox_Obj *Mox_DbNewListObj(int objc, Mox_Obj *const objv[], const char *, int)
{
    return Mox_NewListObj(objc, objv);
}

extern "C" void Mox_SetListObj(Mox_Obj *objPtr, int objc, Mox_Obj *const objv[])
{
    MoxCheckUnshared(objPtr, "Mox_SetListObj");
    // Build first: objv may hold elements of objPtr's own list.
    ListInfo *info = objc > 0 ? NewListIntRep(nullptr, objc, objc, objv, false) : nullptr;
    MoxFreeIntRep(objPtr);
    Mox_InvalidateStringRep(objPtr);
    // The value now has neither text nor type to generate one from, so the shared empty string is
    // put back.
    if (info == nullptr) {
        objPtr->stringRep = moxEmptyStringRep;
        objPtr->length = 0;
        return;
    }
    SetListRep(objPtr, info);
}

// Returns a new value that shares the record and has no text. The elements then stay reachable
// through the copy even if listObj is later converted to another type, which MoxLindexFlat and
// WithIndexList depend on. As a side effect listObj itself becomes a list; null means its text
// does not parse as one. The callers here take their own reference to the result.
Mox_Obj *MoxListObjCopy(Mox_Interp *interp, Mox_Obj *listObj)
{
    if (listObj->type != &moxListType) {
        if (listObj->stringRep == moxEmptyStringRep) {
            return MoxNewObjInline();
        }
        if (SetListFromAny(interp, listObj) != MOX_OK) {
            return nullptr;
        }
    }
    Mox_Obj *copyObj = MoxNewObjInline();
    DupListInternalRep(listObj, copyObj);
    copyObj->stringRep = nullptr;
    return copyObj;
}

// ---- parsing the text form --------------------------------------------------------

// Decodes the backslash sequence at p without reading at or past limit: a
// sequence cut short by limit is read from a NUL-padded copy. Writes the
// character's bytes to dst when it is not null; returns the bytes written.
static int BackslashWithin(const char *p, const char *limit, int *numReadPtr, char *dst)
{
    char scratch[8];
    char *out = dst != nullptr ? dst : scratch;
    // No sequence but backslash-newline-blanks is longer than 10 bytes, and
    // that one substitutes a single space however far it runs.
    constexpr long SAFE_SPAN = 16;
    if (limit - p >= SAFE_SPAN) {
        int numRead = 0;
        int numWritten = Mox_UtfBackslash(p, &numRead, out);
        // Backslash-newline also swallows the blanks after it, and that run may go on beyond
        // limit. The count is cut back so that the caller's position lands on limit and not past
        // it.
        if (numRead > limit - p) {
            numRead = static_cast<int>(limit - p);
        }
        *numReadPtr = numRead;
        return numWritten;
    }
    // Near the end the sequence is decoded from a copy that ends in NUL, so the decoder stops
    // there instead of using bytes that belong to whatever follows the list text.
    char padded[SAFE_SPAN + 1];
    size_t span = static_cast<size_t>(limit - p);
    memcpy(padded, p, span);
    padded[span] = '\0';
    int numRead = 0;
    int numWritten = Mox_UtfBackslash(padded, &numRead, out);
    if (numRead > static_cast<int>(span)) {
        numRead = static_cast<int>(span);
    }
    // MoxFindElement and MoxCopyAndCollapse advance by this count, so a 0 would make them loop
    // forever.
    if (numRead < 1) {
        numRead = 1;
    }
    *numReadPtr = numRead;
    return numWritten;
}

static int JunkAfterElement(Mox_Interp *interp, const char *p, const char *limit, bool inBraces)
{
    if (interp == nullptr) {
        return MOX_ERROR;
    }
    // The message shows what follows the closing brace or quote up to the next blank, and at most
    // 20 bytes of it: for {a}bcd e it quotes bcd.
    const char *junkEnd = p;
    while (junkEnd < limit && junkEnd - p < 20 && !IsListSpace(*junkEnd)) {
        junkEnd++;
    }
    int junkBytes = static_cast<int>(junkEnd - p);
    Mox_Obj *messageObj = inBraces
            ? Mox_ObjPrintf("list element in braces followed by \"%.*s\" instead of space", junkBytes, p)
            : Mox_ObjPrintf("list element in quotes followed by \"%.*s\" instead of space", junkBytes, p);
    SetError(interp, messageObj, "MOX", "VALUE", "LIST", "JUNK");
    return MOX_ERROR;
}

// Reports the first element as a range inside the caller's text; nothing is copied. The next
// pointer lands after the blanks behind the element, so callers loop by passing it back in. For
// "{a b} c" the element is "a b" with size 3 and next points at c. An element pointer equal to
// list + listLength means that none was left. An empty element {} cannot be mistaken for that,
// since its start points at the closing brace.
int MoxFindElement(Mox_Interp *interp, const char *list, int listLength, const char **elementPtr,
        const char **nextPtr, int *sizePtr, int *literalPtr)
{
    const char *p = list;
    const char *limit = list + listLength;
    while (p < limit && IsListSpace(*p)) {
        p++;
    }
    if (p == limit) {
        *elementPtr = limit;
        *nextPtr = limit;
        *sizePtr = 0;
        if (literalPtr != nullptr) {
            *literalPtr = 1;
        }
        return MOX_OK;
    }
    int openBraces = 0;
    bool inQuotes = false;
    bool literal = true;
    if (*p == '{') {
        openBraces = 1;
        p++;
    } else if (*p == '"') {
        inQuotes = true;
        p++;
    }
    const char *elemStart = p;
    const char *elemEnd = nullptr;
    while (p < limit) {
        char c = *p;
        if (c == '\\') {
            int numRead;
            // The sequence is skipped as a unit, so an escaped brace, quote or blank neither ends
            // the element nor changes the depth. Braced text is taken as written and stays
            // literal: {a\}b} yields the four bytes a\}b. In a bare or quoted element the caller
            // has to collapse the backslashes afterwards.
            BackslashWithin(p, limit, &numRead, nullptr);
            if (openBraces == 0) {
                literal = false;
            }
            p += numRead;
            continue;
        }
        // Inside braces just braces and backslashes matter, and the brace that brings the depth
        // back to 0 ends the element. In quoted and bare elements braces are ordinary bytes. A
        // closing brace or quote must be followed by a blank or the end of the text.
        if (openBraces > 0) {
            if (c == '{') {
                openBraces++;
            } else if (c == '}' && --openBraces == 0) {
                elemEnd = p++;
                if (p < limit && !IsListSpace(*p)) {
                    return JunkAfterElement(interp, p, limit, true);
                }
                break;
            }
        } else if (inQuotes) {
            if (c == '"') {
                elemEnd = p++;
                if (p < limit && !IsListSpace(*p)) {
                    return JunkAfterElement(interp, p, limit, false);
                }
                break;
            }
        } else if (IsListSpace(c)) {
            elemEnd = p;
            break;
        }
        p++;
    }
    // Reaching the end without a terminator is an error for an opened brace or quote, while a bare
    // element simply ends at limit.
    if (elemEnd == nullptr) {
        if (openBraces > 0) {
            if (interp != nullptr) {
                SetError(interp, Mox_NewStringObj("unmatched open brace in list", -1), "MOX", "VALUE", "LIST",
                        "BRACE");
            }
            return MOX_ERROR;
        }
        if (inQuotes) {
            if (interp != nullptr) {
                SetError(interp, Mox_NewStringObj("unmatched open quote in list", -1), "MOX", "VALUE", "LIST",
                        "QUOTE");
            }
            return MOX_ERROR;
        }
        elemEnd = limit;
    }
    while (p < limit && IsListSpace(*p)) {
        p++;
    }
    *elementPtr = elemStart;
    *nextPtr = p;
    *sizePtr = static_cast<int>(elemEnd - elemStart);
    if (literalPtr != nullptr) {
        *literalPtr = literal ? 1 : 0;
    }
    return MOX_OK;
}

// Copies count bytes with backslash sequences replaced, adds a NUL and returns the length without
// it. Both callers here provide count + 1 bytes for an element. The result may contain NUL bytes,
// so the returned length is what counts, not strlen.
int MoxCopyAndCollapse(int count, const char *src, char *dst)
{
    const char *limit = src + count;
    char *out = dst;
    while (src < limit) {
        if (*src == '\\') {
            int numRead;
            out += BackslashWithin(src, limit, &numRead, out);
            src += numRead;
        } else {
            *out++ = *src++;
        }
    }
    *out = '\0';
    return static_cast<int>(out - dst);
}

// Returns an upper bound on the element count without parsing, so that records can be allocated
// once. Elements are separated by blanks, so the number of blank runs limits them. For " a b " the
// count starts at 0, the three runs make it 3, and the trailing blank takes it back to 2. "{a b}"
// gives 2 although it holds one element; a text of blanks gives 0.
int MoxMaxListLength(const char *bytes, int numBytes, const char **endPtr)
{
    if (numBytes < 0) {
        numBytes = bytes != nullptr ? static_cast<int>(strlen(bytes)) : 0;
    }
    if (endPtr != nullptr) {
        *endPtr = bytes + numBytes;
    }
    if (numBytes == 0) {
        return 0;
    }
    int count = IsListSpace(bytes[0]) ? 0 : 1;
    bool inSpace = false;
    for (int i = 0; i < numBytes; i++) {
        bool isSpace = IsListSpace(bytes[i]);
        if (isSpace && !inSpace) {
            count++;
        }
        inSpace = isSpace;
    }
    if (IsListSpace(bytes[numBytes - 1])) {
        count--;
    }
    return count;
}

// A new string value holding one element's text, backslashes collapsed when
// the element is not literal.
static Mox_Obj *NewElementObj(const char *element, int numBytes, bool literal)
{
    if (literal) {
        return Mox_NewStringObj(element, numBytes);
    }
    Mox_Obj *elemObj = MoxNewObjInline();
    // The buffer has room for the uncollapsed text and becomes the value's string form directly,
    // so it may be somewhat larger than the final length.
    auto *text = static_cast<char *>(Mox_Alloc(static_cast<size_t>(numBytes) + 1));
    int length = MoxCopyAndCollapse(numBytes, element, text);
    // An element that collapses to nothing keeps the shared empty string the new value starts
    // with, because that pointer is what marks an empty list without conversion.
    if (length == 0) {
        Mox_Free(text);
        return elemObj;
    }
    elemObj->stringRep = text;
    elemObj->length = length;
    return elemObj;
}

// A dictionary without a string form becomes key, value, ... directly.
static int SetListFromDict(Mox_Interp *interp, Mox_Obj *dictObj)
{
    int size;
    if (Mox_DictObjSize(interp, dictObj, &size) != MOX_OK) {
        return MOX_ERROR;
    }
    // Doubled in 64 bits: 2^30 entries would need 2^31 slots, which no longer fits in an int.
    int64_t needed = 2 * static_cast<int64_t>(size);
    if (needed > LIST_MAX) {
        ListTooLong(interp);
        return MOX_ERROR;
    }
    ListInfo *info = NewListIntRep(interp, needed > 0 ? static_cast<int>(needed) : 1, 0, nullptr, true);
    if (info == nullptr) {
        return MOX_ERROR;
    }
    Mox_DictSearch search;
    Mox_Obj *keyObj, *valueObj;
    int done;
    if (Mox_DictObjFirst(interp, dictObj, &search, &keyObj, &valueObj, &done) != MOX_OK) {
        // Nothing has been stored in the record yet, so freeing the block is enough.
        Mox_Free(info);
        return MOX_ERROR;
    }
    for (; !done; Mox_DictObjNext(&search, &keyObj, &valueObj, &done)) {
        info->elements[info->count++] = keyObj;
        info->elements[info->count++] = valueObj;
        Mox_IncrRefCount(keyObj);
        Mox_IncrRefCount(valueObj);
    }
    // The record already holds its own references to the keys and values. Freeing the dictionary
    // before taking them could destroy the values that the list is about to show.
    MoxFreeIntRep(dictObj);
    SetListRep(dictObj, info);
    return MOX_OK;
}

static int SetListFromAny(Mox_Interp *interp, Mox_Obj *objPtr)
{
    // A dictionary that has a text is parsed from that text instead, since the list must match it.
    // A text such as "a 1 a 2" is a list of four elements, whatever entries the dictionary made of
    // it.
    if (objPtr->type == &moxDictType && objPtr->stringRep == nullptr) {
        return SetListFromDict(interp, objPtr);
    }
    int length;
    const char *text = Mox_GetStringFromObj(objPtr, &length);
    const char *limit;
    int bound = MoxMaxListLength(text, length, &limit);
    ListInfo *info = NewListIntRep(interp, bound > 0 ? bound : 1, 0, nullptr, true);
    if (info == nullptr) {
        return MOX_ERROR;
    }
    const char *p = text;
    while (p < limit) {
        const char *element;
        int elemSize, literal;
        if (MoxFindElement(interp, p, static_cast<int>(limit - p), &element, &p, &elemSize, &literal) != MOX_OK) {
            // The elements built so far are released with the record. objPtr has not been touched
            // yet, so after a failure it still has its old type and text.
            ReleaseListInfo(info);
            return MOX_ERROR;
        }
        // MoxFindElement found blanks and nothing else.
        if (element == limit) {
            break;
        }
        assert(info->count < info->capacity);
        Mox_Obj *elemObj = NewElementObj(element, elemSize, literal != 0);
        Mox_IncrRefCount(elemObj);
        info->elements[info->count++] = elemObj;
    }
    // The old representation goes once the whole text has parsed. The string form is kept, spacing
    // and all, so the record's canonical flag stays 0.
    MoxFreeIntRep(objPtr);
    SetListRep(objPtr, info);
    return MOX_OK;
}

#ifdef MOX_DEBUG
// Debug builds check each record that ListRepFor finds on a value that is already a list, and stop
// at the first one whose counts or element references are impossible.
static void CheckListInfo(const ListInfo *info)
{
    if (info->refCount < 1 || info->count < 0 || info->count > info->capacity || info->capacity > LIST_MAX) {
        Mox_Panic("corrupt list record: refCount %d, count %d, capacity %d", info->refCount, info->count,
                info->capacity);
    }
    for (int i = 0; i < info->count; i++) {
        if (info->elements[i] == nullptr || info->elements[i]->refCount < 1) {
            Mox_Panic("corrupt list record: element %d is not held", i);
        }
    }
}
#else
static inline void CheckListInfo(const ListInfo *) {}
#endif

// Makes listObj a list (when it is not one and is not the empty string).
// Returns its record, or null for the empty list; sets *codePtr.
static inline ListInfo *ListRepFor(Mox_Interp *interp, Mox_Obj *listObj, int *codePtr)
{
    *codePtr = MOX_OK;
    if (listObj->type == &moxListType) [[likely]] {
        CheckListInfo(ListRepOf(listObj));
        return ListRepOf(listObj);
    }
    // Null together with MOX_OK means the empty list. The value is not converted, so callers must
    // test code before they treat a null record as a failure.
    if (listObj->stringRep == moxEmptyStringRep) {
        return nullptr;
    }
    if (SetListFromAny(interp, listObj) != MOX_OK) {
        *codePtr = MOX_ERROR;
        return nullptr;
    }
    return ListRepOf(listObj);
}

// ---- quoting elements ------------------------------------------------------------

int MoxScanElement(const char *src, int length, int *flagPtr)
{
    // An empty element has no bare form and is written as {}, which takes two bytes whatever the
    // flags say. A negative length means that src ends at its NUL.
    if (src == nullptr || length == 0 || (length < 0 && *src == '\0')) {
        *flagPtr = (*flagPtr & (MOX_DONT_USE_BRACES | MOX_DONT_QUOTE_HASH)) | QUOTE_BRACES;
        return 2;
    }
    // Here extra counts the bytes that backslash escaping would add, depth follows brace nesting,
    // and braceCount lets the brace escapes be taken off again for the mode that leaves braces
    // alone. The scan picks a mode and returns a size that MoxConvertElement stays within when it
    // gets the resulting flags.
    int64_t extra = 0;
    int depth = 0;
    int64_t braceCount = 0;
    bool requireEscape = false, forbidNone = false, preferEscape = false, preferBrace = false;
    // A leading brace or quote would be read as the start of a braced or quoted element, so the
    // text cannot be written bare.
    if (*src == '{' || *src == '"') {
        forbidNone = true;
        preferBrace = true;
    }
    const char *p = src;
    const char *limit = length < 0 ? nullptr : src + length;
    for (; limit == nullptr ? *p != '\0' : p < limit; p++) {
        switch (*p) {
        case '{':
            extra++;
            braceCount++;
            depth++;
            break;
        case '}':
            extra++;
            braceCount++;
            // A closing brace before its partner rules out bracing even if the counts match in the
            // end: in "}{" the depth goes to -1 and back to 0, yet {}{} would end after its second
            // byte.
            if (--depth < 0) {
                requireEscape = true;
            }
            break;
        case ']':
        case '"':
            forbidNone = true;
            extra++;
            preferEscape = true;
            break;
        case '[': case '$': case ';': case ' ': case '\f': case '\n': case '\r': case '\t': case '\v':
            forbidNone = true;
            extra++;
            preferBrace = true;
            break;
        case '\\': {
            extra++;
            bool atEnd = limit == nullptr ? p[1] == '\0' : p + 1 == limit;
            // A final backslash would escape the closing brace put after it, so bracing is
            // impossible.
            if (atEnd) {
                requireEscape = true;
                break;
            }
            char next = p[1];
            // Backslash-newline is replaced even inside braces, so the pair survives just when it
            // is escaped.
            if (next == '\n') {
                extra++;
                requireEscape = true;
                p++;
            } else if (next == '{' || next == '}' || next == '\\') {
                // The pair is skipped together because MoxFindElement skips it together; the
                // escaped brace must not count towards depth.
                extra++;
                p++;
                forbidNone = true;
                preferBrace = true;
            } else {
                forbidNone = true;
                preferBrace = true;
            }
            break;
        }
        default:
            break;
        }
    }
    int64_t numBytes = p - src;
    int flags = *flagPtr;
    // A leading # needs one more byte when it is escaped as \#, and two when an otherwise bare
    // element gets braces because of it.
    int64_t hash = (*src == '#' && !(flags & MOX_DONT_QUOTE_HASH)) ? 1 : 0;
    int keep = flags & (MOX_DONT_USE_BRACES | MOX_DONT_QUOTE_HASH);
    int64_t size;
    int mode;
    // Unbalanced braces or a forced escape leave one choice. "a{b" has extra 1 and depth 1, so it
    // takes 4 bytes and becomes a\{b.
    if (depth != 0 || requireEscape) {
        mode = QUOTE_ESCAPES;
        size = numBytes + extra + hash;
    } else {
        bool dontUseBraces = (flags & MOX_DONT_USE_BRACES) != 0;
        // QUOTE_ANY is set by the public scan functions, whose callers may still add
        // MOX_DONT_USE_BRACES before converting. The size therefore covers either form: at least 2
        // bytes for braces, or the full escape count. For "a b", extra rises from 1 to 2 and the
        // size is 5.
        if (flags & QUOTE_ANY) {
            if (extra < 2) {
                extra = 2;
            }
            dontUseBraces = true;
        }
        // Examples without QUOTE_ANY: "a]b" prefers escapes and becomes a\]b in 4 bytes, "a b"
        // prefers braces and becomes {a b} in 5, and "a{b}" needs neither and stays as it is,
        // since balanced braces inside a word are harmless.
        if (forbidNone && preferEscape && !preferBrace) {
            mode = QUOTE_ESCAPES_KEEP_BRACES;
            size = numBytes + extra - braceCount + hash + (dontUseBraces ? braceCount : 0);
        } else if (forbidNone) {
            mode = QUOTE_BRACES;
            size = dontUseBraces ? numBytes + extra + hash : numBytes + 2;
        } else {
            mode = QUOTE_NONE;
            size = numBytes + 2 * hash;
        }
    }
    if (size > INT_MAX) {
        Mox_Panic("MoxScanElement: string length overflow");
    }
    *flagPtr = keep | mode;
    return static_cast<int>(size);
}

// Writes one element and returns its length without adding a NUL. The flags should come from
// MoxScanElement for the same text, because dst is sized from that result.
// QUOTE_ESCAPES_KEEP_BRACES also serves as the mask that picks the mode out of the flags.
int MoxConvertElement(const char *src, int length, char *dst, int flags)
{
    int mode = flags & QUOTE_ESCAPES_KEEP_BRACES;
    if ((flags & MOX_DONT_USE_BRACES) && (mode & QUOTE_BRACES)) {
        mode = QUOTE_ESCAPES;
    }
    if (src == nullptr || length == 0 || (length < 0 && *src == '\0')) {
        dst[0] = '{';
        dst[1] = '}';
        return 2;
    }
    if (length < 0) {
        length = static_cast<int>(strlen(src));
    }
    char *out = dst;
    const char *p = src;
    const char *limit = src + length;
    // With full escapes the hash gets a backslash; in the other modes the element is braced, so
    // "#a" becomes {#a}. The scan has allowed for this. For a text of # and a double quote it
    // returned 2 + 1 + 1 = 4, which is what the braced form takes.
    if (*src == '#' && !(flags & MOX_DONT_QUOTE_HASH)) {
        if (mode == QUOTE_ESCAPES) {
            *out++ = '\\';
            *out++ = '#';
            p++;
        } else {
            mode = QUOTE_BRACES;
        }
    }
    if (mode == QUOTE_NONE) {
        memcpy(out, p, static_cast<size_t>(limit - p));
        return static_cast<int>(out - dst + (limit - p));
    }
    if (mode == QUOTE_BRACES) {
        *out++ = '{';
        memcpy(out, p, static_cast<size_t>(limit - p));
        out += limit - p;
        *out++ = '}';
        return static_cast<int>(out - dst);
    }
    for (; p < limit; p++) {
        char c = *p;
        switch (c) {
        case ']': case '[': case '$': case ';': case ' ': case '\\': case '"':
            *out++ = '\\';
            *out++ = c;
            break;
        // When just QUOTE_ESCAPES_KEEP_BRACES was chosen the braces are balanced, so they are
        // copied without a backslash and were left out of the size.
        case '{': case '}':
            if (mode == QUOTE_ESCAPES) {
                *out++ = '\\';
            }
            *out++ = c;
            break;
        // Control blanks become letter escapes, two bytes each, so no raw line break is left in an
        // escaped element.
        case '\f': *out++ = '\\'; *out++ = 'f'; break;
        case '\n': *out++ = '\\'; *out++ = 'n'; break;
        case '\r': *out++ = '\\'; *out++ = 'r'; break;
        case '\t': *out++ = '\\'; *out++ = 't'; break;
        case '\v': *out++ = '\\'; *out++ = 'v'; break;
        default:
            *out++ = c;
            break;
        }
    }
    return static_cast<int>(out - dst);
}

extern "C" int Mox_ScanElement(const char *src, int *flagPtr)
{
    return Mox_ScanCountedElement(src, -1, flagPtr);
}

// Starts from QUOTE_ANY, so the returned size still holds if the caller adds MOX_DONT_USE_BRACES
// before converting.
extern "C" int Mox_ScanCountedElement(const char *src, int length, int *flagPtr)
{
    int flags = QUOTE_ANY;
    int numBytes = MoxScanElement(src, length, &flags);
    *flagPtr = flags;
    return numBytes;
}

extern "C" int Mox_ConvertElement(const char *src, char *dst, int flags)
{
    return Mox_ConvertCountedElement(src, -1, dst, flags);
}

// Adds a NUL after the element, so dst needs one byte more than the scan returned.
extern "C" int Mox_ConvertCountedElement(const char *src, int length, char *dst, int flags)
{
    int numBytes = MoxConvertElement(src, length, dst, flags);
    dst[numBytes] = '\0';
    return numBytes;
}

// Tells whether a blank is needed before another element is appended to the text from start to
// end. Opening braces at the end are stepped over: for "a {" the search reaches the blank and
// returns 0, for "a{" it reaches a and returns 1. A blank after a backslash belongs to the
// element, so it still needs a separator.
int MoxNeedSpace(const char *start, const char *end)
{
    if (end == start) {
        return 0;
    }
    const char *p = end - 1;
    while (*p == '{') {
        if (p == start) {
            return 0;
        }
        p--;
    }
    if (IsListSpace(*p)) {
        return (p > start && p[-1] == '\\') ? 1 : 0;
    }
    return 1;
}

// Writes count texts as list elements into a new buffer; the caller owns it.
// texts[i]/lengths[i] give each element (length -1: NUL-terminated).
template <typename TextAt>
static char *MergeElements(int count, TextAt textAt, int *lengthPtr)
{
    int localFlags[LOCAL_FLAG_COUNT];
    int *flags = count <= LOCAL_FLAG_COUNT ? localFlags
                                           : static_cast<int *>(Mox_Alloc(sizeof(int) * static_cast<size_t>(count)));
    int64_t total = 0;
    for (int i = 0; i < count; i++) {
        const char *text;
        int length;
        textAt(i, &text, &length);
        // A leading # matters at the very start of the list text, so it is quoted for the first
        // element and left alone in the others.
        flags[i] = i == 0 ? 0 : MOX_DONT_QUOTE_HASH;
        // The extra byte is the blank after each element, and the last blank is later overwritten
        // by the NUL. For a, "b c" and d the sum is 2 + 6 + 2 = 10, which holds "a {b c} d" and
        // its terminator exactly.
        total += MoxScanElement(text, length, &flags[i]) + 1;
        if (total > INT_MAX) {
            Mox_Panic("max size for a Mox value (%d bytes) exceeded", INT_MAX);
        }
    }
    char *buffer = static_cast<char *>(Mox_Alloc(static_cast<size_t>(total > 0 ? total : 1)));
    char *out = buffer;
    for (int i = 0; i < count; i++) {
        const char *text;
        int length;
        textAt(i, &text, &length);
        out += MoxConvertElement(text, length, out, flags[i]);
        *out++ = ' ';
    }
    if (out > buffer) {
        out--;
    }
    *out = '\0';
    if (flags != localFlags) {
        Mox_Free(flags);
    }
    *lengthPtr = static_cast<int>(out - buffer);
    return buffer;
}

// ---- the text of a list ------------------------------------------------------------
//
// The text is written in one pass into one growing buffer. A nested list
// without a text of its own is not given one: its elements are written in
// place, between the braces its text would get as an element, so text
// nested n deep costs memory and time linear in its length, and an explicit
// stack replaces native recursion.

namespace {

// The buffer grows by at least doubling, so appending stays linear in the final length. Reserve
// makes room without moving length; the writer adds what it really used. A pointer from Reserve is
// good until the next Reserve, which may move the buffer.
struct TextWriter {
    char *buffer;
    int64_t length;
    int64_t capacity;

    char *Reserve(int64_t extra)
    {
        if (length + extra > INT_MAX) {
            Mox_Panic("max size for a Mox value (%d bytes) exceeded", INT_MAX);
        }
        if (length + extra > capacity) {
            int64_t wanted = std::max<int64_t>(length + extra, capacity * 2);
            // The cap leaves room for INT_MAX bytes, the longest text accepted, and one byte more.
            capacity = std::min<int64_t>(wanted, static_cast<int64_t>(INT_MAX) + 1);
            buffer = static_cast<char *>(buffer == nullptr ? Mox_Alloc(static_cast<size_t>(capacity))
                                                           : Mox_Realloc(buffer, static_cast<size_t>(capacity)));
        }
        return buffer + length;
    }
    void Repeat(char c, int count)
    {
        memset(Reserve(count), c, static_cast<size_t>(count));
        length += count;
    }
    void Element(const char *text, int numBytes, int flags)
    {
        int size = MoxScanElement(text, numBytes, &flags);
        length += MoxConvertElement(text, numBytes, Reserve(size), flags);
    }
};

// Whether objPtr is a list or dictionary without a text whose elements can
// be written in place: one with two or more elements has a space and
// balanced braces in its text, so as an element it is always braced.
bool IsInlineContainer(const Mox_Obj *objPtr)
{
    if (objPtr->stringRep != nullptr) {
        return false;
    }
    if (objPtr->type == &moxListType) {
        // One element is not enough for this: a list holding just "x" has the text x, which goes
        // bare into the outer list. SoleElement and the wraps count take care of such lists.
        return ListRepOf(objPtr) != nullptr && ListRepOf(objPtr)->count >= 2;
    }
    return objPtr->type == &moxDictType && MoxDictEntryCount(objPtr) > 0;
}

// The only element of a list without a text, or null.
Mox_Obj *SoleElement(const Mox_Obj *objPtr)
{
    if (objPtr->stringRep != nullptr || objPtr->type != &moxListType || ListRepOf(objPtr) == nullptr
            || ListRepOf(objPtr)->count != 1) {
        return nullptr;
    }
    return ListRepOf(objPtr)->elements[0];
}

// The container whose elements can be written in place of objPtr's text,
// or null; *wrapsPtr is how many single-element lists lie between them. A
// list holding only a braced text is that text braced, and so on outwards.
Mox_Obj *InlineContainer(Mox_Obj *objPtr, int *wrapsPtr)
{
    int wraps = 0;
    // Each pass strips one single-element list. For a list holding a list holding the pair a and
    // b, wraps ends at 2 and the caller writes wraps + 1 braces on each side: {{{a b}}}.
    while (!IsInlineContainer(objPtr)) {
        objPtr = SoleElement(objPtr);
        if (objPtr == nullptr) {
            return nullptr;
        }
        wraps++;
    }
    *wrapsPtr = wraps;
    return objPtr;
}

// Writes elementObj as an element: its text quoted as a list element.
// Single-element lists between it and its text are applied one quoting at a
// time until the text is braced, which every further level only braces again.
void WriteLeaf(TextWriter &out, Mox_Obj *elementObj, int flags)
{
    int wraps = 0;
    for (Mox_Obj *soleObj; (soleObj = SoleElement(elementObj)) != nullptr; elementObj = soleObj) {
        wraps++;
    }
    int numBytes;
    const char *text = Mox_GetStringFromObj(elementObj, &numBytes);
    char *owned = nullptr;
    for (; wraps > 0; wraps--) {
        int innerFlags = 0;  // the only element of its list: a leading hash is quoted
        int size = MoxScanElement(text, numBytes, &innerFlags);
        // wraps still includes the level being examined. For a list whose one element is "a;b",
        // the scan asks for braces with wraps at 1, and the code below writes two pairs, {{a;b}}:
        // one from that list's own text and one for its place in the outer list.
        if ((innerFlags & QUOTE_ESCAPES_KEEP_BRACES) == QUOTE_BRACES) {
            break;
        }
        if ((innerFlags & QUOTE_ESCAPES_KEEP_BRACES) == QUOTE_NONE && size == numBytes) {
            continue;  // the text is its own quoted form
        }
        char *quoted = static_cast<char *>(Mox_Alloc(static_cast<size_t>(size) + 1));
        numBytes = MoxConvertElement(text, numBytes, quoted, innerFlags);
        if (owned != nullptr) {
            Mox_Free(owned);
        }
        // text may point into the previous buffer, so that one is freed after the conversion has
        // read it.
        owned = quoted;
        text = quoted;
    }
    if (wraps == 0) {
        out.Element(text, numBytes, flags);
    } else {
        out.Repeat('{', wraps + 1);
        memcpy(out.Reserve(numBytes), text, static_cast<size_t>(numBytes));
        out.length += numBytes;
        out.Repeat('}', wraps + 1);
    }
    if (owned != nullptr) {
        Mox_Free(owned);
    }
}

// One container being written: where its walk stands.
struct Pending {
    Mox_Obj *containerObj;
    uintptr_t cursor;  // list: the next index; dictionary: MoxDictNextElement's cursor
    int written;
    int closing;       // braces to write once its elements are done
};

// The next element of the container, or null at its end.
Mox_Obj *NextElement(Pending &top)
{
    // A null result is the end mark for either kind of container. The cursor lives in the Pending
    // entry, so the walk resumes where it stopped after a nested container has been written.
    if (top.containerObj->type == &moxDictType) {
        return MoxDictNextElement(top.containerObj, &top.cursor);
    }
    ListInfo *info = ListRepOf(top.containerObj);
    if (info == nullptr || top.cursor >= static_cast<uintptr_t>(info->count)) {
        return nullptr;
    }
    return info->elements[top.cursor++];
}

}  // namespace

// Walks the nested containers depth first and gives containerObj the finished buffer. For a list
// of a and the pair b, c it writes "a", a blank and "{", pushes the pair with closing 1, writes "b
// c", then pops and writes "}", giving "a {b c}". The outermost entry has closing 0, so its text
// gets no braces.
void MoxGenerateContainerText(Mox_Obj *containerObj)
{
    int capacity = 16;
    int depth = 0;
    Pending *stack = static_cast<Pending *>(Mox_Alloc(sizeof(Pending) * static_cast<size_t>(capacity)));
    stack[depth++] = {containerObj, 0, 0, 0};
    TextWriter out{nullptr, 0, 0};
    out.Reserve(64);
    while (depth > 0) {
        Pending &top = stack[depth - 1];
        Mox_Obj *elementObj = NextElement(top);
        if (elementObj == nullptr) {
            out.Repeat('}', top.closing);
            depth--;
            continue;
        }
        int flags = top.written++ == 0 ? 0 : MOX_DONT_QUOTE_HASH;
        if (flags != 0) {
            out.Repeat(' ', 1);
        }
        int wraps;
        Mox_Obj *innerObj = InlineContainer(elementObj, &wraps);
        if (innerObj == nullptr) {
            WriteLeaf(out, elementObj, flags);
            continue;
        }
        // Growing the stack may move it, which leaves top pointing at the old block. top is not
        // used after this point and is taken afresh on the next round; its written count was
        // already updated above.
        if (depth == capacity) {
            capacity *= 2;
            stack = static_cast<Pending *>(Mox_Realloc(stack, sizeof(Pending) * static_cast<size_t>(capacity)));
        }
        out.Repeat('{', wraps + 1);
        stack[depth++] = {innerObj, 0, 0, wraps + 1};
    }
    Mox_Free(stack);
    *out.Reserve(1) = '\0';
    containerObj->stringRep = out.buffer;
    containerObj->length = static_cast<int>(out.length);
}

static void UpdateStringOfList(Mox_Obj *listObj)
{
    ListInfo *info = ListRepOf(listObj);
    // A shared record may also back a value whose text was not generated.
    if (info->refCount == 1) {
        info->canonical = 1;
    }
    if (info->count == 0) {
        listObj->stringRep = moxEmptyStringRep;
        listObj->length = 0;
        return;
    }
    MoxGenerateContainerText(listObj);
}

// The returned string belongs to the caller. With argc 0 it is an empty string, still allocated.
extern "C" char *Mox_Merge(int argc, const char *const *argv)
{
    int length;
    return MergeElements(argc, [argv](int i, const char **textPtr, int *lengthPtr) {
        *textPtr = argv[i];
        *lengthPtr = -1;
    }, &length);
}

// Pointers and element texts share one block, so the caller has a single thing to free, and argv
// ends with a null entry. The text part is as long as the input with its NUL, which is enough
// because each element's terminator takes the place of a separator or of the final NUL: "a b"
// becomes a, NUL, b, NUL in 4 bytes. On an error nothing is stored through argcPtr or argvPtr.
extern "C" int Mox_SplitList(Mox_Interp *interp, const char *listStr, int *argcPtr, const char ***argvPtr)
{
    const char *limit;
    int bound = MoxMaxListLength(listStr, -1, &limit);
    size_t textBytes = static_cast<size_t>(limit - listStr) + 1;
    size_t pointerBytes = sizeof(char *) * (static_cast<size_t>(bound) + 1);
    auto *argv = static_cast<const char **>(Mox_Alloc(pointerBytes + textBytes));
    char *out = reinterpret_cast<char *>(argv) + pointerBytes;
    int count = 0;
    const char *p = listStr;
    while (p < limit) {
        const char *element;
        int elemSize, literal;
        if (MoxFindElement(interp, p, static_cast<int>(limit - p), &element, &p, &elemSize, &literal) != MOX_OK) {
            Mox_Free(argv);
            return MOX_ERROR;
        }
        if (element == limit) {
            break;
        }
        if (count >= bound) {
            Mox_Free(argv);
            if (interp != nullptr) {
                SetError(interp, Mox_NewStringObj("internal error in Mox_SplitList", -1), "MOX", "INTERNAL",
                        "Mox_SplitList", nullptr);
            }
            return MOX_ERROR;
        }
        argv[count++] = out;
        if (literal) {
            memcpy(out, element, static_cast<size_t>(elemSize));
            out += elemSize;
            *out++ = '\0';
        } else {
            out += MoxCopyAndCollapse(elemSize, element, out) + 1;
        }
    }
    argv[count] = nullptr;
    *argcPtr = count;
    *argvPtr = argv;
    return MOX_OK;
}

// ---- reading ----------------------------------------------------------------------

extern "C" int Mox_ListObjGetElements(Mox_Interp *interp, Mox_Obj *listObj, int *objcPtr, Mox_Obj ***objvPtr)
{
    int code;
    // Hands out the record's own element array, neither copied nor referenced. It is good as long
    // as the record is: a conversion of listObj to another type or a change to the list can free
    // or move it. Code that needs the elements for longer works on a MoxListObjCopy.
    ListInfo *info = ListRepFor(interp, listObj, &code);
    if (info == nullptr) {
        if (code == MOX_OK) {
            *objcPtr = 0;
            *objvPtr = nullptr;
        }
        return code;
    }
    *objcPtr = info->count;
    *objvPtr = info->elements;
    return MOX_OK;
}

extern "C" int Mox_ListObjLength(Mox_Interp *interp, Mox_Obj *listObj, int *countPtr)
{
    int code;
    ListInfo *info = ListRepFor(interp, listObj, &code);
    if (code == MOX_OK) {
        *countPtr = info != nullptr ? info->count : 0;
    }
    return code;
}

// An index outside the list is not an error: the result is MOX_OK with a null element. The element
// comes back without a new reference.
extern "C" int Mox_ListObjIndex(Mox_Interp *interp, Mox_Obj *listObj, int index, Mox_Obj **objPtrPtr)
{
    int code;
    ListInfo *info = ListRepFor(interp, listObj, &code);
    if (code != MOX_OK) {
        return code;
    }
    *objPtrPtr = (info != nullptr && index >= 0 && index < info->count) ? info->elements[index] : nullptr;
    return MOX_OK;
}

// ---- modifying --------------------------------------------------------------------

// Gives listObj an unshared record with room for required elements: grown in
// place when it is unshared, else copied. Returns the record or null (the
// error in interp).
static ListInfo *GrowForAppend(Mox_Interp *interp, Mox_Obj *listObj, int required)
{
    ListInfo *info = ListRepOf(listObj);
    if (info->refCount == 1 && required <= info->capacity) {
        return info;
    }
    // Doubling keeps repeated appends cheap; the smaller sizes are for when memory or LIST_MAX
    // forbids it. For 5 required elements the tries are 10, 134 and 5. Sizes are computed in 64
    // bits, and those above LIST_MAX or below required are skipped.
    int64_t doubled = 2 * static_cast<int64_t>(required);
    int64_t padded = static_cast<int64_t>(required) + 1 + 128;
    if (padded > LIST_MAX) {
        padded = LIST_MAX;
    }
    const int64_t attempts[] = {doubled, padded, required};
    // Just an unshared record may be reallocated, because other values would be left pointing at
    // the old address. A failed attempt leaves the record as it was, so the next size can be
    // tried.
    if (info->refCount == 1) {
        for (int64_t capacity : attempts) {
            if (capacity > LIST_MAX || capacity < required) {
                continue;
            }
            auto *grown = static_cast<ListInfo *>(Mox_AttemptRealloc(info, ListInfoBytes(static_cast<int>(capacity))));
            if (grown != nullptr) {
                grown->capacity = static_cast<int>(capacity);
                listObj->internalRep.asTwoPointers.first = grown;
                return grown;
            }
        }
    }
    ListInfo *copy = nullptr;
    for (int64_t capacity : attempts) {
        if (capacity > LIST_MAX || capacity < required) {
            continue;
        }
        copy = AttemptNewListInfo(static_cast<int>(capacity));
        if (copy != nullptr) {
            break;
        }
    }
    if (copy == nullptr) {
        copy = NewListIntRep(interp, required, 0, nullptr, true);  // the last try reports its failure
        if (copy == nullptr) {
            return nullptr;
        }
    }
    copy->count = info->count;
    copy->canonical = info->canonical;
    memcpy(copy->elements, info->elements, sizeof(Mox_Obj *) * static_cast<size_t>(info->count));
    // A shared record keeps its elements, so the copy needs references of its own. An unshared one
    // hands its references over and the bare block is freed; releasing it with ReleaseListInfo
    // would drop references that the copy now owns.
    if (info->refCount > 1) {
        for (int i = 0; i < info->count; i++) {
            Mox_IncrRefCount(copy->elements[i]);
        }
        info->refCount--;
    } else {
        Mox_Free(info);
    }
    listObj->internalRep.asTwoPointers.first = copy;
    return copy;
}

// Appends in place when the record is unshared and has a free slot, otherwise GrowForAppend
// supplies one first. The value must not be shared. Its text is dropped after the append has
// succeeded, so a failure leaves the list's contents and text as they were.
extern "C" int Mox_ListObjAppendElement(Mox_Interp *interp, Mox_Obj *listObj, Mox_Obj *objPtr)
{
    MoxCheckUnshared(listObj, "Mox_ListObjAppendElement");
    if (listObj->type != &moxListType) {
        if (listObj->stringRep == moxEmptyStringRep) {
            // The new record takes its reference to objPtr before listObj's old state is dropped.
            ListInfo *info = NewListIntRep(interp, 1, 1, &objPtr, true);
            if (info == nullptr) {
                return MOX_ERROR;
            }
            MoxFreeIntRep(listObj);
            SetListRep(listObj, info);
            Mox_InvalidateStringRep(listObj);
            return MOX_OK;
        }
        if (SetListFromAny(interp, listObj) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    ListInfo *info = ListRepOf(listObj);
    if (info->refCount != 1 || info->count >= info->capacity) {
        if (info->count >= LIST_MAX) {
            ListTooLong(interp);
            return MOX_ERROR;
        }
        info = GrowForAppend(interp, listObj, info->count + 1);
        if (info == nullptr) {
            return MOX_ERROR;
        }
    }
    info->elements[info->count++] = objPtr;
    Mox_IncrRefCount(objPtr);
    if (listObj->stringRep != nullptr) {
        Mox_InvalidateStringRep(listObj);
    }
    return MOX_OK;
}

// Passes LIST_MAX as the position, which Mox_ListObjReplace cuts down to the list's length, so the
// elements go in at the end. elemListObj is converted first, and a text that is not a list leaves
// listObj unchanged. Appending a list to itself works, since the replacement detects values that
// lie in its own record.
extern "C" int Mox_ListObjAppendList(Mox_Interp *interp, Mox_Obj *listObj, Mox_Obj *elemListObj)
{
    MoxCheckUnshared(listObj, "Mox_ListObjAppendList");
    int objc;
    Mox_Obj **objv;
    if (Mox_ListObjGetElements(interp, elemListObj, &objc, &objv) != MOX_OK) {
        return MOX_ERROR;
    }
    return Mox_ListObjReplace(interp, listObj, LIST_MAX, 0, objc, objv);
}

// Allocates the record a replacement needs when the old one cannot take it.
static ListInfo *NewReplacementRep(Mox_Interp *interp, const ListInfo *info, int required)
{
    // An old capacity that is large enough is kept; otherwise the room is doubled. The fallback
    // adds the growth of this call once more plus 128: going from 4 elements to 6 with a capacity
    // of 4, the tries are 12 and 6 + 2 + 128 = 136. If both fail, exactly the required size is
    // tried, and that attempt reports the error.
    int64_t first = required > info->capacity ? 2 * static_cast<int64_t>(required) : info->capacity;
    int64_t second = static_cast<int64_t>(required) + (required - info->count) + 128;
    if (second > LIST_MAX) {
        second = LIST_MAX;
    }
    const int64_t attempts[] = {first, second};
    for (int64_t capacity : attempts) {
        if (capacity >= required && capacity <= LIST_MAX && capacity > 0) {
            ListInfo *copy = AttemptNewListInfo(static_cast<int>(capacity));
            if (copy != nullptr) {
                return copy;
            }
        }
    }
    return NewListIntRep(interp, required > 0 ? required : 1, 0, nullptr, true);
}

// The unshared record reallocated for required elements with the growth of
// a new one; null (the record unchanged) when the allocation fails.
static ListInfo *GrowInPlace(ListInfo *info, int required)
{
    int64_t first = 2 * static_cast<int64_t>(required);
    int64_t second = static_cast<int64_t>(required) + (required - info->count) + 128;
    if (second > LIST_MAX) {
        second = LIST_MAX;
    }
    const int64_t attempts[] = {first, second};
    for (int64_t capacity : attempts) {
        if (capacity >= required && capacity <= LIST_MAX) {
            auto *grown = static_cast<ListInfo *>(Mox_AttemptRealloc(info, ListInfoBytes(static_cast<int>(capacity))));
            if (grown != nullptr) {
                grown->capacity = static_cast<int>(capacity);
                return grown;
            }
        }
    }
    return nullptr;
}

// Replaces count elements from first with the objc given values; insertion, deletion and appending
// are all forms of this. Positions outside the list are cut to its bounds and are not errors. On
// [a b c d] with first 1, count 2 and one new value x, tail is 1 and the result is [a x d]. The
// list must not be shared, and its text is dropped on success.
extern "C" int Mox_ListObjReplace(Mox_Interp *interp, Mox_Obj *listObj, int first, int count, int objc,
        Mox_Obj *const objv[])
{
    MoxCheckUnshared(listObj, "Mox_ListObjReplace");
    if (objc < 0) {
        objc = 0;
    }
    if (listObj->type != &moxListType) {
        if (listObj->stringRep == moxEmptyStringRep) {
            // Replacing nothing in an empty list changes nothing, so the value is not even
            // converted.
            if (objc == 0) {
                return MOX_OK;
            }
            ListInfo *info = NewListIntRep(interp, objc, 0, nullptr, true);
            if (info == nullptr) {
                return MOX_ERROR;
            }
            MoxFreeIntRep(listObj);
            SetListRep(listObj, info);
        } else if (SetListFromAny(interp, listObj) != MOX_OK) {
            return MOX_ERROR;
        }
    }
    ListInfo *info = ListRepOf(listObj);
    int numElems = info->count;
    if (first < 0) {
        first = 0;
    } else if (first > numElems) {
        first = numElems;
    }
    // The sum is formed in 64 bits because callers may pass very large counts to mean "up to the
    // end".
    if (count < 0) {
        count = 0;
    } else if (static_cast<int64_t>(first) + count > numElems) {
        count = numElems - first;
    }
    int64_t required64 = static_cast<int64_t>(numElems) - count + objc;
    if (required64 > LIST_MAX) {
        ListTooLong(interp);
        return MOX_ERROR;
    }
    int required = static_cast<int>(required64);
    // The new values are referenced before old elements are released. A value that is both removed
    // and inserted might otherwise be freed in between.
    for (int i = 0; i < objc; i++) {
        Mox_IncrRefCount(objv[i]);
    }
    int tail = numElems - first - count;
    // Values taken from this very record would move under the shift below.
    bool insertsOwnElements = objc > 0 && objv >= info->elements && objv < info->elements + info->capacity;
    // GrowInPlace may move the record, and objv would then point into freed memory if it came from
    // this record. Such calls use the copying branch, which keeps the old record until the values
    // have been read.
    if (info->refCount == 1 && required > info->capacity && !insertsOwnElements) {
        // Grown where it lies when the allocator can: large records move by
        // remapping rather than by copying.
        ListInfo *grown = GrowInPlace(info, required);
        if (grown != nullptr) {
            info = grown;
            listObj->internalRep.asTwoPointers.first = info;
        }
    }
    if (info->refCount == 1 && required <= info->capacity && !insertsOwnElements) {
        for (int i = first; i < first + count; i++) {
            Mox_DecrRefCount(info->elements[i]);
        }
        // The kept tail moves up or down as a block, and its references move with it. The replaced
        // elements were released just before, as their slots may be overwritten by this move.
        memmove(&info->elements[first + objc], &info->elements[first + count], sizeof(Mox_Obj *) * tail);
        for (int i = 0; i < objc; i++) {
            info->elements[first + i] = objv[i];
        }
    } else {
        ListInfo *copy = NewReplacementRep(interp, info, required);
        if (copy == nullptr) {
            for (int i = 0; i < objc; i++) {
                objv[i]->refCount--;  // taken back without freeing: the caller still owns them
            }
            return MOX_ERROR;
        }
        copy->canonical = info->canonical;
        memcpy(copy->elements, info->elements, sizeof(Mox_Obj *) * first);
        memcpy(&copy->elements[first + objc], &info->elements[first + count], sizeof(Mox_Obj *) * tail);
        // Before the old record goes: objv may point into it.
        for (int i = 0; i < objc; i++) {
            copy->elements[first + i] = objv[i];
        }
        // When the old record lives on in another value, the kept elements before and after the
        // gap need a second reference for the copy; the inserted ones already got theirs above. An
        // unshared old record passes its references on, so just the replaced elements are
        // released, and then the bare block is freed.
        if (info->refCount > 1) {
            for (int i = 0; i < first; i++) {
                Mox_IncrRefCount(copy->elements[i]);
            }
            for (int i = first + objc; i < required; i++) {
                Mox_IncrRefCount(copy->elements[i]);
            }
            info->refCount--;
        } else {
            for (int i = first; i < first + count; i++) {
                Mox_DecrRefCount(info->elements[i]);
            }
            Mox_Free(info);
        }
        info = copy;
        listObj->internalRep.asTwoPointers.first = info;
    }
    info->count = required;
    Mox_InvalidateStringRep(listObj);
    return MOX_OK;
}

static int IndexOutOfRange(Mox_Interp *interp)
{
    if (interp != nullptr) {
        SetError(interp, Mox_NewStringObj("list index out of range", -1), "MOX", "OPERATION", "LSET", "BADINDEX");
    }
    return MOX_ERROR;
}

// Replaces one existing element, copying a shared record first so that other values keep theirs.
// An empty list or an index outside the list is an error here, unlike in Mox_ListObjIndex. The
// list's text is not dropped: the caller must do that, as MoxLsetFlat does once the whole path has
// succeeded.
int MoxListObjSetElement(Mox_Interp *interp, Mox_Obj *listObj, int index, Mox_Obj *valueObj)
{
    MoxCheckUnshared(listObj, "MoxListObjSetElement");
    int code;
    ListInfo *info = ListRepFor(interp, listObj, &code);
    if (code != MOX_OK) {
        return code;
    }
    if (info == nullptr || index < 0 || index >= info->count) {
        return IndexOutOfRange(interp);
    }
    info = UnsharedListRep(interp, listObj, info->capacity);
    if (info == nullptr) {
        return MOX_ERROR;
    }
    // The new value is referenced first, since it may be the very element that is being replaced.
    Mox_IncrRefCount(valueObj);
    Mox_DecrRefCount(info->elements[index]);
    info->elements[index] = valueObj;
    return MOX_OK;
}

// ---- nested index and set ------------------------------------------------------------

Mox_Obj *MoxLindexFlat(Mox_Interp *interp, Mox_Obj *listObj, int indexCount, Mox_Obj *const indexArray[])
{
    // Follows the indices inwards one list at a time, holding a reference to the current value.
    // For {a {b c}} with indices 1 and 0 it goes to {b c} and then to b. The caller receives a
    // reference on the result, and with no indices that is the list itself.
    Mox_Obj *currentObj = listObj;
    Mox_IncrRefCount(currentObj);
    for (int i = 0; i < indexCount; i++) {
        // A private copy: the index values may be this very list's elements.
        Mox_Obj *copyObj = MoxListObjCopy(interp, currentObj);
        if (copyObj == nullptr) {
            Mox_DecrRefCount(currentObj);
            return nullptr;
        }
        Mox_IncrRefCount(copyObj);
        int count;
        Mox_Obj **elements;
        int index;
        if (Mox_ListObjGetElements(interp, copyObj, &count, &elements) != MOX_OK
                || MoxGetIntForIndex(interp, indexArray[i], count - 1, &index) != MOX_OK) {
            Mox_DecrRefCount(copyObj);
            Mox_DecrRefCount(currentObj);
            return nullptr;
        }
        if (index < 0 || index >= count) {
            // An index outside the list gives an empty value, but the remaining indices must still
            // be well formed. The end value of -1 plays no part, because the computed positions
            // are ignored.
            for (int j = i + 1; j < indexCount; j++) {
                int ignored;
                if (MoxGetIntForIndex(interp, indexArray[j], -1, &ignored) != MOX_OK) {
                    Mox_DecrRefCount(copyObj);
                    Mox_DecrRefCount(currentObj);
                    return nullptr;
                }
            }
            Mox_DecrRefCount(copyObj);
            Mox_DecrRefCount(currentObj);
            currentObj = MoxNewObjInline();
            Mox_IncrRefCount(currentObj);
            return currentObj;
        }
        // The element is held before the copy and the outer list are let go, as they may be its
        // last owners.
        Mox_Obj *elemObj = elements[index];
        Mox_IncrRefCount(elemObj);
        Mox_DecrRefCount(copyObj);
        Mox_DecrRefCount(currentObj);
        currentObj = elemObj;
    }
    return currentObj;
}

// Calls flat with the indices held by argObj: one index when argObj is not a
// list and reads as an index, else the elements of (a copy of) argObj.
template <typename Flat>
static Mox_Obj *WithIndexList(Mox_Interp *interp, Mox_Obj *argObj, Flat flat)
{
    int ignored;
    // A value that reads as a single index is tried first, so that "end" or "2" is not converted
    // to a list. Values that already are lists skip this test and are used through their elements.
    if (argObj->type != &moxListType && MoxGetIntForIndex(nullptr, argObj, 0, &ignored) == MOX_OK) {
        return flat(1, &argObj);
    }
    Mox_Obj *indicesObj = MoxListObjCopy(nullptr, argObj);
    // The argument is neither an index nor a list. Passing it on as one index lets flat report it
    // as a bad index, which is why the list error was not recorded.
    if (indicesObj == nullptr) {
        return flat(1, &argObj);
    }
    Mox_IncrRefCount(indicesObj);
    int count;
    Mox_Obj **indices;
    Mox_Obj *resultObj = nullptr;
    // The copy keeps the index values alive while flat runs, even if flat converts or changes
    // argObj itself.
    if (Mox_ListObjGetElements(interp, indicesObj, &count, &indices) == MOX_OK) {
        resultObj = flat(count, indices);
    }
    Mox_DecrRefCount(indicesObj);
    return resultObj;
}

Mox_Obj *MoxLindexList(Mox_Interp *interp, Mox_Obj *listObj, Mox_Obj *argObj)
{
    return WithIndexList(interp, argObj, [=](int count, Mox_Obj *const *indices) {
        return MoxLindexFlat(interp, listObj, count, indices);
    });
}

static inline Mox_Obj *ChainParent(Mox_Obj *listObj)
{
    return static_cast<Mox_Obj *>(listObj->internalRep.asTwoPointers.second);
}

// Unlinks the parent chain starting at listObj; drops string forms on the way
// when asked.
static void UnlinkChain(Mox_Obj *listObj, bool dropStrings)
{
    while (listObj != nullptr) {
        // The parent is read before the link is cleared, because that word is the only way to
        // reach it.
        Mox_Obj *parentObj = listObj->type == &moxListType ? ChainParent(listObj) : nullptr;
        if (listObj->type == &moxListType) {
            listObj->internalRep.asTwoPointers.second = nullptr;
        }
        if (dropStrings) {
            Mox_InvalidateStringRep(listObj);
        }
        listObj = parentObj;
    }
}

// After an append at a list's end, every deeper level is a new empty list:
// the remaining indices must each be 0 there. Checked before anything is
// appended so that a failure leaves the list as it was.
static int CheckIndicesIntoEmpty(Mox_Interp *interp, int indexCount, Mox_Obj *const indexArray[])
{
    for (int j = 0; j < indexCount; j++) {
        int index;
        if (MoxGetIntForIndex(interp, indexArray[j], -1, &index) != MOX_OK) {
            return MOX_ERROR;
        }
        if (index != 0) {
            return IndexOutOfRange(interp);
        }
    }
    return MOX_OK;
}

// Sets the element reached by the indices and returns the changed list with a reference for the
// caller, or null after an error. An index equal to a list's length appends: "a b" with index 2
// and value v gives "a b v". A shared listObj is not modified; a duplicate is changed and returned
// instead. With no indices the value itself is the result.
Mox_Obj *MoxLsetFlat(Mox_Interp *interp, Mox_Obj *listObj, int indexCount, Mox_Obj *const indexArray[],
        Mox_Obj *valueObj)
{
    if (indexCount == 0) {
        Mox_IncrRefCount(valueObj);
        return valueObj;
    }
    bool duplicated = Mox_IsShared(listObj);
    Mox_Obj *rootObj = duplicated ? Mox_DuplicateObj(listObj) : listObj;
    if (duplicated) {
        Mox_IncrRefCount(rootObj);
    }
    // Lists above subListObj are chained through their second internal word,
    // innermost first, so their string forms can be dropped on success.
    Mox_Obj *subListObj = rootObj;
    Mox_Obj *parentObj = nullptr;
    int index = 0, count = 0;
    int code = MOX_OK;
    for (int i = 0;; i++) {
        Mox_Obj **elements;
        code = Mox_ListObjGetElements(interp, subListObj, &count, &elements);
        if (code == MOX_OK) {
            code = MoxGetIntForIndex(interp, indexArray[i], count - 1, &index);
        }
        // An index equal to count is let through because it means append; anything beyond is an
        // error.
        if (code == MOX_OK && (index < 0 || index > count)) {
            code = IndexOutOfRange(interp);
        }
        if (code != MOX_OK || i == indexCount - 1) {
            break;
        }
        Mox_Obj *childObj;
        if (index == count) {
            code = CheckIndicesIntoEmpty(interp, indexCount - i - 1, indexArray + i + 1);
            if (code != MOX_OK) {
                break;
            }
            childObj = MoxNewObjInline();
            Mox_IncrRefCount(childObj);
            // The parent list now holds the new child, so the reference dropped on the next line
            // leaves it with that single owner, and it can be modified in place on the next round.
            code = Mox_ListObjAppendElement(interp, subListObj, childObj);
            Mox_DecrRefCount(childObj);
        } else {
            childObj = elements[index];
            // A child with a reference count of 1 can still be visible from two lists when they
            // share one record. It has to be duplicated in that case as well, or the change would
            // show up in the other list. Setting the duplicate also makes the parent's record
            // unshared.
            bool recordShared = subListObj->type == &moxListType && ListRepOf(subListObj)->refCount > 1;
            if (Mox_IsShared(childObj) || recordShared) {
                childObj = Mox_DuplicateObj(childObj);
                Mox_IncrRefCount(childObj);
                code = MoxListObjSetElement(interp, subListObj, index, childObj);
                Mox_DecrRefCount(childObj);
            }
        }
        if (code != MOX_OK) {
            break;
        }
        // The link is written once this level's own changes have succeeded, so the chain covers
        // exactly the lists above subListObj. Both ways out of the function must unlink it.
        subListObj->internalRep.asTwoPointers.second = parentObj;
        parentObj = subListObj;
        subListObj = childObj;
    }
    if (code == MOX_OK) {
        code = index == count ? Mox_ListObjAppendElement(interp, subListObj, valueObj)
                              : MoxListObjSetElement(interp, subListObj, index, valueObj);
    }
    if (code != MOX_OK) {
        UnlinkChain(parentObj, false);
        if (duplicated) {
            Mox_DecrRefCount(rootObj);
        }
        return nullptr;
    }
    // The innermost list is not in the chain, so its text is dropped separately. The lists above
    // it contain its elements in their own texts, and those go stale with it.
    Mox_InvalidateStringRep(subListObj);
    UnlinkChain(parentObj, true);
    if (!duplicated) {
        // A duplicate has carried the caller's reference since it was made; an unshared original
        // gets it here.
        Mox_IncrRefCount(rootObj);
    }
    return rootObj;
}

Mox_Obj *MoxLsetList(Mox_Interp *interp, Mox_Obj *listObj, Mox_Obj *indexArgObj, Mox_Obj *valueObj)
{
    return WithIndexList(interp, indexArgObj, [=](int count, Mox_Obj *const *indices) {
        return MoxLsetFlat(interp, listObj, count, indices, valueObj);
    });
}

// ---- concatenation -----------------------------------------------------------------

static inline bool InTrimSet(int ch, const char *trim, int numTrim)
{
    const char *p = trim;
    const char *limit = trim + numTrim;
    while (p < limit) {
        Mox_UniChar setChar;
        p += Mox_UtfToUniChar(p, &setChar);
        if (setChar == ch) {
            return true;
        }
    }
    return false;
}

// Returns how many bytes to cut from the front, counting whole characters that occur in trim. Both
// strings must end in NUL, because the character decoder is not told where they stop. A character
// that is cut off by the end could step past limit, so the result is held to numBytes.
int MoxTrimLeft(const char *bytes, int numBytes, const char *trim, int numTrim)
{
    if (bytes[numBytes] != '\0' || trim[numTrim] != '\0') {
        Mox_Panic("MoxTrimLeft works only on null-terminated strings");
    }
    const char *p = bytes;
    const char *limit = bytes + numBytes;
    while (p < limit) {
        Mox_UniChar ch;
        int step = Mox_UtfToUniChar(p, &ch);
        if (!InTrimSet(ch, trim, numTrim)) {
            break;
        }
        p += step;
    }
    return static_cast<int>((p < limit ? p : limit) - bytes);
}

// Works backwards character by character and returns how many bytes to cut from the end. For "ab
// " with a blank in trim the result is 2.
int MoxTrimRight(const char *bytes, int numBytes, const char *trim, int numTrim)
{
    if (bytes[numBytes] != '\0' || trim[numTrim] != '\0') {
        Mox_Panic("MoxTrimRight works only on null-terminated strings");
    }
    const char *p = bytes + numBytes;
    while (p > bytes) {
        const char *prev = Mox_UtfPrev(p, bytes);
        Mox_UniChar ch;
        Mox_UtfToUniChar(prev, &ch);
        if (!InTrimSet(ch, trim, numTrim)) {
            break;
        }
        p = prev;
    }
    return static_cast<int>(bytes + numBytes - p);
}

static constexpr char CONCAT_TRIM[] = " \f\v\r\t\n";

// Appends text (trimmed of surrounding white space) to out, after a space
// when out already holds something. Returns the new end.
static char *AppendTrimmed(char *start, char *out, const char *text, int numBytes)
{
    constexpr int numTrim = sizeof(CONCAT_TRIM) - 1;
    int lead = MoxTrimLeft(text, numBytes, CONCAT_TRIM, numTrim);
    text += lead;
    numBytes -= lead;
    int trail = MoxTrimRight(text, numBytes, CONCAT_TRIM, numTrim);
    // A trailing backslash must keep the blank it escapes.
    if (trail > 0 && text[numBytes - trail - 1] == '\\') {
        trail--;
    }
    numBytes -= trail;
    if (numBytes == 0) {
        return out;
    }
    if (out > start) {
        *out++ = ' ';
    }
    memcpy(out, text, static_cast<size_t>(numBytes));
    return out + numBytes;
}

extern "C" char *Mox_Concat(int argc, const char *const *argv)
{
    // Room for each text with one separating blank, plus the final NUL; trimming can only shorten
    // this.
    int64_t total = 1;
    for (int i = 0; i < argc; i++) {
        total += static_cast<int64_t>(strlen(argv[i])) + 1;
        if (total > INT_MAX) {
            Mox_Panic("Mox_Concat: max size of Mox value exceeded");
        }
    }
    char *result = static_cast<char *>(Mox_Alloc(static_cast<size_t>(total)));
    char *out = result;
    for (int i = 0; i < argc; i++) {
        out = AppendTrimmed(result, out, argv[i], static_cast<int>(strlen(argv[i])));
    }
    *out = '\0';
    return result;
}

static inline bool HasEmptyString(const Mox_Obj *objPtr)
{
    return objPtr->stringRep != nullptr && objPtr->length == 0;
}

// Tells whether joining the elements gives the same result as joining the texts. That holds for
// lists without a text and for those whose text was generated from the elements. A list parsed
// from a text may carry spacing or quoting that the joined text has to keep, so it is refused.
// Empty strings add nothing and are passed over.
static bool AllPureLists(int objc, Mox_Obj *const objv[])
{
    for (int i = 0; i < objc; i++) {
        Mox_Obj *objPtr = objv[i];
        if (HasEmptyString(objPtr)) {
            continue;
        }
        if (objPtr->type != &moxListType) {
            return false;
        }
        if (objPtr->stringRep != nullptr && !ListRepOf(objPtr)->canonical) {
            return false;
        }
    }
    return true;
}

extern "C" Mox_Obj *Mox_ConcatObj(int objc, Mox_Obj *const objv[])
{
    if (AllPureLists(objc, objv)) {
        int i = 0;
        while (i < objc && HasEmptyString(objv[i])) {
            i++;
        }
        if (i == objc) {
            return MoxNewObjInline();
        }
        // The result starts by sharing the first list's record, and the first append that adds
        // elements makes a copy, so objv[i] itself is left unchanged. objv[i] already is a list at
        // this point, so the copy involves no parsing and is not null.
        Mox_Obj *resultObj = MoxListObjCopy(nullptr, objv[i]);
        for (i++; i < objc; i++) {
            if (!HasEmptyString(objv[i]) && Mox_ListObjAppendList(nullptr, resultObj, objv[i]) != MOX_OK) {
                Mox_Panic("max length of a Mox list (%d elements) exceeded", LIST_MAX);
            }
        }
        return resultObj;
    }
    int64_t total = 1;
    for (int i = 0; i < objc; i++) {
        int length;
        // This pass also generates missing texts, which the second loop relies on when it reads
        // stringRep and length directly.
        Mox_GetStringFromObj(objv[i], &length);
        total += static_cast<int64_t>(length) + 1;
        if (total > INT_MAX) {
            Mox_Panic("max size for a Mox value (%d bytes) exceeded", INT_MAX);
        }
    }
    char *text = static_cast<char *>(Mox_Alloc(static_cast<size_t>(total)));
    char *out = text;
    for (int i = 0; i < objc; i++) {
        out = AppendTrimmed(text, out, objv[i]->stringRep, objv[i]->length);
    }
    *out = '\0';
    Mox_Obj *resultObj = MoxNewObjInline();
    if (out == text) {
        Mox_Free(text);
        return resultObj;
    }
    resultObj->stringRep = text;
    resultObj->length = static_cast<int>(out - text);
    return resultObj;
}

// ---- index values -------------------------------------------------------------------

static void UpdateStringOfEndOffset(Mox_Obj *objPtr);
static int SetEndOffsetFromAny(Mox_Interp *interp, Mox_Obj *objPtr);

// There are no free and duplicate procedures, since the representation is a plain offset from the
// end and owns no memory.
constinit const Mox_ObjType moxEndOffsetType = {
    "end-offset", nullptr, nullptr, UpdateStringOfEndOffset, SetEndOffsetFromAny,
};

// Operands beyond this magnitude all mean "out of range"; keeping them here
// lets end+offset and int+int be summed in 64 bits without overflow.
static constexpr int64_t INDEX_OPERAND_LIMIT = int64_t{1} << 40;

// Brings a 64-bit position into int without wrapping: 4294967296 becomes INT_MAX, which is out of
// range for a list, whereas a plain conversion would turn it into 0, the first element.
static inline int ClampIndex(int64_t value)
{
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

static inline int64_t ClampOperand(int64_t value)
{
    if (value > INDEX_OPERAND_LIMIT) {
        return INDEX_OPERAND_LIMIT;
    }
    if (value < -INDEX_OPERAND_LIMIT) {
        return -INDEX_OPERAND_LIMIT;
    }
    return value;
}

// Reads an integer value of any size without reporting errors; integers
// beyond INDEX_OPERAND_LIMIT are clamped to it (they are all out of range).
static bool GetIndexOperandFromObj(Mox_Obj *objPtr, int64_t *valuePtr)
{
    // Values that are integers already are read directly. Otherwise the conversion may change the
    // value's type to an integer, which speeds up its next use as an index.
    if (objPtr->type == &moxIntType) {
        *valuePtr = ClampOperand(objPtr->internalRep.asLong);
        return true;
    }
    int64_t value;
    if (Mox_GetWideIntFromObj(nullptr, objPtr, &value) == MOX_OK) {
        if (objPtr->type == &moxIntType) {
            *valuePtr = ClampOperand(value);
            return true;
        }
        // A bignum of 64 unsigned bits came back wrapped: its sign is flipped.
        *valuePtr = value < 0 ? INDEX_OPERAND_LIMIT : -INDEX_OPERAND_LIMIT;
        return true;
    }
    if (objPtr->type != &moxBignumType) {
        return false;
    }
    // The number is too big for 64 bits, so its sign alone decides on which side of the list it
    // falls.
    const char *text = Mox_GetString(objPtr);
    while (IsListSpace(*text)) {
        text++;
    }
    *valuePtr = *text == '-' ? -INDEX_OPERAND_LIMIT : INDEX_OPERAND_LIMIT;
    return true;
}

// Reads part of a longer text by way of a temporary value, so an operand follows the same rules as
// an index that stands alone.
static bool GetIndexOperand(const char *text, int numBytes, int64_t *valuePtr)
{
    Mox_Obj *operandObj = Mox_NewStringObj(text, numBytes);
    Mox_IncrRefCount(operandObj);
    bool isInteger = GetIndexOperandFromObj(operandObj, valuePtr);
    Mox_DecrRefCount(operandObj);
    return isInteger;
}

static int SetEndOffsetFromAny(Mox_Interp *interp, Mox_Obj *objPtr)
{
    if (objPtr->type == &moxEndOffsetType) {
        return MOX_OK;
    }
    int length;
    const char *text = Mox_GetStringFromObj(objPtr, &length);
    int64_t offset = 0;
    // The comparison covers at most three bytes, so "e" and "en" are accepted as "end". Anything
    // longer needs a sign in fourth place and an operand directly behind it, which makes "end-"
    // and "end- 1" errors.
    bool isValid = length > 0 && text[0] == 'e' && strncmp(text, "end", static_cast<size_t>(length < 3 ? length : 3)) == 0;
    if (isValid && length > 3) {
        isValid = length > 4 && (text[3] == '-' || text[3] == '+') && !IsListSpace(text[4])
                && GetIndexOperand(text + 4, length - 4, &offset);
        // The offset is stored with its sign: "end-1" is kept as -1 and "end--2" as 2.
        if (text[3] == '-') {
            offset = -offset;
        }
    }
    if (!isValid) {
        if (interp != nullptr) {
            SetError(interp, Mox_ObjPrintf("bad index \"%s\": must be end?[+-]integer?", text), "MOX", "VALUE",
                    "INDEX", nullptr);
        }
        return MOX_ERROR;
    }
    MoxFreeIntRep(objPtr);
    objPtr->internalRep.asLong = offset;
    objPtr->type = &moxEndOffsetType;
    return MOX_OK;
}

static void UpdateStringOfEndOffset(Mox_Obj *objPtr)
{
    int64_t offset = objPtr->internalRep.asLong;
    char buffer[32];
    int length;
    if (offset == 0) {
        length = 3;
        memcpy(buffer, "end", 4);
    } else {
        // "end-" and the negated offset: a positive offset reads back through "--".
        length = snprintf(buffer, sizeof buffer, "end-%lld", static_cast<long long>(-offset));
    }
    MoxInitStringRep(objPtr, buffer, length);
}

// Reads "int+int" or "int-int" (after leading white space).
static bool GetIntPlusInt(const char *text, int64_t *valuePtr)
{
    while (IsListSpace(*text)) {
        text++;
    }
    const char *opPtr;
    int remaining = static_cast<int>(strlen(text));
    // The parser stops after the first integer and leaves opPtr at the operator. For "3+2" the two
    // operands are read separately and give 5; "3--2" also gives 5, since the second operand may
    // have a sign of its own. "3+ 2" is refused because a blank follows the operator.
    if (MoxParseNumber(nullptr, nullptr, nullptr, text, remaining, &opPtr,
                MOX_PARSE_INTEGER_ONLY | MOX_PARSE_NO_WHITESPACE) != MOX_OK) {
        return false;
    }
    if ((*opPtr != '+' && *opPtr != '-') || opPtr[1] == '\0' || IsListSpace(opPtr[1])) {
        return false;
    }
    int64_t first, second;
    if (!GetIndexOperand(text, static_cast<int>(opPtr - text), &first)
            || !GetIndexOperand(opPtr + 1, static_cast<int>(strlen(opPtr + 1)), &second)) {
        return false;
    }
    *valuePtr = *opPtr == '+' ? first + second : first - second;
    return true;
}

// Turns an index value into a position, where endValue is the position that "end" stands for.
// Tried in order are a stored end offset, a plain integer, the "end" form and lastly int+int; the
// last is parsed again on each call. With endValue 4, "end-1" gives 3 and "end+2" gives 6. The
// result is not checked against the list, so callers must test it for negative or too large
// positions.
int MoxGetIntForIndex(Mox_Interp *interp, Mox_Obj *objPtr, int endValue, int *indexPtr)
{
    int64_t value;
    if (objPtr->type == &moxEndOffsetType) {
        *indexPtr = ClampIndex(endValue + objPtr->internalRep.asLong);
        return MOX_OK;
    }
    if (GetIndexOperandFromObj(objPtr, &value)) {
        *indexPtr = ClampIndex(value);
        return MOX_OK;
    }
    // On success the offset stays in the value, so the next use takes the first branch whatever
    // endValue it brings.
    if (SetEndOffsetFromAny(nullptr, objPtr) == MOX_OK) {
        *indexPtr = ClampIndex(endValue + objPtr->internalRep.asLong);
        return MOX_OK;
    }
    const char *text = Mox_GetString(objPtr);
    if (GetIntPlusInt(text, &value)) {
        *indexPtr = ClampIndex(value);
        return MOX_OK;
    }
    if (interp != nullptr) {
        SetError(interp, Mox_ObjPrintf("bad index \"%s\": must be integer?[+-]integer? or end?[+-]integer?", text),
                "MOX", "VALUE", "INDEX", nullptr);
        MoxCheckBadOctal(interp, strncmp(text, "end-", 4) == 0 ? text + 4 : text);
    }
    return MOX_ERROR;
}
