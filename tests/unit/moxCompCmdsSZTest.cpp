// What scripts cannot see of the data command compilers: which instructions
// the compiled switch uses and the JumptableInfo aux data type's copy,
// print and free; the tables run the compiled switch against the command's
// answers.
#include "interpFixture.h"
#include "moxCompile.h"

namespace {

// Checks the bytecode compiler of the switch command from two sides. SetUp installs the compiler
// on the command and then raises the interpreter's compile epoch, so that code compiled before the
// change is not reused. Some tests run scripts through RunTable and compare results and errors;
// the others compile a script without running it and look at its instructions or its jump table.
// Compiled code belongs to the script value, so a test must hold that value for as long as it
// reads the code.
class CompiledSwitchTest : public InterpTest {
protected:
    void SetUp() override
    {
        InterpTest::SetUp();
        Command *cmdPtr = MoxCommandOf(Mox_FindCommand(interp, "::switch", nullptr, 0));
        ASSERT_NE(cmdPtr, nullptr);
        cmdPtr->compileProc = MoxCompileSwitchCmd;
        interp->compileEpoch++;
    }

    // The compiled form of a script value, kept alive by the value.
    ByteCode *Compile(Mox_Obj *scriptObj) { return MoxCompileObj(interp, scriptObj, nullptr, 0); }

    // Walks the code instruction by instruction; stepping by numBytes skips operands, so an
    // operand byte that happens to equal the opcode is not counted. The script is never run, so
    // its variables need not exist.
    bool Uses(const char *script, int opcode)
    {
        Mox_Obj *scriptObj = Mox_NewStringObj(script, -1);
        Mox_IncrRefCount(scriptObj);
        ByteCode *codePtr = Compile(scriptObj);
        bool found = false;
        for (const unsigned char *pc = codePtr->codeBase; pc < codePtr->codeBase + codePtr->codeLength;
                pc += moxInstructionTable[*pc].numBytes) {
            found = found || *pc == opcode;
        }
        Mox_DecrRefCount(scriptObj);
        return found;
    }
};

TEST_F(CompiledSwitchTest, ArmsAreChosenAsTheCommandChoosesThem)
{
    // A body of - borrows the next real body, so b and c both give BC. Of two equal patterns the
    // first wins. The word default is special only as the last pattern: placed first it matches
    // just its own text, and q then gives an empty result. In the foreach row, 1 raises n to 1 and
    // 2 breaks the loop before 3 is reached, so the answer is 1.
    static const ScriptCase cases[] = {
        {"proc t {x} {switch -- $x {a {list A} b - c {list BC} default {list D}}}; list [t a] [t b] [t c] [t z]", 0,
            "A BC BC D", nullptr},
        {"proc t {x} {switch $x {a {list first} a {list second}}}; t a", 0, "first", nullptr},
        {"proc t {x} {switch $x {a - a {list second} b {list B}}}; t a", 0, "second", nullptr},
        {"proc t {x} {switch $x {a {list A}}}; list [t a] [t q]", 0, "A {}", nullptr},
        {"proc t {x} {switch $x a {list A} default {list D}}; list [t a] [t default] [t q]", 0, "A D D", nullptr},
        {"proc t {x} {switch $x {default {list D} a {list A}}}; list [t default] [t a] [t q]", 0, "D A {}", nullptr},
        {"proc t {x} {switch -glob -- $x {a* {list A} *z - y? {list YZ} default {list D}}}; "
         "list [t abc] [t xz] [t yy] [t q]", 0, "A YZ YZ D", nullptr},
        {"proc t {x} {switch -glob -nocase -- $x {A* {list A}}}; list [t abc] [t q]", 0, "A {}", nullptr},
        {"proc t {x} {switch -regexp -- $x {^a+$ {list A} {[0-9]} {list N}}}; list [t aaa] [t x1] [t q]", 0,
            "A N {}", nullptr},
        {"proc t {x} {switch -exact -- $x {-a {list dash}}}; t -a", 0, "dash", nullptr},
        {"proc t {} {switch -a {-a {list dash}}}; t", 0, "dash", nullptr},
        {"proc t {x} {set n 0; foreach i {1 2 3} {switch $i {2 break default {incr n}}}; set n}; t 0", 0, "1",
            nullptr},
        {"proc t {x} {switch $x {a {return ra}}; list after}; list [t a] [t b]", 0, "ra after", nullptr},
        {"set s 0; switch [incr s] {1 {list one}}", 0, "one", nullptr},
        {"switch -matchvar m -regexp ab {(a)b {set m}}", 0, "ab a", nullptr},
        {"proc t {x} {switch -nocase $x {A {list A}}}; t a", 0, "A", nullptr},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(CompiledSwitchTest, ErrorsAreTheCommandsErrors)
{
    // The errors must appear when the procedure runs, with the command's own message and error
    // code. A final - has no later body to borrow, and a lone a has no body at all.
    static const ScriptCase cases[] = {
        {"proc t {x} {switch $x {a -}}; t a", 1, "no body specified for pattern \"a\"",
            "MOX OPERATION SWITCH FALLTHROUGH"},
        {"proc t {x} {switch $x {a}}; t a", 1, "extra switch pattern with no body", "MOX OPERATION SWITCH BADARM"},
        {"proc t {x} {switch -glob -exact $x {a b}}; t a", 1, "bad option \"-exact\": -glob option already found",
            "MOX OPERATION SWITCH DOUBLEOPT"},
        {"proc t {x} {switch -regexp -- $x {( {list x}}}; t a", 1,
            "couldn't compile regular expression pattern: parentheses () not balanced",
            "REGEXP REG_EPAREN {parentheses () not balanced}"},
        {"proc t {x} {switch $x {a {error boom {} {E X}}}}; t a", 1, "boom", "E X"},
        {"proc t {} {switch}; t", 1, "wrong # args: should be \"switch ?-option ...? string ?pattern body ...? "
                                      "?default body?\"", "MOX WRONGARGS"},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(CompiledSwitchTest, ExactMatchingUsesAJumpTableAndPatternsAChain)
{
    EXPECT_TRUE(Uses("switch -- $x {a {list A} b {list B}}", INST_jumpTable));
    EXPECT_TRUE(Uses("switch -glob -- $x {a* {list A}}", INST_strmatch));
    EXPECT_TRUE(Uses("switch -regexp -- $x {a+ {list A}}", INST_regexp));
    // Capturing into a match variable rules out the plain regexp instruction. The next three
    // scripts must not get a jump table either: a last arm that falls through to nothing, matching
    // without case, and a pattern without a body.
    EXPECT_FALSE(Uses("switch -matchvar m -regexp -- $x {a+ {list A}}", INST_regexp));
    EXPECT_FALSE(Uses("switch $x {a -}", INST_jumpTable));
    EXPECT_FALSE(Uses("switch -exact -nocase -- $x {a {list A}}", INST_jumpTable));
    EXPECT_FALSE(Uses("switch $x a {list A} b", INST_jumpTable));
}

TEST_F(CompiledSwitchTest, JumpTablesCopyPrintAndFreeTheirEntries)
{
    Mox_Obj *scriptObj = Mox_NewStringObj("switch -- $x {a {list A} b {list B} a {list C} c {list D}}", -1);
    Mox_IncrRefCount(scriptObj);
    ByteCode *codePtr = Compile(scriptObj);
    // Looked up after Compile, because compiling a switch is what registers the type.
    const AuxDataType *typePtr = MoxGetAuxDataType("JumptableInfo");
    ASSERT_NE(typePtr, nullptr);
    int tables = 0, tableIndex = -1;
    for (int k = 0; k < codePtr->auxCount; k++) {
        if (codePtr->auxData[k].type == typePtr) {
            tables++;
            tableIndex = k;
        }
    }
    ASSERT_EQ(tables, 1);
    void *tablePtr = codePtr->auxData[tableIndex].clientData;
    void *copyPtr = typePtr->dupProc(tablePtr);
    Mox_Obj *originalObj = Mox_NewObj();
    Mox_Obj *copyObj = Mox_NewObj();
    Mox_IncrRefCount(originalObj);
    Mox_IncrRefCount(copyObj);
    // Both printouts use the same code and the same pc, 10, so a difference can come only from the
    // entries of the copy.
    typePtr->printProc(tablePtr, originalObj, codePtr, 10);
    typePtr->printProc(copyPtr, copyObj, codePtr, 10);
    std::string printed = Mox_GetString(originalObj);
    EXPECT_EQ(printed, Mox_GetString(copyObj));
    EXPECT_NE(printed.find("\"a\"->pc "), std::string::npos) << printed;
    EXPECT_NE(printed.find("\"c\"->pc "), std::string::npos) << printed;
    EXPECT_EQ(printed.find("\"a\"->pc "), printed.rfind("\"a\"->pc ")) << "the first a wins: " << printed;
    // The copy was made by this test and is freed here; the original stays with the compiled code.
    typePtr->freeProc(copyPtr);
    Mox_DecrRefCount(originalObj);
    Mox_DecrRefCount(copyObj);
    Mox_DecrRefCount(scriptObj);
}

}  // namespace
