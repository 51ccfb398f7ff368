// The readers under fuzzing: their seed inputs (made by the library itself), how a mutated seed
// becomes a reader's input, and the checks run on every input.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mutator.h"

namespace nerixfuzz {

struct Outcome {
    bool accepted = false;
    std::string fault;  // a wrong result that no sanitizer sees; empty when all is well
    std::string detail;  // where it shows, for the report
};

// Where two texts first differ, with some context of each, printable.
std::string firstDifference(const std::string& a, const std::string& b);

struct Target {
    std::string name;
    std::vector<std::string> seeds;
    Mutator mutator;
    // Turns a mutated seed into the reader's input: fixes checksums (mostly: a checksum that
    // refuses every change would hide the reader behind it), compresses.
    std::function<std::string(std::string mutated, Rng& rng, const Mutator& m)> finish;
    // The reader's input made of an unchanged seed (null: the seed itself).
    std::function<std::string(const std::string& seed)> asIs;
    std::function<Outcome(const std::string& input)> run;
};

// The checks run besides the sanitizers' own: name and what it asks.
struct Check {
    const char* name;
    const char* about;
};
const std::vector<Check>& checks();
// Checks left out for the target about to run: the names whose "target:check" matches one of
// the patterns (shell wildcards).
void leaveOut(const std::string& target, const std::vector<std::string>& patterns);

// `scratch`: a directory of this process for the files the file readers read.
std::vector<Target> makeTargets(const std::string& scratch);

}  // namespace nerixfuzz
