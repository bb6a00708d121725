// moxExpr.h: the parsed form of expressions, shared by the expression
// parser and evaluator (moxCompExpr.cpp) and the bytecode compiler.
//
// A parse gives an array of operator nodes (leaves are not nodes), a list of
// literal values, a list of function names and, in a Mox_Parse, the tokens
// of the substituted operands, each list in the order its leaves occur in
// the text. Each substituted operand is one MOX_TOKEN_WORD token followed by
// its componentCount tokens (the pieces of a quoted or braced string, a
// MOX_TOKEN_VARIABLE with its parts, or one MOX_TOKEN_COMMAND).
#ifndef MOX_EXPR_H
#define MOX_EXPR_H

#include "moxInt.h"

// Lexemes: the two high bits give the category.
constexpr unsigned char LX_CATEGORY_MASK = 0xC0;
constexpr unsigned char LX_BINARY = 0x40;
constexpr unsigned char LX_UNARY = 0x80;
constexpr unsigned char LX_LEAF = 0xC0;

enum : unsigned char {
    LX_PLUS = 1,
    LX_MINUS = 2,
    LX_BAREWORD = 3,
    LX_INCOMPLETE = 4,
    LX_INVALID = 5,
    LX_NUMBER = 0xC1,
    LX_SCRIPT = 0xC2,
    LX_BOOLEAN = 0xC3,
    LX_BRACED = 0xC4,
    LX_VARIABLE = 0xC5,
    LX_QUOTED = 0xC6,
    LX_EMPTY = 0xC7,
    LX_UNARY_PLUS = 0x81,
    LX_UNARY_MINUS = 0x82,
    LX_FUNCTION = 0x83,
    LX_START = 0x84,
    LX_OPEN_PAREN = 0x85,
    LX_NOT = 0x86,
    LX_BIT_NOT = 0x87,
    LX_BINARY_PLUS = 0x41,
    LX_BINARY_MINUS = 0x42,
    LX_COMMA = 0x43,
    LX_MULT = 0x44,
    LX_DIVIDE = 0x45,
    LX_MOD = 0x46,
    LX_LESS = 0x47,
    LX_GREATER = 0x48,
    LX_BIT_AND = 0x49,
    LX_BIT_XOR = 0x4A,
    LX_BIT_OR = 0x4B,
    LX_QUESTION = 0x4C,
    LX_COLON = 0x4D,
    LX_LEFT_SHIFT = 0x4E,
    LX_RIGHT_SHIFT = 0x4F,
    LX_LEQ = 0x50,
    LX_GEQ = 0x51,
    LX_EQUAL = 0x52,
    LX_NEQ = 0x53,
    LX_AND = 0x54,
    LX_OR = 0x55,
    LX_STREQ = 0x56,
    LX_STRNEQ = 0x57,
    LX_EXPON = 0x58,
    LX_IN_LIST = 0x59,
    LX_NOT_IN_LIST = 0x5A,
    LX_CLOSE_PAREN = 0x5B,
    LX_END = 0x5C,
};

// Operand references of a node.
constexpr int REF_EMPTY = -1;    // no operand: "()" of a function call, and unary nodes' left
constexpr int REF_TOKENS = -2;   // the next substituted operand in the tokens
constexpr int REF_LITERAL = -3;  // the next value in the literal list

// Which operand a walk visits next.
constexpr unsigned char MARK_LEFT = 0;
constexpr unsigned char MARK_RIGHT = 1;
constexpr unsigned char MARK_PARENT = 2;

// One operator. Node 0 is LX_START, whose right operand is the expression.
// A "?" node's right operand is its ":" node, whose operands are the two
// branches; a function node's operand is its "(" node.
struct ExprNode {
    int left;
    int right;
    int parent;  // -1 for node 0
    unsigned char lexeme;
    unsigned char precedence;
    unsigned char mark;
    unsigned char constant;  // every operand below is a literal, no function call
};
static_assert(sizeof(ExprNode) == 16);

// Parses an expression. On success *nodesPtr (from MoxpAlloc, freed with
// MoxpFree by the caller) holds *numNodesPtr nodes; literal values and
// function names are appended to the lists litListObj and funcListObj, the
// tokens to parsePtr (initialised here; the caller frees it in every case).
// With parseOnly, constant quoted and braced operands stay tokens. On error
// the message, error code and error information are left in interp (when
// given) and nothing is returned in *nodesPtr.
MOX_NODISCARD int MoxParseExprTree(Mox_Interp *interp, const char *start, int numBytes, ExprNode **nodesPtr,
        int *numNodesPtr, Mox_Obj *litListObj, Mox_Obj *funcListObj, Mox_Parse *parsePtr, bool parseOnly);

// The instruction number of a binary or unary operator lexeme, or -1.
int MoxExprOperatorOpcode(unsigned char lexeme);

// The "exprcode" type: the cached parse of an expression value.
extern const Mox_ObjType moxExprCodeType;

#endif  // MOX_EXPR_H
