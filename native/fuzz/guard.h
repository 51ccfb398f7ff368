// What the fuzz driver watches besides the sanitizers' own checks: the memory a reader takes for
// its input, and inputs that never finish. Whatever ends the process (a sanitizer report, the
// memory bound, a hang) first saves the input and prints how to replay it.
#pragma once

#include <cstdint>
#include <string>

namespace nerixfuzz::guard {

// Installs the allocation hooks, the sanitizers' death callback and the hang watchdog.
// `hangSeconds` bounds one input; 0 leaves inputs unbounded.
// `scratch`: the process's own directory of files, removed when a fault ends the process.
void install(double hangSeconds, const std::string& scratch);
// False in a build without AddressSanitizer: the memory bound is then not checked.
bool measuresMemory();

// The input about to be run, for the reports (kept by reference until the next call).
void setInput(const std::string& target, const std::string& bytes, uint64_t iteration, const std::string& savePath,
              const std::string& replayHint);
void inputDone();

// While armed, the live heap may grow by at most 64 MiB + 32 bytes for each input byte: a reader
// must never take memory that its input does not carry.
void arm(uint64_t inputBytes);
// The same with a bound of its own: the live heap may grow by at most `bytes`.
void armWithin(uint64_t bytes, uint64_t inputBytes);
void disarm();

// Writes the current input to its save path (for faults found by the driver's own checks).
void saveInput();

}  // namespace nerixfuzz::guard
