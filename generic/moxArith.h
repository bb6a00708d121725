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

#include "moxInt.h"

// Opcodes of the operator instructions.
enum MoxArithOp : int {
    MOX_OP_LOR = 40,
    MOX_OP_LAND = 41,
    MOX_OP_BITOR = 42,
    MOX_OP_BITXOR = 43,
    MOX_OP_BITAND = 44,
    MOX_OP_EQ = 45,
    MOX_OP_NEQ = 46,
    MOX_OP_LT = 47,
    MOX_OP_GT = 48,
    MOX_OP_LE = 49,
    MOX_OP_GE = 50,
    MOX_OP_LSHIFT = 51,
    MOX_OP_RSHIFT = 52,
    MOX_OP_ADD = 53,
    MOX_OP_SUB = 54,
    MOX_OP_MULT = 55,
    MOX_OP_DIV = 56,
    MOX_OP_MOD = 57,
    MOX_OP_UPLUS = 58,
    MOX_OP_UMINUS = 59,
    MOX_OP_BITNOT = 60,
    MOX_OP_NOT = 61,
    MOX_OP_TRY_CVT_TO_NUMERIC = 64,
    MOX_OP_STREQ = 73,
    MOX_OP_STRNEQ = 74,
    MOX_OP_EXPON = 99,
    MOX_OP_LIST_IN = 106,
    MOX_OP_LIST_NOT_IN = 107,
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

// Adds incrObj to the unshared integer valueObj in place.
MOX_NODISCARD int MoxIncrObj(Mox_Interp *interp, Mox_Obj *valueObj, Mox_Obj *incrObj);

// Creates the commands of ::mox::mathfunc.
void MoxCreateMathFunctions(Mox_Interp *interp);

#endif  // MOX_ARITH_H
