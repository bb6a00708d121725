// moxRegInt.h: records shared by the regular-expression compiler
// (moxRegcomp.cpp), matcher (moxRegexec.cpp) and the value type and cache
// (moxRegexp.cpp). Nothing here leaves the library.
//
// A compiled expression owns one arena; every node, set and automaton it
// ever builds (also the ones built lazily while matching) lives there and
// goes away with MoxReFree. Compiled expressions belong to one thread.
#ifndef MOX_REG_INT_H
#define MOX_REG_INT_H

#include "moxInt.h"

enum RegStatus : int {
    MOX_REG_OKAY = 0,
    MOX_REG_NOMATCH = 1,
    MOX_REG_BADPAT = 2,
    MOX_REG_ECOLLATE = 3,
    MOX_REG_ECTYPE = 4,
    MOX_REG_EESCAPE = 5,
    MOX_REG_ESUBREG = 6,
    MOX_REG_EBRACK = 7,
    MOX_REG_EPAREN = 8,
    MOX_REG_EBRACE = 9,
    MOX_REG_BADBR = 10,
    MOX_REG_ERANGE = 11,
    MOX_REG_ESPACE = 12,
    MOX_REG_BADRPT = 13,
    MOX_REG_ASSERT = 15,
    MOX_REG_INVARG = 16,
    MOX_REG_MIXED = 17,
    MOX_REG_BADOPT = 18,
    MOX_REG_ETOOBIG = 19,
    MOX_REG_ECOLORS = 20,
    MOX_REG_ATOI = 101,  // MoxReError: symbolic name in, decimal code out
    MOX_REG_ITOA = 102,  // MoxReError: decimal code in, symbolic name out
};

enum RegInfoBit : long {
    MOX_REG_UBACKREF = 0x1,
    MOX_REG_ULOOKAHEAD = 0x2,
    MOX_REG_UBOUNDS = 0x4,
    MOX_REG_UBRACES = 0x8,
    MOX_REG_UBSALNUM = 0x10,
    MOX_REG_UPBOTCH = 0x20,
    MOX_REG_UBBS = 0x40,
    MOX_REG_UNONPOSIX = 0x80,
    MOX_REG_UUNSPEC = 0x100,
    MOX_REG_UUNPORT = 0x200,
    MOX_REG_ULOCALE = 0x400,
    MOX_REG_UEMPTYMATCH = 0x800,
    MOX_REG_UIMPOSSIBLE = 0x1000,
    MOX_REG_USHORTEST = 0x2000,
};

constexpr int MOX_REG_SMALL_CACHE = 32;  // execution flag: keep at most 7 automaton states
constexpr int MOX_REG_MAGIC = 0xFED7;
constexpr int MOX_REG_MAX_STATES = 100000;
constexpr int MOX_REG_MAX_COLOURS = 32767;
constexpr int MOX_REG_MAX_BOUND = 255;
constexpr int MOX_REG_MAX_NESTING = 200;  // parentheses deep
constexpr int MOX_REG_MAX_HEIGHT = 600;   // tree levels: bounds every recursion over the tree
constexpr long MOX_REG_BACKTRACK_BUDGET = 10000000;  // steps of the back-reference path per match

struct MatchRange {
    long start;  // character offsets; -1 when the subexpression took no part
    long end;
};

struct MatchDetails {
    MatchRange extend;  // with MOX_REG_CANMATCH: where a longer text could still match
};

struct RegGuts;

struct CompiledRegex {
    int magic;
    size_t nsub;
    long info;
    int csize;
    RegGuts *guts;
};

// ---- engine internals ----------------------------------------------------------

struct RegArenaBlock {
    RegArenaBlock *next;
    size_t used;
    size_t size;
};

struct RegArena {
    RegArenaBlock *blocks;
};

void *MoxRegArenaAlloc(RegArena *arena, size_t size);
void MoxRegArenaFree(RegArena *arena);

template <typename T>
inline T *MoxRegNew(RegArena *arena, size_t count = 1)
{
    void *memory = MoxRegArenaAlloc(arena, sizeof(T) * (count ? count : 1));
    memset(memory, 0, sizeof(T) * (count ? count : 1));
    return static_cast<T *>(memory);
}

// A growable array of plain records, for building; freed with Mox_Free(items).
struct TempVec {
    void *items;
    int count;
    int capacity;
};

template <typename T>
inline T *TempPush(TempVec *vec)
{
    if (vec->count == vec->capacity) {
        vec->capacity = vec->capacity ? vec->capacity * 2 : 16;
        vec->items = Mox_Realloc(vec->items, sizeof(T) * vec->capacity);
    }
    T *item = static_cast<T *>(vec->items) + vec->count++;
    memset(item, 0, sizeof(T));
    return item;
}

template <typename T>
inline T *TempAt(const TempVec *vec, int index)
{
    return static_cast<T *>(vec->items) + index;
}

// A set of characters as sorted disjoint ranges, later also as colours.
struct RegSet {
    int numRanges;
    Mox_UniChar *ranges;  // lo, hi pairs
    uint32_t *colourBits; // one bit per colour, filled when the colour map is done
};

enum class RegAnchor : uint8_t { LineStart, LineEnd, TextStart, TextEnd, WordStart, WordEnd, WordBound, NotWordBound };

enum class RegNodeKind : uint8_t { Set, Empty, Cat, Alt, Rep, Cap, Backref, Anchor, Look };

struct RegAutomaton;

struct RegAutoCacheEntry {
    RegAutoCacheEntry *next;
    int kind;  // 0 the node, 1 a suffix of a concatenation, 2 a tail of a repetition
    int key;
    RegAutomaton *automaton;
};

struct RegNode {
    RegNodeKind kind;
    bool greedy;        // Rep
    bool negative;      // Look
    bool hasCaptures;
    int8_t preference;  // -1 shortest, 0 none, 1 longest
    int height;         // levels of the tree below and including this node
    int min, max;       // Rep; max -1 is unbounded
    int value;          // set index, subexpression number, anchor, lookahead index, reference
    int numChildren;
    RegNode *child;     // first child (Cat, Alt: a list through next)
    RegNode *next;
    RegNode *target;    // Backref: the group referred to, null while it is still open
    RegAutoCacheEntry *automata;  // built on demand for dissection
};

enum class RegArcKind : uint8_t { Set, Empty, Anchor, Look };

struct RegArc {
    RegArcKind kind;
    int value;
    int target;
};

struct RegAutomaton {
    int numStates;
    int start;
    int final;
    int *firstArc;  // numStates + 1 offsets into arcs
    RegArc *arcs;
    bool hasLook;
    void *dfa[4];              // the matcher's caches (anchored, searching, reversed, reversed searching)
    unsigned long dfaSerial[4];  // ... valid for the call with this serial
    RegAutomaton *reversed;    // built on first use
};

// What lies on one side of a position. The last three are the start of a
// text that does not begin a line (MOX_REG_NOTBOL) or the end of one that
// does not end a line (MOX_REG_NOTEOL): \A and \Z still hold there, ^ and $
// do not, and when the character before the text is known (a match from an
// offset) word and line anchors see it.
enum RegCategory : uint8_t {
    CAT_TEXTEDGE = 0,
    CAT_NEWLINE = 1,
    CAT_WORD = 2,
    CAT_OTHER = 3,
    CAT_EDGE_OTHER = 4,
    CAT_EDGE_WORD = 5,
    CAT_EDGE_NEWLINE = 6,
};
constexpr int MOX_REG_NUM_CATEGORIES = 7;

// Execution flag: the character before the text is text[-1] (MOX_REG_NOTBOL
// matching from an offset into a longer text).
constexpr int MOX_REG_TEXT_BEFORE = 64;

// Program of the back-reference path.
enum class RegOp : uint8_t { Set, Split, Jump, Save, Backref, Anchor, Look, Mark, Check, Match };

struct RegInsn {
    RegOp op;
    int arg1;
    int arg2;
};

struct RegGuts {
    RegArena arena;
    int cflags;
    int numGroups;
    int numColours;
    const uint16_t *colourBlocks[256];  // colour of c: colourBlocks[c >> 8][c & 255]
    uint8_t *colourCategory;            // per colour
    int numSets;
    RegSet *sets;
    RegNode *root;
    int numLooks;
    RegNode **looks;
    RegAutomaton **lookAutomata;
    RegAutomaton *automaton;            // the whole expression
    bool hasBackrefs;
    bool isImpossible;
    RegInsn *program;                   // back-reference path only
    int programLength;
    int numLoopRegisters;
};

inline int MoxRegColour(const RegGuts *guts, Mox_UniChar c)
{
    return guts->colourBlocks[c >> 8][c & 255];
}

inline bool MoxRegSetHasColour(const RegSet *set, int colour)
{
    return (set->colourBits[colour >> 5] >> (colour & 31)) & 1;
}

// Builds the automaton of a node (as a whole), or null with *statusPtr set.
RegAutomaton *MoxRegBuildAutomaton(RegGuts *guts, RegNode *node, int min, int max, int *statusPtr);

int MoxRegBuildColours(RegGuts *guts, int newlineSet, int wordSet);
int MoxRegBuildProgram(RegGuts *guts);
RegAutomaton *MoxRegBuildSuffixAutomaton(RegGuts *guts, RegNode *firstChild, int *statusPtr);
// The automaton with every arc turned round, start and final swapped.
RegAutomaton *MoxRegReversedAutomaton(RegGuts *guts, RegAutomaton *automaton);

// One anchor's test given the character classes around the position.
bool MoxRegAnchorHolds(RegAnchor anchor, int prevCategory, int nextCategory, bool lineAnchors);

extern "C" {
int MoxReComp(CompiledRegex *re, const Mox_UniChar *pattern, size_t length, int flags);
int MoxReExec(CompiledRegex *re, const Mox_UniChar *text, size_t length, MatchDetails *details, size_t nmatch,
        MatchRange *pmatch, int flags);
void MoxReFree(CompiledRegex *re);
size_t MoxReError(int code, const CompiledRegex *re, char *buffer, size_t size);
}

#endif  // MOX_REG_INT_H
