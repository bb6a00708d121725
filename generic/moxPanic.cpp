// moxPanic.cpp: the fatal-error routine and its installable handler.
//
// A panic means native misuse or a broken invariant, never a script's
// mistake; it prints and aborts in every build.
#include "moxInt.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

static std::atomic<Mox_PanicProc *> panicProc{nullptr};

extern "C" void Mox_SetPanicProc(Mox_PanicProc *proc)
{
    panicProc.store(proc, std::memory_order_release);
}

extern "C" void Mox_PanicVA(const char *format, va_list args)
{
    Mox_PanicProc *proc = panicProc.load(std::memory_order_acquire);
    if (proc != nullptr) {
        proc(format, args);
    } else {
        vfprintf(stderr, format, args);
        fputc('\n', stderr);
        fflush(stderr);
    }
    abort();
}

extern "C" void Mox_Panic(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Mox_PanicVA(format, args);
}

void MoxPanicShared(const char *functionName)
{
    Mox_Panic("%s called with shared object", functionName);
}
