// Variables through scripts: reading, writing, unsetting, incr/append/lappend,
// links, arrays and searches, traces at the native level, the env array,
// linked native variables and the reference counts behind links.
#include <cstdlib>
#include <vector>

#include "interpFixture.h"

// ---- helper commands ----------------------------------------------------------------

// inproc script: evaluates script in a new procedure frame.
static int InProcCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    if (objc != 2) {
        Mox_WrongNumArgs(interp, 1, objv, "script");
        return MOX_ERROR;
    }
    // The frame lives on this C stack, so each path past a successful push has to pop it before
    // returning.
    CallFrame frame;
    if (Mox_PushCallFrame(interp, &frame, nullptr, FRAME_IS_PROC) != MOX_OK) {
        return MOX_ERROR;
    }
    frame.objc = objc;
    frame.objv = objv;
    // The code is kept across the pop, so a failing script unwinds its frame exactly as a
    // succeeding one does. Scripts in the tables nest this command, as in inproc {set l 1; inproc
    // {upvar 1 l m; set m 2}; set l}, where level 1 of the inner frame is the outer one.
    int code = Mox_EvalObjEx(interp, objv[1], 0);
    Mox_PopCallFrame(interp);
    return code;
}

// withlocals names script: a procedure frame whose compiled locals are
// names; the result is the script's, "|", and the locals' values after it
// ("-" when unset).
static int WithLocalsCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    int count;
    Mox_Obj **names;
    if (objc != 3 || Mox_ListObjGetElements(interp, objv[1], &count, &names) != MOX_OK) {
        return MOX_ERROR;
    }
    // The names trail the structure in one block, so the size grows by one pointer per local: with
    // names {a b} and 8-byte pointers that is 16 bytes beyond the structure.
    size_t cacheBytes = sizeof(LocalCache) + sizeof(Mox_Obj *) * static_cast<size_t>(count);
    LocalCache *cachePtr = static_cast<LocalCache *>(Mox_Alloc(cacheBytes));
    // This is the command's own reference. Compiled code of the body may take further ones, which
    // is why the end of the function counts down instead of freeing outright.
    cachePtr->refCount = 1;
    cachePtr->count = count;
    for (int i = 0; i < count; i++) {
        // The cache gets fresh string objects with one reference each, so its names do not depend
        // on the argument list staying unchanged while the script runs.
        cachePtr->names[i] = Mox_NewStringObj(Mox_GetString(names[i]), -1);
        Mox_IncrRefCount(cachePtr->names[i]);
    }
    // The spare element gives data() real storage even when the names list is empty. The frame
    // points into this vector, so it must not be resized while the frame is pushed.
    std::vector<Var> locals(static_cast<size_t>(count) + 1);
    CallFrame frame;
    if (Mox_PushCallFrame(interp, &frame, nullptr, FRAME_IS_PROC) != MOX_OK) {
        return MOX_ERROR;
    }
    // The slots and their names are attached after the push and before the evaluation, so that the
    // body finds a and b as compiled locals instead of creating them in the frame's variable
    // table.
    frame.localCache = cachePtr;
    frame.locals = locals.data();
    frame.localCount = count;
    int code = Mox_EvalObjEx(interp, objv[2], 0);
    // The locals have to be read before the pop takes the frame's variables down. After a failing
    // script the summary is skipped and the error message stays in the interpreter as the result.
    if (code == MOX_OK) {
        Mox_Obj *listObj = Mox_NewObj();
        // The script's result may be the very object a variable holds, as after "set b 2".
        // Appending to a duplicate leaves that variable's value alone.
        Mox_Obj *resultObj = Mox_DuplicateObj(Mox_GetObjResult(interp));
        for (int i = 0; i < count; i++) {
            Var *varPtr = &locals[static_cast<size_t>(i)];
            // A slot made a link by upvar holds no value itself, so the chain is followed to its
            // target. After "set l 5; upvar 0 l m" slot m therefore reports 5.
            while (varPtr->flags & VAR_LINK) {
                varPtr = varPtr->value.linkPtr;
            }
            // Arrays and undefined variables both print as "-": a local given elements a(x) and
            // a(y) ends as "2|-" when the script's result is the array size 2.
            Mox_Obj *valueObj = MoxIsVarScalar(varPtr) && varPtr->value.objPtr != nullptr ? varPtr->value.objPtr
                    : Mox_NewStringObj("-", 1);
            MoxCannotFail(Mox_ListObjAppendElement(nullptr, listObj, valueObj));
        }
        // For "set a 1; set b 2" the result "2" becomes "2|" here and "2|1 2" once the list
        // follows.
        Mox_AppendToObj(resultObj, "|", 1);
        Mox_AppendObjToObj(resultObj, listObj);
        // The list was created unreferenced and has been copied into the result as text. Taking a
        // reference and dropping it again frees the list.
        Mox_IncrRefCount(listObj);
        Mox_DecrRefCount(listObj);
        Mox_SetObjResult(interp, resultObj);
    }
    // The pop comes before the cache is released and before the vector is destroyed, because the
    // frame still points at both.
    Mox_PopCallFrame(interp);
    if (--cachePtr->refCount > 0) {
        return code;                       // compiled code of the body still shares the cache
    }
    // The last holder drops the reference taken on each name and then frees the block; count still
    // matches the number of names stored above.
    for (int i = 0; i < count; i++) {
        Mox_DecrRefCount(cachePtr->names[i]);
    }
    Mox_Free(cachePtr);
    return code;
}

// Callbacks report through these globals because they have no access to the fixture. SetUp clears
// both, so counts start from zero in each test.
static int traceCalls;
static int lastTraceFlags;

// A non-null return makes the traced operation fail with this text as the reason. The text is a
// string literal, so this callback must be registered without MOX_TRACE_RESULT_OBJECT, which would
// make the pointer be taken for a Mox_Obj.
static char *FailTrace(void *, Mox_Interp *, const char *, const char *, int flags)
{
    traceCalls++;
    lastTraceFlags = flags;
    return const_cast<char *>("nope");
}

// Returning null reports success, so this callback observes an operation without changing its
// outcome.
static char *CountTrace(void *, Mox_Interp *, const char *, const char *, int flags)
{
    traceCalls++;
    lastTraceFlags = flags;
    return nullptr;
}

// Reads its own variable: must not fire again.
static char *RereadTrace(void *, Mox_Interp *interp, const char *part1, const char *part2, int)
{
    // The call is counted before the nested read, so a recursive firing would show up as a count
    // above 1.
    traceCalls++;
    (void)Mox_GetVar2(interp, part1, part2, 0);
    return nullptr;
}

// When registered for unsets as well, the unset made here calls this function a second time. The
// flag test ends it there: the second call is counted but does not unset again.
static char *UnsetSelfTrace(void *, Mox_Interp *interp, const char *part1, const char *part2, int flags)
{
    traceCalls++;
    if (!(flags & MOX_TRACE_UNSETS)) {
        (void)Mox_UnsetVar2(interp, part1, part2, 0);
    }
    return nullptr;
}

// Records part1 and part2 the way callbacks see them.
static std::string seenNames;
// Part2 is null when the variable is not an array element, so it is spelled out as "<null>"
// instead of being passed to std::string.
static char *NameTrace(void *, Mox_Interp *, const char *part1, const char *part2, int)
{
    seenNames = std::string(part1) + "|" + (part2 != nullptr ? part2 : "<null>");
    return nullptr;
}

// Returns the error message as an object disguised as char *. This works only for traces
// registered with MOX_TRACE_RESULT_OBJECT, which tells the core how to read the pointer.
static char *ObjectResultTrace(void *, Mox_Interp *, const char *, const char *, int)
{
    Mox_Obj *messageObj = Mox_NewStringObj("object says no", -1);
    // The reference is not dropped here; it keeps the message alive after the return, for the core
    // to read.
    Mox_IncrRefCount(messageObj);
    return reinterpret_cast<char *>(messageObj);
}

// Unsets the whole array "a" when an element is touched.
static char *UnsetArrayTrace(void *, Mox_Interp *interp, const char *, const char *, int flags)
{
    // The array name is fixed and looked up globally, so this callback suits only tests whose
    // traced array is the global "a".
    traceCalls++;
    if (!(flags & MOX_TRACE_UNSETS)) {
        (void)Mox_UnsetVar2(interp, "a", nullptr, MOX_GLOBAL_ONLY);
    }
    return nullptr;
}

// Removes the trace whose client data it was given.
static char *UntraceOtherTrace(void *clientData, Mox_Interp *interp, const char *part1, const char *, int)
{
    // A trace is identified by its flags, its function and its client data together, so this call
    // removes only a CountTrace read trace registered with the same client data pointer.
    traceCalls++;
    Mox_UntraceVar2(interp, part1, nullptr, MOX_TRACE_READS, CountTrace, clientData);
    return nullptr;
}

// Adds to the interpreter fixture the commands the scripts below rely on: the two frame helpers
// above, and the native info functions registered under plain command names so they can be called
// directly.
class MoxVar : public InterpTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, because the commands are registered in the interpreter
        // it provides.
        InterpTest::SetUp();
        Mox_CreateObjCommand(interp, "inproc", InProcCmd, nullptr, nullptr);
        Mox_CreateObjCommand(interp, "withlocals", WithLocalsCmd, nullptr, nullptr);
        Mox_CreateObjCommand(interp, "infovars", MoxInfoVarsCmd, nullptr, nullptr);
        Mox_CreateObjCommand(interp, "infoglobals", MoxInfoGlobalsCmd, nullptr, nullptr);
        Mox_CreateObjCommand(interp, "infolocals", MoxInfoLocalsCmd, nullptr, nullptr);
        traceCalls = 0;
        lastTraceFlags = 0;
    }

    // Gives the reference count of a global variable's table entry, or -1 when the name is not
    // found or the variable does not live in a hash table. The lookup passes no creation flags, so
    // asking does not bring a variable into being. A plain variable counts 1 for its table, and
    // each link or declaration adds 1.
    int RefCountOf(const char *name)
    {
        ::Var *arrayPtr;
        ::Var *varPtr = MoxLookupVar(interp, name, nullptr, MOX_GLOBAL_ONLY, nullptr, 0, 0, &arrayPtr);
        // The flag is tested before MoxVarInHash, since only a variable embedded in a table entry
        // has a count to read.
        return varPtr != nullptr && (varPtr->flags & VAR_IN_HASHTABLE) ? MoxVarInHash(varPtr)->refCount : -1;
    }
};

// ---- scalars ---------------------------------------------------------------------------

TEST_F(MoxVar, ScalarTable)
{
    // Each row gives a script, the expected return code, the expected result and the expected
    // errorCode, the last left null in rows that name none. Rows reuse names freely, with "a" a
    // scalar in one and an array in the next, so each relies on starting without the variables of
    // the row before. Unset options end at "--" or at the first word that is not an option, which
    // is how a variable called -nocomplain can be removed.
    const ScriptCase cases[] = {
        {"set a 1; set a", MOX_OK, "1", nullptr},
        {"set a(1) x; set a(1)", MOX_OK, "x", nullptr},
        {"set i 1; set a($i) y; set a(1)", MOX_OK, "y", nullptr},
        {"set ::g 4; set g", MOX_OK, "4", nullptr},
        {"set nosuch", MOX_ERROR, "can't read \"nosuch\": no such variable", "MOX LOOKUP VARNAME nosuch"},
        {"set a 1; set a(1) 2", MOX_ERROR, "can't set \"a(1)\": variable isn't array", "MOX LOOKUP VARNAME a"},
        {"set b(1) 2; set b 3", MOX_ERROR, "can't set \"b\": variable is array", "MOX WRITE VARNAME"},
        {"set b(1) 2; set b", MOX_ERROR, "can't read \"b\": variable is array", "MOX READ VARNAME"},
        {"set c(1) 1; set c(z)", MOX_ERROR, "can't read \"c(z)\": no such element in array", "MOX READ VARNAME"},
        {"set d(z)", MOX_ERROR, "can't read \"d(z)\": no such variable", "MOX LOOKUP VARNAME d"},
        {"set nons::x 1", MOX_ERROR, "can't set \"nons::x\": parent namespace doesn't exist",
            "MOX LOOKUP VARNAME nons::x"},
        {"set :: 1", MOX_ERROR, "can't set \"::\": missing variable name", "MOX LOOKUP VARNAME ::"},
        {"unset nosuch", MOX_ERROR, "can't unset \"nosuch\": no such variable", "MOX LOOKUP VARNAME nosuch"},
        {"set e(1) 1; unset e(2)", MOX_ERROR, "can't unset \"e(2)\": no such element in array",
            "MOX LOOKUP ELEMENT 2"},
        {"unset -nocomplain nosuch; set r ok", MOX_OK, "ok", nullptr},
        {"unset", MOX_OK, "", nullptr},
        {"set a 1; set b 2; unset a b; catch {set b}", MOX_OK, "1", nullptr},
        {"set a 1; unset a nosuch", MOX_ERROR, "can't unset \"nosuch\": no such variable", nullptr},
        {"set -nocomplain 5; unset -- -nocomplain; catch {set -nocomplain}", MOX_OK, "1", nullptr},
        {"set -- 5; unset -nocomplain -- --; catch {set --}", MOX_OK, "1", nullptr},
        {"set -x 1; unset -x; catch {set -x}", MOX_OK, "1", nullptr},
        {"set a(1) 1; set a(2) 2; unset a; catch {set a(1)}", MOX_OK, "1", nullptr},
        {"set i 5; incr i", MOX_OK, "6", nullptr},
        {"set i 5; incr i 10; incr i -20", MOX_OK, "-5", nullptr},
        {"incr fresh", MOX_OK, "1", nullptr},
        {"incr fresh(1) 3", MOX_OK, "3", nullptr},
        {"set i 9223372036854775807; incr i", MOX_OK, "9223372036854775808", nullptr},
        {"set s abc; incr s", MOX_ERROR, "expected integer but got \"abc\"", nullptr},
        {"set s 1; incr s 1.5", MOX_ERROR, "expected integer but got \"1.5\"", nullptr},
        {"set s abc; catch {incr s}; set s", MOX_OK, "abc", nullptr},
        {"incr", MOX_ERROR, "wrong # args: should be \"incr varName ?increment?\"", "MOX WRONGARGS"},
        {"set a 1; incr a(1)", MOX_ERROR, "can't read \"a(1)\": variable isn't array", nullptr},
        {"append x a b c", MOX_OK, "abc", nullptr},
        {"append x a; append x b; set x", MOX_OK, "ab", nullptr},
        {"set y q; append y", MOX_OK, "q", nullptr},
        {"append nosuch", MOX_ERROR, "can't read \"nosuch\": no such variable", nullptr},
        {"set b(1) 1; append b x", MOX_ERROR, "can't set \"b\": variable is array", "MOX WRITE VARNAME"},
        {"set x a; set y $x; append x b; set r \"$x $y\"", MOX_OK, "ab a", nullptr},
        {"lappend l a b", MOX_OK, "a b", nullptr},
        {"lappend l a; lappend l {c d}", MOX_OK, "a {c d}", nullptr},
        {"lappend m; set m", MOX_OK, "", nullptr},
        {"set m {a b}; lappend m", MOX_OK, "a b", nullptr},
        {"set br \"\\{\"; catch {lappend br a}; set br", MOX_OK, "{", nullptr},
        {"set br \"\\{\"; lappend br", MOX_ERROR, "unmatched open brace in list", nullptr},
        {"set x {a b}; set y $x; lappend x c; set r \"$x|$y\"", MOX_OK, "a b c|a b", nullptr},
        {"lappend", MOX_ERROR, "wrong # args: should be \"lappend varName ?value ...?\"", "MOX WRONGARGS"},
        {"catch {error boom}; set ::errorCode", MOX_OK, "NONE", nullptr},
        {"catch {error boom}; set ::errorInfo", MOX_OK, "boom\n    while executing\n\"error boom\"", nullptr},
    };
    // Some rows pin down what a failure leaves behind: a rejected incr or lappend keeps the old
    // value. Others check that shared values are copied before a change: after "set x a; set y $x;
    // append x b" the result is "ab a", not "ab ab". Incrementing 9223372036854775807, the largest
    // 64-bit integer, must widen to 9223372036854775808 instead of wrapping.
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

// ---- links -----------------------------------------------------------------------------

TEST_F(MoxVar, LinkTable)
{
    // Level 0 links within the current frame, and an omitted level means 1, the caller; at global
    // level there is no caller, hence the bad level "1". Relinking moves a name to another target:
    // after "upvar 0 x y; upvar 0 w y; set y 2" the value lands in w and x stays unset, giving "1
    // 2".
    const ScriptCase cases[] = {
        {"upvar 0 a a", MOX_ERROR, "can't upvar from variable to itself", "MOX UPVAR SELF"},
        {"set s1 1; upvar 0 t s1", MOX_ERROR, "variable \"s1\" already exists", "MOX UPVAR EXISTS"},
        {"upvar 0 x y; set y 5; set x", MOX_OK, "5", nullptr},
        {"upvar 0 x y; upvar 0 y z; set z 7; set x", MOX_OK, "7", nullptr},
        {"upvar 0 x y; upvar 0 y x", MOX_ERROR, "can't upvar from variable to itself", "MOX UPVAR SELF"},
        {"upvar 0 x y; upvar 0 w y; set y 2; set r \"[catch {set x}] $w\"", MOX_OK, "1 2", nullptr},
        {"set a(1) v; upvar 0 a(1) e; set e", MOX_OK, "v", nullptr},
        {"upvar 0 x q(1)", MOX_ERROR, "bad variable name \"q(1)\": upvar won't create a scalar variable that looks"
            " like an array element", "MOX UPVAR LOCAL_ELEMENT"},
        {"upvar foo x y", MOX_ERROR, "bad level \"foo\"", "MOX VALUE LEVEL"},
        {"upvar 5 x y", MOX_ERROR, "bad level \"5\"", "MOX VALUE STACKLEVEL"},
        {"upvar x y", MOX_ERROR, "bad level \"1\"", "MOX VALUE STACKLEVEL"},
        {"upvar x", MOX_ERROR, "wrong # args: should be \"upvar ?level? otherVar localVar ?otherVar localVar ...?\"",
            "MOX WRONGARGS"},
        {"set g 1; inproc {upvar 1 g lg; set lg 5}; set g", MOX_OK, "5", nullptr},
        {"set g 1; inproc {upvar g lg; incr lg}", MOX_OK, "2", nullptr},
        {"set g 1; inproc {upvar #0 g lg; append lg x}", MOX_OK, "1x", nullptr},
        {"inproc {global gg; set gg 3}; set gg", MOX_OK, "3", nullptr},
        {"inproc {global ::a::b}", MOX_ERROR, "can't access \"::a::b\": parent namespace doesn't exist",
            "MOX LOOKUP VARNAME ::a::b"},
        {"global x; set r ok", MOX_OK, "ok", nullptr},
        {"inproc {set loc 1; upvar 0 loc ::nsx}", MOX_ERROR, "bad variable name \"::nsx\": upvar won't create"
            " namespace variable that refers to procedure variable", "MOX UPVAR INVERTED"},
        {"inproc {set l 1; inproc {upvar 1 l m; set m 2}; set l}", MOX_OK, "2", nullptr},
        {"inproc {set l 1; upvar 0 l m; unset l; set m 3; set l}", MOX_OK, "3", nullptr},
        {"inproc {set x 1; global x}", MOX_ERROR, "variable \"x\" already exists", "MOX UPVAR EXISTS"},
        {"variable vv 5; set vv", MOX_OK, "5", nullptr},
        {"inproc {variable nv; set nv 4}; set nv", MOX_OK, "4", nullptr},
        {"inproc {variable nv}; infovars nv", MOX_OK, "nv", nullptr},
        {"inproc {variable nv}; catch {set nv}", MOX_OK, "1", nullptr},
        {"variable a(1) 2", MOX_ERROR, "can't define \"a(1)\": name refers to an element in an array",
            "MOX UPVAR LOCAL_ELEMENT"},
        {"variable a 1 b 2; set r \"$a $b\"", MOX_OK, "1 2", nullptr},
        {"variable; set r ok", MOX_OK, "ok", nullptr},
        {"set a(2) 1; upvar 0 a(2) b; variable b", MOX_ERROR,
            "can't define \"b\": name refers to an element in an array", "MOX UPVAR LOCAL_ELEMENT"},
        {"set ga(1) x; upvar 0 ga(1) e; unset ga; variable e", MOX_ERROR,
            "can't define \"e\": upvar refers to element in deleted array", "MOX LOOKUP VARNAME e"},
        {"set ga(1) x; upvar 0 ga(1) e; unset ga; upvar 0 e f; catch {set f}", MOX_OK, "1", nullptr},
        {"set ga(1) x; inproc {upvar 1 ga(1) e; unset ::ga; catch {set e 5} m; set m}", MOX_OK,
            "can't set \"e\": upvar refers to element in deleted array", nullptr},
        {"set ga(1) x; inproc {upvar 1 ga(1) e; unset ::ga; catch {set e} m; set m}", MOX_OK,
            "can't read \"e\": no such variable", nullptr},
        {"set ga(1) x; upvar 0 ga(1) e; unset ga; set ga(1) new; catch {set e} m; set r \"$m|$ga(1)\"", MOX_OK,
            "can't read \"e\": no such variable|new", nullptr},
        {"withlocals {a b} {set a 1; set b 2}", MOX_OK, "2|1 2", nullptr},
        {"withlocals {a b} {set a 1; unset a; set b [catch {set a}]}", MOX_OK, "1|- 1", nullptr},
        {"set g 9; withlocals {a} {upvar 1 g a; incr a}; set g", MOX_OK, "10", nullptr},
        {"withlocals {a b} {set a 1; set c 3; infolocals}", MOX_OK, "a c|1 -", nullptr},
        {"withlocals {a} {set a(x) 1; set a(y) 2; array size a}", MOX_OK, "2|-", nullptr},
        {"withlocals {m} {set l 5; upvar 0 l m; set m}", MOX_OK, "5|5", nullptr},
        {"withlocals {m} {set l 5; upvar 0 l m; unset l; set r [catch {set m}]}", MOX_OK, "1|-", nullptr},
    };
    // Unsetting an array leaves an element reached by a link as a dead record. When ga(1) is
    // created again it is a different variable, so reading e still fails while $ga(1) gives "new".
    // In the withlocals rows, "a c|1 -" shows infolocals listing the set slot a and the runtime
    // variable c but not the unset slot b.
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

// A variable stays alive exactly as long as a link, a declaration or its
// table holds it.
TEST_F(MoxVar, LinkReferenceCounts)
{
    ASSERT_EQ(Eval("set x 1").code, MOX_OK);
    // The one reference is the global table's own.
    EXPECT_EQ(RefCountOf("x"), 1);
    // Two links join the table's reference: 1 + 2 = 3.
    ASSERT_EQ(Eval("upvar 0 x y; upvar 0 x z").code, MOX_OK);
    EXPECT_EQ(RefCountOf("x"), 3);
    // The unset removes the value but not the record, because y and z still point at it. Setting y
    // afterwards therefore defines x again, and z sees it.
    ASSERT_EQ(Eval("unset x").code, MOX_OK);
    EXPECT_EQ(RefCountOf("x"), 3) << "an undefined variable reached by links stays";
    ASSERT_EQ(Eval("set y 2").code, MOX_OK);
    EXPECT_EQ(Eval("set z").result, "2");
    // Pointing y at another variable gives back one of the three references, leaving the table and
    // z.
    ASSERT_EQ(Eval("upvar 0 other y").code, MOX_OK);
    EXPECT_EQ(RefCountOf("x"), 2) << "relinking y lets go of x";
    // Inside the frame the count rises to 3 while w is linked; popping the frame returns it to 2,
    // and the value written through w remains in x.
    ASSERT_EQ(Eval("inproc {upvar 1 x w; set w 3}").code, MOX_OK);
    EXPECT_EQ(RefCountOf("x"), 2) << "the popped frame's link let go";
    EXPECT_EQ(Var("x"), "3");
    // The unset follows z to x and clears x, while z itself stays a link. That is why the count
    // does not move.
    ASSERT_EQ(Eval("unset z").code, MOX_OK);
    EXPECT_EQ(RefCountOf("x"), 2) << "unsetting through a link unsets the target";
    // Relinking z drops the last link to x. As x is also undefined, its table entry is removed and
    // the lookup finds nothing.
    ASSERT_EQ(Eval("upvar 0 other z").code, MOX_OK);
    EXPECT_EQ(RefCountOf("x"), -1) << "nothing refers to the undefined x any more";
    // The variable has no value yet, but the declaration adds its own reference to the table's, so
    // 1 + 1 = 2 and the undefined entry survives.
    ASSERT_EQ(Eval("variable d").code, MOX_OK);
    EXPECT_EQ(RefCountOf("d"), 2) << "the declaration holds it";
}

// A link into a namespace's table that is deleted keeps a dead record: writes
// through it fail, reads find nothing, and it goes with the last link.
TEST_F(MoxVar, LinkIntoDeletedNamespaceTable)
{
    // The namespace is created natively, and its pointer is kept because the variable table is
    // torn down directly further on.
    Namespace *nsPtr = MoxEnsureNamespace(interp, "::tns");
    ASSERT_NE(nsPtr, nullptr);
    ASSERT_EQ(Eval("set ::tns::v 1; upvar 0 ::tns::v lv").code, MOX_OK);
    // One reference belongs to the namespace's table and one to the link lv, which is what keeps
    // the record in memory after the table goes.
    EXPECT_EQ(RefCountOf("::tns::v"), 2);
    ::Var *arrayPtr;
    ::Var *varPtr = MoxLookupVar(interp, "::tns::v", nullptr, 0, nullptr, 0, 0, &arrayPtr);
    Mox_Obj *nameObj = Mox_NewObj();
    // The name object starts unreferenced, so it is held while the core appends to it and the text
    // is compared.
    Mox_IncrRefCount(nameObj);
    Mox_GetVariableFullName(interp, reinterpret_cast<Mox_Var>(varPtr), nameObj);
    EXPECT_STREQ(Mox_GetString(nameObj), "::tns::v");
    Mox_DecrRefCount(nameObj);

    // Deleting the variables destroys the table as well, so it has to be initialised again before
    // the namespace can be used. The later "set ::tns::v 3" needs a working table. After this
    // point varPtr refers to the dead record.
    MoxDeleteNamespaceVars(nsPtr);
    MoxInitVarHashTable(&nsPtr->variables, nsPtr, interp);
    EvalOutcome outcome = Eval("set lv 2");
    EXPECT_EQ(outcome.result, "can't set \"lv\": upvar refers to variable in deleted namespace");
    EXPECT_EQ(outcome.errorCode, "MOX WRITE VARNAME");
    EXPECT_EQ(Eval("set lv").result, "can't read \"lv\": no such variable");
    EXPECT_EQ(Eval("set lv(1) x").result, "can't set \"lv(1)\": upvar refers to variable in deleted namespace");
    // A trace cannot be attached through the link either, since that would bring the dead record
    // back to use.
    EXPECT_EQ(Mox_TraceVar2(interp, "lv", nullptr, MOX_TRACE_READS, CountTrace, nullptr), MOX_ERROR);
    // The name now resolves in the fresh table and gets a separate record, so defining it does not
    // revive lv, as the next read shows.
    EXPECT_EQ(Eval("set ::tns::v 3; set ::tns::v").result, "3") << "a new variable, not the dead one";
    EXPECT_EQ(Eval("catch {set lv}").result, "1");
    ASSERT_EQ(Eval("upvar 0 other lv").code, MOX_OK) << "the dead record goes with its last link";
}

// Deleting the interpreter tears child namespaces down before the global
// one: links from globals find dead records and free them last.
TEST_F(MoxVar, LinksIntoChildNamespacesSurviveInterpreterDeletion)
{
    ASSERT_NE(MoxEnsureNamespace(interp, "::tn2"), nullptr);
    // One link goes to a scalar and one to an array element, since the two kinds of target live in
    // different tables: the namespace's and the array's own.
    ASSERT_EQ(Eval("set ::tn2::v 1; set ::tn2::a(1) 2; upvar 0 ::tn2::v g; upvar 0 ::tn2::a(1) e").code, MOX_OK);
    EXPECT_EQ(Eval("set e").result, "2");
    EXPECT_EQ(RefCountOf("::tn2::v"), 2);
    // Deletion happens inside the test while g and e still link into the child namespace, so the
    // order of teardown is exercised. Success means that no record is used after being freed or
    // freed twice.
    Mox_DeleteInterp(interp);
    // The pointer is cleared so that nothing run after the test body uses the deleted interpreter.
    interp = nullptr;
}

// ---- arrays ----------------------------------------------------------------------------

TEST_F(MoxVar, ArrayTable)
{
    // Search identifiers have the form s-number-array, numbered from 1 for each array. Three
    // failures are told apart: a malformed identifier, one that names another array, and a
    // well-formed one with no running search. Creating or unsetting an element ends the searches
    // in progress, so s-1-arr is no longer found afterwards. Setting a scalar from an empty list
    // fails on the variable itself, while a non-empty list fails on writing its first element,
    // hence the two messages.
    const ScriptCase cases[] = {
        {"array set arr {a 1 b 2}; array size arr", MOX_OK, "2", nullptr},
        {"array set arr {a 1 b 2}; array get arr a", MOX_OK, "a 1", nullptr},
        {"array set arr {a 1 b 2}; array get arr z*", MOX_OK, "", nullptr},
        {"array set arr {a 1}; array get arr", MOX_OK, "a 1", nullptr},
        {"array set arr {a 1}; array get arr *", MOX_OK, "a 1", nullptr},
        {"array get nosuch", MOX_OK, "", nullptr},
        {"array set odd {a}", MOX_ERROR, "list must have an even number of elements", "MOX ARGUMENT FORMAT"},
        {"set sc 1; array set sc {}", MOX_ERROR, "can't array set \"sc\": variable isn't array", "MOX WRITE ARRAY"},
        {"set sc 1; array set sc {a 1}", MOX_ERROR, "can't set \"sc(a)\": variable isn't array",
            "MOX LOOKUP VARNAME sc"},
        {"set arr(1) 1; array set arr(1) {a b}", MOX_ERROR, "can't set \"arr(1)\": variable isn't array",
            "MOX LOOKUP VARNAME arr(1)"},
        {"array set e {}; set r \"[array exists e] [array size e]\"", MOX_OK, "1 0", nullptr},
        {"array set e {}; array set e {}; array exists e", MOX_OK, "1", nullptr},
        {"set r \"[array exists nosuch] [array size nosuch]\"", MOX_OK, "0 0", nullptr},
        {"set sc 1; array exists sc", MOX_OK, "0", nullptr},
        {"array set arr {a 1 b 2}; array names arr a", MOX_OK, "a", nullptr},
        {"array set arr {a 1 b 2}; array names arr -exact b", MOX_OK, "b", nullptr},
        {"array set arr {a* 1 ab 2}; array names arr -exact a*", MOX_OK, "a*", nullptr},
        {"array set arr {ab 1 cd 2}; array names arr -glob a*", MOX_OK, "ab", nullptr},
        {"array set arr {a 1}; array names arr -bogus x", MOX_ERROR,
            "bad option \"-bogus\": must be -exact, -glob, or -regexp", nullptr},
        {"array names nosuch", MOX_OK, "", nullptr},
        {"array set arr {a 1}; array startsearch arr", MOX_OK, "s-1-arr", nullptr},
        {"array set arr {a 1}; array startsearch arr; array startsearch arr", MOX_OK, "s-2-arr", nullptr},
        {"array set arr {a 1}; array startsearch arr; set arr(new) 1; array nextelement arr s-1-arr", MOX_ERROR,
            "couldn't find search \"s-1-arr\"", "MOX LOOKUP ARRAYSEARCH s-1-arr"},
        {"array set arr {a 1}; array startsearch arr; unset arr(a); array anymore arr s-1-arr", MOX_ERROR,
            "couldn't find search \"s-1-arr\"", "MOX LOOKUP ARRAYSEARCH s-1-arr"},
        {"array set arr {a 1}; array anymore arr bogus", MOX_ERROR, "illegal search identifier \"bogus\"",
            "MOX LOOKUP ARRAYSEARCH bogus"},
        {"array set arr {a 1}; array anymore arr s-x-arr", MOX_ERROR, "illegal search identifier \"s-x-arr\"",
            "MOX LOOKUP ARRAYSEARCH s-x-arr"},
        {"array set arr {a 1}; array anymore arr s-1-other", MOX_ERROR,
            "search identifier \"s-1-other\" isn't for variable \"arr\"", "MOX LOOKUP ARRAYSEARCH s-1-other"},
        {"array set arr {a 1}; array anymore arr s-9-arr", MOX_ERROR, "couldn't find search \"s-9-arr\"",
            "MOX LOOKUP ARRAYSEARCH s-9-arr"},
        {"set sc 1; array startsearch sc", MOX_ERROR, "\"sc\" isn't an array", "MOX LOOKUP ARRAY sc"},
        {"array set one {k v}; set s [array startsearch one];"
            " set r \"[array anymore one $s] [array nextelement one $s] [array anymore one $s]"
            "|[array nextelement one $s]|[array donesearch one $s]\"", MOX_OK, "1 k 0||", nullptr},
        {"array set one {k v}; set s [array startsearch one]; array donesearch one $s; array anymore one $s",
            MOX_ERROR, "couldn't find search \"s-1-one\"", "MOX LOOKUP ARRAYSEARCH s-1-one"},
        {"array set t {a 1 b 2}; set s1 [array startsearch t]; set s2 [array startsearch t];"
            " array donesearch t $s1; array nextelement t $s2; array nextelement t $s2;"
            " array nextelement t $s2", MOX_OK, "", nullptr},
        {"set sc 1; array statistics sc", MOX_ERROR, "\"sc\" isn't an array", "MOX LOOKUP ARRAY sc"},
        {"array set arr {a 1 b 2 c 3}; array unset arr a; array size arr", MOX_OK, "2", nullptr},
        {"array set arr {a1 1 a2 2 b 3}; array unset arr a*; array names arr", MOX_OK, "b", nullptr},
        {"array set arr {a 1}; array unset arr; array exists arr", MOX_OK, "0", nullptr},
        {"array unset nosuch; array unset nosuch x", MOX_OK, "", nullptr},
        {"array size", MOX_ERROR, "wrong # args: should be \"array size arrayName\"", "MOX WRONGARGS"},
        {"array anymore a", MOX_ERROR, "wrong # args: should be \"array anymore arrayName searchId\"",
            "MOX WRONGARGS"},
        {"array", MOX_ERROR, "wrong # args: should be \"array subcommand ?arg ...?\"", "MOX WRONGARGS"},
    };
    // In the search over {k v}, "1 k 0||" reads as: more to come, element k, nothing more, then an
    // empty name for the step past the end and an empty result from donesearch. The row with two
    // searches shows that ending one leaves the other able to run on.
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(MoxVar, ArrayNamesByRegularExpression)
{
    // The array made here is reused by the two evaluations that follow, so this line has to stay
    // first.
    EXPECT_EQ(Eval("array set arr {ab 1 cd 2}; array names arr -regexp b").result, "ab");
    EXPECT_EQ(Eval("array names arr -regexp {^c}").result, "cd");
    // An unclosed parenthesis is not a valid expression, and the command must report that instead
    // of returning an empty match.
    EXPECT_EQ(Eval("array names arr -regexp {(}").code, MOX_ERROR);
}

TEST_F(MoxVar, ArrayStatisticsDescribeTheElementTable)
{
    EvalOutcome outcome = Eval("array set arr {a 1 b 2 c 3}; array statistics arr");
    ASSERT_EQ(outcome.code, MOX_OK);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the text depends on how the elements fall into buckets and is not compared.
    EXPECT_EQ(outcome.result.rfind("3 entries in table, ", 0), 0u) << outcome.result;
}

TEST_F(MoxVar, ArraySearchVisitsEveryElementOnce)
{
    ASSERT_EQ(Eval("array set big {}; set i 0").code, MOX_OK);
    // The elements are created before the search starts, because adding one later would end it.
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(Eval("set big(" + std::to_string(i) + ") " + std::to_string(i)).code, MOX_OK);
    }
    std::string id = Eval("array startsearch big").result;
    int seen = 0;
    unsigned long long mask = 0;
    // An error also ends the loop, since its message differs from "1"; the count check below then
    // fails.
    while (Eval("array anymore big " + id).result == "1") {
        int element = std::stoi(Eval("array nextelement big " + id).result);
        // Each element name is a number from 0 to 49 and sets its own bit, so element 3 adds 8.
        // The mask has at least 64 bits, which leaves room for all 50.
        mask |= 1ull << element;
        seen++;
    }
    // The two checks work together: 50 steps alone could hide a repeated element, and the full
    // mask alone could hide extra steps. The expected mask has bits 0 to 49 set.
    EXPECT_EQ(seen, 50);
    EXPECT_EQ(mask, (1ull << 50) - 1);
}

// ---- traces --------------------------------------------------------------------------------

TEST_F(MoxVar, FailingWriteTraceFailsTheWrite)
{
    // Tracing a variable that does not exist yet is allowed; it creates an undefined one that
    // carries the trace.
    ASSERT_EQ(Mox_TraceVar2(interp, "wt", nullptr, MOX_TRACE_WRITES, FailTrace, nullptr), MOX_OK);
    // Write traces run after the new value is stored, so a failing one reports an error but does
    // not roll the value back.
    EvalOutcome outcome = Eval("set wt hello");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "can't set \"wt\": nope");
    EXPECT_EQ(outcome.errorCode, "MOX WRITE VARNAME");
    EXPECT_NE(outcome.errorInfo.find("nope\n    (write trace on \"wt\")"), std::string::npos) << outcome.errorInfo;
    // The variable keeps the value it was given: it must not have been freed.
    Mox_UntraceVar2(interp, "wt", nullptr, MOX_TRACE_WRITES, FailTrace, nullptr);
    EXPECT_EQ(Var("wt"), "hello");
}

TEST_F(MoxVar, FailedWriteReleasesOnlyAnUnheldValue)
{
    ASSERT_EQ(Mox_TraceVar2(interp, "wt", nullptr, MOX_TRACE_WRITES | MOX_TRACE_RESULT_OBJECT, ObjectResultTrace,
            nullptr), MOX_OK);
    // The object starts with no references, so the count of 1 found after the failed call can come
    // only from the variable.
    Mox_Obj *valueObj = Mox_NewStringObj("kept", -1);
    EXPECT_EQ(Mox_SetVar2Ex(interp, "wt", nullptr, valueObj, MOX_LEAVE_ERR_MSG), nullptr);
    EXPECT_STREQ(Mox_GetStringResult(interp), "can't set \"wt\": object says no");
    EXPECT_EQ(valueObj->refCount, 1) << "held by the variable alone";
    // The flags, MOX_TRACE_RESULT_OBJECT included, repeat those of the registration so that the
    // trace is matched and removed before the value is read.
    Mox_UntraceVar2(interp, "wt", nullptr, MOX_TRACE_WRITES | MOX_TRACE_RESULT_OBJECT, ObjectResultTrace, nullptr);
    EXPECT_EQ(Var("wt"), "kept");
    // A write refused before the value is stored frees an unheld value (no leak).
    ASSERT_EQ(Eval("set arr(1) 1").code, MOX_OK);
    EXPECT_EQ(Mox_SetVar2Ex(interp, "arr", nullptr, Mox_NewStringObj("lost", -1), 0), nullptr);
}

TEST_F(MoxVar, ReadTraceReadingItsVariableDoesNotRecurse)
{
    ASSERT_EQ(Eval("set rv 1").code, MOX_OK);
    // While a variable's trace is running, reads of that variable from inside the callback do not
    // fire it again, so one script read gives one call.
    ASSERT_EQ(Mox_TraceVar2(interp, "rv", nullptr, MOX_TRACE_READS, RereadTrace, nullptr), MOX_OK);
    EXPECT_EQ(Eval("set rv").result, "1");
    EXPECT_EQ(traceCalls, 1);
}

TEST_F(MoxVar, TraceThatUnsetsItsOwnVariable)
{
    ASSERT_EQ(Eval("set rv 1").code, MOX_OK);
    // Registering for both reads and unsets lets the unset made by the read callback be counted
    // too: call 1 is the read, call 2 the unset.
    ASSERT_EQ(Mox_TraceVar2(interp, "rv", nullptr, MOX_TRACE_READS | MOX_TRACE_UNSETS, UnsetSelfTrace, nullptr),
            MOX_OK);
    EvalOutcome outcome = Eval("set rv");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    // The value is gone by the time the read callback returns, so the core has to look at the
    // variable again after running traces instead of using what it found before.
    EXPECT_EQ(outcome.result, "can't read \"rv\": no such variable");
    EXPECT_EQ(traceCalls, 2) << "the read, then the unset it caused";
    // Unsetting the variable discards its traces, so the walk finds none and setting rv again
    // leaves the count at 2.
    EXPECT_EQ(Mox_VarTraceInfo2(interp, "rv", nullptr, 0, UnsetSelfTrace, nullptr), nullptr);
    EXPECT_EQ(Eval("set rv 2").result, "2") << "the variable is usable again, untraced";
    EXPECT_EQ(traceCalls, 2);
}

TEST_F(MoxVar, UnsetTracesSeeDestroyedAndErrorsAreIgnored)
{
    ASSERT_EQ(Eval("set u 1").code, MOX_OK);
    // FailTrace returns an error text on purpose: by the time unset traces run the variable is
    // already going away, so the message is dropped and the unset succeeds.
    ASSERT_EQ(Mox_TraceVar2(interp, "u", nullptr, MOX_TRACE_UNSETS, FailTrace, nullptr), MOX_OK);
    EXPECT_EQ(Eval("unset u").code, MOX_OK);
    EXPECT_EQ(traceCalls, 1);
    // MOX_TRACE_DESTROYED tells the callback that its trace is being removed along with the
    // variable, so it need not untrace itself.
    EXPECT_TRUE(lastTraceFlags & MOX_TRACE_DESTROYED);
    EXPECT_TRUE(lastTraceFlags & MOX_TRACE_UNSETS);
}

TEST_F(MoxVar, ArrayTracesFireForElementsAndArrayOperations)
{
    ASSERT_EQ(Eval("set a(1) x").code, MOX_OK);
    // The trace sits on the array as a whole, yet reading one element fires it with
    // MOX_TRACE_READS. Array subcommands fire it with MOX_TRACE_ARRAY instead.
    ASSERT_EQ(Mox_TraceVar2(interp, "a", nullptr, MOX_TRACE_READS | MOX_TRACE_ARRAY, CountTrace, nullptr), MOX_OK);
    EXPECT_EQ(Eval("set a(1)").result, "x");
    EXPECT_EQ(traceCalls, 1);
    EXPECT_TRUE(lastTraceFlags & MOX_TRACE_READS);
    EXPECT_EQ(Eval("array names a").result, "1");
    EXPECT_EQ(traceCalls, 2);
    EXPECT_TRUE(lastTraceFlags & MOX_TRACE_ARRAY);
    // The failing trace is added next to the counting one; an error from an array trace stops the
    // array command before it gives a size.
    ASSERT_EQ(Mox_TraceVar2(interp, "a", nullptr, MOX_TRACE_ARRAY, FailTrace, nullptr), MOX_OK);
    EvalOutcome outcome = Eval("array size a");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "can't trace array \"a\": nope");
}

TEST_F(MoxVar, CallbacksSeeElementNamesSplit)
{
    ASSERT_EQ(Eval("set arr(k) 1").code, MOX_OK);
    // This trace is on the one element, unlike the whole-array trace in the test before, and the
    // callback still receives the array and element names as separate parts.
    ASSERT_EQ(Mox_TraceVar2(interp, "arr", "k", MOX_TRACE_READS, NameTrace, nullptr), MOX_OK);
    ASSERT_EQ(Eval("set arr(k)").code, MOX_OK);
    EXPECT_EQ(seenNames, "arr|k");
    ASSERT_EQ(Mox_TraceVar2(interp, "sc", nullptr, MOX_TRACE_WRITES, NameTrace, nullptr), MOX_OK);
    ASSERT_EQ(Eval("set sc 1").code, MOX_OK);
    EXPECT_EQ(seenNames, "sc|<null>");
}

TEST_F(MoxVar, TraceInfoWalksTracesNewestFirst)
{
    // These are never read or written; only their addresses matter, as distinct client data that
    // tells the two traces apart.
    int first, second;
    ASSERT_EQ(Mox_TraceVar2(interp, "v", nullptr, MOX_TRACE_READS, CountTrace, &first), MOX_OK);
    ASSERT_EQ(Mox_TraceVar2(interp, "v", nullptr, MOX_TRACE_READS, CountTrace, &second), MOX_OK);
    // A null last argument starts at the newest trace. Passing the client data just returned
    // continues with the next older one, until null marks the end: second, first, null.
    EXPECT_EQ(Mox_VarTraceInfo2(interp, "v", nullptr, 0, CountTrace, nullptr), &second);
    EXPECT_EQ(Mox_VarTraceInfo2(interp, "v", nullptr, 0, CountTrace, &second), &first);
    EXPECT_EQ(Mox_VarTraceInfo2(interp, "v", nullptr, 0, CountTrace, &first), nullptr);
    // Removing the newer trace must relink the list so that the walk reaches the older one
    // directly.
    Mox_UntraceVar2(interp, "v", nullptr, MOX_TRACE_READS, CountTrace, &second);
    EXPECT_EQ(Mox_VarTraceInfo2(interp, "v", nullptr, 0, CountTrace, nullptr), &first);
    Mox_UntraceVar2(interp, "v", nullptr, MOX_TRACE_READS, CountTrace, &first);
    ::Var *arrayPtr;
    // The variable was never given a value, so its traces were the one thing keeping it; with the
    // second one removed the entry goes too.
    EXPECT_EQ(MoxLookupVar(interp, "v", nullptr, 0, nullptr, 0, 0, &arrayPtr), nullptr)
            << "an untraced undefined variable is disposed of";
}

TEST_F(MoxVar, ReadTraceThatUnsetsTheWholeArray)
{
    ASSERT_EQ(Eval("set a(1) x; set a(2) y").code, MOX_OK);
    // The trace is registered for reads alone, so the unset it performs does not call it back and
    // the count stays at 1.
    ASSERT_EQ(Mox_TraceVar2(interp, "a", nullptr, MOX_TRACE_READS, UnsetArrayTrace, nullptr), MOX_OK);
    // The callback deletes the array that contains the element being read. The core has to keep
    // both records alive until the read finishes and then report the missing variable.
    EvalOutcome outcome = Eval("set a(1)");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "can't read \"a(1)\": no such variable");
    EXPECT_EQ(traceCalls, 1);
    EXPECT_EQ(Eval("array exists a").result, "0");
    EXPECT_EQ(Eval("set a(3) z").result, "z") << "untraced now";
    EXPECT_EQ(traceCalls, 1);
}

TEST_F(MoxVar, WriteTraceThatUnsetsItsElement)
{
    ASSERT_EQ(Eval("set b(1) x").code, MOX_OK);
    // Registered for writes alone, so the callback's own unset does not fire it a second time.
    ASSERT_EQ(Mox_TraceVar2(interp, "b", "1", MOX_TRACE_WRITES, UnsetSelfTrace, nullptr), MOX_OK);
    EvalOutcome outcome = Eval("set b(1) y");
    // The write itself succeeded, but the element is gone when the result is formed, so the
    // command returns an empty string instead of an error. The array remains, with no elements.
    EXPECT_EQ(outcome.code, MOX_OK);
    EXPECT_EQ(outcome.result, "");
    EXPECT_EQ(Eval("array names b").result, "");
    EXPECT_EQ(Eval("array size b").result, "0");
}

TEST_F(MoxVar, TraceRemovedByAnEarlierCallbackDoesNotRun)
{
    // Its address ties the two traces together: it is the client data of the CountTrace and,
    // handed to UntraceOtherTrace, names the trace to remove.
    int other;
    ASSERT_EQ(Mox_TraceVar2(interp, "v", nullptr, MOX_TRACE_READS, CountTrace, &other), MOX_OK);
    // Traces run newest first, so the one registered last gets to remove the older one before its
    // turn. Swapping the two registrations would let CountTrace run.
    ASSERT_EQ(Mox_TraceVar2(interp, "v", nullptr, MOX_TRACE_READS, UntraceOtherTrace, &other), MOX_OK);
    ASSERT_EQ(Eval("set v 1").code, MOX_OK);
    EXPECT_EQ(Eval("set v").result, "1");
    EXPECT_EQ(traceCalls, 1) << "only the newest trace ran";
    EXPECT_EQ(Mox_VarTraceInfo2(interp, "v", nullptr, 0, CountTrace, nullptr), nullptr);
}

TEST_F(MoxVar, TracesOnElementsOfADeletedArrayRun)
{
    ASSERT_EQ(Eval("set arr(a) 1; set arr(b) 2").code, MOX_OK);
    // Only element "a" carries a trace. Unsetting the whole array must visit its elements and fire
    // this one once, leaving the count at 1.
    ASSERT_EQ(Mox_TraceVar2(interp, "arr", "a", MOX_TRACE_UNSETS, CountTrace, nullptr), MOX_OK);
    ASSERT_EQ(Eval("unset arr").code, MOX_OK);
    EXPECT_EQ(traceCalls, 1);
}

// ---- info --------------------------------------------------------------------------------

TEST_F(MoxVar, InfoTable)
{
    // Infovars keeps the qualifier of a qualified pattern, so ::zq1 comes back as "::zq1", while
    // infoglobals strips it. A link is listed even when its target is undefined, as zq2 is, but
    // the undefined zq1 is not. Links made by global do not count as locals, though infovars shows
    // them inside a procedure. At global level there are no locals and the list is empty.
    const ScriptCase cases[] = {
        {"set zq1 1; set zq2 2; infovars zq1", MOX_OK, "zq1", nullptr},
        {"set zq1 1; infoglobals zq1", MOX_OK, "zq1", nullptr},
        {"set zq1 1; infoglobals ::zq1", MOX_OK, "zq1", nullptr},
        {"set zq1 1; infovars ::zq1", MOX_OK, "::zq1", nullptr},
        {"set zq1 1; infovars zq*", MOX_OK, "zq1", nullptr},
        {"upvar 0 zq1 zq2; infovars zq*", MOX_OK, "zq2", nullptr},
        {"set zq1 1; inproc {set loc 2; global zq1; infolocals}", MOX_OK, "loc", nullptr},
        {"set zq1 1; inproc {set loc 2; global zq1; infovars zq*}", MOX_OK, "zq1", nullptr},
        {"infolocals", MOX_OK, "", nullptr},
        {"infovars a b", MOX_ERROR, "wrong # args: should be \"infovars ?pattern?\"", "MOX WRONGARGS"},
    };
    RunTable(cases, sizeof cases / sizeof cases[0]);
}

// ---- env ---------------------------------------------------------------------------------

TEST_F(MoxVar, EnvMirrorsTheProcessEnvironment)
{
    // Writing an element of env goes through to the process environment, where getenv sees it at
    // once.
    ASSERT_EQ(Eval("set env(MOXTEST_A) hello").code, MOX_OK);
    ASSERT_NE(getenv("MOXTEST_A"), nullptr);
    EXPECT_STREQ(getenv("MOXTEST_A"), "hello");
    // The pointer itself is kept, because comparing it after an identical write shows whether the
    // entry was replaced; comparing the text could not tell.
    const char *before = getenv("MOXTEST_A");
    ASSERT_EQ(Eval("set env(MOXTEST_A) hello").code, MOX_OK);
    EXPECT_EQ(getenv("MOXTEST_A"), before) << "an unchanged value leaves the entry alone";
    ASSERT_EQ(Eval("unset env(MOXTEST_A)").code, MOX_OK);
    EXPECT_EQ(getenv("MOXTEST_A"), nullptr);

    EvalOutcome outcome = Eval("set env(MOXTEST_NOSUCH)");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "can't read \"env(MOXTEST_NOSUCH)\": no such variable");

    // Now the change comes from the native side and must show up in the script's array.
    Mox_PutEnv("MOXTEST_B=from C");
    EXPECT_EQ(Eval("set env(MOXTEST_B)").result, "from C");
    // Nothing after the equals sign sets an empty value; it does not remove the variable, so the
    // read succeeds and gives an empty string.
    Mox_PutEnv("MOXTEST_B=");
    EXPECT_EQ(Eval("set env(MOXTEST_B)").result, "");
    // An assignment without a name and a null pointer are both ignored, so these calls only have
    // to return without harm.
    Mox_PutEnv("=ignored");
    Mox_PutEnv(nullptr);
    EXPECT_EQ(Eval("unset env(MOXTEST_B); array names env MOXTEST_B").result, "");
}

TEST_F(MoxVar, EnvChangesReachOtherInterpreters)
{
    // The second interpreter has its own env array over the same process environment, so changes
    // have to travel in both directions of creation and removal.
    Mox_Interp *other = Mox_CreateInterp();
    ASSERT_EQ(Mox_EvalEx(other, "set env(MOXTEST_C) shared", -1, 0), MOX_OK);
    // Both ways of listing are checked because the array has to be refreshed before its elements
    // are enumerated, not merely when one is read by name.
    EXPECT_EQ(Eval("array names env MOXTEST_C").result, "MOXTEST_C");
    EXPECT_EQ(Eval("array get env MOXTEST_C").result, "MOXTEST_C shared");
    ASSERT_EQ(Mox_EvalEx(other, "unset env(MOXTEST_C)", -1, 0), MOX_OK);
    EXPECT_EQ(Eval("array size env") .code, MOX_OK);
    EXPECT_EQ(Eval("array names env MOXTEST_C").result, "");
    Mox_DeleteInterp(other);
}

TEST_F(MoxVar, SettingHomeIsSeenByTildeExpansion)
{
    const char *home = getenv("HOME");
    // The value is copied, since setting HOME below may invalidate the pointer getenv returned.
    std::string savedHome = home != nullptr ? home : "";
    // The epoch is a counter that changes with HOME, so code that remembers an expanded home
    // directory can tell that its copy is stale.
    int epoch = MoxHomeEpoch();
    ASSERT_EQ(Eval("set env(HOME) /tmp/moxhome").code, MOX_OK);
    EXPECT_NE(MoxHomeEpoch(), epoch);
    Mox_DString buffer;
    const char *value = MoxGetEnv("HOME", &buffer);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "/tmp/moxhome");
    // The returned value may lie in the buffer, so the buffer is freed only after the comparison.
    Mox_DStringFree(&buffer);
    // HOME belongs to the whole process and would otherwise keep the made-up path for the tests
    // that run after this one.
    MoxSetEnv("HOME", savedHome.c_str());
}

// ---- linked native variables ---------------------------------------------------------------

TEST_F(MoxVar, LinkedNativeVariables)
{
    int flag = 1;
    // The link holds the address of the native variable, not a copy, so reads fetch its current
    // content and accepted writes store into it.
    ASSERT_EQ(Mox_LinkVar(interp, "lflag", reinterpret_cast<char *>(&flag), MOX_LINK_BOOLEAN), MOX_OK);
    EXPECT_EQ(Eval("set lflag").result, "1");
    // Changed from C without notifying the interpreter; the next script read has to pick it up by
    // itself.
    flag = 0;
    EXPECT_EQ(Eval("set lflag").result, "0");
    // Boolean words are converted on the way in, so "yes" stores 1.
    ASSERT_EQ(Eval("set lflag yes").code, MOX_OK);
    EXPECT_EQ(flag, 1);
    // A rejected value must leave both sides as they were: the native variable stays 1 and the
    // script variable is set back to match it.
    EvalOutcome outcome = Eval("set lflag maybe");
    EXPECT_EQ(outcome.code, MOX_ERROR);
    EXPECT_EQ(outcome.result, "can't set \"lflag\": variable must have boolean value");
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(Eval("set lflag").result, "1");
    ASSERT_EQ(Eval("unset lflag; set lflag").result, "1") << "unsetting recreates the link";

    int count = 5;
    // The read-only flag is combined with the type. Script writes are refused and undone, while
    // the native side may still change the value.
    ASSERT_EQ(Mox_LinkVar(interp, "lcount", reinterpret_cast<char *>(&count), MOX_LINK_INT | MOX_LINK_READ_ONLY),
            MOX_OK);
    outcome = Eval("set lcount 7");
    EXPECT_EQ(outcome.result, "can't set \"lcount\": linked variable is read-only");
    EXPECT_EQ(count, 5);
    EXPECT_EQ(Eval("set lcount").result, "5");
    // After unlinking, lcount is an ordinary variable: it accepts 8 and the native count keeps 5.
    Mox_UnlinkVar(interp, "lcount");
    EXPECT_EQ(Eval("set lcount 8").result, "8");
    EXPECT_EQ(count, 5);
}

TEST_F(MoxVar, LinkedNativeNumbersAndStrings)
{
    double ratio = 0.5;
    // 2 to the power 40 is 1099511627776, which does not fit in 32 bits, so a link that cut the
    // value to an int would be noticed.
    int64_t big = int64_t{1} << 40;
    char *text = nullptr;
    ASSERT_EQ(Mox_LinkVar(interp, "lratio", reinterpret_cast<char *>(&ratio), MOX_LINK_DOUBLE), MOX_OK);
    ASSERT_EQ(Mox_LinkVar(interp, "lbig", reinterpret_cast<char *>(&big), MOX_LINK_WIDE_INT), MOX_OK);
    ASSERT_EQ(Mox_LinkVar(interp, "ltext", reinterpret_cast<char *>(&text), MOX_LINK_STRING), MOX_OK);
    EXPECT_EQ(Eval("set lratio").result, "0.5");
    EXPECT_EQ(Eval("set lbig").result, "1099511627776");
    // A null string pointer reads as the word NULL instead of failing.
    EXPECT_EQ(Eval("set ltext").result, "NULL");
    // Writing a string link allocates a copy and stores its address in text, which the test frees
    // at the end.
    EXPECT_EQ(Eval("set lratio 2.25; set lbig 7; set ltext hello").code, MOX_OK);
    EXPECT_EQ(ratio, 2.25);
    EXPECT_EQ(big, 7);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(Eval("set lratio x").result, "can't set \"lratio\": variable must have real value");
    EXPECT_EQ(Eval("set lbig 1.5").result, "can't set \"lbig\": variable must have integer value");
    EXPECT_EQ(ratio, 2.25);
    big = 9;
    // Pushes the native value into the script variable at once, instead of waiting for a read to
    // fetch it.
    Mox_UpdateLinkedVar(interp, "lbig");
    EXPECT_EQ(Var("lbig"), "9");
    // The link is removed before the string is freed, since a read through it would otherwise
    // touch released memory.
    Mox_UnlinkVar(interp, "ltext");
    Mox_Free(text);
}

TEST_F(MoxVar, ErrorInfoMirrorTraceIsTheCoresUntilAScriptTracesIt)
{
    // The state is 1 while the core's own trace is the sole one on errorInfo and becomes 2 when
    // another is added.
    EXPECT_EQ(MoxErrorInfoTraceState(interp), 1);
    ASSERT_EQ(Mox_TraceVar2(interp, "::errorInfo", nullptr, MOX_TRACE_WRITES, CountTrace, nullptr), MOX_OK);
    EXPECT_EQ(MoxErrorInfoTraceState(interp), 2);
    // The added trace is removed first, so that after the unset the mirror trace is again alone
    // and the state can return to 1.
    Mox_UntraceVar2(interp, "::errorInfo", nullptr, MOX_TRACE_WRITES, CountTrace, nullptr);
    ASSERT_EQ(Eval("unset -nocomplain ::errorInfo").code, MOX_OK);
    EXPECT_EQ(MoxErrorInfoTraceState(interp), 1) << "the unset trace put the mirror back";
    // The error text must still reach the variable after it was unset, which shows that the
    // restored trace works and is not merely present.
    EXPECT_EQ(Eval("catch {error again}; set ::errorInfo").result, "again\n    while executing\n\"error again\"");
}
