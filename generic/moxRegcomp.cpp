// moxRegcomp.cpp: the regular-expression compiler.
//
// A recursive-descent parser reads the three syntaxes (and literal text) into
// a tree of subexpressions whose leaves are character sets; the driver then
// has the sets turned into colours (moxRegcolour.cpp) and the tree into
// automata (moxRegnfa.cpp), and marks what the expression can never or
// always match. Recursion follows the nesting of the pattern only: the parser
// bounds it (MOX_REG_MAX_NESTING, MOX_REG_MAX_HEIGHT), and long
// concatenations and alternations are lists. Matching is in moxRegexec.cpp.
#include "moxRegInt.h"

#include <cstdio>
#include <cstdlib>

// ---- character sets under construction --------------------------------------

namespace {

// Turns a pattern into a CompiledRegex. MoxReComp reads a leading director and embedded options to
// fix flags and syntax; the parse functions then walk the pattern from left to right and build a
// RegNode tree in the arena, while sets, groups and lookaheads collect in growable vectors of the
// Parser. FinishCompile copies what is needed into RegGuts, has the colours and then the automata
// built, and derives the information bits. The first error stays in the parser's status and ends
// the parse, and a failed compile releases what it built. The last part frees compiled expressions
// and maps status codes to text.
constexpr int kAllChars = 65536;

// One bit per character makes 8192 bytes, so the users below keep it on the heap or in static
// storage instead of the stack of the recursive parser.
struct CharBitmap {
    uint64_t words[kAllChars / 64];
};

inline void BitmapSet(CharBitmap *bitmap, int c) { bitmap->words[c >> 6] |= uint64_t(1) << (c & 63); }
inline bool BitmapHas(const CharBitmap *bitmap, int c) { return (bitmap->words[c >> 6] >> (c & 63)) & 1; }

// Both ends are included. The counter is an int, so a range ending at 0xFFFF stops at 65536
// instead of wrapping round to 0.
void BitmapSetRange(CharBitmap *bitmap, int lo, int hi)
{
    for (int c = lo; c <= hi; c++) {
        BitmapSet(bitmap, c);
    }
}

enum class Syntax { Basic, Extended, Advanced, Literal };

// What is known of a group from its opening parenthesis on; node stays null and isClosed false
// until the closing one is read.
struct GroupSlot {
    RegNode *node;
    bool isClosed;
};

// State of one compile. The vectors may move when they grow, so an index, not a pointer, must be
// kept across a call that can push to them.
struct Parser {
    const Mox_UniChar *pattern;
    size_t length;
    size_t pos;
    int cflags;
    Syntax syntax;
    int status;
    long info;
    RegGuts *guts;
    // Groups open at this point. Zero tells ParseBranch that a closing parenthesis has no partner.
    int depth;
    // Lookaheads open at this point. Above zero, groups are not numbered and back references are
    // refused.
    int lookDepth;
    bool hasWordAnchors;
    bool hasBackrefs;
    TempVec sets;    // RegSet
    TempVec groups;  // GroupSlot, index = subexpression number - 1
    TempVec looks;   // RegNode *
    // Index of the set of all characters, pushed before parsing starts and shared by the dots that
    // may match a newline.
    int anySet;
};

bool Failed(Parser *p) { return p->status != MOX_REG_OKAY; }

// Keeps the first error, so a later one does not replace it. Callers can return the null directly,
// but null alone is no proof of failure: a skipped comment gives null too, and Failed tells the
// two apart.
RegNode *Fail(Parser *p, int status)
{
    if (p->status == MOX_REG_OKAY) {
        p->status = status;
    }
    return nullptr;
}

bool AtEnd(const Parser *p) { return p->pos >= p->length; }
// Gives -1 past the end, which equals none of the characters the parser looks for, so callers can
// look ahead without testing the length first.
int Peek(const Parser *p, size_t ahead = 0)
{
    return p->pos + ahead < p->length ? p->pattern[p->pos + ahead] : -1;
}

bool IsAsciiDigit(int c) { return c >= '0' && c <= '9'; }
bool IsAlnumChar(int c) { return c >= 0 && Mox_UniCharIsAlnum(c); }

int HexValue(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsExpandedSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Drops white space and # comments in expanded syntax. It runs between pieces and before a
// quantifier, not within brackets or after a backslash, so "a +" repeats the a while "[ ]" still
// means a space.
void SkipExpanded(Parser *p)
{
    if (!(p->cflags & MOX_REG_EXPANDED)) {
        return;
    }
    while (!AtEnd(p)) {
        int c = Peek(p);
        if (IsExpandedSpace(c)) {
            p->pos++;
        } else if (c == '#') {
            // The newline that ends the comment is left in place; the next round drops it as white
            // space.
            while (!AtEnd(p) && Peek(p) != '\n') {
                p->pos++;
            }
        } else {
            return;
        }
    }
}

// MoxRegNew clears the memory, so a new node has no child or sibling and height 0, the height of a
// leaf.
RegNode *NewNode(Parser *p, RegNodeKind kind)
{
    RegNode *node = MoxRegNew<RegNode>(&p->guts->arena);
    node->kind = kind;
    return node;
}

// The next character at or after c whose bit is (or is not) set, or 65536.
int NextWithBit(const CharBitmap *bitmap, int c, bool isSet)
{
    while (c < kAllChars) {
        uint64_t word = bitmap->words[c >> 6];
        // Inverting the word turns the search for a clear bit into one for a set bit. The mask
        // then drops the bits below c: from c = 70 the second word is used without its lowest 6
        // bits. The zero test must precede the count of trailing zeros, which is undefined for 0.
        if (!isSet) word = ~word;
        word &= ~uint64_t(0) << (c & 63);
        if (word != 0) return (c & ~63) + __builtin_ctzll(word);
        c = (c & ~63) + 64;
    }
    return kAllChars;
}

// Records how deep the tree under a composite node goes; every recursive
// walk of the tree is bounded by this.
RegNode *Heighten(Parser *p, RegNode *node)
{
    int height = 0;
    for (RegNode *child = node->child; child != nullptr; child = child->next) {
        if (child->height > height) height = child->height;
        // The other composite kinds have a single child, so siblings are followed for the two list
        // kinds alone.
        if (node->kind != RegNodeKind::Cat && node->kind != RegNodeKind::Alt) break;
    }
    node->height = height + 1;
    // Long lists do not come near this limit: a concatenation of 1000 characters has height 1,
    // because its leaves have height 0. Nested groups and quantifiers are what adds levels.
    if (node->height > MOX_REG_MAX_HEIGHT) return Fail(p, MOX_REG_ESPACE);
    return node;
}

// Stores a finished set; its index goes into a Set node.
int AddSetFromBitmap(Parser *p, const CharBitmap *bitmap)
{
    // The first pass counts the runs of set bits so that the array can be allocated once. The
    // second stores each run with c - 1 as its end, since c then stands on the first clear bit.
    // The members b, c, d and x give b-d and x-x; an empty bitmap gives a set without ranges.
    int numRanges = 0;
    for (int c = NextWithBit(bitmap, 0, true); c < kAllChars; c = NextWithBit(bitmap, c, true)) {
        numRanges++;
        c = NextWithBit(bitmap, c, false);
    }
    RegSet *set = TempPush<RegSet>(&p->sets);
    set->numRanges = numRanges;
    set->ranges = MoxRegNew<Mox_UniChar>(&p->guts->arena, numRanges * 2);
    int index = 0;
    for (int c = NextWithBit(bitmap, 0, true); c < kAllChars; c = NextWithBit(bitmap, c, true)) {
        set->ranges[index++] = static_cast<Mox_UniChar>(c);
        c = NextWithBit(bitmap, c, false);
        set->ranges[index++] = static_cast<Mox_UniChar>(c - 1);
    }
    return p->sets.count - 1;
}

void AddCaseVariants(CharBitmap *bitmap)
{
    // The scan reads a copy, because variants added to the scanned bitmap would be met later and
    // expanded in their turn.
    CharBitmap *original = static_cast<CharBitmap *>(Mox_Alloc(sizeof(CharBitmap)));
    *original = *bitmap;
    for (int c = NextWithBit(original, 0, true); c < kAllChars; c = NextWithBit(original, c + 1, true)) {
        BitmapSet(bitmap, Mox_UniCharToLower(c) & 0xFFFF);
        BitmapSet(bitmap, Mox_UniCharToUpper(c) & 0xFFFF);
        BitmapSet(bitmap, Mox_UniCharToTitle(c) & 0xFFFF);
    }
    Mox_Free(original);
}

// A set of one character (both cases when the expression ignores case).
int AddCharSet(Parser *p, int c)
{
    Mox_UniChar variants[4] = {static_cast<Mox_UniChar>(c), static_cast<Mox_UniChar>(c), static_cast<Mox_UniChar>(c),
            static_cast<Mox_UniChar>(c)};
    if (p->cflags & MOX_REG_NOCASE) {
        variants[1] = static_cast<Mox_UniChar>(Mox_UniCharToLower(c));
        variants[2] = static_cast<Mox_UniChar>(Mox_UniCharToUpper(c));
        variants[3] = static_cast<Mox_UniChar>(Mox_UniCharToTitle(c));
    }
    for (int i = 1; i < 4; i++) {  // sort: four elements
        for (int j = i; j > 0 && variants[j] < variants[j - 1]; j--) {
            Mox_UniChar swap = variants[j];
            variants[j] = variants[j - 1];
            variants[j - 1] = swap;
        }
    }
    RegSet *set = TempPush<RegSet>(&p->sets);
    set->ranges = MoxRegNew<Mox_UniChar>(&p->guts->arena, 8);
    for (int i = 0; i < 4; i++) {
        // Equal or adjacent values extend the last range, so the ranges come out sorted and
        // disjoint. Without MOX_REG_NOCASE the four copies of c collapse into one range; with it,
        // k gives K-K and k-k. Four separate values would fill the 8 entries.
        if (set->numRanges > 0 && set->ranges[set->numRanges * 2 - 1] + 1 >= variants[i]) {
            set->ranges[set->numRanges * 2 - 1] = variants[i];
            continue;
        }
        set->ranges[set->numRanges * 2] = variants[i];
        set->ranges[set->numRanges * 2 + 1] = variants[i];
        set->numRanges++;
    }
    return p->sets.count - 1;
}

RegNode *SetNode(Parser *p, int setIndex)
{
    RegNode *node = NewNode(p, RegNodeKind::Set);
    node->value = setIndex;
    return node;
}

RegNode *CharNode(Parser *p, int c) { return SetNode(p, AddCharSet(p, c)); }

// ---- classes ------------------------------------------------------------------

enum class ClassKind { Alnum, Alpha, Ascii, Blank, Cntrl, Digit, Graph, Lower, Print, Punct, Space, Upper, Xdigit,
    Word };

// Indexed by ClassKind, so the order must match the enumeration. Word has no entry: it is reached
// by escapes and word anchors, not by a bracket name.
constexpr const char *kClassNames[] = {"alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph", "lower", "print",
        "punct", "space", "upper", "xdigit"};

bool InClass(ClassKind kind, int c)
{
    switch (kind) {
    case ClassKind::Alnum: return Mox_UniCharIsAlnum(c);
    case ClassKind::Alpha: return Mox_UniCharIsAlpha(c);
    case ClassKind::Ascii: return c < 128;
    case ClassKind::Blank: return c == ' ' || c == '\t';
    case ClassKind::Cntrl: return Mox_UniCharIsControl(c);
    case ClassKind::Digit: return Mox_UniCharIsDigit(c);
    case ClassKind::Graph: return Mox_UniCharIsGraph(c);
    case ClassKind::Lower: return Mox_UniCharIsLower(c);
    case ClassKind::Print: return Mox_UniCharIsPrint(c);
    case ClassKind::Punct: return Mox_UniCharIsPunct(c);
    case ClassKind::Space: return Mox_UniCharIsSpace(c);
    case ClassKind::Upper: return Mox_UniCharIsUpper(c);
    case ClassKind::Xdigit: return HexValue(c) >= 0;
    case ClassKind::Word: return Mox_UniCharIsWordChar(c);
    }
    return false;
}

// Class members are computed once per process: a class over all 65536
// characters cost far more than the rest of a compile (bench/regexp.cpp
// Compile/2: about 600 us per compile before, 65 us after).
constexpr int kNumClasses = static_cast<int>(ClassKind::Word) + 1;
CharBitmap classBitmaps[kNumClasses];
// Set to 1 once the bitmap of the same index is filled. A filled bitmap is not written again,
// which lets threads read it without the mutex.
int classReady[kNumClasses];
Mox_Mutex classMutex;

const CharBitmap *ClassBitmap(ClassKind kind)
{
    int index = static_cast<int>(kind);
    // The acquire load pairs with the release store below: a thread that sees 1 also sees the
    // finished bits.
    if (__atomic_load_n(&classReady[index], __ATOMIC_ACQUIRE)) return &classBitmaps[index];
    Mox_MutexLock(&classMutex);
    // Tested again under the mutex, as another thread may have filled the bitmap while this one
    // waited.
    if (!classReady[index]) {
        int limit = kind == ClassKind::Ascii ? 128 : kAllChars;
        for (int c = 0; c < limit; c++) {
            if (InClass(kind, c)) BitmapSet(&classBitmaps[index], c);
        }
        __atomic_store_n(&classReady[index], 1, __ATOMIC_RELEASE);
    }
    Mox_MutexUnlock(&classMutex);
    return &classBitmaps[index];
}

// Merges with or, so members already present stay and classes can be combined with characters, as
// in "[[:digit:]a-f]".
void AddClass(CharBitmap *bitmap, ClassKind kind)
{
    const CharBitmap *members = ClassBitmap(kind);
    for (int w = 0; w < kAllChars / 64; w++) bitmap->words[w] |= members->words[w];
}

// The finished bracket or class escape, complemented when asked.
int FinishSet(Parser *p, CharBitmap *bitmap, bool isComplement)
{
    // Case variants must go in before the complement. The other way round, [^a] ignoring case
    // would first hold A and then regain a from it.
    if (p->cflags & MOX_REG_NOCASE) {
        AddCaseVariants(bitmap);
    }
    if (isComplement) {
        // Adding the newline before the inversion removes it from the result, so [^a] then matches
        // neither a nor a newline.
        if (p->cflags & MOX_REG_NLSTOP) {
            BitmapSet(bitmap, '\n');
        }
        for (uint64_t &word : bitmap->words) word = ~word;
    }
    return AddSetFromBitmap(p, bitmap);
}

// Builds \d, \s, \w and their complements. The bitmap can be freed at once because
// AddSetFromBitmap writes its runs into the arena.
RegNode *ClassEscapeNode(Parser *p, ClassKind kind, bool isComplement)
{
    CharBitmap *bitmap = static_cast<CharBitmap *>(Mox_Alloc(sizeof(CharBitmap)));
    memset(bitmap, 0, sizeof(CharBitmap));
    AddClass(bitmap, kind);
    int setIndex = FinishSet(p, bitmap, isComplement);
    Mox_Free(bitmap);
    p->info |= MOX_REG_UNONPOSIX;
    return SetNode(p, setIndex);
}

// ---- collating element names ------------------------------------------------

struct CollatingName {
    const char *name;
    int code;
};

// Several names may share a code, such as "slash" and "solidus". Names are compared exactly,
// including their case.
constexpr CollatingName kCollatingNames[] = {
    {"NUL", 0}, {"SOH", 1}, {"STX", 2}, {"ETX", 3}, {"EOT", 4}, {"ENQ", 5}, {"ACK", 6}, {"BEL", 7},
    {"alert", 7}, {"BS", 8}, {"backspace", 8}, {"HT", 9}, {"tab", 9}, {"LF", 10}, {"newline", 10},
    {"VT", 11}, {"vertical-tab", 11}, {"FF", 12}, {"form-feed", 12}, {"CR", 13}, {"carriage-return", 13},
    {"SO", 14}, {"SI", 15}, {"DLE", 16}, {"DC1", 17}, {"DC2", 18}, {"DC3", 19}, {"DC4", 20}, {"NAK", 21},
    {"SYN", 22}, {"ETB", 23}, {"CAN", 24}, {"EM", 25}, {"SUB", 26}, {"ESC", 27}, {"IS4", 28}, {"FS", 28},
    {"IS3", 29}, {"GS", 29}, {"IS2", 30}, {"RS", 30}, {"IS1", 31}, {"US", 31}, {"space", ' '},
    {"exclamation-mark", '!'}, {"quotation-mark", '"'}, {"number-sign", '#'}, {"dollar-sign", '$'},
    {"percent-sign", '%'}, {"ampersand", '&'}, {"apostrophe", '\''}, {"left-parenthesis", '('},
    {"right-parenthesis", ')'}, {"asterisk", '*'}, {"plus-sign", '+'}, {"comma", ','}, {"hyphen", '-'},
    {"hyphen-minus", '-'}, {"period", '.'}, {"full-stop", '.'}, {"slash", '/'}, {"solidus", '/'},
    {"zero", '0'}, {"one", '1'}, {"two", '2'}, {"three", '3'}, {"four", '4'}, {"five", '5'}, {"six", '6'},
    {"seven", '7'}, {"eight", '8'}, {"nine", '9'}, {"colon", ':'}, {"semicolon", ';'},
    {"less-than-sign", '<'}, {"equals-sign", '='}, {"greater-than-sign", '>'}, {"question-mark", '?'},
    {"commercial-at", '@'}, {"left-square-bracket", '['}, {"backslash", '\\'}, {"reverse-solidus", '\\'},
    {"right-square-bracket", ']'}, {"circumflex", '^'}, {"circumflex-accent", '^'}, {"underscore", '_'},
    {"low-line", '_'}, {"grave-accent", '`'}, {"left-brace", '{'}, {"left-curly-bracket", '{'},
    {"vertical-line", '|'}, {"right-brace", '}'}, {"right-curly-bracket", '}'}, {"tilde", '~'}, {"DEL", 127},
};

// The test inside the loop stops at the end of name when the text is longer. The final one rejects
// a text that is just the beginning of a name, such as "ta" for "tab".
bool NameEquals(const Mox_UniChar *text, size_t numChars, const char *name)
{
    size_t i = 0;
    for (; i < numChars; i++) {
        if (name[i] == '\0' || static_cast<unsigned char>(name[i]) != text[i]) return false;
    }
    return name[i] == '\0';
}

// The character a "[.x.]" or "[=x=]" names, or -1.
int CollatingValue(const Mox_UniChar *text, size_t numChars)
{
    // A single character names itself, so "[.-.]" gives a hyphen that can even end a range. An
    // empty name equals no table entry and ends in -1.
    if (numChars == 1) {
        return text[0];
    }
    for (const CollatingName &entry : kCollatingNames) {
        if (NameEquals(text, numChars, entry.name)) return entry.code;
    }
    return -1;
}

// ---- escapes ------------------------------------------------------------------

// Reads up to maxDigits hex digits; -1 when there is none.
long ReadHex(Parser *p, int maxDigits)
{
    long value = 0;
    int count = 0;
    // Fewer digits than the maximum are accepted: "\x4g" reads the 4 and leaves the g as text.
    while (count < maxDigits && HexValue(Peek(p)) >= 0) {
        value = value * 16 + HexValue(Peek(p));
        p->pos++;
        count++;
    }
    return count == 0 ? -1 : value;
}

// Octal digits starting at the current position, at most maxDigits; a value
// above 255 gives back its last digit.
int ReadOctal(Parser *p, int maxDigits)
{
    int value = 0;
    int count = 0;
    while (count < maxDigits && Peek(p) >= '0' && Peek(p) <= '7') {
        // For "400" the value goes from 4 to 32 and would then be 256, so 32 is returned and the
        // last 0 stays in the pattern.
        int next = value * 8 + (Peek(p) - '0');
        if (next > 255) break;
        value = next;
        p->pos++;
        count++;
    }
    return value;
}

// Escapes that stand for one character (shared by brackets): the character,
// -1 when the letter is not one of them, or -2 after an error.
int CharacterEscape(Parser *p, int c)
{
    switch (c) {
    case 'a': return 7;
    case 'b': return 8;
    case 'B': return '\\';
    case 'e': p->info |= MOX_REG_UUNPORT; return 27;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case 'v': return 11;
    case 'c': {
        if (AtEnd(p)) {
            Fail(p, MOX_REG_EESCAPE);
            return -2;
        }
        p->info |= MOX_REG_UUNPORT;
        // Keeps the low five bits, so \cA, from code 65, becomes 1.
        return p->pattern[p->pos++] & 0x1F;
    }
    case 'u':
    case 'U':
    case 'x': {
        // At most 4, 8 or 2 digits for u, U and x. A value of 0x10000 or more lies outside the
        // characters a set can hold and becomes 0xFFFD.
        long value = ReadHex(p, c == 'u' ? 4 : c == 'U' ? 8 : 2);
        if (value < 0) {
            Fail(p, MOX_REG_EESCAPE);
            return -2;
        }
        p->info |= MOX_REG_UUNPORT;
        return value >= 0x10000 ? 0xFFFD : static_cast<int>(value);
    }
    case '0': p->info |= MOX_REG_UUNPORT; return ReadOctal(p, 2);
    default: return -1;
    }
}

RegNode *AnchorNode(Parser *p, RegAnchor anchor)
{
    RegNode *node = NewNode(p, RegNodeKind::Anchor);
    node->value = static_cast<int>(anchor);
    // The word anchors come last in RegAnchor, so the comparison picks out those four. The flag
    // makes AddCategorySets add the word set that the colours must respect.
    if (anchor >= RegAnchor::WordStart) p->hasWordAnchors = true;
    return node;
}

RegNode *BackrefNode(Parser *p, int number)
{
    // Groups are counted at their opening parenthesis, so a number may refer to one that is still
    // open; its target is then null.
    if (number < 1 || number > p->groups.count || p->lookDepth > 0) {
        return Fail(p, MOX_REG_ESUBREG);
    }
    GroupSlot *slot = TempAt<GroupSlot>(&p->groups, number - 1);
    RegNode *node = NewNode(p, RegNodeKind::Backref);
    node->value = number;
    node->target = slot->isClosed ? slot->node : nullptr;
    p->hasBackrefs = true;
    p->info |= MOX_REG_UBACKREF;
    return node;
}

// "\" followed by digits in an advanced expression: a back reference, or an
// octal escape when the digits name more groups than have been opened.
RegNode *DigitEscape(Parser *p)
{
    size_t digitsAt = p->pos;
    long number = 0;
    size_t numDigits = 0;
    // The limit ends the loop after six digits, well before the number could overflow.
    while (IsAsciiDigit(Peek(p)) && number < 100000) {
        number = number * 10 + (Peek(p) - '0');
        p->pos++;
        numDigits++;
    }
    // A single digit is a back reference even if no such group exists, which BackrefNode then
    // rejects. With three groups "\12" names none, so the digits are read again as octal and give
    // the character 10.
    if (numDigits == 1 || number <= p->groups.count) {
        return BackrefNode(p, static_cast<int>(number));
    }
    p->pos = digitsAt;
    // An octal number cannot start with 8 or 9, so just that digit becomes the reference and the
    // rest stays as text.
    if (p->pattern[digitsAt] > '7') {
        p->pos = digitsAt + 1;
        return BackrefNode(p, p->pattern[digitsAt] - '0');
    }
    return CharNode(p, ReadOctal(p, 3));
}

// After the backslash, outside brackets, advanced syntax.
RegNode *AdvancedEscape(Parser *p)
{
    if (AtEnd(p)) {
        return Fail(p, MOX_REG_EESCAPE);
    }
    int c = p->pattern[p->pos++];
    // A backslash makes anything but a letter or digit ordinary. Letters without a meaning are
    // refused at the end instead of being taken literally.
    if (!IsAlnumChar(c)) {
        return CharNode(p, c);
    }
    // This comes before the classes and anchors, so \b is a backspace and \B a backslash; word
    // boundaries are written \y and \Y.
    int value = CharacterEscape(p, c);
    if (value == -2) return nullptr;
    if (value >= 0) return CharNode(p, value);
    switch (c) {
    case 'd': return ClassEscapeNode(p, ClassKind::Digit, false);
    case 'D': return ClassEscapeNode(p, ClassKind::Digit, true);
    case 's': return ClassEscapeNode(p, ClassKind::Space, false);
    case 'S': return ClassEscapeNode(p, ClassKind::Space, true);
    case 'w': return ClassEscapeNode(p, ClassKind::Word, false);
    case 'W': return ClassEscapeNode(p, ClassKind::Word, true);
    case 'A': p->info |= MOX_REG_UNONPOSIX; return AnchorNode(p, RegAnchor::TextStart);
    case 'Z': p->info |= MOX_REG_UNONPOSIX; return AnchorNode(p, RegAnchor::TextEnd);
    case 'm': p->info |= MOX_REG_UNONPOSIX; return AnchorNode(p, RegAnchor::WordStart);
    case 'M': p->info |= MOX_REG_UNONPOSIX; return AnchorNode(p, RegAnchor::WordEnd);
    case 'y': p->info |= MOX_REG_UNONPOSIX; return AnchorNode(p, RegAnchor::WordBound);
    case 'Y': p->info |= MOX_REG_UNONPOSIX; return AnchorNode(p, RegAnchor::NotWordBound);
    default: break;
    }
    if (IsAsciiDigit(c) && c != '0') {
        p->pos--;
        return DigitEscape(p);
    }
    return Fail(p, MOX_REG_EESCAPE);
}

// ---- brackets -----------------------------------------------------------------

bool LooksAt(const Parser *p, const char *text)
{
    for (size_t i = 0; text[i] != '\0'; i++) {
        if (Peek(p, i) != static_cast<unsigned char>(text[i])) return false;
    }
    return true;
}

// Finds the closing "x]" of "[x...x]" and returns the length of the name.
bool FindBracketName(Parser *p, int delimiter, size_t *numCharsPtr)
{
    size_t start = p->pos;
    // Looks for the delimiter and bracket as a pair, so a lone delimiter belongs to the name: in
    // "[...]" the name is the middle dot. The position ends behind the pair, while the length
    // counts the name alone.
    while (p->pos + 1 < p->length) {
        if (p->pattern[p->pos] == delimiter && p->pattern[p->pos + 1] == ']') {
            *numCharsPtr = p->pos - start;
            p->pos += 2;
            return true;
        }
        p->pos++;
    }
    Fail(p, MOX_REG_EBRACK);
    return false;
}

enum class ElementKind { Char, Class, Error };

// The value counts for Char alone. Class means that the members are already in the bitmap, so
// there is no single character that could bound a range.
struct Element {
    ElementKind kind;
    int value;
};

Element BracketClass(Parser *p, CharBitmap *bitmap)
{
    size_t nameAt = p->pos;
    size_t numChars;
    if (!FindBracketName(p, ':', &numChars)) return {ElementKind::Error, 0};
    for (size_t i = 0; i < sizeof(kClassNames) / sizeof(kClassNames[0]); i++) {
        if (NameEquals(p->pattern + nameAt, numChars, kClassNames[i])) {
            AddClass(bitmap, static_cast<ClassKind>(i));
            p->info |= MOX_REG_ULOCALE;
            return {ElementKind::Class, 0};
        }
    }
    Fail(p, MOX_REG_ECTYPE);
    return {ElementKind::Error, 0};
}

Element BracketEscape(Parser *p, CharBitmap *bitmap)
{
    p->info |= MOX_REG_UBBS;
    if (AtEnd(p)) {
        Fail(p, MOX_REG_EESCAPE);
        return {ElementKind::Error, 0};
    }
    int c = p->pattern[p->pos++];
    if (!IsAlnumChar(c)) return {ElementKind::Char, c};
    int value = CharacterEscape(p, c);
    if (value == -2) return {ElementKind::Error, 0};
    if (value >= 0) return {ElementKind::Char, value};
    ClassKind kind;
    // Complemented classes are not accepted as members: \D, \S and \W in a bracket end in
    // MOX_REG_EESCAPE, and so do the digits 1 to 9.
    switch (c) {
    case 'd': kind = ClassKind::Digit; break;
    case 's': kind = ClassKind::Space; break;
    case 'w': kind = ClassKind::Word; break;
    default:
        Fail(p, MOX_REG_EESCAPE);
        return {ElementKind::Error, 0};
    }
    AddClass(bitmap, kind);
    p->info |= MOX_REG_UNONPOSIX;
    return {ElementKind::Class, 0};
}

// One member of a bracket: a character (possibly named), or a class added to
// the bitmap directly.
Element BracketElement(Parser *p, CharBitmap *bitmap)
{
    if (AtEnd(p)) {
        Fail(p, MOX_REG_EBRACK);
        return {ElementKind::Error, 0};
    }
    if (LooksAt(p, "[:")) {
        p->pos += 2;
        return BracketClass(p, bitmap);
    }
    if (LooksAt(p, "[.") || LooksAt(p, "[=")) {
        int delimiter = Peek(p, 1);
        p->pos += 2;
        size_t nameAt = p->pos;
        size_t numChars;
        if (!FindBracketName(p, delimiter, &numChars)) return {ElementKind::Error, 0};
        int value = CollatingValue(p->pattern + nameAt, numChars);
        if (value < 0) {
            Fail(p, MOX_REG_ECOLLATE);
            return {ElementKind::Error, 0};
        }
        p->info |= MOX_REG_ULOCALE;
        // The class holds just its own character but is reported as Class, so "[[=a=]-z]" fails
        // with MOX_REG_ERANGE where "[[.a.]-z]" is a range.
        if (delimiter == '=') {
            BitmapSet(bitmap, value);
            return {ElementKind::Class, 0};
        }
        return {ElementKind::Char, value};
    }
    if (Peek(p) == '\\' && p->syntax == Syntax::Advanced) {
        p->pos++;
        return BracketEscape(p, bitmap);
    }
    // Outside advanced syntax a backslash arrives here too and is an ordinary member.
    return {ElementKind::Char, p->pattern[p->pos++]};
}

RegNode *ParseBracketBody(Parser *p, CharBitmap *bitmap)
{
    bool isComplement = false;
    if (Peek(p) == '^') {
        isComplement = true;
        p->pos++;
    }
    bool isFirst = true;
    bool afterRange = false;
    while (true) {
        if (AtEnd(p)) return Fail(p, MOX_REG_EBRACK);
        // A closing bracket in first place is a member, so "[]a]" and "[^]a]" both name it.
        if (Peek(p) == ']' && !isFirst) {
            p->pos++;
            break;
        }
        // After a range, a hyphen must be the last member: "[a-c-e]" is refused, while "[a-c-]"
        // contains a hyphen.
        if (afterRange && Peek(p) == '-' && Peek(p, 1) != ']') return Fail(p, MOX_REG_ERANGE);
        isFirst = false;
        afterRange = false;
        Element first = BracketElement(p, bitmap);
        if (first.kind == ElementKind::Error) return nullptr;
        // A hyphen just before the closing bracket is a member and starts no range. At the end of
        // the pattern it is taken as a member too, and the loop then reports the missing bracket.
        bool isRange = Peek(p) == '-' && Peek(p, 1) != ']' && Peek(p, 1) != -1;
        if (!isRange) {
            if (first.kind == ElementKind::Char) BitmapSet(bitmap, first.value);
            continue;
        }
        if (first.kind != ElementKind::Char) return Fail(p, MOX_REG_ERANGE);
        p->pos++;
        Element last = BracketElement(p, bitmap);
        if (last.kind == ElementKind::Error) return nullptr;
        // Equal ends are accepted, as in "[a-a]"; "[c-a]" is an error and not an empty range.
        if (last.kind != ElementKind::Char || last.value < first.value) return Fail(p, MOX_REG_ERANGE);
        BitmapSetRange(bitmap, first.value, last.value);
        afterRange = true;
    }
    return SetNode(p, FinishSet(p, bitmap, isComplement));
}

// The callers step back to the opening bracket first, because the two word anchors are recognised
// by their full seven characters. The bitmap is owned here, so ParseBracketBody can return early
// anywhere without freeing it.
RegNode *ParseBracket(Parser *p)
{
    if (LooksAt(p, "[[:<:]]") || LooksAt(p, "[[:>:]]")) {
        bool isStart = Peek(p, 3) == '<';
        p->pos += 7;
        p->info |= MOX_REG_UNONPOSIX;
        return AnchorNode(p, isStart ? RegAnchor::WordStart : RegAnchor::WordEnd);
    }
    p->pos++;
    CharBitmap *bitmap = static_cast<CharBitmap *>(Mox_Alloc(sizeof(CharBitmap)));
    memset(bitmap, 0, sizeof(CharBitmap));
    RegNode *node = ParseBracketBody(p, bitmap);
    Mox_Free(bitmap);
    return node;
}

// The plain dot reuses the set made by AddAllSet. With MOX_REG_NLSTOP it gets a new one of 0-9 and
// 11-65535, which leaves out the newline.
RegNode *DotNode(Parser *p)
{
    if (!(p->cflags & MOX_REG_NLSTOP)) {
        return SetNode(p, p->anySet);
    }
    RegSet *set = TempPush<RegSet>(&p->sets);
    set->numRanges = 2;
    set->ranges = MoxRegNew<Mox_UniChar>(&p->guts->arena, 4);
    set->ranges[0] = 0;
    set->ranges[1] = '\n' - 1;
    set->ranges[2] = '\n' + 1;
    set->ranges[3] = 0xFFFF;
    return SetNode(p, p->sets.count - 1);
}

// ---- structure ------------------------------------------------------------------

RegNode *ParseAlternation(Parser *p);

bool AtGroupClose(const Parser *p)
{
    if (p->syntax == Syntax::Basic) return Peek(p) == '\\' && Peek(p, 1) == ')';
    return Peek(p) == ')';
}

// Parses the inside of a group up to and including its closing parenthesis.
RegNode *ParseGroupBody(Parser *p, int subexpression, bool isLookahead)
{
    // Checked before descending, so this bounds the recursion through ParseAlternation. The
    // counter must be back to its old value before the text after the group is parsed.
    if (++p->depth > MOX_REG_MAX_NESTING) return Fail(p, MOX_REG_ESPACE);
    if (isLookahead) p->lookDepth++;
    RegNode *inner = ParseAlternation(p);
    if (isLookahead) p->lookDepth--;
    p->depth--;
    if (Failed(p)) return nullptr;
    if (!AtGroupClose(p)) return Fail(p, MOX_REG_EPAREN);
    p->pos += p->syntax == Syntax::Basic ? 2 : 1;
    // A group that does not capture leaves no node of its own; its contents take its place in the
    // tree.
    if (subexpression == 0) return inner;
    RegNode *node = NewNode(p, RegNodeKind::Cap);
    node->value = subexpression;
    node->child = inner;
    // The slot is fetched after the body is parsed, because groups inside it may have made the
    // vector move. It is closed just now, so a reference from within the group finds no target.
    GroupSlot *slot = TempAt<GroupSlot>(&p->groups, subexpression - 1);
    slot->node = node;
    slot->isClosed = true;
    return Heighten(p, node);
}

RegNode *CapturingGroup(Parser *p)
{
    // Groups are numbered even when no ranges are wanted (MOX_REG_NOSUB):
    // back references still need them.
    bool captures = p->lookDepth == 0;
    int subexpression = 0;
    if (captures) {
        // The number is taken before the body is parsed, so in "((a)b)" the outer group is 1 and
        // the inner one 2. Groups inside a lookahead keep 0 and are treated as not capturing.
        TempPush<GroupSlot>(&p->groups);
        subexpression = p->groups.count;
    }
    return ParseGroupBody(p, subexpression, false);
}

// "(?" in an advanced expression; sets *isComment when nothing was produced.
RegNode *ExtendedGroup(Parser *p, bool *isComment)
{
    int kind = Peek(p);
    p->pos++;
    p->info |= MOX_REG_UNONPOSIX;
    if (kind == ':') return ParseGroupBody(p, 0, false);
    if (kind == '=' || kind == '!') {
        p->info |= MOX_REG_ULOOKAHEAD;
        RegNode *inner = ParseGroupBody(p, 0, true);
        if (inner == nullptr) return nullptr;
        RegNode *node = NewNode(p, RegNodeKind::Look);
        node->child = inner;
        node->negative = kind == '!';
        // The node is registered after its body, so a lookahead nested in another has the lower
        // index and FinishCompile builds its automaton first.
        node->value = p->looks.count;
        *TempPush<RegNode *>(&p->looks) = node;
        return Heighten(p, node);
    }
    // A comment ends at the first closing parenthesis; nesting and escapes are not recognised in
    // it.
    if (kind == '#') {
        while (!AtEnd(p) && Peek(p) != ')') p->pos++;
        if (AtEnd(p)) return Fail(p, MOX_REG_EPAREN);
        p->pos++;
        *isComment = true;
        return nullptr;
    }
    return Fail(p, MOX_REG_BADRPT);
}

// A backslash sequence outside brackets in the two POSIX syntaxes.
RegNode *PosixEscape(Parser *p, bool *isConstraint)
{
    if (AtEnd(p)) return Fail(p, MOX_REG_EESCAPE);
    int c = p->pattern[p->pos++];
    if (p->syntax == Syntax::Basic) {
        // In basic syntax the backslash gives parentheses, braces and digits their special sense.
        // In extended syntax it does the reverse, and the same sequences are ordinary characters.
        if (c == '(') return CapturingGroup(p);
        if (c == '{') return Fail(p, MOX_REG_BADRPT);
        if (c >= '1' && c <= '9') return BackrefNode(p, c - '0');
        if (c == '<' || c == '>') {
            *isConstraint = true;
            return AnchorNode(p, c == '<' ? RegAnchor::WordStart : RegAnchor::WordEnd);
        }
    }
    if (IsAlnumChar(c)) p->info |= MOX_REG_UBSALNUM;
    return CharNode(p, c);
}

// A dollar sign is an anchor in basic syntax just where this holds; in "a$b" it is a character.
bool BasicAtEnd(const Parser *p)
{
    return p->pos >= p->length || (Peek(p) == '\\' && Peek(p, 1) == ')');
}

// One atom of a basic expression; atBranchStart marks where "*" and "^" are
// literal resp. an anchor.
RegNode *BasicAtom(Parser *p, bool atBranchStart, bool *isConstraint)
{
    int c = p->pattern[p->pos++];
    switch (c) {
    case '\\': return PosixEscape(p, isConstraint);
    case '[': p->pos--; return ParseBracket(p);
    case '.': return DotNode(p);
    case '^':
        if (!atBranchStart) break;
        *isConstraint = true;
        return AnchorNode(p, RegAnchor::LineStart);
    case '$':
        if (!BasicAtEnd(p)) break;
        *isConstraint = true;
        return AnchorNode(p, RegAnchor::LineEnd);
    case '*':
        if (!atBranchStart) return Fail(p, MOX_REG_BADRPT);
        break;
    default: break;
    }
    return CharNode(p, c);
}

// One atom of an extended or advanced expression; null with no error after a
// comment.
RegNode *ExtendedAtom(Parser *p, bool *isConstraint, bool *isComment)
{
    int c = p->pattern[p->pos++];
    switch (c) {
    case '(':
        if (p->syntax == Syntax::Advanced && Peek(p) == '?') {
            p->pos++;
            RegNode *node = ExtendedGroup(p, isComment);
            if (node != nullptr && node->kind == RegNodeKind::Look) *isConstraint = true;
            return node;
        }
        return CapturingGroup(p);
    case '^': *isConstraint = true; return AnchorNode(p, RegAnchor::LineStart);
    case '$': *isConstraint = true; return AnchorNode(p, RegAnchor::LineEnd);
    case '.': return DotNode(p);
    case '[': p->pos--; return ParseBracket(p);
    case '*':
    case '+':
    case '?': return Fail(p, MOX_REG_BADRPT);
    case '{':
        // A brace before a digit is a bound with nothing to repeat. Other braces are ordinary
        // characters, in step with ParseQuantifier, which takes a brace as a bound under the same
        // condition.
        if (IsAsciiDigit(Peek(p))) return Fail(p, MOX_REG_BADRPT);
        p->info |= MOX_REG_UBRACES;
        return CharNode(p, c);
    case '\\':
        if (p->syntax == Syntax::Advanced) {
            RegNode *node = AdvancedEscape(p);
            if (node != nullptr && node->kind == RegNodeKind::Anchor) *isConstraint = true;
            return node;
        }
        return PosixEscape(p, isConstraint);
    default: return CharNode(p, c);
    }
}

int ReadBoundNumber(Parser *p)
{
    if (!IsAsciiDigit(Peek(p))) {
        Fail(p, MOX_REG_BADBR);
        return -1;
    }
    int value = 0;
    while (IsAsciiDigit(Peek(p))) {
        value = value * 10 + (Peek(p) - '0');
        // Tested after each digit, so the value cannot exceed 2559 before the loop stops: 255 is
        // accepted, 256 is an error.
        if (value > MOX_REG_MAX_BOUND) {
            Fail(p, MOX_REG_BADBR);
            return -1;
        }
        p->pos++;
    }
    return value;
}

// After "{" (or "\{"): m, m, or m,n and the closing brace.
bool ParseBound(Parser *p, int *minPtr, int *maxPtr)
{
    int min = ReadBoundNumber(p);
    if (min < 0) return false;
    // "{3}" gives 3 and 3, "{3,}" gives 3 and -1 for no limit, "{3,5}" gives 3 and 5. A missing
    // minimum has already failed in ReadBoundNumber.
    int max = min;
    if (Peek(p) == ',') {
        p->pos++;
        max = -1;
        if (IsAsciiDigit(Peek(p))) {
            max = ReadBoundNumber(p);
            if (max < 0) return false;
        }
    }
    bool isBasic = p->syntax == Syntax::Basic;
    // A pattern that stops inside the bound gives MOX_REG_EBRACE, a wrong character MOX_REG_BADBR.
    // In basic syntax a lone backslash at the end counts as stopping, being half of the closing
    // pair.
    if (AtEnd(p) || (isBasic && p->pos + 1 >= p->length && Peek(p) == '\\')) {
        Fail(p, MOX_REG_EBRACE);
        return false;
    }
    if (isBasic ? !(Peek(p) == '\\' && Peek(p, 1) == '}') : Peek(p) != '}') {
        Fail(p, MOX_REG_BADBR);
        return false;
    }
    p->pos += isBasic ? 2 : 1;
    if (max >= 0 && max < min) {
        Fail(p, MOX_REG_BADBR);
        return false;
    }
    p->info |= MOX_REG_UBOUNDS;
    *minPtr = min;
    *maxPtr = max;
    return true;
}

// Reads a quantifier if one follows; false when none does.
bool ParseQuantifier(Parser *p, int *minPtr, int *maxPtr, bool *greedyPtr)
{
    SkipExpanded(p);
    int c = Peek(p);
    *greedyPtr = true;
    // In basic syntax + and ? are ordinary characters and bounds need a backslash, so only these
    // two forms are looked for.
    if (p->syntax == Syntax::Basic) {
        if (c == '*') {
            p->pos++;
            *minPtr = 0;
            *maxPtr = -1;
            return true;
        }
        if (c == '\\' && Peek(p, 1) == '{') {
            p->pos += 2;
            return ParseBound(p, minPtr, maxPtr);
        }
        return false;
    }
    if (c == '*' || c == '+' || c == '?') {
        p->pos++;
        *minPtr = c == '+' ? 1 : 0;
        *maxPtr = c == '?' ? 1 : -1;
    } else if (c == '{' && IsAsciiDigit(Peek(p, 1))) {
        p->pos++;
        // A broken bound still reports true, so that ParsePiece enters its loop and meets the
        // error there.
        if (!ParseBound(p, minPtr, maxPtr)) return true;
    } else {
        return false;
    }
    // In advanced syntax the question mark belongs to the quantifier before it. In extended syntax
    // it stays in the pattern and counts as a second quantifier, which ParsePiece refuses.
    if (p->syntax == Syntax::Advanced && Peek(p) == '?') {
        p->pos++;
        *greedyPtr = false;
        p->info |= MOX_REG_UNONPOSIX | MOX_REG_USHORTEST;
    }
    return true;
}

RegNode *ApplyQuantifier(Parser *p, RegNode *atom, int min, int max, bool greedy)
{
    // The operand is dropped from the tree, but a group inside it keeps its number, so later
    // groups are numbered as written.
    if (max == 0) {
        return NewNode(p, RegNodeKind::Empty);
    }
    // Repeating exactly once changes nothing, and returning the atom itself saves a level of
    // height.
    if (min == 1 && max == 1) {
        return atom;
    }
    if (atom->kind == RegNodeKind::Rep && atom->min == 0 && atom->max == -1 && min == 0 && max == -1) {
        return atom;  // a** in a basic expression
    }
    RegNode *node = NewNode(p, RegNodeKind::Rep);
    node->child = atom;
    node->min = min;
    node->max = max;
    node->greedy = greedy;
    return Heighten(p, node);
}

// An atom with its quantifiers; null with no error when a comment was skipped.
RegNode *ParsePiece(Parser *p, bool atBranchStart)
{
    bool isConstraint = false;
    bool isComment = false;
    RegNode *atom = p->syntax == Syntax::Basic ? BasicAtom(p, atBranchStart, &isConstraint)
                                               : ExtendedAtom(p, &isConstraint, &isComment);
    if (atom == nullptr) return nullptr;
    int numQuantifiers = 0;
    int min, max;
    bool greedy;
    while (ParseQuantifier(p, &min, &max, &greedy)) {
        if (Failed(p)) return nullptr;
        bool isBasicStar = p->syntax == Syntax::Basic && atom->kind == RegNodeKind::Anchor &&
                atom->value == static_cast<int>(RegAnchor::LineStart);
        if (isBasicStar && min == 0 && max == -1) {
            p->pos--;  // "^*": the star is an ordinary character
            return atom;
        }
        // Anchors and lookaheads test a position and consume nothing, so a quantifier after them
        // is refused.
        if (isConstraint) return Fail(p, MOX_REG_BADRPT);
        if (numQuantifiers > 0 && p->syntax != Syntax::Basic) return Fail(p, MOX_REG_BADRPT);
        // Quantifiers in a row, as in the basic "a\{2\}\{3\}", nest one Rep inside another, and
        // each adds a level to the tree.
        if (++numQuantifiers > MOX_REG_MAX_NESTING) return Fail(p, MOX_REG_ESPACE);
        if (numQuantifiers > 1) p->info |= MOX_REG_UUNSPEC;
        atom = ApplyQuantifier(p, atom, min, max, greedy);
        if (atom == nullptr) return nullptr;
    }
    return atom;
}

// The elements are already linked through next. A single one is returned as it is, with next still
// null, so the caller can link it into an outer list. No element gives an Empty node instead of
// null, because ParseAlternation takes null as a failure.
RegNode *MakeList(Parser *p, RegNodeKind kind, RegNode *first, int count)
{
    if (count == 0) return NewNode(p, RegNodeKind::Empty);
    if (count == 1) return first;
    RegNode *node = NewNode(p, kind);
    node->child = first;
    node->numChildren = count;
    return Heighten(p, node);
}

// A closing parenthesis ends the branch just inside a group. At depth 0 ParseBranch decides: it is
// an ordinary character in extended syntax and an error in basic and advanced syntax.
bool AtBranchEnd(Parser *p)
{
    if (AtEnd(p)) return true;
    if (p->syntax != Syntax::Basic && Peek(p) == '|') return true;
    if (!AtGroupClose(p)) return false;
    return p->depth > 0;
}

RegNode *ParseBranch(Parser *p)
{
    RegNode *first = nullptr;
    RegNode *last = nullptr;
    int count = 0;
    bool atBranchStart = true;
    while (true) {
        SkipExpanded(p);
        if (AtBranchEnd(p)) break;
        if (AtGroupClose(p)) {  // unmatched at the outer level
            if (p->syntax != Syntax::Extended) return Fail(p, MOX_REG_EPAREN);
            p->info |= MOX_REG_UPBOTCH;
        }
        RegNode *piece;
        if (AtGroupClose(p) && p->syntax == Syntax::Extended) {
            p->pos++;
            piece = CharNode(p, ')');
        } else {
            piece = ParsePiece(p, atBranchStart);
        }
        if (Failed(p)) return nullptr;
        if (piece == nullptr) continue;  // a comment
        // A leading caret does not end the start of a basic branch. For "^*a" ParsePiece gives the
        // star back, and this flag then makes BasicAtom read it as a character.
        atBranchStart = piece->kind == RegNodeKind::Anchor && piece->value == static_cast<int>(RegAnchor::LineStart) &&
                count == 0 && p->syntax == Syntax::Basic;
        if (last == nullptr) {
            first = piece;
        } else {
            last->next = piece;
        }
        last = piece;
        count++;
    }
    // Empty branches, such as the second one of "a|", are accepted and merely noted.
    if (count == 0) p->info |= MOX_REG_UUNSPEC;
    return MakeList(p, RegNodeKind::Cat, first, count);
}

// Basic syntax has no alternation sign, so there the loop does not run and one branch is the
// result. A closing parenthesis is left in the pattern for ParseGroupBody to consume.
RegNode *ParseAlternation(Parser *p)
{
    RegNode *first = ParseBranch(p);
    if (first == nullptr) return nullptr;
    RegNode *last = first;
    int count = 1;
    while (p->syntax != Syntax::Basic && Peek(p) == '|') {
        p->pos++;
        RegNode *branch = ParseBranch(p);
        if (branch == nullptr) return nullptr;
        last->next = branch;
        last = branch;
        count++;
    }
    return MakeList(p, RegNodeKind::Alt, first, count);
}

// No character is special here. Case is still ignored when asked, because CharNode adds the
// variants.
RegNode *ParseLiteral(Parser *p)
{
    RegNode *first = nullptr;
    RegNode *last = nullptr;
    int count = 0;
    while (!AtEnd(p)) {
        RegNode *node = CharNode(p, p->pattern[p->pos++]);
        if (last == nullptr) {
            first = node;
        } else {
            last->next = node;
        }
        last = node;
        count++;
    }
    return MakeList(p, RegNodeKind::Cat, first, count);
}

// ---- flags, directors and embedded options -----------------------------------

int ApplyEmbeddedOption(int flags, int letter)
{
    // Letters are applied one after another to the flags so far, so a later one wins: "(?ic)" ends
    // up respecting case. The caller turns the -1 for an unknown letter into MOX_REG_BADOPT.
    switch (letter) {
    case 'b': return flags & ~MOX_REG_ADVANCED;
    case 'c': return flags & ~MOX_REG_NOCASE;
    case 'e': return (flags & ~MOX_REG_ADVANCED) | MOX_REG_EXTENDED;
    case 'i': return flags | MOX_REG_NOCASE;
    case 'm':
    case 'n': return flags | MOX_REG_NEWLINE;
    case 'p': return (flags & ~MOX_REG_NEWLINE) | MOX_REG_NLSTOP;
    case 'q': return flags | MOX_REG_QUOTE;
    case 's': return flags & ~MOX_REG_NEWLINE;
    case 't': return flags & ~MOX_REG_EXPANDED;
    case 'w': return (flags & ~MOX_REG_NEWLINE) | MOX_REG_NLANCH;
    case 'x': return flags | MOX_REG_EXPANDED;
    default: return -1;
    }
}

// Handles what may stand before the expression proper, first a "***" director and then
// "(?letters)", and leaves the position behind them. The options can change the syntax, so it is
// chosen at the end from the final flags.
int ReadDirectorAndOptions(Parser *p)
{
    int flags = p->cflags;
    if (!(flags & MOX_REG_QUOTE) && LooksAt(p, "***")) {
        int next = Peek(p, 3);
        if (next == ':') {
            flags = (flags & ~MOX_REG_QUOTE) | MOX_REG_ADVANCED;
            p->pos += 4;
        } else if (next == '=') {
            // The rest of the pattern is literal text, so just these three of the caller's flags
            // are kept.
            flags = (flags & (MOX_REG_NOCASE | MOX_REG_NOSUB | MOX_REG_CANMATCH)) | MOX_REG_QUOTE;
            p->pos += 4;
        } else {
            return next == '?' ? MOX_REG_BADPAT : MOX_REG_BADRPT;
        }
    }
    bool isAdvanced = (flags & MOX_REG_ADVANCED) == MOX_REG_ADVANCED && !(flags & MOX_REG_QUOTE);
    // A letter after "(?" tells options from groups such as "(?:" and "(?=". After "***=" the
    // quote flag is set, so the same characters are plain text there.
    if (isAdvanced && LooksAt(p, "(?") && IsAlnumChar(Peek(p, 2))) {
        p->pos += 2;
        while (!AtEnd(p) && Peek(p) != ')') {
            flags = ApplyEmbeddedOption(flags, Peek(p));
            if (flags < 0) return MOX_REG_BADOPT;
            p->pos++;
        }
        if (AtEnd(p)) return MOX_REG_BADOPT;
        p->pos++;
        p->info |= MOX_REG_UNONPOSIX;
    }
    // The quote flag may come from the caller, from "***=" or from the q option, and it takes
    // priority over the syntax bits.
    if (flags & MOX_REG_QUOTE) {
        flags &= ~(MOX_REG_EXPANDED | MOX_REG_NEWLINE);
        p->syntax = Syntax::Literal;
    } else if (!(flags & MOX_REG_EXTENDED)) {
        p->syntax = Syntax::Basic;
    } else {
        p->syntax = (flags & MOX_REG_ADVF) ? Syntax::Advanced : Syntax::Extended;
    }
    p->cflags = flags;
    return MOX_REG_OKAY;
}

}  // namespace

// ---- analysis ---------------------------------------------------------------------

namespace {

// Fills in hasCaptures and preference from the leaves up: a node reads its children after they are
// done. Heighten has bounded the height of the tree and so the depth of this recursion.
void Analyse(RegNode *node)
{
    node->hasCaptures = node->kind == RegNodeKind::Cap;
    node->preference = 0;
    switch (node->kind) {
    case RegNodeKind::Cap:
        Analyse(node->child);
        node->preference = node->child->preference;
        break;
    // hasCaptures stays false, since groups inside a lookahead are not numbered and leave no Cap
    // node.
    case RegNodeKind::Look: Analyse(node->child); break;
    case RegNodeKind::Rep:
        Analyse(node->child);
        node->hasCaptures = node->child->hasCaptures;
        // A fixed count leaves this quantifier no choice, so the child's preference passes
        // through: "(?:a*?){2}" prefers the shortest match. Otherwise its own greediness decides.
        node->preference = node->min == node->max ? node->child->preference : node->greedy ? 1 : -1;
        break;
    case RegNodeKind::Cat:
    case RegNodeKind::Alt:
        for (RegNode *child = node->child; child != nullptr; child = child->next) {
            Analyse(child);
            node->hasCaptures |= child->hasCaptures;
            // The first child that has a preference decides for the whole concatenation, so
            // "xa*?b*" prefers the shortest match.
            if (node->preference == 0) node->preference = child->preference;
        }
        // Overrides what the loop took from the branches: an alternation prefers the longest
        // match.
        if (node->kind == RegNodeKind::Alt) node->preference = 1;
        break;
    default: break;
    }
}

// Whether final can be reached, counting only arcs whose set is not empty;
// with acceptEmpty, only arcs that consume nothing.
bool CanReachFinal(const RegGuts *guts, const RegAutomaton *automaton, bool onlyEmpty)
{
    uint8_t *seen = static_cast<uint8_t *>(Mox_Alloc(automaton->numStates));
    int *stack = static_cast<int *>(Mox_Alloc(sizeof(int) * automaton->numStates));
    memset(seen, 0, automaton->numStates);
    int top = 0;
    stack[top++] = automaton->start;
    seen[automaton->start] = 1;
    int numWords = (guts->numColours + 31) / 32;
    while (top > 0) {
        int state = stack[--top];
        for (int a = automaton->firstArc[state]; a < automaton->firstArc[state + 1]; a++) {
            const RegArc &arc = automaton->arcs[a];
            // Empty, anchor and lookahead arcs are followed without testing their condition, so a
            // true result means that final may be reachable. A set without colours matches no
            // character, and its arc is skipped.
            if (arc.kind == RegArcKind::Set) {
                if (onlyEmpty) continue;
                bool isEmpty = true;
                for (int w = 0; w < numWords && isEmpty; w++) isEmpty = guts->sets[arc.value].colourBits[w] == 0;
                if (isEmpty) continue;
            }
            // A state is pushed once, when first seen, so numStates entries are enough for the
            // stack.
            if (!seen[arc.target]) {
                seen[arc.target] = 1;
                stack[top++] = arc.target;
            }
        }
    }
    bool reached = seen[automaton->final];
    Mox_Free(seen);
    Mox_Free(stack);
    return reached;
}

}  // namespace

// ---- compiling ------------------------------------------------------------------------

namespace {

void AddAllSet(Parser *p)
{
    RegSet *set = TempPush<RegSet>(&p->sets);
    set->numRanges = 1;
    set->ranges = MoxRegNew<Mox_UniChar>(&p->guts->arena, 2);
    set->ranges[0] = 0;
    set->ranges[1] = 0xFFFF;
    p->anySet = p->sets.count - 1;
}

// Runs after the parse, when it is known whether there are word anchors. No node refers to these
// sets; they are added so that the refinement separates newline and word characters from the
// others.
int AddCategorySets(Parser *p, int *wordSetPtr)
{
    RegSet *set = TempPush<RegSet>(&p->sets);
    set->numRanges = 1;
    set->ranges = MoxRegNew<Mox_UniChar>(&p->guts->arena, 2);
    set->ranges[0] = set->ranges[1] = '\n';
    int newlineSet = p->sets.count - 1;
    *wordSetPtr = -1;
    if (p->hasWordAnchors) {
        CharBitmap *bitmap = static_cast<CharBitmap *>(Mox_Alloc(sizeof(CharBitmap)));
        memset(bitmap, 0, sizeof(CharBitmap));
        AddClass(bitmap, ClassKind::Word);
        *wordSetPtr = AddSetFromBitmap(p, bitmap);
        Mox_Free(bitmap);
    }
    return newlineSet;
}

int FinishCompile(Parser *p)
{
    RegGuts *guts = p->guts;
    int wordSet;
    int newlineSet = AddCategorySets(p, &wordSet);
    guts->numSets = p->sets.count;
    guts->sets = MoxRegNew<RegSet>(&guts->arena, p->sets.count);
    // The order is kept, so the set indexes held by the nodes stay valid once the vector is freed.
    // The category sets must have been pushed by now.
    memcpy(guts->sets, p->sets.items, sizeof(RegSet) * p->sets.count);
    // Must come before CanReachFinal, which takes a set without colour bits as one that matches
    // nothing.
    int status = MoxRegBuildColours(guts, newlineSet, wordSet);
    if (status != MOX_REG_OKAY) return status;
    Analyse(guts->root);
    guts->numLooks = p->looks.count;
    guts->looks = MoxRegNew<RegNode *>(&guts->arena, p->looks.count);
    guts->lookAutomata = MoxRegNew<RegAutomaton *>(&guts->arena, p->looks.count);
    for (int i = 0; i < p->looks.count; i++) {
        guts->looks[i] = *TempAt<RegNode *>(&p->looks, i);
        guts->lookAutomata[i] = MoxRegBuildAutomaton(guts, guts->looks[i]->child, -1, -1, &status);
        if (status != MOX_REG_OKAY) return status;
    }
    guts->automaton = MoxRegBuildAutomaton(guts, guts->root, -1, -1, &status);
    if (status != MOX_REG_OKAY) return status;
    guts->hasBackrefs = p->hasBackrefs;
    // Without back references the program stays null, as guts was cleared at the start.
    if (guts->hasBackrefs) {
        status = MoxRegBuildProgram(guts);
        if (status != MOX_REG_OKAY) return status;
    }
    if (CanReachFinal(guts, guts->automaton, true)) p->info |= MOX_REG_UEMPTYMATCH;
    if (!CanReachFinal(guts, guts->automaton, false)) {
        p->info |= MOX_REG_UIMPOSSIBLE;
        guts->isImpossible = true;
    }
    return MOX_REG_OKAY;
}

// A null pattern is refused even with length 0. The advanced bit needs the extended bit beside it
// unless the pattern is quoted, when the syntax bits do not matter.
int CheckCompileArguments(CompiledRegex *re, const Mox_UniChar *pattern, int flags)
{
    if (re == nullptr || pattern == nullptr) return MOX_REG_INVARG;
    if ((flags & MOX_REG_ADVF) && !(flags & MOX_REG_EXTENDED) && !(flags & MOX_REG_QUOTE)) return MOX_REG_INVARG;
    return MOX_REG_OKAY;
}

}  // namespace

// Leaves re untouched when the arguments are invalid. Otherwise magic is cleared first and set
// last, so MoxReFree ignores an expression whose compile failed. On success re owns guts, and the
// pattern is no longer needed because the nodes hold set indexes and not text.
extern "C" int MoxReComp(CompiledRegex *re, const Mox_UniChar *pattern, size_t length, int flags)
{
    int status = CheckCompileArguments(re, pattern, flags);
    if (status != MOX_REG_OKAY) return status;
    re->magic = 0;
    re->guts = nullptr;
    RegGuts *guts = static_cast<RegGuts *>(Mox_Alloc(sizeof(RegGuts)));
    memset(guts, 0, sizeof(RegGuts));
    Parser p = {};
    p.pattern = pattern;
    p.length = length;
    p.cflags = flags;
    p.guts = guts;
    status = ReadDirectorAndOptions(&p);
    if (status == MOX_REG_OKAY) {
        AddAllSet(&p);
        guts->root = p.syntax == Syntax::Literal ? ParseLiteral(&p) : ParseAlternation(&p);
        status = p.status;
        if (status == MOX_REG_OKAY && !AtEnd(&p)) status = MOX_REG_EPAREN;
    }
    // Stores the flags as changed by the director and options, so an embedded "(?n)" is recorded
    // as if the caller had passed it.
    guts->cflags = p.cflags;
    guts->numGroups = p.groups.count;
    if (status == MOX_REG_OKAY) status = FinishCompile(&p);
    // The vectors are heap memory outside the arena and go on success and failure alike;
    // FinishCompile has copied what must outlive them.
    Mox_Free(p.sets.items);
    Mox_Free(p.groups.items);
    Mox_Free(p.looks.items);
    if (status != MOX_REG_OKAY) {
        // The arena goes first, because its record lies inside guts.
        MoxRegArenaFree(&guts->arena);
        Mox_Free(guts);
        return status;
    }
    re->magic = MOX_REG_MAGIC;
    // With MOX_REG_NOSUB the caller is told of no subexpressions, while guts->numGroups keeps the
    // real count for back references.
    re->nsub = (p.cflags & MOX_REG_NOSUB) ? 0 : static_cast<size_t>(p.groups.count);
    re->info = p.info;
    re->csize = static_cast<int>(sizeof(Mox_UniChar));
    re->guts = guts;
    return MOX_REG_OKAY;
}

extern "C" void MoxReFree(CompiledRegex *re)
{
    // Resetting magic below makes a second call on the same record do nothing. The record itself
    // stays with the caller and is not freed.
    if (re == nullptr || re->magic != MOX_REG_MAGIC) return;
    MoxRegArenaFree(&re->guts->arena);
    Mox_Free(re->guts);
    re->guts = nullptr;
    re->magic = 0;
}

// ---- messages ---------------------------------------------------------------------

namespace {

struct StatusText {
    int code;
    const char *name;
    const char *message;
};

// Searched by code or by name, so neither the order nor gaps in the numbering matter. MOX_REG_ATOI
// compares with these names, so renaming one changes what it accepts.
constexpr StatusText kStatusTexts[] = {
    {MOX_REG_OKAY, "REG_OKAY", "no errors detected"},
    {MOX_REG_NOMATCH, "REG_NOMATCH", "failed to match"},
    {MOX_REG_BADPAT, "REG_BADPAT", "invalid regexp (reg version 0.8)"},
    {MOX_REG_ECOLLATE, "REG_ECOLLATE", "invalid collating element"},
    {MOX_REG_ECTYPE, "REG_ECTYPE", "invalid character class"},
    {MOX_REG_EESCAPE, "REG_EESCAPE", "invalid escape \\ sequence"},
    {MOX_REG_ESUBREG, "REG_ESUBREG", "invalid backreference number"},
    {MOX_REG_EBRACK, "REG_EBRACK", "brackets [] not balanced"},
    {MOX_REG_EPAREN, "REG_EPAREN", "parentheses () not balanced"},
    {MOX_REG_EBRACE, "REG_EBRACE", "braces {} not balanced"},
    {MOX_REG_BADBR, "REG_BADBR", "invalid repetition count(s)"},
    {MOX_REG_ERANGE, "REG_ERANGE", "invalid character range"},
    {MOX_REG_ESPACE, "REG_ESPACE", "out of memory"},
    {MOX_REG_BADRPT, "REG_BADRPT", "quantifier operand invalid"},
    {MOX_REG_ASSERT, "REG_ASSERT", "\"can't happen\" -- you found a bug"},
    {MOX_REG_INVARG, "REG_INVARG", "invalid argument to regex function"},
    {MOX_REG_MIXED, "REG_MIXED", "character widths of regex and string differ"},
    {MOX_REG_BADOPT, "REG_BADOPT", "invalid embedded option"},
    {MOX_REG_ETOOBIG, "REG_ETOOBIG", "nfa has too many states"},
    {MOX_REG_ECOLORS, "REG_ECOLORS", "too many colors"},
};

constexpr const char *kUnknownStatusText = "unknown regular expression error";

const StatusText *FindStatus(int code)
{
    for (const StatusText &entry : kStatusTexts) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

}  // namespace

// For the two conversion codes buffer is input as well as output: the name or number is read
// before the result overwrites it. The return value is the size the whole text needs, with its
// terminating null, even when less was stored.
extern "C" size_t MoxReError(int code, const CompiledRegex *, char *buffer, size_t size)
{
    char scratch[64];
    const char *message;
    if (code == MOX_REG_ATOI) {
        // "REG_ESPACE" gives "12". An unknown name or a null buffer gives "0", the same text as
        // REG_OKAY.
        int found = 0;
        for (const StatusText &entry : kStatusTexts) {
            if (buffer != nullptr && strcmp(entry.name, buffer) == 0) found = entry.code;
        }
        snprintf(scratch, sizeof(scratch), "%d", found);
        message = scratch;
    } else if (code == MOX_REG_ITOA) {
        // "12" gives REG_ESPACE. A number without an entry is put into a made-up name, so 99 gives
        // REG_99.
        int wanted = buffer != nullptr ? atoi(buffer) : -1;
        const StatusText *entry = FindStatus(wanted);
        if (entry != nullptr) {
            message = entry->name;
        } else {
            snprintf(scratch, sizeof(scratch), "REG_%u", static_cast<unsigned>(wanted));
            message = scratch;
        }
    } else {
        const StatusText *entry = FindStatus(code);
        message = entry != nullptr ? entry->message : kUnknownStatusText;
    }
    size_t needed = strlen(message) + 1;
    if (buffer != nullptr && size > 0) {
        // Cuts the text to leave room for the null: with size 4, "REG_ESPACE" is stored as "REG"
        // and 11 is returned.
        size_t numBytes = needed <= size ? needed - 1 : size - 1;
        memmove(buffer, message, numBytes);
        buffer[numBytes] = '\0';
    }
    return needed;
}
