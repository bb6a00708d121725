// moxOptimize.cpp: the peephole pass over a finished CompileEnv.
//
// The pass never moves code: removed instructions become nops, and only an
// unreachable tail is cut off, so every offset in the command map, the
// exception ranges and the aux data stays valid. An address that control
// reaches other than by falling through (a target) is never merged into a
// pair. A jump table's targets are read from its aux data (a hash table of
// case text to distance, first in the record); code with aux data of
// another kind behind a jumpTable is left alone.
#include "moxCompile.h"

namespace {

// One flag per code byte and one for the end of the code.
struct TargetSet {
    unsigned char *isTarget;
    int codeLength;
};

}  // namespace

static int InstructionLength(const unsigned char *pc) { return moxInstructionTable[*pc].numBytes; }

static void MarkTarget(TargetSet *targets, int offset)
{
    if (offset >= 0 && offset <= targets->codeLength) {
        targets->isTarget[offset] = 1;
    }
}

static bool IsJumpOpcode(int opcode) { return opcode >= INST_jump1 && opcode <= INST_jumpFalse4; }

static int JumpOffset(const unsigned char *pc)
{
    bool isShort = *pc == INST_jump1 || *pc == INST_jumpTrue1 || *pc == INST_jumpFalse1;
    return isShort ? MoxReadInt1(pc + 1) : MoxReadInt4(pc + 1);
}

// The targets of the jump table at offset: a table of case text to
// distance from the instruction. False for a table of a kind not known here.
static bool MarkJumpTableTargets(CompileEnv *envPtr, TargetSet *targets, int offset)
{
    unsigned auxIndex = MoxReadUInt4(envPtr->codeBase + offset + 1);
    if (auxIndex >= static_cast<unsigned>(envPtr->auxCount)
            || strcmp(envPtr->auxData[auxIndex].type->name, "JumptableInfo") != 0) {
        return false;
    }
    auto *tablePtr = static_cast<Mox_HashTable *>(envPtr->auxData[auxIndex].clientData);
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(tablePtr, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        MarkTarget(targets, offset + static_cast<int>(reinterpret_cast<intptr_t>(Mox_GetHashValue(hPtr))));
    }
    return true;
}

// Fills the target set; false when the code holds something whose targets
// are not known here (then nothing may be changed).
static bool LocateTargetAddresses(CompileEnv *envPtr, TargetSet *targets)
{
    const unsigned char *base = envPtr->codeBase;
    int length = targets->codeLength;
    memset(targets->isTarget, 0, static_cast<size_t>(length) + 1);
    for (int i = 0; i < envPtr->commandCount; i++) {
        MarkTarget(targets, envPtr->cmdMap[i].codeFrom);
    }
    for (int offset = 0; offset < length; offset += InstructionLength(base + offset)) {
        const unsigned char *pc = base + offset;
        if (IsJumpOpcode(*pc)) {
            MarkTarget(targets, offset + JumpOffset(pc));
        } else if (*pc == INST_startCommand) {
            MarkTarget(targets, offset + MoxReadInt4(pc + 1));
        } else if (*pc == INST_beginCatch4) {
            unsigned range = MoxReadUInt4(pc + 1);
            if (range < static_cast<unsigned>(envPtr->rangeCount)) {
                MarkTarget(targets, envPtr->ranges[range].codeFrom);
            }
        } else if (*pc == INST_returnCodeBranch) {
            for (int slot = 1; slot <= 7; slot += 2) {
                MarkTarget(targets, offset + slot);
            }
        } else if (*pc == INST_jumpTable && !MarkJumpTableTargets(envPtr, targets, offset)) {
            return false;
        }
    }
    MarkTarget(targets, length);
    for (int i = 0; i < envPtr->rangeCount; i++) {
        const ExceptionRange &range = envPtr->ranges[i];
        MarkTarget(targets, range.codeFrom);
        MarkTarget(targets, range.codeFrom + range.codeLength);
        if (range.type == RANGE_CATCH) {
            MarkTarget(targets, range.catchTarget);
        } else {
            MarkTarget(targets, range.breakTarget);
            if (range.continueTarget != -1) {
                MarkTarget(targets, range.continueTarget);
            }
        }
    }
    return true;
}

static void Blank(unsigned char *from, unsigned char *to)
{
    memset(from, INST_nop, static_cast<size_t>(to - from));
}

// Instructions that leave 0 or 1 (or fail without leaving anything): a
// "not" after them cannot meet a non-boolean operand.
static bool ProducesBoolean(int opcode)
{
    switch (opcode) {
    case INST_eq: case INST_neq: case INST_lt: case INST_gt: case INST_le: case INST_ge:
    case INST_streq: case INST_strneq: case INST_not: case INST_lor: case INST_land:
    case INST_listIn: case INST_listNotIn: case INST_strmatch: case INST_regexp:
    case INST_existScalar: case INST_existArray: case INST_existArrayStk: case INST_existStk:
        return true;
    default:
        return false;
    }
}

// Instructions that read their operand as a number or boolean.
static bool ReadsNumerically(int opcode)
{
    return (opcode >= INST_incrScalar1 && opcode <= INST_incrStk) || (opcode >= INST_jumpTrue1 && opcode <= INST_not)
            || opcode == INST_tryCvtToNumeric || opcode == INST_expon;
}

static Mox_Obj *PushedLiteral(CompileEnv *envPtr, const unsigned char *pc)
{
    unsigned index = *pc == INST_push1 ? MoxReadUInt1(pc + 1) : MoxReadUInt4(pc + 1);
    return index < static_cast<unsigned>(envPtr->literalCount) ? envPtr->literals[index].value : nullptr;
}

// Whether a tryCvtToNumeric between prev (null: unknown) and next can go.
// It turns a NaN into an error of its own, which no reader of the value
// repeats; so it stays unless the value cannot be a NaN or the next
// instruction is the same conversion.
static bool ConversionIsRedundant(CompileEnv *envPtr, const unsigned char *prev, const unsigned char *next)
{
    if (*next == INST_tryCvtToNumeric) {
        return true;
    }
    if (!ReadsNumerically(*next) || prev == nullptr || (*prev != INST_push1 && *prev != INST_push4)) {
        return false;
    }
    Mox_Obj *literalObj = PushedLiteral(envPtr, prev);
    if (literalObj == nullptr) {
        return false;
    }
    void *numberPtr;
    int kind;
    return MoxGetNumberFromObj(nullptr, literalObj, &numberPtr, &kind) != MOX_OK || kind != MOX_NUMBER_NAN;
}

static void ConvertZeroEffectToNOP(CompileEnv *envPtr, TargetSet *targets)
{
    unsigned char *base = envPtr->codeBase;
    unsigned char *end = envPtr->codeNext;
    unsigned char *prev = nullptr;  // the instruction falling through into pc, if known
    for (unsigned char *pc = base; pc < end;) {
        int length = InstructionLength(pc);
        unsigned char *next = pc + length;
        while (next < end && *next == INST_nop && !targets->isTarget[next - base]) {
            next++;
        }
        bool pcIsTarget = targets->isTarget[pc - base] != 0;
        bool changed = false;
        if (next < end && !targets->isTarget[next - base]) {
            bool isPush = *pc == INST_push1 || *pc == INST_push4;
            if (isPush && *next == INST_pop) {
                Blank(pc, next + 1);
                changed = true;
            } else if (isPush && *next == INST_concat1 && next[1] == 2) {
                Mox_Obj *literalObj = PushedLiteral(envPtr, pc);
                int numBytes = 1;
                if (literalObj != nullptr) {
                    (void)Mox_GetStringFromObj(literalObj, &numBytes);
                }
                if (numBytes == 0) {
                    Blank(pc, next + 2);
                    changed = true;
                }
            } else if (*pc == INST_not && IsJumpOpcode(*next) && *next != INST_jump1 && *next != INST_jump4
                    && prev != nullptr && !pcIsTarget && ProducesBoolean(*prev)) {
                // Without the boolean producer in front, a non-boolean
                // operand would get the jump's message instead of "!"'s.
                static constexpr unsigned char opposite[] = {INST_jumpFalse1, INST_jumpFalse4, INST_jumpTrue1,
                    INST_jumpTrue4};
                *next = opposite[*next - INST_jumpTrue1];
                Blank(pc, next);
                changed = true;
            } else if (*pc == INST_tryCvtToNumeric && !pcIsTarget && ConversionIsRedundant(envPtr, prev, next)) {
                Blank(pc, next);
                changed = true;
            }
        }
        prev = (changed || *pc == INST_nop) ? nullptr : pc;
        pc += length;
    }
}

// Final offset of a jump at pc after following nops and unconditional
// jumps; a 1-byte jump keeps the last offset that fits its operand.
static void AdvanceJumps(CompileEnv *envPtr)
{
    unsigned char *base = envPtr->codeBase;
    int length = MoxCurrentOffset(envPtr);
    for (int offset = 0; offset < length; offset += InstructionLength(base + offset)) {
        unsigned char *pc = base + offset;
        if (!IsJumpOpcode(*pc)) {
            continue;
        }
        bool isShort = *pc == INST_jump1 || *pc == INST_jumpTrue1 || *pc == INST_jumpFalse1;
        int distance = JumpOffset(pc);
        int best = distance;
        for (int steps = 0; steps < length; steps++) {
            int target = offset + distance;
            if (target < 0 || target >= length) {
                break;
            }
            int op = base[target];
            int step;
            if (op == INST_nop) {
                step = 1;
            } else if (op == INST_jump1 || op == INST_jump4) {
                step = JumpOffset(base + target);
            } else {
                break;
            }
            if (step == 0) {
                break;
            }
            distance += step;
            if (!isShort || (distance >= -128 && distance <= 127)) {
                best = distance;
            }
        }
        if (isShort) {
            pc[1] = static_cast<unsigned char>(static_cast<signed char>(best));
        } else {
            MoxStoreInt4(pc + 1, static_cast<unsigned>(best));
        }
    }
}

static void TrimUnreachable(CompileEnv *envPtr, TargetSet *targets)
{
    unsigned char *base = envPtr->codeBase;
    unsigned char *end = envPtr->codeNext;
    for (unsigned char *pc = base; pc < end; pc += InstructionLength(pc)) {
        if (*pc != INST_done || pc + 1 == end) {
            continue;
        }
        unsigned char *stop = pc + 1;
        while (stop < end && !targets->isTarget[stop - base]) {
            stop++;
        }
        if (stop < end) {
            Blank(pc + 1, stop);
            continue;
        }
        envPtr->codeNext = pc + 1;
        int newLength = MoxCurrentOffset(envPtr);
        for (int i = 0; i < envPtr->commandCount; i++) {
            CmdLocEntry &entry = envPtr->cmdMap[i];
            if (entry.codeFrom + entry.codeLength > newLength) {
                entry.codeLength = newLength - entry.codeFrom;
            }
        }
        return;
    }
}

void MoxOptimizeBytecode(CompileEnv *envPtr)
{
    TargetSet targets;
    targets.codeLength = MoxCurrentOffset(envPtr);
    targets.isTarget = static_cast<unsigned char *>(Mox_Alloc(static_cast<size_t>(targets.codeLength) + 1));
    if (LocateTargetAddresses(envPtr, &targets)) {
        ConvertZeroEffectToNOP(envPtr, &targets);
        AdvanceJumps(envPtr);
        (void)LocateTargetAddresses(envPtr, &targets);
        TrimUnreachable(envPtr, &targets);
    }
    Mox_Free(targets.isTarget);
}
