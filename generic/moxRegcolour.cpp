// moxRegcolour.cpp: the colour map of a compiled regular expression.
//
// Every character gets one colour; characters that no set of the expression
// tells apart share it. The map is two-level (256 blocks of 256 characters,
// identical blocks stored once) and each set records its colours as a bit set.
// The compiler that gathers the sets is moxRegcomp.cpp.
#include "moxRegInt.h"

#include <cstdlib>

// ---- colours ------------------------------------------------------------------------

namespace {

// Divides the 65536 characters into colours so that two characters share one when each set treats
// them alike, and writes the result into the arena of the compiled expression. MoxRegBuildColours
// first cuts the character range at the set boundaries, then starts with a single colour and
// refines it set by set. FillColourTables turns the coloured intervals into the block table and
// the bit set of each RegSet, and the categories are read back from those bit sets last. The
// passes share one ColourState, whose arrays are plain heap memory released before the function
// returns.
struct Interval {
    int lo;
    int hi;
    int colour;
};

// Working state of one build. The intervals are sorted, leave no gaps and cover 0 to 0xFFFF.
// Colours are numbered from 0 to numColours - 1 and index sizes, inside and newColour.
struct ColourState {
    Interval *intervals;
    int numIntervals;
    int *sizes;        // characters per colour
    // Must be zero throughout between calls of RefineBySet, since a zero marks a colour as not yet
    // met.
    int *inside;       // scratch per colour
    int *newColour;    // scratch per colour
    int *touched;
    int numColours;
    // A limit on the number of colours, not the length of the arrays. Those are sized by the
    // interval count, which the colours cannot exceed because each owns at least one interval.
    int capacity;
};

// Binary search for the last interval that starts at or before c; there is one because the first
// interval starts at 0. The midpoint is rounded up so that lo = mid still makes progress when two
// candidates remain.
int FindInterval(const ColourState *cs, int c)
{
    int lo = 0, hi = cs->numIntervals - 1;
    while (lo < hi) {
        int mid = (lo + hi + 1) / 2;
        if (cs->intervals[mid].lo <= c) lo = mid; else hi = mid - 1;
    }
    return lo;
}

// Splits every colour that the set covers only in part.
bool RefineBySet(ColourState *cs, const RegSet *set)
{
    int numTouched = 0;
    for (int r = 0; r < set->numRanges; r++) {
        for (int i = FindInterval(cs, set->ranges[2 * r]); i < cs->numIntervals && cs->intervals[i].lo <=
                set->ranges[2 * r + 1]; i++) {
            int colour = cs->intervals[i].colour;
            if (cs->inside[colour] == 0) cs->touched[numTouched++] = colour;
            cs->inside[colour] += cs->intervals[i].hi - cs->intervals[i].lo + 1;
        }
    }
    bool ok = true;
    for (int t = 0; t < numTouched; t++) {
        int colour = cs->touched[t];
        cs->newColour[colour] = colour;
        // A colour wholly inside the set keeps its number. If colour 0 has 65536 characters and
        // the set is a to c, inside is 3, so a new colour gets those 3 and colour 0 keeps 65533.
        if (cs->inside[colour] == cs->sizes[colour]) continue;
        if (cs->numColours >= cs->capacity) {
            ok = false;
            continue;
        }
        cs->newColour[colour] = cs->numColours;
        cs->sizes[cs->numColours] = cs->inside[colour];
        cs->sizes[colour] -= cs->inside[colour];
        cs->numColours++;
    }
    for (int r = 0; ok && r < set->numRanges; r++) {
        for (int i = FindInterval(cs, set->ranges[2 * r]); i < cs->numIntervals && cs->intervals[i].lo <=
                set->ranges[2 * r + 1]; i++) {
            // The ranges of a set are disjoint, so an interval is recoloured once; a second visit
            // would look up newColour for a number made in this very call.
            cs->intervals[i].colour = cs->newColour[cs->intervals[i].colour];
        }
    }
    for (int t = 0; t < numTouched; t++) {
        cs->inside[cs->touched[t]] = 0;
    }
    return ok;
}

int CompareInts(const void *a, const void *b)
{
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

// Elementary intervals: the set boundaries cut 0..FFFF into pieces no set splits.
void BuildIntervals(ColourState *cs, const RegSet *sets, int numSets)
{
    int numBounds = 1;
    for (int s = 0; s < numSets; s++) numBounds += 2 * sets[s].numRanges;
    int *bounds = static_cast<int *>(Mox_Alloc(sizeof(int) * numBounds));
    int n = 0;
    bounds[n++] = 0;
    for (int s = 0; s < numSets; s++) {
        for (int r = 0; r < sets[s].numRanges; r++) {
            bounds[n++] = sets[s].ranges[2 * r];
            // A range that reaches 0xFFFF has no character after it and adds no second cut. For
            // the single set b to d the cuts are 0, 98 and 101, giving the intervals 0-97, 98-100
            // and 101-65535.
            if (sets[s].ranges[2 * r + 1] < 0xFFFF) bounds[n++] = sets[s].ranges[2 * r + 1] + 1;
        }
    }
    qsort(bounds, n, sizeof(int), CompareInts);
    cs->intervals = static_cast<Interval *>(Mox_Alloc(sizeof(Interval) * n));
    cs->numIntervals = 0;
    for (int i = 0; i < n; i++) {
        if (i > 0 && bounds[i] == bounds[i - 1]) continue;
        cs->intervals[cs->numIntervals++] = {bounds[i], 0, 0};
    }
    for (int i = 0; i < cs->numIntervals; i++) {
        cs->intervals[i].hi = i + 1 < cs->numIntervals ? cs->intervals[i + 1].lo - 1 : 0xFFFF;
    }
    Mox_Free(bounds);
}

uint32_t HashBlock(const uint16_t *block)
{
    uint32_t hash = 2166136261u;
    for (int i = 0; i < 256; i++) hash = (hash ^ block[i]) * 16777619u;
    return hash;
}

// The two-level colour table: identical 256-character blocks are stored once.
void FillColourTables(RegGuts *guts, const ColourState *cs)
{
    // Room for 256 blocks is enough because a high byte adds at most one. A mixed block is written
    // into the next free slot and kept there by raising numBlocks.
    uint16_t *unique = static_cast<uint16_t *>(Mox_Alloc(sizeof(uint16_t) * 256 * 256));
    int *uniformBlock = static_cast<int *>(Mox_Alloc(sizeof(int) * cs->numColours));
    // Fills the ints with -1, the mark for a colour that has no block yet.
    memset(uniformBlock, 0xFF, sizeof(int) * cs->numColours);
    uint32_t hashes[256];
    int blockOf[256];
    int numBlocks = 0;
    int interval = 0;
    for (int hi = 0; hi < 256; hi++) {
        while (cs->intervals[interval].hi < hi * 256) interval++;
        const Interval &first = cs->intervals[interval];
        if (first.hi >= hi * 256 + 255) {  // most blocks lie inside one interval
            if (uniformBlock[first.colour] < 0) {
                for (int lo = 0; lo < 256; lo++) unique[numBlocks * 256 + lo] = static_cast<uint16_t>(first.colour);
                // Mixed blocks get a hash with the low bit set, so zero keeps these blocks out of
                // their search.
                hashes[numBlocks] = 0;
                uniformBlock[first.colour] = numBlocks++;
            }
            blockOf[hi] = uniformBlock[first.colour];
            continue;
        }
        uint16_t *block = unique + numBlocks * 256;
        int scan = interval;
        for (int lo = 0; lo < 256; lo++) {
            int c = hi * 256 + lo;
            while (cs->intervals[scan].hi < c) scan++;
            block[lo] = static_cast<uint16_t>(cs->intervals[scan].colour);
        }
        uint32_t hash = HashBlock(block) | 1;
        int found = -1;
        for (int b = 0; b < numBlocks && found < 0; b++) {
            if (hashes[b] == hash && memcmp(unique + b * 256, block, 512) == 0) found = b;
        }
        if (found < 0) {
            hashes[numBlocks] = hash;
            found = numBlocks++;
        }
        blockOf[hi] = found;
    }
    Mox_Free(uniformBlock);
    uint16_t *blocks = MoxRegNew<uint16_t>(&guts->arena, 256 * numBlocks);
    memcpy(blocks, unique, sizeof(uint16_t) * 256 * numBlocks);
    Mox_Free(unique);
    for (int hi = 0; hi < 256; hi++) guts->colourBlocks[hi] = blocks + blockOf[hi] * 256;
    int numWords = (cs->numColours + 31) / 32;
    for (int s = 0; s < guts->numSets; s++) {
        RegSet *set = &guts->sets[s];
        set->colourBits = MoxRegNew<uint32_t>(&guts->arena, numWords);
        for (int r = 0; r < set->numRanges; r++) {
            for (int i = FindInterval(cs, set->ranges[2 * r]); i < cs->numIntervals && cs->intervals[i].lo <=
                    set->ranges[2 * r + 1]; i++) {
                int colour = cs->intervals[i].colour;
                set->colourBits[colour >> 5] |= uint32_t(1) << (colour & 31);
            }
        }
    }
}

}  // namespace

// Colours for every set; the given sets are the newline and (when >= 0) the
// word characters, so that each colour lies in one character category.
int MoxRegBuildColours(RegGuts *guts, int newlineSet, int wordSet)
{
    ColourState cs = {};
    BuildIntervals(&cs, guts->sets, guts->numSets);
    cs.capacity = MOX_REG_MAX_COLOURS;
    size_t scratch = sizeof(int) * (cs.numIntervals + 2);
    cs.sizes = static_cast<int *>(Mox_Alloc(scratch));
    cs.inside = static_cast<int *>(Mox_Alloc(scratch));
    cs.newColour = static_cast<int *>(Mox_Alloc(scratch));
    cs.touched = static_cast<int *>(Mox_Alloc(scratch));
    memset(cs.inside, 0, scratch);
    cs.sizes[0] = 65536;
    cs.numColours = 1;
    int status = MOX_REG_OKAY;
    for (int s = 0; s < guts->numSets && status == MOX_REG_OKAY; s++) {
        if (!RefineBySet(&cs, &guts->sets[s])) status = MOX_REG_ECOLORS;
    }
    if (status == MOX_REG_OKAY) {
        guts->numColours = cs.numColours;
        FillColourTables(guts, &cs);
        guts->colourCategory = MoxRegNew<uint8_t>(&guts->arena, cs.numColours);
        for (int k = 0; k < cs.numColours; k++) {
            // The newline and word sets took part in the refinement, so a colour lies wholly
            // inside or outside them and one bit decides for its characters.
            guts->colourCategory[k] = MoxRegSetHasColour(&guts->sets[newlineSet], k) ? CAT_NEWLINE
                    : (wordSet >= 0 && MoxRegSetHasColour(&guts->sets[wordSet], k)) ? CAT_WORD : CAT_OTHER;
        }
    }
    Mox_Free(cs.intervals);
    Mox_Free(cs.sizes);
    Mox_Free(cs.inside);
    Mox_Free(cs.newColour);
    Mox_Free(cs.touched);
    return status;
}
