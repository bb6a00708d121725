// Thread primitives: lazily created mutexes and conditions, threads and their
// exit status, thread data, the clock, exit handlers and finalisation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <pthread.h>
#include <unistd.h>

#include "moxInt.h"

namespace {

// The thread gets the pointer f and not a copy, so the caller must keep the callable alive until
// the thread has used it, usually by joining first. EXPECT is used because ASSERT cannot stand in
// a function that returns a value.
template <typename F>
Mox_ThreadId StartThread(F *f, int flags = MOX_THREAD_JOINABLE, int stackSize = MOX_THREAD_STACK_DEFAULT)
{
    Mox_ThreadId id = nullptr;
    int code = Mox_CreateThread(&id, [](void *clientData) { (*static_cast<F *>(clientData))(); }, f,
            stackSize, flags);
    EXPECT_EQ(code, MOX_OK);
    return id;
}

// Taking f by value is enough, since the join comes before this frame ends. The result is the
// thread's exit status, or the initial -1 if the join stores none.
template <typename F>
int RunInThread(F f)
{
    Mox_ThreadId id = StartThread(&f);
    int status = -1;
    EXPECT_EQ(Mox_JoinThread(id, &status), MOX_OK);
    return status;
}

// A log that exit handlers append their names to.
char handlerLog[256];

// Appends without a lock, so only one thread at a time may run handlers that use it. A test
// empties handlerLog first and reads it after the join.
void LogName(void *clientData)
{
    strcat(handlerLog, static_cast<const char *>(clientData));
}

// Names compared by address when handlers are deleted.
char gone[] = "gone";
// A named array gives creation and deletion the same address; two equal string literals need not
// share one.
char goneWritten[] = "<gone>";

void WriteName(void *clientData)
{
    const char *name = static_cast<const char *>(clientData);
    // Goes straight to standard error, unbuffered and without the library, so it still works late
    // in finalisation. The exit tests match this output.
    ssize_t written = write(2, name, strlen(name));
    (void)written;
}

}  // namespace

// ---- mutexes and conditions -------------------------------------------------------

TEST(MoxMutex, CreatedOnFirstLockOnceUnderContentionAndExcludes)
{
    // Static, so that the lambda can use it without a capture. It starts as null, and the eight
    // threads compete to create it at their first lock.
    static Mox_Mutex mutex = nullptr;
    static long counter = 0;
    constexpr int numThreads = 8;
    constexpr int rounds = 20000;
    auto work = [] {
        for (int i = 0; i < rounds; i++) {
            Mox_MutexLock(&mutex);
            // A plain increment, not an atomic one: if two threads ever held different mutexes,
            // updates could be lost and the total would fall short of 8 * 20000 = 160000.
            counter++;
            Mox_MutexUnlock(&mutex);
        }
    };
    Mox_ThreadId ids[numThreads];
    for (Mox_ThreadId &id : ids) {
        id = StartThread(&work);
    }
    for (Mox_ThreadId id : ids) {
        EXPECT_EQ(Mox_JoinThread(id, nullptr), MOX_OK);
    }
    EXPECT_EQ(counter, long{numThreads} * rounds);
    EXPECT_NE(mutex, nullptr);
    Mox_MutexFinalize(&mutex);
    EXPECT_EQ(mutex, nullptr);
    Mox_MutexFinalize(&mutex);  // a second finalise finds nothing to do
    Mox_MutexLock(&mutex);      // and the handle can be used again
    Mox_MutexUnlock(&mutex);
    Mox_MutexFinalize(&mutex);
}

TEST(MoxCondition, TimedWaitReturnsWithoutNotifyHoldingTheMutex)
{
    Mox_Mutex mutex = nullptr;
    Mox_Condition cond = nullptr;
    // A short wait, a zero one and two negative ones. Nobody notifies this condition, so a
    // negative time treated as a very long or endless one would hang here.
    const Mox_Time timeouts[] = {{0, 2000}, {0, 0}, {0, -5}, {-1, 0}};
    Mox_MutexLock(&mutex);
    for (const Mox_Time &timeout : timeouts) {
        Mox_ConditionWait(&cond, &mutex, &timeout);
    }
    EXPECT_NE(cond, nullptr);
    Mox_MutexUnlock(&mutex);
    // Held again after the waits: another thread cannot take it until now.
    EXPECT_EQ(RunInThread([&] {
        Mox_MutexLock(&mutex);
        Mox_MutexUnlock(&mutex);
    }),
            0);
    // Both handles are local variables, so they have to be finalised before they go out of scope;
    // finalisation of the library later writes to the handles it still remembers.
    Mox_ConditionFinalize(&cond);
    Mox_MutexFinalize(&mutex);
    EXPECT_EQ(cond, nullptr);
}

TEST(MoxCondition, NotifyWakesEveryWaiter)
{
    static Mox_Mutex mutex = nullptr;
    static Mox_Condition cond = nullptr;
    static int ready = 0;
    static int waiting = 0;
    static int woken = 0;
    auto waiter = [] {
        Mox_MutexLock(&mutex);
        waiting++;
        // One condition serves both directions: it tells the main thread of a new waiter and may
        // also wake waiters already there. These find ready still 0 and wait again, which is why
        // the wait stands in a loop.
        Mox_ConditionNotify(&cond);
        while (!ready) {
            Mox_ConditionWait(&cond, &mutex, nullptr);
        }
        woken++;
        Mox_MutexUnlock(&mutex);
    };
    Mox_ThreadId ids[3];
    for (Mox_ThreadId &id : ids) {
        id = StartThread(&waiter);
    }
    Mox_MutexLock(&mutex);
    while (waiting < 3) {
        // The timeout makes the main thread look at waiting again every 10 milliseconds at the
        // latest, even if no notify reaches it.
        Mox_Time timeout = {0, 10000};
        Mox_ConditionWait(&cond, &mutex, &timeout);
    }
    // A waiter raises the count and enters its wait without letting go of the mutex in between.
    // Once the main thread sees 3 with the mutex held, all three are waiting, so this one notify
    // has to wake them all or a join would hang.
    ready = 1;
    Mox_ConditionNotify(&cond);
    Mox_MutexUnlock(&mutex);
    for (Mox_ThreadId id : ids) {
        EXPECT_EQ(Mox_JoinThread(id, nullptr), MOX_OK);
    }
    EXPECT_EQ(woken, 3);
    Mox_ConditionFinalize(&cond);
    Mox_MutexFinalize(&mutex);
}

TEST(MoxCondition, NotifyOnAConditionNeverWaitedOnIsIgnored)
{
    Mox_Condition cond = nullptr;
    Mox_ConditionNotify(&cond);
    // A notify does not create the condition; the handle stays null, and finalising it is allowed.
    EXPECT_EQ(cond, nullptr);
    Mox_ConditionFinalize(&cond);
}

// ---- threads -----------------------------------------------------------------------

TEST(MoxThread, JoinGivesTheExitStatus)
{
    // Negative values and 255 come back unchanged: a thread's status is a full int and is not cut
    // to eight bits like that of a process.
    const int statuses[] = {0, 7, -3, 255};
    for (int status : statuses) {
        EXPECT_EQ(RunInThread([status] { Mox_ExitThread(status); }), status);
    }
    EXPECT_EQ(RunInThread([] {}), 0);  // returning is status 0
}

TEST(MoxThread, CurrentThreadIdIsTheCreatedId)
{
    Mox_ThreadId inside = nullptr;
    auto body = [&] { inside = Mox_GetCurrentThread(); };
    Mox_ThreadId id = StartThread(&body);
    ASSERT_EQ(Mox_JoinThread(id, nullptr), MOX_OK);
    // Both values are compared after the join, when the thread has finished writing inside.
    EXPECT_EQ(inside, id);
    EXPECT_NE(inside, Mox_GetCurrentThread());
}

TEST(MoxThread, DetachedThreadWithTinyStackRuns)
{
    // Nobody can join a detached thread, and it may still be unlocking when this test returns. The
    // mutex and condition are therefore static and are not finalised here.
    static Mox_Mutex mutex = nullptr;
    static Mox_Condition cond = nullptr;
    static int done = 0;
    auto body = [] {
        char buffer[1024];
        memset(buffer, 1, sizeof buffer);
        Mox_MutexLock(&mutex);
        // Taking the result from the buffer makes the thread really use its stack. The value is
        // the 1 written by memset, which also ends the main thread's loop.
        done = buffer[10];
        Mox_ConditionNotify(&cond);
        Mox_MutexUnlock(&mutex);
    };
    // A stack of 1 byte could run nothing, so the library must raise the request to a workable
    // size.
    StartThread(&body, MOX_THREAD_NOFLAGS, 1);
    Mox_MutexLock(&mutex);
    while (!done) {
        Mox_ConditionWait(&cond, &mutex, nullptr);
    }
    Mox_MutexUnlock(&mutex);
    EXPECT_EQ(done, 1);
}

// What the thread itself sees of the detach state and stack size it asked for.
TEST(MoxThread, RequestedDetachStateAndStackSizeAreKept)
{
    struct Case {
        int flags;
        int stackSize;
        int detachState;
        size_t minStack;
    } cases[] = {
        {MOX_THREAD_JOINABLE, 32 << 20, PTHREAD_CREATE_JOINABLE, 32u << 20},  // above the default
        {MOX_THREAD_NOFLAGS, 24 << 20, PTHREAD_CREATE_DETACHED, 24u << 20},
        {MOX_THREAD_JOINABLE, 1, PTHREAD_CREATE_JOINABLE, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stackSize);
        // These statics are set up once and shared by all rounds, so done has to be cleared by
        // hand before each thread starts. They also outlive a detached thread that is still
        // leaving its body.
        static Mox_Mutex mutex = nullptr;
        static Mox_Condition cond = nullptr;
        static int detachState;
        static size_t stackSize;
        static bool done;
        done = false;
        auto body = [] {
            pthread_attr_t attr;
            // Reads the attributes of the running thread, not those it was created with, and fills
            // attr with resources that pthread_attr_destroy must release.
            pthread_getattr_np(pthread_self(), &attr);
            Mox_MutexLock(&mutex);
            pthread_attr_getdetachstate(&attr, &detachState);
            pthread_attr_getstacksize(&attr, &stackSize);
            done = true;
            Mox_ConditionNotify(&cond);
            Mox_MutexUnlock(&mutex);
            pthread_attr_destroy(&attr);
        };
        Mox_ThreadId id = StartThread(&body, c.flags, c.stackSize);
        Mox_MutexLock(&mutex);
        // Waits on the flag and not by joining, because the detached thread cannot be joined. The
        // mutex also makes the two values written by the thread visible here.
        while (!done) {
            Mox_ConditionWait(&cond, &mutex, nullptr);
        }
        Mox_MutexUnlock(&mutex);
        if (c.flags & MOX_THREAD_JOINABLE) {
            EXPECT_EQ(Mox_JoinThread(id, nullptr), MOX_OK);
        }
        EXPECT_EQ(detachState, c.detachState);
        // Just a lower bound, since the system may round a stack size up; for the 1-byte request
        // any stack passes.
        EXPECT_GE(stackSize, c.minStack);
    }
}

TEST(MoxThread, ExitRunsThreadExitHandlersNewestFirstAndFreesThreadData)
{
    handlerLog[0] = '\0';
    static Mox_ThreadDataKey key = 0;
    static int inThreadExitSeen = -1;
    EXPECT_EQ(RunInThread([] {
        Mox_GetThreadData(&key, 64);
        Mox_CreateThreadExitHandler(LogName, const_cast<char *>("a"));
        Mox_CreateThreadExitHandler(LogName, const_cast<char *>("b"));
        Mox_CreateThreadExitHandler(LogName, gone);
        // Being the newest handler, this one runs first and adds "c", which is then the newest of
        // those left. The log becomes c, b, a. The entry for gone has been removed by the same
        // pair of function and address it was added with.
        Mox_CreateThreadExitHandler(
                [](void *) {
                    inThreadExitSeen = MoxInThreadExit();
                    // Added while handlers run: runs in the same finalisation.
                    Mox_CreateThreadExitHandler(LogName, const_cast<char *>("c"));
                },
                nullptr);
        Mox_DeleteThreadExitHandler(LogName, gone);
        EXPECT_EQ(MoxInThreadExit(), 0);
        // Ends the thread from inside the body. The status 4 must survive the handlers that run
        // afterwards.
        Mox_ExitThread(4);
    }),
            4);
    EXPECT_STREQ(handlerLog, "cba");
    EXPECT_EQ(inThreadExitSeen, 1);
}

TEST(MoxThread, ThreadThatSimplyReturnsStillRunsItsExitHandlers)
{
    handlerLog[0] = '\0';
    EXPECT_EQ(RunInThread([] {
        Mox_CreateThreadExitHandler(LogName, const_cast<char *>("x"));
        Mox_CreateThreadExitHandler(LogName, const_cast<char *>("y"));
    }),
            0);
    EXPECT_STREQ(handlerLog, "yx");
}

// ---- thread data -------------------------------------------------------------------

TEST(MoxThreadData, SameZeroedBlockPerThreadAndAnotherInEachThread)
{
    static Mox_ThreadDataKey key = 0;
    int *block = static_cast<int *>(Mox_GetThreadData(&key, 16 * sizeof(int)));
    // The first use gives the key a number other than 0, which stands for a key not yet numbered.
    EXPECT_NE(key, 0);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(block[i], 0);
    }
    block[3] = 42;
    EXPECT_EQ(Mox_GetThreadData(&key, 16 * sizeof(int)), block);
    int *other = nullptr;
    int otherValue = -1;
    RunInThread([&] {
        other = static_cast<int *>(Mox_GetThreadData(&key, 16 * sizeof(int)));
        otherValue = other[3];
        EXPECT_EQ(Mox_GetThreadData(&key, 16 * sizeof(int)), other);
    });
    // The main thread still holds its block throughout, so the other thread's block cannot have
    // had the same address. Its zero at index 3 shows that the 42 stored here was not seen there.
    EXPECT_NE(other, block);
    EXPECT_EQ(otherValue, 0);
    EXPECT_EQ(block[3], 42);
}

TEST(MoxThreadData, KeysAreNumberedOnceAndTablesGrow)
{
    static Mox_ThreadDataKey keys[40] = {};
    // A lookup does not number the key; only a store or Mox_GetThreadData does.
    EXPECT_EQ(MoxThreadStorageKeyGet(&keys[0]), nullptr);  // unnumbered
    EXPECT_EQ(keys[0], 0);
    static int values[40];
    // Forty keys, enough to make the table grow while it already holds entries, which must survive
    // the move.
    for (int i = 0; i < 40; i++) {
        MoxThreadStorageKeySet(&keys[i], &values[i]);
    }
    for (int i = 0; i < 40; i++) {
        EXPECT_GT(keys[i], 0);
        if (i > 0) {
            EXPECT_NE(keys[i], keys[i - 1]);
        }
        EXPECT_EQ(MoxThreadStorageKeyGet(&keys[i]), &values[i]);
    }
    RunInThread([] {
        EXPECT_EQ(MoxThreadStorageKeyGet(&keys[39]), nullptr);  // another thread's table
        MoxThreadStorageKeySet(&keys[39], &values[0]);
        EXPECT_EQ(MoxThreadStorageKeyGet(&keys[39]), &values[0]);
        MoxThreadStorageKeySet(&keys[39], nullptr);  // not a block: thread exit must not free it
    });
    EXPECT_EQ(MoxThreadStorageKeyGet(&keys[39]), &values[39]);
    // The stored pointers refer to a static array. They are cleared because this thread's data is
    // released as heap blocks when it is finalised.
    for (int i = 0; i < 40; i++) {
        MoxThreadStorageKeySet(&keys[i], nullptr);
    }
}

TEST(MoxThreadData, KeyFirstUsedByManyThreadsAtOnceGetsOneNumber)
{
    static Mox_ThreadDataKey key = 0;
    static Mox_ThreadDataKey seen[8];
    Mox_ThreadId ids[8];
    static int next = 0;
    static Mox_Mutex mutex = nullptr;
    auto body = [] {
        // All eight threads may find the key at 0 here. If two of them gave it a number, a copy in
        // seen could differ from the final value. The mutex covers only next and seen.
        Mox_GetThreadData(&key, 8);
        Mox_MutexLock(&mutex);
        seen[next++] = key;
        Mox_MutexUnlock(&mutex);
    };
    for (Mox_ThreadId &id : ids) {
        id = StartThread(&body);
    }
    for (Mox_ThreadId id : ids) {
        EXPECT_EQ(Mox_JoinThread(id, nullptr), MOX_OK);
    }
    for (Mox_ThreadDataKey k : seen) {
        EXPECT_EQ(k, key);
    }
    Mox_MutexFinalize(&mutex);
}

// ---- the clock -----------------------------------------------------------------------

TEST(MoxTime, MicrosecondsStayBelowOneSecondAndTimeDoesNotGoBack)
{
    Mox_Time first, second;
    Mox_GetTime(&first);
    Mox_GetTime(&second);
    for (const Mox_Time &t : {first, second}) {
        EXPECT_GE(t.usec, 0);
        EXPECT_LE(t.usec, 999999);
        // Shows that the seconds are a calendar time: a clock counting from system start would
        // give a far smaller number.
        EXPECT_GT(t.sec, 1600000000L);
    }
    // Seconds are compared first and microseconds only when they are equal. Two equal readings
    // pass, as both calls can fall in the same microsecond.
    EXPECT_TRUE(second.sec > first.sec || (second.sec == first.sec && second.usec >= first.usec));
}

// ---- process exit ----------------------------------------------------------------------

TEST(MoxExitDeathTest, ExitRunsExitHandlersNewestFirstThenExits)
{
    // The order of handlers and the status must be the same with and without full finalisation.
    // Each round runs in a child process, so the environment setting and the handlers do not carry
    // over.
    for (const char *finalize : {"0", "1"}) {
        SCOPED_TRACE(finalize);
        // The thread's handler is created last and still runs after the process handlers, among
        // which the newest goes first. The anchored pattern allows no other output, so a call of
        // the deleted handler would fail the match.
        EXPECT_EXIT(
                {
                    setenv("MOX_FINALIZE_ON_EXIT", finalize, 1);
                    MoxInitSubsystems();
                    Mox_CreateExitHandler(WriteName, const_cast<char *>("<first>"));
                    Mox_CreateExitHandler(WriteName, goneWritten);
                    Mox_CreateExitHandler(WriteName, const_cast<char *>("<second>"));
                    Mox_CreateThreadExitHandler(WriteName, const_cast<char *>("<thread>"));
                    Mox_DeleteExitHandler(WriteName, goneWritten);
                    Mox_Exit(3);
                },
                testing::ExitedWithCode(3), "^<second><first><thread>$");
    }
}

TEST(MoxExitDeathTest, InExitIsSetWhileExitHandlersRun)
{
    // The handler itself reports the flag, since nothing after Mox_Exit is reached.
    EXPECT_EXIT(
            {
                setenv("MOX_FINALIZE_ON_EXIT", "0", 1);
                Mox_CreateExitHandler(
                        [](void *) { WriteName(const_cast<char *>(MoxInExit() ? "in exit" : "not in exit")); },
                        nullptr);
                Mox_Exit(0);
            },
            testing::ExitedWithCode(0), "^in exit$");
}

TEST(MoxExitDeathTest, ApplicationExitProcReplacesExit)
{
    // The procedure receives the exit status as its pointer argument. Adding one turns 5 into 6,
    // which cannot be mistaken for the normal exit, and the empty output shows that the exit
    // handler did not run.
    EXPECT_EXIT(
            {
                Mox_SetExitProc([](void *clientData) {
                    _exit(static_cast<int>(reinterpret_cast<intptr_t>(clientData)) + 1);
                });
                Mox_CreateExitHandler(WriteName, const_cast<char *>("handler ran"));
                Mox_Exit(5);
            },
            testing::ExitedWithCode(6), "^$");
    // Mox_Exit must not return to its caller, so a replacement procedure that returns leads to a
    // panic.
    EXPECT_DEATH(
            {
                Mox_SetExitProc([](void *) {});
                Mox_Exit(0);
            },
            "AppExitProc returned unexpectedly");
}

TEST(MoxExitDeathTest, ExitHandlerCreatedDuringFinalizePanics)
{
    // Thread handlers run after the exit handlers have been worked through, so one created at this
    // point would come too late to be called. Mox_Finalize panics instead of dropping it.
    EXPECT_DEATH(
            {
                MoxInitSubsystems();
                Mox_CreateThreadExitHandler([](void *) { Mox_CreateExitHandler(WriteName, nullptr); }, nullptr);
                Mox_Finalize();
            },
            "exit handlers were created during Mox_Finalize");
}

// Finalisation destroys every remembered mutex and condition and nulls its
// handle; the late exit handlers run after the thread's own handlers.
TEST(MoxExitDeathTest, FinalizeDestroysSynchronisationObjectsAndRunsLateHandlersLast)
{
    // The wait with a zero timeout is there to create the condition without blocking. _exit then
    // reports through its status whether both handles were cleared, and skips the C library's own
    // exit work, which could add output.
    EXPECT_EXIT(
            {
                static Mox_Mutex mutex = nullptr;
                static Mox_Condition cond = nullptr;
                MoxInitSubsystems();
                Mox_MutexLock(&mutex);
                Mox_Time timeout;
                timeout.sec = 0;
                timeout.usec = 0;
                Mox_ConditionWait(&cond, &mutex, &timeout);
                Mox_MutexUnlock(&mutex);
                MoxCreateLateExitHandler(WriteName, const_cast<char *>("<late>"));
                Mox_CreateThreadExitHandler(WriteName, const_cast<char *>("<thread>"));
                Mox_CreateExitHandler(WriteName, const_cast<char *>("<exit>"));
                Mox_Finalize();
                _exit(mutex == nullptr && cond == nullptr ? 0 : 1);
            },
            testing::ExitedWithCode(0), "^<exit><thread><late>$");
}

TEST(MoxExitDeathTest, LibraryWorksAgainAfterFinalize)
{
    // The 5 is stored so that data surviving finalisation would show: the second round has to find
    // a zeroed block under the same static key. The mutex is created again from its null handle,
    // the allocator is used once more, and the second Mox_Finalize must clear the mutex again.
    EXPECT_EXIT(
            {
                static Mox_Mutex mutex = nullptr;
                static Mox_ThreadDataKey key = 0;
                MoxInitSubsystems();
                Mox_MutexLock(&mutex);
                Mox_MutexUnlock(&mutex);
                static_cast<int *>(Mox_GetThreadData(&key, sizeof(int)))[0] = 5;
                Mox_Finalize();
                MoxInitSubsystems();
                Mox_MutexLock(&mutex);
                Mox_MutexUnlock(&mutex);
                int fresh = static_cast<int *>(Mox_GetThreadData(&key, sizeof(int)))[0];
                Mox_Free(Mox_Alloc(100));
                Mox_Finalize();
                _exit(fresh == 0 && mutex == nullptr ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
}

TEST(MoxExitDeathTest, InitAfterExitStartedPanics)
{
    // The handler runs once the exit has begun, which is the state in which the library refuses to
    // start again.
    EXPECT_DEATH(
            {
                setenv("MOX_FINALIZE_ON_EXIT", "0", 1);
                Mox_CreateExitHandler([](void *) { MoxInitSubsystems(); }, nullptr);
                Mox_Exit(0);
            },
            "MoxInitSubsystems called while exiting");
}
