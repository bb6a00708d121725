// moxCompCmdsSZ.cpp: compilers of the string, switch, subst, regexp,
// regsub, format, info, namespace and dict commands and of the math
// operator commands.
//
// A compiler that cannot reproduce the command exactly (its result, message
// and error code, its variable traces and the order of substitutions)
// declines by returning MOX_ERROR; the caller then discards what it emitted
// and compiles a run-time invocation. Every compiler leaves exactly one value
// on the stack. Variables, control flow and lists are in moxCompCmds.cpp;
// the ensemble compiler in moxEnsemble.cpp; the engine side in moxExecute.cpp.
#include "moxCompile.h"

#include <cstdio>
#include <cstring>

// ---- shared helpers ---------------------------------------------------------------------------

static inline Mox_Token *NextWord(Mox_Token *wordPtr) { return wordPtr + wordPtr->componentCount + 1; }

// Each word token is followed by its component tokens, so the walk steps over whole words and
// costs time in proportion to the index. An index equal to wordCount gives the position just past
// the last word. MoxCompileFormatCmd uses that as an end mark, and it must not be read as a token.
static Mox_Token *WordAt(Mox_Parse *parsePtr, int index)
{
    Mox_Token *wordPtr = parsePtr->tokens;
    for (int i = 0; i < index; i++) {
        wordPtr = NextWord(wordPtr);
    }
    return wordPtr;
}

// A simple word holds no substitutions and its text is in the token right after it, so wordPtr[1]
// may be read as the word's text only after this test has succeeded.
static inline bool IsLiteral(const Mox_Token *wordPtr) { return wordPtr->kind == MOX_TOKEN_SIMPLE_WORD; }

// The lengths are compared before the bytes because the token text points into the source and is
// not terminated at the end of the word.
static bool LiteralIs(const Mox_Token *wordPtr, const char *text)
{
    return IsLiteral(wordPtr) && wordPtr[1].length == static_cast<int>(strlen(text))
            && memcmp(wordPtr[1].start, text, static_cast<size_t>(wordPtr[1].length)) == 0;
}

// Whether the literal word is a prefix of option at least minBytes long.
static bool LiteralIsPrefix(const Mox_Token *wordPtr, const char *option, int minBytes)
{
    if (!IsLiteral(wordPtr)) {
        return false;
    }
    int numBytes = wordPtr[1].length;
    // With "-nocase" and a minimum of 2, "-n" and "-nocase" pass, while "-" is too short and
    // "-nocasex" is longer than the option. The length tests also keep memcmp within both texts.
    return numBytes >= minBytes && numBytes <= static_cast<int>(strlen(option))
            && memcmp(wordPtr[1].start, option, static_cast<size_t>(numBytes)) == 0;
}

// Pushes the value of one word.
static void PushWord(Mox_Interp *interp, Mox_Token *wordPtr, CompileEnv *envPtr)
{
    if (IsLiteral(wordPtr)) {
        MoxPushLiteral(envPtr, wordPtr[1].start, wordPtr[1].length);
        return;
    }
    // The components are compiled from wordPtr + 1, because the word token itself only says how
    // many there are. Either branch leaves one value on the stack, which the callers count on when
    // they pass operand counts to instructions.
    MoxCompileTokens(interp, wordPtr + 1, wordPtr->componentCount, envPtr);
}

// Pushes the words from first to the end of the command, left to right, so that substitutions run
// in source order and the last word ends on top of the stack.
static void PushWords(Mox_Interp *interp, Mox_Parse *parsePtr, int first, CompileEnv *envPtr)
{
    Mox_Token *wordPtr = WordAt(parsePtr, first);
    for (int i = first; i < parsePtr->wordCount; i++, wordPtr = NextWord(wordPtr)) {
        PushWord(interp, wordPtr, envPtr);
    }
}

static bool HasGlobChars(const char *text, int numBytes)
{
    for (int i = 0; i < numBytes; i++) {
        // strchr also finds the terminating null of its set, so a null byte in the text would
        // count as a glob character without the second test.
        if (strchr("*[?\\", text[i]) != nullptr && text[i] != '\0') {
            return true;
        }
    }
    return false;
}


static inline Mox_Parse *ParseOf(void *parsePtr) { return static_cast<Mox_Parse *>(parsePtr); }
static inline CompileEnv *EnvOf(void *envPtr) { return static_cast<CompileEnv *>(envPtr); }

// A literal index that needs no run-time parsing: "end", "end-N", or a
// plain decimal integer. Negative positions all lie before the first
// element, so they fold to -1.
static bool ConstantIndex(const Mox_Token *wordPtr, int *idx4Ptr)
{
    if (!IsLiteral(wordPtr)) {
        return false;
    }
    const char *text = wordPtr[1].start;
    int numBytes = wordPtr[1].length;
    int offset = 0;
    bool fromEnd = false;
    // Positions counted from the end are encoded from -2 downwards, so "end" is -2 and "end-3" is
    // -5. That leaves -1 free to mean any position before the first element.
    if (numBytes >= 3 && memcmp(text, "end", 3) == 0) {
        fromEnd = true;
        if (numBytes == 3) {
            *idx4Ptr = -2;
            return true;
        }
        if (text[3] != '-') {
            return false;
        }
        offset = 4;
    } else if (numBytes > 0 && text[0] == '-') {
        offset = 1;
    }
    // Rejects an empty text, a bare "-" or "end-", and numbers with a leading zero such as "010",
    // which are left to the run-time parser. At most nine digits are taken, so the largest value
    // is 999999999 and the sum below cannot overflow an int.
    if (offset >= numBytes || numBytes - offset > 9 || (text[offset] == '0' && numBytes - offset > 1)) {
        return false;
    }
    int value = 0;
    for (int i = offset; i < numBytes; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    // For example "end-4" gives -2 - 4 = -6, "-7" gives -1, "-0" gives 0 and "12" gives 12.
    if (fromEnd) {
        *idx4Ptr = -2 - value;
    } else {
        *idx4Ptr = offset == 1 ? (value == 0 ? 0 : -1) : value;
    }
    return true;
}

// ---- string ------------------------------------------------------------------------------------

int MoxCompileStringCmpCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    // Exactly two operands are handled. A call with options has more words and goes to the command
    // itself, as does one with too few.
    if (parsePtr->wordCount != 3) {
        return MOX_ERROR;
    }
    PushWords(interp, parsePtr, 1, EnvOf(env));
    MoxEmitInst(EnvOf(env), INST_strcmp);
    return MOX_OK;
}

int MoxCompileStringEqualCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    if (parsePtr->wordCount != 3) {
        return MOX_ERROR;
    }
    PushWords(interp, parsePtr, 1, EnvOf(env));
    MoxEmitInst(EnvOf(env), INST_streq);
    return MOX_OK;
}

// Shared by the string subcommands that take two operands and map to one instruction without
// operands. The words are pushed in the order typed, so the instruction finds the second argument
// on top.
static int CompileStringBinary(Mox_Interp *interp, void *parse, void *env, int opcode)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    if (parsePtr->wordCount != 3) {
        return MOX_ERROR;
    }
    PushWords(interp, parsePtr, 1, EnvOf(env));
    MoxEmitInst(EnvOf(env), opcode);
    return MOX_OK;
}

int MoxCompileStringFirstCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    return CompileStringBinary(interp, parse, env, INST_strfind);
}

int MoxCompileStringLastCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    return CompileStringBinary(interp, parse, env, INST_strrfind);
}

int MoxCompileStringIndexCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    return CompileStringBinary(interp, parse, env, INST_strindex);
}

int MoxCompileStringLenCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    if (parsePtr->wordCount != 2) {
        return MOX_ERROR;
    }
    Mox_Token *wordPtr = WordAt(parsePtr, 1);
    // The length of a literal is known now and is pushed as a decimal literal. It counts
    // characters, not bytes, so a two-byte UTF-8 character adds 1.
    if (IsLiteral(wordPtr)) {
        char buffer[24];
        int numBytes = snprintf(buffer, sizeof buffer, "%d", Mox_NumUtfChars(wordPtr[1].start, wordPtr[1].length));
        MoxPushLiteral(envPtr, buffer, numBytes);
        return MOX_OK;
    }
    PushWord(interp, wordPtr, envPtr);
    MoxEmitInst(envPtr, INST_strlen);
    return MOX_OK;
}

// string map {from to} string, with a literal map of one pair.
int MoxCompileStringMapCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    if (parsePtr->wordCount != 3) {
        return MOX_ERROR;
    }
    Mox_Token *mapPtr = WordAt(parsePtr, 1);
    if (!IsLiteral(mapPtr)) {
        return MOX_ERROR;
    }
    Mox_Obj *mapObj = Mox_NewStringObj(mapPtr[1].start, mapPtr[1].length);
    Mox_IncrRefCount(mapObj);
    int count;
    Mox_Obj **elements;
    int code = MOX_ERROR;
    // The null interpreter keeps a malformed map from leaving a message during compilation. Such a
    // map, or one without exactly one pair, leaves code at MOX_ERROR before anything has been
    // emitted.
    if (Mox_ListObjGetElements(nullptr, mapObj, &count, &elements) == MOX_OK && count == 2) {
        int numBytes;
        const char *text = Mox_GetStringFromObj(elements[0], &numBytes);
        MoxPushLiteral(envPtr, text, numBytes);
        text = Mox_GetStringFromObj(elements[1], &numBytes);
        MoxPushLiteral(envPtr, text, numBytes);
        // The instruction takes from, to and string in that order, with the string on top. The
        // string is the only word here that can have substitutions, so pushing the two literals
        // first changes no visible order.
        PushWord(interp, NextWord(mapPtr), envPtr);
        MoxEmitInst(envPtr, INST_strmap);
        code = MOX_OK;
    }
    // The element texts pushed above belong to mapObj, so its reference is given up only after
    // they have been used. Both outcomes pass through here.
    Mox_DecrRefCount(mapObj);
    return code;
}

int MoxCompileStringMatchCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    int first = 1;
    bool nocase = false;
    if (parsePtr->wordCount == 4) {
        // With four words the first argument has to be known to be the option. At least "-n" is
        // required, so a lone "-" is declined.
        if (!LiteralIsPrefix(WordAt(parsePtr, 1), "-nocase", 2)) {
            return MOX_ERROR;
        }
        nocase = true;
        first = 2;
    } else if (parsePtr->wordCount != 3) {
        return MOX_ERROR;
    }
    Mox_Token *patternPtr = WordAt(parsePtr, first);
    // A literal pattern without glob characters can match only itself, so a plain equality test
    // does. This does not hold with -nocase, where "abc" also matches "ABC".
    bool isExact = !nocase && IsLiteral(patternPtr) && !HasGlobChars(patternPtr[1].start, patternPtr[1].length);
    // Starts at first so that the option word is not pushed. The pattern ends below the string,
    // and the equality test does not depend on that order.
    PushWords(interp, parsePtr, first, envPtr);
    if (isExact) {
        MoxEmitInst(envPtr, INST_streq);
    } else {
        MoxEmitInst1(envPtr, INST_strmatch, nocase ? 1 : 0);
    }
    return MOX_OK;
}

int MoxCompileStringRangeCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    if (parsePtr->wordCount != 4) {
        return MOX_ERROR;
    }
    Mox_Token *stringPtr = WordAt(parsePtr, 1);
    Mox_Token *firstPtr = NextWord(stringPtr);
    Mox_Token *lastPtr = NextWord(firstPtr);
    int first, last;
    // Both indices must be constant for the immediate form, and both are checked before anything
    // is pushed. For "string range $s 1 end-1" the operands are 1 and -3, and only the string goes
    // on the stack.
    if (ConstantIndex(firstPtr, &first) && ConstantIndex(lastPtr, &last)) {
        PushWord(interp, stringPtr, envPtr);
        MoxEmitInst44(envPtr, INST_strrangeImm, first, last);
        return MOX_OK;
    }
    PushWords(interp, parsePtr, 1, envPtr);
    MoxEmitInst(envPtr, INST_strrange);
    return MOX_OK;
}

// ---- math operators ------------------------------------------------------------------------------

namespace {

// The form decides which operand counts are accepted and how more than two operands are joined.
// CompileMathOp holds one branch for each form or pair of forms.
enum class MathOpForm { Unary, Associative, Expon, Binary, Minus, Divide, Compare };

struct MathOpCompiler {
    const char *name;
    MathOpForm form;
    int opcode;
    // The result for no operands, and the second operand for a single one. It is read only for the
    // Associative and Expon forms, so rows of those forms must set it and the others may leave it
    // null.
    const char *identity;
};

// The position of a row matters: the compilers generated below refer to rows by index, and
// MoxMathOpCompileProc pairs rows with procedures by the same index. Inserting or moving a row
// means changing both of those lists too.
constexpr MathOpCompiler mathOpCompilers[] = {
    {"~", MathOpForm::Unary, INST_bitnot, nullptr},
    {"!", MathOpForm::Unary, INST_not, nullptr},
    {"+", MathOpForm::Associative, INST_add, "0"},
    {"*", MathOpForm::Associative, INST_mult, "1"},
    {"&", MathOpForm::Associative, INST_bitand, "-1"},
    {"|", MathOpForm::Associative, INST_bitor, "0"},
    {"^", MathOpForm::Associative, INST_bitxor, "0"},
    {"**", MathOpForm::Expon, INST_expon, "1"},
    {"<<", MathOpForm::Binary, INST_lshift, nullptr},
    {">>", MathOpForm::Binary, INST_rshift, nullptr},
    {"%", MathOpForm::Binary, INST_mod, nullptr},
    {"!=", MathOpForm::Binary, INST_neq, nullptr},
    {"ne", MathOpForm::Binary, INST_strneq, nullptr},
    {"in", MathOpForm::Binary, INST_listIn, nullptr},
    {"ni", MathOpForm::Binary, INST_listNotIn, nullptr},
    {"-", MathOpForm::Minus, INST_sub, nullptr},
    {"/", MathOpForm::Divide, INST_div, nullptr},
    {"<", MathOpForm::Compare, INST_lt, nullptr},
    {"<=", MathOpForm::Compare, INST_le, nullptr},
    {">", MathOpForm::Compare, INST_gt, nullptr},
    {">=", MathOpForm::Compare, INST_ge, nullptr},
    {"==", MathOpForm::Compare, INST_eq, nullptr},
    {"eq", MathOpForm::Compare, INST_streq, nullptr},
};

}  // namespace

// Left-to-right chain over values already pushed: ((a op b) op c) ...
static void EmitLeftChain(CompileEnv *envPtr, int numValues, int opcode)
{
    // Reversing all values brings the first operand to the top, so the chain can start from the
    // left. Two values are already in the right order and need no reversal.
    if (numValues > 2) {
        MoxEmitInst4(envPtr, INST_reverse, numValues);
    }
    for (int i = 1; i < numValues; i++) {
        if (numValues > 2) {
            // The two top values are in swapped order and are turned round before each operation.
            // For 9 - 3 - 2 the stack, top last, goes 2 3 9, then 2 9 3, then 2 6, then 6 2, and
            // ends as 4.
            MoxEmitInst4(envPtr, INST_reverse, 2);
        }
        MoxEmitInst(envPtr, opcode);
    }
}

// Every adjacent pair of the n operands is compared; the operands stay on
// the stack (copied with over) until the combined result is known.
static void EmitComparisonChain(CompileEnv *envPtr, int numOperands, int opcode)
{
    // An operand of numOperands - 1 reaches the deepest operand. After that copy the stack is one
    // deeper, so the same number reaches the second operand.
    MoxEmitInst4(envPtr, INST_over, numOperands - 1);
    MoxEmitInst4(envPtr, INST_over, numOperands - 1);
    MoxEmitInst(envPtr, opcode);
    // The running result now lies above the operands. With three operands a b c and result r, over
    // 2 copies b, and over 2 again copies c since b now lies on top. Each comparison is made even
    // when an earlier one was false.
    for (int k = 1; k < numOperands - 1; k++) {
        MoxEmitInst4(envPtr, INST_over, numOperands - k);   // operand k+1, then k+2
        MoxEmitInst4(envPtr, INST_over, numOperands - k);
        MoxEmitInst(envPtr, opcode);
        MoxEmitInst(envPtr, INST_land);
    }
    // The result goes to the bottom and the operands above it, so popping exactly numOperands
    // values leaves the result alone on the stack.
    MoxEmitInst4(envPtr, INST_reverse, numOperands + 1);
    for (int i = 0; i < numOperands; i++) {
        MoxEmitInst(envPtr, INST_pop);
    }
}

// Counts the operands without the operator word and picks the code by form. Operand counts that
// the form does not accept return MOX_ERROR before anything is pushed, so the command reports the
// error when it runs.
static int CompileMathOp(Mox_Interp *interp, Mox_Parse *parsePtr, const MathOpCompiler &op, CompileEnv *envPtr)
{
    int numOperands = parsePtr->wordCount - 1;
    switch (op.form) {
    case MathOpForm::Unary:
        if (numOperands != 1) {
            return MOX_ERROR;
        }
        PushWords(interp, parsePtr, 1, envPtr);
        MoxEmitInst(envPtr, op.opcode);
        return MOX_OK;
    case MathOpForm::Binary:
        if (numOperands != 2) {
            return MOX_ERROR;
        }
        PushWords(interp, parsePtr, 1, envPtr);
        MoxEmitInst(envPtr, op.opcode);
        return MOX_OK;
    case MathOpForm::Associative:
    case MathOpForm::Expon: {
        PushWords(interp, parsePtr, 1, envPtr);
        int numValues = numOperands;
        // With no operands the identity is the whole result, as the loop below then runs zero
        // times. With one operand x the code computes x op identity, so "+ abc" still reaches the
        // add instruction and its operand check instead of returning abc.
        if (numValues <= 1) {
            MoxPushLiteral(envPtr, op.identity, static_cast<int>(strlen(op.identity)));
            numValues++;
        }
        // After the reversal the operations join the leftmost operands first, and since these
        // operators are commutative the swapped order within a pair does not matter.
        // Exponentiation is not reversed, so 2 3 2 gives 2 ** (3 ** 2) = 512.
        if (op.form == MathOpForm::Associative && numValues > 2) {
            MoxEmitInst4(envPtr, INST_reverse, numValues);
        }
        for (int i = 1; i < numValues; i++) {
            MoxEmitInst(envPtr, op.opcode);
        }
        return MOX_OK;
    }
    case MathOpForm::Minus:
    case MathOpForm::Divide:
        if (numOperands == 0) {
            return MOX_ERROR;
        }
        if (numOperands == 1 && op.form == MathOpForm::Minus) {
            PushWords(interp, parsePtr, 1, envPtr);
            MoxEmitInst(envPtr, INST_uminus);
            return MOX_OK;
        }
        if (numOperands == 1) {
            // A single operand gives its reciprocal. The dividend is the floating-point 1.0, so
            // that "/ 4" gives 0.25 and not an integer quotient.
            MoxPushLiteral(envPtr, "1.0", 3);
            PushWords(interp, parsePtr, 1, envPtr);
            MoxEmitInst(envPtr, INST_div);
            return MOX_OK;
        }
        PushWords(interp, parsePtr, 1, envPtr);
        EmitLeftChain(envPtr, numOperands, op.opcode);
        return MOX_OK;
    case MathOpForm::Compare:
        // Fewer than two operands compare as true. The loop runs at most once, so wordPtr need not
        // advance, and with no operands it is not read at all.
        if (numOperands < 2) {
            Mox_Token *wordPtr = WordAt(parsePtr, 1);
            for (int i = 0; i < numOperands; i++) {
                if (!IsLiteral(wordPtr)) {          // its substitutions still run
                    PushWord(interp, wordPtr, envPtr);
                    MoxEmitInst(envPtr, INST_pop);
                }
            }
            MoxPushLiteral(envPtr, "1", 1);
            return MOX_OK;
        }
        PushWords(interp, parsePtr, 1, envPtr);
        if (numOperands == 2) {
            MoxEmitInst(envPtr, op.opcode);
        } else {
            EmitComparisonChain(envPtr, numOperands, op.opcode);
        }
        return MOX_OK;
    }
    return MOX_ERROR;
}

// Generates one compile procedure per operator, each bound to its table row by index. The index
// has to be kept in step with the table by hand, as a wrong one would still compile.
#define MATHOP_COMPILER(procName, index)                                                  \
    int procName(Mox_Interp *interp, void *parse, Command *, void *env)                   \
    {                                                                                    \
        return CompileMathOp(interp, ParseOf(parse), mathOpCompilers[index], EnvOf(env)); \
    }
MATHOP_COMPILER(MoxCompileBitnotOpCmd, 0)
MATHOP_COMPILER(MoxCompileNotOpCmd, 1)
MATHOP_COMPILER(MoxCompileAddOpCmd, 2)
MATHOP_COMPILER(MoxCompileMulOpCmd, 3)
MATHOP_COMPILER(MoxCompileAndOpCmd, 4)
MATHOP_COMPILER(MoxCompileOrOpCmd, 5)
MATHOP_COMPILER(MoxCompileXorOpCmd, 6)
MATHOP_COMPILER(MoxCompilePowOpCmd, 7)
MATHOP_COMPILER(MoxCompileLshiftOpCmd, 8)
MATHOP_COMPILER(MoxCompileRshiftOpCmd, 9)
MATHOP_COMPILER(MoxCompileModOpCmd, 10)
MATHOP_COMPILER(MoxCompileNeqOpCmd, 11)
MATHOP_COMPILER(MoxCompileStrneqOpCmd, 12)
MATHOP_COMPILER(MoxCompileInOpCmd, 13)
MATHOP_COMPILER(MoxCompileNiOpCmd, 14)
MATHOP_COMPILER(MoxCompileMinusOpCmd, 15)
MATHOP_COMPILER(MoxCompileDivOpCmd, 16)
MATHOP_COMPILER(MoxCompileLessOpCmd, 17)
MATHOP_COMPILER(MoxCompileLeqOpCmd, 18)
MATHOP_COMPILER(MoxCompileGreaterOpCmd, 19)
MATHOP_COMPILER(MoxCompileGeqOpCmd, 20)
MATHOP_COMPILER(MoxCompileEqOpCmd, 21)
MATHOP_COMPILER(MoxCompileStreqOpCmd, 22)
#undef MATHOP_COMPILER

CompileProc *MoxMathOpCompileProc(const char *opName)
{
    static CompileProc *const procs[] = {MoxCompileBitnotOpCmd, MoxCompileNotOpCmd, MoxCompileAddOpCmd,
        MoxCompileMulOpCmd, MoxCompileAndOpCmd, MoxCompileOrOpCmd, MoxCompileXorOpCmd, MoxCompilePowOpCmd,
        MoxCompileLshiftOpCmd, MoxCompileRshiftOpCmd, MoxCompileModOpCmd, MoxCompileNeqOpCmd,
        MoxCompileStrneqOpCmd, MoxCompileInOpCmd, MoxCompileNiOpCmd, MoxCompileMinusOpCmd, MoxCompileDivOpCmd,
        MoxCompileLessOpCmd, MoxCompileLeqOpCmd, MoxCompileGreaterOpCmd, MoxCompileGeqOpCmd, MoxCompileEqOpCmd,
        MoxCompileStreqOpCmd};
    // This catches a row or procedure added to just one of the two arrays. It compares only the
    // counts, so a difference in order goes unnoticed.
    static_assert(sizeof procs / sizeof procs[0] == sizeof mathOpCompilers / sizeof mathOpCompilers[0]);
    for (size_t i = 0; i < sizeof procs / sizeof procs[0]; i++) {
        if (strcmp(mathOpCompilers[i].name, opName) == 0) {
            return procs[i];
        }
    }
    // An unknown operator name has no compile procedure, so callers must be ready for a null
    // result.
    return nullptr;
}

// ---- regexp and regsub ------------------------------------------------------------------------------

// regexp ?-nocase? ?--? pattern string. The words the command would read
// as options must be known now: a substituted word there might begin with
// "-" when the code runs.
int MoxCompileRegexpCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    bool nocase = false, ended = false;
    int i = 1;
    Mox_Token *wordPtr = WordAt(parsePtr, 1);
    for (; i < parsePtr->wordCount; i++, wordPtr = NextWord(wordPtr)) {
        // The first word that is not a literal, is empty or does not begin with "-" ends the
        // options. Whether such a word is acceptable as the pattern is decided after the loop.
        if (!IsLiteral(wordPtr) || wordPtr[1].length == 0 || wordPtr[1].start[0] != '-') {
            break;
        }
        if (LiteralIs(wordPtr, "--")) {
            i++;
            wordPtr = NextWord(wordPtr);
            ended = true;
            break;
        }
        if (!LiteralIs(wordPtr, "-nocase")) {      // the command takes no abbreviations
            return MOX_ERROR;
        }
        nocase = true;
    }
    // Exactly the pattern and the string must remain, so calls that store matches in variables are
    // declined. Without "--" the pattern must be a literal, because a substituted one could turn
    // out to be an option. The count is tested first, which keeps wordPtr from being read when
    // there are no arguments.
    if (parsePtr->wordCount - i != 2 || (!ended && !IsLiteral(wordPtr))) {
        return MOX_ERROR;
    }
    Mox_Token *subjectPtr = NextWord(wordPtr);
    if (IsLiteral(wordPtr) && wordPtr[1].length == 0) {
        // Matches anything; the subject's substitutions still run.
        PushWord(interp, subjectPtr, envPtr);
        // The subject is evaluated only for its effects, and its value is dropped before the
        // constant result is pushed.
        MoxEmitInst(envPtr, INST_pop);
        MoxPushLiteral(envPtr, "1", 1);
        return MOX_OK;
    }
    if (IsLiteral(wordPtr)) {
        Mox_DString glob;
        int exact = 0;
        // Where the expression can be written as a glob pattern, a string match replaces the
        // regular expression engine. A failure is no error here, and the code goes on to the
        // general form below.
        if (MoxReToGlob(nullptr, wordPtr[1].start, wordPtr[1].length, &glob, &exact) == MOX_OK) {
            // Equality needs an exact, case-sensitive match and a text free of glob characters. A
            // backslash in the converted text would be compared as a character by the equality
            // test, so such a text goes to the string match.
            bool useStreq = exact && !nocase && !HasGlobChars(Mox_DStringValue(&glob), Mox_DStringLength(&glob));
            MoxPushLiteral(envPtr, Mox_DStringValue(&glob), Mox_DStringLength(&glob));
            Mox_DStringFree(&glob);
            PushWord(interp, subjectPtr, envPtr);
            if (useStreq) {
                MoxEmitInst(envPtr, INST_streq);
            } else {
                MoxEmitInst1(envPtr, INST_strmatch, nocase ? 1 : 0);
            }
            return MOX_OK;
        }
    }
    // The general form also serves a substituted pattern, which can reach this point only after
    // "--". The pattern is evaluated before the subject, as in the command.
    PushWord(interp, wordPtr, envPtr);
    PushWord(interp, subjectPtr, envPtr);
    MoxEmitInst1(envPtr, INST_regexp, MOX_REG_ADVANCED | (nocase ? MOX_REG_NOCASE : 0));
    return MOX_OK;
}

// Whether a regular expression matches only its own text.
static bool IsPlainPattern(const char *text, int numBytes)
{
    if (numBytes == 0) {
        return false;                   // the empty pattern matches between every character
    }
    for (int i = 0; i < numBytes; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Characters with a meaning in regular expressions are refused, and so are null bytes and
        // the bytes of non-ASCII characters. A refusal costs only speed, since the command then
        // runs as usual.
        if (c >= 0x80 || strchr("\\^$.[]|()*+?{}", c) != nullptr || c == '\0') {
            return false;
        }
    }
    return true;
}

// regsub -all ?--? pattern string replacement: a plain pattern with a
// replacement that refers to no match is a string map.
int MoxCompileRegsubCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    // Counting the command word, five words are -all, pattern, string and replacement, and six
    // have "--" before the pattern. Calls that name a result variable or use other options do not
    // fit these shapes as checked below.
    if (parsePtr->wordCount != 5 && parsePtr->wordCount != 6) {
        return MOX_ERROR;
    }
    Mox_Token *wordPtr = WordAt(parsePtr, 1);
    if (!LiteralIs(wordPtr, "-all")) {
        return MOX_ERROR;
    }
    wordPtr = NextWord(wordPtr);
    if (parsePtr->wordCount == 6) {
        if (!LiteralIs(wordPtr, "--")) {
            return MOX_ERROR;
        }
        wordPtr = NextWord(wordPtr);
    }
    Mox_Token *stringPtr = NextWord(wordPtr);
    Mox_Token *replacementPtr = NextWord(stringPtr);
    // The tests run in this order for a reason: IsPlainPattern refuses an empty pattern, so the
    // first byte exists when it is compared with "-". Without "--" a pattern that begins with "-"
    // would be read as an option.
    if (!IsLiteral(wordPtr) || !IsLiteral(replacementPtr) || !IsPlainPattern(wordPtr[1].start, wordPtr[1].length)
            || (parsePtr->wordCount == 5 && wordPtr[1].start[0] == '-')) {
        return MOX_ERROR;
    }
    for (int i = 0; i < replacementPtr[1].length; i++) {
        // Both characters can have a special meaning in a replacement, "&" standing for the match,
        // whereas a string map would insert them as they are.
        if (replacementPtr[1].start[i] == '&' || replacementPtr[1].start[i] == '\\') {
            return MOX_ERROR;
        }
    }
    // The map instruction wants pattern, replacement and string, while the command has the string
    // before the replacement. The swap is invisible because the pattern and the replacement are
    // literals and run no substitutions.
    PushWord(interp, wordPtr, envPtr);
    PushWord(interp, replacementPtr, envPtr);
    PushWord(interp, stringPtr, envPtr);
    MoxEmitInst(envPtr, INST_strmap);
    return MOX_OK;
}

// ---- switch ----------------------------------------------------------------------------------------

struct JumptableInfo {
    Mox_HashTable hashTable;            // case text -> distance from the jumpTable instruction
};

// Builds a second table entry by entry, so that each copy can be freed on its own. The values are
// distances held in the pointer itself, not addresses, so copying the pointer value is enough, and
// they stay right wherever the code is placed.
static void *DupJumptableInfo(void *clientData)
{
    auto *srcPtr = static_cast<JumptableInfo *>(clientData);
    auto *copyPtr = static_cast<JumptableInfo *>(Mox_Alloc(sizeof(JumptableInfo)));
    Mox_InitHashTable(&copyPtr->hashTable, MOX_STRING_KEYS);
    Mox_HashSearch search;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&srcPtr->hashTable, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search)) {
        int isNew;
        Mox_HashEntry *newPtr = Mox_CreateHashEntry(&copyPtr->hashTable,
                static_cast<const char *>(Mox_GetHashKey(&srcPtr->hashTable, hPtr)), &isNew);
        Mox_SetHashValue(newPtr, Mox_GetHashValue(hPtr));
    }
    return copyPtr;
}

// The table is torn down before the struct that contains it. The values own nothing, being plain
// numbers stored as pointers.
static void FreeJumptableInfo(void *clientData)
{
    auto *infoPtr = static_cast<JumptableInfo *>(clientData);
    Mox_DeleteHashTable(&infoPtr->hashTable);
    Mox_Free(infoPtr);
}

static void PrintJumptableInfo(void *clientData, Mox_Obj *appendObj, ByteCode *, unsigned pcOffset)
{
    auto *infoPtr = static_cast<JumptableInfo *>(clientData);
    Mox_HashSearch search;
    int count = 0;
    for (Mox_HashEntry *hPtr = Mox_FirstHashEntry(&infoPtr->hashTable, &search); hPtr != nullptr;
            hPtr = Mox_NextHashEntry(&search), count++) {
        if (count > 0) {
            Mox_AppendToObj(appendObj, ", ", -1);
            if (count % 4 == 0) {
                Mox_AppendToObj(appendObj, "\n\t\t", -1);
            }
        }
        // The stored distance is relative to the jump table instruction, so its own position is
        // added for display. An instruction at pc 10 with distance 25 is shown as pc 35.
        Mox_AppendPrintfToObj(appendObj, "\"%s\"->pc %d",
                static_cast<const char *>(Mox_GetHashKey(&infoPtr->hashTable, hPtr)),
                static_cast<int>(pcOffset) + static_cast<int>(reinterpret_cast<intptr_t>(Mox_GetHashValue(hPtr))));
    }
}

constinit const AuxDataType moxJumptableInfoType = {"JumptableInfo", DupJumptableInfo, FreeJumptableInfo,
    PrintJumptableInfo};

// The pattern and body texts of a switch, located in the source so that the
// bodies can be compiled in place.
struct SwitchArm {
    const char *text;
    int numBytes;
};

// Splits a braced or bare literal arm list into its elements; false when an
// element needs backslash processing (its text is then not in the source).
static bool SplitArmList(const char *list, int numBytes, SwitchArm **armsPtr, int *countPtr)
{
    // The array grows by doubling, so 20 elements take it from 8 to 16 to 32. It belongs to the
    // caller only when the function returns true, which also holds for an empty list; on failure
    // it is freed here.
    int capacity = 8, count = 0;
    auto *arms = static_cast<SwitchArm *>(Mox_Alloc(sizeof(SwitchArm) * static_cast<size_t>(capacity)));
    const char *p = list, *end = list + numBytes;
    while (p < end) {
        const char *element, *next;
        int size, isLiteral;
        if (MoxFindElement(nullptr, p, static_cast<int>(end - p), &element, &next, &size, &isLiteral) != MOX_OK
                || !isLiteral) {
            Mox_Free(arms);
            return false;
        }
        // White space after the last element yields an empty element exactly at the end of the
        // list, which is no element. A braced empty element {} has its text before the closing
        // brace and is therefore kept.
        if (element == end && size == 0 && next == end) {
            break;
        }
        if (count == capacity) {
            capacity *= 2;
            arms = static_cast<SwitchArm *>(Mox_Realloc(arms, sizeof(SwitchArm) * static_cast<size_t>(capacity)));
        }
        arms[count++] = {element, size};
        p = next;
    }
    *armsPtr = arms;
    *countPtr = count;
    return true;
}

// Compares the whole text by length and bytes, since an arm's text is not terminated. It serves to
// recognize "default" and the "-" that stands for a shared body.
static bool ArmIs(const SwitchArm &arm, const char *text)
{
    return arm.numBytes == static_cast<int>(strlen(text)) && memcmp(arm.text, text, strlen(text)) == 0;
}

// Marks code compiled from an inlined body so that an error inside it adds
// the line the command itself adds. The label must live as long as the
// code: static text, or the text of one of its literals.
static void NoteInlinedBody(CompileEnv *envPtr, int ownerIndex, int codeFrom, const char *bodyText, const char *label,
        bool hasLine)
{
    auto *notePtr = static_cast<BodyNote *>(Mox_Alloc(sizeof(BodyNote)));
    notePtr->cmdIndex = ownerIndex;
    notePtr->codeFrom = codeFrom;
    // The end of the noted code is the current offset, so this has to be called right after the
    // body was compiled and before anything else is emitted.
    notePtr->codeTo = MoxCurrentOffset(envPtr);
    // Stored as an offset into the source, so bodyText must point into envPtr->source and not at a
    // copy of the body.
    notePtr->srcFrom = static_cast<int>(bodyText - envPtr->source);
    notePtr->label = label;
    notePtr->hasLine = hasLine;
    notePtr->isCaught = false;
    (void)MoxCreateAuxData(notePtr, &moxBodyNoteType, envPtr);
}

// An arm's body, noted with its pattern as the command notes it.
static void CompileArmBody(Mox_Interp *interp, const SwitchArm &pattern, const SwitchArm &body, int ownerIndex,
        CompileEnv *envPtr)
{
    int codeFrom = MoxCurrentOffset(envPtr);
    MoxCompileScript(interp, body.text, body.numBytes, envPtr);
    // Long patterns are cut to at most 50 bytes in the label, at a character boundary so that no
    // multibyte character is split, and "..." marks the cut.
    int cut = MoxUtfCharBoundary(pattern.text, pattern.numBytes, 50);
    Mox_Obj *labelObj = Mox_ObjPrintf("(\"%.*s%s\" arm", cut, pattern.text, cut < pattern.numBytes ? "..." : "");
    Mox_IncrRefCount(labelObj);
    int numBytes;
    const char *text = Mox_GetStringFromObj(labelObj, &numBytes);
    // The note stores a bare pointer to its label. The text is registered as a literal of the code
    // and fetched back from there, because labelObj is released before the note is made.
    int index = MoxRegisterLiteral(envPtr, text, numBytes, 0);
    Mox_DecrRefCount(labelObj);
    NoteInlinedBody(envPtr, ownerIndex, codeFrom, body.text, Mox_GetString(MoxFetchLiteral(envPtr,
            static_cast<unsigned>(index))), true);
}

static void IssueSwitchJumpTable(Mox_Interp *interp, const SwitchArm *arms, int numArms, int ownerIndex,
        CompileEnv *envPtr)
{
    static bool registered;
    // The type is registered on first use. The release store pairs with the acquire load, so a
    // thread that sees the flag set also sees the finished registration.
    if (!__atomic_load_n(&registered, __ATOMIC_ACQUIRE)) {
        MoxRegisterAuxDataType(&moxJumptableInfoType);
        __atomic_store_n(&registered, true, __ATOMIC_RELEASE);
    }
    auto *infoPtr = static_cast<JumptableInfo *>(Mox_Alloc(sizeof(JumptableInfo)));
    Mox_InitHashTable(&infoPtr->hashTable, MOX_STRING_KEYS);
    // The aux data is created while the table is still empty, because the instruction needs its
    // index. The entries are added through infoPtr as the arms are compiled.
    int auxIndex = MoxCreateAuxData(infoPtr, &moxJumptableInfoType, envPtr);
    int tableOffset = MoxCurrentOffset(envPtr);
    MoxEmitInst4(envPtr, INST_jumpTable, auxIndex);
    // The depth after the jump table has taken the subject. Every arm starts from it, and each one
    // leaves a single value above it.
    int bodyDepth = envPtr->stackDepth;
    // Control comes to this jump when the subject is not in the table. It is patched to the
    // default arm if there is one, otherwise to the code that pushes an empty result.
    int noMatchJump = MoxEmitJump4(envPtr, INST_jump4);
    int *endJumps = static_cast<int *>(Mox_Alloc(sizeof(int) * static_cast<size_t>(numArms / 2 + 1)));
    int numEndJumps = 0;
    bool hasDefault = false;
    Mox_DString key;
    Mox_DStringInit(&key);
    for (int i = 0; i < numArms; i += 2) {
        bool isNew = false;
        // "default" is special only as the last pattern. In an earlier place it is an ordinary key
        // that matches the text "default".
        if (i == numArms - 2 && ArmIs(arms[i], "default")) {
            hasDefault = true;
            MoxPatchJump4(envPtr, noMatchJump, MoxCurrentOffset(envPtr));
            isNew = true;
        } else {
            // The table wants terminated keys, but an arm's text lies inside the source, so it is
            // copied into a buffer that is reused for each arm.
            Mox_DStringSetLength(&key, 0);
            Mox_DStringAppend(&key, arms[i].text, arms[i].numBytes);
            int created;
            Mox_HashEntry *hPtr = Mox_CreateHashEntry(&infoPtr->hashTable, Mox_DStringValue(&key), &created);
            if (created) {
                Mox_SetHashValue(hPtr, reinterpret_cast<void *>(
                        static_cast<intptr_t>(MoxCurrentOffset(envPtr) - tableOffset)));
                isNew = true;
            }
        }
        if (!isNew) {
            continue;                   // the first arm of a pattern wins
        }
        // An arm that falls through gets its own copy of the body it falls
        // into, so that an error there names its own pattern.
        int bodyIndex = i + 1;
        // Skips over "-" bodies to the next real one. For the arms a - b {x}, pattern a starts at
        // index 1 and moves to 3. The search needs no bounds check because MoxCompileSwitchCmd has
        // declined lists whose last body is "-".
        while (ArmIs(arms[bodyIndex], "-")) {
            bodyIndex += 2;
        }
        // The tracked depth still includes the result of the arm compiled before, but at run time
        // this arm is entered straight from the jump table, so the depth is set back.
        envPtr->stackDepth = bodyDepth;
        CompileArmBody(interp, arms[i], arms[bodyIndex], ownerIndex, envPtr);
        // The default arm is the last code before the end and simply runs on into it, while the
        // other arms have to jump there.
        if (!(hasDefault && i == numArms - 2)) {
            endJumps[numEndJumps++] = MoxEmitJump4(envPtr, INST_jump4);
        }
    }
    Mox_DStringFree(&key);
    // Without a default arm an unmatched subject gives an empty string, so that this path too
    // leaves exactly one value.
    if (!hasDefault) {
        MoxPatchJump4(envPtr, noMatchJump, MoxCurrentOffset(envPtr));
        envPtr->stackDepth = bodyDepth;
        MoxPushLiteral(envPtr, "", 0);
    }
    for (int k = 0; k < numEndJumps; k++) {
        MoxPatchJump4(envPtr, endJumps[k], MoxCurrentOffset(envPtr));
    }
    Mox_Free(endJumps);
    envPtr->stackDepth = bodyDepth + 1;
}

// Glob and regexp matching test the patterns one after another; the
// subject stays on the stack until an arm is taken.
static void IssueSwitchChainedTests(Mox_Interp *interp, const SwitchArm *arms, int numArms, bool isRegexp,
        bool nocase, int ownerIndex, CompileEnv *envPtr)
{
    // This depth includes the subject. Each test starts from it, and at the end the result has
    // taken the subject's place, so the final depth is the same number.
    int subjectDepth = envPtr->stackDepth;
    int *endJumps = static_cast<int *>(Mox_Alloc(sizeof(int) * static_cast<size_t>(numArms + 1)));
    int numEndJumps = 0;
    bool hasDefault = false;
    for (int i = 0; i < numArms; i += 2) {
        envPtr->stackDepth = subjectDepth;
        int nextJump = -1;
        if (i == numArms - 2 && ArmIs(arms[i], "default")) {
            hasDefault = true;
        } else {
            MoxPushLiteral(envPtr, arms[i].text, arms[i].numBytes);
            // The pattern was pushed above the subject, so over 1 copies the subject to the top.
            // The match takes the pattern and the copy, and the original stays for the next test.
            MoxEmitInst4(envPtr, INST_over, 1);
            if (isRegexp) {
                MoxEmitInst1(envPtr, INST_regexp, MOX_REG_ADVANCED | (nocase ? MOX_REG_NOCASE : 0));
            } else {
                MoxEmitInst1(envPtr, INST_strmatch, nocase ? 1 : 0);
            }
            nextJump = MoxEmitJump4(envPtr, INST_jumpFalse4);
        }
        int bodyIndex = i + 1;
        while (ArmIs(arms[bodyIndex], "-")) {
            bodyIndex += 2;             // a copy of the body it falls into, named by this pattern
        }
        // Once an arm is taken the subject is no longer needed. It has to be dropped before the
        // body runs, or the body's result would lie above a stray value at the common end.
        MoxEmitInst(envPtr, INST_pop);
        CompileArmBody(interp, arms[i], arms[bodyIndex], ownerIndex, envPtr);
        endJumps[numEndJumps++] = MoxEmitJump4(envPtr, INST_jump4);
        if (nextJump >= 0) {
            // A failed test jumps here, past the body, with the subject still on the stack. The
            // default arm has no test and so has nothing to patch.
            MoxPatchJump4(envPtr, nextJump, MoxCurrentOffset(envPtr));
        }
        if (hasDefault) {
            break;
        }
    }
    if (!hasDefault) {
        envPtr->stackDepth = subjectDepth;
        MoxEmitInst(envPtr, INST_pop);
        MoxPushLiteral(envPtr, "", 0);
    }
    for (int k = 0; k < numEndJumps; k++) {
        MoxPatchJump4(envPtr, endJumps[k], MoxCurrentOffset(envPtr));
    }
    Mox_Free(endJumps);
    envPtr->stackDepth = subjectDepth;
}

// switch ?options? string {pattern body ...} or with the arms as words. The
// options are read exactly as the command reads them: every word it would
// look at for a leading "-" must be known now.
int MoxCompileSwitchCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    int numWords = parsePtr->wordCount;
    // This must be read before any body is compiled, because the commands in the bodies raise
    // commandCount, and the notes need the index of the switch itself.
    int ownerIndex = envPtr->commandCount - 1;   // the switch command itself
    if (numWords < 3) {
        return MOX_ERROR;
    }
    enum { EXACT, GLOB, REGEXP } mode = EXACT;
    bool haveMode = false, nocase = false;
    int i = 1;
    Mox_Token *wordPtr = WordAt(parsePtr, 1);
    // The last two words are not looked at as options, since at least a subject and an arm list
    // must remain. So "switch $x {...}" compiles although $x is substituted, whereas "switch $x a
    // {...}" is declined in the next test.
    for (; i < numWords - 2; i++, wordPtr = NextWord(wordPtr)) {
        if (!IsLiteral(wordPtr)) {
            return MOX_ERROR;
        }
        if (wordPtr[1].length == 0 || wordPtr[1].start[0] != '-') {
            break;
        }
        if (LiteralIs(wordPtr, "--")) {
            i++;
            wordPtr = NextWord(wordPtr);
            break;
        }
        bool isExact = LiteralIsPrefix(wordPtr, "-exact", 2), isGlob = LiteralIsPrefix(wordPtr, "-glob", 2);
        bool isRegexp = LiteralIsPrefix(wordPtr, "-regexp", 2);
        // Handled before the mode options because it may appear together with one of them, and may
        // be repeated.
        if (LiteralIsPrefix(wordPtr, "-nocase", 2)) {
            nocase = true;
            continue;
        }
        // Declines unknown options, those this compiler does not support, and a second mode option
        // even if it repeats the first. The command then decides what to do with them.
        if ((!isExact && !isGlob && !isRegexp) || haveMode) {
            return MOX_ERROR;
        }
        haveMode = true;
        mode = isExact ? EXACT : isGlob ? GLOB : REGEXP;
    }
    // The jump table looks up exact keys and cannot ignore case, so an exact match with -nocase is
    // left to the command. That includes -nocase without a mode option, as exact is the starting
    // mode.
    if (numWords - i < 2 || (mode == EXACT && nocase)) {
        return MOX_ERROR;
    }
    Mox_Token *subjectPtr = wordPtr;
    SwitchArm *arms = nullptr;
    int numArms = 0;
    // Two remaining words mean that the arms are in one list. Otherwise each pattern and body is a
    // word of its own, and numArms is the number of words after the subject.
    if (numWords - i == 2) {
        Mox_Token *listPtr = NextWord(subjectPtr);
        if (!IsLiteral(listPtr) || !SplitArmList(listPtr[1].start, listPtr[1].length, &arms, &numArms)) {
            return MOX_ERROR;
        }
    } else {
        numArms = numWords - i - 1;
        arms = static_cast<SwitchArm *>(Mox_Alloc(sizeof(SwitchArm) * static_cast<size_t>(numArms)));
        Mox_Token *armPtr = NextWord(subjectPtr);
        for (int k = 0; k < numArms; k++, armPtr = NextWord(armPtr)) {
            if (!IsLiteral(armPtr)) {
                Mox_Free(arms);
                return MOX_ERROR;
            }
            arms[k] = {armPtr[1].start, armPtr[1].length};
        }
    }
    // Empty lists, a pattern without a body and a last body of "-" are left to the command. The
    // count is tested first, so arms[numArms - 1] is read only when there is an element. From here
    // on the array has pairs and every "-" is followed by a real body.
    if (numArms == 0 || numArms % 2 != 0 || ArmIs(arms[numArms - 1], "-")) {
        Mox_Free(arms);
        return MOX_ERROR;
    }
    PushWord(interp, subjectPtr, envPtr);
    if (mode == EXACT) {
        IssueSwitchJumpTable(interp, arms, numArms, ownerIndex, envPtr);
    } else {
        IssueSwitchChainedTests(interp, arms, numArms, mode == REGEXP, nocase, ownerIndex, envPtr);
    }
    // Only the array is freed here. The texts it points to are part of the source, and the emitted
    // code keeps no pointer to the array.
    Mox_Free(arms);
    return MOX_OK;
}

// ---- subst --------------------------------------------------------------------------------------------

// Runs a command substitution (or a variable whose index holds one) in its
// own catch range, then sorts its completion: error and unknown codes are
// raised again, return substitutes the returned value, break ends the whole
// substitution, continue contributes nothing. The accumulated text is the
// value below it on the stack.
static void CompileCaughtPiece(Mox_Interp *interp, Mox_Token *tokenPtr, CompileEnv *envPtr, int *breakJumps,
        int *numBreakJumpsPtr)
{
    int baseDepth = envPtr->stackDepth;
    int range = MoxCreateExceptRange(RANGE_CATCH, envPtr);
    // The range depth is raised while the piece is compiled, so ranges opened inside it count on
    // top. The peak is recorded along the way because the depth itself falls back afterwards.
    envPtr->rangeDepth++;
    if (envPtr->rangeDepth > envPtr->peakRangeDepth) {
        envPtr->peakRangeDepth = envPtr->rangeDepth;
    }
    MoxEmitInst4(envPtr, INST_beginCatch4, range);
    // The range starts after beginCatch4 and ends before endCatch, so only exceptions of the piece
    // itself are caught by it.
    envPtr->ranges[range].codeFrom = MoxCurrentOffset(envPtr);
    if (tokenPtr->kind == MOX_TOKEN_COMMAND) {
        // The token covers the brackets too, so "[foo]" of length 5 is compiled as the 3 bytes
        // "foo".
        MoxCompileScript(interp, tokenPtr->start + 1, tokenPtr->length - 2, envPtr);
    } else {
        MoxCompileVarSubst(interp, tokenPtr, envPtr);
    }
    envPtr->ranges[range].codeLength = MoxCurrentOffset(envPtr) - envPtr->ranges[range].codeFrom;
    envPtr->rangeDepth--;
    MoxEmitInst(envPtr, INST_endCatch);
    int okJump = MoxEmitJump4(envPtr, INST_jump4);

    envPtr->ranges[range].catchTarget = MoxCurrentOffset(envPtr);
    // An exception leaves the stack as it was when the catch began, holding the accumulated text
    // but none of the piece's values, so the tracked depth goes back to that.
    envPtr->stackDepth = baseDepth;
    // The options are pushed before the result, so they lie below it in each handler. The code is
    // pushed last and is taken by the branch instruction. All three are read before endCatch ends
    // the catch.
    MoxEmitInst(envPtr, INST_pushReturnOpts);
    MoxEmitInst(envPtr, INST_pushResult);
    MoxEmitInst(envPtr, INST_pushReturnCode);
    MoxEmitInst(envPtr, INST_endCatch);
    MoxEmitInst(envPtr, INST_returnCodeBranch);
    // The branch table: one jump1 per code, error first, then return,
    // break, continue and any other code.
    int tableOffset = MoxCurrentOffset(envPtr);
    // These jumps are placeholders of two bytes each, an opcode and a distance. The handlers that
    // follow have unknown offsets at this point, so the distances are filled in once all of them
    // have been emitted.
    for (int k = 0; k < 5; k++) {
        MoxEmitInst1(envPtr, INST_jump1, 0);
    }
    int handlerDepth = envPtr->stackDepth;   // accumulated text, options, result
    // An error is raised again with its own options; its message is the
    // value (returnStk would keep the options' message instead).
    int errorOffset = MoxCurrentOffset(envPtr);
    MoxEmitInst4(envPtr, INST_reverse, 2);
    MoxEmitInst44(envPtr, INST_returnImm, MOX_ERROR, 0);
    int otherOffset = MoxCurrentOffset(envPtr);
    envPtr->stackDepth = handlerDepth;
    MoxEmitInst(envPtr, INST_returnStk);      // options below the value, as returnStk takes them
    int returnOffset = MoxCurrentOffset(envPtr);
    envPtr->stackDepth = handlerDepth;
    // Brings the options to the top and drops them, which leaves the returned value where the
    // normal path has its result. Both paths then share the concatenation.
    MoxEmitInst4(envPtr, INST_reverse, 2);
    MoxEmitInst(envPtr, INST_pop);
    int returnJump = MoxEmitJump4(envPtr, INST_jump4);
    int breakOffset = MoxCurrentOffset(envPtr);
    envPtr->stackDepth = handlerDepth;
    // Drops the result and the options, so that only the accumulated text remains. The jump is
    // handed to the caller, since its target is the end of the whole substitution.
    MoxEmitInst(envPtr, INST_pop);
    MoxEmitInst(envPtr, INST_pop);
    breakJumps[(*numBreakJumpsPtr)++] = MoxEmitJump4(envPtr, INST_jump4);
    int continueOffset = MoxCurrentOffset(envPtr);
    envPtr->stackDepth = handlerDepth;
    MoxEmitInst(envPtr, INST_pop);
    MoxEmitInst(envPtr, INST_pop);
    int continueJump = MoxEmitJump4(envPtr, INST_jump4);
    // The order has to match the branch table: error, return, break, continue, other. It differs
    // from the order in which the handlers were emitted.
    int targets[5] = {errorOffset, returnOffset, breakOffset, continueOffset, otherOffset};
    for (int k = 0; k < 5; k++) {
        // A jump counts from its own first byte. The table takes 2 * 5 = 10 bytes and the error
        // handler follows directly, so entry 0 gets the distance 10.
        int distance = targets[k] - (tableOffset + 2 * k);
        // The distance is a signed byte, so 127 is the farthest a table entry can reach. Longer
        // handlers would need another kind of jump here.
        if (distance > 127) {
            Mox_Panic("MoxCompileSubstCmd: bad end jump distance %d", distance);
        }
        // The added 1 skips the opcode byte of entry k and writes its operand.
        envPtr->codeBase[tableOffset + 2 * k + 1] = static_cast<unsigned char>(distance);
    }
    // The value of the piece joins the accumulated text.
    MoxPatchJump4(envPtr, okJump, MoxCurrentOffset(envPtr));
    MoxPatchJump4(envPtr, returnJump, MoxCurrentOffset(envPtr));
    envPtr->stackDepth = baseDepth + 1;
    MoxEmitInst1(envPtr, INST_concat1, 2);
    // The continue path joins after the concatenation, because it has only the accumulated text on
    // the stack and no piece to add.
    MoxPatchJump4(envPtr, continueJump, MoxCurrentOffset(envPtr));
    envPtr->stackDepth = baseDepth;
}

// Looks through all components of the variable token, so a command nested inside the index is
// found as well. The result decides whether the variable needs a catch range in MoxSubstCompile.
static bool IndexHasCommand(const Mox_Token *tokenPtr)
{
    for (int k = 1; k <= tokenPtr->componentCount; k++) {
        if (tokenPtr[k].kind == MOX_TOKEN_COMMAND) {
            return true;
        }
    }
    return false;
}

// Pushes the substitution of a template under the flags; the text must lie
// in the env's source. A malformed template is raised after the pieces
// before its fault have run.
void MoxSubstCompile(Mox_Interp *interp, const char *bytes, int numBytes, int flags, CompileEnv *envPtr)
{
    Mox_Parse parse;
    Mox_InterpState parseError = nullptr;
    // A syntax error does not stop the compilation here. It is kept in parseError while the tokens
    // before the fault are compiled, and is raised by the code emitted at the end.
    MoxSubstParse(interp, bytes, numBytes, flags, &parse, &parseError);
    int baseDepth = envPtr->stackDepth;
    int pending = 0;
    bool haveAccumulator = false;
    // Each token adds at most one break jump, through CompileCaughtPiece, so the token count
    // bounds the array. The extra element keeps the size above zero for an empty template.
    int *breakJumps = static_cast<int *>(Mox_Alloc(sizeof(int) * static_cast<size_t>(parse.tokenCount + 1)));
    int numBreakJumps = 0;
    for (int i = 0; i < parse.tokenCount;) {
        Mox_Token *tokenPtr = &parse.tokens[i];
        switch (tokenPtr->kind) {
        case MOX_TOKEN_TEXT:
            MoxPushLiteral(envPtr, tokenPtr->start, tokenPtr->length);
            pending++;
            i++;
            continue;
        case MOX_TOKEN_BACKSLASH: {
            char utfBytes[MOX_UTF_MAX];
            int length = MoxParseBackslash(tokenPtr->start, tokenPtr->length, nullptr, utfBytes);
            MoxPushLiteral(envPtr, utfBytes, length);
            pending++;
            i++;
            continue;
        }
        case MOX_TOKEN_VARIABLE:
            // A variable without a command in its index is read directly. One that holds a command
            // can end with break, continue or return, so it goes through the catch range like a
            // command.
            if (!IndexHasCommand(tokenPtr)) {
                MoxCompileVarSubst(interp, tokenPtr, envPtr);
                pending++;
                i += tokenPtr->componentCount + 1;
                continue;
            }
            break;
        case MOX_TOKEN_COMMAND:
            break;
        default:
            Mox_Panic("unexpected token type in MoxCompileSubstCmd: %d", tokenPtr->kind);
        }
        if (!haveAccumulator) {
            if (pending == 0) {
                MoxPushLiteral(envPtr, "", 0);
                pending = 1;
            }
            haveAccumulator = true;
        }
        if (pending > 1) {
            while (pending > 255) {
                MoxEmitInst1(envPtr, INST_concat1, 255);
                pending -= 254;
            }
            MoxEmitInst1(envPtr, INST_concat1, pending);
        }
        pending = 0;
        CompileCaughtPiece(interp, tokenPtr, envPtr, breakJumps, &numBreakJumps);
        i += tokenPtr->kind == MOX_TOKEN_VARIABLE ? tokenPtr->componentCount + 1 : 1;
    }
    int count = pending + (haveAccumulator ? 1 : 0);
    if (count == 0) {
        MoxPushLiteral(envPtr, "", 0);
    } else {
        // The operand of concat1 is one byte, so at most 255 values are joined at a time. Each
        // full step takes 255 values and puts one back, which lowers the count by 254: 300 values
        // become 46, and those are joined below.
        while (count > 255) {
            MoxEmitInst1(envPtr, INST_concat1, 255);
            count -= 254;
        }
        if (count > 1) {
            MoxEmitInst1(envPtr, INST_concat1, count);
        }
    }
    // The target of the break jumps is known only now. They land after the last concatenation and
    // thus skip both the remaining pieces and that join.
    for (int k = 0; k < numBreakJumps; k++) {
        MoxPatchJump4(envPtr, breakJumps[k], MoxCurrentOffset(envPtr));
    }
    Mox_Free(breakJumps);
    envPtr->stackDepth = baseDepth + 1;
    Mox_FreeParse(&parse);
    if (parseError != nullptr) {
        // The substituted value is dropped, and the saved message is restored just before the
        // syntax error is compiled, because compiling the pieces may have changed the
        // interpreter's result.
        MoxEmitInst(envPtr, INST_pop);
        (void)Mox_RestoreInterpState(interp, parseError);
        MoxCompileSyntaxError(interp, envPtr);
    }
}

int MoxCompileSubstCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    static const char *const options[] = {"-nobackslashes", "-nocommands", "-novariables", nullptr};
    // Entry k is the flag that options[k] turns off, so the two arrays must keep the same order.
    static const int optionFlags[] = {MOX_SUBST_BACKSLASHES, MOX_SUBST_COMMANDS, MOX_SUBST_VARIABLES};
    Mox_Parse *parsePtr = ParseOf(parse);
    if (parsePtr->wordCount < 2) {
        return MOX_ERROR;
    }
    int flags = MOX_SUBST_ALL;
    Mox_Token *wordPtr = WordAt(parsePtr, 1);
    // All words but the last are options and must be literals. The loop leaves wordPtr at the last
    // word, the template, also when there are no options.
    for (int i = 1; i < parsePtr->wordCount - 1; i++, wordPtr = NextWord(wordPtr)) {
        if (!IsLiteral(wordPtr)) {
            return MOX_ERROR;
        }
        Mox_Obj *optionObj = Mox_NewStringObj(wordPtr[1].start, wordPtr[1].length);
        Mox_IncrRefCount(optionObj);
        int index;
        int code = Mox_GetIndexFromObj(nullptr, optionObj, options, "option", 0, &index);
        Mox_DecrRefCount(optionObj);
        if (code != MOX_OK) {
            return MOX_ERROR;
        }
        flags &= ~optionFlags[index];
    }
    if (!IsLiteral(wordPtr)) {
        return MOX_ERROR;
    }
    // The template must be the literal in its place in the source, since MoxSubstCompile needs
    // text that lies in the env's source.
    MoxSubstCompile(interp, wordPtr[1].start, wordPtr[1].length, flags, EnvOf(env));
    return MOX_OK;
}

// ---- format -------------------------------------------------------------------------------------------

// Whether the format holds only "%s" and "%%"; counts the "%s".
static bool OnlyStringConversions(const char *text, int numBytes, int *countPtr)
{
    int count = 0;
    for (int i = 0; i < numBytes; i++) {
        if (text[i] != '%') {
            continue;
        }
        // A "%" at the very end, and any conversion other than the two plain ones, such as "%d" or
        // "%5s", makes the format unsuitable. The count is then left unset, so callers may use it
        // only after a true result.
        if (i + 1 >= numBytes || (text[i + 1] != 's' && text[i + 1] != '%')) {
            return false;
        }
        count += text[i + 1] == 's';
        // Steps over the second character, so that in "%%s" the "s" is plain text and not part of
        // a conversion.
        i++;
    }
    *countPtr = count;
    return true;
}

int MoxCompileFormatCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    int numWords = parsePtr->wordCount;
    if (numWords < 2) {
        return MOX_ERROR;
    }
    Mox_Token *formatPtr = WordAt(parsePtr, 1);
    if (!IsLiteral(formatPtr)) {
        return MOX_ERROR;
    }
    bool allLiteral = true;
    for (Mox_Token *wordPtr = NextWord(formatPtr), *end = WordAt(parsePtr, numWords); wordPtr < end;
            wordPtr = NextWord(wordPtr)) {
        allLiteral = allLiteral && IsLiteral(wordPtr);
    }
    // With everything known the formatting is done now and its result becomes a literal. This way
    // all conversions are supported, not just "%s".
    if (allLiteral) {
        int objc = numWords - 2;
        auto **objv = static_cast<Mox_Obj **>(Mox_Alloc(sizeof(Mox_Obj *) * static_cast<size_t>(objc + 1)));
        Mox_Token *wordPtr = NextWord(formatPtr);
        for (int i = 0; i < objc; i++, wordPtr = NextWord(wordPtr)) {
            objv[i] = Mox_NewStringObj(wordPtr[1].start, wordPtr[1].length);
            Mox_IncrRefCount(objv[i]);
        }
        Mox_Obj *formatObj = Mox_NewStringObj(formatPtr[1].start, formatPtr[1].length);
        Mox_IncrRefCount(formatObj);
        Mox_Obj *resultObj = Mox_Format(interp, Mox_GetString(formatObj), objc, objv);
        Mox_DecrRefCount(formatObj);
        for (int i = 0; i < objc; i++) {
            Mox_DecrRefCount(objv[i]);
        }
        Mox_Free(objv);
        // A format that fails with these arguments would fail on each run, so code that raises the
        // error is emitted. The command counts as compiled, hence MOX_OK.
        if (resultObj == nullptr) {
            MoxCompileSyntaxError(interp, envPtr);
            return MOX_OK;
        }
        Mox_IncrRefCount(resultObj);
        int numBytes;
        const char *text = Mox_GetStringFromObj(resultObj, &numBytes);
        MoxPushLiteral(envPtr, text, numBytes);
        Mox_DecrRefCount(resultObj);
        return MOX_OK;
    }
    int count;
    const char *text = formatPtr[1].start;
    int numBytes = formatPtr[1].length;
    // The limit keeps the pieces within concat1's one-byte count. With 127 words there are 125
    // arguments and up to 126 texts around them, 251 pieces in all. A number of arguments that
    // differs from the number of "%s" is declined.
    if (numWords > 127 || !OnlyStringConversions(text, numBytes, &count) || count != numWords - 2) {
        return MOX_ERROR;
    }
    int numPieces = 0;
    Mox_DString piece;
    Mox_DStringInit(&piece);
    Mox_Token *argPtr = NextWord(formatPtr);
    for (int i = 0; i < numBytes; i++) {
        if (text[i] != '%') {
            Mox_DStringAppend(&piece, text + i, 1);
            continue;
        }
        i++;
        if (text[i] == '%') {
            Mox_DStringAppend(&piece, "%", 1);
            continue;
        }
        // Text gathered so far is pushed before the argument to keep the order. For "a%%b%s" the
        // piece is "a%b", followed by the argument, which makes two pieces.
        if (Mox_DStringLength(&piece) > 0) {
            MoxPushLiteral(envPtr, Mox_DStringValue(&piece), Mox_DStringLength(&piece));
            Mox_DStringSetLength(&piece, 0);
            numPieces++;
        }
        PushWord(interp, argPtr, envPtr);
        argPtr = NextWord(argPtr);
        numPieces++;
    }
    if (Mox_DStringLength(&piece) > 0 || numPieces == 0) {
        MoxPushLiteral(envPtr, Mox_DStringValue(&piece), Mox_DStringLength(&piece));
        numPieces++;
    }
    Mox_DStringFree(&piece);
    if (numPieces > 1) {
        MoxEmitInst1(envPtr, INST_concat1, numPieces);
    } else {
        // A lone argument still becomes a string of its own.
        MoxPushLiteral(envPtr, "", 0);
        MoxEmitInst1(envPtr, INST_concat1, 2);
    }
    return MOX_OK;
}

// ---- info ---------------------------------------------------------------------------------------------

// info commands ::qualified::name, without glob characters: whether that
// one command exists.
int MoxCompileInfoCommandsCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    if (parsePtr->wordCount != 2) {
        return MOX_ERROR;
    }
    Mox_Token *wordPtr = WordAt(parsePtr, 1);
    if (!IsLiteral(wordPtr)) {
        return MOX_ERROR;
    }
    const char *text = wordPtr[1].start;
    int numBytes = wordPtr[1].length;
    // The name must begin with "::" and have at least one more character. Glob characters would
    // ask for a search, and a name that ends in a colon is left to the command.
    if (numBytes < 3 || text[0] != ':' || text[1] != ':' || HasGlobChars(text, numBytes) || text[numBytes - 1] == ':') {
        return MOX_ERROR;
    }
    // Three colons in a row are also left to the command, which may write such a name in another
    // way than it was typed.
    for (int i = 0; i + 2 < numBytes; i++) {
        if (text[i] == ':' && text[i + 1] == ':' && text[i + 2] == ':') {
            return MOX_ERROR;
        }
    }
    PushWord(interp, wordPtr, envPtr);
    MoxEmitInst(envPtr, INST_resolveCmd);
    // The resolved name is compared with the empty string that stands for no such command. If it
    // is empty, the jump keeps it as the result; otherwise it is wrapped in a one-element list.
    // Both paths leave one value, so the depth needs no correction.
    MoxEmitInst(envPtr, INST_dup);
    MoxPushLiteral(envPtr, "", 0);
    MoxEmitInst(envPtr, INST_streq);
    int emptyJump = MoxEmitJump4(envPtr, INST_jumpTrue4);
    MoxEmitInst4(envPtr, INST_list, 1);
    MoxPatchJump4(envPtr, emptyJump, MoxCurrentOffset(envPtr));
    return MOX_OK;
}

int MoxCompileInfoExistsCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    if (parsePtr->wordCount != 2) {
        return MOX_ERROR;
    }
    Mox_Token *wordPtr = WordAt(parsePtr, 1);
    if (IsLiteral(wordPtr) && MoxIsLocalScalar(wordPtr[1].start, wordPtr[1].length)) {
        // The 0 asks for an existing local without creating one. If there is none, the test goes
        // by name at run time, since the variable may still come into being in another way.
        int localIndex = MoxFindCompiledLocal(wordPtr[1].start, wordPtr[1].length, 0, envPtr);
        if (localIndex >= 0) {
            MoxEmitInst4(envPtr, INST_existScalar, localIndex);
            return MOX_OK;
        }
    }
    PushWord(interp, wordPtr, envPtr);
    MoxEmitInst(envPtr, INST_existStk);
    return MOX_OK;
}

int MoxCompileInfoLevelCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    if (parsePtr->wordCount == 1) {
        MoxEmitInst(envPtr, INST_infoLevelNumber);
        return MOX_OK;
    }
    if (parsePtr->wordCount != 2) {
        return MOX_ERROR;
    }
    PushWords(interp, parsePtr, 1, envPtr);
    MoxEmitInst(envPtr, INST_infoLevelArgs);
    return MOX_OK;
}

// ---- namespace ---------------------------------------------------------------------------------------

int MoxCompileNamespaceCurrentCmd(Mox_Interp *, void *parse, Command *, void *env)
{
    if (ParseOf(parse)->wordCount != 1) {
        return MOX_ERROR;
    }
    MoxEmitInst(EnvOf(env), INST_currentNamespace);
    return MOX_OK;
}

int MoxCompileNamespaceCodeCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    if (parsePtr->wordCount != 2) {
        return MOX_ERROR;
    }
    Mox_Token *wordPtr = WordAt(parsePtr, 1);
    // A script that already begins with this prefix is not to be wrapped again, so it goes to the
    // command. The prefix has 20 bytes, and the length test makes sure that more text follows it.
    // A substituted script cannot be checked now and is declined too.
    if (!IsLiteral(wordPtr) || (wordPtr[1].length > 20 && strncmp(wordPtr[1].start, "::namespace inscope ", 20) == 0)) {
        return MOX_ERROR;
    }
    // The result is a list of four elements: ::namespace, inscope, the current namespace and the
    // script. The namespace is read when the code runs.
    MoxPushLiteral(envPtr, "::namespace", 11);
    MoxPushLiteral(envPtr, "inscope", 7);
    MoxEmitInst(envPtr, INST_currentNamespace);
    PushWord(interp, wordPtr, envPtr);
    MoxEmitInst4(envPtr, INST_list, 4);
    return MOX_OK;
}

int MoxCompileNamespaceWhichCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    int first = 1;
    if (parsePtr->wordCount == 3) {
        if (!LiteralIs(WordAt(parsePtr, 1), "-command")) {
            return MOX_ERROR;
        }
        first = 2;
    } else if (parsePtr->wordCount != 2) {
        return MOX_ERROR;
    }
    PushWords(interp, parsePtr, first, envPtr);
    MoxEmitInst(envPtr, INST_resolveCmd);
    return MOX_OK;
}

// namespace tail: the text after the last "::", or the whole name.
int MoxCompileNamespaceTailCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    if (parsePtr->wordCount != 2) {
        return MOX_ERROR;
    }
    // The name stays at the bottom while a copy is searched for the last "::". The found index is
    // duplicated because the comparison with -1 uses one copy and the range below needs the other.
    PushWord(interp, WordAt(parsePtr, 1), envPtr);
    MoxPushLiteral(envPtr, "::", 2);
    MoxEmitInst4(envPtr, INST_over, 1);
    MoxEmitInst(envPtr, INST_strrfind);
    MoxEmitInst(envPtr, INST_dup);
    MoxPushLiteral(envPtr, "-1", 2);
    MoxEmitInst(envPtr, INST_eq);
    int wholeJump = MoxEmitJump4(envPtr, INST_jumpTrue4);
    // The tail starts two characters after the last "::". In "::a::b" that is found at 3, so the
    // range from 5 to the end gives "b".
    MoxPushLiteral(envPtr, "2", 1);
    MoxEmitInst(envPtr, INST_add);
    MoxPushLiteral(envPtr, "end", 3);
    MoxEmitInst(envPtr, INST_strrange);
    int endJump = MoxEmitJump4(envPtr, INST_jump4);
    MoxPatchJump4(envPtr, wholeJump, MoxCurrentOffset(envPtr));
    // The code above has turned name and index into one value, but the jump arrives here with both
    // still on the stack. The tracked depth is raised by one to match, and the pop then leaves the
    // whole name.
    MoxAdjustStackDepth(envPtr, 1);
    MoxEmitInst(envPtr, INST_pop);
    MoxPatchJump4(envPtr, endJump, MoxCurrentOffset(envPtr));
    return MOX_OK;
}

// namespace qualifiers of a literal name: the text before the last "::",
// without the colons that end it, known now.
int MoxCompileNamespaceQualifiersCmd(Mox_Interp *, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    if (parsePtr->wordCount != 2) {
        return MOX_ERROR;
    }
    Mox_Token *wordPtr = WordAt(parsePtr, 1);
    if (!IsLiteral(wordPtr)) {
        return MOX_ERROR;
    }
    const char *name = wordPtr[1].start;
    int end = wordPtr[1].length;
    // Moves end back until it stands just after the last "::". For "::a::b" it stops at 5, and the
    // loop below strips the colons to 3, giving "::a".
    while (end > 1 && !(name[end - 1] == ':' && name[end - 2] == ':')) {
        end--;
    }
    // No "::" was found, so there are no qualifiers and the result is empty.
    if (end <= 1) {
        end = 0;
    }
    // Removes the whole run of colons, so "a:::b" gives "a", and "::b" gives an empty string.
    while (end > 0 && name[end - 1] == ':') {
        end--;
    }
    MoxPushLiteral(EnvOf(env), name, end);
    return MOX_OK;
}

// ---- dict ---------------------------------------------------------------------------------------------

static int CompileDictLookup(Mox_Interp *interp, void *parse, void *env, int opcode)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    if (parsePtr->wordCount < 3) {
        return MOX_ERROR;
    }
    PushWords(interp, parsePtr, 1, envPtr);
    MoxEmitInst4(envPtr, opcode, parsePtr->wordCount - 2);
    MoxAdjustStackDepth(envPtr, -1);        // the dictionary is popped too
    return MOX_OK;
}

int MoxCompileDictGetCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    return CompileDictLookup(interp, parse, env, INST_dictGet);
}

int MoxCompileDictExistsCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    return CompileDictLookup(interp, parse, env, INST_dictExists);
}

// dict create: literal pairs fold into one literal; otherwise the pairs are
// put into a new dictionary when the code runs (by the command itself).
int MoxCompileDictCreateCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    // The command word makes the count odd when all keys have values. An even count means a key
    // without a value, which the command reports.
    if (parsePtr->wordCount % 2 == 0) {
        return MOX_ERROR;
    }
    Mox_Obj *dictObj = Mox_NewDictObj();
    Mox_IncrRefCount(dictObj);
    Mox_Token *wordPtr = WordAt(parsePtr, 1);
    for (int i = 1; i < parsePtr->wordCount; i += 2) {
        Mox_Token *valuePtr = NextWord(wordPtr);
        if (!IsLiteral(wordPtr) || !IsLiteral(valuePtr)) {
            Mox_DecrRefCount(dictObj);
            return MOX_ERROR;
        }
        Mox_Obj *keyObj = Mox_NewStringObj(wordPtr[1].start, wordPtr[1].length);
        Mox_IncrRefCount(keyObj);               // a repeated key is not taken by the dictionary
        MoxCannotFail(Mox_DictObjPut(nullptr, dictObj, keyObj, Mox_NewStringObj(valuePtr[1].start,
                valuePtr[1].length)));
        Mox_DecrRefCount(keyObj);
        wordPtr = NextWord(valuePtr);
    }
    int numBytes;
    // The literal is the dictionary's own string form, so a repeated key appears once, with its
    // last value. With no pairs the result is the empty string.
    const char *text = Mox_GetStringFromObj(dictObj, &numBytes);
    MoxPushLiteral(envPtr, text, numBytes);
    Mox_DecrRefCount(dictObj);
    (void)interp;
    return MOX_OK;
}

// ---- argument-count compilers ----------------------------------------------------------------------

// A direct invocation of the implementation command when the word count is
// in range; its words stand as typed.
static int CompileBasicNArgs(Mox_Interp *interp, Mox_Parse *parsePtr, Command *cmdPtr, CompileEnv *envPtr,
        int minWords, int maxWords)
{
    int numWords = parsePtr->wordCount;
    // The counts include the command word, and a negative maxWords means no upper limit. The limit
    // of 255 comes from the one-byte operand of invokeStk1.
    if (numWords < minWords || (maxWords >= 0 && numWords > maxWords) || numWords > 255) {
        return MOX_ERROR;
    }
    Mox_Obj *nameObj = Mox_NewObj();
    Mox_IncrRefCount(nameObj);
    Mox_GetCommandFullName(interp, MoxTokenOf(cmdPtr), nameObj);
    int numBytes;
    const char *name = Mox_GetStringFromObj(nameObj, &numBytes);
    int index = MoxRegisterLiteral(envPtr, name, numBytes, LIT_COMMAND_NAME);
    Mox_Obj *literalObj = MoxFetchLiteral(envPtr, static_cast<unsigned>(index));
    // Binds the name literal to the command now, so that the first invocation need not look it up.
    // A literal that already has the command type is left as it is, since it may be shared with
    // other code.
    if (literalObj->type != &moxCmdNameType) {
        MoxSetCmdNameObj(interp, literalObj, cmdPtr);
    }
    MoxEmitPush(envPtr, index);
    Mox_DecrRefCount(nameObj);
    PushWords(interp, parsePtr, 1, envPtr);
    MoxEmitInst1(envPtr, INST_invokeStk1, numWords);
    return MOX_OK;
}

// The word limits passed to this macro count the command word as well, so a command with one
// argument has the limits 2, 2.
#define BASIC_COMPILER(procName, minWords, maxWords)                                            \
    int procName(Mox_Interp *interp, void *parse, Command *cmdPtr, void *env)                   \
    {                                                                                          \
        return CompileBasicNArgs(interp, ParseOf(parse), cmdPtr, EnvOf(env), minWords, maxWords); \
    }
BASIC_COMPILER(MoxCompileBasic0ArgCmd, 1, 1)
BASIC_COMPILER(MoxCompileBasic1ArgCmd, 2, 2)
BASIC_COMPILER(MoxCompileBasic2ArgCmd, 3, 3)
BASIC_COMPILER(MoxCompileBasic3ArgCmd, 4, 4)
BASIC_COMPILER(MoxCompileBasic0Or1ArgCmd, 1, 2)
BASIC_COMPILER(MoxCompileBasic1Or2ArgCmd, 2, 3)
BASIC_COMPILER(MoxCompileBasic2Or3ArgCmd, 3, 4)
BASIC_COMPILER(MoxCompileBasic0To2ArgCmd, 1, 3)
BASIC_COMPILER(MoxCompileBasic1To3ArgCmd, 2, 4)
BASIC_COMPILER(MoxCompileBasicMin0ArgCmd, 1, -1)
BASIC_COMPILER(MoxCompileBasicMin1ArgCmd, 2, -1)
BASIC_COMPILER(MoxCompileBasicMin2ArgCmd, 3, -1)
#undef BASIC_COMPILER

// ---- dict subcommands on variables -------------------------------------------------------------

// The local of the dictionary variable word, or -1 when the command must
// run (not a plain local scalar of the body being compiled).
static int DictVarLocal(Mox_Parse *parsePtr, CompileEnv *envPtr)
{
    return MoxLocalScalarFromToken(WordAt(parsePtr, 1), envPtr);
}

int MoxCompileDictSetCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    if (parsePtr->wordCount < 4) {
        return MOX_ERROR;
    }
    int localIndex = DictVarLocal(parsePtr, envPtr);
    if (localIndex < 0) {
        return MOX_ERROR;
    }
    PushWords(interp, parsePtr, 2, envPtr);
    // The command word, the variable and the value are not keys, so "dict set d a b 1" has 6 - 3 =
    // 3 - 1 = 2 keys when its ensemble prefix counts as one word.
    int numKeys = parsePtr->wordCount - 3;
    MoxEmitInst44(envPtr, INST_dictSet, numKeys, localIndex);
    MoxAdjustStackDepth(envPtr, -1);        // the value is popped too
    return MOX_OK;
}

int MoxCompileDictUnsetCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    if (parsePtr->wordCount < 3) {
        return MOX_ERROR;
    }
    int localIndex = DictVarLocal(parsePtr, envPtr);
    if (localIndex < 0) {
        return MOX_ERROR;
    }
    PushWords(interp, parsePtr, 2, envPtr);
    MoxEmitInst44(envPtr, INST_dictUnset, parsePtr->wordCount - 2, localIndex);
    return MOX_OK;
}

// A literal increment in decimal that fits the immediate operand.
static bool LiteralIncrement(const Mox_Token *wordPtr, int *incrementPtr)
{
    if (!IsLiteral(wordPtr)) {
        return false;
    }
    const char *text = wordPtr[1].start;
    int numBytes = wordPtr[1].length;
    int offset = numBytes > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // Refuses an empty number, a lone sign, more than nine digits and leading zeros such as "08".
    // Nine digits always fit an int, also when negated.
    if (numBytes - offset < 1 || numBytes - offset > 9 || (text[offset] == '0' && numBytes - offset > 1)) {
        return false;
    }
    int value = 0;
    for (int i = offset; i < numBytes; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    *incrementPtr = text[0] == '-' ? -value : value;
    return true;
}

int MoxCompileDictIncrCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    int increment = 1;
    // Without an increment word the default of 1 stays in place. An increment that is not a plain
    // literal is declined before anything is pushed.
    if ((parsePtr->wordCount != 3 && parsePtr->wordCount != 4)
            || (parsePtr->wordCount == 4 && !LiteralIncrement(WordAt(parsePtr, 3), &increment))) {
        return MOX_ERROR;
    }
    int localIndex = DictVarLocal(parsePtr, envPtr);
    if (localIndex < 0) {
        return MOX_ERROR;
    }
    PushWord(interp, WordAt(parsePtr, 2), envPtr);
    MoxEmitInst44(envPtr, INST_dictIncrImm, increment, localIndex);
    return MOX_OK;
}

int MoxCompileDictAppendCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    if (parsePtr->wordCount < 4 || parsePtr->wordCount > 100) {
        return MOX_ERROR;
    }
    int localIndex = DictVarLocal(parsePtr, envPtr);
    if (localIndex < 0) {
        return MOX_ERROR;
    }
    PushWords(interp, parsePtr, 2, envPtr);
    // Several values are joined into one first, because the instruction takes a single value above
    // the key. For five words there are two values to join. The limit of 100 words keeps this
    // count within one byte.
    if (parsePtr->wordCount > 4) {
        MoxEmitInst1(envPtr, INST_concat1, parsePtr->wordCount - 3);
    }
    MoxEmitInst4(envPtr, INST_dictAppend, localIndex);
    return MOX_OK;
}

int MoxCompileDictLappendCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    if (parsePtr->wordCount != 4) {
        return MOX_ERROR;
    }
    int localIndex = DictVarLocal(parsePtr, envPtr);
    if (localIndex < 0) {
        return MOX_ERROR;
    }
    PushWords(interp, parsePtr, 2, envPtr);
    MoxEmitInst4(envPtr, INST_dictLappend, localIndex);
    return MOX_OK;
}

// ---- dict for and dict map ---------------------------------------------------------------------

// The two loop variables of dict for/map as locals; false when the word is
// not a literal list of exactly two plain local names.
static bool DictLoopVars(Mox_Token *wordPtr, CompileEnv *envPtr, int *keyIndexPtr, int *valueIndexPtr)
{
    if (!IsLiteral(wordPtr)) {
        return false;
    }
    Mox_Obj *listObj = Mox_NewStringObj(wordPtr[1].start, wordPtr[1].length);
    Mox_IncrRefCount(listObj);
    int count;
    Mox_Obj **names;
    bool isGood = Mox_ListObjGetElements(nullptr, listObj, &count, &names) == MOX_OK && count == 2;
    for (int i = 0; isGood && i < 2; i++) {
        int numBytes;
        const char *name = Mox_GetStringFromObj(names[i], &numBytes);
        // The 1 creates the local if it does not exist yet. The indices written through the two
        // pointers may be used only if the function returns true, as a failed name leaves -1.
        int index = MoxIsLocalScalar(name, numBytes) ? MoxFindCompiledLocal(name, numBytes, 1, envPtr) : -1;
        isGood = index >= 0;
        (i == 0 ? *keyIndexPtr : *valueIndexPtr) = index;
    }
    Mox_DecrRefCount(listObj);
    return isGood;
}

static void StoreLocal(CompileEnv *envPtr, int localIndex)
{
    if (localIndex <= 255) {
        MoxEmitInst1(envPtr, INST_storeScalar1, localIndex);
    } else {
        MoxEmitInst4(envPtr, INST_storeScalar4, localIndex);
    }
}

static void LoadLocal(CompileEnv *envPtr, int localIndex)
{
    if (localIndex <= 255) {
        MoxEmitInst1(envPtr, INST_loadScalar1, localIndex);
    } else {
        MoxEmitInst4(envPtr, INST_loadScalar4, localIndex);
    }
}

// Opens a range one level deeper and records the greatest depth reached. The caller must set
// codeFrom itself, and must close ranges in the reverse order with CloseRange, which computes the
// length from codeFrom.
static int OpenRange(ExceptionRangeType type, CompileEnv *envPtr)
{
    int range = MoxCreateExceptRange(type, envPtr);
    envPtr->rangeDepth++;
    if (envPtr->rangeDepth > envPtr->peakRangeDepth) {
        envPtr->peakRangeDepth = envPtr->rangeDepth;
    }
    return range;
}

static void CloseRange(int range, CompileEnv *envPtr)
{
    envPtr->ranges[range].codeLength = MoxCurrentOffset(envPtr) - envPtr->ranges[range].codeFrom;
    envPtr->rangeDepth--;
}

// At a catch target: ends the catch and raises the completion again after
// cleanup has run; an error keeps its message as the value.
static void EmitRaiseCaught(CompileEnv *envPtr, void (*cleanup)(CompileEnv *, int), int cleanupData)
{
    // The depth at the catch target, before the result and options are pushed. Both are still
    // there when the jump for codes other than error is taken, hence depth + 2 further down.
    int depth = envPtr->stackDepth;
    MoxEmitInst(envPtr, INST_pushResult);
    MoxEmitInst(envPtr, INST_pushReturnOpts);
    MoxEmitInst(envPtr, INST_pushReturnCode);
    MoxEmitInst(envPtr, INST_endCatch);
    // The cleanup runs after the completion was saved on the stack and before it is raised, since
    // no code here runs after that. It must leave the three saved values as they are.
    cleanup(envPtr, cleanupData);
    MoxPushLiteral(envPtr, "1", 1);
    MoxEmitInst(envPtr, INST_eq);
    int otherJump = MoxEmitJump4(envPtr, INST_jumpFalse4);
    MoxEmitInst44(envPtr, INST_returnImm, MOX_ERROR, 0);
    MoxPatchJump4(envPtr, otherJump, MoxCurrentOffset(envPtr));
    // The tracked depth has followed the error path up to its return, so it is set back to the two
    // values that the jump finds.
    envPtr->stackDepth = depth + 2;
    MoxEmitInst4(envPtr, INST_reverse, 2);   // returnStk takes the options below the value
    MoxEmitInst(envPtr, INST_returnStk);
}

static void EmitDictDone(CompileEnv *envPtr, int iterIndex) { MoxEmitInst4(envPtr, INST_dictDone, iterIndex); }

// The catch range only cleans up and raises its error again: errors are
// logged through it up to the owning command, and an error in the body
// adds the line the command adds for it.
static void NoteRethrowingBody(CompileEnv *envPtr, int range, int ownerIndex, int bodyFrom, const Mox_Token *bodyPtr,
        const char *label, bool hasLine)
{
    auto *notePtr = static_cast<RethrowNote *>(Mox_Alloc(sizeof(RethrowNote)));
    notePtr->range = range;
    notePtr->ownerIndex = ownerIndex;
    (void)MoxCreateAuxData(notePtr, &moxRethrowNoteType, envPtr);
    NoteInlinedBody(envPtr, ownerIndex, bodyFrom, bodyPtr[1].start, label, hasLine);
}

// The loop runs in a catch range that ends the iteration on any exception
// and raises it again; the body runs in a loop range inside it.
static int CompileDictEachCmd(Mox_Interp *interp, Mox_Parse *parsePtr, CompileEnv *envPtr, bool collect)
{
    int ownerIndex = envPtr->commandCount - 1;   // the command being compiled
    // Outside a procedure body there are no compiled locals to hold the loop variables and the
    // iteration state, so the command runs instead.
    if (parsePtr->wordCount != 4 || envPtr->procPtr == nullptr) {
        return MOX_ERROR;
    }
    Mox_Token *varsPtr = WordAt(parsePtr, 1);
    Mox_Token *dictPtr = NextWord(varsPtr);
    Mox_Token *bodyPtr = NextWord(dictPtr);
    int keyIndex = -1, valueIndex = -1;
    if (!IsLiteral(bodyPtr) || !DictLoopVars(varsPtr, envPtr, &keyIndex, &valueIndex)) {
        return MOX_ERROR;
    }
    // A null name asks for an unnamed local, which the script cannot reach by name. One holds the
    // iteration, and dict map uses another for the dictionary it collects.
    int iterIndex = MoxFindCompiledLocal(nullptr, 0, 1, envPtr);
    int collectIndex = collect ? MoxFindCompiledLocal(nullptr, 0, 1, envPtr) : -1;
    if (iterIndex < 0 || (collect && collectIndex < 0)) {
        return MOX_ERROR;
    }
    int baseDepth = envPtr->stackDepth;
    if (collect) {
        MoxPushLiteral(envPtr, "", 0);
        StoreLocal(envPtr, collectIndex);
        MoxEmitInst(envPtr, INST_pop);
    }
    // The range is opened before the dictionary word is evaluated, so a failure there or in
    // starting the iteration also reaches the cleanup code.
    int catchRange = OpenRange(RANGE_CATCH, envPtr);
    MoxEmitInst4(envPtr, INST_beginCatch4, catchRange);
    envPtr->ranges[catchRange].codeFrom = MoxCurrentOffset(envPtr);
    PushWord(interp, dictPtr, envPtr);
    MoxEmitInst4(envPtr, INST_dictFirst, iterIndex);
    int emptyJump = MoxEmitJump4(envPtr, INST_jumpTrue4);

    int loopTop = MoxCurrentOffset(envPtr);
    // The key lies above the value, so it is stored first. Each store leaves its value on the
    // stack, which is why a pop follows.
    StoreLocal(envPtr, keyIndex);
    MoxEmitInst(envPtr, INST_pop);
    StoreLocal(envPtr, valueIndex);
    MoxEmitInst(envPtr, INST_pop);
    int loopRange = OpenRange(RANGE_LOOP, envPtr);
    int bodyFrom = MoxCurrentOffset(envPtr);
    envPtr->ranges[loopRange].codeFrom = bodyFrom;
    MoxCompileScript(interp, bodyPtr[1].start, bodyPtr[1].length, envPtr);
    NoteRethrowingBody(envPtr, catchRange, ownerIndex, bodyFrom, bodyPtr,
            collect ? "(\"dict map\" body" : "(\"dict for\" body", true);
    CloseRange(loopRange, envPtr);
    // The body's result is on top. The key is loaded above it and the two are swapped, because
    // dictSet takes the key below the value.
    if (collect) {
        LoadLocal(envPtr, keyIndex);
        MoxEmitInst4(envPtr, INST_reverse, 2);
        MoxEmitInst44(envPtr, INST_dictSet, 1, collectIndex);
        MoxAdjustStackDepth(envPtr, -1);
    }
    MoxEmitInst(envPtr, INST_pop);
    // A continue lands here, after the code that collects the body's result, so dict map leaves
    // that key out.
    envPtr->ranges[loopRange].continueTarget = MoxCurrentOffset(envPtr);
    MoxEmitInst4(envPtr, INST_dictNext, iterIndex);
    int backJump = MoxEmitJump4(envPtr, INST_jumpFalse4);
    MoxPatchJump4(envPtr, backJump, loopTop);
    // An empty dictionary arrives here from the first test, and a finished one from the last. In
    // both cases a key and a value are left on the stack, and the two pops remove them.
    MoxPatchJump4(envPtr, emptyJump, MoxCurrentOffset(envPtr));
    MoxEmitInst(envPtr, INST_pop);
    MoxEmitInst(envPtr, INST_pop);
    CloseRange(catchRange, envPtr);
    // The loop ran out: for gives "", map the collected dictionary.
    MoxEmitInst(envPtr, INST_endCatch);
    EmitDictDone(envPtr, iterIndex);
    if (collect) {
        LoadLocal(envPtr, collectIndex);
        // The collected dictionary is already on the stack as the result. Emptying the local gives
        // up its reference, so the result is not held by a hidden variable as well.
        MoxPushLiteral(envPtr, "", 0);
        StoreLocal(envPtr, collectIndex);
        MoxEmitInst(envPtr, INST_pop);
    } else {
        MoxPushLiteral(envPtr, "", 0);
    }
    int endJump = MoxEmitJump4(envPtr, INST_jump4);
    // A break ends the loop with an empty result, map included.
    envPtr->stackDepth = baseDepth;
    envPtr->ranges[loopRange].breakTarget = MoxCurrentOffset(envPtr);
    // A break leaves the loop range but is still inside the catch, so the catch and the iteration
    // are ended here just as on the normal path.
    MoxEmitInst(envPtr, INST_endCatch);
    EmitDictDone(envPtr, iterIndex);
    MoxPushLiteral(envPtr, "", 0);
    int breakJump = MoxEmitJump4(envPtr, INST_jump4);
    envPtr->stackDepth = baseDepth;
    envPtr->ranges[catchRange].catchTarget = MoxCurrentOffset(envPtr);
    EmitRaiseCaught(envPtr, EmitDictDone, iterIndex);
    MoxPatchJump4(envPtr, endJump, MoxCurrentOffset(envPtr));
    MoxPatchJump4(envPtr, breakJump, MoxCurrentOffset(envPtr));
    // Called once the break and continue targets of the range are both set.
    MoxFinalizeLoopExceptionRange(envPtr, loopRange);
    envPtr->stackDepth = baseDepth + 1;
    return MOX_OK;
}

int MoxCompileDictForCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    return CompileDictEachCmd(interp, ParseOf(parse), EnvOf(env), false);
}

int MoxCompileDictMapCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    return CompileDictEachCmd(interp, ParseOf(parse), EnvOf(env), true);
}

// ---- dict with -----------------------------------------------------------------------------------

// dict with on a local: the key path is evaluated once and kept on the
// stack with the key list while the body runs in a catch range; the
// variables are written back on every path before the body's completion
// is raised again.
int MoxCompileDictWithCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    int ownerIndex = envPtr->commandCount - 1;   // the command being compiled
    int numWords = parsePtr->wordCount;
    if (numWords < 3 || envPtr->procPtr == nullptr) {
        return MOX_ERROR;
    }
    Mox_Token *bodyPtr = WordAt(parsePtr, numWords - 1);
    int localIndex = DictVarLocal(parsePtr, envPtr);
    if (!IsLiteral(bodyPtr) || localIndex < 0) {
        return MOX_ERROR;
    }
    int baseDepth = envPtr->stackDepth;
    Mox_Token *wordPtr = WordAt(parsePtr, 2);
    // The words between the variable and the body are the key path. There are numWords - 3 of
    // them, and with none the list made below is empty.
    for (int i = 2; i < numWords - 1; i++, wordPtr = NextWord(wordPtr)) {
        PushWord(interp, wordPtr, envPtr);
    }
    MoxEmitInst4(envPtr, INST_list, numWords - 3);
    // The variable is read after the path words were evaluated, so changes made by their
    // substitutions are seen. A copy of the path goes to dictExpand, and the original stays below
    // for the write-back.
    LoadLocal(envPtr, localIndex);
    MoxEmitInst4(envPtr, INST_over, 1);
    MoxEmitInst(envPtr, INST_dictExpand);
    int catchRange = OpenRange(RANGE_CATCH, envPtr);
    MoxEmitInst4(envPtr, INST_beginCatch4, catchRange);
    int bodyFrom = MoxCurrentOffset(envPtr);
    envPtr->ranges[catchRange].codeFrom = bodyFrom;
    MoxCompileScript(interp, bodyPtr[1].start, bodyPtr[1].length, envPtr);
    NoteRethrowingBody(envPtr, catchRange, ownerIndex, bodyFrom, bodyPtr, "(body of \"dict with\"", false);
    CloseRange(catchRange, envPtr);
    MoxEmitInst(envPtr, INST_endCatch);
    // The stack holds path, keys and body result. Reversing three gives result, keys, path, and
    // reversing two gives result, path, keys. The write-back takes the top two and leaves the
    // result.
    MoxEmitInst4(envPtr, INST_reverse, 3);
    MoxEmitInst4(envPtr, INST_reverse, 2);
    MoxEmitInst4(envPtr, INST_dictRecombineImm, localIndex);
    int endJump = MoxEmitJump4(envPtr, INST_jump4);

    // When the body fails, the path and the key list are still on the stack, because they were
    // pushed before the catch began.
    envPtr->stackDepth = baseDepth + 2;
    envPtr->ranges[catchRange].catchTarget = MoxCurrentOffset(envPtr);
    MoxEmitInst(envPtr, INST_pushResult);
    MoxEmitInst(envPtr, INST_pushReturnOpts);
    MoxEmitInst(envPtr, INST_pushReturnCode);
    MoxEmitInst(envPtr, INST_endCatch);
    // The stack is path, keys, result, options, code. The two reversals bring path and keys to the
    // top in that order for the write-back, and the reversal of three after it restores result,
    // options, code.
    MoxEmitInst4(envPtr, INST_reverse, 5);
    MoxEmitInst4(envPtr, INST_reverse, 2);
    MoxEmitInst4(envPtr, INST_dictRecombineImm, localIndex);
    MoxEmitInst4(envPtr, INST_reverse, 3);
    // The code 1 is an error, which is raised with returnImm. Other codes go to returnStk, which
    // takes the code from the options.
    MoxPushLiteral(envPtr, "1", 1);
    MoxEmitInst(envPtr, INST_eq);
    int otherJump = MoxEmitJump4(envPtr, INST_jumpFalse4);
    MoxEmitInst44(envPtr, INST_returnImm, MOX_ERROR, 0);
    MoxPatchJump4(envPtr, otherJump, MoxCurrentOffset(envPtr));
    envPtr->stackDepth = baseDepth + 2;
    MoxEmitInst4(envPtr, INST_reverse, 2);   // returnStk takes the options below the value
    MoxEmitInst(envPtr, INST_returnStk);
    MoxPatchJump4(envPtr, endJump, MoxCurrentOffset(envPtr));
    envPtr->stackDepth = baseDepth + 1;
    return MOX_OK;
}

// ---- dict update ---------------------------------------------------------------------------------

static size_t DictUpdateInfoBytes(int length)
{
    // The struct ends in an array that is allocated to the needed length, so the size is counted
    // from the array's offset. Room for at least one element is kept.
    return offsetof(DictUpdateInfo, varIndices) + sizeof(int) * static_cast<size_t>(length > 0 ? length : 1);
}

static void *DupDictUpdateInfo(void *clientData)
{
    auto *srcPtr = static_cast<DictUpdateInfo *>(clientData);
    size_t numBytes = DictUpdateInfoBytes(srcPtr->length);
    auto *copyPtr = static_cast<DictUpdateInfo *>(Mox_Alloc(numBytes));
    // A flat copy is enough, because the struct holds only the length and the local indices and no
    // pointers.
    memcpy(copyPtr, srcPtr, numBytes);
    return copyPtr;
}

static void FreeDictUpdateInfo(void *clientData) { Mox_Free(clientData); }

static void PrintDictUpdateInfo(void *clientData, Mox_Obj *appendObj, ByteCode *, unsigned)
{
    auto *infoPtr = static_cast<DictUpdateInfo *>(clientData);
    for (int i = 0; i < infoPtr->length; i++) {
        Mox_AppendPrintfToObj(appendObj, "%s%%v%u", i > 0 ? ", " : "", static_cast<unsigned>(infoPtr->varIndices[i]));
    }
}

constinit const AuxDataType moxDictUpdateInfoType = {"DictUpdateInfo", DupDictUpdateInfo, FreeDictUpdateInfo,
    PrintDictUpdateInfo};

// dict update on a local: the keys are evaluated once and kept on the stack
// while the body runs in a catch range; the variables are written back on
// every path before the body's completion is raised again.
int MoxCompileDictUpdateCmd(Mox_Interp *interp, void *parse, Command *, void *env)
{
    Mox_Parse *parsePtr = ParseOf(parse);
    CompileEnv *envPtr = EnvOf(env);
    int ownerIndex = envPtr->commandCount - 1;   // the command being compiled
    int numWords = parsePtr->wordCount;
    // The command word, the variable, the pairs and the body add up to an odd number, and at least
    // one pair is needed, which makes five words.
    if (numWords < 5 || numWords % 2 == 0 || envPtr->procPtr == nullptr) {
        return MOX_ERROR;
    }
    Mox_Token *bodyPtr = WordAt(parsePtr, numWords - 1);
    int localIndex = DictVarLocal(parsePtr, envPtr);
    if (!IsLiteral(bodyPtr) || localIndex < 0) {
        return MOX_ERROR;
    }
    int numPairs = (numWords - 3) / 2;
    auto *infoPtr = static_cast<DictUpdateInfo *>(Mox_Alloc(DictUpdateInfoBytes(numPairs)));
    infoPtr->length = numPairs;
    Mox_Token *wordPtr = WordAt(parsePtr, 3);
    // Steps two words at a time over the variable names at 3, 5 and so on. The keys at 2, 4 and so
    // on are pushed further down, after every variable has been accepted.
    for (int i = 0; i < numPairs; i++, wordPtr = NextWord(NextWord(wordPtr))) {
        infoPtr->varIndices[i] = MoxLocalScalarFromToken(wordPtr, envPtr);
        if (infoPtr->varIndices[i] < 0) {
            // Until it is registered as aux data the struct belongs to this function, so a decline
            // has to free it. Later it is released through the aux data type.
            Mox_Free(infoPtr);
            return MOX_ERROR;
        }
    }
    static bool registered;
    if (!__atomic_load_n(&registered, __ATOMIC_ACQUIRE)) {
        MoxRegisterAuxDataType(&moxDictUpdateInfoType);
        __atomic_store_n(&registered, true, __ATOMIC_RELEASE);
    }
    int auxIndex = MoxCreateAuxData(infoPtr, &moxDictUpdateInfoType, envPtr);
    int baseDepth = envPtr->stackDepth;
    wordPtr = WordAt(parsePtr, 2);
    for (int i = 0; i < numPairs; i++, wordPtr = NextWord(NextWord(wordPtr))) {
        PushWord(interp, wordPtr, envPtr);
    }
    MoxEmitInst4(envPtr, INST_list, numPairs);
    MoxEmitInst44(envPtr, INST_dictUpdateStart, localIndex, auxIndex);
    int catchRange = OpenRange(RANGE_CATCH, envPtr);
    MoxEmitInst4(envPtr, INST_beginCatch4, catchRange);
    int bodyFrom = MoxCurrentOffset(envPtr);
    envPtr->ranges[catchRange].codeFrom = bodyFrom;
    MoxCompileScript(interp, bodyPtr[1].start, bodyPtr[1].length, envPtr);
    NoteRethrowingBody(envPtr, catchRange, ownerIndex, bodyFrom, bodyPtr, "(body of \"dict update\"", false);
    CloseRange(catchRange, envPtr);
    MoxEmitInst(envPtr, INST_endCatch);
    // The key list lies below the body's result. The swap brings it to the top, where
    // dictUpdateEnd takes it and leaves the result.
    MoxEmitInst4(envPtr, INST_reverse, 2);
    MoxEmitInst44(envPtr, INST_dictUpdateEnd, localIndex, auxIndex);
    int endJump = MoxEmitJump4(envPtr, INST_jump4);

    envPtr->stackDepth = baseDepth + 1;
    envPtr->ranges[catchRange].catchTarget = MoxCurrentOffset(envPtr);
    MoxEmitInst(envPtr, INST_pushResult);
    MoxEmitInst(envPtr, INST_pushReturnOpts);
    MoxEmitInst(envPtr, INST_pushReturnCode);
    MoxEmitInst(envPtr, INST_endCatch);
    // From keys, result, options, code the reversal makes code, options, result, keys, so that the
    // write-back finds the keys on top. The reversal of three then puts the completion back in the
    // order the test below expects.
    MoxEmitInst4(envPtr, INST_reverse, 4);
    MoxEmitInst44(envPtr, INST_dictUpdateEnd, localIndex, auxIndex);
    MoxEmitInst4(envPtr, INST_reverse, 3);
    MoxPushLiteral(envPtr, "1", 1);
    MoxEmitInst(envPtr, INST_eq);
    int otherJump = MoxEmitJump4(envPtr, INST_jumpFalse4);
    MoxEmitInst44(envPtr, INST_returnImm, MOX_ERROR, 0);
    MoxPatchJump4(envPtr, otherJump, MoxCurrentOffset(envPtr));
    envPtr->stackDepth = baseDepth + 2;
    MoxEmitInst4(envPtr, INST_reverse, 2);   // returnStk takes the options below the value
    MoxEmitInst(envPtr, INST_returnStk);
    MoxPatchJump4(envPtr, endJump, MoxCurrentOffset(envPtr));
    envPtr->stackDepth = baseDepth + 1;
    return MOX_OK;
}
