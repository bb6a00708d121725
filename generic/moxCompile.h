// moxCompile.h: the bytecode compiler's and the engine's shared records.
//
// The instruction set is expanded from moxInstructions.def; the opcode of an
// instruction is INST_<name>. Multi-byte operands are big-endian. The
// compiler (moxCompile.cpp, moxLiteral.cpp) builds ByteCode; the engine
// (moxExecute.cpp) runs it. Nothing here is part of the public ABI.
#ifndef MOX_COMPILE_H
#define MOX_COMPILE_H

#include "moxInt.h"

#include <climits>
#include <cstdint>

// ---- instructions ----------------------------------------------------------------------

enum OperandKind : unsigned char {
    OPND_NONE = 0,
    OPND_INT1 = 1,
    OPND_INT4 = 2,
    OPND_UINT1 = 3,
    OPND_UINT4 = 4,
    OPND_IDX4 = 5,
    OPND_LVT1 = 6,
    OPND_LVT4 = 7,
    OPND_AUX4 = 8,
};

// Stack effect of instructions that pop their first operand's count of values.
inline constexpr int MOX_VAR_EFFECT = INT_MIN;

enum MoxOpcode : unsigned char {
#define MOX_INSN(name, bytes, effect, kind1, kind2) INST_##name,
#include "moxInstructions.def"
    INST_COUNT_
};
inline constexpr int MOX_NUM_INSTRUCTIONS = INST_COUNT_;
static_assert(MOX_NUM_INSTRUCTIONS == 166, "the opcode numbering is fixed");

struct InstructionInfo {
    const char *name;
    int numBytes;
    int stackEffect;
    int numOperands;
    OperandKind operandKinds[2];
};

// One row per opcode, then a row with a null name.
extern const InstructionInfo moxInstructionTable[MOX_NUM_INSTRUCTIONS + 1];
const InstructionInfo *MoxGetInstructionTable();

constexpr int MoxOperandBytes(OperandKind kind)
{
    switch (kind) {
    case OPND_NONE:
        return 0;
    case OPND_INT1:
    case OPND_UINT1:
    case OPND_LVT1:
        return 1;
    default:
        return 4;
    }
}

// ---- operand access ----------------------------------------------------------------------

inline int MoxReadInt1(const unsigned char *p) { return static_cast<signed char>(*p); }
inline unsigned MoxReadUInt1(const unsigned char *p) { return *p; }
inline unsigned MoxReadUInt4(const unsigned char *p)
{
    return (static_cast<unsigned>(p[0]) << 24) | (static_cast<unsigned>(p[1]) << 16)
            | (static_cast<unsigned>(p[2]) << 8) | static_cast<unsigned>(p[3]);
}
inline int MoxReadInt4(const unsigned char *p) { return static_cast<int>(MoxReadUInt4(p)); }
inline void MoxStoreInt4(unsigned char *p, unsigned value)
{
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

// ---- exception ranges, aux data, command map ---------------------------------------------

enum ExceptionRangeType { RANGE_LOOP = 0, RANGE_CATCH = 1 };

struct ExceptionRange {
    int type;
    int level;
    int codeFrom;
    int codeLength;                 // -1 while open
    int breakTarget;
    int continueTarget;             // -1: no continue target
    int catchTarget;
};
static_assert(sizeof(ExceptionRange) == 28, "seven 32-bit fields");

struct ExceptionRangeAux {
    int takesContinue;
    int stackDepth;
    int expandLevel;
    int expandStackDepth;
    int breakCount, breakCapacity;
    int *breakOffsets;
    int continueCount, continueCapacity;
    int *continueOffsets;
};

typedef void *AuxDataDupProc(void *clientData);
typedef void AuxDataFreeProc(void *clientData);
struct ByteCode;
typedef void AuxDataPrintProc(void *clientData, Mox_Obj *appendObj, ByteCode *codePtr, unsigned pcOffset);

struct AuxDataType {
    const char *name;
    AuxDataDupProc *dupProc;
    AuxDataFreeProc *freeProc;
    AuxDataPrintProc *printProc;
};

struct AuxData {
    const AuxDataType *type;
    void *clientData;
};

struct CmdLocEntry {
    int codeFrom;
    int codeLength;
    int srcFrom;
    int srcLength;
};

// Line of each word of one command, kept while it compiles.
struct CmdWordData {
    int srcFrom;
    int wordCount;
    int *wordLines;
    int **wordContinuations;
};

struct ScriptLineMap {
    int kind;
    int startLine;
    Mox_Obj *path;
    CmdWordData *entries;
    int capacity;
    int used;
};

// ---- literals ----------------------------------------------------------------------------

struct LiteralEntry {
    LiteralEntry *next;
    Mox_Obj *value;
    int refCount;                   // -1 in a local table
    Namespace *namespacePtr;
};

struct LiteralTable {
    LiteralEntry **buckets;
    LiteralEntry *staticBuckets[4];
    int bucketCount;
    int entryCount;
    int rebuildSize;
    int mask;
};

inline constexpr int LIT_TAKE_BYTES = 1;
inline constexpr int LIT_COMMAND_NAME = 2;

// ---- the compiled record ------------------------------------------------------------------

inline constexpr unsigned BC_PRECOMPILED = 0x1;
inline constexpr unsigned BC_RESOLVES_VARS = 0x2;
inline constexpr unsigned BC_NEEDS_RECOMPILE = 0x4;

struct ByteCode {
    MoxHandle ownerHandle;
    unsigned compileEpoch;
    Namespace *namespacePtr;
    unsigned namespaceEpoch;
    int refCount;
    unsigned flags;
    const char *source;
    void *procPtr;
    size_t totalSize;
    int commandCount;
    int sourceLength;
    int codeLength;
    int literalCount;
    int rangeCount;
    int auxCount;
    int cmdLocBytes;
    int peakRangeDepth;
    int peakStackDepth;
    unsigned char *codeBase;
    Mox_Obj **literals;
    ExceptionRange *ranges;
    AuxData *auxData;
    unsigned char *codeDeltas;
    unsigned char *codeLengths;
    unsigned char *srcDeltas;
    unsigned char *srcLengths;
    LocalCache *localNames;
    Mox_Interp *interp;             // valid while ownerHandle's target is alive
    Mox_Obj *filePath;              // the file a sourced script came from, or null
};

// ---- the compiler's working record --------------------------------------------------------

inline constexpr int COMPILEENV_INIT_CODE_BYTES = 250;
inline constexpr int COMPILEENV_INIT_NUM_OBJECTS = 60;
inline constexpr int COMPILEENV_INIT_EXCEPT_RANGES = 5;
inline constexpr int COMPILEENV_INIT_CMD_MAP_SIZE = 40;
inline constexpr int COMPILEENV_INIT_AUX_DATA_SIZE = 5;

struct CompileEnv {
    Mox_Interp *interp;
    const char *source;
    int sourceLength;
    void *procPtr;
    int commandCount;
    int rangeDepth, peakRangeDepth;
    int peakStackDepth, stackDepth;
    LiteralTable localLiterals;
    unsigned char *codeBase, *codeNext, *codeLimit;
    bool codeOnHeap;
    LiteralEntry *literals;
    int literalCount, literalCapacity;
    bool literalsOnHeap;
    ExceptionRange *ranges;
    ExceptionRangeAux *rangeAux;
    int rangeCount, rangeCapacity;
    bool rangesOnHeap;
    CmdLocEntry *cmdMap;
    int cmdMapCapacity;
    bool cmdMapOnHeap;
    AuxData *auxData;
    int auxCount, auxCapacity;
    bool auxOnHeap;
    unsigned char staticCode[COMPILEENV_INIT_CODE_BYTES];
    LiteralEntry staticLiterals[COMPILEENV_INIT_NUM_OBJECTS];
    ExceptionRange staticRanges[COMPILEENV_INIT_EXCEPT_RANGES];
    ExceptionRangeAux staticRangeAux[COMPILEENV_INIT_EXCEPT_RANGES];
    CmdLocEntry staticCmdMap[COMPILEENV_INIT_CMD_MAP_SIZE];
    AuxData staticAux[COMPILEENV_INIT_AUX_DATA_SIZE];
    ScriptLineMap *lineMap;
    int line;
    int startCmdState;
    int expandDepth;
    int *continuationNext;
    bool hasInvocation;             // code is not compactible
};

inline int MoxCurrentOffset(const CompileEnv *envPtr) { return static_cast<int>(envPtr->codeNext - envPtr->codeBase); }

// ---- jumps --------------------------------------------------------------------------------

enum JumpType { JUMP_ALWAYS = 0, JUMP_IF_TRUE = 1, JUMP_IF_FALSE = 2 };

struct JumpFixup {
    JumpType jumpType;
    int codeFrom;
    int cmdIndex;
    int rangeIndex;
};

struct JumpFixupArray {
    JumpFixup *fixup;
    int next;
    int end;
    bool onHeap;
    JumpFixup staticFixupSpace[10];
};

// ---- compiler interface (moxCompile.cpp, moxLiteral.cpp) ----------------------------------

extern const Mox_ObjType moxByteCodeType;
extern const Mox_ObjType moxInstNameType;

void MoxInitCompileEnv(Mox_Interp *interp, CompileEnv *envPtr, const char *source, int numBytes,
        const CmdFrame *invoker, int word);
void MoxFreeCompileEnv(CompileEnv *envPtr);
void MoxCompileScript(Mox_Interp *interp, const char *script, int numBytes, CompileEnv *envPtr);
void MoxCompileTokens(Mox_Interp *interp, Mox_Token *tokenPtr, int count, CompileEnv *envPtr);
void MoxCompileCmdWord(Mox_Interp *interp, Mox_Token *tokenPtr, int count, CompileEnv *envPtr);
void MoxCompileVarSubst(Mox_Interp *interp, Mox_Token *tokenPtr, CompileEnv *envPtr);
// Pushes the value of the expression the words form (moxCompExpr.cpp).
void MoxCompileExprWords(Mox_Interp *interp, Mox_Token *tokenPtr, int numWords, CompileEnv *envPtr);
// Compiles the expression text (inside envPtr->source); a parse error is
// compiled to be raised when the code runs. With optimize, constant
// subexpressions are computed now (their errors too are raised at run time).
void MoxCompileExpr(Mox_Interp *interp, const char *script, int numBytes, CompileEnv *envPtr, int optimize);
// The compile procedure of expr; declines without an argument.
int MoxCompileExprCmd(Mox_Interp *interp, void *parsePtr, Command *cmdPtr, void *envPtr);
// The compiled code of an expression value, cached on the value and owned
// by it; null on a parse error (message in interp).
ByteCode *MoxCompileExprObj(Mox_Interp *interp, Mox_Obj *exprObj);
// The peephole pass over finished code (moxOptimize.cpp).
void MoxOptimizeBytecode(CompileEnv *envPtr);
void MoxCompileInvocation(Mox_Interp *interp, Mox_Token *tokenPtr, Mox_Obj *cmdObj, int numWords,
        CompileEnv *envPtr);
void MoxCompileSyntaxError(Mox_Interp *interp, CompileEnv *envPtr);
// Calls the command's compile procedure with the first depth words seen as
// one; on failure everything it emitted is discarded.
MOX_NODISCARD int MoxAttemptCompileProc(Mox_Interp *interp, Mox_Parse *parsePtr, int depth, Command *cmdPtr,
        CompileEnv *envPtr);
// The locals of the variables of a compiled dict update (moxCompCmdsSZ.cpp).
struct DictUpdateInfo {
    int length;
    int varIndices[1];                  // length of them
};
// Pushes the substitution of a template lying in the env's source
// (moxCompCmdsSZ.cpp).
void MoxSubstCompile(Mox_Interp *interp, const char *bytes, int numBytes, int flags, CompileEnv *envPtr);
bool MoxWordKnownAtCompileTime(Mox_Token *tokenPtr, Mox_Obj *valueObj);
int MoxFindCompiledLocal(const char *name, int numBytes, int create, CompileEnv *envPtr);
void MoxExpandCodeArray(CompileEnv *envPtr);

// Signature of the hook run after compilation, before the ByteCode is built.
typedef int CompileHookProc(Mox_Interp *interp, CompileEnv *envPtr, void *clientData);
MOX_NODISCARD int MoxSetByteCodeFromAny(Mox_Interp *interp, Mox_Obj *objPtr, CompileHookProc *hookProc,
        void *clientData);
// Valid bytecode for the value (recompiled when stale); owned by the value.
ByteCode *MoxCompileObj(Mox_Interp *interp, Mox_Obj *objPtr, const CmdFrame *invoker, int word);
// Whether bodyObj holds bytecode compiled for procPtr that is valid for
// this interpreter, its compile epoch and nsPtr.
bool MoxProcBodyIsCurrent(Mox_Interp *interp, Mox_Obj *bodyObj, void *procPtr, Namespace *nsPtr);
// The bytecode of such a body when MoxCompileObj would run it as it is,
// once the procedure's frame is pushed; else null.
ByteCode *MoxRunnableProcBody(Mox_Interp *interp, Mox_Obj *bodyObj, void *procPtr, Namespace *nsPtr);
// Compiles a procedure's body with its compiled locals unless it is current
// (moxProc.cpp); without force, only while compiled evaluation is enabled.
void MoxProcCompileBody(Mox_Interp *interp, Proc *procPtr, Namespace *nsPtr, bool force);
Mox_Obj *MoxInitByteCodeObj(Mox_Obj *objPtr, CompileEnv *envPtr);
void MoxCleanupByteCode(ByteCode *codePtr);
inline void MoxReleaseByteCode(ByteCode *codePtr)
{
    if (--codePtr->refCount <= 0) {
        MoxCleanupByteCode(codePtr);
    }
}

// Aux item of a loop range outside every expansion: the operand depth its
// break and continue targets expect, so that a break or continue raised
// at run time in the middle of a command drops what that command pushed.
struct LoopDepthNote {
    int range;
    int stackDepth;
};
extern const AuxDataType moxLoopDepthType;

// Aux item of a catch range that only cleans up and raises its error
// again (dict for, update, with): an error caught there is logged up to
// and including the command that owns the range, as if nothing caught it.
struct RethrowNote {
    int range;
    int ownerIndex;                 // the command owning the range
};
extern const AuxDataType moxRethrowNoteType;

int MoxCreateExceptRange(ExceptionRangeType type, CompileEnv *envPtr);
ExceptionRange *MoxGetInnermostExceptionRange(CompileEnv *envPtr, int returnCode, ExceptionRangeAux **auxPtrPtr);
void MoxAddLoopBreakFixup(CompileEnv *envPtr, ExceptionRangeAux *auxPtr);
void MoxAddLoopContinueFixup(CompileEnv *envPtr, ExceptionRangeAux *auxPtr);
void MoxFinalizeLoopExceptionRange(CompileEnv *envPtr, int range);
int MoxCreateAuxData(void *clientData, const AuxDataType *typePtr, CompileEnv *envPtr);

void MoxInitJumpFixupArray(JumpFixupArray *fixupArrayPtr);
void MoxExpandJumpFixupArray(JumpFixupArray *fixupArrayPtr);
void MoxFreeJumpFixupArray(JumpFixupArray *fixupArrayPtr);
void MoxEmitForwardJump(CompileEnv *envPtr, JumpType jumpType, JumpFixup *jumpFixupPtr);
int MoxFixupForwardJump(CompileEnv *envPtr, JumpFixup *jumpFixupPtr, int jumpDist, int distThreshold);

const AuxDataType *MoxGetAuxDataType(const char *typeName);
void MoxRegisterAuxDataType(const AuxDataType *typePtr);
void MoxInitAuxDataTypeTable();
void MoxFinalizeAuxDataTypeTable();

// New value (refCount 0) holding the disassembly of a "bytecode" value.
Mox_Obj *MoxDisassembleByteCodeObj(Mox_Obj *objPtr);
// The source command containing pc, or null; *numBytesPtr gets its length.
const char *MoxGetSrcInfoForPc(const unsigned char *pc, ByteCode *codePtr, int *numBytesPtr,
        const unsigned char **pcBegPtr, int *cmdIndexPtr);

// Emission. Each keeps the stack depth by the table's effect.
void MoxEmitInst(CompileEnv *envPtr, int opcode);
void MoxEmitInst1(CompileEnv *envPtr, int opcode, int operand);
void MoxEmitInst4(CompileEnv *envPtr, int opcode, int operand);
void MoxEmitInst14(CompileEnv *envPtr, int opcode, int operand1, int operand2);
void MoxEmitInst41(CompileEnv *envPtr, int opcode, int operand1, int operand2);
void MoxEmitInst44(CompileEnv *envPtr, int opcode, int operand1, int operand2);
void MoxEmitPush(CompileEnv *envPtr, int literalIndex);
// A 4-byte jump whose target is patched in later; returns its offset.
inline int MoxEmitJump4(CompileEnv *envPtr, int opcode)
{
    int offset = MoxCurrentOffset(envPtr);
    MoxEmitInst4(envPtr, opcode, 0);
    return offset;
}
inline void MoxPatchJump4(CompileEnv *envPtr, int jumpOffset, int targetOffset)
{
    MoxStoreInt4(envPtr->codeBase + jumpOffset + 1, static_cast<unsigned>(targetOffset - jumpOffset));
}
inline void MoxAdjustStackDepth(CompileEnv *envPtr, int delta)
{
    if (delta < 0 && envPtr->stackDepth > envPtr->peakStackDepth) {
        envPtr->peakStackDepth = envPtr->stackDepth;
    }
    envPtr->stackDepth += delta;
    if (envPtr->stackDepth > envPtr->peakStackDepth) {
        envPtr->peakStackDepth = envPtr->stackDepth;
    }
}

// Literals (moxLiteral.cpp).
void MoxInitLiteralTable(LiteralTable *tablePtr);
void MoxDeleteLiteralTable(Mox_Interp *interp, LiteralTable *tablePtr);
int MoxRegisterLiteral(CompileEnv *envPtr, const char *bytes, int numBytes, int flags);
Mox_Obj *MoxCreateLiteral(Mox_Interp *interp, const char *bytes, int numBytes, int hash, int *newPtr,
        Namespace *nsPtr, int flags, LiteralEntry **globalPtrPtr);
Mox_Obj *MoxFetchLiteral(CompileEnv *envPtr, unsigned index);
int MoxAddLiteralObj(CompileEnv *envPtr, Mox_Obj *objPtr, LiteralEntry **litPtrPtr);
void MoxHideLiteral(Mox_Interp *interp, CompileEnv *envPtr, int index);
void MoxReleaseLiteral(Mox_Interp *interp, Mox_Obj *objPtr);
void MoxInvalidateCmdLiteral(Mox_Interp *interp, const char *name, Namespace *nsPtr);
unsigned MoxHashLiteralString(const char *bytes, int numBytes);
inline int MoxPushLiteral(CompileEnv *envPtr, const char *bytes, int numBytes)
{
    int index = MoxRegisterLiteral(envPtr, bytes, numBytes, 0);
    MoxEmitPush(envPtr, index);
    return index;
}

// ---- shared helpers of the command compilers (moxCompCmds.cpp) ----------------------------

// Aux item marking code as the body of an inline-compiled command: an error
// inside it adds "\n    " label (" line %d" when hasLine) ")" between the
// failing command and the compiled one, as the command itself would.
struct BodyNote {
    int cmdIndex;                   // the command whose body it is
    int codeFrom, codeTo;           // the body's code
    int srcFrom;                    // its text, for the line within it
    const char *label;              // static text, or null: nothing is added
    bool hasLine;
    bool isCaught;                  // run in a catch range as a script of its own
};
extern const AuxDataType moxBodyNoteType;

// Aux item of a compiled foreach or lmap ("ForeachInfo").
struct ForeachVarList {
    int varCount;
    int varIndexes[1];
};
struct ForeachInfo {
    int listCount;
    int firstListTemp;              // listCount consecutive temporaries hold the lists
    int counterTemp;                // the iteration counter
    bool isCollecting;              // lmap
    ForeachVarList *varLists[1];
};
extern const AuxDataType moxForeachInfoType;
extern const AuxDataType moxJumptableInfoType;
extern const AuxDataType moxDictUpdateInfoType;

// MoxPushVarName flag: a local index above 255 is not used (1-byte forms only).
inline constexpr int MOX_NO_LARGE_INDEX = 1;

// Pushes what the variable instructions need for the variable the word
// names: nothing for a local scalar, the element for a local array, else
// the name (and element) as values. *localIndexPtr gets the local index or
// -1 (by name), *isScalarPtr whether the name is a scalar.
void MoxPushVarName(Mox_Interp *interp, Mox_Token *varTokenPtr, CompileEnv *envPtr, int flags,
        int *localIndexPtr, int *isScalarPtr);
// The compiled local (created on demand) of a word that is a plain local
// scalar name in a body with compiled locals; -1 otherwise.
int MoxLocalScalarFromToken(Mox_Token *tokenPtr, CompileEnv *envPtr);
// Pushes returnOpts (referenced here, as a private literal) and emits opcode
// (returnImm or syntax) with code and level.
void MoxCompileReturnInternal(CompileEnv *envPtr, int opcode, int code, int level, Mox_Obj *returnOpts);
// Emits the expandDrops and pops that leave a loop range from here; the
// compile-time depth is left unchanged (the code after is not reached).
void MoxCleanupStackForBreakContinue(CompileEnv *envPtr, ExceptionRangeAux *auxPtr);

// ---- the engine (moxExecute.cpp) ------------------------------------------------------------

// Pushes the execution of codePtr on the NR callback stack. May run scripts
// once the trampoline runs it.
MOX_NODISCARD int MoxNRExecuteByteCode(Mox_Interp *interp, ByteCode *codePtr);
// The instruction at pc and the operands it consumed (tosPtr: the stack
// top), as a new list (refCount 0) for the error stack.
Mox_Obj *MoxGetInnerContext(Mox_Interp *interp, const unsigned char *pc, Mox_Obj **tosPtr);
// Fills cmd and numBytes of a bytecode CmdFrame from its pc.
void MoxGetSourceFromFrame(CmdFrame *cfPtr);
// Runs a script value through the compiler and the engine, to completion.
// May run scripts.
MOX_NODISCARD int MoxEvalObjCompiled(Mox_Interp *interp, Mox_Obj *objPtr, int flags);
// The same, pushed on the NR callback stack.
MOX_NODISCARD int MoxNREvalObjCompiled(Mox_Interp *interp, Mox_Obj *objPtr, int flags, const CmdFrame *invoker,
        int word);
// Whether script values are compiled and run by the engine (the default;
// MOX_EVAL_COMPILED=0 selects direct evaluation).
bool MoxCompiledEvalEnabled();
void MoxSetCompiledEval(bool enabled);

// Slow paths of the arithmetic instructions: the expression module provides
// these; until it does they raise an error naming the operation.
MOX_NODISCARD int MoxExecuteArith(Mox_Interp *interp, int opcode, Mox_Obj *leftObj, Mox_Obj *rightObj,
        Mox_Obj **resultPtr);
MOX_NODISCARD int MoxExecuteUnary(Mox_Interp *interp, int opcode, Mox_Obj *valueObj, Mox_Obj **resultPtr);

#endif
