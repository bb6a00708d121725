// moxCompCmds.cpp: command compilers for variables, control flow and lists,
// and the helpers every command compiler shares.
//
// A compiler either emits code that leaves exactly one value (the command's
// result) and returns MOX_OK, or returns MOX_ERROR to decline; the caller
// then throws away whatever was emitted and compiles a plain invocation. So
// a compiler accepts only forms whose run-time behaviour (results, messages,
// error codes, traces) it reproduces exactly. Script compilation is in
// moxCompile.cpp, expressions in moxCompExpr.cpp, the dict, string and
// switch compilers in moxCompCmdsSZ.cpp.
#include "moxCompile.h"

#include <cstdio>
#include <cstring>

// ---- word helpers --------------------------------------------------------------------------

static inline Mox_Token *NextWord(Mox_Token *tokenPtr) { return tokenPtr + tokenPtr->componentCount + 1; }

// Walks word by word from the first token, since a word's size in tokens is known only from its
// componentCount. The index is not checked against wordCount, so callers test the word count
// first.
static inline Mox_Token *WordAt(Mox_Parse *parsePtr, int index)
{
    Mox_Token *tokenPtr = parsePtr->tokens;
    for (int i = 0; i < index; i++) {
        tokenPtr = NextWord(tokenPtr);
    }
    return tokenPtr;
}

static inline bool IsSimpleWord(const Mox_Token *tokenPtr) { return tokenPtr->kind == MOX_TOKEN_SIMPLE_WORD; }

// Works within numBytes because token text points into the script and does not end at the word.
// "a::b" gives true, "a:b" false, and names of zero or one byte never enter the loop.
static bool HasNamespaceSeparator(const char *name, int numBytes)
{
    for (int i = 0; i + 1 < numBytes; i++) {
        if (name[i] == ':' && name[i + 1] == ':') {
            return true;
        }
    }
    return false;
}

// A null procPtr means the code being compiled belongs to no procedure, so compilers that need
// named slots or unnamed temporaries test this before they ask for any.
static inline bool HasLocalTable(const CompileEnv *envPtr) { return envPtr->procPtr != nullptr; }

// ---- MoxPushVarName and the local-scalar test -------------------------------------------------

void MoxPushVarName(Mox_Interp *interp, Mox_Token *varTokenPtr, CompileEnv *envPtr, int flags,
        int *localIndexPtr, int *isScalarPtr)
{
    // Leaves on the stack only what the later variable instruction still needs: nothing for a
    // scalar with a local slot, the element for an array with a slot, the name for a scalar
    // without one, and the name with the element above it otherwise. With no slot, "a(b)" pushes
    // "a" then "b" and reports index -1 and isScalar 0.
    const char *name = nullptr;
    int nameBytes = 0;
    const char *element = nullptr;       // a simple element text, or null
    int elementBytes = 0;
    Mox_Token *elemTokens = nullptr;     // element given as tokens (built here)
    int elemTokenCount = 0;
    bool isSimpleName = false;
    bool isElement = false;

    int componentCount = varTokenPtr->componentCount;
    // A braced name fits neither this branch nor the next one, so it is pushed whole as text
    // further down and accessed by name, even when it looks like an element.
    if (IsSimpleWord(varTokenPtr) && varTokenPtr->start[0] != '{') {
        isSimpleName = true;
        name = varTokenPtr[1].start;
        nameBytes = varTokenPtr[1].length;
        // The closing parenthesis alone does not make an element: "a)" has no "(" and stays a
        // scalar name. The first "(" ends the array name, so further parentheses belong to the
        // element.
        if (nameBytes > 0 && name[nameBytes - 1] == ')') {
            const char *open = static_cast<const char *>(memchr(name, '(', static_cast<size_t>(nameBytes)));
            if (open != nullptr) {
                isElement = true;
                element = open + 1;
                // Computed before nameBytes is shortened, because it needs the full length. For
                // "a(b)", nameBytes is 4 and the element starts at byte 2, so this gives 3 - 2 = 1
                // byte, and nameBytes then becomes 1. "a()" gives an element of 0 bytes, which is
                // pushed as an empty literal.
                elementBytes = static_cast<int>(name + nameBytes - 1 - element);
                nameBytes = static_cast<int>(open - name);
            }
        }
    } else if (varTokenPtr->kind == MOX_TOKEN_WORD && componentCount > 1 && varTokenPtr[1].kind == MOX_TOKEN_TEXT
            && varTokenPtr[componentCount].kind == MOX_TOKEN_TEXT
            && varTokenPtr[componentCount].length > 0
            && varTokenPtr[componentCount].start[varTokenPtr[componentCount].length - 1] == ')') {
        // "name(" text, then substitutions, then text ending in ")": the
        // name is known now and the element is compiled from its tokens.
        const char *first = varTokenPtr[1].start;
        int firstBytes = varTokenPtr[1].length;
        const char *open = static_cast<const char *>(memchr(first, '(', static_cast<size_t>(firstBytes)));
        // Without "(" in the leading text the array name itself depends on a substitution, so
        // isSimpleName stays false and the whole word is compiled as a computed name.
        if (open != nullptr) {
            isSimpleName = true;
            isElement = true;
            name = first;
            nameBytes = static_cast<int>(open - first);
            // One slot per component is enough: at most one piece of the head text, the
            // componentCount - 2 tokens in between and the shortened last text.
            elemTokens = static_cast<Mox_Token *>(Mox_Alloc(sizeof(Mox_Token) * static_cast<size_t>(componentCount)));
            // The text between "(" and the first substitution. For the word a(x$i) the first text
            // is "a(x", so this is 3 - 2 = 1 byte, "x"; for a($i) it is 0 and no empty token is
            // made.
            int headBytes = static_cast<int>(first + firstBytes - (open + 1));
            if (headBytes > 0) {
                elemTokens[elemTokenCount++] = {MOX_TOKEN_TEXT, open + 1, headBytes, 0};
            }
            // Copies nested tokens too. They keep their order and their own componentCount, so a
            // variable token is still followed by its parts when MoxCompileTokens walks the array.
            for (int i = 2; i < componentCount; i++) {
                elemTokens[elemTokenCount++] = varTokenPtr[i];
            }
            // A copy is shortened by the closing parenthesis, so the parser's own tokens stay as
            // they were. When the text was only ")", nothing is left and no token is added.
            Mox_Token last = varTokenPtr[componentCount];
            last.length--;
            if (last.length > 0) {
                elemTokens[elemTokenCount++] = last;
            }
        }
    }

    int localIndex = -1;
    // The name is computed at run time. It is reported as a scalar without a slot although its
    // text may turn out to name an element; callers that care about the difference, such as
    // CompileLsetCmd, have to check the word's kind themselves.
    if (!isSimpleName) {
        MoxCompileTokens(interp, varTokenPtr + 1, componentCount, envPtr);
        *localIndexPtr = -1;
        *isScalarPtr = 1;
        return;
    }
    if (!HasNamespaceSeparator(name, nameBytes)) {
        localIndex = MoxFindCompiledLocal(name, nameBytes, 1, envPtr);
        // Callers whose instructions have only a 1-byte index pass this flag. Slot 255 is still
        // used directly; slot 256 is treated as no slot, so the name is pushed and the by-name
        // form is emitted.
        if ((flags & MOX_NO_LARGE_INDEX) && localIndex > 255) {
            localIndex = -1;
        }
    }
    // The name has to go below the element, because the by-name array instructions take the two in
    // that order.
    if (localIndex < 0) {
        MoxPushLiteral(envPtr, name, nameBytes);
    }
    if (isElement) {
        if (elemTokens != nullptr) {
            // The token array is empty only if both the head and the shortened tail had no text
            // and nothing stood between them; the element is then the empty string, which still
            // needs its place on the stack.
            if (elemTokenCount > 0) {
                MoxCompileTokens(interp, elemTokens, elemTokenCount, envPtr);
            } else {
                MoxPushLiteral(envPtr, "", 0);
            }
            // The array was built above only together with isSimpleName and isElement, so this is
            // the one place that has to release it.
            Mox_Free(elemTokens);
        } else {
            MoxPushLiteral(envPtr, element, elementBytes);
        }
    }
    *localIndexPtr = localIndex;
    *isScalarPtr = isElement ? 0 : 1;
}

// Emits nothing, so a compiler can probe all its variable words with it and still decline. Unlike
// MoxPushVarName it also accepts braced names, as it looks only at the text inside. The lookup may
// allot a slot for a name that had none.
int MoxLocalScalarFromToken(Mox_Token *tokenPtr, CompileEnv *envPtr)
{
    if (!IsSimpleWord(tokenPtr)) {
        return -1;
    }
    CallFrame *framePtr = envPtr->interp->varFrame;
    // Outside a procedure a slot is still possible when the current variable frame carries a cache
    // of local names; with neither there is nothing to look up.
    if (!HasLocalTable(envPtr) && (framePtr == nullptr || framePtr->localCache == nullptr)) {
        return -1;
    }
    const char *name = tokenPtr[1].start;
    int numBytes = tokenPtr[1].length;
    if (HasNamespaceSeparator(name, numBytes)) {
        return -1;
    }
    // An element has no scalar slot. Only a name with both the final ")" and an earlier "(" counts
    // as one.
    if (numBytes > 0 && name[numBytes - 1] == ')' && memchr(name, '(', static_cast<size_t>(numBytes)) != nullptr) {
        return -1;
    }
    return MoxFindCompiledLocal(name, numBytes, 1, envPtr);
}

// Expects the result value on the stack already. The options dictionary goes above it as a
// literal, and the completion code and level travel as the instruction's two 4-byte operands.
void MoxCompileReturnInternal(CompileEnv *envPtr, int opcode, int code, int level, Mox_Obj *returnOpts)
{
    MoxEmitPush(envPtr, MoxAddLiteralObj(envPtr, returnOpts, nullptr));
    MoxEmitInst44(envPtr, opcode, code, level);
}

// Emits what brings the stack from its present depth down to the depth the loop range had when it
// was opened, so that a jump out of half-built command words leaves nothing behind. The caller
// emits the jump itself afterwards.
void MoxCleanupStackForBreakContinue(CompileEnv *envPtr, ExceptionRangeAux *auxPtr)
{
    int savedDepth = envPtr->stackDepth;
    // Argument expansions opened since the range began have to be dropped first, each by its own
    // instruction. With expandDepth 2 and expandLevel 0, two expandDrop instructions go out.
    int surplus = envPtr->expandDepth - auxPtr->expandLevel;
    if (surplus > 0) {
        for (int i = 0; i < surplus; i++) {
            MoxEmitInst(envPtr, INST_expandDrop);
        }
        // The depth is taken from what the range recorded rather than counted down, and the plain
        // pops below start from there.
        envPtr->stackDepth = auxPtr->expandStackDepth;
    }
    // Ends because each emitted pop also lowers envPtr->stackDepth by one.
    while (envPtr->stackDepth > auxPtr->stackDepth) {
        MoxEmitInst(envPtr, INST_pop);
    }
    // The pops run only on the path that jumps away. Code compiled after the jump is laid out as
    // if they had not happened, so the tracked depth goes back to its earlier value.
    envPtr->stackDepth = savedDepth;
}

// ---- shared pieces of the compilers below ------------------------------------------------------

// Pushes a word: a simple word as a literal, anything else by its tokens.
static void PushWord(Mox_Interp *interp, Mox_Token *tokenPtr, CompileEnv *envPtr)
{
    if (IsSimpleWord(tokenPtr)) {
        MoxPushLiteral(envPtr, tokenPtr[1].start, tokenPtr[1].length);
        return;
    }
    MoxCompileTokens(interp, tokenPtr + 1, tokenPtr->componentCount, envPtr);
}

// Compiles a simple word as a script inline.
static void CompileBodyWord(Mox_Interp *interp, Mox_Token *tokenPtr, CompileEnv *envPtr)
{
    // The body leaves its result as one value on the stack; the caller has to pop it, collect it
    // or let it stand as the command's result. The word must be simple, which the callers check
    // before they emit anything.
    MoxCompileCmdWord(interp, tokenPtr + 1, tokenPtr->componentCount, envPtr);
}

static bool WordIs(const Mox_Token *tokenPtr, const char *text)
{
    // The lengths are compared first, so memcmp cannot run past a shorter word and a mere prefix
    // does not match. Quoted or braced keywords match as well, since only the inner text is
    // compared.
    size_t numBytes = strlen(text);
    return IsSimpleWord(tokenPtr) && static_cast<size_t>(tokenPtr[1].length) == numBytes
            && memcmp(tokenPtr[1].start, text, numBytes) == 0;
}

// The value of a word known at compile time (new, referenced), or null.
static Mox_Obj *KnownValue(Mox_Token *tokenPtr)
{
    // Asking with a null object only tests the word; the second call below fills the new object.
    // The caller gets one reference and has to release it.
    if (!MoxWordKnownAtCompileTime(tokenPtr, nullptr)) {
        return nullptr;
    }
    Mox_Obj *valueObj = Mox_NewObj();
    Mox_IncrRefCount(valueObj);
    (void)MoxWordKnownAtCompileTime(tokenPtr, valueObj);
    return valueObj;
}

static void EmitLocal(CompileEnv *envPtr, int opcode1, int opcode4, int localIndex)
{
    // Slot 255 takes the 2-byte instruction, slot 256 the 5-byte one. The index must not be
    // negative: -1 would pass this test and go out as an operand byte.
    if (localIndex <= 255) {
        MoxEmitInst1(envPtr, opcode1, localIndex);
    } else {
        MoxEmitInst4(envPtr, opcode4, localIndex);
    }
}

// The six forms of one variable instruction: scalar or element, by local
// (1- and 4-byte index) or by the name parts on the stack.
struct VarOpcodes {
    // The tables below are filled by position, so the order of these fields and of each table's
    // opcodes has to stay the same.
    int scalar1, scalar4, scalarStk, array1, array4, arrayStk;
};
constexpr VarOpcodes loadOpcodes = {INST_loadScalar1, INST_loadScalar4, INST_loadStk, INST_loadArray1,
        INST_loadArray4, INST_loadArrayStk};
constexpr VarOpcodes storeOpcodes = {INST_storeScalar1, INST_storeScalar4, INST_storeStk, INST_storeArray1,
        INST_storeArray4, INST_storeArrayStk};
constexpr VarOpcodes appendOpcodes = {INST_appendScalar1, INST_appendScalar4, INST_appendStk, INST_appendArray1,
        INST_appendArray4, INST_appendArrayStk};
constexpr VarOpcodes lappendOpcodes = {INST_lappendScalar1, INST_lappendScalar4, INST_lappendStk,
        INST_lappendArray1, INST_lappendArray4, INST_lappendArrayStk};

// Emits the form that fits the variable MoxPushVarName described.
static void EmitVarOp(CompileEnv *envPtr, const VarOpcodes &ops, int localIndex, int isScalar)
{
    // With a slot, the stack holds at most the element and the new value; without one, the name
    // parts lie below the value. The index and isScalar must come unchanged from the same
    // MoxPushVarName call, or the instruction would take the wrong number of values.
    if (localIndex >= 0) {
        EmitLocal(envPtr, isScalar ? ops.scalar1 : ops.array1, isScalar ? ops.scalar4 : ops.array4, localIndex);
    } else {
        MoxEmitInst(envPtr, isScalar ? ops.scalarStk : ops.arrayStk);
    }
}

// Loads or stores the variable MoxPushVarName described.
static void EmitVarAccess(CompileEnv *envPtr, bool isStore, int localIndex, int isScalar)
{
    EmitVarOp(envPtr, isStore ? storeOpcodes : loadOpcodes, localIndex, isScalar);
}

// An instruction with two 1-byte operands: the second rides on a nop whose
// byte is then overwritten (a nop changes neither depth nor state).
static void EmitInst11(CompileEnv *envPtr, int opcode, int operand1, int operand2)
{
    // The first operand must fit in a byte, which is why CompileIncrCmd asks for slots with
    // MOX_NO_LARGE_INDEX.
    MoxEmitInst1(envPtr, opcode, operand1);
    MoxEmitInst(envPtr, INST_nop);
    // A negative second operand is stored in two's complement, so an increment of -1 becomes the
    // byte 255. The pointer refers to the byte just emitted, so nothing may be emitted between the
    // nop and this line.
    envPtr->codeNext[-1] = static_cast<unsigned char>(operand2);
}

// For backward targets only: the distance counts from the jump's own first byte and is negative.
// Target 10 seen from offset 138 gives -128 and still fits the short form; from 139 it gives -129
// and takes the 4-byte form. A long forward distance would pass this test wrongly.
static void EmitJumpBack(CompileEnv *envPtr, int opcode1, int opcode4, int target)
{
    int distance = target - MoxCurrentOffset(envPtr);
    if (distance >= -128) {
        MoxEmitInst1(envPtr, opcode1, distance);
    } else {
        MoxEmitInst4(envPtr, opcode4, distance);
    }
}

// Records that the code from codeFrom to here is the body of the command
// being compiled, so errors inside it report label as the command does.
static void NoteBody(CompileEnv *envPtr, int ownerIndex, int codeFrom, const Mox_Token *bodyTokenPtr, const char *label,
        bool hasLine)
{
    // Has to be called right after the body is compiled, because the current offset is taken as
    // its end. ownerIndex must have been read before the body, whose own commands raise
    // commandCount.
    auto *notePtr = static_cast<BodyNote *>(Mox_Alloc(sizeof(BodyNote)));
    notePtr->cmdIndex = ownerIndex;
    notePtr->codeFrom = codeFrom;
    notePtr->codeTo = MoxCurrentOffset(envPtr);
    // Kept as an offset into the source rather than a pointer, so the body word has to lie within
    // envPtr->source.
    notePtr->srcFrom = static_cast<int>(bodyTokenPtr[1].start - envPtr->source);
    // Only the pointer is stored, and neither the copy nor the free function below touches the
    // text, so labels have to be string literals or live as long.
    notePtr->label = label;
    notePtr->hasLine = hasLine;
    notePtr->isCaught = false;
    (void)MoxCreateAuxData(notePtr, &moxBodyNoteType, envPtr);
}

// Records that the code from codeFrom to here is a body its command runs as
// a script of its own inside a catch range: a caught error's line then
// counts from the body's first line. label (or null) is what the command
// adds for the body when an error passes through it uncaught (a limit).
static void NoteCaughtBody(CompileEnv *envPtr, int ownerIndex, int codeFrom, const Mox_Token *bodyTokenPtr,
        const char *label)
{
    // Differs from NoteBody in the two flags: such a body has a line of its own and is marked as
    // caught. The handler and finally bodies of try pass a null label, the bodies of catch and try
    // a text.
    auto *notePtr = static_cast<BodyNote *>(Mox_Alloc(sizeof(BodyNote)));
    notePtr->cmdIndex = ownerIndex;
    notePtr->codeFrom = codeFrom;
    notePtr->codeTo = MoxCurrentOffset(envPtr);
    notePtr->srcFrom = static_cast<int>(bodyTokenPtr[1].start - envPtr->source);
    notePtr->label = label;
    notePtr->hasLine = true;
    notePtr->isCaught = true;
    (void)MoxCreateAuxData(notePtr, &moxBodyNoteType, envPtr);
}

// A flat copy is enough because the note owns nothing: its label points to static text and the
// other fields are plain numbers and flags.
static void *DupBodyNote(void *clientData)
{
    auto *copyPtr = static_cast<BodyNote *>(Mox_Alloc(sizeof(BodyNote)));
    *copyPtr = *static_cast<BodyNote *>(clientData);
    return copyPtr;
}

static void FreeBodyNote(void *clientData) { Mox_Free(clientData); }

// The null entry is the print function, which moxForeachInfoType below does supply.
const AuxDataType moxBodyNoteType = {"BodyNote", DupBodyNote, FreeBodyNote, nullptr};

// A literal constant index (an integer, end or end-n) in the encoding of
// OPND_IDX4; false when the word is none.
static bool ConstantIndex(Mox_Token *tokenPtr, int *encodedPtr)
{
    // A word with substitutions could yield a different index on each run, so it is not constant.
    if (!IsSimpleWord(tokenPtr)) {
        return false;
    }
    Mox_Obj *indexObj = Mox_NewStringObj(tokenPtr[1].start, tokenPtr[1].length);
    Mox_IncrRefCount(indexObj);
    constexpr int END1 = 1000000000, END2 = 2000000000;
    int index1, index2;
    // The same text is read against two different list ends. An absolute index gives the same
    // number both times, while an end-relative one moves with the end. "5" gives 5 and 5; "end-1"
    // gives 999999999 and 1999999999. The null interpreter keeps a failed reading from leaving a
    // message.
    bool isKnown = MoxGetIntForIndex(nullptr, indexObj, END1, &index1) == MOX_OK
            && MoxGetIntForIndex(nullptr, indexObj, END2, &index2) == MOX_OK;
    Mox_DecrRefCount(indexObj);
    if (!isKnown) {
        return false;
    }
    // An absolute index: a value of 0 or more is its own encoding, and anything negative becomes
    // -1, the place before the first element. So "-4" is encoded as -1.
    if (index1 == index2) {
        if (index1 > 100000000) {
            return false;                   // close to the probe ends: not worth the doubt
        }
        *encodedPtr = index1 < -1 ? -1 : index1;
        return true;
    }
    // End-relative indices are encoded downwards from -2, so they cannot collide with -1: "end"
    // has offset 0 and gives -2, "end-1" has offset -1 and gives -3.
    int offset = index1 - END1;
    // Both readings must lie equally far from their end. An index past the end such as "end+1" has
    // offset 1 and is refused, as is any offset so large that the encoding leaves its range.
    if (index2 - END2 != offset || offset > 0 || offset < -100000000) {
        return false;
    }
    *encodedPtr = -2 + offset;
    return true;
}

// ---- set, incr, append, lappend ----------------------------------------------------------------

static int CompileSetCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    // Two words read the variable, three store into it. The stored or loaded value stays on the
    // stack as the command's result.
    if (parsePtr->wordCount != 2 && parsePtr->wordCount != 3) {
        return MOX_ERROR;
    }
    Mox_Token *varTokenPtr = WordAt(parsePtr, 1);
    int localIndex, isScalar;
    // The name parts go out before the value word, so substitutions run from left to right and the
    // value ends up on top, where the store instructions take it.
    MoxPushVarName(interp, varTokenPtr, envPtr, 0, &localIndex, &isScalar);
    bool isStore = parsePtr->wordCount == 3;
    if (isStore) {
        PushWord(interp, NextWord(varTokenPtr), envPtr);
    }
    EmitVarAccess(envPtr, isStore, localIndex, isScalar);
    return MOX_OK;
}

static int CompileIncrCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    if (parsePtr->wordCount != 2 && parsePtr->wordCount != 3) {
        return MOX_ERROR;
    }
    Mox_Token *varTokenPtr = WordAt(parsePtr, 1);
    int localIndex, isScalar;
    // The incr instructions used below have only 1-byte slot operands, so a slot above 255 is
    // turned into access by name here.
    MoxPushVarName(interp, varTokenPtr, envPtr, MOX_NO_LARGE_INDEX, &localIndex, &isScalar);
    // Without an increment word the amount is 1, which goes into the instruction like any other
    // small constant.
    bool isImmediate = true;
    int immediate = 1;
    if (parsePtr->wordCount == 3) {
        Mox_Token *incrTokenPtr = NextWord(varTokenPtr);
        isImmediate = false;
        if (IsSimpleWord(incrTokenPtr)) {
            Mox_Obj *incrObj = Mox_NewStringObj(incrTokenPtr[1].start, incrTokenPtr[1].length);
            Mox_IncrRefCount(incrObj);
            // Only a true small integer: the wide-integer reader also takes
            // 2^64-1 as -1, which incr does not.
            void *numberPtr;
            int kind;
            // Text that is no number, or a number of another kind, is not refused here. It is
            // pushed like any other word, and the instruction deals with it at run time.
            if (MoxGetNumberFromObj(nullptr, incrObj, &numberPtr, &kind) == MOX_OK && kind == MOX_NUMBER_LONG) {
                int64_t value = *static_cast<int64_t *>(numberPtr);
                // The amount has to fit in one signed operand byte. "incr x 100" carries it in the
                // instruction; "incr x 200" pushes "200" and uses the form that takes it from the
                // stack.
                if (value >= -127 && value <= 127) {
                    isImmediate = true;
                    immediate = static_cast<int>(value);
                }
            }
            Mox_DecrRefCount(incrObj);
        }
        if (!isImmediate) {
            PushWord(interp, incrTokenPtr, envPtr);
        }
    }
    if (isImmediate) {
        // In the immediate forms only the name parts lie on the stack; in the forms after this
        // block the increment lies above them. The choice between slot and name follows what
        // MoxPushVarName pushed.
        if (isScalar) {
            if (localIndex >= 0) {
                EmitInst11(envPtr, INST_incrScalar1Imm, localIndex, immediate);
            } else {
                MoxEmitInst1(envPtr, INST_incrStkImm, immediate);
            }
        } else if (localIndex >= 0) {
            EmitInst11(envPtr, INST_incrArray1Imm, localIndex, immediate);
        } else {
            MoxEmitInst1(envPtr, INST_incrArrayStkImm, immediate);
        }
        return MOX_OK;
    }
    if (isScalar) {
        if (localIndex >= 0) {
            MoxEmitInst1(envPtr, INST_incrScalar1, localIndex);
        } else {
            MoxEmitInst(envPtr, INST_incrStk);
        }
    } else if (localIndex >= 0) {
        MoxEmitInst1(envPtr, INST_incrArray1, localIndex);
    } else {
        MoxEmitInst(envPtr, INST_incrArrayStk);
    }
    return MOX_OK;
}

static int CompileAppendCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *cmdPtr, CompileEnv *envPtr)
{
    int wordCount = parsePtr->wordCount;
    if (wordCount < 2) {
        return MOX_ERROR;
    }
    // Without a value append only reads the variable, which is the two-word form of set.
    if (wordCount == 2) {
        return CompileSetCmd(interp, parsePtr, cmdPtr, envPtr);
    }
    Mox_Token *varTokenPtr = WordAt(parsePtr, 1);
    // Several values need several instructions on the same variable. Only a local scalar can be
    // reached again without its name on the stack, so every other kind of name is declined before
    // anything is emitted.
    if (wordCount > 3) {
        int localIndex = HasLocalTable(envPtr) ? MoxLocalScalarFromToken(varTokenPtr, envPtr) : -1;
        if (localIndex < 0) {
            return MOX_ERROR;
        }
        // Every value is substituted before the first append, as the
        // command does; then one append (and write trace) per value.
        Mox_Token *tokenPtr = NextWord(varTokenPtr);
        for (int i = 2; i < wordCount; i++, tokenPtr = NextWord(tokenPtr)) {
            PushWord(interp, tokenPtr, envPtr);
        }
        // Brings the first value to the top. For "append x a b c" the stack a b c becomes c b a,
        // and the instructions then take a, b and c in that order.
        MoxEmitInst4(envPtr, INST_reverse, wordCount - 2);
        for (int i = 2; i < wordCount; i++) {
            EmitLocal(envPtr, INST_appendScalar1, INST_appendScalar4, localIndex);
            // Each append leaves the variable's new value. All but the last are dropped, to
            // uncover the next value; the last one is the command's result.
            if (i < wordCount - 1) {
                MoxEmitInst(envPtr, INST_pop);
            }
        }
        return MOX_OK;
    }
    int localIndex, isScalar;
    MoxPushVarName(interp, varTokenPtr, envPtr, 0, &localIndex, &isScalar);
    PushWord(interp, NextWord(varTokenPtr), envPtr);
    EmitVarOp(envPtr, appendOpcodes, localIndex, isScalar);
    return MOX_OK;
}

// Only the one-value form: the command appends several values in one write
// (one trace), which per-value instructions could not reproduce.
static int CompileLappendCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    // The slotless forms in lappendOpcodes are still needed inside a procedure, for names with
    // "::" or computed names.
    if (parsePtr->wordCount != 3 || !HasLocalTable(envPtr)) {
        return MOX_ERROR;
    }
    Mox_Token *varTokenPtr = WordAt(parsePtr, 1);
    int localIndex, isScalar;
    MoxPushVarName(interp, varTokenPtr, envPtr, 0, &localIndex, &isScalar);
    PushWord(interp, NextWord(varTokenPtr), envPtr);
    EmitVarOp(envPtr, lappendOpcodes, localIndex, isScalar);
    return MOX_OK;
}

// ---- if, while, for ------------------------------------------------------------------------------

// Whether the words of an if command form a complete, well-formed command
// (what the command checks before it runs a body).
static bool IfIsWellFormed(Mox_Parse *parsePtr)
{
    // Runs before CompileIfCmd emits anything, which lets that function walk the same words later
    // without checking the count at each step. Requiring simple words also means that no
    // substitution is lost when a clause is left out.
    int wordCount = parsePtr->wordCount;
    Mox_Token *tokenPtr = parsePtr->tokens;
    for (int i = 0; i < wordCount; i++, tokenPtr = NextWord(tokenPtr)) {
        if (!IsSimpleWord(tokenPtr)) {
            return false;
        }
    }
    // i and tokenPtr advance together. After the last word tokenPtr points behind the tokens, so i
    // is compared with wordCount before the token is read.
    int i = 1;
    tokenPtr = WordAt(parsePtr, 1);
    for (;;) {
        if (i >= wordCount) {
            return false;                    // no expression
        }
        i++;
        tokenPtr = NextWord(tokenPtr);
        if (i < wordCount && WordIs(tokenPtr, "then")) {
            i++;
            tokenPtr = NextWord(tokenPtr);
        }
        if (i >= wordCount) {
            return false;                    // no body
        }
        i++;
        tokenPtr = NextWord(tokenPtr);
        if (i >= wordCount) {
            return true;
        }
        if (WordIs(tokenPtr, "elseif")) {
            i++;
            tokenPtr = NextWord(tokenPtr);
            continue;
        }
        if (WordIs(tokenPtr, "else")) {
            i++;
        }
        // The word at i must be the last one, with or without "else" before it. "if a b c" has
        // wordCount 4 and i 3 and passes; "if a b else" has moved i on to 4, which is not 3, and
        // is refused.
        return i == wordCount - 1;           // exactly one else body
    }
}

// A test that is a boolean constant: 1 true, 0 false, -1 not constant.
static int ConstantTruth(Mox_Token *tokenPtr)
{
    // Copies the text because the token does not end in a null byte. The null interpreter keeps a
    // failed test from leaving a message, since most expressions are no boolean words. The token
    // must be a simple word.
    Mox_Obj *textObj = Mox_NewStringObj(tokenPtr[1].start, tokenPtr[1].length);
    Mox_IncrRefCount(textObj);
    int truth;
    int result = Mox_GetBoolean(nullptr, Mox_GetString(textObj), &truth) == MOX_OK ? (truth != 0) : -1;
    Mox_DecrRefCount(textObj);
    return result;
}

static int CompileIfCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    // Read before any body is compiled, because the commands inside a body add to commandCount and
    // the notes would then name the wrong owner.
    int ownerIndex = envPtr->commandCount - 1;   // the command being compiled
    if (!IfIsWellFormed(parsePtr)) {
        return MOX_ERROR;
    }
    int wordCount = parsePtr->wordCount;
    JumpFixupArray endJumps, falseJumps;
    MoxInitJumpFixupArray(&endJumps);
    MoxInitJumpFixupArray(&falseJumps);
    // Only one branch runs, and each starts with the stack as it is here. The tracked depth is
    // therefore set back before every test and body; otherwise each compiled branch would add one
    // more value to it.
    int baseDepth = envPtr->stackDepth;
    bool compilingBodies = true;
    bool haveResult = false;
    int i = 1;
    Mox_Token *tokenPtr = WordAt(parsePtr, 1);
    while (i < wordCount) {
        Mox_Token *testTokenPtr = tokenPtr;
        // A constant test needs no code. A true one makes its body unconditional and ends the
        // compilation of later clauses, a false one leaves out its body: "if 0 {a} else {b}" emits
        // only b.
        int truth = ConstantTruth(testTokenPtr);
        int falseJump = -1;
        if (compilingBodies && truth < 0) {
            envPtr->stackDepth = baseDepth;
            MoxCompileExprWords(interp, testTokenPtr, 1, envPtr);
            // Here end is the last usable entry, so the array is full only when next has passed
            // it. The jump is remembered by index and not by address, since growing may move the
            // entries.
            if (falseJumps.next > falseJumps.end) {
                MoxExpandJumpFixupArray(&falseJumps);
            }
            falseJump = falseJumps.next++;
            MoxEmitForwardJump(envPtr, JUMP_IF_FALSE, &falseJumps.fixup[falseJump]);
        }
        i++;
        tokenPtr = NextWord(tokenPtr);
        if (WordIs(tokenPtr, "then")) {
            i++;
            tokenPtr = NextWord(tokenPtr);
        }
        Mox_Token *bodyTokenPtr = tokenPtr;
        if (compilingBodies && truth != 0) {
            envPtr->stackDepth = baseDepth;
            int bodyStart = MoxCurrentOffset(envPtr);
            CompileBodyWord(interp, bodyTokenPtr, envPtr);
            NoteBody(envPtr, ownerIndex, bodyStart, bodyTokenPtr, "(\"if\" then script", true);
            haveResult = true;
            // Neither array gains an entry for a constant clause. A clause with a real test adds
            // one to each, so entry j of falseJumps and entry j of endJumps belong to the same
            // clause; the fix-up at the end relies on that.
            if (truth == 1) {
                compilingBodies = false;     // later clauses can never run
            } else {
                if (endJumps.next > endJumps.end) {
                    MoxExpandJumpFixupArray(&endJumps);
                }
                MoxEmitForwardJump(envPtr, JUMP_ALWAYS, &endJumps.fixup[endJumps.next++]);
                // The false jump has to land behind the jump just emitted, at the next clause, so
                // it is resolved only now.
                int distance = MoxCurrentOffset(envPtr) - falseJumps.fixup[falseJump].codeFrom;
                // If this jump grows from 2 to 5 bytes, everything behind it moves by 3, including
                // the end jump emitted a moment ago, whose recorded position has to follow. The
                // limit is 120 and not 127 because the distance may still grow by 3 in the last
                // loop.
                if (MoxFixupForwardJump(envPtr, &falseJumps.fixup[falseJump], distance, 120)) {
                    endJumps.fixup[endJumps.next - 1].codeFrom += 3;
                }
            }
        }
        i++;
        tokenPtr = NextWord(tokenPtr);
        if (i >= wordCount) {
            break;
        }
        if (WordIs(tokenPtr, "elseif")) {
            i++;
            tokenPtr = NextWord(tokenPtr);
            continue;
        }
        if (WordIs(tokenPtr, "else")) {
            i++;
            tokenPtr = NextWord(tokenPtr);
        }
        // Skipped when an earlier clause was constantly true: the else body can then not run.
        if (compilingBodies) {
            envPtr->stackDepth = baseDepth;
            int bodyStart = MoxCurrentOffset(envPtr);
            CompileBodyWord(interp, tokenPtr, envPtr);
            NoteBody(envPtr, ownerIndex, bodyStart, tokenPtr, "(\"if\" else script", true);
            compilingBodies = false;
            haveResult = true;
        }
        break;
    }
    // Reached with compilingBodies still set when there is no else and no constantly true test.
    // The path on which all tests fail then needs a result of its own: "if {$x} {a}" gives an
    // empty string when x is false.
    if (compilingBodies || !haveResult) {
        envPtr->stackDepth = baseDepth;
        MoxPushLiteral(envPtr, "", 0);
    }
    // Each path has left exactly one value, whatever the last compiled branch did to the tracked
    // depth.
    envPtr->stackDepth = baseDepth + 1;
    // Goes from the last jump to the first. When a jump grows, only code behind it moves: later
    // jumps and their target shift together and keep their distance, while earlier jumps are
    // measured afterwards against the new end. In forward order the recorded positions of the
    // later jumps would be out of date.
    for (int j = endJumps.next - 1; j >= 0; j--) {
        JumpFixup *fixupPtr = &endJumps.fixup[j];
        int distance = MoxCurrentOffset(envPtr) - fixupPtr->codeFrom;
        if (!MoxFixupForwardJump(envPtr, fixupPtr, distance, 127)) {
            continue;
        }
        // The clause's false jump lands just behind this jump, so it now
        // has 3 bytes further to go (its threshold of 120 leaves room).
        unsigned char *falsePc = envPtr->codeBase + falseJumps.fixup[j].codeFrom;
        if (*falsePc == INST_jumpFalse1) {
            // The distance was at most 120 when the short form was kept, so it is at most 123 now
            // and still fits a signed byte.
            falsePc[1] = static_cast<unsigned char>(falsePc[1] + 3);
        } else if (*falsePc == INST_jumpFalse4) {
            MoxStoreInt4(falsePc + 1, MoxReadUInt4(falsePc + 1) + 3);
        } else {
            Mox_Panic("MoxCompileIfCmd: unexpected opcode \"%d\" updating ifFalse jump", *falsePc);
        }
    }
    MoxFreeJumpFixupArray(&endJumps);
    MoxFreeJumpFixupArray(&falseJumps);
    return MOX_OK;
}

// Opens a loop range at the current offset.
static int OpenLoopRange(CompileEnv *envPtr)
{
    // The range is handled by its index in envPtr->ranges. Each call has to be matched by
    // CloseRange, so that rangeDepth returns to its old value; peakRangeDepth keeps the deepest
    // nesting reached.
    int range = MoxCreateExceptRange(RANGE_LOOP, envPtr);
    envPtr->rangeDepth++;
    if (envPtr->rangeDepth > envPtr->peakRangeDepth) {
        envPtr->peakRangeDepth = envPtr->rangeDepth;
    }
    envPtr->ranges[range].codeFrom = MoxCurrentOffset(envPtr);
    return range;
}

// Only code up to the current offset is covered, so a pop or a result pushed afterwards lies
// outside. Catch ranges are closed here as well.
static void CloseRange(CompileEnv *envPtr, int range)
{
    envPtr->rangeDepth--;
    envPtr->ranges[range].codeLength = MoxCurrentOffset(envPtr) - envPtr->ranges[range].codeFrom;
}

// The test is placed behind the body: an entry jump leads to it, and a true test jumps back to the
// body, so each round takes one conditional jump. A constantly true test leaves out both the entry
// jump and the test.
static int CompileWhileCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int ownerIndex = envPtr->commandCount - 1;   // the command being compiled
    if (parsePtr->wordCount != 3) {
        return MOX_ERROR;
    }
    Mox_Token *testTokenPtr = WordAt(parsePtr, 1);
    Mox_Token *bodyTokenPtr = NextWord(testTokenPtr);
    if (!IsSimpleWord(testTokenPtr) || !IsSimpleWord(bodyTokenPtr)) {
        return MOX_ERROR;
    }
    int truth = ConstantTruth(testTokenPtr);
    // The body can never run, so only the empty result is left.
    if (truth == 0) {
        MoxPushLiteral(envPtr, "", 0);
        return MOX_OK;
    }
    JumpFixup testJump;
    if (truth < 0) {
        MoxEmitForwardJump(envPtr, JUMP_ALWAYS, &testJump);
    } else if (envPtr->startCmdState == 1) {
        envPtr->startCmdState = 0;          // the body's first command needs its own startCommand
    }
    int range = OpenLoopRange(envPtr);
    int bodyStart = MoxCurrentOffset(envPtr);
    CompileBodyWord(interp, bodyTokenPtr, envPtr);
    NoteBody(envPtr, ownerIndex, bodyStart, bodyTokenPtr, "(\"while\" body", true);
    CloseRange(envPtr, range);
    // The body's result is dropped outside the range. A continue jumps past this pop, to the test,
    // with the stack already cleaned down to the range's depth.
    MoxEmitInst(envPtr, INST_pop);
    // Without a test, continue goes straight back to the start of the body, so this value stays
    // for a constantly true loop.
    int testStart = bodyStart;
    if (truth < 0) {
        testStart = MoxCurrentOffset(envPtr);
        // The entry jump lies before the body, so growing from 2 to 5 bytes moves the body and the
        // test. With the jump at 10 the body starts at 12; a 201-byte body and its pop put the
        // test at 214, the distance 204 exceeds 127, and the two become 15 and 217.
        if (MoxFixupForwardJump(envPtr, &testJump, testStart - testJump.codeFrom, 127)) {
            bodyStart += 3;
            testStart += 3;
        }
        // Compiled after the entry jump is settled, so the backward distance below is measured
        // between final offsets.
        MoxCompileExprWords(interp, testTokenPtr, 1, envPtr);
        EmitJumpBack(envPtr, INST_jumpTrue1, INST_jumpTrue4, bodyStart);
    } else {
        EmitJumpBack(envPtr, INST_jump1, INST_jump4, bodyStart);
    }
    envPtr->ranges[range].continueTarget = testStart;
    // The break target lies before the push of the empty string, so a loop left by break gives the
    // same result as one whose test failed.
    envPtr->ranges[range].breakTarget = MoxCurrentOffset(envPtr);
    // The targets have to be set before this call, which resolves the jumps that break and
    // continue recorded against the range.
    MoxFinalizeLoopExceptionRange(envPtr, range);
    MoxPushLiteral(envPtr, "", 0);
    return MOX_OK;
}

// The code runs in the order start script, body, next script, test, with an entry jump over body
// and next so that the test comes first. The body and the next script have separate ranges because
// continue means something different in each.
static int CompileForCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int ownerIndex = envPtr->commandCount - 1;   // the command being compiled
    if (parsePtr->wordCount != 5) {
        return MOX_ERROR;
    }
    Mox_Token *startTokenPtr = WordAt(parsePtr, 1);
    Mox_Token *testTokenPtr = NextWord(startTokenPtr);
    Mox_Token *nextTokenPtr = NextWord(testTokenPtr);
    Mox_Token *bodyTokenPtr = NextWord(nextTokenPtr);
    if (!IsSimpleWord(startTokenPtr) || !IsSimpleWord(testTokenPtr) || !IsSimpleWord(nextTokenPtr)
            || !IsSimpleWord(bodyTokenPtr)) {
        return MOX_ERROR;
    }
    int startFrom = MoxCurrentOffset(envPtr);
    CompileBodyWord(interp, startTokenPtr, envPtr);
    NoteBody(envPtr, ownerIndex, startFrom, startTokenPtr, "(\"for\" initial command", false);
    // The start script runs before either range opens, so a break or continue in it does not
    // belong to this loop.
    MoxEmitInst(envPtr, INST_pop);
    JumpFixup testJump;
    MoxEmitForwardJump(envPtr, JUMP_ALWAYS, &testJump);

    int bodyRange = OpenLoopRange(envPtr);
    int bodyStart = MoxCurrentOffset(envPtr);
    CompileBodyWord(interp, bodyTokenPtr, envPtr);
    NoteBody(envPtr, ownerIndex, bodyStart, bodyTokenPtr, "(\"for\" body", true);
    CloseRange(envPtr, bodyRange);
    MoxEmitInst(envPtr, INST_pop);

    int nextRange = OpenLoopRange(envPtr);
    // A continue inside the next script must not be taken by this loop, so the range refuses it
    // and gets no continue target below. A break there still leaves the loop.
    envPtr->rangeAux[nextRange].takesContinue = 0;
    int nextStart = MoxCurrentOffset(envPtr);
    CompileBodyWord(interp, nextTokenPtr, envPtr);
    NoteBody(envPtr, ownerIndex, nextStart, nextTokenPtr, "(\"for\" loop-end command", false);
    CloseRange(envPtr, nextRange);
    MoxEmitInst(envPtr, INST_pop);

    int testStart = MoxCurrentOffset(envPtr);
    // Body, next script and test all lie behind the entry jump, so a growth by 3 bytes moves all
    // three recorded offsets.
    if (MoxFixupForwardJump(envPtr, &testJump, testStart - testJump.codeFrom, 127)) {
        bodyStart += 3;
        nextStart += 3;
        testStart += 3;
    }
    MoxCompileExprWords(interp, testTokenPtr, 1, envPtr);
    EmitJumpBack(envPtr, INST_jumpTrue1, INST_jumpTrue4, bodyStart);
    int exitOffset = MoxCurrentOffset(envPtr);
    // A continue in the body runs the next script and not the test directly; otherwise the loop
    // variable would not advance.
    envPtr->ranges[bodyRange].continueTarget = nextStart;
    envPtr->ranges[bodyRange].breakTarget = exitOffset;
    envPtr->ranges[nextRange].breakTarget = exitOffset;
    MoxFinalizeLoopExceptionRange(envPtr, bodyRange);
    MoxFinalizeLoopExceptionRange(envPtr, nextRange);
    MoxPushLiteral(envPtr, "", 0);
    return MOX_OK;
}

// ---- foreach and lmap ------------------------------------------------------------------------

static size_t ForeachInfoBytes(int listCount)
{
    // The structure ends in an array sized at allocation, so its size is the offset of that array
    // plus one pointer per list.
    return offsetof(ForeachInfo, varLists) + sizeof(ForeachVarList *) * static_cast<size_t>(listCount);
}

static size_t VarListBytes(int varCount)
{
    return offsetof(ForeachVarList, varIndexes) + sizeof(int) * static_cast<size_t>(varCount);
}

// Works on a half-built record too: CompileEachloopCmd raises listCount only after a list has been
// stored, so just the filled entries are released.
static void FreeForeachInfo(void *clientData)
{
    auto *infoPtr = static_cast<ForeachInfo *>(clientData);
    for (int i = 0; i < infoPtr->listCount; i++) {
        Mox_Free(infoPtr->varLists[i]);
    }
    Mox_Free(infoPtr);
}

static void *DupForeachInfo(void *clientData)
{
    auto *srcPtr = static_cast<ForeachInfo *>(clientData);
    auto *infoPtr = static_cast<ForeachInfo *>(Mox_Alloc(ForeachInfoBytes(srcPtr->listCount)));
    // Copies the plain fields in front of the pointer array. The variable lists behind it are
    // allocated anew, because each record frees its own.
    memcpy(infoPtr, srcPtr, offsetof(ForeachInfo, varLists));
    for (int i = 0; i < srcPtr->listCount; i++) {
        size_t numBytes = VarListBytes(srcPtr->varLists[i]->varCount);
        infoPtr->varLists[i] = static_cast<ForeachVarList *>(Mox_Alloc(numBytes));
        memcpy(infoPtr->varLists[i], srcPtr->varLists[i], numBytes);
    }
    return infoPtr;
}

// With first list temporary 3, two lists and counter 5, the first line reads "data=[%v3, %v4],
// loop=%v5". One line per list follows, with the slots of its loop variables.
static void PrintForeachInfo(void *clientData, Mox_Obj *appendObj, ByteCode *, unsigned)
{
    auto *infoPtr = static_cast<ForeachInfo *>(clientData);
    Mox_AppendToObj(appendObj, "data=[", -1);
    for (int i = 0; i < infoPtr->listCount; i++) {
        Mox_AppendPrintfToObj(appendObj, "%s%%v%u", i > 0 ? ", " : "",
                static_cast<unsigned>(infoPtr->firstListTemp + i));
    }
    Mox_AppendPrintfToObj(appendObj, "], loop=%%v%u", static_cast<unsigned>(infoPtr->counterTemp));
    for (int i = 0; i < infoPtr->listCount; i++) {
        Mox_AppendPrintfToObj(appendObj, "%s\n\t\t it%%v%u\t[", i > 0 ? "," : "",
                static_cast<unsigned>(infoPtr->firstListTemp + i));
        for (int j = 0; j < infoPtr->varLists[i]->varCount; j++) {
            Mox_AppendPrintfToObj(appendObj, "%s%%v%u", j > 0 ? ", " : "",
                    static_cast<unsigned>(infoPtr->varLists[i]->varIndexes[j]));
        }
        Mox_AppendToObj(appendObj, "]", 1);
    }
}

const AuxDataType moxForeachInfoType = {"ForeachInfo", DupForeachInfo, FreeForeachInfo, PrintForeachInfo};

// The variable list of a word: a simple word that is a non-empty list of
// plain local scalar names; null when the word is anything else.
static ForeachVarList *LoopVarList(Mox_Token *tokenPtr, CompileEnv *envPtr)
{
    // A computed variable list is not known while compiling, so slots could not be chosen for it.
    if (!IsSimpleWord(tokenPtr)) {
        return nullptr;
    }
    Mox_Obj *listObj = Mox_NewStringObj(tokenPtr[1].start, tokenPtr[1].length);
    Mox_IncrRefCount(listObj);
    int count;
    Mox_Obj **names;
    ForeachVarList *varListPtr = nullptr;
    // An empty variable list is declined together with text that is no list; the command then
    // reports them itself.
    if (Mox_ListObjGetElements(nullptr, listObj, &count, &names) == MOX_OK && count > 0) {
        varListPtr = static_cast<ForeachVarList *>(Mox_Alloc(VarListBytes(count)));
        varListPtr->varCount = count;
        for (int i = 0; i < count && varListPtr != nullptr; i++) {
            int numBytes;
            const char *name = Mox_GetStringFromObj(names[i], &numBytes);
            bool isElement = numBytes > 0 && name[numBytes - 1] == ')'
                    && memchr(name, '(', static_cast<size_t>(numBytes)) != nullptr;
            // Elements and names with "::" have no scalar slot for the step instruction to fill.
            // One such name makes the whole command fall back.
            if (isElement || HasNamespaceSeparator(name, numBytes)) {
                Mox_Free(varListPtr);
                varListPtr = nullptr;
                break;
            }
            varListPtr->varIndexes[i] = MoxFindCompiledLocal(name, numBytes, 1, envPtr);
        }
    }
    Mox_DecrRefCount(listObj);
    return varListPtr;
}

static int CompileEachloopCmd(Mox_Interp *interp, Mox_Parse *parsePtr, CompileEnv *envPtr, bool collect)
{
    int ownerIndex = envPtr->commandCount - 1;   // the command being compiled
    int wordCount = parsePtr->wordCount;
    // The command name, the body and pairs of variables and list give an even count of at least 4.
    // "foreach a $x b $y {...}" has 6 words and two lists.
    if (!HasLocalTable(envPtr) || wordCount < 4 || wordCount % 2 != 0) {
        return MOX_ERROR;
    }
    Mox_Token *bodyTokenPtr = WordAt(parsePtr, wordCount - 1);
    if (!IsSimpleWord(bodyTokenPtr)) {
        return MOX_ERROR;
    }
    int listCount = (wordCount - 2) / 2;
    auto *infoPtr = static_cast<ForeachInfo *>(Mox_Alloc(ForeachInfoBytes(listCount)));
    // Counts the lists stored so far, so that a decline in the loop below can release the record
    // with FreeForeachInfo.
    infoPtr->listCount = 0;
    infoPtr->isCollecting = collect;
    Mox_Token *tokenPtr = WordAt(parsePtr, 1);
    for (int i = 0; i < listCount; i++, tokenPtr = NextWord(NextWord(tokenPtr))) {
        ForeachVarList *varListPtr = LoopVarList(tokenPtr, envPtr);
        if (varListPtr == nullptr) {
            FreeForeachInfo(infoPtr);
            return MOX_ERROR;
        }
        infoPtr->varLists[infoPtr->listCount++] = varListPtr;
    }
    // Unnamed slots. The result slot is taken before the list slots, which have to be consecutive
    // because only the first is recorded: with two lists and firstListTemp 5, the second list is
    // in 6 and the counter in 7.
    int resultTemp = collect ? MoxFindCompiledLocal(nullptr, 0, 1, envPtr) : -1;
    infoPtr->firstListTemp = MoxFindCompiledLocal(nullptr, 0, 1, envPtr);
    for (int i = 1; i < listCount; i++) {
        (void)MoxFindCompiledLocal(nullptr, 0, 1, envPtr);
    }
    infoPtr->counterTemp = MoxFindCompiledLocal(nullptr, 0, 1, envPtr);
    // The compile environment holds the record from here on, so this function must not free it.
    // The pointer is still used below to read the first list slot.
    int auxIndex = MoxCreateAuxData(infoPtr, &moxForeachInfoType, envPtr);

    // All value words are substituted once, in order, before the loop starts. The loop works on
    // the stored lists, so the body cannot change what is iterated by assigning to the variables
    // they came from.
    tokenPtr = NextWord(WordAt(parsePtr, 1));
    for (int i = 0; i < listCount; i++, tokenPtr = NextWord(NextWord(tokenPtr))) {
        PushWord(interp, tokenPtr, envPtr);
        EmitLocal(envPtr, INST_storeScalar1, INST_storeScalar4, infoPtr->firstListTemp + i);
        MoxEmitInst(envPtr, INST_pop);
    }
    if (collect) {
        // Starts the collection from empty. Without it the first append would add to whatever the
        // slot held from an earlier pass through the same code.
        MoxPushLiteral(envPtr, "", 0);
        EmitLocal(envPtr, INST_storeScalar1, INST_storeScalar4, resultTemp);
        MoxEmitInst(envPtr, INST_pop);
    }
    MoxEmitInst4(envPtr, INST_foreach_start4, auxIndex);
    int stepOffset = MoxCurrentOffset(envPtr);
    MoxEmitInst4(envPtr, INST_foreach_step4, auxIndex);
    // The engine takes this jump itself; its long form needs no fix-up
    // that would move the body under the backward jump.
    int exitJumpOffset = MoxCurrentOffset(envPtr);
    // The distance is not known yet, so 0 is written and replaced below.
    MoxEmitInst4(envPtr, INST_jumpFalse4, 0);
    int range = OpenLoopRange(envPtr);
    int bodyStart = MoxCurrentOffset(envPtr);
    CompileBodyWord(interp, bodyTokenPtr, envPtr);
    NoteBody(envPtr, ownerIndex, bodyStart, bodyTokenPtr, collect ? "(\"lmap\" body" : "(\"foreach\" body", true);
    CloseRange(envPtr, range);
    if (collect) {
        // Appends the body's result. A continue jumps to the step and so skips this line, which
        // leaves that round out of the collected list; a break keeps what has been collected so
        // far.
        EmitLocal(envPtr, INST_lappendScalar1, INST_lappendScalar4, resultTemp);
    }
    // Drops the body's result for foreach, and for lmap the list value that the append instruction
    // left.
    MoxEmitInst(envPtr, INST_pop);
    EmitJumpBack(envPtr, INST_jump1, INST_jump4, stepOffset);
    int exitOffset = MoxCurrentOffset(envPtr);
    // The operand starts one byte after the opcode, while the distance counts from the opcode
    // itself.
    MoxStoreInt4(envPtr->codeBase + exitJumpOffset + 1, static_cast<unsigned>(exitOffset - exitJumpOffset));
    envPtr->ranges[range].continueTarget = stepOffset;
    envPtr->ranges[range].breakTarget = exitOffset;
    MoxFinalizeLoopExceptionRange(envPtr, range);
    if (collect) {
        // The value is loaded first and the slot emptied afterwards, so the list on the stack is
        // no longer held by the temporary as well. The operand 0 asks for no complaint.
        EmitLocal(envPtr, INST_loadScalar1, INST_loadScalar4, resultTemp);
        MoxEmitInst14(envPtr, INST_unsetScalar, 0, resultTemp);
    } else {
        MoxPushLiteral(envPtr, "", 0);
    }
    return MOX_OK;
}

static int CompileForeachCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    return CompileEachloopCmd(interp, parsePtr, envPtr, false);
}

static int CompileLmapCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    return CompileEachloopCmd(interp, parsePtr, envPtr, true);
}

// ---- catch -----------------------------------------------------------------------------------

static int CompileCatchCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int ownerIndex = envPtr->commandCount - 1;   // the command being compiled
    int wordCount = parsePtr->wordCount;
    if (wordCount < 2 || wordCount > 4) {
        return MOX_ERROR;
    }
    Mox_Token *bodyTokenPtr = WordAt(parsePtr, 1);
    int resultIndex = -1, optionsIndex = -1;
    // Both variables are checked before any code goes out. The options variable is optional, and
    // its index stays -1 when it is absent.
    if (wordCount >= 3) {
        if (!HasLocalTable(envPtr)) {
            return MOX_ERROR;
        }
        Mox_Token *resultTokenPtr = NextWord(bodyTokenPtr);
        resultIndex = MoxLocalScalarFromToken(resultTokenPtr, envPtr);
        if (resultIndex < 0) {
            return MOX_ERROR;
        }
        if (wordCount == 4) {
            optionsIndex = MoxLocalScalarFromToken(NextWord(resultTokenPtr), envPtr);
            if (optionsIndex < 0) {
                return MOX_ERROR;
            }
        }
    }
    bool isSimpleBody = IsSimpleWord(bodyTokenPtr);
    if (!isSimpleBody) {
        // The computed script stays on the stack below the catch, and baseDepth is taken after it
        // is pushed. The unwound stack at the catch target therefore still holds it, and the end
        // of the function removes it on both paths.
        PushWord(interp, bodyTokenPtr, envPtr);   // substitution errors are not caught
    }
    int baseDepth = envPtr->stackDepth;
    int range = MoxCreateExceptRange(RANGE_CATCH, envPtr);
    MoxEmitInst4(envPtr, INST_beginCatch4, range);
    envPtr->rangeDepth++;
    if (envPtr->rangeDepth > envPtr->peakRangeDepth) {
        envPtr->peakRangeDepth = envPtr->rangeDepth;
    }
    envPtr->ranges[range].codeFrom = MoxCurrentOffset(envPtr);
    if (isSimpleBody) {
        int bodyStart = MoxCurrentOffset(envPtr);
        CompileBodyWord(interp, bodyTokenPtr, envPtr);
        NoteCaughtBody(envPtr, ownerIndex, bodyStart, bodyTokenPtr, "(\"catch\" body");
    } else {
        // The copy is what evalStk consumes; the original stays below for the common clean-up.
        MoxEmitInst(envPtr, INST_dup);
        MoxEmitInst(envPtr, INST_evalStk);
    }
    CloseRange(envPtr, range);
    // Without a result variable only the code matters: a normal body has its result dropped and
    // "0" pushed, a failed one pushes its return code.
    if (resultIndex < 0) {
        MoxEmitInst(envPtr, INST_pop);
        MoxPushLiteral(envPtr, "0", 1);
        // The distance is fixed: 2 bytes for this jump and 1 for pushReturnCode. It lands on
        // endCatch, which both paths have to run.
        MoxEmitInst1(envPtr, INST_jump1, 3);
        envPtr->ranges[range].catchTarget = MoxCurrentOffset(envPtr);
        // On the way here the stack was cut back to its depth at beginCatch4, so the "0" of the
        // normal path is not counted.
        envPtr->stackDepth = baseDepth;
        MoxEmitInst(envPtr, INST_pushReturnCode);
        MoxEmitInst(envPtr, INST_endCatch);
    } else {
        // Makes the normal path look like the failed one, with the result below the code, so the
        // stores after the join serve both.
        MoxPushLiteral(envPtr, "0", 1);
        JumpFixup joinJump;
        MoxEmitForwardJump(envPtr, JUMP_ALWAYS, &joinJump);
        envPtr->ranges[range].catchTarget = MoxCurrentOffset(envPtr);
        envPtr->stackDepth = baseDepth;
        // Same order as on the normal path: the result first, then the code above it.
        MoxEmitInst(envPtr, INST_pushResult);
        MoxEmitInst(envPtr, INST_pushReturnCode);
        int distance = MoxCurrentOffset(envPtr) - joinJump.codeFrom;
        // The jump spans itself and two 1-byte instructions, 4 bytes in all, so it cannot need the
        // long form. Growth would have moved the catch target set above, hence the panic.
        if (MoxFixupForwardJump(envPtr, &joinJump, distance, 127)) {
            Mox_Panic("MoxCompileCatchCmd: bad jump distance %d", distance);
        }
        if (optionsIndex >= 0) {
            // The options have to be fetched while the catch is still active, so this goes before
            // endCatch, while the store waits until after it.
            MoxEmitInst(envPtr, INST_pushReturnOpts);
        }
        MoxEmitInst(envPtr, INST_endCatch);
        if (optionsIndex >= 0) {
            EmitLocal(envPtr, INST_storeScalar1, INST_storeScalar4, optionsIndex);
            MoxEmitInst(envPtr, INST_pop);
        }
        // Turns result, code into code, result. The result is stored and dropped, and the code
        // remains as the value of the command.
        MoxEmitInst4(envPtr, INST_reverse, 2);
        EmitLocal(envPtr, INST_storeScalar1, INST_storeScalar4, resultIndex);
        MoxEmitInst(envPtr, INST_pop);
    }
    if (!isSimpleBody) {
        // Brings the script, which lies below the code, to the top so that it can be dropped.
        MoxEmitInst4(envPtr, INST_reverse, 2);
        MoxEmitInst(envPtr, INST_pop);
    }
    return MOX_OK;
}

// ---- try ---------------------------------------------------------------------------------------

// One handler clause as the compiler reads it.
struct TryClause {
    // MOX_ERROR for a trap clause, and the code named in the clause for "on".
    int code;
    Mox_Obj *patternObj;                 // trap: the pattern as a canonical list; null for on
    int varIndexes[2];                   // result and options locals; -1 when not named
    Mox_Token *bodyTokenPtr;             // null for "-": the next handler's body runs
};


// Offsets of 4-byte jumps that wait for one target.
struct JumpList {
    // offsets points at the store inside the structure until the ninth jump is added. The list
    // therefore has to be passed by pointer: a copied one would still refer to the store of the
    // original.
    int count, capacity;
    int *offsets;
    int store[8];
};

static void InitJumpList(JumpList *listPtr)
{
    listPtr->count = 0;
    listPtr->capacity = 8;
    listPtr->offsets = listPtr->store;
}

static void AddJump(JumpList *listPtr, int offset)
{
    if (listPtr->count == listPtr->capacity) {
        // Grows from 8 to 16 and so on. The first growth copies out of the inline store, which
        // must not be freed; later ones release the previous block.
        listPtr->capacity *= 2;
        auto *offsets = static_cast<int *>(Mox_Alloc(sizeof(int) * static_cast<size_t>(listPtr->capacity)));
        memcpy(offsets, listPtr->offsets, sizeof(int) * static_cast<size_t>(listPtr->count));
        if (listPtr->offsets != listPtr->store) {
            Mox_Free(listPtr->offsets);
        }
        listPtr->offsets = offsets;
    }
    listPtr->offsets[listPtr->count++] = offset;
}

// Points every waiting jump here and empties the list.
static void LandJumps(CompileEnv *envPtr, JumpList *listPtr)
{
    for (int i = 0; i < listPtr->count; i++) {
        MoxPatchJump4(envPtr, listPtr->offsets[i], MoxCurrentOffset(envPtr));
    }
    // Keeps the memory, so the same list can gather the failed tests of the next clause.
    listPtr->count = 0;
}

static void FreeJumpList(JumpList *listPtr)
{
    if (listPtr->offsets != listPtr->store) {
        Mox_Free(listPtr->offsets);
    }
}

// Opens a catch range just after its beginCatch4.
static int OpenCatchRange(CompileEnv *envPtr)
{
    int range = MoxCreateExceptRange(RANGE_CATCH, envPtr);
    // The range is created first because its index is the operand. Every path out of the protected
    // code has to run an endCatch to match this instruction, besides the CloseRange at compile
    // time.
    MoxEmitInst4(envPtr, INST_beginCatch4, range);
    envPtr->rangeDepth++;
    if (envPtr->rangeDepth > envPtr->peakRangeDepth) {
        envPtr->peakRangeDepth = envPtr->rangeDepth;
    }
    envPtr->ranges[range].codeFrom = MoxCurrentOffset(envPtr);
    return range;
}

// Compiles a simple word as a script the command would run on its own.
static void CompileCaughtBody(Mox_Interp *interp, Mox_Token *bodyTokenPtr, int ownerIndex, const char *label,
        CompileEnv *envPtr)
{
    int bodyStart = MoxCurrentOffset(envPtr);
    CompileBodyWord(interp, bodyTokenPtr, envPtr);
    NoteCaughtBody(envPtr, ownerIndex, bodyStart, bodyTokenPtr, label);
}

// The handler variables of a clause: a known list of at most two plain
// local names; false otherwise.
static bool ReadTryVars(Mox_Token *tokenPtr, CompileEnv *envPtr, int *varIndexes)
{
    Mox_Obj *listObj = KnownValue(tokenPtr);
    if (listObj == nullptr) {
        return false;
    }
    int count;
    Mox_Obj **names;
    bool isGood = Mox_ListObjGetElements(nullptr, listObj, &count, &names) == MOX_OK && count <= 2;
    // Set before the names are read, so an empty list, or one with a single name, leaves the
    // unused places at -1 and EmitTryHandlers stores nothing for them.
    varIndexes[0] = varIndexes[1] = -1;
    for (int i = 0; isGood && i < count; i++) {
        int numBytes;
        const char *name = Mox_GetStringFromObj(names[i], &numBytes);
        // Elements, qualified names and empty names are left to the command, because the handler
        // stores through a slot.
        isGood = numBytes > 0 && MoxIsLocalScalar(name, numBytes);
        if (isGood) {
            varIndexes[i] = MoxFindCompiledLocal(name, numBytes, 1, envPtr);
            isGood = varIndexes[i] >= 0;
        }
    }
    Mox_DecrRefCount(listObj);
    return isGood;
}

// Reads the handler clause whose keyword word is tokenPtr; false to decline.
static bool ReadTryClause(Mox_Token *tokenPtr, CompileEnv *envPtr, TryClause *clausePtr)
{
    // Set before the first way out: CompileTryCmd releases the pattern of each clause it has tried
    // to read, the declined one included.
    clausePtr->patternObj = nullptr;
    bool isTrap = WordIs(tokenPtr, "trap");
    if (!isTrap && !WordIs(tokenPtr, "on")) {
        return false;
    }
    Mox_Token *codeTokenPtr = NextWord(tokenPtr);
    Mox_Token *varsTokenPtr = NextWord(codeTokenPtr);
    Mox_Token *bodyTokenPtr = NextWord(varsTokenPtr);
    if (!IsSimpleWord(bodyTokenPtr)) {
        return false;
    }
    clausePtr->bodyTokenPtr = WordIs(bodyTokenPtr, "-") ? nullptr : bodyTokenPtr;
    Mox_Obj *codeObj = KnownValue(codeTokenPtr);
    if (codeObj == nullptr) {
        return false;
    }
    bool isGood;
    if (isTrap) {
        int count;
        Mox_Obj **elements;
        // An empty trap pattern is declined here, so EmitTryTest can rely on at least one element.
        isGood = Mox_ListObjGetElements(nullptr, codeObj, &count, &elements) == MOX_OK && count > 0;
        if (isGood) {
            clausePtr->code = MOX_ERROR;
            // Building a new list from the elements gives a text in standard form, whatever
            // spacing or quoting the script used. The comparison in EmitTryTest is by text and
            // depends on it.
            clausePtr->patternObj = Mox_NewListObj(count, elements);
            Mox_IncrRefCount(clausePtr->patternObj);
        }
    } else {
        isGood = MoxGetCompletionCodeFromObj(nullptr, codeObj, &clausePtr->code) == MOX_OK;
    }
    Mox_DecrRefCount(codeObj);
    return isGood && ReadTryVars(varsTokenPtr, envPtr, clausePtr->varIndexes);
}

// The temporaries of the body's completion while the handlers are matched,
// and the try command's index.
struct TryTemps {
    // Both stay -1 when there are no handlers; the code for that case keeps everything on the
    // stack.
    int resultTemp, optionsTemp;
    int ownerIndex;
};

// Tests the completion code (on the stack) against one clause; the failed
// tests are added to failJumps. The stack is as before.
static void EmitTryTest(CompileEnv *envPtr, const TryClause &clause, TryTemps temps, JumpList *failJumps)
{
    char codeText[16];
    snprintf(codeText, sizeof codeText, "%d", clause.code);
    // Compares a copy, so the code itself is still there for the next clause when the test fails.
    MoxEmitInst(envPtr, INST_dup);
    MoxPushLiteral(envPtr, codeText, -1);
    MoxEmitInst(envPtr, INST_eq);
    AddJump(failJumps, MoxEmitJump4(envPtr, INST_jumpFalse4));
    if (clause.patternObj == nullptr) {
        return;
    }
    // The leading elements of the error code, made canonical by the
    // concatenation, against the pattern's canonical text.
    int count;
    MoxCannotFail(Mox_ListObjLength(nullptr, clause.patternObj, &count));
    // The body's options, from which the error code is read. EmitTryTest gets here only for a
    // completion that was an error.
    EmitLocal(envPtr, INST_loadScalar1, INST_loadScalar4, temps.optionsTemp);
    MoxPushLiteral(envPtr, "-errorcode", -1);
    MoxEmitInst4(envPtr, INST_dictGet, 1);
    // dictGet takes the dictionary and one key and leaves the value. The operand count varies, so
    // the net change of -1 is booked by hand.
    MoxAdjustStackDepth(envPtr, -1);
    // Cuts the error code to the length of the pattern. For the pattern "POSIX ENOENT" the range
    // is 0 to 1, so "POSIX ENOENT {no such file}" is reduced to two elements and matches. A
    // shorter error code stays shorter and fails.
    MoxEmitInst44(envPtr, INST_listRangeImm, 0, count - 1);
    MoxPushLiteral(envPtr, "", 0);
    MoxEmitInst(envPtr, INST_listConcat);
    int numBytes;
    const char *patternText = Mox_GetStringFromObj(clause.patternObj, &numBytes);
    MoxPushLiteral(envPtr, patternText, numBytes);
    MoxEmitInst(envPtr, INST_streq);
    // Both failure jumps leave with only the completion code on the stack, so they can share one
    // target.
    AddJump(failJumps, MoxEmitJump4(envPtr, INST_jumpFalse4));
}

// The handlers, entered with the completion code on the stack (depth
// base + 1) and the body's result and options in the temporaries. Every
// way out leaves a pending completion (result, options) at base + 2 and
// falls through or jumps (toPending) to the code that raises it.
static void EmitTryHandlers(Mox_Interp *interp, const TryClause *clauses, int handlerCount, TryTemps temps,
        int baseDepth, JumpList *toPending, CompileEnv *envPtr)
{
    int rangeStore[8];
    // Up to 8 handlers use the array on the stack; the heap block for more is released at the end.
    int *ranges = handlerCount <= 8 ? rangeStore
            : static_cast<int *>(Mox_Alloc(sizeof(int) * static_cast<size_t>(handlerCount)));
    JumpList failJumps, fallThrough;
    InitJumpList(&failJumps);
    InitJumpList(&fallThrough);
    for (int i = 0; i < handlerCount; i++) {
        const TryClause &clause = clauses[i];
        // The previous clause ended in a jump, so the depth it left says nothing about this one. A
        // clause is reached from a failed test, with the code on the stack.
        envPtr->stackDepth = baseDepth + 1;
        EmitTryTest(envPtr, clause, temps, &failJumps);
        MoxEmitInst(envPtr, INST_pop);
        // The variables are set inside the handler's range: failing to set
        // one is the handler's failure, as with the command.
        ranges[i] = OpenCatchRange(envPtr);
        for (int k = 0; k < 2; k++) {
            if (clause.varIndexes[k] >= 0) {
                EmitLocal(envPtr, INST_loadScalar1, INST_loadScalar4, k == 0 ? temps.resultTemp : temps.optionsTemp);
                EmitLocal(envPtr, INST_storeScalar1, INST_storeScalar4, clause.varIndexes[k]);
                MoxEmitInst(envPtr, INST_pop);
            }
        }
        if (clause.bodyTokenPtr == nullptr) {
            // Leaves with this clause's catch still active and lands in the next body behind that
            // clause's own beginCatch4. On either path exactly one catch is therefore open, and
            // the single endCatch after the body closes it.
            AddJump(&fallThrough, MoxEmitJump4(envPtr, INST_jump4));
            CloseRange(envPtr, ranges[i]);
        } else {
            // Placed after the variable stores of this clause: a handler that arrives by "-" has
            // set its own variables and must not have them overwritten by those of the clause that
            // supplies the body. The last clause has a body, so no jump is left waiting.
            LandJumps(envPtr, &fallThrough);
            CompileCaughtBody(interp, clause.bodyTokenPtr, temps.ownerIndex, nullptr, envPtr);
            CloseRange(envPtr, ranges[i]);
            // The handler's result lies on the stack; its options are fetched before the catch
            // ends, which gives the pending pair.
            MoxEmitInst(envPtr, INST_pushReturnOpts);
            MoxEmitInst(envPtr, INST_endCatch);
            AddJump(toPending, MoxEmitJump4(envPtr, INST_jump4));
        }
        // The next clause's test starts here, or, after the last clause, the code for an unhandled
        // completion.
        LandJumps(envPtr, &failJumps);
    }
    // No handler took it: the body's completion is pending again.
    envPtr->stackDepth = baseDepth + 1;
    MoxEmitInst(envPtr, INST_pop);
    EmitLocal(envPtr, INST_loadScalar1, INST_loadScalar4, temps.resultTemp);
    EmitLocal(envPtr, INST_loadScalar1, INST_loadScalar4, temps.optionsTemp);
    AddJump(toPending, MoxEmitJump4(envPtr, INST_jump4));

    // A handler did not complete normally: its completion is pending, an
    // error with "-during" and the body's options.
    envPtr->stackDepth = baseDepth;
    // All handler ranges share one landing place. That works because each was opened at the same
    // stack depth, baseDepth, and the code there does not depend on which handler failed.
    for (int i = 0; i < handlerCount; i++) {
        envPtr->ranges[ranges[i]].catchTarget = MoxCurrentOffset(envPtr);
    }
    MoxEmitInst(envPtr, INST_pushReturnCode);
    MoxEmitInst(envPtr, INST_pushReturnOpts);
    MoxEmitInst(envPtr, INST_pushResult);
    MoxEmitInst(envPtr, INST_endCatch);
    // The stack held code, options, result and now holds result, options, code. The comparison
    // with "1" uses up the code and leaves the pending pair in the order the caller expects.
    MoxEmitInst4(envPtr, INST_reverse, 3);
    MoxPushLiteral(envPtr, "1", 1);
    MoxEmitInst(envPtr, INST_eq);
    int otherJump = MoxEmitJump4(envPtr, INST_jumpFalse4);
    // The body's options are loaded before the slot is reused for the handler's options, or they
    // would be lost.
    EmitLocal(envPtr, INST_loadScalar1, INST_loadScalar4, temps.optionsTemp);
    MoxEmitInst4(envPtr, INST_reverse, 2);
    EmitLocal(envPtr, INST_storeScalar1, INST_storeScalar4, temps.optionsTemp);
    MoxEmitInst(envPtr, INST_pop);
    MoxPushLiteral(envPtr, "-during", -1);
    // The stack is now result, "-during", body's options. dictSet puts that pair into the
    // handler's options in the slot and leaves the changed dictionary, so result and options are
    // again on top.
    MoxEmitInst4(envPtr, INST_reverse, 2);
    MoxEmitInst44(envPtr, INST_dictSet, 1, temps.optionsTemp);
    // dictSet takes a key and a value and leaves the dictionary, one value fewer.
    MoxAdjustStackDepth(envPtr, -1);
    MoxPatchJump4(envPtr, otherJump, MoxCurrentOffset(envPtr));
    FreeJumpList(&failJumps);
    FreeJumpList(&fallThrough);
    if (ranges != rangeStore) {
        Mox_Free(ranges);
    }
}

// Raises the pending completion (result, options at base + 2) after the
// finally body, unless the finally body itself does not complete normally:
// then its completion replaces the pending one, an error gaining "-during"
// with the pending options.
static void EmitTryFinally(Mox_Interp *interp, Mox_Token *finallyTokenPtr, int baseDepth, int ownerIndex,
        CompileEnv *envPtr)
{
    // The pending result and options stay below the catch while the finally body runs, so they
    // survive both its normal end and its failure.
    int range = OpenCatchRange(envPtr);
    CompileCaughtBody(interp, finallyTokenPtr, ownerIndex, nullptr, envPtr);
    CloseRange(envPtr, range);
    MoxEmitInst(envPtr, INST_pop);
    MoxEmitInst(envPtr, INST_endCatch);
    // returnStk expects the options below the result, while the pending pair has them the other
    // way round.
    MoxEmitInst4(envPtr, INST_reverse, 2);
    MoxEmitInst(envPtr, INST_returnStk);
    int endJump = MoxEmitJump4(envPtr, INST_jump4);

    // The pending pair is still on the stack here, unlike at the catch targets of the body and the
    // handlers, which start from baseDepth.
    envPtr->stackDepth = baseDepth + 2;
    envPtr->ranges[range].catchTarget = MoxCurrentOffset(envPtr);
    MoxEmitInst(envPtr, INST_pushReturnCode);
    MoxEmitInst(envPtr, INST_pushReturnOpts);
    MoxEmitInst(envPtr, INST_pushResult);
    MoxEmitInst(envPtr, INST_endCatch);
    MoxEmitInst4(envPtr, INST_reverse, 3);
    MoxPushLiteral(envPtr, "1", 1);
    MoxEmitInst(envPtr, INST_eq);
    int otherJump = MoxEmitJump4(envPtr, INST_jumpFalse4);
    // Options given twice keep the later value where the first one stood
    // when returnStk merges them, as putting the key would.
    MoxPushLiteral(envPtr, "-during", -1);
    // Counted from the top, 0 is "-during", 1 the new options, 2 the new result and 3 the pending
    // options, which are copied to form the value of the key.
    MoxEmitInst4(envPtr, INST_over, 3);
    MoxEmitInst4(envPtr, INST_list, 2);
    MoxEmitInst(envPtr, INST_listConcat);
    MoxPatchJump4(envPtr, otherJump, MoxCurrentOffset(envPtr));
    // Pending result, pending options, new result, new options are turned round, so the two pops
    // remove the pending pair and leave the new options below the new result, as returnStk takes
    // them.
    MoxEmitInst4(envPtr, INST_reverse, 4);
    MoxEmitInst(envPtr, INST_pop);
    MoxEmitInst(envPtr, INST_pop);
    MoxEmitInst(envPtr, INST_returnStk);
    MoxPatchJump4(envPtr, endJump, MoxCurrentOffset(envPtr));
}

// Every completion leaves through returnStk, as the command raises it again
// with its options: a caught error does not log the try command, while
// the commands around it are logged.
static void EmitTrySequence(Mox_Interp *interp, Mox_Token *bodyTokenPtr, const TryClause *clauses, int handlerCount,
        Mox_Token *finallyTokenPtr, TryTemps temps, CompileEnv *envPtr)
{
    int baseDepth = envPtr->stackDepth;
    bool hasOkHandler = false;
    for (int i = 0; i < handlerCount; i++) {
        // Only an "on" clause for the normal code can take a body that succeeded. Without one such
        // a body goes directly to the pending pair and no test is run for it.
        hasOkHandler = hasOkHandler || (clauses[i].patternObj == nullptr && clauses[i].code == MOX_OK);
    }
    JumpList toPending;
    InitJumpList(&toPending);
    int bodyRange = OpenCatchRange(envPtr);
    CompileCaughtBody(interp, bodyTokenPtr, temps.ownerIndex, "(\"try\" body", envPtr);
    CloseRange(envPtr, bodyRange);
    int matchJump = -1;
    if (hasOkHandler) {
        // Emitted after the body's range is closed. Result and options go into the temporaries
        // where the handlers look for them, and "0" stands in for the return code that the failed
        // path pushes.
        EmitLocal(envPtr, INST_storeScalar1, INST_storeScalar4, temps.resultTemp);
        MoxEmitInst(envPtr, INST_pop);
        MoxEmitInst(envPtr, INST_pushReturnOpts);
        EmitLocal(envPtr, INST_storeScalar1, INST_storeScalar4, temps.optionsTemp);
        MoxEmitInst(envPtr, INST_pop);
        MoxEmitInst(envPtr, INST_endCatch);
        MoxPushLiteral(envPtr, "0", 1);
        matchJump = MoxEmitJump4(envPtr, INST_jump4);
    } else {
        MoxEmitInst(envPtr, INST_pushReturnOpts);
        MoxEmitInst(envPtr, INST_endCatch);
        AddJump(&toPending, MoxEmitJump4(envPtr, INST_jump4));
    }
    envPtr->stackDepth = baseDepth;
    envPtr->ranges[bodyRange].catchTarget = MoxCurrentOffset(envPtr);
    // The three values are taken while the catch is active, with the code lowest. After two stores
    // and pops only the code is left, the same stack as on the path that arrives through
    // matchJump.
    if (handlerCount > 0) {
        MoxEmitInst(envPtr, INST_pushReturnCode);
        MoxEmitInst(envPtr, INST_pushReturnOpts);
        MoxEmitInst(envPtr, INST_pushResult);
        MoxEmitInst(envPtr, INST_endCatch);
        EmitLocal(envPtr, INST_storeScalar1, INST_storeScalar4, temps.resultTemp);
        MoxEmitInst(envPtr, INST_pop);
        EmitLocal(envPtr, INST_storeScalar1, INST_storeScalar4, temps.optionsTemp);
        MoxEmitInst(envPtr, INST_pop);
        if (matchJump >= 0) {
            MoxPatchJump4(envPtr, matchJump, MoxCurrentOffset(envPtr));
        }
        EmitTryHandlers(interp, clauses, handlerCount, temps, baseDepth, &toPending, envPtr);
    } else {
        // With no handlers there are no temporaries; the completion is put on the stack at once
        // and turned into result, options.
        MoxEmitInst(envPtr, INST_pushReturnOpts);
        MoxEmitInst(envPtr, INST_pushResult);
        MoxEmitInst(envPtr, INST_endCatch);
        MoxEmitInst4(envPtr, INST_reverse, 2);
    }
    // Whichever way the body or a handler ended, result and options now lie above baseDepth, and
    // the waiting jumps meet the code that falls through.
    envPtr->stackDepth = baseDepth + 2;
    LandJumps(envPtr, &toPending);
    FreeJumpList(&toPending);
    if (finallyTokenPtr != nullptr) {
        EmitTryFinally(interp, finallyTokenPtr, baseDepth, temps.ownerIndex, envPtr);
    } else {
        MoxEmitInst4(envPtr, INST_reverse, 2);
        MoxEmitInst(envPtr, INST_returnStk);
    }
    // Seen from the commands around it, the whole sequence leaves one value, as every compiler has
    // to.
    envPtr->stackDepth = baseDepth + 1;
}

static int CompileTryCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int wordCount = parsePtr->wordCount;
    if (wordCount < 2) {
        return MOX_ERROR;
    }
    Mox_Token *bodyTokenPtr = WordAt(parsePtr, 1);
    if (!IsSimpleWord(bodyTokenPtr)) {
        return MOX_ERROR;
    }
    // Each handler takes 4 words (keyword, code, variables, body) and finally takes 2, so the
    // remainder tells the forms apart. "try b on error {m} h finally f" has 8 words: 6 remain, 6 %
    // 4 is 2, and after taking off 2 there is one handler.
    int clauseWords = wordCount - 2;
    Mox_Token *finallyTokenPtr = nullptr;
    if (clauseWords % 4 == 2) {
        Mox_Token *keywordPtr = WordAt(parsePtr, wordCount - 2);
        finallyTokenPtr = NextWord(keywordPtr);
        if (!WordIs(keywordPtr, "finally") || !IsSimpleWord(finallyTokenPtr)) {
            return MOX_ERROR;
        }
        clauseWords -= 2;
    } else if (clauseWords % 4 != 0) {
        return MOX_ERROR;
    }
    int handlerCount = clauseWords / 4;
    if (handlerCount > 0 && !HasLocalTable(envPtr)) {
        return MOX_ERROR;                    // no temporaries for the body's completion
    }
    TryClause clauseStore[8];
    TryClause *clauses = handlerCount <= 8 ? clauseStore
            : static_cast<TryClause *>(Mox_Alloc(sizeof(TryClause) * static_cast<size_t>(handlerCount)));
    int readCount = 0;
    bool isGood = true;
    Mox_Token *tokenPtr = NextWord(bodyTokenPtr);
    // readCount also counts the clause that made the loop stop, because it may already hold a
    // pattern that has to be released below.
    for (; isGood && readCount < handlerCount; readCount++) {
        isGood = ReadTryClause(tokenPtr, envPtr, &clauses[readCount]);
        tokenPtr = NextWord(NextWord(NextWord(NextWord(tokenPtr))));
    }
    // The command reports a last handler without a body of its own.
    isGood = isGood && (handlerCount == 0 || clauses[handlerCount - 1].bodyTokenPtr != nullptr);
    TryTemps temps = {-1, -1, envPtr->commandCount - 1};
    if (isGood && handlerCount > 0) {
        // Taken only once every clause has been accepted. No code has gone out up to this point,
        // so each refusal above is a clean decline.
        temps.resultTemp = MoxFindCompiledLocal(nullptr, 0, 1, envPtr);
        temps.optionsTemp = MoxFindCompiledLocal(nullptr, 0, 1, envPtr);
        isGood = temps.resultTemp >= 0 && temps.optionsTemp >= 0;
    }
    if (isGood) {
        EmitTrySequence(interp, bodyTokenPtr, clauses, handlerCount, finallyTokenPtr, temps, envPtr);
    }
    // The clauses are needed until the whole sequence is emitted, so the patterns are released
    // only here, on success and on decline alike.
    for (int i = 0; i < readCount; i++) {
        if (clauses[i].patternObj != nullptr) {
            Mox_DecrRefCount(clauses[i].patternObj);
        }
    }
    if (clauses != clauseStore) {
        Mox_Free(clauses);
    }
    return isGood ? MOX_OK : MOX_ERROR;
}

// ---- return, break, continue, error, throw -------------------------------------------------------

// Whether a catch range is open at the emission point.
static bool InsideCatch(CompileEnv *envPtr)
{
    // A codeLength of -1 marks a range that CloseRange has not finished yet. All ranges are
    // searched, since loops may be open inside the catch.
    for (int i = envPtr->rangeCount - 1; i >= 0; i--) {
        if (envPtr->ranges[i].type == RANGE_CATCH && envPtr->ranges[i].codeLength == -1) {
            return true;
        }
    }
    return false;
}

static int CompileReturnCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int wordCount = parsePtr->wordCount;
    Mox_Token *tokenPtr = WordAt(parsePtr, 1);
    // With one dictionary and one value the options word may be computed, so it is packed into a
    // two-element list at run time.
    if (wordCount == 4 && WordIs(tokenPtr, "-options")) {
        // Handed on as "-options dict", so that a value that is no
        // dictionary gets the command's own message.
        tokenPtr = NextWord(tokenPtr);
        MoxPushLiteral(envPtr, "-options", 8);
        PushWord(interp, tokenPtr, envPtr);
        MoxEmitInst4(envPtr, INST_list, 2);
        PushWord(interp, NextWord(tokenPtr), envPtr);
        MoxEmitInst(envPtr, INST_returnStk);
        return MOX_OK;
    }
    int argCount = wordCount - 1;
    // Options come in pairs, so an odd word at the end is the value. "return -code error msg" has
    // 3 arguments: 2 option words and the value. "return x" has none and the value x.
    int optionWords = argCount - (argCount % 2);
    Mox_Token *valueTokenPtr = nullptr;
    bool allKnown = true;
    Mox_Token *scanPtr = tokenPtr;
    for (int i = 0; i < optionWords; i++, scanPtr = NextWord(scanPtr)) {
        allKnown = allKnown && MoxWordKnownAtCompileTime(scanPtr, nullptr);
    }
    if (argCount % 2 == 1) {
        valueTokenPtr = scanPtr;
    }
    // The list of option words is built at run time and returnStk reads the options from it. The
    // words are pushed before the value, which keeps the order of substitution.
    if (!allKnown) {
        scanPtr = tokenPtr;
        for (int i = 0; i < optionWords; i++, scanPtr = NextWord(scanPtr)) {
            PushWord(interp, scanPtr, envPtr);
        }
        MoxEmitInst4(envPtr, INST_list, optionWords);
        if (valueTokenPtr != nullptr) {
            PushWord(interp, valueTokenPtr, envPtr);
        } else {
            MoxPushLiteral(envPtr, "", 0);
        }
        MoxEmitInst(envPtr, INST_returnStk);
        return MOX_OK;
    }
    Mox_Obj *optionsStore[64] = {};
    Mox_Obj **options = optionWords <= 64 ? optionsStore
            : static_cast<Mox_Obj **>(Mox_Alloc(sizeof(Mox_Obj *) * static_cast<size_t>(optionWords)));
    scanPtr = tokenPtr;
    for (int i = 0; i < optionWords; i++, scanPtr = NextWord(scanPtr)) {
        // Cannot be null here, because the scan above found every option word to be known.
        options[i] = KnownValue(scanPtr);
    }
    Mox_Obj *returnOpts = nullptr;
    int code, level;
    int merged = MoxMergeReturnOptions(interp, optionWords, options, &returnOpts, &code, &level);
    for (int i = 0; i < optionWords; i++) {
        Mox_DecrRefCount(options[i]);
    }
    if (options != optionsStore) {
        Mox_Free(options);
    }
    if (merged != MOX_OK) {
        // The failed merge may have left a message in the interpreter. It is cleared because
        // compiling must not disturb the result; the command will report the error when it runs.
        Mox_ResetResult(interp);
        return MOX_ERROR;
    }
    // Holds the dictionary until the end of the function, across the code that stores it as a
    // literal.
    Mox_IncrRefCount(returnOpts);
    if (valueTokenPtr != nullptr) {
        PushWord(interp, valueTokenPtr, envPtr);
    } else {
        MoxPushLiteral(envPtr, "", 0);
    }
    int optionCount = 0;
    if (Mox_DictObjSize(nullptr, returnOpts, &optionCount) != MOX_OK) {
        optionCount = -1;
    }
    // A plain return in a procedure simply ends its code with the value on top. Inside an open
    // catch it may not: the catch has to see the return as a completion of its own, so the general
    // instruction is used there.
    if (HasLocalTable(envPtr) && optionWords == 0 && !InsideCatch(envPtr)) {
        MoxEmitInst(envPtr, INST_done);
        // Nothing runs after done, but the compiler of the surrounding script expects this command
        // to have left one value.
        MoxAdjustStackDepth(envPtr, 1);
    } else if (!(code == MOX_OK && level == 0 && optionCount == 0)) {
        MoxCompileReturnInternal(envPtr, INST_returnImm, code, level, returnOpts);
    }
    Mox_DecrRefCount(returnOpts);
    return MOX_OK;
}

static int CompileBreakContinue(CompileEnv *envPtr, Mox_Parse *parsePtr, int code)
{
    if (parsePtr->wordCount != 1) {
        return MOX_ERROR;
    }
    ExceptionRangeAux *auxPtr = nullptr;
    ExceptionRange *rangePtr = MoxGetInnermostExceptionRange(envPtr, code, &auxPtr);
    // Only when the nearest range that takes this code is a loop can it become a jump. If a catch
    // lies between, or no loop is in this script, the code has to be raised at run time.
    if (rangePtr != nullptr && rangePtr->type == RANGE_LOOP) {
        MoxCleanupStackForBreakContinue(envPtr, auxPtr);
        if (code == MOX_BREAK) {
            // The target is not known yet, so the jump is recorded with the range, and
            // MoxFinalizeLoopExceptionRange resolves it once the loop compiler has set the
            // targets.
            MoxAddLoopBreakFixup(envPtr, auxPtr);
        } else {
            MoxAddLoopContinueFixup(envPtr, auxPtr);
        }
        MoxAdjustStackDepth(envPtr, 1);     // as if the command left its (never made) result
        return MOX_OK;
    }
    // The empty string serves twice, as the result and, through the copy, as the empty options
    // that returnImm takes from above it.
    MoxPushLiteral(envPtr, "", 0);
    MoxEmitInst(envPtr, INST_dup);
    MoxEmitInst44(envPtr, INST_returnImm, code, 0);
    return MOX_OK;
}

static int CompileBreakCmd(Mox_Interp *, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    return CompileBreakContinue(envPtr, parsePtr, MOX_BREAK);
}

static int CompileContinueCmd(Mox_Interp *, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    return CompileBreakContinue(envPtr, parsePtr, MOX_CONTINUE);
}

static int CompileErrorCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    // Only the form with just a message; extra error information or a code is left to the command.
    if (parsePtr->wordCount != 2) {
        return MOX_ERROR;
    }
    // Level 0 raises the error at this very command and not on return from the procedure. The
    // options go below the message, as returnStk needs them.
    MoxPushLiteral(envPtr, "-code error -level 0", -1);
    PushWord(interp, WordAt(parsePtr, 1), envPtr);
    MoxEmitInst(envPtr, INST_returnStk);
    return MOX_OK;
}

static int CompileThrowCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    if (parsePtr->wordCount != 3) {
        return MOX_ERROR;
    }
    Mox_Token *typeTokenPtr = WordAt(parsePtr, 1);
    // The type becomes part of a literal options list, so its value has to be known now. The
    // message may be computed.
    Mox_Obj *typeObj = KnownValue(typeTokenPtr);
    if (typeObj == nullptr) {
        return MOX_ERROR;
    }
    int count;
    if (Mox_ListObjLength(nullptr, typeObj, &count) != MOX_OK || count < 1) {
        Mox_DecrRefCount(typeObj);
        return MOX_ERROR;                    // the command reports it
    }
    Mox_Obj *optionsObj = Mox_NewStringObj("-code error -level 0 -errorcode", -1);
    Mox_IncrRefCount(optionsObj);
    // Appending as a list element adds the quoting needed: the type A B gives "-code error -level
    // 0 -errorcode {A B}". The text before it is a proper list, so this cannot fail.
    MoxCannotFail(Mox_ListObjAppendElement(nullptr, optionsObj, typeObj));
    Mox_DecrRefCount(typeObj);
    int numBytes;
    const char *text = Mox_GetStringFromObj(optionsObj, &numBytes);
    MoxPushLiteral(envPtr, text, numBytes);
    Mox_DecrRefCount(optionsObj);
    PushWord(interp, NextWord(typeTokenPtr), envPtr);
    MoxEmitInst(envPtr, INST_returnStk);
    return MOX_OK;
}

// ---- list, llength, lindex, lrange, lassign, lset ------------------------------------------------

static int CompileListCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int wordCount = parsePtr->wordCount;
    if (wordCount == 1) {
        MoxPushLiteral(envPtr, "", 0);
        return MOX_OK;
    }
    // Runs of plain words become one list each; an expanded word is a list
    // already; the pieces are joined left to right.
    int pieces = 0, pending = 0;
    Mox_Token *tokenPtr = WordAt(parsePtr, 1);
    for (int i = 1; i < wordCount; i++, tokenPtr = NextWord(tokenPtr)) {
        if (tokenPtr->kind != MOX_TOKEN_EXPAND_WORD) {
            PushWord(interp, tokenPtr, envPtr);
            pending++;
            continue;
        }
        if (pending > 0) {
            MoxEmitInst4(envPtr, INST_list, pending);
            pending = 0;
            // A joined list already lies below the new one, so the two are merged at once and the
            // stack never holds more than one finished piece.
            if (++pieces > 1) {
                MoxEmitInst(envPtr, INST_listConcat);
                pieces = 1;
            }
        }
        MoxCompileTokens(interp, tokenPtr + 1, tokenPtr->componentCount, envPtr);
        if (pieces == 0) {
            MoxPushLiteral(envPtr, "", 0);  // a lone expanded word is still checked and made canonical
            // The empty list has to be the left operand, so it is moved below the expanded value.
            MoxEmitInst4(envPtr, INST_reverse, 2);
        }
        MoxEmitInst(envPtr, INST_listConcat);
        pieces = 1;
    }
    // The last run of plain words. When no piece came before it, this list alone is the result.
    if (pending > 0) {
        MoxEmitInst4(envPtr, INST_list, pending);
        if (pieces > 0) {
            MoxEmitInst(envPtr, INST_listConcat);
        }
    }
    return MOX_OK;
}

static int CompileLlengthCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    if (parsePtr->wordCount != 2) {
        return MOX_ERROR;
    }
    PushWord(interp, WordAt(parsePtr, 1), envPtr);
    // Whether the value is a list is checked when the instruction runs.
    MoxEmitInst(envPtr, INST_listLength);
    return MOX_OK;
}

static int CompileLindexCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int wordCount = parsePtr->wordCount;
    if (wordCount < 2) {
        return MOX_ERROR;
    }
    Mox_Token *listTokenPtr = WordAt(parsePtr, 1);
    int encoded;
    // The index word is a literal, so encoding it into the instruction skips no substitution.
    // "lindex $l end" pushes only the list and carries -2.
    if (wordCount == 3 && ConstantIndex(NextWord(listTokenPtr), &encoded)) {
        PushWord(interp, listTokenPtr, envPtr);
        MoxEmitInst4(envPtr, INST_listIndexImm, encoded);
        return MOX_OK;
    }
    Mox_Token *tokenPtr = listTokenPtr;
    for (int i = 1; i < wordCount; i++, tokenPtr = NextWord(tokenPtr)) {
        PushWord(interp, tokenPtr, envPtr);
    }
    // With only a list word no instruction follows, and the value itself is the result.
    if (wordCount == 3) {
        MoxEmitInst(envPtr, INST_listIndex);
    } else if (wordCount > 3) {
        // The operand counts the list together with its indices: "lindex $l $i $j" has 4 words and
        // gives 3.
        MoxEmitInst4(envPtr, INST_lindexMulti, wordCount - 1);
    }
    return MOX_OK;
}

static int CompileLrangeCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    if (parsePtr->wordCount != 4) {
        return MOX_ERROR;
    }
    Mox_Token *listTokenPtr = WordAt(parsePtr, 1);
    Mox_Token *firstTokenPtr = NextWord(listTokenPtr);
    int first, last;
    // Both bounds are checked before anything is emitted. "lrange $l 1 end-1" is encoded as 1 and
    // -3.
    if (!ConstantIndex(firstTokenPtr, &first) || !ConstantIndex(NextWord(firstTokenPtr), &last)) {
        return MOX_ERROR;
    }
    PushWord(interp, listTokenPtr, envPtr);
    MoxEmitInst44(envPtr, INST_listRangeImm, first, last);
    return MOX_OK;
}

// Number of values MoxPushVarName left on the stack.
static int NameParts(int localIndex, int isScalar) { return (localIndex < 0 ? 1 : 0) + (isScalar ? 0 : 1); }

static int CompileLassignCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int wordCount = parsePtr->wordCount;
    if (wordCount < 3) {
        return MOX_ERROR;
    }
    Mox_Token *listTokenPtr = WordAt(parsePtr, 1);
    // The list stays at the bottom through the whole loop and is copied for each variable, so its
    // word is substituted only once.
    PushWord(interp, listTokenPtr, envPtr);
    Mox_Token *tokenPtr = NextWord(listTokenPtr);
    int varCount = wordCount - 2;
    for (int i = 0; i < varCount; i++, tokenPtr = NextWord(tokenPtr)) {
        int localIndex, isScalar;
        MoxPushVarName(interp, tokenPtr, envPtr, 0, &localIndex, &isScalar);
        // Reaches over the name parts just pushed: 0 copies the top for a local scalar, 2 is
        // needed for an element addressed by name.
        MoxEmitInst4(envPtr, INST_over, NameParts(localIndex, isScalar));
        MoxEmitInst4(envPtr, INST_listIndexImm, i);
        EmitVarAccess(envPtr, true, localIndex, isScalar);
        MoxEmitInst(envPtr, INST_pop);
    }
    // What is left after the assigned elements, from varCount to the end, replaces the list as the
    // result. For "lassign {a b c} x y" this is element 2 onwards, "c".
    MoxEmitInst44(envPtr, INST_listRangeImm, varCount, -2);
    return MOX_OK;
}

static int CompileLsetCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int wordCount = parsePtr->wordCount;
    if (wordCount < 3) {
        return MOX_ERROR;
    }
    // Only a scalar: the engine can then update the list in place (the
    // variable lets go of it meanwhile); through an element the copy the
    // stack holds would make every lset copy the whole list, where the
    // command changes it in place.
    Mox_Token *varTokenPtr = WordAt(parsePtr, 1);
    int localIndex, isScalar;
    MoxPushVarName(interp, varTokenPtr, envPtr, 0, &localIndex, &isScalar);
    // A computed name is reported as a scalar although its text may turn out to be an element, so
    // it is refused together with plain elements.
    if (!isScalar || (localIndex < 0 && varTokenPtr->kind != MOX_TOKEN_SIMPLE_WORD)) {
        return MOX_ERROR;
    }
    Mox_Token *tokenPtr = NextWord(varTokenPtr);
    for (int i = 2; i < wordCount; i++, tokenPtr = NextWord(tokenPtr)) {
        PushWord(interp, tokenPtr, envPtr);
    }
    // Copy the name parts above the indices and value, then read the list.
    int parts = NameParts(localIndex, isScalar);
    for (int k = 0; k < parts; k++) {
        // The distance spans the indices, the new value and the other name parts. For "lset ::x 0
        // v" there are 4 words and 1 part, so 4 - 2 + 1 - 1 = 2 reaches over v and 0 to the name.
        MoxEmitInst4(envPtr, INST_over, wordCount - 2 + parts - 1);
    }
    EmitVarAccess(envPtr, false, localIndex, isScalar);
    // A single index word may itself be a list of indices, which lsetList handles. Otherwise each
    // word is one index, and the operand counts indices, value and list: "lset x i j v" has 5
    // words and gives 4.
    if (wordCount == 4) {
        MoxEmitInst(envPtr, INST_lsetList);
    } else {
        MoxEmitInst4(envPtr, INST_lsetFlat, wordCount - 1);
    }
    // Uses the original name parts, which still lie below the new list. The stored list is also
    // the result.
    EmitVarAccess(envPtr, true, localIndex, isScalar);
    return MOX_OK;
}

// ---- unset, global, upvar, variable ------------------------------------------------------------

static int CompileUnsetCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int wordCount = parsePtr->wordCount;
    int first = 1;
    // Handed to each unset instruction as an operand; 0 after "-nocomplain" makes a missing
    // variable no error.
    int complain = 1;
    Mox_Token *tokenPtr = wordCount > 1 ? WordAt(parsePtr, 1) : nullptr;
    if (tokenPtr != nullptr) {
        // The command reads its options at run time: only words known now
        // can be told apart from variable names.
        if (!MoxWordKnownAtCompileTime(tokenPtr, nullptr)) {
            return MOX_ERROR;
        }
        if (WordIs(tokenPtr, "-nocomplain")) {
            complain = 0;
            first = 2;
            tokenPtr = NextWord(tokenPtr);
            // "unset -nocomplain" without a name is allowed, so the next word is looked at only if
            // it exists.
            if (first < wordCount) {
                if (!MoxWordKnownAtCompileTime(tokenPtr, nullptr)) {
                    return MOX_ERROR;
                }
                if (WordIs(tokenPtr, "--")) {
                    first = 3;
                    tokenPtr = NextWord(tokenPtr);
                }
            }
        } else if (WordIs(tokenPtr, "--")) {
            first = 2;
            tokenPtr = NextWord(tokenPtr);
        } else if (!IsSimpleWord(tokenPtr)) {
            return MOX_ERROR;                // a backslash form might spell an option
        }
    }
    // The command substitutes every word before it unsets anything; inline,
    // a later word's substitution would run after the earlier unsets.
    if (wordCount - first > 1) {
        Mox_Token *checkPtr = tokenPtr;
        for (int i = first; i < wordCount; i++, checkPtr = NextWord(checkPtr)) {
            if (!MoxWordKnownAtCompileTime(checkPtr, nullptr)) {
                return MOX_ERROR;
            }
        }
    }
    // Runs zero times when only options were given, which leaves just the empty result.
    for (int i = first; i < wordCount; i++, tokenPtr = NextWord(tokenPtr)) {
        int localIndex, isScalar;
        MoxPushVarName(interp, tokenPtr, envPtr, 0, &localIndex, &isScalar);
        if (isScalar) {
            if (localIndex >= 0) {
                MoxEmitInst14(envPtr, INST_unsetScalar, complain, localIndex);
            } else {
                MoxEmitInst1(envPtr, INST_unsetStk, complain);
            }
        } else if (localIndex >= 0) {
            MoxEmitInst14(envPtr, INST_unsetArray, complain, localIndex);
        } else {
            MoxEmitInst1(envPtr, INST_unsetArrayStk, complain);
        }
    }
    MoxPushLiteral(envPtr, "", 0);
    return MOX_OK;
}

// The local named by the text after the last "::" of a word known now, or
// -1 (not known, empty tail, an element, or no local table).
static int IndexTailVarIfKnown(Mox_Token *tokenPtr, CompileEnv *envPtr)
{
    if (!IsSimpleWord(tokenPtr) || !HasLocalTable(envPtr)) {
        return -1;
    }
    const char *name = tokenPtr[1].start;
    int numBytes = tokenPtr[1].length;
    const char *tail = name;
    // Each separator moves the tail on, so the last one wins: "::ns::foo" gives "foo". Overlapping
    // pairs count too, so in ":::x" the tail ends up at "x".
    for (int i = 0; i + 1 < numBytes; i++) {
        if (name[i] == ':' && name[i + 1] == ':') {
            tail = name + i + 2;
        }
    }
    while (tail < name + numBytes && *tail == ':') {
        tail++;
    }
    int tailBytes = static_cast<int>(name + numBytes - tail);
    // A name that ends in "::" has no tail to use as a local name.
    if (tailBytes == 0) {
        return -1;
    }
    if (tail[tailBytes - 1] == ')' && memchr(tail, '(', static_cast<size_t>(tailBytes)) != nullptr) {
        return -1;
    }
    return MoxFindCompiledLocal(tail, tailBytes, 1, envPtr);
}

static int CompileGlobalCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int wordCount = parsePtr->wordCount;
    if (wordCount < 2 || !HasLocalTable(envPtr)) {
        return MOX_ERROR;
    }
    Mox_Token *tokenPtr = WordAt(parsePtr, 1);
    for (int i = 1; i < wordCount; i++, tokenPtr = NextWord(tokenPtr)) {
        // All names are checked in a first pass, so the second one can emit code without having to
        // stop half-way.
        if (IndexTailVarIfKnown(tokenPtr, envPtr) < 0) {
            return MOX_ERROR;
        }
    }
    tokenPtr = WordAt(parsePtr, 1);
    for (int i = 1; i < wordCount; i++, tokenPtr = NextWord(tokenPtr)) {
        int localIndex = IndexTailVarIfKnown(tokenPtr, envPtr);
        // The namespace and the full name go on the stack, and the instruction links the slot
        // named by the tail. The word was found to be simple, so pushing it needs no substitution.
        MoxPushLiteral(envPtr, "::", 2);
        PushWord(interp, tokenPtr, envPtr);
        MoxEmitInst4(envPtr, INST_nsupvar, localIndex);
        // The instruction leaves a value that is of no use here; the command's result is the empty
        // string pushed at the end.
        MoxEmitInst(envPtr, INST_pop);
    }
    MoxPushLiteral(envPtr, "", 0);
    return MOX_OK;
}

static int CompileVariableCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int wordCount = parsePtr->wordCount;
    if (wordCount < 2 || !HasLocalTable(envPtr)) {
        return MOX_ERROR;
    }
    Mox_Token *tokenPtr = WordAt(parsePtr, 1);
    for (int i = 1; i < wordCount; i += 2, tokenPtr = NextWord(NextWord(tokenPtr))) {
        if (IndexTailVarIfKnown(tokenPtr, envPtr) < 0) {
            return MOX_ERROR;
        }
        // Stops before the step of the loop, which would skip two words and read the tokens behind
        // the last name when it has no value.
        if (i + 1 >= wordCount) {
            break;
        }
    }
    tokenPtr = WordAt(parsePtr, 1);
    // The token advances one word at a time here, because the last name may stand without a value.
    for (int i = 1; i < wordCount; i += 2) {
        int localIndex = IndexTailVarIfKnown(tokenPtr, envPtr);
        PushWord(interp, tokenPtr, envPtr);
        MoxEmitInst4(envPtr, INST_variable, localIndex);
        MoxEmitInst(envPtr, INST_pop);
        tokenPtr = NextWord(tokenPtr);
        if (i + 1 < wordCount) {
            // The value is substituted and stored after its own variable has been linked and
            // before the next pair, so a later value word can use an earlier variable of the same
            // command.
            PushWord(interp, tokenPtr, envPtr);
            EmitLocal(envPtr, INST_storeScalar1, INST_storeScalar4, localIndex);
            MoxEmitInst(envPtr, INST_pop);
            tokenPtr = NextWord(tokenPtr);
        }
    }
    MoxPushLiteral(envPtr, "", 0);
    return MOX_OK;
}

// A level word the command would read as a level: "#" or a digit first.
static bool LooksLikeLevel(const Mox_Token *tokenPtr)
{
    // An empty word has no first byte to read, so it gets a null character and counts as no level.
    char first = tokenPtr[1].length > 0 ? tokenPtr[1].start[0] : '\0';
    return first == '#' || (first >= '0' && first <= '9');
}

static int CompileUpvarCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int wordCount = parsePtr->wordCount;
    if (wordCount < 3 || !HasLocalTable(envPtr)) {
        return MOX_ERROR;
    }
    Mox_Token *tokenPtr = WordAt(parsePtr, 1);
    Mox_Token *levelTokenPtr = nullptr;
    // Names come in pairs, so an odd number of arguments means that the first one is the level.
    // "upvar 1 a b" has 3 arguments and one pair, "upvar a b" has 2 and uses level 1.
    if ((wordCount - 1) % 2 == 1) {
        if (!IsSimpleWord(tokenPtr) || !LooksLikeLevel(tokenPtr)) {
            return MOX_ERROR;
        }
        levelTokenPtr = tokenPtr;
        tokenPtr = NextWord(tokenPtr);
    }
    Mox_Token *pairPtr = tokenPtr;
    int pairCount = (wordCount - (levelTokenPtr != nullptr ? 2 : 1)) / 2;
    // Only the local names need slots; the names in the other frame may be computed and are pushed
    // as they come.
    for (int i = 0; i < pairCount; i++, pairPtr = NextWord(NextWord(pairPtr))) {
        if (MoxLocalScalarFromToken(NextWord(pairPtr), envPtr) < 0) {
            return MOX_ERROR;
        }
    }
    for (int i = 0; i < pairCount; i++, tokenPtr = NextWord(NextWord(tokenPtr))) {
        int localIndex = MoxLocalScalarFromToken(NextWord(tokenPtr), envPtr);
        if (levelTokenPtr != nullptr) {
            // Pushed again for each pair because every link instruction uses it up. It is a
            // literal, so nothing is evaluated twice.
            PushWord(interp, levelTokenPtr, envPtr);
        } else {
            MoxPushLiteral(envPtr, "1", 1);
        }
        PushWord(interp, tokenPtr, envPtr);
        MoxEmitInst4(envPtr, INST_upvar, localIndex);
        MoxEmitInst(envPtr, INST_pop);
    }
    MoxPushLiteral(envPtr, "", 0);
    return MOX_OK;
}

// ---- registration ------------------------------------------------------------------------------

#define MOX_COMPILER(name, fn)                                                                  \
    int name(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr)                \
    {                                                                                         \
        return fn(interp, static_cast<Mox_Parse *>(parsePtr), cmdPtr, static_cast<CompileEnv *>(envPtr)); \
    }
// Each line makes an external function around one static compiler. The parse and environment
// arrive as untyped pointers and are cast without a check, so callers have to pass exactly a
// Mox_Parse and a CompileEnv.
MOX_COMPILER(MoxCompileSetCmd, CompileSetCmd)
MOX_COMPILER(MoxCompileIncrCmd, CompileIncrCmd)
MOX_COMPILER(MoxCompileAppendCmd, CompileAppendCmd)
MOX_COMPILER(MoxCompileLappendCmd, CompileLappendCmd)
MOX_COMPILER(MoxCompileIfCmd, CompileIfCmd)
MOX_COMPILER(MoxCompileWhileCmd, CompileWhileCmd)
MOX_COMPILER(MoxCompileForCmd, CompileForCmd)
MOX_COMPILER(MoxCompileForeachCmd, CompileForeachCmd)
MOX_COMPILER(MoxCompileLmapCmd, CompileLmapCmd)
MOX_COMPILER(MoxCompileCatchCmd, CompileCatchCmd)
MOX_COMPILER(MoxCompileTryCmd, CompileTryCmd)
MOX_COMPILER(MoxCompileReturnCmd, CompileReturnCmd)
MOX_COMPILER(MoxCompileBreakCmd, CompileBreakCmd)
MOX_COMPILER(MoxCompileContinueCmd, CompileContinueCmd)
MOX_COMPILER(MoxCompileErrorCmd, CompileErrorCmd)
MOX_COMPILER(MoxCompileThrowCmd, CompileThrowCmd)
MOX_COMPILER(MoxCompileListCmd, CompileListCmd)
MOX_COMPILER(MoxCompileLlengthCmd, CompileLlengthCmd)
MOX_COMPILER(MoxCompileLindexCmd, CompileLindexCmd)
MOX_COMPILER(MoxCompileLrangeCmd, CompileLrangeCmd)
MOX_COMPILER(MoxCompileLassignCmd, CompileLassignCmd)
MOX_COMPILER(MoxCompileLsetCmd, CompileLsetCmd)
MOX_COMPILER(MoxCompileUnsetCmd, CompileUnsetCmd)
MOX_COMPILER(MoxCompileGlobalCmd, CompileGlobalCmd)
MOX_COMPILER(MoxCompileVariableCmd, CompileVariableCmd)
MOX_COMPILER(MoxCompileUpvarCmd, CompileUpvarCmd)

// ---- tailcall --------------------------------------------------------------------------------

static int CompileTailcallCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int wordCount = parsePtr->wordCount;
    if (!HasLocalTable(envPtr) || wordCount < 2 || wordCount > 256) {
        return MOX_ERROR;
    }
    MoxPushLiteral(envPtr, "", 0);          // replaced by the namespace name when it runs
    Mox_Token *tokenPtr = WordAt(parsePtr, 1);
    for (int i = 1; i < wordCount; i++, tokenPtr = NextWord(tokenPtr)) {
        PushWord(interp, tokenPtr, envPtr);
    }
    // The operand counts the words to take off the stack: the place kept for the namespace and the
    // wordCount - 1 words of the command. "tailcall foo $x" gives 3.
    MoxEmitInst1(envPtr, INST_tailcall, wordCount);
    return MOX_OK;
}

MOX_COMPILER(MoxCompileTailcallCmd, CompileTailcallCmd)

// ---- array exists ------------------------------------------------------------------------------

static int CompileArrayExistsCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    // The first word stands for the whole "array exists", so the array name is word 1 and makes a
    // count of 2.
    if (parsePtr->wordCount != 2) {
        return MOX_ERROR;
    }
    Mox_Token *nameTokenPtr = WordAt(parsePtr, 1);
    int localIndex, isScalar;
    MoxPushVarName(interp, nameTokenPtr, envPtr, 0, &localIndex, &isScalar);
    if (!isScalar) {
        return MOX_ERROR;                    // an element: the command answers 0 by its own rules
    }
    // With a slot nothing is on the stack; otherwise the name that MoxPushVarName pushed is used
    // up by the by-name form.
    if (localIndex >= 0) {
        MoxEmitInst4(envPtr, INST_arrayExistsImm, localIndex);
    } else {
        MoxEmitInst(envPtr, INST_arrayExistsStk);
    }
    return MOX_OK;
}

MOX_COMPILER(MoxCompileArrayExistsCmd, CompileArrayExistsCmd)

// ---- array unset (whole array) -----------------------------------------------------------------

static int CompileArrayUnsetCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    if (parsePtr->wordCount != 2) {
        return MOX_ERROR;                    // a pattern: the command walks the names itself
    }
    Mox_Token *nameTokenPtr = WordAt(parsePtr, 1);
    int localIndex, isScalar;
    MoxPushVarName(interp, nameTokenPtr, envPtr, 0, &localIndex, &isScalar);
    if (!isScalar) {
        return MOX_ERROR;
    }
    // Not an array: nothing happens, as with the command; else the whole
    // variable goes, without complaint.
    JumpFixup skipJump, endJump;
    // With a slot no name is on the stack, so both outcomes reach the shared push of the empty
    // string at the same depth, and one jump is enough.
    if (localIndex >= 0) {
        MoxEmitInst4(envPtr, INST_arrayExistsImm, localIndex);
        MoxEmitForwardJump(envPtr, JUMP_IF_FALSE, &skipJump);
        MoxEmitInst14(envPtr, INST_unsetScalar, 0, localIndex);
        (void)MoxFixupForwardJump(envPtr, &skipJump, MoxCurrentOffset(envPtr) - skipJump.codeFrom, 127);
        MoxPushLiteral(envPtr, "", 0);
        return MOX_OK;
    }
    // Depth with the name on the stack. One branch uses the name up in the unset, the other still
    // has it and must pop it, so the second branch starts again from here.
    int nameDepth = envPtr->stackDepth;
    MoxEmitInst(envPtr, INST_dup);
    MoxEmitInst(envPtr, INST_arrayExistsStk);
    MoxEmitForwardJump(envPtr, JUMP_IF_FALSE, &skipJump);
    MoxEmitInst1(envPtr, INST_unsetStk, 0);
    MoxPushLiteral(envPtr, "", 0);
    // Keeps the array branch from running into the pop and push that follow. Both branches end
    // with just the empty string in place of the name.
    MoxEmitForwardJump(envPtr, JUMP_ALWAYS, &endJump);
    (void)MoxFixupForwardJump(envPtr, &skipJump, MoxCurrentOffset(envPtr) - skipJump.codeFrom, 127);
    envPtr->stackDepth = nameDepth;
    MoxEmitInst(envPtr, INST_pop);
    MoxPushLiteral(envPtr, "", 0);
    (void)MoxFixupForwardJump(envPtr, &endJump, MoxCurrentOffset(envPtr) - endJump.codeFrom, 127);
    return MOX_OK;
}

MOX_COMPILER(MoxCompileArrayUnsetCmd, CompileArrayUnsetCmd)

// ---- array set ---------------------------------------------------------------------------------

// Only a literal, non-empty list of pairs: an odd or empty list brings the
// command's own checks (and, for an empty list, its error for a scalar),
// which come after the name's and are left to it.
static int CompileArraySetCmd(Mox_Interp *, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    if (parsePtr->wordCount != 3) {
        return MOX_ERROR;
    }
    Mox_Token *nameTokenPtr = WordAt(parsePtr, 1);
    Mox_Token *listTokenPtr = NextWord(nameTokenPtr);
    if (!IsSimpleWord(nameTokenPtr) || !IsSimpleWord(listTokenPtr)) {
        return MOX_ERROR;
    }
    const char *name = nameTokenPtr[1].start;
    int nameBytes = nameTokenPtr[1].length;
    if (nameBytes > 0 && name[nameBytes - 1] == ')' && memchr(name, '(', static_cast<size_t>(nameBytes)) != nullptr) {
        return MOX_ERROR;
    }
    Mox_Obj *listObj = Mox_NewStringObj(listTokenPtr[1].start, listTokenPtr[1].length);
    Mox_IncrRefCount(listObj);
    int count;
    Mox_Obj **elements;
    // The list is read while compiling, so the pairs can be emitted as separate stores of
    // literals.
    if (Mox_ListObjGetElements(nullptr, listObj, &count, &elements) != MOX_OK || count == 0 || count % 2 != 0) {
        Mox_DecrRefCount(listObj);
        return MOX_ERROR;
    }
    int localIndex = HasNamespaceSeparator(name, nameBytes) ? -1 : MoxLocalScalarFromToken(nameTokenPtr, envPtr);
    // Done before any element is stored, so the variable is made ready as an array once and the
    // stores can follow. The by-name form uses up its name, which is why the loop pushes it again
    // for each pair.
    if (localIndex >= 0) {
        MoxEmitInst4(envPtr, INST_arrayMakeImm, localIndex);
    } else {
        MoxPushLiteral(envPtr, name, nameBytes);
        MoxEmitInst(envPtr, INST_arrayMakeStk);
    }
    // The pairs are stored in list order, so for a repeated key the later value stands: {x 1 x 2}
    // leaves x at 2.
    for (int i = 0; i < count; i += 2) {
        if (localIndex < 0) {
            MoxPushLiteral(envPtr, name, nameBytes);
        }
        for (int k = 0; k < 2; k++) {
            int numBytes;
            const char *text = Mox_GetStringFromObj(elements[i + k], &numBytes);
            MoxPushLiteral(envPtr, text, numBytes);
        }
        EmitVarOp(envPtr, storeOpcodes, localIndex, 0);
        MoxEmitInst(envPtr, INST_pop);
    }
    // The element pointers belong to the list, so it is released only after the last literal has
    // been taken from them.
    Mox_DecrRefCount(listObj);
    MoxPushLiteral(envPtr, "", 0);
    return MOX_OK;
}

MOX_COMPILER(MoxCompileArraySetCmd, CompileArraySetCmd)

// ---- lreplace --------------------------------------------------------------------------------

// Only a deletion whose range is never empty while the list still has an
// element from first on: either last is "end", or both indices are
// absolute with first (taken as 0 when negative) not beyond last. The
// result is then always a new list, as the command's is. A first index
// above 0 can lie beyond a non-empty list: that error is checked at run
// time with the command's message.
static int CompileLreplaceCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    // Exactly list, first and last. With further words there would be replacement elements, which
    // this compiler does not handle.
    if (parsePtr->wordCount != 4) {
        return MOX_ERROR;
    }
    Mox_Token *listTokenPtr = WordAt(parsePtr, 1);
    Mox_Token *firstTokenPtr = NextWord(listTokenPtr);
    int first, last;
    if (!ConstantIndex(firstTokenPtr, &first) || !ConstantIndex(NextWord(firstTokenPtr), &last)) {
        return MOX_ERROR;
    }
    // Encoded values from -1 up are absolute, lower ones count from the end. The two kinds cannot
    // be compared while compiling, because the length is unknown.
    bool isAbsoluteFirst = first >= -1;
    if (isAbsoluteFirst && first < 0) {
        first = 0;
    }
    // -2 is "end", which suits any first index. Any other last index has to be absolute and not
    // before first: "1 2" passes, "2 1" and "1 end-1" are declined.
    if (last != -2 && (last < 0 || !isAbsoluteFirst || last < first)) {
        return MOX_ERROR;
    }
    PushWord(interp, listTokenPtr, envPtr);
    if (isAbsoluteFirst && first > 0) {
        // A non-empty list without an element at first is an error.
        MoxEmitInst(envPtr, INST_dup);
        // The length is copied because the jump uses one copy up and the comparison needs the
        // other. A length of 0 skips the check, since an empty list is no error here.
        MoxEmitInst(envPtr, INST_listLength);
        MoxEmitInst(envPtr, INST_dup);
        int checkJump = MoxEmitJump4(envPtr, INST_jumpTrue4);
        MoxEmitInst(envPtr, INST_pop);
        int emptyJump = MoxEmitJump4(envPtr, INST_jump4);
        // The emptying path has popped the length, but the path that arrives through checkJump
        // still has it.
        MoxAdjustStackDepth(envPtr, 1);
        MoxPatchJump4(envPtr, checkJump, MoxCurrentOffset(envPtr));
        char firstText[16];
        snprintf(firstText, sizeof firstText, "%d", first);
        MoxPushLiteral(envPtr, firstText, -1);
        // Length at most first means there is no such element: with first 2, a list of 2 elements
        // gives an error and a list of 3 goes on.
        MoxEmitInst(envPtr, INST_le);
        int goodJump = MoxEmitJump4(envPtr, INST_jumpFalse4);
        // The list is dropped, and options, message and returnStk put one value in its place, so
        // the tracked depth matches the path that goes on.
        MoxEmitInst(envPtr, INST_pop);
        MoxPushLiteral(envPtr, "-code error -level 0 -errorcode {MOX OPERATION LREPLACE BADIDX}", -1);
        Mox_Obj *messageObj = Mox_NewStringObj("list doesn't contain element ", -1);
        Mox_IncrRefCount(messageObj);
        // The index is quoted as the script wrote it, not in its decoded form.
        Mox_AppendToObj(messageObj, firstTokenPtr[1].start, firstTokenPtr[1].length);
        int numBytes;
        const char *message = Mox_GetStringFromObj(messageObj, &numBytes);
        MoxPushLiteral(envPtr, message, numBytes);
        Mox_DecrRefCount(messageObj);
        MoxEmitInst(envPtr, INST_returnStk);
        MoxPatchJump4(envPtr, goodJump, MoxCurrentOffset(envPtr));
        MoxPatchJump4(envPtr, emptyJump, MoxCurrentOffset(envPtr));
    }
    // The front part is needed when the deletion reaches the end, where it is the whole result, or
    // when something stands before first. In the second case the list is copied first, because the
    // tail is cut from it as well.
    if (last == -2 || first > 0) {
        if (last != -2) {
            MoxEmitInst(envPtr, INST_dup);
        }
        // The elements before first; -1 stands before the first element.
        MoxEmitInst44(envPtr, INST_listRangeImm, 0, first > 0 || !isAbsoluteFirst ? first - 1 : -1);
        if (last == -2) {
            return MOX_OK;
        }
        // Puts the list above the front part, so the tail cut from it lands on top and the join
        // below has the parts in the right order. For {a b c d} with 1 and 2 these are "a" and
        // "d".
        MoxEmitInst4(envPtr, INST_reverse, 2);
    }
    MoxEmitInst44(envPtr, INST_listRangeImm, last + 1, -2);
    if (first > 0) {
        MoxEmitInst(envPtr, INST_listConcat);
    }
    return MOX_OK;
}

MOX_COMPILER(MoxCompileLreplaceCmd, CompileLreplaceCmd)

// ---- dict merge --------------------------------------------------------------------------------

// Every argument is checked to be a dictionary first, in order, as the
// command finds the first bad one; the merge into a temporary can then not
// fail, and the temporary is unset so that the result is not shared.
static int CompileDictMergeCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int wordCount = parsePtr->wordCount;
    if (wordCount == 1) {
        MoxPushLiteral(envPtr, "", 0);
        return MOX_OK;
    }
    int dictCount = wordCount - 1;
    int mergeTemp = -1, iterTemp = -1;
    // One dictionary needs only the check, so temporaries and a local table are asked for only
    // when something is merged.
    if (dictCount > 1) {
        if (!HasLocalTable(envPtr)) {
            return MOX_ERROR;
        }
        mergeTemp = MoxFindCompiledLocal(nullptr, 0, 1, envPtr);
        iterTemp = MoxFindCompiledLocal(nullptr, 0, 1, envPtr);
        if (mergeTemp < 0 || iterTemp < 0) {
            return MOX_ERROR;
        }
    }
    Mox_Token *tokenPtr = WordAt(parsePtr, 1);
    for (int i = 1; i < wordCount; i++, tokenPtr = NextWord(tokenPtr)) {
        PushWord(interp, tokenPtr, envPtr);
    }
    for (int i = 0; i < dictCount; i++) {
        // The first dictionary lies deepest. With three of them the operands are 2, 1 and 0, and
        // each copy is used up by its check, so the originals stay in place.
        MoxEmitInst4(envPtr, INST_over, dictCount - 1 - i);
        MoxEmitInst(envPtr, INST_verifyDict);
    }
    if (dictCount == 1) {
        return MOX_OK;
    }
    // Brings the first dictionary to the top, where it becomes the start of the merge. The others
    // follow in order, so keys of later dictionaries replace earlier ones.
    MoxEmitInst4(envPtr, INST_reverse, dictCount);
    EmitLocal(envPtr, INST_storeScalar1, INST_storeScalar4, mergeTemp);
    MoxEmitInst(envPtr, INST_pop);
    for (int i = 1; i < dictCount; i++) {
        MoxEmitInst4(envPtr, INST_dictFirst, iterTemp);
        int emptyJump = MoxEmitJump4(envPtr, INST_jumpTrue4);
        int loopTop = MoxCurrentOffset(envPtr);
        // The iteration leaves the value below the key; dictSet needs the key below the value.
        MoxEmitInst4(envPtr, INST_reverse, 2);
        MoxEmitInst44(envPtr, INST_dictSet, 1, mergeTemp);
        // dictSet takes key and value and leaves the merged dictionary, which the next pop
        // removes; the slot keeps it.
        MoxAdjustStackDepth(envPtr, -1);
        MoxEmitInst(envPtr, INST_pop);
        MoxEmitInst4(envPtr, INST_dictNext, iterTemp);
        // Jumps back while there are more entries. The jump is emitted first and then pointed at
        // the loop top, which the 4-byte form can do in either direction.
        MoxPatchJump4(envPtr, MoxEmitJump4(envPtr, INST_jumpFalse4), loopTop);
        MoxPatchJump4(envPtr, emptyJump, MoxCurrentOffset(envPtr));
        // Value and key places are filled even when the iteration is finished, also for an empty
        // dictionary, so both have to be dropped on either way here.
        MoxEmitInst(envPtr, INST_pop);
        MoxEmitInst(envPtr, INST_pop);
        // Ends the iteration, so iterTemp can serve for the next dictionary.
        MoxEmitInst4(envPtr, INST_dictDone, iterTemp);
    }
    EmitLocal(envPtr, INST_loadScalar1, INST_loadScalar4, mergeTemp);
    MoxEmitInst14(envPtr, INST_unsetScalar, 0, mergeTemp);
    return MOX_OK;
}

MOX_COMPILER(MoxCompileDictMergeCmd, CompileDictMergeCmd)

// ---- namespace upvar ---------------------------------------------------------------------------

// The namespace must be known now, so that it is looked up once per pair
// without running anything again; "::" itself is left to the command (the
// instruction links through global for it).
static int CompileNamespaceUpvarCmd(Mox_Interp *interp, Mox_Parse *parsePtr, Command *, CompileEnv *envPtr)
{
    int wordCount = parsePtr->wordCount;
    // The first word stands for "namespace upvar", followed by the namespace and pairs of names,
    // so the count is even and at least 4.
    if (wordCount < 4 || wordCount % 2 != 0 || !HasLocalTable(envPtr)) {
        return MOX_ERROR;
    }
    Mox_Token *nsTokenPtr = WordAt(parsePtr, 1);
    if (!MoxWordKnownAtCompileTime(nsTokenPtr, nullptr) || WordIs(nsTokenPtr, "::")) {
        return MOX_ERROR;
    }
    // Compares the value as well as the text, because a word with backslashes may also spell "::".
    Mox_Obj *nsObj = KnownValue(nsTokenPtr);
    bool isGlobal = strcmp(Mox_GetString(nsObj), "::") == 0;
    Mox_DecrRefCount(nsObj);
    if (isGlobal) {
        return MOX_ERROR;
    }
    Mox_Token *pairPtr = NextWord(nsTokenPtr);
    // Every local name must have a slot before the first pair is emitted, so a bad later pair
    // cannot stop the second loop.
    for (int i = 2; i < wordCount; i += 2, pairPtr = NextWord(NextWord(pairPtr))) {
        if (MoxLocalScalarFromToken(NextWord(pairPtr), envPtr) < 0) {
            return MOX_ERROR;
        }
    }
    pairPtr = NextWord(nsTokenPtr);
    for (int i = 2; i < wordCount; i += 2, pairPtr = NextWord(NextWord(pairPtr))) {
        // Each link uses up its namespace value, so it is pushed anew for every pair.
        PushWord(interp, nsTokenPtr, envPtr);
        PushWord(interp, pairPtr, envPtr);
        MoxEmitInst4(envPtr, INST_nsupvar, MoxLocalScalarFromToken(NextWord(pairPtr), envPtr));
        MoxEmitInst(envPtr, INST_pop);
    }
    MoxPushLiteral(envPtr, "", 0);
    return MOX_OK;
}

MOX_COMPILER(MoxCompileNamespaceUpvarCmd, CompileNamespaceUpvarCmd)

#undef MOX_COMPILER
