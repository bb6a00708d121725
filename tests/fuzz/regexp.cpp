// regexp.cpp: fuzz target for the regular-expression compiler and matcher.
//
// Input: one byte of compile flags, one of execution flags, then the pattern
// and the subject separated by the first NUL byte (both read as Latin-1
// 16-bit characters). Invariants: compiling is deterministic; a match lies in
// the subject, every submatch lies inside the match; the small-cache run gives
// the same answer; any status is one the engine defines.
#include <cstdlib>
#include <cstring>

#include "moxRegInt.h"

namespace {

bool IsKnownStatus(int status)
{
    return status >= MOX_REG_OKAY && status <= MOX_REG_ECOLORS && status != 14;
}

void CheckRanges(const MatchRange *ranges, size_t count, size_t length)
{
    if (ranges[0].start < 0 || ranges[0].start > ranges[0].end || ranges[0].end > static_cast<long>(length)) abort();
    for (size_t i = 1; i < count; i++) {
        if (ranges[i].start == -1 && ranges[i].end == -1) continue;
        if (ranges[i].start < ranges[0].start || ranges[i].end > ranges[0].end || ranges[i].start > ranges[i].end) {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096) return 0;
    int cflags = data[0] & (MOX_REG_ADVANCED | MOX_REG_QUOTE | MOX_REG_NOCASE | MOX_REG_EXPANDED | MOX_REG_NLSTOP |
            MOX_REG_NLANCH);
    int eflags = data[1] & (MOX_REG_NOTBOL | MOX_REG_NOTEOL | MOX_REG_SMALL_CACHE);
    const uint8_t *rest = data + 2;
    size_t restSize = size - 2;
    const uint8_t *separator = static_cast<const uint8_t *>(memchr(rest, 0, restSize));
    size_t patternSize = separator != nullptr ? static_cast<size_t>(separator - rest) : restSize;
    size_t textSize = separator != nullptr ? restSize - patternSize - 1 : 0;
    Mox_UniChar *pattern = static_cast<Mox_UniChar *>(malloc(sizeof(Mox_UniChar) * (patternSize + 1)));
    Mox_UniChar *text = static_cast<Mox_UniChar *>(malloc(sizeof(Mox_UniChar) * (textSize + 1)));
    for (size_t i = 0; i < patternSize; i++) pattern[i] = rest[i];
    for (size_t i = 0; i < textSize; i++) text[i] = separator[1 + i];

    CompiledRegex re, again;
    int status = MoxReComp(&re, pattern, patternSize, cflags);
    if (!IsKnownStatus(status)) abort();
    if (MoxReComp(&again, pattern, patternSize, cflags) != status) abort();
    if (status == MOX_REG_OKAY) {
        MoxReFree(&again);
        size_t count = re.nsub + 1;
        MatchRange *ranges = static_cast<MatchRange *>(malloc(sizeof(MatchRange) * count));
        int result = MoxReExec(&re, text, textSize, nullptr, count, ranges, eflags & ~MOX_REG_SMALL_CACHE);
        if (!IsKnownStatus(result) || result == MOX_REG_ASSERT) abort();
        if (result == MOX_REG_OKAY) CheckRanges(ranges, count, textSize);
        MatchRange first = ranges[0];
        int smallResult = MoxReExec(&re, text, textSize, nullptr, count, ranges, eflags | MOX_REG_SMALL_CACHE);
        if (smallResult != result) abort();
        if (result == MOX_REG_OKAY && (ranges[0].start != first.start || ranges[0].end != first.end)) abort();
        free(ranges);
        MoxReFree(&re);
    }
    free(pattern);
    free(text);
    return 0;
}
