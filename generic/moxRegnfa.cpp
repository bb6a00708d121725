// moxRegnfa.cpp: automata and programs built from the expression tree.
//
// The automaton of a node is built by Thompson's construction over colours
// (sets), anchors and lookahead constraints, then compacted into arrays;
// every automaton, also those built lazily while matching, lives in the
// expression's arena. Recursion follows the tree, whose height the parser
// bounds. The back-reference path's backtracking program is emitted here too.
#include "moxRegInt.h"

// ---- arena ----------------------------------------------------------------------

void *MoxRegArenaAlloc(RegArena *arena, size_t size)
{
    // Sizes are rounded up to a multiple of 16, so with aligned block starts each allocation
    // begins on a 16-byte boundary; a request for 20 bytes takes 32. The memory is handed out
    // uncleared.
    size = (size + 15) & ~static_cast<size_t>(15);
    RegArenaBlock *block = arena->blocks;
    if (block == nullptr || block->used + size > block->size) {
        // Ordinary blocks hold 16000 bytes and a larger request gets a block of just its size. The
        // extra 16 bytes in the allocation cover the rounding of the header when base is computed
        // below.
        size_t blockSize = size > 16000 ? size : 16000;
        block = static_cast<RegArenaBlock *>(Mox_Alloc(sizeof(RegArenaBlock) + 16 + blockSize));
        block->used = 0;
        block->size = blockSize;
        if (size > 16000 && arena->blocks != nullptr) {
            // Keep filling the current small block: put the big one behind it.
            block->next = arena->blocks->next;
            arena->blocks->next = block;
        } else {
            // Only the head block is ever examined for room, so whatever was left in the previous
            // head stays unused until the arena is freed.
            block->next = arena->blocks;
            arena->blocks = block;
        }
    }
    char *base = reinterpret_cast<char *>(block) + ((sizeof(RegArenaBlock) + 15) & ~static_cast<size_t>(15));
    void *memory = base + block->used;
    block->used += size;
    return memory;
}

// Ends the life of everything carved from the arena at once, automata and the program included.
// The list is emptied, so a later allocation starts a new block.
void MoxRegArenaFree(RegArena *arena)
{
    RegArenaBlock *block = arena->blocks;
    while (block != nullptr) {
        RegArenaBlock *next = block->next;
        Mox_Free(block);
        block = next;
    }
    arena->blocks = nullptr;
}

// ---- automata ---------------------------------------------------------------------

namespace {

// An arc together with its source state. Compact drops the source, since an arc's place in the
// final array implies it.
struct PendingArc {
    int from;
    RegArc arc;
};

// Scratch state of one construction. The first error sticks in status, and the finished automaton
// is then never made; depth counts nested Build calls.
struct Builder {
    RegGuts *guts;
    int numStates;
    TempVec arcs;  // PendingArc
    int status;
    int depth;
};

int NewState(Builder *b)
{
    // At the limit state 0 is returned, which is a valid index, so callers may go on adding arcs
    // without a check. The result is discarded because status is set.
    if (b->numStates >= MOX_REG_MAX_STATES) {
        b->status = MOX_REG_ETOOBIG;
        return 0;
    }
    return b->numStates++;
}

void AddArc(Builder *b, int from, RegArcKind kind, int value, int to)
{
    PendingArc *pending = TempPush<PendingArc>(&b->arcs);
    pending->from = from;
    pending->arc = {kind, value, to};
}

void Build(Builder *b, const RegNode *node, int from, int to);

// Chains min mandatory copies, then either a loop (max < 0) or max - min optional copies. For
// {2,4} the path is from, s1, s2, s3, to, with empty arcs from s2 and s3 straight to the exit.
void BuildRepeat(Builder *b, const RegNode *child, int min, int max, int from, int to)
{
    int current = from;
    for (int i = 0; i < min && b->status == MOX_REG_OKAY; i++) {
        // The last mandatory copy may end on the exit itself only if nothing optional follows;
        // otherwise the optional part needs a state of its own to start from.
        int next = (i == min - 1 && max == min) ? to : NewState(b);
        Build(b, child, current, next);
        current = next;
    }
    if (max == min || b->status != MOX_REG_OKAY) {
        // {0,0} built no copy at all, so an empty arc has to connect the two ends.
        if (min == 0) AddArc(b, from, RegArcKind::Empty, 0, to);
        return;
    }
    if (max < 0) {
        // The loop runs between two new states, and the way out leaves from loopStart, so zero
        // further iterations are accepted as well.
        int loopStart = NewState(b);
        int loopEnd = NewState(b);
        AddArc(b, current, RegArcKind::Empty, 0, loopStart);
        Build(b, child, loopStart, loopEnd);
        AddArc(b, loopEnd, RegArcKind::Empty, 0, loopStart);
        AddArc(b, loopStart, RegArcKind::Empty, 0, to);
        return;
    }
    for (int i = min; i < max && b->status == MOX_REG_OKAY; i++) {
        AddArc(b, current, RegArcKind::Empty, 0, to);
        int next = i == max - 1 ? to : NewState(b);
        Build(b, child, current, next);
        current = next;
    }
}

// Separate entry and exit states for every branch keep loops inside one
// branch from leaking into its neighbours.
void BuildIsolated(Builder *b, const RegNode *node, int from, int to)
{
    int entry = NewState(b);
    int exit = NewState(b);
    AddArc(b, from, RegArcKind::Empty, 0, entry);
    Build(b, node, entry, exit);
    AddArc(b, exit, RegArcKind::Empty, 0, to);
}

// Accepts any run of characters, the empty one included. The self-loop sits on a new state so that
// it adds nothing to what from or to accept by themselves.
void BuildWildcard(Builder *b, int from, int to)
{
    int loop = NewState(b);
    AddArc(b, from, RegArcKind::Empty, 0, loop);
    AddArc(b, loop, RegArcKind::Set, 0, loop);  // set 0 holds every character
    AddArc(b, loop, RegArcKind::Empty, 0, to);
}

void Build(Builder *b, const RegNode *node, int from, int to)
{
    if (b->status != MOX_REG_OKAY) return;
    // A back-reference builds its group's tree again, so nesting here can go deeper than the tree
    // itself. The early return must undo the increment, as the normal exit does.
    if (++b->depth > 2 * MOX_REG_MAX_HEIGHT) {
        // Only nested back-reference copies get here; any text is a superset.
        BuildWildcard(b, from, to);
        b->depth--;
        return;
    }
    switch (node->kind) {
    case RegNodeKind::Set: AddArc(b, from, RegArcKind::Set, node->value, to); break;
    case RegNodeKind::Empty: AddArc(b, from, RegArcKind::Empty, 0, to); break;
    case RegNodeKind::Anchor: AddArc(b, from, RegArcKind::Anchor, node->value, to); break;
    case RegNodeKind::Look: AddArc(b, from, RegArcKind::Look, node->value, to); break;
    // Captures leave no trace in an automaton, which only describes the language; the Save
    // instructions of the program record them.
    case RegNodeKind::Cap: Build(b, node->child, from, to); break;
    case RegNodeKind::Backref:
        // Approximated by the group's own language; the exact text is checked
        // on the back-reference path.
        if (node->target != nullptr) {
            BuildIsolated(b, node->target, from, to);
        } else {
            BuildWildcard(b, from, to);
        }
        break;
    case RegNodeKind::Cat: {
        int current = from;
        for (const RegNode *child = node->child; child != nullptr && b->status == MOX_REG_OKAY; child = child->next) {
            // The last child ends on the node's own exit, so n children need n - 1 new states.
            int next = child->next == nullptr ? to : NewState(b);
            Build(b, child, current, next);
            current = next;
        }
        break;
    }
    case RegNodeKind::Alt:
        for (const RegNode *child = node->child; child != nullptr; child = child->next) {
            // No status check is needed in this loop: after an error Build returns at once and
            // NewState still gives a usable index.
            BuildIsolated(b, child, from, to);
        }
        break;
    case RegNodeKind::Rep: {
        int entry = NewState(b);
        int exit = NewState(b);
        AddArc(b, from, RegArcKind::Empty, 0, entry);
        BuildRepeat(b, node->child, node->min, node->max, entry, exit);
        AddArc(b, exit, RegArcKind::Empty, 0, to);
        break;
    }
    }
    b->depth--;
}

// Sorts the pending arcs by source state with a counting sort. Arcs of state s end up at
// firstArc[s] up to, not including, firstArc[s + 1], in the order they were added.
RegAutomaton *Compact(Builder *b, int start, int final)
{
    RegArena *arena = &b->guts->arena;
    RegAutomaton *automaton = MoxRegNew<RegAutomaton>(arena);
    automaton->numStates = b->numStates;
    automaton->start = start;
    automaton->final = final;
    automaton->firstArc = MoxRegNew<int>(arena, b->numStates + 1);
    automaton->arcs = MoxRegNew<RegArc>(arena, b->arcs.count);
    for (int i = 0; i < b->arcs.count; i++) {
        // Counting one slot ahead turns the sums below into start offsets. Three states with arcs
        // from 0, 0 and 2 count as 0, 2, 0, 1 and sum to 0, 2, 2, 3. The array must be zero
        // beforehand.
        automaton->firstArc[TempAt<PendingArc>(&b->arcs, i)->from + 1]++;
    }
    for (int s = 0; s < b->numStates; s++) {
        automaton->firstArc[s + 1] += automaton->firstArc[s];
    }
    // A moving copy of the offsets marks the next free slot of each state, so firstArc itself
    // stays intact.
    int *fill = static_cast<int *>(Mox_Alloc(sizeof(int) * (b->numStates + 1)));
    memcpy(fill, automaton->firstArc, sizeof(int) * (b->numStates + 1));
    for (int i = 0; i < b->arcs.count; i++) {
        PendingArc *pending = TempAt<PendingArc>(&b->arcs, i);
        automaton->arcs[fill[pending->from]++] = pending->arc;
        if (pending->arc.kind == RegArcKind::Look) automaton->hasLook = true;
    }
    Mox_Free(fill);
    return automaton;
}

// Builds one of three things: the concatenation of a sibling list if firstOfList is given, else
// min to max repeats of node if min >= 0, else node itself. Start is state 0 and final is state 1.
RegAutomaton *BuildWith(RegGuts *guts, int *statusPtr, const RegNode *node, const RegNode *firstOfList, int min,
        int max)
{
    Builder b = {};
    b.guts = guts;
    int start = NewState(&b);
    int final = NewState(&b);
    if (firstOfList != nullptr) {
        int current = start;
        for (const RegNode *child = firstOfList; child != nullptr && b.status == MOX_REG_OKAY; child = child->next) {
            int next = child->next == nullptr ? final : NewState(&b);
            Build(&b, child, current, next);
            current = next;
        }
    } else if (min >= 0) {
        BuildRepeat(&b, node, min, max, start, final);
    } else {
        Build(&b, node, start, final);
    }
    RegAutomaton *automaton = nullptr;
    // Pending arcs live outside the arena, so a failed build takes nothing from it. The caller
    // then gets null and the reason in *statusPtr.
    if (b.status == MOX_REG_OKAY) {
        automaton = Compact(&b, start, final);
    }
    *statusPtr = b.status;
    Mox_Free(b.arcs.items);
    return automaton;
}

}  // namespace

// A negative min asks for the node as it stands; with min >= 0 a negative max means no upper
// bound.
RegAutomaton *MoxRegBuildAutomaton(RegGuts *guts, RegNode *node, int min, int max, int *statusPtr)
{
    return BuildWith(guts, statusPtr, node, nullptr, min, max);
}

// Covers firstChild and all siblings after it, matched one after the other.
RegAutomaton *MoxRegBuildSuffixAutomaton(RegGuts *guts, RegNode *firstChild, int *statusPtr)
{
    return BuildWith(guts, statusPtr, nullptr, firstChild, -1, -1);
}

// Turns every arc around and swaps start and final, keeping each arc's kind and value. The result
// is made once and linked both ways, so reversing it again returns the original.
RegAutomaton *MoxRegReversedAutomaton(RegGuts *guts, RegAutomaton *automaton)
{
    if (automaton->reversed != nullptr) return automaton->reversed;
    RegArena *arena = &guts->arena;
    int numStates = automaton->numStates;
    int numArcs = automaton->firstArc[numStates];
    RegAutomaton *reversed = MoxRegNew<RegAutomaton>(arena);
    reversed->numStates = numStates;
    reversed->start = automaton->final;
    reversed->final = automaton->start;
    reversed->hasLook = automaton->hasLook;
    reversed->firstArc = MoxRegNew<int>(arena, numStates + 1);
    reversed->arcs = MoxRegNew<RegArc>(arena, numArcs);
    // The same counting sort as in Compact, keyed on the target because that becomes the source.
    for (int a = 0; a < numArcs; a++) reversed->firstArc[automaton->arcs[a].target + 1]++;
    for (int s = 0; s < numStates; s++) reversed->firstArc[s + 1] += reversed->firstArc[s];
    int *fill = static_cast<int *>(Mox_Alloc(sizeof(int) * (numStates + 1)));
    memcpy(fill, reversed->firstArc, sizeof(int) * (numStates + 1));
    for (int s = 0; s < numStates; s++) {
        for (int a = automaton->firstArc[s]; a < automaton->firstArc[s + 1]; a++) {
            RegArc arc = automaton->arcs[a];
            int from = arc.target;
            arc.target = s;
            reversed->arcs[fill[from]++] = arc;
        }
    }
    Mox_Free(fill);
    reversed->reversed = automaton;
    automaton->reversed = reversed;
    return reversed;
}

// Decides an anchor from the categories on both sides of a position. The EDGE categories count as
// a text boundary yet keep the character's nature: CAT_EDGE_WORD before the position satisfies
// TextStart, but not LineStart or WordStart.
bool MoxRegAnchorHolds(RegAnchor anchor, int prevCategory, int nextCategory, bool lineAnchors)
{
    bool prevIsWord = prevCategory == CAT_WORD || prevCategory == CAT_EDGE_WORD;
    bool nextIsWord = nextCategory == CAT_WORD || nextCategory == CAT_EDGE_WORD;
    bool prevIsNewline = prevCategory == CAT_NEWLINE || prevCategory == CAT_EDGE_NEWLINE;
    bool nextIsNewline = nextCategory == CAT_NEWLINE || nextCategory == CAT_EDGE_NEWLINE;
    switch (anchor) {
    case RegAnchor::LineStart: return prevCategory == CAT_TEXTEDGE || (lineAnchors && prevIsNewline);
    case RegAnchor::LineEnd: return nextCategory == CAT_TEXTEDGE || (lineAnchors && nextIsNewline);
    // The comparison relies on CAT_EDGE_OTHER being the lowest of the EDGE categories, with all
    // the other categories below it.
    case RegAnchor::TextStart: return prevCategory == CAT_TEXTEDGE || prevCategory >= CAT_EDGE_OTHER;
    case RegAnchor::TextEnd: return nextCategory == CAT_TEXTEDGE || nextCategory >= CAT_EDGE_OTHER;
    case RegAnchor::WordStart: return !prevIsWord && nextIsWord;
    case RegAnchor::WordEnd: return prevIsWord && !nextIsWord;
    case RegAnchor::WordBound: return prevIsWord != nextIsWord;
    case RegAnchor::NotWordBound: return prevIsWord == nextIsWord;
    }
    return false;
}

// ---- program of the back-reference path -------------------------------------------

namespace {

struct Emitter {
    TempVec insns;  // RegInsn
    int numRegisters;
    int status;
};

// Returns the index of the new instruction. Past the limit it still appends, so the index stays
// valid for patching while status stops further nodes.
int Emit(Emitter *e, RegOp op, int arg1 = 0, int arg2 = 0)
{
    if (e->insns.count >= 4 * MOX_REG_MAX_STATES) {
        e->status = MOX_REG_ETOOBIG;
    }
    RegInsn *insn = TempPush<RegInsn>(&e->insns);
    *insn = {op, arg1, arg2};
    return e->insns.count - 1;
}

// Callers keep indices and fetch the pointer anew each time, because a later push may move the
// array.
RegInsn *InsnAt(Emitter *e, int index) { return TempAt<RegInsn>(&e->insns, index); }

void EmitNode(Emitter *e, const RegNode *node);

// Split to "take one more" and "stop", in the order of the quantifier.
int EmitChoice(Emitter *e, bool greedy)
{
    int split = Emit(e, RegOp::Split);
    // The preferred way goes in arg1, and -1 marks the exit that PatchExit fills in later. A
    // greedy split at 5 gets 6 and -1, a non-greedy one -1 and 6.
    InsnAt(e, split)->arg1 = greedy ? split + 1 : -1;
    InsnAt(e, split)->arg2 = greedy ? -1 : split + 1;
    return split;
}

void PatchExit(Emitter *e, int split, int target)
{
    RegInsn *insn = InsnAt(e, split);
    if (insn->arg1 == -1) insn->arg1 = target;
    if (insn->arg2 == -1) insn->arg2 = target;
}

void EmitRepeat(Emitter *e, const RegNode *node)
{
    // Mandatory copies carry no Mark and Check, so unlike the optional ones they may match the
    // empty string.
    for (int i = 0; i < node->min && e->status == MOX_REG_OKAY; i++) EmitNode(e, node->child);
    if (node->max < 0) {
        int reg = e->numRegisters++;
        // With the split at 10 and a one-instruction body, Mark is 11, the body 12, Check 13, Jump
        // 14, and the exit is patched to 15.
        int split = EmitChoice(e, node->greedy);
        Emit(e, RegOp::Mark, reg);
        EmitNode(e, node->child);
        Emit(e, RegOp::Check, reg);
        Emit(e, RegOp::Jump, split);
        PatchExit(e, split, e->insns.count);
        return;
    }
    int numOptional = node->max - node->min;
    int *splits = static_cast<int *>(Mox_Alloc(sizeof(int) * (numOptional + 1)));
    // Optional iterations, like the dissection, never match the empty string.
    int reg = e->numRegisters++;
    for (int i = 0; i < numOptional && e->status == MOX_REG_OKAY; i++) {
        splits[i] = EmitChoice(e, node->greedy);
        Emit(e, RegOp::Mark, reg);
        EmitNode(e, node->child);
        Emit(e, RegOp::Check, reg);
    }
    // Every split leaves to the same place behind the last copy: {0,2} with a one-instruction body
    // has splits at 0 and 4, both exiting to 8. After an error the array may be partly unfilled,
    // so it is not read.
    for (int i = 0; i < numOptional && e->status == MOX_REG_OKAY; i++) PatchExit(e, splits[i], e->insns.count);
    Mox_Free(splits);
}

void EmitNode(Emitter *e, const RegNode *node)
{
    if (e->status != MOX_REG_OKAY) return;
    switch (node->kind) {
    case RegNodeKind::Set: Emit(e, RegOp::Set, node->value); break;
    case RegNodeKind::Empty: break;
    case RegNodeKind::Anchor: Emit(e, RegOp::Anchor, node->value); break;
    case RegNodeKind::Look: Emit(e, RegOp::Look, node->value, node->negative); break;
    case RegNodeKind::Backref: Emit(e, RegOp::Backref, node->value); break;
    case RegNodeKind::Cap:
        // Group n uses slots 2n and 2n + 1, so group 1 saves to 2 and 3. Copies of a group made by
        // a repeat write the same slots.
        Emit(e, RegOp::Save, 2 * node->value);
        EmitNode(e, node->child);
        Emit(e, RegOp::Save, 2 * node->value + 1);
        break;
    case RegNodeKind::Cat:
        for (const RegNode *child = node->child; child != nullptr; child = child->next) EmitNode(e, child);
        break;
    // Each branch but the last is preceded by a Split and followed by a Jump to the end. For three
    // one-instruction branches the splits at 0 and 3 lead to 1 or 3 and to 4 or 6, and both jumps
    // go to 7.
    case RegNodeKind::Alt: {
        int *jumps = static_cast<int *>(Mox_Alloc(sizeof(int) * node->numChildren));
        int numJumps = 0;
        for (const RegNode *child = node->child; child != nullptr && e->status == MOX_REG_OKAY; child = child->next) {
            int split = -1;
            if (child->next != nullptr) split = Emit(e, RegOp::Split, 0, 0);
            if (split >= 0) InsnAt(e, split)->arg1 = split + 1;
            EmitNode(e, child);
            if (child->next != nullptr) {
                jumps[numJumps++] = Emit(e, RegOp::Jump);
                // The count now points just past the Jump, where the next branch begins.
                InsnAt(e, split)->arg2 = e->insns.count;
            }
        }
        for (int j = 0; j < numJumps && e->status == MOX_REG_OKAY; j++) InsnAt(e, jumps[j])->arg1 = e->insns.count;
        Mox_Free(jumps);
        break;
    }
    case RegNodeKind::Rep: EmitRepeat(e, node); break;
    }
}

}  // namespace

// Emits the program for the whole tree into a temporary vector and copies it to the arena only on
// success; on error the fields of guts set here keep their old values.
int MoxRegBuildProgram(RegGuts *guts)
{
    Emitter e = {};
    EmitNode(&e, guts->root);
    Emit(&e, RegOp::Match);
    if (e.status == MOX_REG_OKAY) {
        guts->program = MoxRegNew<RegInsn>(&guts->arena, e.insns.count);
        memcpy(guts->program, e.insns.items, sizeof(RegInsn) * e.insns.count);
        guts->programLength = e.insns.count;
        guts->numLoopRegisters = e.numRegisters;
    }
    Mox_Free(e.insns.items);
    return e.status;
}
