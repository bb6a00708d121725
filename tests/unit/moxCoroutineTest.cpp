// The evaluation stack and coroutines as the native interface sees them:
// stack discipline and its panics, and yields that must not consume native
// stack or memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "moxCompile.h"

namespace {

class EvalStackTest : public ::testing::Test {
protected:
    Mox_Interp *interp = nullptr;
    void SetUp() override { interp = Mox_CreateInterp(); }
    void TearDown() override { Mox_DeleteInterp(interp); }
};

// Blocks of mixed sizes far beyond the first segment: each keeps its
// contents and is 16-byte aligned; freeing in reverse order empties the
// stack, and the same pattern again reuses the kept segment.
TEST_F(EvalStackTest, AllocationsSpanSegmentsAndFreeInReverse)
{
    constexpr int count = 300;
    for (int round = 0; round < 2; round++) {
        unsigned char *blocks[count];
        int sizes[count];
        for (int i = 0; i < count; i++) {
            sizes[i] = 1 + (i * 37) % 500;
            blocks[i] = static_cast<unsigned char *>(MoxStackAlloc(interp, sizes[i]));
            ASSERT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % 16, 0u) << i;
            memset(blocks[i], i & 0xFF, static_cast<size_t>(sizes[i]));
        }
        for (int i = count - 1; i >= 0; i--) {
            for (int k = 0; k < sizes[i]; k++) {
                ASSERT_EQ(blocks[i][k], i & 0xFF) << "block " << i << " byte " << k;
            }
            MoxStackFree(interp, blocks[i]);
        }
    }
}

TEST_F(EvalStackTest, ReallocKeepsContentsWhenItMoves)
{
    void *below = MoxStackAlloc(interp, 8);
    auto *words = static_cast<int64_t *>(MoxStackAlloc(interp, 10 * 8));
    for (int i = 0; i < 10; i++) {
        words[i] = i * 11;
    }
    for (int size : {40, 4000, 40000}) {
        words = static_cast<int64_t *>(MoxStackRealloc(interp, words, size * 8));
        for (int i = 0; i < 10; i++) {
            ASSERT_EQ(words[i], i * 11) << "after growing to " << size << " words";
        }
        words[size - 1] = size;
    }
    MoxStackFree(interp, words);
    MoxStackFree(interp, below);
}

// A block alone in a later segment that grows past it moves on, and the
// segment it leaves, now unused, goes; frees then walk back to the first.
TEST_F(EvalStackTest, ReallocLeavingASegmentEmpty)
{
    void *filler = MoxStackAlloc(interp, 15000);   // most of the first 2000 words
    auto *words = static_cast<int64_t *>(MoxStackAlloc(interp, 2000 * 8));
    words[0] = 7;
    words[1999] = 8;
    words = static_cast<int64_t *>(MoxStackRealloc(interp, words, 20000 * 8));
    EXPECT_EQ(words[0], 7);
    EXPECT_EQ(words[1999], 8);
    words[19999] = 9;
    MoxStackFree(interp, words);
    MoxStackFree(interp, filler);
    void *again = MoxStackAlloc(interp, 16);
    MoxStackFree(interp, again);
}

using EvalStackDeathTest = EvalStackTest;

TEST_F(EvalStackDeathTest, MisorderedUseIsFatal)
{
    void *first = MoxStackAlloc(interp, 16);
    void *second = MoxStackAlloc(interp, 16);
    EXPECT_DEATH(MoxStackFree(interp, first), "MoxStackFree: incorrect freePtr .* Call out of sequence\\?");
    EXPECT_DEATH((void)MoxStackRealloc(interp, first, 64), "MoxStackRealloc: incorrect ptr. Call out of sequence\\?");
    MoxStackFree(interp, second);
    MoxStackFree(interp, first);
    EXPECT_DEATH(MoxStackFree(interp, nullptr), "MoxStackFree: incorrect freePtr");
}

TEST_F(EvalStackDeathTest, DeletingAnEnvironmentInUseIsFatal)
{
    ExecEnv *eePtr = MoxCreateExecEnv(interp, 200);
    eePtr->callbacks = reinterpret_cast<NRCallback *>(eePtr);
    EXPECT_DEATH(MoxDeleteExecEnv(eePtr), "Deleting execEnv with pending TEOV callbacks!");
    eePtr->callbacks = nullptr;
    eePtr->coroutine = eePtr;
    EXPECT_DEATH(MoxDeleteExecEnv(eePtr), "Deleting execEnv with existing coroutine");
    eePtr->coroutine = nullptr;
    MoxDeleteExecEnv(eePtr);
}

// Requested bytes the allocator has handed out to the calling thread and
// not had back; -1 when blocks go straight to the system allocator (the
// sanitizer builds, whose leak check then stands in).
int64_t ThreadBytesInUse()
{
    Mox_DString ds;
    Mox_DStringInit(&ds);
    Mox_GetMemoryInfo(&ds);
    std::string text(ds.text, static_cast<size_t>(ds.length));
    Mox_DStringFree(&ds);
    char name[64];
    snprintf(name, sizeof name, "{thread%p ", static_cast<void *>(Mox_GetCurrentThread()));
    size_t at = text.find(name);
    if (at == std::string::npos) {
        return -1;
    }
    int64_t total = 0;
    size_t pos = at + strlen(name);
    while (pos < text.size() && text[pos] == '{') {
        long blockSize, numFree, numRemoves, numInserts, assigned;
        if (sscanf(text.c_str() + pos, "{%ld %ld %ld %ld %ld", &blockSize, &numFree, &numRemoves, &numInserts,
                    &assigned) != 5) {
            break;
        }
        total += assigned;
        pos = text.find('}', pos) + 1;
        while (pos < text.size() && text[pos] == ' ') {
            pos++;
        }
    }
    return total;
}

struct YieldRun {
    bool compiled;
    std::string result;
    int64_t before;
    int64_t after;
    int64_t probe;                      // growth seen for 64000 bytes held on purpose
};

// Resumes a coroutine n times from a procedure's loop.
std::string Drive(Mox_Interp *interp, int n)
{
    std::string script = "drive " + std::to_string(n) + "; c";
    int code = Mox_EvalEx(interp, script.c_str(), -1, 0);
    return std::to_string(code) + " " + Mox_GetString(Mox_GetObjResult(interp));
}

void RunYields(void *clientData)
{
    auto *run = static_cast<YieldRun *>(clientData);
    MoxSetCompiledEval(run->compiled);
    Mox_Interp *interp = Mox_CreateInterp();
    int code = Mox_EvalEx(interp,
            "coroutine c apply {{} {while 1 {yield [incr i]}}}\n"
            "proc drive {n} {for {set k 0} {$k < $n} {incr k} {c}}", -1, 0);
    if (code == MOX_OK) {
        (void)Drive(interp, 1000);       // caches, pools and stack segments settle
        run->before = ThreadBytesInUse();
        run->result = Drive(interp, 1000000);
        run->after = ThreadBytesInUse();
        void *held[1000];
        for (void *&blockPtr : held) {
            blockPtr = Mox_Alloc(64);
        }
        run->probe = ThreadBytesInUse() - run->after;
        for (void *blockPtr : held) {
            Mox_Free(blockPtr);
        }
    } else {
        run->result = Mox_GetString(Mox_GetObjResult(interp));
    }
    Mox_DeleteInterp(interp);
}

// A million yields and resumptions on a thread with a 256 KB stack: no
// native recursion per switch, and no memory growth.
TEST(CoroutineTest, AMillionYieldsRunInConstantStackAndMemory)
{
    bool saved = MoxCompiledEvalEnabled();
    for (bool compiled : {true, false}) {
        YieldRun run = {compiled, "", 0, 0, 0};
        Mox_ThreadId id;
        ASSERT_EQ(Mox_CreateThread(&id, RunYields, &run, 256 * 1024, MOX_THREAD_JOINABLE), MOX_OK);
        int status = -1;
        ASSERT_EQ(Mox_JoinThread(id, &status), MOX_OK);
        EXPECT_EQ(run.result, "0 1001003") << (compiled ? "compiled" : "direct");
        if (run.before < 0) {
            continue;
        }
        EXPECT_GE(run.probe, 60000) << "the allocator counters do not show held memory";
        EXPECT_LE(run.after - run.before, 16 * 1024) << (compiled ? "compiled" : "direct")
                << ": memory grew from " << run.before << " to " << run.after << " bytes";
    }
    MoxSetCompiledEval(saved);
}

// The compiled form of info coroutine: the info ensemble compiles it to the
// coroName instruction, which names the running coroutine.
TEST(CoroutineTest, CompiledInfoCoroutineNamesTheRunningCoroutine)
{
    bool saved = MoxCompiledEvalEnabled();
    MoxSetCompiledEval(true);
    Mox_Interp *interp = Mox_CreateInterp();
    ASSERT_EQ(Mox_EvalEx(interp, "::mox::unsupported::disassemble script {info coroutine}", -1, 0), MOX_OK);
    EXPECT_NE(strstr(Mox_GetString(Mox_GetObjResult(interp)), "coroName"), nullptr)
            << Mox_GetString(Mox_GetObjResult(interp));
    struct Row {
        const char *script;
        const char *result;
    };
    const Row rows[] = {
        {"apply {{} {info coroutine}}", ""},
        {"coroutine ::a apply {{} {yield [info coroutine]; info coroutine}}", "::a"},
        {"namespace eval ::n {}; rename ::a ::n::b; ::n::b", "::n::b"},
    };
    for (const Row &row : rows) {
        ASSERT_EQ(Mox_EvalEx(interp, row.script, -1, 0), MOX_OK) << row.script << ": "
                << Mox_GetString(Mox_GetObjResult(interp));
        EXPECT_STREQ(Mox_GetString(Mox_GetObjResult(interp)), row.result) << row.script;
    }
    Mox_DeleteInterp(interp);
    MoxSetCompiledEval(saved);
}

}  // namespace
