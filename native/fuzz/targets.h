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
    std::vector<std::string> seeds;  // payloads, as the library wrote them
    Mutator mutator;
    // Repairs what guards a mutated payload as a whole (checksums, a frame's length), so that
    // changes reach the reader behind it; null when nothing does. Mostly applied.
    std::function<std::string(std::string payload)> repair;
    // Makes the reader's input of a payload (gzip for the compressed formats); null: itself.
    // The input itself is sometimes mutated again.
    std::function<std::string(const std::string& payload)> wrap;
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
