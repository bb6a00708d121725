// moxArith.h: the arithmetic and comparison routines behind the operator
// instructions, the expression evaluator and the math operator commands.
//
// Operators are named by their instruction numbers, so the engine can pass
// its opcode straight through. Every routine reads its operands without
// changing them, except that a result may be written into an unshared first
// operand (then *resultPtr is that operand). Included by moxArith.cpp,
// moxCompExpr.cpp and the engine.
#ifndef MOX_ARITH_H
#define MOX_ARITH_H

#include "moxCompile.h"

// The operator instructions, by the names the routines use.
enum MoxArithOp : int {
    MOX_OP_LOR = INST_lor,
    MOX_OP_LAND = INST_land,
    MOX_OP_BITOR = INST_bitor,
    MOX_OP_BITXOR = INST_bitxor,
    MOX_OP_BITAND = INST_bitand,
    MOX_OP_EQ = INST_eq,
    MOX_OP_NEQ = INST_neq,
    MOX_OP_LT = INST_lt,
    MOX_OP_GT = INST_gt,
    MOX_OP_LE = INST_le,
    MOX_OP_GE = INST_ge,
    MOX_OP_LSHIFT = INST_lshift,
    MOX_OP_RSHIFT = INST_rshift,
    MOX_OP_ADD = INST_add,
    MOX_OP_SUB = INST_sub,
    MOX_OP_MULT = INST_mult,
    MOX_OP_DIV = INST_div,
    MOX_OP_MOD = INST_mod,
    MOX_OP_UPLUS = INST_uplus,
    MOX_OP_UMINUS = INST_uminus,
    MOX_OP_BITNOT = INST_bitnot,
    MOX_OP_NOT = INST_not,
    MOX_OP_TRY_CVT_TO_NUMERIC = INST_tryCvtToNumeric,
    MOX_OP_STREQ = INST_streq,
    MOX_OP_STRNEQ = INST_strneq,
    MOX_OP_EXPON = INST_expon,
    MOX_OP_LIST_IN = INST_listIn,
    MOX_OP_LIST_NOT_IN = INST_listNotIn,
};

// Special results of MoxExecuteExtendedBinaryMathOp besides a value.
inline Mox_Obj *const MOX_ARITH_IN_PLACE = nullptr;
inline Mox_Obj *const MOX_ARITH_DIVIDE_BY_ZERO = reinterpret_cast<Mox_Obj *>(-1);
inline Mox_Obj *const MOX_ARITH_EXPONENT_OF_ZERO = reinterpret_cast<Mox_Obj *>(-2);
inline Mox_Obj *const MOX_ARITH_GENERAL_ERROR = reinterpret_cast<Mox_Obj *>(-3);

// The operator's text for messages ("" for opcodes without one).
const char *MoxOperatorName(int opcode);

// Binary arithmetic and bitwise operators (bitor .. mod, expon) on operands
// already checked to be numbers of the right kind: a new value (refCount 0),
// MOX_ARITH_IN_PLACE when value1 was unshared and now holds the result, or
// one of the error marks (GENERAL_ERROR: message already in interp).
[[gnu::cold]] Mox_Obj *MoxExecuteExtendedBinaryMathOp(Mox_Interp *interp, int opcode, Mox_Obj *value1,
        Mox_Obj *value2);
// uminus and bitnot on a number of the right kind: a new value or
// MOX_ARITH_IN_PLACE.
[[gnu::cold]] Mox_Obj *MoxExecuteExtendedUnaryMathOp(int opcode, Mox_Obj *value);

// Exact comparison of two numbers (not NaN): -1, 0 or 1.
int MoxCompareTwoNumbers(Mox_Obj *value1, Mox_Obj *value2);

// The common case, inline: both operands "int" and a result that needs no
// bignum and raises no error. False when MoxExprBinaryOp must decide.
inline bool MoxIntBinaryFast(int opcode, const Mox_Obj *value1, const Mox_Obj *value2, int64_t *resultPtr)
{
    if (!MoxIsInt(value1) || !MoxIsInt(value2)) {
        return false;
    }
    int64_t a = MoxIntOf(value1), b = MoxIntOf(value2);
    switch (opcode) {
    case MOX_OP_ADD:
        return !__builtin_add_overflow(a, b, resultPtr);
    case MOX_OP_SUB:
        return !__builtin_sub_overflow(a, b, resultPtr);
    case MOX_OP_MULT:
        return !__builtin_mul_overflow(a, b, resultPtr);
    case MOX_OP_DIV:
    case MOX_OP_MOD:
        if (a < 0 || b <= 0) {
            return false;  // floor rounding and division by zero are the slow path's
        }
        *resultPtr = opcode == MOX_OP_DIV ? a / b : a % b;
        return true;
    case MOX_OP_BITAND: *resultPtr = a & b; return true;
    case MOX_OP_BITOR: *resultPtr = a | b; return true;
    case MOX_OP_BITXOR: *resultPtr = a ^ b; return true;
    case MOX_OP_EQ: *resultPtr = a == b; return true;
    case MOX_OP_NEQ: *resultPtr = a != b; return true;
    case MOX_OP_LT: *resultPtr = a < b; return true;
    case MOX_OP_GT: *resultPtr = a > b; return true;
    case MOX_OP_LE: *resultPtr = a <= b; return true;
    case MOX_OP_GE: *resultPtr = a >= b; return true;
    default:
        return false;
    }
}

// Any operator instruction of the table above on its operands, with every
// check and message: *resultPtr gets a new value (refCount 0) or value1
// itself when it was unshared and was overwritten. Comparisons and the
// logical operators give 0 or 1.
MOX_NODISCARD int MoxExprBinaryOp(Mox_Interp *interp, int opcode, Mox_Obj *value1, Mox_Obj *value2,
        Mox_Obj **resultPtr);
// uplus, uminus, bitnot, not and tryCvtToNumeric, likewise (value itself
// when unchanged or overwritten in place).
MOX_NODISCARD int MoxExprUnaryOp(Mox_Interp *interp, int opcode, Mox_Obj *value, Mox_Obj **resultPtr);

// Reads a logical operand (!, &&, ||): integers and booleans, else the
// operand-type error for operator opName.
MOX_NODISCARD int MoxExprGetBoolean(Mox_Interp *interp, Mox_Obj *value, const char *opName, int *boolPtr);

// The operand-type error ("can't use ... as operand of ...").
[[gnu::cold]] void MoxIllegalExprOperandType(Mox_Interp *interp, const char *opName, Mox_Obj *value);
// The floating-point error for x, by errno and x.
[[gnu::cold]] void MoxExprFloatError(Mox_Interp *interp, double x);

// String comparison of the comparison operators: <0, 0, >0.
int MoxStringCompareObjs(Mox_Obj *value1, Mox_Obj *value2);

// Creates the commands of ::mox::mathfunc.
void MoxCreateMathFunctions(Mox_Interp *interp);

#endif  // MOX_ARITH_H
