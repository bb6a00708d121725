// moxRegexec.cpp: matching compiled regular expressions.
//
// Automata run as lazily built deterministic automata: a state is a set of
// automaton states (before following empty and constraint arcs) plus the
// category of the previous character. Colours never straddle categories, so
// a transition depends on the colour alone and can be cached, except in
// automata with lookahead constraints, whose closures depend on the position.
// A search finds the earliest end of a match and the last point before it
// where no match was under way; anchored runs from there find the leftmost
// start. Submatches come from dissecting the match along the tree, with
// leftward runs telling where each rest can start; patterns with back
// references use a bounded backtracking program instead. Caches live for one
// call; those of small automata borrow a per-thread work area.
#include "moxRegInt.h"

#include <cstdlib>

namespace {

struct DfaState {
    int *set;
    int size;
    uint8_t prevCategory;  // of the character consumed last (to the right when reversed)
    bool isCold;           // searching: nothing but the start state, no match under way
    int8_t accepts[MOX_REG_NUM_CATEGORIES];  // by category of the next character; -1 not known yet
    uint32_t hash;
    int chain;
    int *next;          // by colour: state index, -1 not known yet
};

struct TransitionSlot {
    int state;  // -1 empty
    int colour;
    int next;
};

// Above this many colours a table per state costs more than it saves.
constexpr int kMaxTableColours = 256;

struct Dfa {
    RegAutomaton *automaton;
    bool isSearch;
    bool isReverse;  // runs right to left over the reversed automaton
    DfaState *states;
    int numStates;
    int capacity;
    int *buckets;
    int numBuckets;
    unsigned flushes;
    RegArena stateArena;
    TransitionSlot *transitions;  // with many colours, instead of a table per state
    int transitionMask;
    int numTransitions;
    int numColours;
    int *closure;
    int *moved;
    int *stack;
    uint32_t *marks;
    uint32_t generation;
    Dfa *nextDfa;
    int kind;
    RegAutomaton *owner;  // the automaton whose slot holds this cache
    struct SmallDfaArea *area;  // the work area it lives in, or null (heap)
};

struct Exec {
    RegGuts *guts;
    const Mox_UniChar *text;
    long length;
    int eflags;
    bool lineAnchors;
    bool ignoresCase;
    bool smallCache;
    unsigned long serial;
    Dfa *dfas;
    struct RegexpWork *work;
    int status;
    long steps;
    long charsRun;         // characters the automata have stepped over
    MatchRange *captures;  // nsub + 1 entries
    size_t numCaptures;
};

unsigned long nextSerial = 1;

constexpr size_t kTransitionBudget = 16u << 20;  // bytes of transition tables per automaton

// ---- categories -------------------------------------------------------------------

int CharCategory(const Exec *ex, Mox_UniChar c) { return ex->guts->colourCategory[MoxRegColour(ex->guts, c)]; }

int PrevCategory(const Exec *ex, long pos)
{
    if (pos > 0) return CharCategory(ex, ex->text[pos - 1]);
    if (!(ex->eflags & MOX_REG_NOTBOL)) return CAT_TEXTEDGE;
    if (!(ex->eflags & MOX_REG_TEXT_BEFORE)) return CAT_EDGE_OTHER;
    switch (CharCategory(ex, ex->text[-1])) {
    case CAT_WORD: return CAT_EDGE_WORD;
    case CAT_NEWLINE: return CAT_EDGE_NEWLINE;
    default: return CAT_EDGE_OTHER;
    }
}

int NextCategory(const Exec *ex, long pos)
{
    if (pos >= ex->length) return (ex->eflags & MOX_REG_NOTEOL) ? CAT_EDGE_OTHER : CAT_TEXTEDGE;
    return CharCategory(ex, ex->text[pos]);
}

// ---- lazily built deterministic automata -------------------------------------------

enum DfaKind { DFA_ANCHORED = 0, DFA_SEARCH = 1, DFA_REVERSE = 2, DFA_REVERSE_SEARCH = 3 };

// Small automata run in a per-thread work area made once: no allocation
// per match for the common short patterns.
constexpr int kSmallStates = 10;
constexpr int kSmallColours = 15;
constexpr int kSmallCapacity = 2 * kSmallStates;
constexpr int kSmallBuckets = 64;
constexpr int kSmallAreas = 6;

struct SmallDfaArea {
    bool isInUse;
    Dfa dfa;
    DfaState states[kSmallCapacity];
    int buckets[kSmallBuckets];
    int closure[kSmallStates];
    int moved[kSmallStates + 1];
    int stack[kSmallStates];
    uint32_t marks[kSmallStates];
    int sets[kSmallCapacity][kSmallStates];
    int next[kSmallCapacity][kSmallColours];
};

struct RegexpWork {
    SmallDfaArea areas[kSmallAreas];
};

Mox_ThreadDataKey workKey;

Dfa *SmallDfa(Exec *ex)
{
    if (ex->work == nullptr) {
        ex->work = static_cast<RegexpWork *>(Mox_GetThreadData(&workKey, sizeof(RegexpWork)));
    }
    for (SmallDfaArea &area : ex->work->areas) {
        if (area.isInUse) continue;
        area.isInUse = true;
        Dfa *d = &area.dfa;
        memset(d, 0, sizeof(Dfa));
        d->area = &area;
        d->states = area.states;
        d->buckets = area.buckets;
        d->numBuckets = kSmallBuckets;
        d->closure = area.closure;
        d->moved = area.moved;
        d->stack = area.stack;
        d->marks = area.marks;
        memset(area.marks, 0, sizeof(area.marks));
        return d;
    }
    return nullptr;
}

Dfa *HeapDfa(Exec *ex, const RegAutomaton *automaton, long capacity)
{
    Dfa *d = static_cast<Dfa *>(Mox_Alloc(sizeof(Dfa)));
    memset(d, 0, sizeof(Dfa));
    d->states = static_cast<DfaState *>(Mox_Alloc(sizeof(DfaState) * capacity));
    d->numBuckets = 16;
    while (d->numBuckets < 2 * capacity) d->numBuckets *= 2;
    if (ex->guts->numColours > kMaxTableColours) {
        int numSlots = 4 * d->numBuckets;
        d->transitions = static_cast<TransitionSlot *>(Mox_Alloc(sizeof(TransitionSlot) * numSlots));
        memset(d->transitions, 0xFF, sizeof(TransitionSlot) * numSlots);
        d->transitionMask = numSlots - 1;
    }
    d->buckets = static_cast<int *>(Mox_Alloc(sizeof(int) * d->numBuckets));
    size_t n = static_cast<size_t>(automaton->numStates);
    d->closure = static_cast<int *>(Mox_Alloc(sizeof(int) * n));
    d->moved = static_cast<int *>(Mox_Alloc(sizeof(int) * (n + 1)));
    d->stack = static_cast<int *>(Mox_Alloc(sizeof(int) * n));
    d->marks = static_cast<uint32_t *>(Mox_Alloc(sizeof(uint32_t) * n));
    memset(d->marks, 0, sizeof(uint32_t) * n);
    return d;
}

Dfa *GetDfa(Exec *ex, RegAutomaton *automaton, int kind)
{
    if (automaton->dfaSerial[kind] == ex->serial) {
        return static_cast<Dfa *>(automaton->dfa[kind]);
    }
    bool isReverse = kind == DFA_REVERSE || kind == DFA_REVERSE_SEARCH;
    RegAutomaton *runs = isReverse ? MoxRegReversedAutomaton(ex->guts, automaton) : automaton;
    long capacity = ex->smallCache ? 7 : 2L * runs->numStates;
    int tableColours = ex->guts->numColours > kMaxTableColours ? 0 : ex->guts->numColours;
    long byMemory = static_cast<long>(kTransitionBudget / (sizeof(int) * tableColours + 64));
    if (capacity > byMemory) capacity = byMemory;
    if (capacity < 7) capacity = 7;
    Dfa *d = nullptr;
    if (runs->numStates <= kSmallStates && ex->guts->numColours <= kSmallColours) d = SmallDfa(ex);
    if (d == nullptr) d = HeapDfa(ex, runs, capacity);
    memset(d->buckets, 0xFF, sizeof(int) * d->numBuckets);
    d->automaton = runs;
    d->isSearch = kind == DFA_SEARCH || kind == DFA_REVERSE_SEARCH;
    d->isReverse = isReverse;
    d->kind = kind;
    d->owner = automaton;
    d->numColours = ex->guts->numColours;
    d->capacity = static_cast<int>(capacity);
    d->nextDfa = ex->dfas;
    ex->dfas = d;
    automaton->dfa[kind] = d;
    automaton->dfaSerial[kind] = ex->serial;
    return d;
}

void FreeDfas(Exec *ex)
{
    Dfa *d = ex->dfas;
    while (d != nullptr) {
        Dfa *next = d->nextDfa;
        d->owner->dfaSerial[d->kind] = 0;
        d->owner->dfa[d->kind] = nullptr;
        MoxRegArenaFree(&d->stateArena);
        if (d->area != nullptr) {
            d->area->isInUse = false;
        } else {
            Mox_Free(d->states);
            Mox_Free(d->buckets);
            Mox_Free(d->transitions);
            Mox_Free(d->closure);
            Mox_Free(d->moved);
            Mox_Free(d->stack);
            Mox_Free(d->marks);
            Mox_Free(d);
        }
        d = next;
    }
    ex->dfas = nullptr;
}

int *AreaSet(Dfa *d, int index) { return d->area->sets[index]; }
int *AreaNext(Dfa *d, int index) { return d->area->next[index]; }

uint32_t NextGeneration(Dfa *d)
{
    if (++d->generation == 0) {
        memset(d->marks, 0, sizeof(uint32_t) * d->automaton->numStates);
        d->generation = 1;
    }
    return d->generation;
}

bool LookHolds(Exec *ex, int index, long pos);

// Follows empty, anchor and lookahead arcs from a set; returns the count.
// May run other automata (lookahead constraints).
int Closure(Exec *ex, Dfa *d, const int *set, int size, int consumed, int ahead, long pos)
{
    const RegAutomaton *a = d->automaton;
    int prev = d->isReverse ? ahead : consumed;
    int next = d->isReverse ? consumed : ahead;
    uint32_t generation = NextGeneration(d);
    int top = 0;
    for (int i = 0; i < size; i++) {
        if (d->marks[set[i]] != generation) {
            d->marks[set[i]] = generation;
            d->stack[top++] = set[i];
        }
    }
    int count = 0;
    while (top > 0) {
        int state = d->stack[--top];
        d->closure[count++] = state;
        for (int i = a->firstArc[state]; i < a->firstArc[state + 1]; i++) {
            const RegArc &arc = a->arcs[i];
            if (d->marks[arc.target] == generation) continue;
            bool follows = false;
            switch (arc.kind) {
            case RegArcKind::Empty: follows = true; break;
            case RegArcKind::Anchor:
                follows = MoxRegAnchorHolds(static_cast<RegAnchor>(arc.value), prev, next, ex->lineAnchors);
                break;
            case RegArcKind::Look: follows = LookHolds(ex, arc.value, pos); break;
            case RegArcKind::Set: break;
            }
            if (follows) {
                d->marks[arc.target] = generation;
                d->stack[top++] = arc.target;
            }
        }
    }
    return count;
}

bool ClosureHasFinal(const Dfa *d, int count)
{
    for (int i = 0; i < count; i++) {
        if (d->closure[i] == d->automaton->final) return true;
    }
    return false;
}

uint32_t HashSet(const int *set, int size, int prev)
{
    uint32_t hash = 2166136261u ^ static_cast<uint32_t>(prev);
    for (int i = 0; i < size; i++) hash = (hash ^ static_cast<uint32_t>(set[i])) * 16777619u;
    return hash;
}

void Flush(Dfa *d)
{
    MoxRegArenaFree(&d->stateArena);
    memset(d->buckets, 0xFF, sizeof(int) * d->numBuckets);
    if (d->transitions != nullptr) memset(d->transitions, 0xFF, sizeof(TransitionSlot) * (d->transitionMask + 1));
    d->numTransitions = 0;
    d->numStates = 0;
    d->flushes++;
}

int CompareInts(const void *a, const void *b)
{
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

int *AreaSet(Dfa *d, int index);
int *AreaNext(Dfa *d, int index);

// The state for a sorted set, made when new (which may flush the cache).
int FindOrAddState(Dfa *d, const int *set, int size, int prev)
{
    uint32_t hash = HashSet(set, size, prev);
    int bucket = static_cast<int>(hash & static_cast<uint32_t>(d->numBuckets - 1));
    for (int i = d->buckets[bucket]; i >= 0; i = d->states[i].chain) {
        DfaState *s = &d->states[i];
        if (s->hash == hash && s->size == size && s->prevCategory == prev &&
                memcmp(s->set, set, sizeof(int) * size) == 0) {
            return i;
        }
    }
    if (d->numStates == d->capacity) {
        Flush(d);
    }
    int index = d->numStates++;
    DfaState *s = &d->states[index];
    s->set = d->area != nullptr ? AreaSet(d, index)
                                : static_cast<int *>(MoxRegArenaAlloc(&d->stateArena, sizeof(int) * (size ? size : 1)));
    memcpy(s->set, set, sizeof(int) * size);
    s->size = size;
    s->prevCategory = static_cast<uint8_t>(prev);
    memset(s->accepts, 0xFF, sizeof(s->accepts));
    s->hash = hash;
    s->isCold = d->isSearch && size == 1 && set[0] == d->automaton->start;
    s->next = nullptr;
    s->chain = d->buckets[bucket];
    d->buckets[bucket] = index;
    return index;
}

int StartState(Exec *, Dfa *d, int prev)
{
    int start = d->automaton->start;
    return FindOrAddState(d, &start, 1, prev);
}

bool Accepts(Exec *ex, Dfa *d, int stateIndex, int next, long pos)
{
    DfaState *s = &d->states[stateIndex];
    if (s->accepts[next] >= 0) return s->accepts[next] != 0;
    unsigned flushes = d->flushes;
    int count = Closure(ex, d, s->set, s->size, s->prevCategory, next, pos);
    bool accepts = ClosureHasFinal(d, count);
    if (!d->automaton->hasLook && flushes == d->flushes) {
        d->states[stateIndex].accepts[next] = accepts ? 1 : 0;
    }
    return accepts;
}

TransitionSlot *FindTransition(Dfa *d, int stateIndex, int colour)
{
    uint32_t hash = (static_cast<uint32_t>(stateIndex) * 2654435761u) ^ (static_cast<uint32_t>(colour) * 40503u);
    for (int probe = 0;; probe++) {
        TransitionSlot *slot = &d->transitions[(hash + static_cast<uint32_t>(probe)) & d->transitionMask];
        if (slot->state < 0 || (slot->state == stateIndex && slot->colour == colour)) return slot;
    }
}

// Remembers a transition; a full table starts again (as a flush would).
void StoreTransition(Dfa *d, int stateIndex, int colour, int target)
{
    if (d->transitions != nullptr) {
        if (++d->numTransitions > (d->transitionMask + 1) / 2) {
            memset(d->transitions, 0xFF, sizeof(TransitionSlot) * (d->transitionMask + 1));
            d->numTransitions = 1;
        }
        *FindTransition(d, stateIndex, colour) = {stateIndex, colour, target};
        return;
    }
    DfaState *s = &d->states[stateIndex];
    if (s->next == nullptr) {
        s->next = d->area != nullptr ? AreaNext(d, stateIndex)
                                     : static_cast<int *>(MoxRegArenaAlloc(&d->stateArena, sizeof(int) * d->numColours));
        memset(s->next, 0xFF, sizeof(int) * d->numColours);
    }
    s->next[colour] = target;
}

// The state after the character at pos (of the given colour).
int Transition(Exec *ex, Dfa *d, int stateIndex, int colour, long pos)
{
    DfaState *s = &d->states[stateIndex];
    if (s->next != nullptr && s->next[colour] >= 0) return s->next[colour];
    if (d->transitions != nullptr) {
        TransitionSlot *slot = FindTransition(d, stateIndex, colour);
        if (slot->state >= 0) return slot->next;
    }
    const RegAutomaton *a = d->automaton;
    const RegGuts *guts = ex->guts;
    int category = guts->colourCategory[colour];
    int count = Closure(ex, d, s->set, s->size, s->prevCategory, category, pos);
    uint32_t generation = NextGeneration(d);
    int size = 0;
    for (int c = 0; c < count; c++) {
        int state = d->closure[c];
        for (int i = a->firstArc[state]; i < a->firstArc[state + 1]; i++) {
            const RegArc &arc = a->arcs[i];
            if (arc.kind != RegArcKind::Set || d->marks[arc.target] == generation) continue;
            if (!MoxRegSetHasColour(&guts->sets[arc.value], colour)) continue;
            d->marks[arc.target] = generation;
            d->moved[size++] = arc.target;
        }
    }
    if (d->isSearch && d->marks[a->start] != generation) d->moved[size++] = a->start;
    qsort(d->moved, size, sizeof(int), CompareInts);
    unsigned flushes = d->flushes;
    int target = FindOrAddState(d, d->moved, size, category);
    if (a->hasLook || flushes != d->flushes) return target;
    StoreTransition(d, stateIndex, colour, target);
    return target;
}

enum class RunMode { First, Longest, Exact, Collect };

struct PosList {
    long *items;
    long count;
    long capacity;
};

void PosListAdd(PosList *list, long pos)
{
    if (list->count == list->capacity) {
        list->capacity = list->capacity ? 2 * list->capacity : 64;
        list->items = static_cast<long *>(Mox_Realloc(list->items, sizeof(long) * list->capacity));
    }
    list->items[list->count++] = pos;
}

struct RunResult {
    long found;       // -1 when there is none
    long coldStart;   // searching: no match can start before this
    bool aliveAtLimit;
};

// Runs an automaton from begin towards limit (leftwards when reversed).
// First: the first position where a match ends; Longest: the last one before
// the automaton dies; Exact: limit when a match ends there; Collect: every
// end, appended to ends. May run other automata (lookahead constraints).
RunResult Run(Exec *ex, Dfa *d, long begin, long limit, RunMode mode, PosList *ends = nullptr)
{
    const RegGuts *guts = ex->guts;
    const bool isReverse = d->isReverse;
    const Mox_UniChar *text = ex->text;
    const uint8_t *categories = guts->colourCategory;
    DfaState *const states = d->states;  // fixed for the cache's life: flushes only reset it
    const long step = isReverse ? -1 : 1;
    const long textEdge = isReverse ? 0 : ex->length;
    const int edgeCategory = isReverse ? PrevCategory(ex, 0) : NextCategory(ex, ex->length);
    const bool checksEveryPosition = mode != RunMode::Exact;
    RunResult result = {-1, begin, false};
    int state = StartState(ex, d, isReverse ? NextCategory(ex, begin) : PrevCategory(ex, begin));
    long pos = begin;
    while (true) {
        if (!isReverse && checksEveryPosition) {
            // Fast path over characters whose transition is cached and where no
            // match ends; anything else falls through to the full step below.
            long coldStart = result.coldStart;
            while (pos != limit) {
                const DfaState *s = &states[state];
                int colour = MoxRegColour(guts, text[pos]);
                if (s->accepts[categories[colour]] != 0 || s->next == nullptr) break;
                int next = s->next[colour];
                if (next < 0) break;
                if (s->isCold) coldStart = pos;
                state = next;
                pos++;
            }
            result.coldStart = coldStart;
        }
        int colour = -1;
        int ahead = edgeCategory;
        if (pos != textEdge) {
            colour = MoxRegColour(guts, text[isReverse ? pos - 1 : pos]);
            ahead = categories[colour];
        }
        DfaState *s = &states[state];
        if (s->isCold) result.coldStart = pos;
        if (checksEveryPosition || pos == limit) {
            int8_t accepts = s->accepts[ahead];
            if (accepts < 0) accepts = Accepts(ex, d, state, ahead, pos) ? 1 : 0;
            if (accepts) {
                result.found = pos;
                if (mode == RunMode::First) {
                    ex->charsRun += isReverse ? begin - pos : pos - begin;
                    return result;
                }
                if (ends != nullptr) PosListAdd(ends, pos);
            }
        }
        if (pos == limit || states[state].size == 0) break;
        s = &states[state];
        int next = s->next != nullptr ? s->next[colour] : -1;
        state = next >= 0 ? next : Transition(ex, d, state, colour, pos);
        pos += step;
    }
    result.aliveAtLimit = pos == limit && states[state].size > 0;
    ex->charsRun += isReverse ? begin - pos : pos - begin;
    return result;
}

bool LookHolds(Exec *ex, int index, long pos)
{
    Dfa *d = GetDfa(ex, ex->guts->lookAutomata[index], DFA_ANCHORED);
    bool matches = Run(ex, d, pos, ex->length, RunMode::First).found >= 0;
    return matches != ex->guts->looks[index]->negative;
}

bool MatchesExactly(Exec *ex, RegAutomaton *automaton, long begin, long end)
{
    return Run(ex, GetDfa(ex, automaton, DFA_ANCHORED), begin, end, RunMode::Exact).found >= 0;
}

// ---- dissection ------------------------------------------------------------------------

RegAutomaton *NodeAutomaton(Exec *ex, RegNode *node, int kind, int key, RegNode *suffixStart = nullptr)
{
    for (RegAutoCacheEntry *entry = node->automata; entry != nullptr; entry = entry->next) {
        if (entry->kind == kind && entry->key == key) return entry->automaton;
    }
    int status = MOX_REG_OKAY;
    RegAutomaton *automaton;
    if (kind == 0) {
        automaton = MoxRegBuildAutomaton(ex->guts, node, -1, -1, &status);
    } else if (kind == 1) {
        automaton = MoxRegBuildSuffixAutomaton(ex->guts, suffixStart, &status);
    } else {
        automaton = MoxRegBuildAutomaton(ex->guts, node->child, key >> 10, (key & 1023) - 1, &status);
    }
    if (automaton == nullptr) {
        ex->status = status;
        return nullptr;
    }
    RegAutoCacheEntry *entry = MoxRegNew<RegAutoCacheEntry>(&ex->guts->arena);
    entry->kind = kind;
    entry->key = key;
    entry->automaton = automaton;
    entry->next = node->automata;
    node->automata = entry;
    return automaton;
}

// Positions in [low, end] from which the automaton matches exactly up to end,
// as flags indexed by position - low: one leftward run.
uint8_t *StartsReaching(Exec *ex, RegAutomaton *automaton, long low, long end)
{
    uint8_t *starts = static_cast<uint8_t *>(Mox_Alloc(static_cast<size_t>(end - low + 1)));
    memset(starts, 0, static_cast<size_t>(end - low + 1));
    PosList found = {};
    Run(ex, GetDfa(ex, automaton, DFA_REVERSE), end, low, RunMode::Collect, &found);
    for (long i = 0; i < found.count; i++) starts[found.items[i] - low] = 1;
    Mox_Free(found.items);
    return starts;
}

int Dissect(Exec *ex, RegNode *node, long begin, long end);

// The end of the left part of [begin, end] in the order its preference asks
// for, such that the rest can start there (restStarts, indexed from low, or
// only at end when null); -1 when there is none.
long ChooseSplit(Exec *ex, RegAutomaton *left, const uint8_t *restStarts, long low, bool shortestFirst, long begin,
        long end, bool nonEmpty)
{
    PosList ends = {};
    Run(ex, GetDfa(ex, left, DFA_ANCHORED), begin, end, RunMode::Collect, &ends);
    long found = -1;
    for (long i = 0; i < ends.count && found < 0; i++) {
        long mid = ends.items[shortestFirst ? i : ends.count - 1 - i];
        if (nonEmpty && mid == begin) continue;
        bool restMatches = restStarts != nullptr ? restStarts[mid - low] != 0 : mid == end;
        if (restMatches) found = mid;
    }
    Mox_Free(ends.items);
    return found;
}

int DissectCat(Exec *ex, RegNode *node, long begin, long end)
{
    RegNode *lastWithCaptures = nullptr;
    for (RegNode *child = node->child; child != nullptr; child = child->next) {
        if (child->hasCaptures) lastWithCaptures = child;
    }
    long pos = begin;
    int index = 0;
    for (RegNode *child = node->child; child != nullptr; child = child->next, index++) {
        if (child->next == nullptr) return Dissect(ex, child, pos, end);
        RegAutomaton *left = NodeAutomaton(ex, child, 0, 0);
        RegAutomaton *rest = left != nullptr ? NodeAutomaton(ex, node, 1, index + 1, child->next) : nullptr;
        if (rest == nullptr) return ex->status;
        uint8_t *restStarts = StartsReaching(ex, rest, pos, end);
        long mid = ChooseSplit(ex, left, restStarts, pos, child->preference < 0, pos, end, false);
        Mox_Free(restStarts);
        if (ex->status != MOX_REG_OKAY) return ex->status;
        if (mid < 0) return MOX_REG_ASSERT;
        int status = Dissect(ex, child, pos, mid);
        if (status != MOX_REG_OKAY || child == lastWithCaptures) return status;
        pos = mid;
    }
    return MOX_REG_OKAY;
}

int DissectAlt(Exec *ex, RegNode *node, long begin, long end)
{
    for (RegNode *child = node->child; child != nullptr; child = child->next) {
        RegAutomaton *automaton = NodeAutomaton(ex, child, 0, 0);
        if (automaton == nullptr) return ex->status;
        if (MatchesExactly(ex, automaton, begin, end)) return Dissect(ex, child, begin, end);
        if (ex->status != MOX_REG_OKAY) return ex->status;
    }
    return MOX_REG_ASSERT;
}

// Iterations are taken one at a time from the left, each as long (or short)
// as the quantifier asks while the remaining count can still cover the rest.
// Where the rest may start is computed once per distinct remaining count, so
// a long run of iterations costs one pass, not one per iteration.
int DissectRep(Exec *ex, RegNode *node, long begin, long end)
{
    RegNode *child = node->child;
    if (begin == end) {
        return node->min > 0 ? Dissect(ex, child, begin, end) : MOX_REG_OKAY;
    }
    RegAutomaton *piece = NodeAutomaton(ex, child, 0, 0);
    if (piece == nullptr) return ex->status;
    int low = node->min, high = node->max;
    long pos = begin;
    RegAutomaton *startsOf = nullptr;
    uint8_t *restStarts = nullptr;
    int status = MOX_REG_OKAY;
    while (pos < end && status == MOX_REG_OKAY) {
        if (high == 0) {
            status = MOX_REG_ASSERT;
            break;
        }
        int tailLow = low > 0 ? low - 1 : 0;
        int tailHigh = high < 0 ? -1 : high - 1;
        RegAutomaton *tail = nullptr;
        if (tailHigh != 0) {
            tail = NodeAutomaton(ex, node, 2, (tailLow << 10) | (tailHigh + 1));
            if (tail == nullptr) {
                status = ex->status;
                break;
            }
        }
        if (tail != startsOf) {
            Mox_Free(restStarts);
            restStarts = tail != nullptr ? StartsReaching(ex, tail, begin, end) : nullptr;
            startsOf = tail;
        }
        long mid = ChooseSplit(ex, piece, restStarts, begin, !node->greedy, pos, end, true);
        if (ex->status != MOX_REG_OKAY) {
            status = ex->status;
        } else if (mid < 0) {
            status = MOX_REG_ASSERT;
        } else {
            status = Dissect(ex, child, pos, mid);
        }
        pos = mid;
        low = tailLow;
        high = tailHigh;
    }
    Mox_Free(restStarts);
    return status;
}

// Fills the ranges of the captures inside a node known to match [begin, end].
int Dissect(Exec *ex, RegNode *node, long begin, long end)
{
    if (!node->hasCaptures) return MOX_REG_OKAY;
    switch (node->kind) {
    case RegNodeKind::Cap:
        if (static_cast<size_t>(node->value) < ex->numCaptures) {
            ex->captures[node->value] = {begin, end};
        }
        return Dissect(ex, node->child, begin, end);
    case RegNodeKind::Cat: return DissectCat(ex, node, begin, end);
    case RegNodeKind::Alt: return DissectAlt(ex, node, begin, end);
    case RegNodeKind::Rep: return DissectRep(ex, node, begin, end);
    default: return MOX_REG_OKAY;
    }
}

// ---- back-reference path --------------------------------------------------------------

enum class UndoKind : uint8_t { Branch, Slot, Register };

struct Undo {
    UndoKind kind;
    int index;   // pc, slot or register
    long value;  // position or old value
};

struct Backtracker {
    Undo *stack;
    int top;
    int capacity;
    long *slots;
    long *registers;
};

constexpr int kMaxBacktrackDepth = 8 << 20;

bool PushUndo(Exec *ex, Backtracker *bt, UndoKind kind, int index, long value)
{
    if (bt->top == bt->capacity) {
        if (bt->capacity >= kMaxBacktrackDepth) {
            ex->status = MOX_REG_ESPACE;
            return false;
        }
        bt->capacity = bt->capacity ? 2 * bt->capacity : 256;
        bt->stack = static_cast<Undo *>(Mox_Realloc(bt->stack, sizeof(Undo) * bt->capacity));
    }
    bt->stack[bt->top++] = {kind, index, value};
    return true;
}

bool BackrefMatches(Exec *ex, const Backtracker *bt, int number, long *posPtr)
{
    long start = bt->slots[2 * number], stop = bt->slots[2 * number + 1];
    if (start < 0 || stop < start) return false;
    long numChars = stop - start;
    ex->steps += numChars;  // a long comparison costs like as many steps
    if (*posPtr + numChars > ex->length) return false;
    for (long i = 0; i < numChars; i++) {
        Mox_UniChar a = ex->text[start + i], b = ex->text[*posPtr + i];
        if (a != b && !(ex->ignoresCase && Mox_UniCharToLower(a) == Mox_UniCharToLower(b))) return false;
    }
    *posPtr += numChars;
    return true;
}

// One step of the program at pc; false when this thread fails.
bool Step(Exec *ex, Backtracker *bt, const RegInsn &insn, int *pcPtr, long *posPtr)
{
    long pos = *posPtr;
    switch (insn.op) {
    case RegOp::Set:
        if (pos >= ex->length) return false;
        if (!MoxRegSetHasColour(&ex->guts->sets[insn.arg1], MoxRegColour(ex->guts, ex->text[pos]))) return false;
        *posPtr = pos + 1;
        break;
    case RegOp::Split:
        if (!PushUndo(ex, bt, UndoKind::Branch, insn.arg2, pos)) return false;
        *pcPtr = insn.arg1;
        return true;
    case RegOp::Jump: *pcPtr = insn.arg1; return true;
    case RegOp::Save:
        if (!PushUndo(ex, bt, UndoKind::Slot, insn.arg1, bt->slots[insn.arg1])) return false;
        bt->slots[insn.arg1] = pos;
        break;
    case RegOp::Backref:
        if (!BackrefMatches(ex, bt, insn.arg1, posPtr)) return false;
        break;
    case RegOp::Anchor:
        if (!MoxRegAnchorHolds(static_cast<RegAnchor>(insn.arg1), PrevCategory(ex, pos), NextCategory(ex, pos),
                    ex->lineAnchors)) {
            return false;
        }
        break;
    case RegOp::Look:
        if (!LookHolds(ex, insn.arg1, pos)) return false;
        break;
    case RegOp::Mark:
        if (!PushUndo(ex, bt, UndoKind::Register, insn.arg1, bt->registers[insn.arg1])) return false;
        bt->registers[insn.arg1] = pos;
        break;
    case RegOp::Check:
        if (bt->registers[insn.arg1] == pos) return false;  // an empty iteration would loop forever
        break;
    case RegOp::Match: return false;
    }
    (*pcPtr)++;
    return true;
}

// Whether the program matches exactly [begin, end]; leaves the slots set.
bool RunProgram(Exec *ex, Backtracker *bt, long begin, long end)
{
    const RegGuts *guts = ex->guts;
    bt->top = 0;
    int pc = 0;
    long pos = begin;
    while (true) {
        if (++ex->steps > MOX_REG_BACKTRACK_BUDGET) {
            ex->status = MOX_REG_ESPACE;
            return false;
        }
        const RegInsn &insn = guts->program[pc];
        if (insn.op == RegOp::Match && pos == end) return true;
        if (Step(ex, bt, insn, &pc, &pos)) continue;
        if (ex->status != MOX_REG_OKAY) return false;
        bool resumed = false;
        while (bt->top > 0 && !resumed) {
            Undo undo = bt->stack[--bt->top];
            switch (undo.kind) {
            case UndoKind::Branch:
                pc = undo.index;
                pos = undo.value;
                resumed = true;
                break;
            case UndoKind::Slot: bt->slots[undo.index] = undo.value; break;
            case UndoKind::Register: bt->registers[undo.index] = undo.value; break;
            }
        }
        if (!resumed) return false;
    }
}

void RecordProgramMatch(Exec *ex, const Backtracker *bt, long begin, long end)
{
    ex->captures[0] = {begin, end};
    for (size_t n = 1; n < ex->numCaptures; n++) {
        long start = bt->slots[2 * n], stop = bt->slots[2 * n + 1];
        ex->captures[n] = (start >= 0 && stop >= start) ? MatchRange{start, stop} : MatchRange{-1, -1};
    }
}

// Tries the starts from the left and, for each, the ends the approximating
// automaton allows, in the order of the expression's preference.
int FindWithBackrefs(Exec *ex, bool wantRanges)
{
    RegGuts *guts = ex->guts;
    Backtracker bt = {};
    size_t numSlots = 2 * (static_cast<size_t>(guts->numGroups) + 1);
    bt.slots = static_cast<long *>(Mox_Alloc(sizeof(long) * numSlots));
    bt.registers = static_cast<long *>(Mox_Alloc(sizeof(long) * (guts->numLoopRegisters + 1)));
    bool shortestFirst = guts->root->preference < 0;
    int status = MOX_REG_NOMATCH;
    Dfa *anchored = GetDfa(ex, guts->automaton, DFA_ANCHORED);
    RunResult search = Run(ex, GetDfa(ex, guts->automaton, DFA_SEARCH), 0, ex->length, RunMode::First);
    long firstBegin = search.found < 0 ? ex->length + 1 : search.coldStart;
    PosList ends = {};
    for (long begin = firstBegin; begin <= ex->length && status == MOX_REG_NOMATCH; begin++) {
        ends.count = 0;
        if (ex->charsRun > MOX_REG_BACKTRACK_BUDGET) {  // the approximations alone can be quadratic
            status = MOX_REG_ESPACE;
            break;
        }
        Run(ex, anchored, begin, ex->length, RunMode::Collect, &ends);
        for (long i = 0; i < ends.count && status == MOX_REG_NOMATCH; i++) {
            long end = ends.items[shortestFirst ? i : ends.count - 1 - i];
            for (size_t s = 0; s < numSlots; s++) bt.slots[s] = -1;
            for (int r = 0; r <= guts->numLoopRegisters; r++) bt.registers[r] = -1;
            if (RunProgram(ex, &bt, begin, end)) {
                status = MOX_REG_OKAY;
                if (wantRanges) RecordProgramMatch(ex, &bt, begin, end);
            } else if (ex->status != MOX_REG_OKAY) {
                status = ex->status;
            }
        }
    }
    Mox_Free(ends.items);
    Mox_Free(bt.stack);
    Mox_Free(bt.slots);
    Mox_Free(bt.registers);
    return status;
}

// ---- the search -----------------------------------------------------------------------

// The leftmost start of any match: a leftward searching run from the end of
// the text down to low. Linear, but it reads the whole tail of the text.
long LeftmostStart(Exec *ex, long low)
{
    Dfa *d = GetDfa(ex, ex->guts->automaton, DFA_REVERSE_SEARCH);
    return Run(ex, d, ex->length, low, RunMode::Longest).found;
}

int Find(Exec *ex, bool wantRanges)
{
    RegGuts *guts = ex->guts;
    RunResult search = Run(ex, GetDfa(ex, guts->automaton, DFA_SEARCH), 0, ex->length, RunMode::First);
    if (ex->status != MOX_REG_OKAY) return ex->status;
    if (search.found < 0) return MOX_REG_NOMATCH;
    if (!wantRanges) return MOX_REG_OKAY;
    Dfa *anchored = GetDfa(ex, guts->automaton, DFA_ANCHORED);
    RunMode mode = guts->root->preference < 0 ? RunMode::First : RunMode::Longest;
    // Trying each start costs the square of the distance when the attempts run
    // long; past a budget one leftward pass finds the start instead.
    long budget = ex->charsRun + 8 * (search.found - search.coldStart + 1) + 4096;
    for (long begin = search.coldStart; begin <= search.found; begin++) {
        if (ex->charsRun > budget) {
            begin = LeftmostStart(ex, begin);
            if (ex->status != MOX_REG_OKAY) return ex->status;
            if (begin < 0) return MOX_REG_ASSERT;
        }
        long end = Run(ex, anchored, begin, ex->length, mode).found;
        if (ex->status != MOX_REG_OKAY) return ex->status;
        if (end < 0) continue;
        ex->captures[0] = {begin, end};
        if (ex->numCaptures > 1) return Dissect(ex, guts->root, begin, end);
        return MOX_REG_OKAY;
    }
    return MOX_REG_ASSERT;
}

// With MOX_REG_CANMATCH after a failure: the earliest start from which the
// automaton is still alive at the end of the text.
void FindExtension(Exec *ex, MatchDetails *details)
{
    details->extend = {-1, -1};
    // Nothing that started before the search's last cold point is still alive.
    RunResult search = Run(ex, GetDfa(ex, ex->guts->automaton, DFA_SEARCH), 0, ex->length, RunMode::First);
    Dfa *anchored = GetDfa(ex, ex->guts->automaton, DFA_ANCHORED);
    for (long begin = search.coldStart; begin <= ex->length; begin++) {
        RunResult result = Run(ex, anchored, begin, ex->length, RunMode::Longest);
        if (ex->status != MOX_REG_OKAY) return;
        if (result.aliveAtLimit) {
            details->extend = {begin, ex->length};
            return;
        }
    }
}

int CheckExecArguments(const CompiledRegex *re, const MatchDetails *details)
{
    if (re == nullptr || re->magic != MOX_REG_MAGIC || re->guts == nullptr) return MOX_REG_INVARG;
    if (re->csize != static_cast<int>(sizeof(Mox_UniChar))) return MOX_REG_MIXED;
    if ((re->guts->cflags & MOX_REG_CANMATCH) && details == nullptr) return MOX_REG_INVARG;
    return MOX_REG_OKAY;
}

}  // namespace

extern "C" int MoxReExec(CompiledRegex *re, const Mox_UniChar *text, size_t length, MatchDetails *details,
        size_t nmatch, MatchRange *pmatch, int flags)
{
    int status = CheckExecArguments(re, details);
    if (status != MOX_REG_OKAY) return status;
    if (text == nullptr && length > 0) return MOX_REG_INVARG;
    RegGuts *guts = re->guts;
    bool wantRanges = !(guts->cflags & MOX_REG_NOSUB) && nmatch > 0 && pmatch != nullptr;
    for (size_t i = 0; wantRanges && i < nmatch; i++) pmatch[i] = {-1, -1};
    if (details != nullptr) details->extend = {-1, -1};
    if (guts->isImpossible) return MOX_REG_NOMATCH;
    Exec ex = {};
    ex.guts = guts;
    ex.text = text;
    ex.length = static_cast<long>(length);
    ex.eflags = flags;
    ex.lineAnchors = (guts->cflags & MOX_REG_NLANCH) != 0;
    ex.ignoresCase = (guts->cflags & MOX_REG_NOCASE) != 0;
    ex.smallCache = (flags & MOX_REG_SMALL_CACHE) != 0;
    ex.serial = __atomic_add_fetch(&nextSerial, 1, __ATOMIC_RELAXED);
    size_t numRanges = re->nsub + 1;
    MatchRange localCaptures[10];
    ex.captures = numRanges <= 10 ? localCaptures : static_cast<MatchRange *>(Mox_Alloc(sizeof(MatchRange) * numRanges));
    for (size_t i = 0; i < numRanges; i++) ex.captures[i] = {-1, -1};
    ex.numCaptures = wantRanges ? (nmatch < numRanges ? nmatch : numRanges) : 0;
    status = guts->hasBackrefs ? FindWithBackrefs(&ex, wantRanges) : Find(&ex, wantRanges);
    if (status == MOX_REG_OKAY && wantRanges) {
        for (size_t i = 0; i < ex.numCaptures; i++) pmatch[i] = ex.captures[i];
    }
    if (status == MOX_REG_NOMATCH && details != nullptr && (guts->cflags & MOX_REG_CANMATCH)) {
        FindExtension(&ex, details);
    }
    FreeDfas(&ex);
    if (ex.captures != localCaptures) Mox_Free(ex.captures);
    return status;
}
