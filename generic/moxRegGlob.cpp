// moxRegGlob.cpp: turning a simple regular expression into a glob pattern.
//
// Literal text, "^" and "$" at the ends, "." and at most one ".*" or ".+"
// translate to glob syntax; everything else is refused, so a caller that gets
// a glob may match with it instead of the regular-expression engine and get
// the same answer. The engine and the cache that uses this are moxReg*.cpp.
#include "moxInt.h"

namespace {

bool IsSpecial(char c) { return c != '\0' && strchr("$()*+.?[\\]^{|}", c) != nullptr; }

struct GlobState {
    Mox_DString *ds;
    bool lastWroteStar;  // the glob ends in a star written by the start or the previous item
    bool hasWildcard;    // a "?", a star or a backslash escape was written
    int numRuns;
};

void Put(GlobState *g, const char *bytes, int numBytes, bool isStar)
{
    Mox_DStringAppend(g->ds, bytes, numBytes);
    g->lastWroteStar = isStar;
}

int Refuse(Mox_Interp *interp, Mox_DString *ds, const char *message, const char *name)
{
    if (interp != nullptr) {
        Mox_SetObjResult(interp, Mox_NewStringObj(message, -1));
        Mox_SetErrorCode(interp, "MOX", "RE2GLOB", name, nullptr);
    }
    Mox_DStringFree(ds);
    return MOX_ERROR;
}

// "\x" inside the expression; returns false for an escape glob cannot say.
bool PutEscape(GlobState *g, char c)
{
    static const char controls[] = "a\007b\010f\014n\012r\015t\011v\013";
    if (c != '\0' && strchr("$()+.^{|}", c) != nullptr) {
        Put(g, &c, 1, false);
        return true;
    }
    if (c != '\0' && strchr("*?[]", c) != nullptr) {
        char escaped[2] = {'\\', c};
        Put(g, escaped, 2, false);
        g->hasWildcard = true;
        return true;
    }
    if (c == '\\' || c == 'B') {
        Put(g, "\\\\", 2, false);
        g->hasWildcard = true;
        return true;
    }
    for (const char *p = controls; *p != '\0'; p += 2) {
        if (*p == c) {
            Put(g, p + 1, 1, false);
            return true;
        }
    }
    return false;
}

int LiteralGlob(const char *text, int numBytes, Mox_DString *ds, int *exactPtr)
{
    Mox_DStringAppend(ds, "*", 1);
    for (int i = 0; i < numBytes; i++) {
        if (strchr("*?[\\]", text[i]) != nullptr && text[i] != '\0') Mox_DStringAppend(ds, "\\", 1);
        Mox_DStringAppend(ds, text + i, 1);
    }
    Mox_DStringAppend(ds, "*", 1);
    if (exactPtr != nullptr) *exactPtr = 0;
    return MOX_OK;
}

}  // namespace

// Null interp: no message. On error the dynamic string is freed.
int MoxReToGlob(Mox_Interp *interp, const char *reStr, int reStrLen, Mox_DString *dsPtr, int *exactPtr)
{
    if (reStrLen >= 4 && memcmp(reStr, "***=", 4) == 0) {
        return LiteralGlob(reStr + 4, reStrLen - 4, dsPtr, exactPtr);
    }
    GlobState g = {dsPtr, false, false, 0};
    int i = 0;
    bool anchorStart = reStrLen > 0 && reStr[0] == '^';
    if (anchorStart) {
        i = 1;
    } else {
        Put(&g, "*", 1, true);
    }
    bool anchorEnd = false;
    bool endsInDotStar = false;
    for (; i < reStrLen; i++) {
        char c = reStr[i];
        endsInDotStar = false;
        if (!IsSpecial(c)) {
            Put(&g, &c, 1, false);
        } else if (c == '$') {
            if (i != reStrLen - 1) return Refuse(interp, dsPtr, "$ not anchor", "NONANCHOR");
            anchorEnd = true;
        } else if (c == '.') {
            g.hasWildcard = true;
            char next = i + 1 < reStrLen ? reStr[i + 1] : '\0';
            if (next == '*') {
                if (!g.lastWroteStar) {
                    Put(&g, "*", 1, true);
                    g.numRuns++;
                }
                i++;
                endsInDotStar = true;
            } else if (next == '+') {
                Put(&g, "?*", 2, true);
                g.numRuns++;
                i++;
                endsInDotStar = true;
            } else {
                Put(&g, "?", 1, false);
            }
        } else if (c == '\\') {
            char next = i + 1 < reStrLen ? reStr[i + 1] : '\0';
            if (!PutEscape(&g, next)) return Refuse(interp, dsPtr, "invalid escape sequence", "BADESCAPE");
            i++;
        } else {
            return Refuse(interp, dsPtr, "unhandled RE special char", "UNHANDLED");
        }
    }
    if (g.numRuns > 1) {
        return Refuse(interp, dsPtr, "excessive recursive glob backtrack potential", "OVERCOMPLEX");
    }
    if (!anchorEnd && !endsInDotStar) Put(&g, "*", 1, true);
    if (exactPtr != nullptr) *exactPtr = anchorStart && anchorEnd && !g.hasWildcard ? 1 : 0;
    return MOX_OK;
}
