// moxStdio.cpp: the three standard channels over the process's descriptors
// 0, 1 and 2, and the puts command, until the channel layer takes them over.
//
// A channel belongs to the thread that first asked for it. Text passes as
// UTF-8 with one conversion: U+0000 is C0 80 inside and a zero byte outside.
// Input is read in blocks and split at newlines (a CR before the newline is
// dropped). Output is buffered; stderr is written at once, a terminal at
// each newline, anything else when the buffer fills, on Mox_Flush and at
// thread exit. Descriptor calls are in unix/moxUnixStdio.cpp.
#include "moxInt.h"

// Each channel uses its single buffer in one direction only. Stdin fills it from the descriptor
// and tracks inputStart and inputEnd, while stdout and stderr queue output in it and track
// outputUsed. Mox_GetsObj refuses the output channels, and Mox_WriteChars and Mox_Flush refuse
// stdin, so the two uses never mix.
struct Mox_Channel_ {
    int which;  // MOX_STDIN, MOX_STDOUT or MOX_STDERR
    int fd;
    bool isTerminal;
    bool atEof;
    int inputStart;  // unread input is buffer[inputStart, inputEnd)
    int inputEnd;
    int outputUsed;
    // A successful write does not reset this, so it is meaningful only straight after a call that
    // reported failure.
    int lastError;  // error number of the last failed write
    char buffer[4096];
};

namespace {

// Per-thread table indexed by descriptor number. A slot with isInitialised set and a null channel
// records that the descriptor was found closed. The code relies on a new thread's block starting
// out zeroed.
struct StdChannels {
    Mox_Channel channels[3];
    bool isInitialised[3];
};

constinit Mox_ThreadDataKey stdChannelsKey = 0;

StdChannels *ThreadChannels()
{
    return static_cast<StdChannels *>(Mox_GetThreadData(&stdChannelsKey, sizeof(StdChannels)));
}

int SlotOf(int which)
{
    switch (which) {
    case MOX_STDIN: return 0;
    case MOX_STDOUT: return 1;
    case MOX_STDERR: return 2;
    default: return -1;
    }
}

// Returns 0 or the error number of the failed write, which is also kept in lastError for the puts
// message.
int FlushOutput(Mox_Channel chan)
{
    int errorNumber = 0;
    int used = chan->outputUsed;
    // The count is cleared before the write, so a failed write discards the pending bytes and the
    // next flush does not send them again.
    chan->outputUsed = 0;
    if (used > 0 && MoxpStdioWrite(chan->fd, chan->buffer, used, &errorNumber) < 0) {
        chan->lastError = errorNumber;
        return errorNumber;
    }
    return 0;
}

// Thread exit handler registered by Mox_GetStdChannel. It frees the channels but leaves the
// descriptors open. Clearing both arrays means a later Mox_GetStdChannel call in this thread
// builds a new channel and registers the handler again.
void CloseStdChannels(void *)
{
    StdChannels *threadChannels = ThreadChannels();
    for (int slot = 0; slot < 3; slot++) {
        Mox_Channel chan = threadChannels->channels[slot];
        if (chan != nullptr) {
            if (chan->which != MOX_STDIN) {
                (void)FlushOutput(chan);
            }
            Mox_Free(chan);
            threadChannels->channels[slot] = nullptr;
        }
        threadChannels->isInitialised[slot] = false;
    }
}

// Appends input bytes to the value with zero bytes in their internal form.
void AppendInput(Mox_Obj *objPtr, const char *bytes, int numBytes)
{
    const char *end = bytes + numBytes;
    // Copies runs between zero bytes. For the three bytes a, 0, b it appends "a", then C0 80, then
    // "b"; a zero in last place leaves bytes equal to end and the loop stops.
    while (bytes < end) {
        const char *zero = static_cast<const char *>(memchr(bytes, '\0', end - bytes));
        const char *runEnd = zero != nullptr ? zero : end;
        Mox_AppendToObj(objPtr, bytes, static_cast<int>(runEnd - bytes));
        if (zero == nullptr) {
            break;
        }
        Mox_AppendToObj(objPtr, "\xC0\x80", 2);
        bytes = zero + 1;
    }
}

}  // namespace

extern "C" Mox_Channel Mox_GetStdChannel(int which)
{
    int slot = SlotOf(which);
    if (slot < 0) {
        return nullptr;
    }
    StdChannels *threadChannels = ThreadChannels();
    if (threadChannels->isInitialised[slot]) {
        return threadChannels->channels[slot];
    }
    // Registers the exit handler once per thread, at the first request for any channel. The test
    // must come before this slot's flag is set, or it would never succeed.
    if (!threadChannels->isInitialised[0] && !threadChannels->isInitialised[1] && !threadChannels->isInitialised[2]) {
        Mox_CreateThreadExitHandler(CloseStdChannels, nullptr);
    }
    // Set before the probe, so a closed descriptor is remembered and later calls return null
    // without testing it again.
    threadChannels->isInitialised[slot] = true;
    if (!MoxpStdioIsOpen(slot)) {
        return nullptr;
    }
    auto *chan = static_cast<Mox_Channel>(Mox_Alloc(sizeof(Mox_Channel_)));
    chan->which = which;
    chan->fd = slot;
    chan->isTerminal = MoxpStdioIsTerminal(slot);
    chan->atEof = false;
    chan->inputStart = 0;
    chan->inputEnd = 0;
    chan->outputUsed = 0;
    chan->lastError = 0;
    threadChannels->channels[slot] = chan;
    return chan;
}

// Appends one line, without its newline, to whatever objPtr already holds. Returns the number of
// characters added, or -1 when nothing was left to read. An empty line therefore gives 0, and a
// last line with no newline is still delivered before the following call returns -1.
extern "C" int Mox_GetsObj(Mox_Channel chan, Mox_Obj *objPtr)
{
    if (chan == nullptr || chan->which != MOX_STDIN) {
        return -1;
    }
    int oldLength;
    (void)Mox_GetStringFromObj(objPtr, &oldLength);
    bool isLineEnd = false;
    bool hasInput = false;
    while (!isLineEnd) {
        // Refills only when the block is used up, so a line longer than the buffer is gathered
        // over several passes.
        if (chan->inputStart == chan->inputEnd) {
            int errorNumber = 0;
            // Once atEof is set the descriptor is not read again, and later calls end here. A
            // failed read is treated the same way as end of input.
            int numRead = chan->atEof ? 0 : MoxpStdioRead(chan->fd, chan->buffer, sizeof chan->buffer, &errorNumber);
            if (numRead <= 0) {
                chan->atEof = true;
                break;
            }
            chan->inputStart = 0;
            chan->inputEnd = numRead;
        }
        const char *start = chan->buffer + chan->inputStart;
        int available = chan->inputEnd - chan->inputStart;
        const char *newline = static_cast<const char *>(memchr(start, '\n', available));
        int take = newline != nullptr ? static_cast<int>(newline - start) : available;
        AppendInput(objPtr, start, take);
        // Steps over the newline as well. With "ab\ncd" buffered, take is 2 and inputStart
        // advances by 3, leaving "cd" for the next call.
        chan->inputStart += take + (newline != nullptr ? 1 : 0);
        isLineEnd = newline != nullptr;
        hasInput = true;
    }
    if (!hasInput) {
        return -1;
    }
    int newLength;
    const char *bytes = Mox_GetStringFromObj(objPtr, &newLength);
    // The length test protects text that was in the value beforehand: if it ended in a CR and an
    // empty line was read, that CR stays. The CR is looked for in the value and not in the buffer,
    // because it may have arrived in an earlier block than its newline.
    if (isLineEnd && newLength > oldLength && bytes[newLength - 1] == '\r') {
        Mox_SetObjLength(objPtr, --newLength);
        // Fetched again so that the count below does not use a pointer obtained before the length
        // changed.
        bytes = Mox_GetString(objPtr);
    }
    return Mox_NumUtfChars(bytes + oldLength, newLength - oldLength);
}

extern "C" int Mox_InputBlocked(Mox_Channel)
{
    return 0;  // the standard input is always read blocking here
}

extern "C" int Mox_Flush(Mox_Channel chan)
{
    if (chan == nullptr || chan->which == MOX_STDIN) {
        return MOX_ERROR;
    }
    return FlushOutput(chan) == 0 ? MOX_OK : MOX_ERROR;
}

// Queues text in the channel buffer, turning C0 80 into a zero byte. A negative srcLen means src
// is zero-terminated. Success returns the length of the source text, so a C0 80 pair counts as two
// although one byte goes out, and it may mean only that the text is queued.
extern "C" int Mox_WriteChars(Mox_Channel chan, const char *src, int srcLen)
{
    if (chan == nullptr || chan->which == MOX_STDIN) {
        return -1;
    }
    if (srcLen < 0) {
        srcLen = static_cast<int>(strlen(src));
    }
    int errorNumber = 0;
    bool hasNewline = false;
    for (int index = 0; index < srcLen; index++) {
        char byte = src[index];
        if (byte == '\xC0' && index + 1 < srcLen && src[index + 1] == '\x80') {
            byte = '\0';
            index++;
        } else if (byte == '\n') {
            hasNewline = true;
        }
        if (chan->outputUsed == static_cast<int>(sizeof chan->buffer) && errorNumber == 0) {
            errorNumber = FlushOutput(chan);
        }
        chan->buffer[chan->outputUsed++] = byte;
    }
    // The whole buffer is sent, not just the part up to the newline: "a\nb" to a terminal writes
    // all three bytes.
    if (errorNumber == 0 && (chan->which == MOX_STDERR || (chan->isTerminal && hasNewline))) {
        errorNumber = FlushOutput(chan);
    }
    if (errorNumber != 0) {
        return -1;
    }
    return srcLen;
}

extern "C" int Mox_WriteObj(Mox_Channel chan, Mox_Obj *objPtr)
{
    int numBytes;
    const char *bytes = Mox_GetStringFromObj(objPtr, &numBytes);
    return Mox_WriteChars(chan, bytes, numBytes);
}

// ---- puts ----------------------------------------------------------------------

// The channel a puts word names: only the standard channels exist here.
static Mox_Channel LookupChannel(Mox_Interp *interp, const char *name)
{
    // Stays null for a safe interpreter, an unknown name and a closed descriptor alike, so all
    // three give the same "can not find" error.
    Mox_Channel chan = nullptr;
    if (MoxStdChannelsUnregistered(interp)) {
        // a safe interpreter has none of them
    } else if (strcmp(name, "stdout") == 0) {
        chan = Mox_GetStdChannel(MOX_STDOUT);
    } else if (strcmp(name, "stderr") == 0) {
        chan = Mox_GetStdChannel(MOX_STDERR);
    } else if (strcmp(name, "stdin") == 0) {
        chan = Mox_GetStdChannel(MOX_STDIN);
    }
    if (chan == nullptr) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("can not find channel named \"%s\"", name));
        Mox_SetErrorCode(interp, "MOX", "LOOKUP", "CHANNEL", name, nullptr);
        return nullptr;
    }
    if (chan->which == MOX_STDIN) {
        Mox_SetObjResult(interp, Mox_ObjPrintf("channel \"%s\" wasn't opened for writing", name));
        return nullptr;
    }
    return chan;
}

int MoxPutsObjCmd(void *, Mox_Interp *interp, int objc, Mox_Obj *const objv[])
{
    Mox_Obj *channelObj = nullptr;
    Mox_Obj *stringObj;
    bool hasNewline = true;
    // With three words, a first argument of -nonewline is always taken as the option and never as
    // a channel name. With four, the option may come first as -nonewline or last as a bare
    // nonewline; anything else is a usage error.
    switch (objc) {
    case 2:
        stringObj = objv[1];
        break;
    case 3:
        if (strcmp(Mox_GetString(objv[1]), "-nonewline") == 0) {
            hasNewline = false;
        } else {
            channelObj = objv[1];
        }
        stringObj = objv[2];
        break;
    case 4:
        if (strcmp(Mox_GetString(objv[1]), "-nonewline") == 0) {
            channelObj = objv[2];
            stringObj = objv[3];
        } else if (strcmp(Mox_GetString(objv[3]), "nonewline") == 0) {
            channelObj = objv[1];
            stringObj = objv[2];
        } else {
            goto wrongArgs;
        }
        hasNewline = false;
        break;
    default:
        goto wrongArgs;
    }
    {
        // The enclosing block ends the scope of these variables before wrongArgs, since C++ does
        // not let a goto jump past an initialisation into its scope.
        const char *channelName = channelObj == nullptr ? "stdout" : Mox_GetString(channelObj);
        Mox_Channel chan = LookupChannel(interp, channelName);
        if (chan == nullptr) {
            return MOX_ERROR;
        }
        // The newline is not attempted once the text has failed, so lastError still describes the
        // first failure. On a terminal, text without a newline waits in the buffer and goes out
        // together with this one.
        if (Mox_WriteObj(chan, stringObj) < 0 || (hasNewline && Mox_WriteChars(chan, "\n", 1) < 0)) {
            Mox_DString message;
            Mox_DStringInit(&message);
            Mox_DStringAppend(&message, "error writing \"", -1);
            Mox_DStringAppend(&message, channelName, -1);
            Mox_DStringAppend(&message, "\": ", -1);
            MoxpAppendErrorText(&message, chan->lastError);
            Mox_SetObjResult(interp, MoxDStringToObj(&message));
            return MOX_ERROR;
        }
        return MOX_OK;
    }

wrongArgs:
    Mox_WrongNumArgs(interp, 1, objv, "?-nonewline? ?channelId? string");
    return MOX_ERROR;
}
