// moxCompile.cpp: compilation of scripts, commands and words into bytecode.
//
// A CompileEnv is filled by one compilation and turned into one ByteCode.
// Every emission keeps stackDepth/peakStackDepth by the instruction table, so
// the engine can size its operand stack from peakStackDepth alone. Literals
// are in moxLiteral.cpp, the engine in moxExecute.cpp.
#include "moxCompile.h"

#include <cstring>

// Turns script text into ByteCode records and keeps them attached to the values they came from.
// MoxCompileObj reuses a record while its interpreter, epochs and namespace still match; otherwise
// MoxSetByteCodeFromAny fills a CompileEnv, MoxCompileScript walks the parsed commands, and
// MoxInitByteCodeObj packs the result into one block. CompileCommand tries a command's own compile
// procedure first and falls back to pushing the words and emitting an invocation. Positions are
// kept as offsets, because the code array can move while it grows. The finished record is read
// back by MoxGetSrcInfoForPc, which maps a pc to source text, and by the disassembler.
constexpr int OperandCount(OperandKind kind1, OperandKind kind2)
{
    return (kind1 != OPND_NONE ? 1 : 0) + (kind2 != OPND_NONE ? 1 : 0);
}

// Indexed directly by opcode, so the rows of the .def file must stand in opcode order. The null
// row at the end lies one past the last valid opcode and marks the end for code that walks the
// table by name.
const InstructionInfo moxInstructionTable[MOX_NUM_INSTRUCTIONS + 1] = {
#define MOX_INSN(name, bytes, effect, kind1, kind2) {#name, bytes, effect, OperandCount(kind1, kind2), {kind1, kind2}},
#include "moxInstructions.def"
    {nullptr, 0, 0, 0, {OPND_NONE, OPND_NONE}},
};

// Each row's length must be the opcode byte plus its operands.
#define MOX_INSN(name, bytes, effect, kind1, kind2) \
    static_assert((bytes) == 1 + MoxOperandBytes(kind1) + MoxOperandBytes(kind2), #name);
#include "moxInstructions.def"

const InstructionInfo *MoxGetInstructionTable() { return moxInstructionTable; }

// ---- the working record -----------------------------------------------------------------

void MoxInitCompileEnv(Mox_Interp *interp, CompileEnv *envPtr, const char *source, int numBytes,
        const CmdFrame *invoker, int word)
{
    // Clears what lies before staticCode and leaves the inline arrays alone. The counts, stack
    // depths and on-heap flags that are not set below depend on this, so such a field must be
    // declared before staticCode or be set by hand here.
    memset(static_cast<void *>(envPtr), 0, offsetof(CompileEnv, staticCode));
    envPtr->interp = interp;
    envPtr->source = source;
    envPtr->sourceLength = numBytes;
    // The pending procedure is taken over and cleared at once, so another compilation started
    // while this one runs does not compile into the same procedure's locals. A second pass has to
    // put compiledProc back first, as MoxSetByteCodeFromAny does.
    envPtr->procPtr = interp->compiledProc;
    interp->compiledProc = nullptr;
    MoxInitLiteralTable(&envPtr->localLiterals);
    envPtr->codeBase = envPtr->staticCode;
    envPtr->codeNext = envPtr->codeBase;
    envPtr->codeLimit = envPtr->codeBase + COMPILEENV_INIT_CODE_BYTES;
    envPtr->literals = envPtr->staticLiterals;
    envPtr->literalCapacity = COMPILEENV_INIT_NUM_OBJECTS;
    envPtr->ranges = envPtr->staticRanges;
    envPtr->rangeAux = envPtr->staticRangeAux;
    envPtr->rangeCapacity = COMPILEENV_INIT_EXCEPT_RANGES;
    envPtr->cmdMap = envPtr->staticCmdMap;
    envPtr->cmdMapCapacity = COMPILEENV_INIT_CMD_MAP_SIZE;
    envPtr->auxData = envPtr->staticAux;
    envPtr->auxCapacity = COMPILEENV_INIT_AUX_DATA_SIZE;
    // The fields after the static arrays are not covered by the memset.
    envPtr->lineMap = nullptr;
    envPtr->expandDepth = 0;
    envPtr->continuationNext = nullptr;
    envPtr->hasInvocation = false;
    envPtr->line = 1;
    if (invoker != nullptr && invoker->line != nullptr && word >= 0 && word < invoker->wordCount
            && invoker->line[word] > 0) {
        envPtr->line = invoker->line[word];
    }
    // State 1 means that a command beginning here needs no new startCommand, 0 that it does, and 2
    // that none is emitted during the whole compilation. At offset 0 there is no earlier
    // startCommand either, so the first command of the code gets none.
    envPtr->startCmdState = 1;
}

// Releases the heap arrays; literals and aux items too unless a ByteCode
// took them (interp is then null).
void MoxFreeCompileEnv(CompileEnv *envPtr)
{
    if (envPtr->interp != nullptr) {
        for (int i = 0; i < envPtr->literalCount; i++) {
            MoxReleaseLiteral(envPtr->interp, envPtr->literals[i].value);
        }
        for (int i = 0; i < envPtr->auxCount; i++) {
            if (envPtr->auxData[i].type->freeProc != nullptr) {
                envPtr->auxData[i].type->freeProc(envPtr->auxData[i].clientData);
            }
        }
    }
    // The fixup offsets never move into a ByteCode, so they are released whoever owns the literals
    // and aux items. After MoxFinalizeLoopExceptionRange both pointers are null.
    for (int i = 0; i < envPtr->rangeCount; i++) {
        Mox_Free(envPtr->rangeAux[i].breakOffsets);
        Mox_Free(envPtr->rangeAux[i].continueOffsets);
    }
    if (envPtr->localLiterals.buckets != envPtr->localLiterals.staticBuckets) {
        Mox_Free(envPtr->localLiterals.buckets);
    }
    if (envPtr->codeOnHeap) {
        Mox_Free(envPtr->codeBase);
    }
    if (envPtr->literalsOnHeap) {
        Mox_Free(envPtr->literals);
    }
    // ranges and rangeAux grow together in MoxCreateExceptRange, so one flag and one capacity
    // describe both arrays.
    if (envPtr->rangesOnHeap) {
        Mox_Free(envPtr->ranges);
        Mox_Free(envPtr->rangeAux);
    }
    if (envPtr->cmdMapOnHeap) {
        Mox_Free(envPtr->cmdMap);
    }
    if (envPtr->auxOnHeap) {
        Mox_Free(envPtr->auxData);
    }
}

// Doubles an array that starts in an inline buffer; returns the new base.
static void *GrowArray(void *base, bool *onHeapPtr, int count, int *capacityPtr, size_t itemSize)
{
    int newCapacity = 2 * *capacityPtr;
    size_t newBytes = itemSize * static_cast<size_t>(newCapacity);
    void *newBase;
    // An inline buffer cannot be handed to Mox_Realloc, so the first growth allocates and copies
    // the count items in use; later growths let realloc do the copying. The caller must store the
    // returned base, and pointers into the old array are stale from here on.
    if (*onHeapPtr) {
        newBase = Mox_Realloc(base, newBytes);
    } else {
        newBase = Mox_Alloc(newBytes);
        memcpy(newBase, base, itemSize * static_cast<size_t>(count));
        *onHeapPtr = true;
    }
    *capacityPtr = newCapacity;
    return newBase;
}

// Doubles the code array and rebuilds codeNext and codeLimit from the number of bytes in use.
// Because the base may change, a raw pointer into the code must be computed again after any
// emission; callers in this code keep offsets for that reason.
void MoxExpandCodeArray(CompileEnv *envPtr)
{
    int used = MoxCurrentOffset(envPtr);
    int capacity = static_cast<int>(envPtr->codeLimit - envPtr->codeBase);
    envPtr->codeBase = static_cast<unsigned char *>(GrowArray(envPtr->codeBase, &envPtr->codeOnHeap, used,
            &capacity, 1));
    envPtr->codeNext = envPtr->codeBase + used;
    envPtr->codeLimit = envPtr->codeBase + capacity;
}

// ---- emission ----------------------------------------------------------------------------

static void EmitByte(CompileEnv *envPtr, int byte)
{
    if (envPtr->codeNext >= envPtr->codeLimit) {
        MoxExpandCodeArray(envPtr);
    }
    *envPtr->codeNext++ = static_cast<unsigned char>(byte);
}

static void EmitWord(CompileEnv *envPtr, int value)
{
    // A loop rather than a single test, so that the capacity keeps doubling until four bytes fit,
    // however small the array is.
    while (envPtr->codeNext + 4 > envPtr->codeLimit) {
        MoxExpandCodeArray(envPtr);
    }
    MoxStoreInt4(envPtr->codeNext, static_cast<unsigned>(value));
    envPtr->codeNext += 4;
}

static void EmitOpcode(CompileEnv *envPtr, int opcode, int operand1)
{
    // Any ordinary opcode drops the state to 0, so the next command compiled by its own procedure
    // starts with a startCommand. Straight after a startCommand the state is 1, which stops
    // CompileCmdCompileProc from emitting a second one at the same spot. State 2 survives ordinary
    // opcodes and so lasts through the compact pass.
    if (opcode != INST_startCommand && envPtr->startCmdState != 2) {
        envPtr->startCmdState = 0;
    } else if (opcode == INST_startCommand) {
        envPtr->startCmdState = 1;
    }
    // One of these opcodes anywhere in the code makes MoxSetByteCodeFromAny keep the startCommand
    // instructions instead of compiling a second time without them. A new opcode that can run
    // other commands belongs in this list.
    switch (opcode) {
    case INST_invokeStk1:
    case INST_invokeStk4:
    case INST_evalStk:
    case INST_exprStk:
    case INST_invokeExpanded:
    case INST_invokeReplace:
    case INST_upvar:
    case INST_nsupvar:
    case INST_variable:
    case INST_yield:
        envPtr->hasInvocation = true;
        break;
    default:
        break;
    }
    // A variable effect means that operand1 values are taken and one is left. With operand1 = 4
    // the depth changes by 1 - 4 = -3. Other opcodes use the fixed number from the table and
    // ignore operand1 here.
    int effect = moxInstructionTable[opcode].stackEffect;
    MoxAdjustStackDepth(envPtr, effect == MOX_VAR_EFFECT ? 1 - operand1 : effect);
    EmitByte(envPtr, opcode);
}

void MoxEmitInst(CompileEnv *envPtr, int opcode) { EmitOpcode(envPtr, opcode, 0); }

void MoxEmitInst1(CompileEnv *envPtr, int opcode, int operand)
{
    EmitOpcode(envPtr, opcode, operand);
    EmitByte(envPtr, operand);
}

void MoxEmitInst4(CompileEnv *envPtr, int opcode, int operand)
{
    EmitOpcode(envPtr, opcode, operand);
    EmitWord(envPtr, operand);
}

// In the two-operand forms just operand1 can drive a variable stack effect; operand2 is encoded
// and otherwise ignored. An opcode whose popped count is its second operand would need its depth
// adjusted by the caller.
void MoxEmitInst14(CompileEnv *envPtr, int opcode, int operand1, int operand2)
{
    EmitOpcode(envPtr, opcode, operand1);
    EmitByte(envPtr, operand1);
    EmitWord(envPtr, operand2);
}

void MoxEmitInst41(CompileEnv *envPtr, int opcode, int operand1, int operand2)
{
    EmitOpcode(envPtr, opcode, operand1);
    EmitWord(envPtr, operand1);
    EmitByte(envPtr, operand2);
}

void MoxEmitInst44(CompileEnv *envPtr, int opcode, int operand1, int operand2)
{
    EmitOpcode(envPtr, opcode, operand1);
    EmitWord(envPtr, operand1);
    EmitWord(envPtr, operand2);
}

void MoxEmitPush(CompileEnv *envPtr, int literalIndex)
{
    // Index 255 still fits the single unsigned byte of push1; 256 is the first that needs push4.
    if (literalIndex <= 255) {
        MoxEmitInst1(envPtr, INST_push1, literalIndex);
    } else {
        MoxEmitInst4(envPtr, INST_push4, literalIndex);
    }
}

// One or four byte form by the operand's size.
static void EmitSized(CompileEnv *envPtr, int opcode1, int opcode4, int operand)
{
    // The lower bound matters: a negative operand such as -1 would be stored as 255 in the
    // one-byte form, so it goes to the four-byte form.
    if (operand >= 0 && operand <= 255) {
        MoxEmitInst1(envPtr, opcode1, operand);
    } else {
        MoxEmitInst4(envPtr, opcode4, operand);
    }
}

// Joins the count values on top of the stack, 255 at a time.
static void EmitConcat(CompileEnv *envPtr, int count)
{
    // Joining 255 values leaves one, so the count falls by 254 each round. For 600 values: 600,
    // 346, 92, then a last concat1 of 92 leaves a single value. The topmost values are joined
    // first, which keeps the text in order. A count of 0 or 1 emits nothing.
    while (count > 255) {
        MoxEmitInst1(envPtr, INST_concat1, 255);
        count -= 254;
    }
    if (count > 1) {
        MoxEmitInst1(envPtr, INST_concat1, count);
    }
}

// ---- the command map ------------------------------------------------------------------------

static void EnterCmdStartData(CompileEnv *envPtr, int cmdIndex, int srcOffset, int codeOffset)
{
    // The index must already have been taken from commandCount. CompileCommand raises the count
    // first and then enters the start.
    if (cmdIndex < 0 || cmdIndex >= envPtr->commandCount) {
        Mox_Panic("EnterCmdStartData: bad command index %d", cmdIndex);
    }
    // The entries below cmdIndex are the live ones, so cmdIndex serves as the number to copy. One
    // doubling is enough because CompileCommand enters an index as soon as it has taken it.
    if (cmdIndex >= envPtr->cmdMapCapacity) {
        envPtr->cmdMap = static_cast<CmdLocEntry *>(GrowArray(envPtr->cmdMap, &envPtr->cmdMapOnHeap, cmdIndex,
                &envPtr->cmdMapCapacity, sizeof(CmdLocEntry)));
    }
    // Starts must not decrease: the map is stored as non-negative deltas, and MoxGetSrcInfoForPc
    // stops at the first command that starts beyond the pc. Equal starts are allowed, as a nested
    // command may begin at the same offset as the one around it.
    if (cmdIndex > 0 && codeOffset < envPtr->cmdMap[cmdIndex - 1].codeFrom) {
        Mox_Panic("EnterCmdStartData: cmd map not sorted by code offset");
    }
    // Both lengths stay -1 until EnterCmdExtentData fills them in after the command's code is
    // complete. A command left open makes GetCmdLocEncodingSize panic.
    envPtr->cmdMap[cmdIndex] = {codeOffset, -1, srcOffset, -1};
}

static void EnterCmdExtentData(CompileEnv *envPtr, int cmdIndex, int numSrcBytes, int numCodeBytes)
{
    if (cmdIndex < 0 || cmdIndex >= envPtr->commandCount) {
        Mox_Panic("EnterCmdExtentData: bad command index %d", cmdIndex);
    }
    envPtr->cmdMap[cmdIndex].srcLength = numSrcBytes;
    envPtr->cmdMap[cmdIndex].codeLength = numCodeBytes;
}

// ---- words -----------------------------------------------------------------------------------

bool MoxWordKnownAtCompileTime(Mox_Token *tokenPtr, Mox_Obj *valueObj)
{
    // The text of a simple word is the one token that follows it. A word marked for expansion is
    // neither of the two kinds accepted here, so it counts as unknown even when its text is
    // constant.
    if (tokenPtr->kind == MOX_TOKEN_SIMPLE_WORD) {
        if (valueObj != nullptr) {
            Mox_AppendToObj(valueObj, tokenPtr[1].start, tokenPtr[1].length);
        }
        return true;
    }
    if (tokenPtr->kind != MOX_TOKEN_WORD) {
        return false;
    }
    // All parts are checked before anything is appended, so valueObj is untouched when the answer
    // is false. A command or variable part makes the value depend on run time.
    for (int i = 1; i <= tokenPtr->componentCount; i++) {
        if (tokenPtr[i].kind != MOX_TOKEN_TEXT && tokenPtr[i].kind != MOX_TOKEN_BACKSLASH) {
            return false;
        }
    }
    if (valueObj != nullptr) {
        for (int i = 1; i <= tokenPtr->componentCount; i++) {
            if (tokenPtr[i].kind == MOX_TOKEN_TEXT) {
                Mox_AppendToObj(valueObj, tokenPtr[i].start, tokenPtr[i].length);
            } else {
                char utfBytes[MOX_UTF_MAX];
                int numBytes = MoxParseBackslash(tokenPtr[i].start, tokenPtr[i].length, nullptr, utfBytes);
                Mox_AppendToObj(valueObj, utfBytes, numBytes);
            }
        }
    }
    return true;
}

// Pushes the literal accumulated in buffer, if any; returns 1 if it did.
static int FlushLiteral(CompileEnv *envPtr, Mox_DString *bufferPtr)
{
    // The returned 0 or 1 is added to the caller's count of pieces, so an empty buffer pushes
    // nothing and is not counted for the concatenation.
    if (Mox_DStringLength(bufferPtr) == 0) {
        return 0;
    }
    MoxPushLiteral(envPtr, Mox_DStringValue(bufferPtr), Mox_DStringLength(bufferPtr));
    Mox_DStringSetLength(bufferPtr, 0);
    return 1;
}

// Leaves exactly one value for a run of tokens. Neighbouring text and backslash sequences are
// gathered into one literal, which is flushed when a command or variable comes along, and the
// pieces are joined at the end. For a.$x that gives the literal "a.", a load of x, and a concat of
// 2.
void MoxCompileTokens(Mox_Interp *interp, Mox_Token *tokenPtr, int count, CompileEnv *envPtr)
{
    Mox_DString text;
    Mox_DStringInit(&text);
    int numPieces = 0;
    int codeStartOffset = MoxCurrentOffset(envPtr);
    for (int i = 0; i < count; i++) {
        Mox_Token *partPtr = &tokenPtr[i];
        switch (partPtr->kind) {
        case MOX_TOKEN_TEXT:
            Mox_DStringAppend(&text, partPtr->start, partPtr->length);
            break;
        case MOX_TOKEN_BACKSLASH: {
            char utfBytes[MOX_UTF_MAX];
            int numBytes = MoxParseBackslash(partPtr->start, partPtr->length, nullptr, utfBytes);
            Mox_DStringAppend(&text, utfBytes, numBytes);
            break;
        }
        case MOX_TOKEN_COMMAND:
            numPieces += FlushLiteral(envPtr, &text);
            // The brackets are not part of the nested script: for "[foo bar]", nine bytes long,
            // the seven bytes from offset 1 are compiled. The text lies inside the same source, as
            // MoxCompileScript requires.
            MoxCompileScript(interp, partPtr->start + 1, partPtr->length - 2, envPtr);
            numPieces++;
            break;
        case MOX_TOKEN_VARIABLE:
            numPieces += FlushLiteral(envPtr, &text);
            MoxCompileVarSubst(interp, partPtr, envPtr);
            numPieces++;
            // The variable's component tokens have been consumed by MoxCompileVarSubst. Skipping
            // them here, with the loop's own step passing the variable token itself, keeps its
            // name from being taken for literal text.
            i += partPtr->componentCount;
            break;
        default:
            Mox_Panic("MoxCompileTokens: unexpected token type %d", partPtr->kind);
        }
    }
    numPieces += FlushLiteral(envPtr, &text);
    Mox_DStringFree(&text);
    EmitConcat(envPtr, numPieces);
    // No code at all means that there were no pieces, as with an empty quoted word. An empty
    // literal is pushed so that the one-value rule still holds.
    if (MoxCurrentOffset(envPtr) == codeStartOffset) {
        MoxPushLiteral(envPtr, "", 0);
    }
}

// Index of the non-temporary compiled local of that name in procPtr; with
// create, a new local is appended when there is none (a null name always
// makes a new nameless temporary). -1 when absent and not created.
static int FindOrAddProcLocal(Proc *procPtr, const char *name, int numBytes, int create)
{
    int index = 0;
    if (name != nullptr) {
        for (CompiledLocal *localPtr = procPtr->firstLocal; localPtr != nullptr; localPtr = localPtr->next, index++) {
            // Temporaries are passed over, so a temporary cannot be found by name, yet it still
            // occupies a place in the list and a frame slot.
            if (!(localPtr->flags & VAR_TEMPORARY) && localPtr->nameLength == numBytes
                    && memcmp(localPtr->name, name, static_cast<size_t>(numBytes)) == 0) {
                return localPtr->frameIndex;
            }
        }
    }
    if (!create) {
        return -1;
    }
    if (name == nullptr) {
        numBytes = 0;
    }
    // The name is stored at the tail of the record, hence the size up to the name field plus the
    // bytes and a terminating zero. The null-name case set numBytes to 0 above, so a temporary
    // gets just the terminator.
    auto *localPtr = static_cast<CompiledLocal *>(
            Mox_Alloc(offsetof(CompiledLocal, name) + static_cast<size_t>(numBytes) + 1));
    localPtr->next = nullptr;
    localPtr->nameLength = numBytes;
    localPtr->frameIndex = procPtr->localCount;
    localPtr->flags = name == nullptr ? VAR_TEMPORARY : 0;
    localPtr->defaultValue = nullptr;
    localPtr->resolveInfo = nullptr;
    if (numBytes > 0) {
        memcpy(localPtr->name, name, static_cast<size_t>(numBytes));
    }
    localPtr->name[numBytes] = '\0';
    if (procPtr->lastLocal == nullptr) {
        procPtr->firstLocal = localPtr;
    } else {
        procPtr->lastLocal->next = localPtr;
    }
    procPtr->lastLocal = localPtr;
    // The count before the increment equals the frameIndex given above. Slots are numbered without
    // gaps in list order, so a local must be appended at the end and never removed in the middle.
    return procPtr->localCount++;
}

// Index of the compiled local of that name in the body being compiled, or
// in the running frame's name cache outside procedure bodies; -1 if none.
int MoxFindCompiledLocal(const char *name, int numBytes, int create, CompileEnv *envPtr)
{
    // Inside a procedure body the list may grow, as create is passed on. Outside one, the running
    // frame's names are fixed, so create has no effect there and a missing or null name gives -1.
    if (envPtr->procPtr != nullptr) {
        return FindOrAddProcLocal(static_cast<Proc *>(envPtr->procPtr), name, numBytes, create);
    }
    CallFrame *framePtr = envPtr->interp->varFrame;
    LocalCache *cachePtr = framePtr != nullptr ? framePtr->localCache : nullptr;
    if (cachePtr == nullptr || name == nullptr) {
        return -1;
    }
    // Entries without a name are unnamed slots and cannot match. The index found is valid just for
    // this cache, which is why MoxCompileObj compares localNames with the frame's cache before it
    // reuses such code.
    for (int i = 0; i < cachePtr->count; i++) {
        Mox_Obj *nameObj = cachePtr->names[i];
        if (nameObj == nullptr) {
            continue;
        }
        int length;
        const char *text = Mox_GetStringFromObj(nameObj, &length);
        if (length == numBytes && memcmp(text, name, static_cast<size_t>(numBytes)) == 0) {
            return i;
        }
    }
    return -1;
}

// Looks for two adjacent colons anywhere in the name. A single colon does not count, so "a:b" can
// still be a compiled local while "a::b" is looked up by name at run time.
static bool ContainsNamespaceSeparator(const char *name, int numBytes)
{
    for (int i = 0; i + 1 < numBytes; i++) {
        if (name[i] == ':' && name[i + 1] == ':') {
            return true;
        }
    }
    return false;
}

// Emits the load of one variable and leaves its value. The first component is the name; more than
// one component means an array element whose index tokens follow the name. For $a(x$i) the index
// is compiled from the tokens after "a" and ends up as one value on the stack.
void MoxCompileVarSubst(Mox_Interp *interp, Mox_Token *tokenPtr, CompileEnv *envPtr)
{
    const char *name = tokenPtr[1].start;
    int nameBytes = tokenPtr[1].length;
    bool isArray = tokenPtr->componentCount > 1;
    int localIndex = -1;
    if (!ContainsNamespaceSeparator(name, nameBytes)) {
        // A scalar token can carry a name that looks like an element, such as a(1). It is looked
        // up without create, so no local is added under that literal name, and when none is found
        // the load goes by name through loadStk.
        bool isElementWord = !isArray && nameBytes > 0 && name[nameBytes - 1] == ')'
                && memchr(name, '(', static_cast<size_t>(nameBytes)) != nullptr;
        localIndex = MoxFindCompiledLocal(name, nameBytes, !isElementWord, envPtr);
    }
    // Without a slot the name is needed on the stack, and it has to be pushed before the index so
    // that loadArrayStk finds the name below the index.
    if (localIndex < 0) {
        MoxPushLiteral(envPtr, name, nameBytes);
    }
    if (isArray) {
        MoxCompileTokens(interp, tokenPtr + 2, tokenPtr->componentCount - 1, envPtr);
    }
    if (localIndex >= 0) {
        if (isArray) {
            EmitSized(envPtr, INST_loadArray1, INST_loadArray4, localIndex);
        } else {
            EmitSized(envPtr, INST_loadScalar1, INST_loadScalar4, localIndex);
        }
    } else {
        MoxEmitInst(envPtr, isArray ? INST_loadArrayStk : INST_loadStk);
    }
}

void MoxCompileCmdWord(Mox_Interp *interp, Mox_Token *tokenPtr, int count, CompileEnv *envPtr)
{
    // A body that is one piece of plain text is compiled in place. Anything with substitutions is
    // known only at run time, so its value is built first and handed to evalStk. Either way one
    // result is left on the stack.
    if (count == 1 && tokenPtr->kind == MOX_TOKEN_TEXT) {
        MoxCompileScript(interp, tokenPtr->start, tokenPtr->length, envPtr);
        return;
    }
    MoxCompileTokens(interp, tokenPtr, count, envPtr);
    MoxEmitInst(envPtr, INST_evalStk);
}

// Pushes one word of a command.
static void CompileWord(Mox_Interp *interp, Mox_Token *wordPtr, CompileEnv *envPtr)
{
    if (wordPtr->kind == MOX_TOKEN_SIMPLE_WORD) {
        MoxPushLiteral(envPtr, wordPtr[1].start, wordPtr[1].length);
        return;
    }
    // The tokens after the word token are its parts. A word marked for expansion is compiled the
    // same way and yields one value; CompileExpandedInvocation then adds the instruction that
    // splits it.
    MoxCompileTokens(interp, wordPtr + 1, wordPtr->componentCount, envPtr);
}

static void PushCommandName(Mox_Interp *interp, Mox_Obj *cmdObj, CompileEnv *envPtr)
{
    int numBytes;
    const char *name = Mox_GetStringFromObj(cmdObj, &numBytes);
    int index = MoxRegisterLiteral(envPtr, name, numBytes, LIT_COMMAND_NAME);
    Mox_Obj *literalObj = MoxFetchLiteral(envPtr, static_cast<unsigned>(index));
    // The command is resolved at compile time and stored in the literal's internal form. A literal
    // that already has the command-name type is left as it is, and an unknown command is simply
    // pushed by name, to be looked up when the code runs.
    Mox_Command cmd = Mox_FindCommand(interp, name, nullptr, 0);
    if (cmd != nullptr && literalObj->type != &moxCmdNameType) {
        MoxSetCmdNameObj(interp, literalObj, MoxCommandOf(cmd));
    }
    MoxEmitPush(envPtr, index);
}

// Pushes the words in order and invokes them. cmdObj, when not null, stands for the first word,
// whose tokens are then skipped. Each word takes its own token plus componentCount more, which is
// the step of the loop. numWords includes the command word, so 3 words mean three pushes and one
// result.
void MoxCompileInvocation(Mox_Interp *interp, Mox_Token *tokenPtr, Mox_Obj *cmdObj, int numWords,
        CompileEnv *envPtr)
{
    Mox_Token *wordPtr = tokenPtr;
    for (int i = 0; i < numWords; i++, wordPtr += wordPtr->componentCount + 1) {
        if (i == 0 && cmdObj != nullptr) {
            PushCommandName(interp, cmdObj, envPtr);
            continue;
        }
        CompileWord(interp, wordPtr, envPtr);
    }
    EmitSized(envPtr, INST_invokeStk1, INST_invokeStk4, numWords);
}

static void StartExpanding(CompileEnv *envPtr)
{
    MoxEmitInst(envPtr, INST_expandStart);
    // Records the stack depth at which this expansion begins for ranges that are still open
    // (length -1) and were created at the current expansion level. The loop must run before
    // expandDepth is raised, because ranges created inside the expansion carry the higher level.
    for (int i = 0; i < envPtr->rangeCount; i++) {
        ExceptionRange *rangePtr = &envPtr->ranges[i];
        ExceptionRangeAux *auxPtr = &envPtr->rangeAux[i];
        if (rangePtr->codeLength == -1 && auxPtr->expandLevel == envPtr->expandDepth) {
            auxPtr->expandStackDepth = envPtr->stackDepth;
        }
    }
    envPtr->expandDepth++;
}

static void CompileExpandedInvocation(Mox_Interp *interp, Mox_Token *tokenPtr, Mox_Obj *cmdObj, int numWords,
        CompileEnv *envPtr)
{
    int savedDepth = envPtr->stackDepth;
    StartExpanding(envPtr);
    Mox_Token *wordPtr = tokenPtr;
    for (int i = 0; i < numWords; i++, wordPtr += wordPtr->componentCount + 1) {
        if (i == 0 && cmdObj != nullptr) {
            PushCommandName(interp, cmdObj, envPtr);
            continue;
        }
        CompileWord(interp, wordPtr, envPtr);
        if (wordPtr->kind == MOX_TOKEN_EXPAND_WORD) {
            // The operand is the depth tracked after this word was pushed. It is read as an
            // argument before the instruction itself adjusts the depth.
            MoxEmitInst4(envPtr, INST_expandStkTop, envPtr->stackDepth);
        }
    }
    MoxEmitInst(envPtr, INST_invokeExpanded);
    envPtr->expandDepth--;
    // How many words the expansion yields is known only at run time, so the tracked depth is set
    // to the known outcome, one result above savedDepth. With savedDepth 2 and a tracked depth of
    // 5 the adjustment is 3 - 5 = -2.
    MoxAdjustStackDepth(envPtr, savedDepth + 1 - envPtr->stackDepth);
}

// Turns the error now in the interpreter's result into code that raises it when execution gets
// there: the message, the return options, then a syntax instruction. Commands before the bad one
// therefore still run. Compilation itself goes on as a success.
void MoxCompileSyntaxError(Mox_Interp *interp, CompileEnv *envPtr)
{
    Mox_Obj *msgObj = Mox_GetObjResult(interp);
    int numBytes;
    const char *message = Mox_GetStringFromObj(msgObj, &numBytes);
    MoxErrorStackResetIf(interp, message, numBytes);
    MoxPushLiteral(envPtr, message, numBytes);
    Mox_Obj *optionsObj = MoxNoErrorStack(interp, Mox_GetReturnOptions(interp, MOX_ERROR));
    // The reference keeps the options object alive while its string is being copied into a
    // literal; it is dropped straight afterwards.
    Mox_IncrRefCount(optionsObj);
    const char *optionsText = Mox_GetStringFromObj(optionsObj, &numBytes);
    MoxPushLiteral(envPtr, optionsText, numBytes);
    Mox_DecrRefCount(optionsObj);
    MoxEmitInst44(envPtr, INST_syntax, MOX_ERROR, 0);
    // The error now lives in the bytecode. Leaving it in the interpreter would make a compilation
    // that succeeded look like a failed one.
    Mox_ResetResult(interp);
}

// ---- commands and scripts ---------------------------------------------------------------------

// Calls the command's compile procedure; on failure everything it emitted
// is discarded.
static int AttemptCompileProc(Mox_Interp *interp, Mox_Parse *parsePtr, Command *cmdPtr, CompileEnv *envPtr)
{
    if (cmdPtr->compileProc == nullptr) {
        return MOX_ERROR;
    }
    // What the attempt may change is saved as counts and offsets, not pointers, because the arrays
    // can be reallocated while the compile procedure runs.
    int savedDepth = envPtr->stackDepth;
    int savedOffset = MoxCurrentOffset(envPtr);
    int savedRanges = envPtr->rangeCount;
    int savedAux = envPtr->auxCount;
    int code = cmdPtr->compileProc(interp, parsePtr, cmdPtr, envPtr);
    if (code != MOX_OK) {
        // Aux items made by the failed attempt are freed by their own type before the count is cut
        // back. Once auxCount is reduced nothing else refers to them. Literals registered during
        // the attempt are not withdrawn.
        for (int i = savedAux; i < envPtr->auxCount; i++) {
            if (envPtr->auxData[i].type->freeProc != nullptr) {
                envPtr->auxData[i].type->freeProc(envPtr->auxData[i].clientData);
            }
        }
        envPtr->auxCount = savedAux;
        envPtr->stackDepth = savedDepth;
        envPtr->codeNext = envPtr->codeBase + savedOffset;
        // The break and continue offsets of dropped ranges are separate heap blocks, and
        // MoxFreeCompileEnv visits just the ranges below rangeCount, so they have to be freed
        // here.
        for (int i = savedRanges; i < envPtr->rangeCount; i++) {
            Mox_Free(envPtr->rangeAux[i].breakOffsets);
            Mox_Free(envPtr->rangeAux[i].continueOffsets);
        }
        envPtr->rangeCount = savedRanges;
    }
    return code;
}

// Lets a compile procedure be tried on a command from its word number depth onwards, as if that
// word were the command name. With 5 words and depth 3, two words are skipped and wordCount
// becomes 3; depth 1 changes nothing.
int MoxAttemptCompileProc(Mox_Interp *interp, Mox_Parse *parsePtr, int depth, Command *cmdPtr, CompileEnv *envPtr)
{
    Mox_Token *savedTokens = parsePtr->tokens;
    int savedWordCount = parsePtr->wordCount;
    for (int i = 1; i < depth; i++) {
        parsePtr->tokens += parsePtr->tokens->componentCount + 1;
    }
    parsePtr->wordCount -= depth - 1;
    int code = AttemptCompileProc(interp, parsePtr, cmdPtr, envPtr);
    // The caller still owns the parse and will free it, so the original token pointer and word
    // count must be back in place whether the attempt succeeded or not.
    parsePtr->tokens = savedTokens;
    parsePtr->wordCount = savedWordCount;
    return code;
}

// Tries the compile procedure with its startCommand bookkeeping; returns
// MOX_OK if the command was compiled by it.
static int CompileCmdCompileProc(Mox_Interp *interp, Mox_Parse *parsePtr, Command *cmdPtr, CompileEnv *envPtr,
        int cmdIndex)
{
    int startOffset = -1;
    int countOffset = -1;               // an offset: the compile procedure may move the code
    if (envPtr->startCmdState == 0) {
        // Both operands are unknown until the command has been compiled, so zeros are emitted and
        // patched on success. The offset is taken before the emission so that it names the
        // startCommand itself.
        startOffset = MoxCurrentOffset(envPtr);
        MoxEmitInst44(envPtr, INST_startCommand, 0, 0);
    } else if (envPtr->startCmdState == 1 && MoxCurrentOffset(envPtr) > 0) {
        countOffset = MoxCurrentOffset(envPtr) - 4;
    }
    int code = AttemptCompileProc(interp, parsePtr, cmdPtr, envPtr);
    if (code == MOX_OK) {
        if (startOffset >= 0) {
            unsigned char *startPc = envPtr->codeBase + startOffset;
            // The distance runs from the startCommand's own first byte to the end of the command's
            // code. The address is computed only now, since the code array may have moved during
            // the compile procedure.
            MoxStoreInt4(startPc + 1, static_cast<unsigned>(MoxCurrentOffset(envPtr) - startOffset));
            MoxStoreInt4(startPc + 5, 1);
        } else if (countOffset >= 0) {
            unsigned char *countOperand = envPtr->codeBase + countOffset;
            MoxStoreInt4(countOperand, MoxReadUInt4(countOperand) + 1);
        }
        return MOX_OK;
    }
    if (startOffset >= 0) {
        // The failed attempt was already rewound to just after the startCommand; this removes the
        // startCommand too. The state is set back to what it means at that place: 1 at the very
        // start of the code, otherwise 0.
        envPtr->codeNext = envPtr->codeBase + startOffset;
        envPtr->startCmdState = startOffset == 0 ? 1 : 0;
    }
    // Commands nested in the failed attempt have map entries above cmdIndex. Cutting the count
    // back lets the fallback invocation enter its nested commands in those places.
    envPtr->commandCount = cmdIndex + 1;
    return code;
}

// Compiles one parsed command: opens its map entry, emits inline code or an invocation, drops the
// result with a pop, and closes the entry. The index is taken before the words are compiled, so an
// enclosing command comes before its nested ones in the map.
static void CompileCommand(Mox_Interp *interp, Mox_Parse *parsePtr, CompileEnv *envPtr, const char *script)
{
    int cmdIndex = envPtr->commandCount++;
    int startOffset = MoxCurrentOffset(envPtr);
    EnterCmdStartData(envPtr, cmdIndex, static_cast<int>(parsePtr->commandBegin - envPtr->source), startOffset);
    (void)script;

    bool hasExpansion = false;
    Mox_Token *wordPtr = parsePtr->tokens;
    for (int i = 0; i < parsePtr->wordCount; i++, wordPtr += wordPtr->componentCount + 1) {
        if (wordPtr->kind == MOX_TOKEN_EXPAND_WORD) {
            hasExpansion = true;
        }
    }
    Mox_Obj *cmdObj = nullptr;
    // The first call just tests the word, so no object is created for a command name that depends
    // on run time. Such a command has a null cmdObj and is always invoked dynamically.
    if (MoxWordKnownAtCompileTime(parsePtr->tokens, nullptr)) {
        cmdObj = Mox_NewObj();
        Mox_IncrRefCount(cmdObj);
        (void)MoxWordKnownAtCompileTime(parsePtr->tokens, cmdObj);
    }
    bool isCompiled = false;
    if (cmdObj != nullptr && !(interp->flags & DONT_COMPILE_CMDS_INLINE)) {
        Command *cmdPtr = MoxCommandOf(Mox_FindCommand(interp, Mox_GetString(cmdObj), nullptr, 0));
        // The command's own compile procedure is used only when neither its namespace suppresses
        // compilation nor execution traces are set on it, and when it can cope with expanded words
        // if there are some. In the other cases a real invocation is emitted.
        if (cmdPtr != nullptr && cmdPtr->compileProc != nullptr
                && !(cmdPtr->namespacePtr->flags & NS_SUPPRESS_COMPILATION)
                && !(cmdPtr->flags & CMD_HAS_EXEC_TRACES)
                && (!hasExpansion || (cmdPtr->flags & CMD_COMPILES_EXPANDED))) {
            isCompiled = CompileCmdCompileProc(interp, parsePtr, cmdPtr, envPtr, cmdIndex) == MOX_OK;
        }
    }
    if (!isCompiled) {
        if (hasExpansion) {
            CompileExpandedInvocation(interp, parsePtr->tokens, cmdObj, parsePtr->wordCount, envPtr);
        } else {
            MoxCompileInvocation(interp, parsePtr->tokens, cmdObj, parsePtr->wordCount, envPtr);
        }
    }
    if (cmdObj != nullptr) {
        Mox_DecrRefCount(cmdObj);
    }
    // Each command drops its result. MoxCompileScript takes the last of these pops away again, so
    // the script's value remains.
    MoxEmitInst(envPtr, INST_pop);
    int srcBytes = parsePtr->commandLength;
    // When the terminator lies inside the reported command length, the source extent ends before
    // it. For a command of 8 bytes whose last byte is the newline terminator, 7 bytes are
    // recorded.
    if (parsePtr->terminator != nullptr && parsePtr->terminator < parsePtr->commandBegin + srcBytes) {
        srcBytes = static_cast<int>(parsePtr->terminator - parsePtr->commandBegin);
    }
    EnterCmdExtentData(envPtr, cmdIndex, srcBytes, MoxCurrentOffset(envPtr) - startOffset);
}

// Logs the text of the command the parser rejected, as direct evaluation does.
// The parse error is logged as if it happened at run time, in a fresh error
// state: the commands before it reset the error state when they run.
static void LogSyntaxErrorCommand(Mox_Interp *interp, const Mox_Parse *parsePtr, const char *p, const char *end)
{
    Mox_Obj *msgObj = Mox_GetObjResult(interp);
    Mox_Obj *errorCodeObj = interp->errorCode;
    // Resetting the result may drop the interpreter's references to the message and the error
    // code, so both are held across the reset and then put back.
    Mox_IncrRefCount(msgObj);
    if (errorCodeObj != nullptr) {
        Mox_IncrRefCount(errorCodeObj);
    }
    Mox_ResetResult(interp);
    Mox_SetObjResult(interp, msgObj);
    Mox_DecrRefCount(msgObj);
    if (errorCodeObj != nullptr) {
        Mox_SetObjErrorCode(interp, errorCodeObj);
        Mox_DecrRefCount(errorCodeObj);
    }
    // After a failed parse the command start or the terminator may be missing; the start of the
    // script and its end stand in for them. The range is then clamped so that the logged length is
    // neither past the end nor negative.
    const char *commandBegin = parsePtr->commandBegin != nullptr ? parsePtr->commandBegin : p;
    const char *last = parsePtr->terminator != nullptr ? parsePtr->terminator + 1 : end;
    if (last > end) {
        last = end;
    }
    if (last < commandBegin) {
        last = commandBegin;
    }
    (void)MoxLogCommandInfo(interp, p, commandBegin, static_cast<int>(last - commandBegin), nullptr, nullptr);
    // The error will be raised again when the syntax instruction runs. With the flag cleared, that
    // later error can be logged in its own right.
    interp->flags &= ~ERR_ALREADY_LOGGED;
}

// Compiles every command of script, which must lie inside envPtr->source
// (the command map records offsets into it). Leaves one value: the last
// command's result, or "" when there is no command.
void MoxCompileScript(Mox_Interp *interp, const char *script, int numBytes, CompileEnv *envPtr)
{
    if (envPtr->interp == nullptr) {
        Mox_Panic("MoxCompileScript() called on uninitialized CompileEnv");
    }
    if (numBytes < 0) {
        numBytes = static_cast<int>(strlen(script));
    }
    const char *p = script;
    const char *end = script + numBytes;
    int compiled = 0;
    int lastPopOffset = -1;
    int lastCmdIndex = -1;
    auto *parsePtr = static_cast<Mox_Parse *>(Mox_Alloc(sizeof(Mox_Parse)));
    while (p < end) {
        // A parse error ends the loop but not the compilation. Code for the commands already
        // parsed stays in front of the error code, and lastPopOffset goes back to -1 because the
        // error code does not end in a pop that could be taken off.
        if (Mox_ParseCommand(interp, p, static_cast<int>(end - p), 0, parsePtr) != MOX_OK) {
            LogSyntaxErrorCommand(interp, parsePtr, script, end);
            MoxCompileSyntaxError(interp, envPtr);
            compiled++;
            lastPopOffset = -1;
            break;
        }
        // Blank stretches and comments parse as a command of no words. They emit nothing and do
        // not count, so a script made up of them alone yields the empty string.
        if (parsePtr->wordCount > 0) {
            lastCmdIndex = envPtr->commandCount;
            CompileCommand(interp, parsePtr, envPtr, script);
            lastPopOffset = MoxCurrentOffset(envPtr) - 1;
            compiled++;
        }
        p = parsePtr->commandBegin + parsePtr->commandLength;
        Mox_FreeParse(parsePtr);
    }
    Mox_Free(parsePtr);
    if (compiled == 0) {
        MoxPushLiteral(envPtr, "", 0);
        return;
    }
    // The last command's pop is one byte at the very end of the code. Removing it keeps that
    // command's result, so the tracked depth rises by one and the command's recorded code length
    // shrinks by one. For "a; b" the first pop stays and the second goes.
    if (lastPopOffset >= 0 && lastPopOffset == MoxCurrentOffset(envPtr) - 1) {
        envPtr->codeNext--;
        envPtr->stackDepth++;
        envPtr->cmdMap[lastCmdIndex].codeLength--;
    }
}

// ---- exception ranges and jumps ----------------------------------------------------------------

int MoxCreateExceptRange(ExceptionRangeType type, CompileEnv *envPtr)
{
    if (envPtr->rangeCount >= envPtr->rangeCapacity) {
        // Both arrays are grown from the same capacity and flag, so GrowArray works on local
        // copies and the env is updated once at the end. Passing the env's own fields would make
        // the second call see the already doubled capacity and the changed flag.
        int capacity = envPtr->rangeCapacity;
        bool onHeap = envPtr->rangesOnHeap;
        envPtr->ranges = static_cast<ExceptionRange *>(GrowArray(envPtr->ranges, &onHeap, envPtr->rangeCount,
                &capacity, sizeof(ExceptionRange)));
        capacity = envPtr->rangeCapacity;
        onHeap = envPtr->rangesOnHeap;
        envPtr->rangeAux = static_cast<ExceptionRangeAux *>(GrowArray(envPtr->rangeAux, &onHeap,
                envPtr->rangeCount, &capacity, sizeof(ExceptionRangeAux)));
        envPtr->rangeCapacity = capacity;
        envPtr->rangesOnHeap = true;
    }
    int index = envPtr->rangeCount++;
    // The code start, length and jump targets start at -1, which means not yet known; a length of
    // -1 marks the range as still open. The aux record keeps the stack depth and expansion level
    // at the moment of creation.
    envPtr->ranges[index] = {type, envPtr->rangeDepth, -1, -1, -1, -1, -1};
    envPtr->rangeAux[index] = {1, envPtr->stackDepth, envPtr->expandDepth, -1, 0, 0, nullptr, 0, 0, nullptr};
    return index;
}

ExceptionRange *MoxGetInnermostExceptionRange(CompileEnv *envPtr, int returnCode, ExceptionRangeAux **auxPtrPtr)
{
    int offset = MoxCurrentOffset(envPtr);
    // Ranges created later are nested deeper or lie further on, so scanning from the end meets the
    // innermost one first. An open range covers everything from its start on. For a continue, a
    // range that does not take it is passed over in favour of an outer one.
    for (int i = envPtr->rangeCount - 1; i >= 0; i--) {
        ExceptionRange *rangePtr = &envPtr->ranges[i];
        if (rangePtr->codeFrom > offset
                || (rangePtr->codeLength != -1 && offset >= rangePtr->codeFrom + rangePtr->codeLength)) {
            continue;
        }
        if (returnCode == MOX_CONTINUE && !envPtr->rangeAux[i].takesContinue) {
            continue;
        }
        if (auxPtrPtr != nullptr) {
            *auxPtrPtr = &envPtr->rangeAux[i];
        }
        return rangePtr;
    }
    return nullptr;
}

static void AddOffset(int **offsetsPtr, int *countPtr, int *capacityPtr, int offset)
{
    // Starts from a null array with capacity 0, which the added 2 makes workable: the capacity
    // goes 0, 2, 6, 14.
    if (*countPtr >= *capacityPtr) {
        *capacityPtr = 2 * *capacityPtr + 2;
        *offsetsPtr = static_cast<int *>(Mox_Realloc(*offsetsPtr, sizeof(int) * static_cast<size_t>(*capacityPtr)));
    }
    (*offsetsPtr)[(*countPtr)++] = offset;
}

static ExceptionRange *RangeOfAux(CompileEnv *envPtr, ExceptionRangeAux *auxPtr)
{
    // ranges and rangeAux are parallel, so the position in one gives the entry in the other.
    // auxPtr must point into the current rangeAux array; one kept from before MoxCreateExceptRange
    // enlarged the arrays is stale.
    return &envPtr->ranges[auxPtr - envPtr->rangeAux];
}

void MoxAddLoopBreakFixup(CompileEnv *envPtr, ExceptionRangeAux *auxPtr)
{
    if (RangeOfAux(envPtr, auxPtr)->type != RANGE_LOOP) {
        Mox_Panic("trying to add 'break' fixup to full exception range");
    }
    // The offset is recorded before the jump is emitted and so names the jump's opcode. The
    // four-byte form is used at once, so that filling in the distance later never changes the
    // length of the code.
    AddOffset(&auxPtr->breakOffsets, &auxPtr->breakCount, &auxPtr->breakCapacity, MoxCurrentOffset(envPtr));
    MoxEmitInst4(envPtr, INST_jump4, 0);
}

void MoxAddLoopContinueFixup(CompileEnv *envPtr, ExceptionRangeAux *auxPtr)
{
    if (RangeOfAux(envPtr, auxPtr)->type != RANGE_LOOP) {
        Mox_Panic("trying to add 'continue' fixup to full exception range");
    }
    AddOffset(&auxPtr->continueOffsets, &auxPtr->continueCount, &auxPtr->continueCapacity,
            MoxCurrentOffset(envPtr));
    MoxEmitInst4(envPtr, INST_jump4, 0);
}

// The note is a flat record, so a plain structure copy into a block of its own is enough and each
// copy can be freed independently.
static void *DupLoopDepthNote(void *clientData)
{
    auto *copyPtr = static_cast<LoopDepthNote *>(Mox_Alloc(sizeof(LoopDepthNote)));
    *copyPtr = *static_cast<LoopDepthNote *>(clientData);
    return copyPtr;
}

static void FreeLoopDepthNote(void *clientData) { Mox_Free(clientData); }

constinit const AuxDataType moxLoopDepthType = {"LoopDepth", DupLoopDepthNote, FreeLoopDepthNote, nullptr};

static void *DupRethrowNote(void *clientData)
{
    auto *copyPtr = static_cast<RethrowNote *>(Mox_Alloc(sizeof(RethrowNote)));
    *copyPtr = *static_cast<RethrowNote *>(clientData);
    return copyPtr;
}

// FreeLoopDepthNote serves here as well, because it does nothing but release the block and a
// RethrowNote is also copied as one flat block.
constinit const AuxDataType moxRethrowNoteType = {"Rethrow", DupRethrowNote, FreeLoopDepthNote, nullptr};

// Patches the break and continue jumps collected for a loop. The targets must be set in the range
// before the call, and the range's fixup lists are empty afterwards. Distances count from the
// jump's own opcode: a jump at 40 to a target at 100 gets 60.
void MoxFinalizeLoopExceptionRange(CompileEnv *envPtr, int range)
{
    ExceptionRange *rangePtr = &envPtr->ranges[range];
    ExceptionRangeAux *auxPtr = &envPtr->rangeAux[range];
    if (rangePtr->type != RANGE_LOOP) {
        Mox_Panic("trying to finalize a loop exception range");
    }
    for (int i = 0; i < auxPtr->breakCount; i++) {
        int offset = auxPtr->breakOffsets[i];
        MoxStoreInt4(envPtr->codeBase + offset + 1, static_cast<unsigned>(rangePtr->breakTarget - offset));
    }
    for (int i = 0; i < auxPtr->continueCount; i++) {
        int offset = auxPtr->continueOffsets[i];
        unsigned char *pc = envPtr->codeBase + offset;
        // Without a continue target the jump has nowhere to go, so its five bytes become a
        // continue instruction and four nops. Keeping the length means that no other offset has to
        // move.
        if (rangePtr->continueTarget == -1) {
            pc[0] = INST_continue;
            memset(pc + 1, INST_nop, 4);
        } else {
            MoxStoreInt4(pc + 1, static_cast<unsigned>(rangePtr->continueTarget - offset));
        }
    }
    // Just loops outside any expansion get a note of their stack depth. The note becomes an aux
    // item and so passes to the ByteCode with the others.
    if (auxPtr->expandLevel == 0) {
        auto *notePtr = static_cast<LoopDepthNote *>(Mox_Alloc(sizeof(LoopDepthNote)));
        notePtr->range = range;
        notePtr->stackDepth = auxPtr->stackDepth;
        (void)MoxCreateAuxData(notePtr, &moxLoopDepthType, envPtr);
    }
    Mox_Free(auxPtr->breakOffsets);
    Mox_Free(auxPtr->continueOffsets);
    // Cleared because MoxFreeCompileEnv frees these pointers again for all ranges; without the
    // nulls they would be freed twice.
    auxPtr->breakOffsets = auxPtr->continueOffsets = nullptr;
    auxPtr->breakCount = auxPtr->continueCount = 0;
    auxPtr->breakCapacity = auxPtr->continueCapacity = 0;
}

void MoxInitJumpFixupArray(JumpFixupArray *fixupArrayPtr)
{
    fixupArrayPtr->fixup = fixupArrayPtr->staticFixupSpace;
    fixupArrayPtr->next = 0;
    // end is the last usable index, not the capacity, so the inline space counts as ten entries.
    fixupArrayPtr->end = 9;
    fixupArrayPtr->onHeap = false;
}

void MoxExpandJumpFixupArray(JumpFixupArray *fixupArrayPtr)
{
    // With end as the last index this is twice the present capacity: 2 * 9 + 2 = 20 entries, after
    // which end is 19. Just the next entries in use are copied out of the inline space.
    int newCapacity = 2 * fixupArrayPtr->end + 2;
    size_t newBytes = sizeof(JumpFixup) * static_cast<size_t>(newCapacity);
    if (fixupArrayPtr->onHeap) {
        fixupArrayPtr->fixup = static_cast<JumpFixup *>(Mox_Realloc(fixupArrayPtr->fixup, newBytes));
    } else {
        auto *newArray = static_cast<JumpFixup *>(Mox_Alloc(newBytes));
        memcpy(newArray, fixupArrayPtr->fixup, sizeof(JumpFixup) * static_cast<size_t>(fixupArrayPtr->next));
        fixupArrayPtr->fixup = newArray;
        fixupArrayPtr->onHeap = true;
    }
    fixupArrayPtr->end = newCapacity - 1;
}

void MoxFreeJumpFixupArray(JumpFixupArray *fixupArrayPtr)
{
    if (fixupArrayPtr->onHeap) {
        Mox_Free(fixupArrayPtr->fixup);
    }
}

// Emits a two-byte jump with a distance of 0 and notes where it is. The command and range counts
// of this moment are noted too: what is created from here on lies behind the jump and must move if
// MoxFixupForwardJump has to widen it. The short-form table is indexed by the jump type.
void MoxEmitForwardJump(CompileEnv *envPtr, JumpType jumpType, JumpFixup *jumpFixupPtr)
{
    *jumpFixupPtr = {jumpType, MoxCurrentOffset(envPtr), envPtr->commandCount, envPtr->rangeCount};
    static constexpr int shortForms[] = {INST_jump1, INST_jumpTrue1, INST_jumpFalse1};
    MoxEmitInst1(envPtr, shortForms[jumpType], 0);
}

static void ShiftOffsets(int *offsets, int count, int after)
{
    // The comparison is strict, so an offset equal to the jump's own position stays, since the
    // jump's opcode does not move.
    for (int i = 0; i < count; i++) {
        if (offsets[i] > after) {
            offsets[i] += 3;
        }
    }
}

// Fills in a forward jump, widening it from two bytes to five when the distance exceeds the
// threshold, and returns 1 if the code behind it moved by 3. Fixups still held by the caller are
// not adjusted, so later jumps must be resolved first or have their positions moved by 3 after a
// return of 1.
int MoxFixupForwardJump(CompileEnv *envPtr, JumpFixup *jumpFixupPtr, int jumpDist, int distThreshold)
{
    unsigned char *jumpPc = envPtr->codeBase + jumpFixupPtr->codeFrom;
    if (jumpDist <= distThreshold) {
        jumpPc[1] = static_cast<unsigned char>(jumpDist);
        return 0;
    }
    // Growing may move the code, so the address of the jump is worked out again from its offset.
    if (envPtr->codeNext + 3 > envPtr->codeLimit) {
        MoxExpandCodeArray(envPtr);
        jumpPc = envPtr->codeBase + jumpFixupPtr->codeFrom;
    }
    unsigned char *after = jumpPc + 2;
    // The regions overlap, hence memmove. What follows the two-byte jump slides up by three to
    // make room for the rest of the four-byte operand.
    memmove(after + 3, after, static_cast<size_t>(envPtr->codeNext - after));
    envPtr->codeNext += 3;
    static constexpr int longForms[] = {INST_jump4, INST_jumpTrue4, INST_jumpFalse4};
    jumpPc[0] = static_cast<unsigned char>(longForms[jumpFixupPtr->jumpType]);
    // The target moves along with the code behind the jump, and the distance is measured from the
    // jump's opcode, so 3 is added: a distance of 200 is stored as 203.
    MoxStoreInt4(jumpPc + 1, static_cast<unsigned>(jumpDist + 3));

    // Every command entered after the jump starts behind it, also when there
    // is only one such command.
    for (int k = jumpFixupPtr->cmdIndex; k < envPtr->commandCount; k++) {
        envPtr->cmdMap[k].codeFrom += 3;
    }
    // Ranges made after the jump move as a whole. Targets still at -1 are left alone, as adding 3
    // would turn "not set" into a plausible offset.
    for (int k = jumpFixupPtr->rangeIndex; k < envPtr->rangeCount; k++) {
        ExceptionRange *rangePtr = &envPtr->ranges[k];
        rangePtr->codeFrom += 3;
        switch (rangePtr->type) {
        case RANGE_LOOP:
            rangePtr->breakTarget += rangePtr->breakTarget >= 0 ? 3 : 0;
            if (rangePtr->continueTarget != -1) {
                rangePtr->continueTarget += 3;
            }
            break;
        case RANGE_CATCH:
            rangePtr->catchTarget += rangePtr->catchTarget >= 0 ? 3 : 0;
            break;
        default:
            Mox_Panic("MoxFixupForwardJump: bad ExceptionRange type %d", rangePtr->type);
        }
    }
    // All ranges are visited here, not just the later ones: a loop opened before the jump may have
    // collected break or continue jumps behind it. Offsets in front of the jump stay as they are.
    for (int k = 0; k < envPtr->rangeCount; k++) {
        ExceptionRangeAux *auxPtr = &envPtr->rangeAux[k];
        ShiftOffsets(auxPtr->breakOffsets, auxPtr->breakCount, jumpFixupPtr->codeFrom);
        ShiftOffsets(auxPtr->continueOffsets, auxPtr->continueCount, jumpFixupPtr->codeFrom);
    }
    for (int k = 0; k < envPtr->auxCount; k++) {
        if (envPtr->auxData[k].type != &moxBodyNoteType) {
            continue;
        }
        auto *notePtr = static_cast<BodyNote *>(envPtr->auxData[k].clientData);
        // Start and end are tested separately, because a body can begin before the jump and end
        // after it. Then its start stays and just its end moves.
        if (notePtr->codeFrom > jumpFixupPtr->codeFrom) {
            notePtr->codeFrom += 3;
        }
        if (notePtr->codeTo > jumpFixupPtr->codeFrom) {
            notePtr->codeTo += 3;
        }
    }
    return 1;
}

// ---- aux data ------------------------------------------------------------------------------------

int MoxCreateAuxData(void *clientData, const AuxDataType *typePtr, CompileEnv *envPtr)
{
    if (envPtr->auxCount >= envPtr->auxCapacity) {
        envPtr->auxData = static_cast<AuxData *>(GrowArray(envPtr->auxData, &envPtr->auxOnHeap, envPtr->auxCount,
                &envPtr->auxCapacity, sizeof(AuxData)));
    }
    // The index returned is what an instruction carries as its aux operand. The item is now owned
    // by the env and later by the ByteCode, which releases clientData through the type's freeProc.
    int index = envPtr->auxCount++;
    envPtr->auxData[index] = {typePtr, clientData};
    return index;
}

// The registry is process-wide; the command compilers add their types.
static Mox_Mutex auxTypeMutex;
static Mox_HashTable auxTypeTable;
// Guarded by the mutex together with the table. It tells whether the table exists, so setup can be
// called repeatedly and lookup can work before any setup.
static bool auxTypeTableReady;

void MoxInitAuxDataTypeTable()
{
    Mox_MutexLock(&auxTypeMutex);
    if (!auxTypeTableReady) {
        Mox_InitHashTable(&auxTypeTable, MOX_STRING_KEYS);
        // The command compilers' own types, so that they can be found by
        // name before any code that uses them has been compiled.
        const AuxDataType *const compilerTypes[] = {&moxForeachInfoType, &moxJumptableInfoType, &moxDictUpdateInfoType};
        for (const AuxDataType *typePtr : compilerTypes) {
            int isNew;
            Mox_HashEntry *hPtr = Mox_CreateHashEntry(&auxTypeTable, typePtr->name, &isNew);
            Mox_SetHashValue(hPtr, const_cast<AuxDataType *>(typePtr));
        }
        auxTypeTableReady = true;
    }
    Mox_MutexUnlock(&auxTypeMutex);
}

void MoxRegisterAuxDataType(const AuxDataType *typePtr)
{
    // Called before the lock is taken, because it takes the same mutex itself.
    MoxInitAuxDataTypeTable();
    Mox_MutexLock(&auxTypeMutex);
    int isNew;
    Mox_HashEntry *hPtr = Mox_CreateHashEntry(&auxTypeTable, typePtr->name, &isNew);
    Mox_SetHashValue(hPtr, const_cast<AuxDataType *>(typePtr));
    Mox_MutexUnlock(&auxTypeMutex);
}

const AuxDataType *MoxGetAuxDataType(const char *typeName)
{
    const AuxDataType *typePtr = nullptr;
    Mox_MutexLock(&auxTypeMutex);
    // A lookup does not create the table. Before setup, after finalization, or for an unknown name
    // the result is null, so the caller has to check it.
    if (auxTypeTableReady) {
        Mox_HashEntry *hPtr = Mox_FindHashEntry(&auxTypeTable, typeName);
        if (hPtr != nullptr) {
            typePtr = static_cast<const AuxDataType *>(Mox_GetHashValue(hPtr));
        }
    }
    Mox_MutexUnlock(&auxTypeMutex);
    return typePtr;
}

// Drops the whole registry; the types themselves are not freed. A later MoxInitAuxDataTypeTable
// builds it anew with the three types listed there, while types added through
// MoxRegisterAuxDataType would have to be registered again.
void MoxFinalizeAuxDataTypeTable()
{
    Mox_MutexLock(&auxTypeMutex);
    if (auxTypeTableReady) {
        Mox_DeleteHashTable(&auxTypeTable);
        auxTypeTableReady = false;
    }
    Mox_MutexUnlock(&auxTypeMutex);
}

// ---- the command-location map encoding -------------------------------------------------------------

static int EncodedSize(int value, bool isSigned)
{
    // The byte 0xFF announces a five-byte number, and -1 as a single byte is 0xFF too, so -1 takes
    // the long form. Single bytes are read back with a sign, so 127 is the largest short value:
    // 127 takes one byte and 128 takes five.
    if (isSigned) {
        return (value >= -127 && value <= 127 && value != -1) ? 1 : 5;
    }
    return value <= 127 ? 1 : 5;
}

static unsigned char *EncodeNumber(unsigned char *p, int value, bool isSigned)
{
    if (EncodedSize(value, isSigned) == 1) {
        *p++ = static_cast<unsigned char>(value);
        return p;
    }
    *p++ = 0xFF;
    MoxStoreInt4(p, static_cast<unsigned>(value));
    return p + 4;
}

// Adds up the exact number of bytes that EncodeCmdLocMap will write. The two must apply the same
// deltas and signedness, since the map area is allocated from this figure. Code deltas are never
// negative; source deltas are signed, as commands are stored in code order and that need not be
// source order.
static int GetCmdLocEncodingSize(const CompileEnv *envPtr)
{
    int size = 0;
    int prevCode = 0, prevSrc = 0;
    for (int i = 0; i < envPtr->commandCount; i++) {
        const CmdLocEntry &entry = envPtr->cmdMap[i];
        if (entry.codeFrom - prevCode < 0) {
            Mox_Panic("GetCmdLocEncodingSize: bad code offset");
        }
        if (entry.codeLength < 0) {
            Mox_Panic("GetCmdLocEncodingSize: bad code length");
        }
        if (entry.srcLength < 0) {
            Mox_Panic("GetCmdLocEncodingSize: bad source length");
        }
        size += EncodedSize(entry.codeFrom - prevCode, false) + EncodedSize(entry.codeLength, false)
                + EncodedSize(entry.srcFrom - prevSrc, true) + EncodedSize(entry.srcLength, false);
        prevCode = entry.codeFrom;
        prevSrc = entry.srcFrom;
    }
    return size;
}

// Writes the four runs into codePtr's map area and sets their pointers.
static void EncodeCmdLocMap(const CompileEnv *envPtr, ByteCode *codePtr, unsigned char *startPtr)
{
    // The runs follow one another: code deltas, code lengths, source deltas, source lengths.
    // Deltas count from the previous command, and the first from 0, so code starts of 0, 4 and 30
    // are stored as 0, 4 and 26.
    unsigned char *p = startPtr;
    codePtr->codeDeltas = p;
    int prev = 0;
    for (int i = 0; i < envPtr->commandCount; i++) {
        int delta = envPtr->cmdMap[i].codeFrom - prev;
        if (delta < 0) {
            Mox_Panic("EncodeCmdLocMap: bad code offset");
        }
        p = EncodeNumber(p, delta, false);
        prev = envPtr->cmdMap[i].codeFrom;
    }
    codePtr->codeLengths = p;
    for (int i = 0; i < envPtr->commandCount; i++) {
        if (envPtr->cmdMap[i].codeLength < 0) {
            Mox_Panic("EncodeCmdLocMap: bad code length");
        }
        p = EncodeNumber(p, envPtr->cmdMap[i].codeLength, false);
    }
    codePtr->srcDeltas = p;
    prev = 0;
    for (int i = 0; i < envPtr->commandCount; i++) {
        p = EncodeNumber(p, envPtr->cmdMap[i].srcFrom - prev, true);
        prev = envPtr->cmdMap[i].srcFrom;
    }
    codePtr->srcLengths = p;
    for (int i = 0; i < envPtr->commandCount; i++) {
        if (envPtr->cmdMap[i].srcLength < 0) {
            Mox_Panic("EncodeCmdLocMap: bad source length");
        }
        p = EncodeNumber(p, envPtr->cmdMap[i].srcLength, false);
    }
}

static int DecodeNumber(const unsigned char **pPtr)
{
    // Reads one number and moves the caller's pointer by 1 or 5 bytes. The cast to signed char
    // gives short source deltas their sign back; unsigned values are not affected, as the encoder
    // keeps them at 127 or below.
    const unsigned char *p = *pPtr;
    if (*p == 0xFF) {
        *pPtr = p + 5;
        return MoxReadInt4(p + 1);
    }
    *pPtr = p + 1;
    return static_cast<signed char>(*p);
}

// Finds the innermost command whose code covers pc. With command 0 at 0-29 and command 1 at 10-19,
// a pc of 12 gives distances 12 and then 2, so command 1 wins; a pc of 25 lies past command 1, so
// command 0 stays. Without a match the result is null and *numBytesPtr is not written.
const char *MoxGetSrcInfoForPc(const unsigned char *pc, ByteCode *codePtr, int *numBytesPtr,
        const unsigned char **pcBegPtr, int *cmdIndexPtr)
{
    int pcOffset = static_cast<int>(pc - codePtr->codeBase);
    const unsigned char *codeDeltaNext = codePtr->codeDeltas;
    const unsigned char *codeLengthNext = codePtr->codeLengths;
    const unsigned char *srcDeltaNext = codePtr->srcDeltas;
    const unsigned char *srcLengthNext = codePtr->srcLengths;
    int codeOffset = 0, srcOffset = 0;
    int bestDist = INT_MAX, bestSrcOffset = -1, bestSrcLength = -1, bestCmdIndex = -1, bestCodeOffset = 0;
    for (int i = 0; i < codePtr->commandCount; i++) {
        // All four runs are decoded for every command looked at, also one that is then skipped,
        // because each run can be read only in sequence and they must stay in step.
        codeOffset += DecodeNumber(&codeDeltaNext);
        int codeLength = DecodeNumber(&codeLengthNext);
        srcOffset += DecodeNumber(&srcDeltaNext);
        int srcLength = DecodeNumber(&srcLengthNext);
        if (codeOffset > pcOffset) {
            break;
        }
        if (codeOffset + codeLength - 1 < pcOffset) {
            continue;
        }
        int dist = pcOffset - codeOffset;
        // The equal case takes the later entry: of two commands starting at the same offset, the
        // later one is nested in the earlier.
        if (dist <= bestDist) {
            bestDist = dist;
            bestSrcOffset = srcOffset;
            bestSrcLength = srcLength;
            bestCmdIndex = i;
            bestCodeOffset = codeOffset;
        }
    }
    if (pcBegPtr != nullptr) {
        // Instructions vary in length, so a boundary can be found only by walking forward from a
        // known one, here the start of the command or of the code. The last instruction starting
        // at or before pc is reported.
        const unsigned char *p = codePtr->codeBase + (bestCmdIndex >= 0 ? bestCodeOffset : 0);
        const unsigned char *prev = p;
        while (p <= pc && p < codePtr->codeBase + codePtr->codeLength) {
            prev = p;
            p += moxInstructionTable[*p].numBytes;
        }
        *pcBegPtr = prev;
    }
    if (cmdIndexPtr != nullptr) {
        *cmdIndexPtr = bestCmdIndex;
    }
    if (bestCmdIndex < 0) {
        return nullptr;
    }
    if (numBytesPtr != nullptr) {
        *numBytesPtr = bestSrcLength;
    }
    return codePtr->source + bestSrcOffset;
}

// ---- the compiled record and the "bytecode" type ------------------------------------------------------

static size_t RoundTo8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

static void FreeByteCodeInternalRep(Mox_Obj *objPtr)
{
    auto *codePtr = static_cast<ByteCode *>(objPtr->internalRep.asTwoPointers.first);
    objPtr->type = nullptr;
    MoxReleaseByteCode(codePtr);
}

// A duplicate keeps only the string form.
static void DupByteCodeInternalRep(Mox_Obj *srcPtr, Mox_Obj *copyPtr)
{
    (void)srcPtr;
    (void)copyPtr;
}

static int SetByteCodeFromAny(Mox_Interp *interp, Mox_Obj *objPtr)
{
    if (interp == nullptr) {
        return MOX_ERROR;
    }
    return MoxSetByteCodeFromAny(interp, objPtr, nullptr, nullptr);
}

const Mox_ObjType moxByteCodeType = {
    "bytecode", FreeByteCodeInternalRep, DupByteCodeInternalRep, nullptr, SetByteCodeFromAny,
};

static Namespace *CurrentNamespace(Mox_Interp *interp)
{
    // Without a variable frame the global namespace counts as the current one. MoxInitByteCodeObj
    // records the answer and MoxCompileObj compares against it, so both have to use this same
    // rule.
    return interp->varFrame != nullptr ? interp->varFrame->namespacePtr : interp->globalNamespace;
}

// Packs the env into a single block: header, code, literals, ranges, aux items and location map,
// in that order, so one Mox_Free releases it all. Afterwards objPtr owns the ByteCode, and the env
// is left with just its working arrays, which the caller still has to free.
Mox_Obj *MoxInitByteCodeObj(Mox_Obj *objPtr, CompileEnv *envPtr)
{
    Mox_Interp *interp = envPtr->interp;
    if (interp == nullptr) {
        Mox_Panic("MoxInitByteCodeObj() called on uninitialized CompileEnv");
    }
    int codeBytes = MoxCurrentOffset(envPtr);
    int mapBytes = GetCmdLocEncodingSize(envPtr);
    // Code can have any length, so its area is padded to keep the literal pointers behind it
    // aligned. The map is a byte string and comes last, where it needs no alignment.
    size_t codeArea = RoundTo8(static_cast<size_t>(codeBytes));
    size_t literalArea = sizeof(Mox_Obj *) * static_cast<size_t>(envPtr->literalCount);
    size_t rangeArea = RoundTo8(sizeof(ExceptionRange) * static_cast<size_t>(envPtr->rangeCount));
    size_t auxArea = sizeof(AuxData) * static_cast<size_t>(envPtr->auxCount);
    size_t headerArea = RoundTo8(sizeof(ByteCode));
    size_t totalSize = headerArea + codeArea + literalArea + rangeArea + auxArea + static_cast<size_t>(mapBytes);
    auto *base = static_cast<unsigned char *>(Mox_Alloc(totalSize));
    auto *codePtr = reinterpret_cast<ByteCode *>(base);
    memset(codePtr, 0, sizeof(ByteCode));

    Namespace *nsPtr = CurrentNamespace(interp);
    // The handle lets MoxCleanupByteCode find out whether the interpreter still exists, which the
    // plain interp pointer cannot tell.
    codePtr->ownerHandle = MoxHandlePreserve(static_cast<MoxHandle>(interp->handle));
    codePtr->interp = interp;
    // The two epochs and the namespace are a snapshot of what the code was compiled against.
    // MoxCompileObj and the two procedure-body checks compare them, and a difference means that
    // the code must be compiled again.
    codePtr->compileEpoch = static_cast<unsigned>(interp->compileEpoch);
    codePtr->namespacePtr = nsPtr;
    codePtr->namespaceEpoch = static_cast<unsigned>(nsPtr->resolverEpoch);
    // This first reference belongs to objPtr, whose internal form is installed at the end.
    codePtr->refCount = 1;
    codePtr->flags = (nsPtr->compiledVarResolver != nullptr || interp->resolvers != nullptr) ? BC_RESOLVES_VARS : 0;
    // The source is not copied: this pointer goes to the text that was compiled, which has to
    // outlive the record for error messages and disassembly.
    codePtr->source = envPtr->source;
    codePtr->procPtr = envPtr->procPtr;
    codePtr->totalSize = totalSize;
    codePtr->commandCount = envPtr->commandCount;
    codePtr->sourceLength = envPtr->sourceLength;
    codePtr->codeLength = codeBytes;
    codePtr->literalCount = envPtr->literalCount;
    codePtr->rangeCount = envPtr->rangeCount;
    codePtr->auxCount = envPtr->auxCount;
    codePtr->cmdLocBytes = mapBytes;
    codePtr->peakRangeDepth = envPtr->peakRangeDepth;
    codePtr->peakStackDepth = envPtr->peakStackDepth > envPtr->stackDepth ? envPtr->peakStackDepth
            : envPtr->stackDepth;

    unsigned char *p = base + headerArea;
    codePtr->codeBase = p;
    memcpy(p, envPtr->codeBase, static_cast<size_t>(codeBytes));
    p += codeArea;
    codePtr->literals = reinterpret_cast<Mox_Obj **>(p);
    // References to the literals move from the env into the record without being counted again.
    // Clearing envPtr->interp at the end is what stops the env from releasing them a second time.
    for (int i = 0; i < envPtr->literalCount; i++) {
        Mox_Obj *literalObj = envPtr->literals[i].value;
        if (literalObj == objPtr) {
            // The value must not hold itself through its own internal form.
            int numBytes;
            const char *bytes = Mox_GetStringFromObj(literalObj, &numBytes);
            Mox_Obj *copyObj = Mox_NewStringObj(bytes, numBytes);
            Mox_IncrRefCount(copyObj);
            MoxReleaseLiteral(interp, literalObj);
            literalObj = copyObj;
        }
        codePtr->literals[i] = literalObj;
    }
    p += literalArea;
    codePtr->ranges = reinterpret_cast<ExceptionRange *>(p);
    memcpy(p, envPtr->ranges, sizeof(ExceptionRange) * static_cast<size_t>(envPtr->rangeCount));
    p += rangeArea;
    codePtr->auxData = reinterpret_cast<AuxData *>(p);
    memcpy(p, envPtr->auxData, auxArea);
    p += auxArea;
    EncodeCmdLocMap(envPtr, codePtr, p);

    // The old internal form is released only after the new record is complete.
    MoxFreeIntRep(objPtr);
    objPtr->internalRep.asTwoPointers.first = codePtr;
    objPtr->internalRep.asTwoPointers.second = nullptr;
    objPtr->type = &moxByteCodeType;
    envPtr->interp = nullptr;           // the ByteCode owns the literals and aux items now
    return objPtr;
}

// Gives up everything the record owns and then the block itself. The interpreter may already be
// gone; the handle's target is null then, and the literals are released without it.
void MoxCleanupByteCode(ByteCode *codePtr)
{
    Mox_Interp *interp = static_cast<Mox_Interp *>(MoxHandleTarget(codePtr->ownerHandle));
    bool isPrecompiled = (codePtr->flags & BC_PRECOMPILED) != 0;
    for (int i = 0; i < codePtr->literalCount; i++) {
        // Only literals that came from a live interpreter's shared table go back through
        // MoxReleaseLiteral. For precompiled code, or when the interpreter is gone, a plain
        // reference drop is used.
        if (interp != nullptr && !isPrecompiled) {
            MoxReleaseLiteral(interp, codePtr->literals[i]);
        } else {
            Mox_DecrRefCount(codePtr->literals[i]);
        }
    }
    for (int i = 0; i < codePtr->auxCount; i++) {
        const AuxDataType *typePtr = codePtr->auxData[i].type;
        if (typePtr->freeProc != nullptr) {
            typePtr->freeProc(codePtr->auxData[i].clientData);
        }
    }
    if (codePtr->filePath != nullptr) {
        Mox_DecrRefCount(codePtr->filePath);
    }
    // The name cache is shared with call frames and counted; the last holder frees the names and
    // the cache. Unnamed slots are null and are passed over.
    if (codePtr->localNames != nullptr && --codePtr->localNames->refCount <= 0) {
        for (int i = 0; i < codePtr->localNames->count; i++) {
            if (codePtr->localNames->names[i] != nullptr) {
                Mox_DecrRefCount(codePtr->localNames->names[i]);
            }
        }
        Mox_Free(codePtr->localNames);
    }
    MoxHandleRelease(codePtr->ownerHandle);
    Mox_Free(codePtr);
}

// Compiles the value's string as a script and installs the result.
int MoxSetByteCodeFromAny(Mox_Interp *interp, Mox_Obj *objPtr, CompileHookProc *hookProc, void *clientData)
{
    if (interp == nullptr) {
        return MOX_ERROR;
    }
    void *savedProc = interp->compiledProc;
    int numBytes;
    const char *source = Mox_GetStringFromObj(objPtr, &numBytes);
    CompileEnv *envPtr = static_cast<CompileEnv *>(Mox_Alloc(sizeof(CompileEnv)));
    bool compact = false;
    // Runs once or twice. The first pass emits startCommand instructions; if they turn out not to
    // be needed, the env is thrown away and a second pass compiles the same source in state 2,
    // without them. MoxInitCompileEnv clears compiledProc, so it is restored at the top of each
    // pass.
    for (;;) {
        interp->compiledProc = savedProc;
        MoxInitCompileEnv(interp, envPtr, source, numBytes, interp->invokeCmdFrame, interp->invokeWord);
        envPtr->continuationNext = MoxContinuationsGet(objPtr) != nullptr ? MoxContinuationsGet(objPtr) + 1
                : nullptr;
        if (compact) {
            envPtr->startCmdState = 2;
        }
        MoxCompileScript(interp, source, numBytes, envPtr);
        MoxEmitInst(envPtr, INST_done);
        bool hasStartCommand = false;
        // Steps by instruction length, because an operand byte may happen to equal the opcode.
        for (const unsigned char *pc = envPtr->codeBase; pc < envPtr->codeNext;
                pc += moxInstructionTable[*pc].numBytes) {
            hasStartCommand |= *pc == INST_startCommand;
        }
        // The first result is kept if it is already compact, has no startCommand to save, or
        // contains an instruction that can run other commands. It is also kept when the
        // interpreter has child data or limits set.
        if (compact || !hasStartCommand || envPtr->hasInvocation || interp->childInfo != nullptr
                || interp->limits != nullptr) {
            break;
        }
        MoxFreeCompileEnv(envPtr);
        compact = true;
    }
    MoxOptimizeBytecode(envPtr);
    if (hookProc != nullptr) {
        // A hook that does not return MOX_OK stops the installation: the env is released with its
        // literals and aux items, objPtr keeps the form it had, and the hook's code is passed on.
        int code = hookProc(interp, envPtr, clientData);
        if (code != MOX_OK) {
            MoxFreeCompileEnv(envPtr);
            Mox_Free(envPtr);
            return code;
        }
    }
    MoxInitByteCodeObj(objPtr, envPtr);
    // MoxInitByteCodeObj has cleared envPtr->interp, so this frees just the heap arrays and leaves
    // the literals and aux items to the ByteCode.
    MoxFreeCompileEnv(envPtr);
    Mox_Free(envPtr);
    return MOX_OK;
}

static ByteCode *ByteCodeOf(Mox_Obj *objPtr)
{
    return static_cast<ByteCode *>(objPtr->internalRep.asTwoPointers.first);
}

// Tells whether a body's code was compiled for this procedure, interpreter and namespace, and
// whether both epochs are unchanged. Raising either epoch therefore invalidates existing code
// without anyone having to visit it.
bool MoxProcBodyIsCurrent(Mox_Interp *interp, Mox_Obj *bodyObj, void *procPtr, Namespace *nsPtr)
{
    if (bodyObj->type != &moxByteCodeType) {
        return false;
    }
    ByteCode *codePtr = ByteCodeOf(bodyObj);
    return codePtr->procPtr == procPtr && codePtr->interp == interp
            && codePtr->compileEpoch == static_cast<unsigned>(interp->compileEpoch)
            && codePtr->namespacePtr == nsPtr
            && codePtr->namespaceEpoch == static_cast<unsigned>(nsPtr->resolverEpoch);
}

// Applies the same tests as MoxProcBodyIsCurrent and also turns down precompiled code and code
// whose interpreter handle is dead. The pointer returned is borrowed: no reference is added for
// the caller.
ByteCode *MoxRunnableProcBody(Mox_Interp *interp, Mox_Obj *bodyObj, void *procPtr, Namespace *nsPtr)
{
    if (bodyObj->type != &moxByteCodeType) {
        return nullptr;
    }
    ByteCode *codePtr = ByteCodeOf(bodyObj);
    bool isCurrent = codePtr->procPtr == procPtr && codePtr->interp == interp
            && codePtr->compileEpoch == static_cast<unsigned>(interp->compileEpoch)
            && codePtr->namespacePtr == nsPtr
            && codePtr->namespaceEpoch == static_cast<unsigned>(nsPtr->resolverEpoch)
            && !(codePtr->flags & BC_PRECOMPILED) && MoxHandleTarget(codePtr->ownerHandle) != nullptr;
    return isCurrent ? codePtr : nullptr;
}

ByteCode *MoxCompileObj(Mox_Interp *interp, Mox_Obj *objPtr, const CmdFrame *invoker, int word)
{
    if (objPtr->type == &moxByteCodeType) {
        ByteCode *codePtr = ByteCodeOf(objPtr);
        Namespace *nsPtr = CurrentNamespace(interp);
        // Precompiled code is exempt from the epoch and namespace checks; its epoch is simply
        // brought up to date. It remains tied to the interpreter it was made for, and any other
        // one is a fatal error.
        if (codePtr->flags & BC_PRECOMPILED) {
            if (codePtr->interp != interp) {
                Mox_Panic("Mox_EvalObj: compiled script jumped interps");
            }
            codePtr->compileEpoch = static_cast<unsigned>(interp->compileEpoch);
            return codePtr;
        }
        bool isValid = codePtr->interp == interp && MoxHandleTarget(codePtr->ownerHandle) != nullptr
                && codePtr->compileEpoch == static_cast<unsigned>(interp->compileEpoch)
                && codePtr->namespacePtr == nsPtr
                && codePtr->namespaceEpoch == static_cast<unsigned>(nsPtr->resolverEpoch);
        // Code compiled outside a procedure may address variables by their position in the frame's
        // name cache. With another cache the same numbers would mean other variables, so the cache
        // must be the identical one; null matches null.
        if (isValid && codePtr->procPtr == nullptr) {
            LocalCache *cachePtr = interp->varFrame != nullptr ? interp->varFrame->localCache : nullptr;
            isValid = codePtr->localNames == cachePtr;
        }
        if (isValid) {
            return codePtr;
        }
    }
    interp->errorLine = 1;
    // The frame and word reach MoxInitCompileEnv through the interpreter. They are cleared after
    // the compilation, so a later one does not start from a line that belongs to this call.
    interp->invokeCmdFrame = invoker;
    interp->invokeWord = word;
    // Without a hook and with an interpreter at hand MoxSetByteCodeFromAny returns MOX_OK, because
    // even a syntax error is compiled into code that raises it.
    MoxCannotFail(MoxSetByteCodeFromAny(interp, objPtr, nullptr, nullptr));
    interp->invokeCmdFrame = nullptr;
    ByteCode *codePtr = ByteCodeOf(objPtr);
    LocalCache *cachePtr = interp->varFrame != nullptr ? interp->varFrame->localCache : nullptr;
    // The record holds its own reference to the cache. This keeps the address from being reused
    // for another cache, so the pointer comparison above stays meaningful.
    if (cachePtr != nullptr && codePtr->procPtr == nullptr) {
        codePtr->localNames = cachePtr;
        cachePtr->refCount++;
    }
    return codePtr;
}

// ---- disassembly -----------------------------------------------------------------------------------

static void PrintSource(Mox_Obj *appendObj, const char *text, int numBytes, int limit)
{
    if (text == nullptr) {
        Mox_AppendToObj(appendObj, "\"\"", 2);
        return;
    }
    Mox_AppendToObj(appendObj, "\"", 1);
    // The limit counts source bytes, not output characters, so a text full of newlines can print
    // up to twice as long. The text is cut without any mark.
    for (int i = 0; i < numBytes && i < limit; i++) {
        const char *escape = nullptr;
        switch (text[i]) {
        case '\t': escape = "\\t"; break;
        case '\n': escape = "\\n"; break;
        case '\v': escape = "\\v"; break;
        case '\f': escape = "\\f"; break;
        case '\r': escape = "\\r"; break;
        case '"': escape = "\\\""; break;
        default: break;
        }
        if (escape != nullptr) {
            Mox_AppendToObj(appendObj, escape, 2);
        } else {
            Mox_AppendToObj(appendObj, text + i, 1);
        }
    }
    Mox_AppendToObj(appendObj, "\"", 1);
}

static bool IsJump(int opcode)
{
    return opcode == INST_jump1 || opcode == INST_jump4 || opcode == INST_jumpTrue1 || opcode == INST_jumpTrue4
            || opcode == INST_jumpFalse1 || opcode == INST_jumpFalse4;
}

// Appends one instruction; returns its length.
static int FormatInstruction(ByteCode *codePtr, const unsigned char *pc, Mox_Obj *appendObj)
{
    unsigned opcode = *pc;
    // For an unknown opcode neither length nor operands are known, so it is printed by number and
    // one byte is skipped. The counting loop in MoxDisassembleByteCodeObj steps the same way.
    if (opcode >= static_cast<unsigned>(MOX_NUM_INSTRUCTIONS)) {
        Mox_AppendPrintfToObj(appendObj, "(%u) inst_%u\n", static_cast<unsigned>(pc - codePtr->codeBase), opcode);
        return 1;
    }
    const InstructionInfo &info = moxInstructionTable[opcode];
    unsigned pcOffset = static_cast<unsigned>(pc - codePtr->codeBase);
    Mox_AppendPrintfToObj(appendObj, "(%u) %s ", pcOffset, info.name);
    Mox_Obj *literalObj = nullptr;
    Mox_Obj *noteObj = Mox_NewObj();
    Mox_IncrRefCount(noteObj);
    const char *localName = nullptr;
    int localNameBytes = 0;
    const unsigned char *operand = pc + 1;
    int auxIndex = -1;
    for (int i = 0; i < info.numOperands; i++) {
        OperandKind kind = info.operandKinds[i];
        switch (kind) {
        case OPND_INT1:
        case OPND_INT4: {
            int value = kind == OPND_INT1 ? MoxReadInt1(operand) : MoxReadInt4(operand);
            Mox_AppendPrintfToObj(appendObj, "%+d ", value);
            if (IsJump(static_cast<int>(opcode))) {
                // Jump distances count from the start of the instruction, so a jump at pc 40 with
                // operand -12 is shown as going to pc 28.
                Mox_AppendPrintfToObj(noteObj, "pc %u", pcOffset + static_cast<unsigned>(value));
            } else if (opcode == INST_startCommand && i == 0) {
                Mox_AppendPrintfToObj(noteObj, "next cmd at pc %u", pcOffset + static_cast<unsigned>(value));
            }
            break;
        }
        case OPND_UINT1:
        case OPND_UINT4:
        case OPND_AUX4: {
            unsigned value = kind == OPND_UINT1 ? MoxReadUInt1(operand) : MoxReadUInt4(operand);
            Mox_AppendPrintfToObj(appendObj, "%u ", value);
            if ((opcode == INST_push1 || opcode == INST_push4) && value < static_cast<unsigned>(codePtr->literalCount)) {
                literalObj = codePtr->literals[value];
            } else if (opcode == INST_startCommand && i == 1 && value != 1) {
                Mox_AppendPrintfToObj(noteObj, ", %u cmds start here", value);
            }
            if (kind == OPND_AUX4) {
                auxIndex = static_cast<int>(value);
            }
            break;
        }
        case OPND_IDX4: {
            int value = MoxReadInt4(operand);
            // Indexes relative to the end are stored as negative numbers from -2 down: -2 prints
            // as end, -3 as end-1 and -5 as end-3.
            if (value == -2) {
                Mox_AppendToObj(appendObj, "end ", -1);
            } else if (value < -2) {
                Mox_AppendPrintfToObj(appendObj, "end-%d ", -2 - value);
            } else {
                Mox_AppendPrintfToObj(appendObj, "%d ", value);
            }
            break;
        }
        case OPND_LVT1:
        case OPND_LVT4: {
            unsigned value = kind == OPND_LVT1 ? MoxReadUInt1(operand) : MoxReadUInt4(operand);
            Mox_AppendPrintfToObj(appendObj, "%%v%u ", value);
            // Names are available only when the record has a name cache. A slot without a name is
            // shown as a temporary, and an index beyond the cache means broken code and panics.
            LocalCache *cachePtr = codePtr->localNames;
            if (cachePtr != nullptr && value < static_cast<unsigned>(cachePtr->count)
                    && cachePtr->names[value] != nullptr) {
                Mox_AppendToObj(noteObj, "var ", -1);
                localName = Mox_GetStringFromObj(cachePtr->names[value], &localNameBytes);
            } else if (cachePtr != nullptr && value < static_cast<unsigned>(cachePtr->count)) {
                Mox_AppendPrintfToObj(noteObj, "temp var %u", value);
            } else if (cachePtr != nullptr) {
                Mox_Panic("FormatInstruction: bad local var index %u (%u locals)", value,
                        static_cast<unsigned>(cachePtr->count));
            }
            break;
        }
        case OPND_NONE:
            break;
        }
        operand += MoxOperandBytes(kind);
    }
    int noteBytes;
    const char *note = Mox_GetStringFromObj(noteObj, &noteBytes);
    // A pushed literal is shown in preference to a note. Both go at the end of the line, after the
    // operands, which is why they are collected during the loop instead of being printed there.
    if (literalObj != nullptr) {
        int numBytes;
        const char *text = Mox_GetStringFromObj(literalObj, &numBytes);
        Mox_AppendToObj(appendObj, "\t# ", -1);
        PrintSource(appendObj, text, numBytes, 40);
    } else if (noteBytes > 0 || localName != nullptr) {
        Mox_AppendPrintfToObj(appendObj, "\t# %s", note);
        if (localName != nullptr) {
            PrintSource(appendObj, localName, localNameBytes, 40);
        }
    }
    Mox_DecrRefCount(noteObj);
    Mox_AppendToObj(appendObj, "\n", 1);
    // Aux data gets a line of its own below the instruction, and only if its type can print
    // itself.
    if (auxIndex >= 0 && auxIndex < codePtr->auxCount && codePtr->auxData[auxIndex].type->printProc != nullptr) {
        Mox_AppendToObj(appendObj, "\t\t[", -1);
        codePtr->auxData[auxIndex].type->printProc(codePtr->auxData[auxIndex].clientData, appendObj, codePtr,
                pcOffset);
        Mox_AppendToObj(appendObj, "]\n", -1);
    }
    // The table's length, not the operand pointer, is what the callers add to pc.
    return info.numBytes;
}

static void AppendRanges(ByteCode *codePtr, Mox_Obj *textObj)
{
    if (codePtr->rangeCount == 0) {
        return;
    }
    Mox_AppendPrintfToObj(textObj, "  Exception ranges %d, depth %d:\n", codePtr->rangeCount,
            codePtr->peakRangeDepth);
    for (int i = 0; i < codePtr->rangeCount; i++) {
        ExceptionRange *rangePtr = &codePtr->ranges[i];
        if (rangePtr->type != RANGE_LOOP && rangePtr->type != RANGE_CATCH) {
            Mox_Panic("MoxDisassembleByteCodeObj: bad ExceptionRange type %d", rangePtr->type);
        }
        // The last pc shown is inclusive: a range that starts at 10 and is 5 bytes long prints as
        // 10-14.
        Mox_AppendPrintfToObj(textObj, "      %d: level %d, %s, pc %d-%d, ", i, rangePtr->level,
                rangePtr->type == RANGE_LOOP ? "loop" : "catch", rangePtr->codeFrom,
                rangePtr->codeFrom + rangePtr->codeLength - 1);
        if (rangePtr->type == RANGE_LOOP) {
            Mox_AppendPrintfToObj(textObj, "continue %d, break %d\n", rangePtr->continueTarget,
                    rangePtr->breakTarget);
        } else {
            Mox_AppendPrintfToObj(textObj, "catch %d\n", rangePtr->catchTarget);
        }
    }
}

// Builds the listing of a value that must already hold a ByteCode, as its internal form is read
// unchecked. Header and ranges come first, then a table of command extents, then the instructions
// under the source text of their commands. The new object has no reference yet.
Mox_Obj *MoxDisassembleByteCodeObj(Mox_Obj *objPtr)
{
    ByteCode *codePtr = ByteCodeOf(objPtr);
    Mox_Obj *textObj = Mox_NewObj();
    Mox_Interp *interp = codePtr->interp;
    Mox_AppendPrintfToObj(textObj, "ByteCode 0x%llx, refCt %u, epoch %u, interp 0x%llx (epoch %u)\n",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(codePtr)),
            static_cast<unsigned>(codePtr->refCount), codePtr->compileEpoch,
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(interp)),
            static_cast<unsigned>(interp->compileEpoch));
    Mox_AppendToObj(textObj, "  Source ", -1);
    PrintSource(textObj, codePtr->source, codePtr->sourceLength, 55);
    int instCount = 0;
    for (const unsigned char *pc = codePtr->codeBase; pc < codePtr->codeBase + codePtr->codeLength;
            pc += *pc < MOX_NUM_INSTRUCTIONS ? moxInstructionTable[*pc].numBytes : 1) {
        instCount++;
    }
    Mox_AppendPrintfToObj(textObj, "\n  Cmds %d, src %d, inst %d, litObjs %u, aux %d, stkDepth %u, code/src %.2f\n",
            codePtr->commandCount, codePtr->sourceLength, instCount, static_cast<unsigned>(codePtr->literalCount),
            codePtr->auxCount, static_cast<unsigned>(codePtr->peakStackDepth), 0.0);
    AppendRanges(codePtr, textObj);

    const unsigned char *pc = codePtr->codeBase;
    const unsigned char *codeEnd = codePtr->codeBase + codePtr->codeLength;
    // Without commands there are no headings to interleave, so the instructions are listed
    // straight through.
    if (codePtr->commandCount == 0) {
        while (pc < codeEnd) {
            Mox_AppendToObj(textObj, "    ", -1);
            pc += FormatInstruction(codePtr, pc, textObj);
        }
        return textObj;
    }
    Mox_AppendPrintfToObj(textObj, "  Commands %d:", codePtr->commandCount);
    const unsigned char *codeDelta = codePtr->codeDeltas, *codeLength = codePtr->codeLengths;
    const unsigned char *srcDelta = codePtr->srcDeltas, *srcLength = codePtr->srcLengths;
    int codeOffset = 0, srcOffset = 0;
    for (int i = 0; i < codePtr->commandCount; i++) {
        codeOffset += DecodeNumber(&codeDelta);
        int numCode = DecodeNumber(&codeLength);
        srcOffset += DecodeNumber(&srcDelta);
        int numSrc = DecodeNumber(&srcLength);
        // Two commands share a row: even positions start a new line, odd ones continue it. Numbers
        // are printed from 1, and the pc and source ends are inclusive.
        Mox_AppendPrintfToObj(textObj, "%s%4d: pc %d-%d, src %d-%d", (i % 2) ? "     " : "\n   ", i + 1,
                codeOffset, codeOffset + numCode - 1, srcOffset, srcOffset + numSrc - 1);
    }
    Mox_AppendToObj(textObj, "\n", 1);
    // The runs can only be read forwards, so the second pass starts again at their beginnings with
    // both offsets at 0.
    codeDelta = codePtr->codeDeltas;
    srcDelta = codePtr->srcDeltas;
    srcLength = codePtr->srcLengths;
    codeOffset = 0;
    srcOffset = 0;
    for (int i = 0; i < codePtr->commandCount; i++) {
        codeOffset += DecodeNumber(&codeDelta);
        srcOffset += DecodeNumber(&srcDelta);
        int numSrc = DecodeNumber(&srcLength);
        // Prints the instructions in front of this command's start, which belong to the commands
        // already announced. A nested command at the same offset prints none, so the two headings
        // follow each other directly.
        while (pc < codePtr->codeBase + codeOffset) {
            Mox_AppendToObj(textObj, "    ", -1);
            pc += FormatInstruction(codePtr, pc, textObj);
        }
        Mox_AppendPrintfToObj(textObj, "  Command %d: ", i + 1);
        PrintSource(textObj, codePtr->source + srcOffset, numSrc, 55);
        Mox_AppendToObj(textObj, "\n", 1);
    }
    // No further heading follows the last command, so its instructions and the closing ones are
    // printed here.
    while (pc < codeEnd) {
        Mox_AppendToObj(textObj, "    ", -1);
        pc += FormatInstruction(codePtr, pc, textObj);
    }
    return textObj;
}

// ---- interpreter hooks -------------------------------------------------------------------------------

void MoxDeleteInterpLiterals(Mox_Interp *interp)
{
    auto *tablePtr = static_cast<LiteralTable *>(interp->literalTable);
    if (tablePtr == nullptr) {
        return;
    }
    // The table's contents are deleted before its own block is freed. The pointer is then cleared,
    // so a second call finds nothing to do.
    MoxDeleteLiteralTable(interp, tablePtr);
    Mox_Free(tablePtr);
    interp->literalTable = nullptr;
}

// ::mox::unsupported::disassemble type ...
static int DisassembleObjCmd(void *clientData, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    (void)clientData;
    static const char *const types[] = {"lambda", "method", "objmethod", "proc", "script", nullptr};
    enum { DISAS_LAMBDA, DISAS_METHOD, DISAS_OBJMETHOD, DISAS_PROC, DISAS_SCRIPT };
    if (objc < 2) {
        Mox_WrongNumArgs(interp, 1, objv, "type ...");
        return MOX_ERROR;
    }
    int type;
    if (Mox_GetIndexFromObj(interp, objv[1], types, "type", 0, &type) != MOX_OK) {
        return MOX_ERROR;
    }
    if (type == DISAS_PROC) {
        if (objc != 3) {
            Mox_WrongNumArgs(interp, 2, objv, "procName");
            return MOX_ERROR;
        }
        Proc *procPtr = MoxFindProc(interp, Mox_GetString(objv[2]));
        if (procPtr == nullptr) {
            Mox_SetObjResult(interp, Mox_ObjPrintf("\"%s\" isn't a procedure", Mox_GetString(objv[2])));
            Mox_SetErrorCode(interp, "MOX", "LOOKUP", "PROC", Mox_GetString(objv[2]), nullptr);
            return MOX_ERROR;
        }
        // The body is compiled in the namespace of the procedure's command, since name lookup
        // during compilation depends on it. Without such a command the global namespace is used.
        Namespace *nsPtr = procPtr->command != nullptr && procPtr->command->namespacePtr != nullptr
                ? procPtr->command->namespacePtr : interp->globalNamespace;
        MoxProcCompileBody(interp, procPtr, nsPtr, true);
        // Whether the compilation worked is judged by the body's type. Disassembling any other
        // internal form would read its pointers as a ByteCode.
        if (procPtr->body->type != &moxByteCodeType) {
            Mox_SetObjResult(interp, Mox_NewStringObj("the procedure body could not be compiled", -1));
            Mox_SetErrorCode(interp, "MOX", "OPERATION", "DISASSEMBLE", nullptr);
            return MOX_ERROR;
        }
        Mox_SetObjResult(interp, MoxDisassembleByteCodeObj(procPtr->body));
        return MOX_OK;
    }
    if (type != DISAS_SCRIPT) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("can't disassemble a %s yet", types[type]));
        Mox_SetErrorCode(interp, "MOX", "UNSUPPORTED", "DISASSEMBLE", types[type], nullptr);
        return MOX_ERROR;
    }
    if (objc != 3) {
        Mox_WrongNumArgs(interp, 2, objv, "script");
        return MOX_ERROR;
    }
    // Compiling installs the bytecode in the argument value itself, which is what the disassembler
    // then reads. A script with a syntax error is listed too, showing the code that raises the
    // error.
    Mox_Obj *scriptObj = objv[2];
    (void)MoxCompileObj(interp, scriptObj, nullptr, 0);
    Mox_SetObjResult(interp, MoxDisassembleByteCodeObj(scriptObj));
    return MOX_OK;
}

void MoxInitCompileCommands(Mox_Interp *interp)
{
    // The namespace has to exist before a command with that qualified name is created in it;
    // failing to make it is fatal.
    if (MoxEnsureNamespace(interp, "::mox::unsupported") == nullptr) {
        Mox_Panic("can't create the ::mox::unsupported namespace");
    }
    (void)Mox_CreateObjCommand(interp, "::mox::unsupported::disassemble", DisassembleObjCmd, nullptr, nullptr);
}
