// parse.cpp: the script parser.
//
// Script: a procedure-like script of ordinary commands (words, variables,
// command substitutions, braces, quotes, comments), parsed command by
// command into one reused record; bytes per second.
// Nested: "[a [a [a ...]]]" n levels deep (each level is rescanned by the
// nested parse into the same record, no allocation per level).
// Complete: the completeness test used for every interactive line.
#include <benchmark/benchmark.h>

#include <string>

#include "moxInt.h"

namespace {

std::string OrdinaryScript()
{
    std::string script;
    for (int index = 0; index < 200; index++) {
        script += "# step " + std::to_string(index) + "\n";
        script += "set total [expr {$total + $values(" + std::to_string(index) + ")}]\n";
        script += "if {$total > 10} { puts \"big: $total\" } else { lappend small $total }\n";
        script += "foreach {k v} [dict get $cfg opts] { set opt($k) $v }; incr count\n";
    }
    return script;
}

int ParseAll(const std::string &script, Mox_Parse *parsePtr)
{
    const char *p = script.data();
    const char *end = p + script.size();
    int words = 0;
    while (p < end) {
        if (Mox_ParseCommand(nullptr, p, static_cast<int>(end - p), 0, parsePtr) != MOX_OK) {
            return -1;
        }
        words += parsePtr->wordCount;
        p = parsePtr->commandBegin + parsePtr->commandLength;
        Mox_FreeParse(parsePtr);
    }
    return words;
}

void Script(benchmark::State &state)
{
    std::string script = OrdinaryScript();
    Mox_Parse parse;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ParseAll(script, &parse));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(script.size()));
}
BENCHMARK(Script);

void Nested(benchmark::State &state)
{
    std::string script = "x ";
    for (int64_t index = 0; index < state.range(0); index++) {
        script += "[a ";
    }
    script.append(static_cast<size_t>(state.range(0)), ']');
    Mox_Parse parse;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ParseAll(script, &parse));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(script.size()));
}
BENCHMARK(Nested)->Arg(10)->Arg(100)->Arg(900);

void Complete(benchmark::State &state)
{
    std::string script = OrdinaryScript();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Mox_CommandComplete(script.c_str()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(script.size()));
}
BENCHMARK(Complete);

}  // namespace
