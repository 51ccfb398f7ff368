// nerix_fuzz: a seeded fuzz pass over the readers of the native libraries, meant to run built
// with AddressSanitizer and UBSan. Each target starts from inputs the library wrote itself,
// mutates them, reads them and checks what came back. Any sanitizer report, an input that takes
// memory beyond its bound or never finishes, or a wrong result ends the pass with a failure and
// leaves the input behind for --replay.
#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/internal.h"
#include "guard.h"
#include "targets.h"

using namespace nerixfuzz;

namespace {

const char* const kUsage =
    "usage: nerix_fuzz [options] [target...]\n"
    "  --seconds S       time for the whole pass, shared by the targets (default 60)\n"
    "  --iterations N    inputs per target instead of a time (reproducible on any machine)\n"
    "  --seed N          seed of the mutations (default 1)\n"
    "  --skip A,B        targets, or checks as target:check, to leave out (shell wildcards)\n"
    "  --out DIR         where failing inputs are saved (default: the current directory)\n"
    "  --hang-seconds H  longest time one input may take (default 20)\n"
    "  --verbose         print the libraries' messages (refusals and warnings)\n"
    "  --list            print the names of the targets and of the checks\n"
    "  --replay FILE T   run one saved input through target T\n";

struct Options {
    double seconds = 60;
    uint64_t iterations = 0;
    uint64_t seed = 1;
    std::vector<std::string> skip, only;
    std::string out = ".";
    double hangSeconds = 20;
    bool list = false;
    bool verbose = false;
    std::string replayFile, replayTarget;
};

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--list") {
            o.list = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--replay") {
            if (i + 2 >= argc) return false;
            o.replayFile = argv[++i];
            o.replayTarget = argv[++i];
        } else if (a == "--seconds" || a == "--iterations" || a == "--seed" || a == "--skip" || a == "--out" ||
                   a == "--hang-seconds") {
            if (!(v = value())) return false;
            char* end = nullptr;
            if (a == "--seconds") o.seconds = std::strtod(v, &end);
            if (a == "--hang-seconds") o.hangSeconds = std::strtod(v, &end);
            if (a == "--iterations") o.iterations = std::strtoull(v, &end, 10);
            if (a == "--seed") o.seed = std::strtoull(v, &end, 10);
            if (end && (*end || end == v)) return false;
            if (a == "--skip") o.skip = splitList(v);
            if (a == "--out") o.out = v;
        } else if (!a.empty() && a[0] != '-') {
            o.only.push_back(a);
        } else {
            return false;
        }
    }
    return true;
}

std::string selfPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "nerix_fuzz";
}

uint64_t nameHash(const std::string& s) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

struct Result {
    uint64_t inputs = 0, accepted = 0, faults = 0;
    double seconds = 0;
};

// Pool of inputs to mutate: the seeds, and mutants that a reader accepted (they got past the
// first checks, so their mutants reach further). Bounded, so that old entries make way.
constexpr size_t kPoolSize = 256;

Result fuzzTarget(const Target& t, const Options& o, double seconds) {
    Result r;
    const std::string save = o.out + "/fuzz-" + t.name + ".input";
    const std::string hint = selfPath() + " --replay " + save + " " + t.name;
    auto reportFault = [&](const std::string& fault, const std::string& detail, uint64_t it) {
        // The first fault's input is kept; the count of the others is reported.
        if (++r.faults > 1) return;
        guard::saveInput();
        std::fprintf(stderr, "fuzz: %s: %s (iteration %llu); the input is saved as %s\nfuzz: replay it with: %s\n",
                         t.name.c_str(), fault.c_str(), static_cast<unsigned long long>(it), save.c_str(), hint.c_str());
        if (!detail.empty()) std::fprintf(stderr, "fuzz: %s\n", detail.c_str());
    };
    leaveOut(t.name, o.skip);
    const auto start = std::chrono::steady_clock::now();

    // The library's own files must read, and the repair must find nothing to repair in them
    // (else it would hide the reader behind its checks instead of getting past them).
    for (size_t i = 0; i < t.seeds.size(); ++i) {
        const std::string input = t.wrap ? t.wrap(t.seeds[i]) : t.seeds[i];
        guard::setInput(t.name, input, 0, save, hint);
        Outcome out = t.run(input);
        if (!out.accepted && out.fault.empty()) out.fault = "seed " + std::to_string(i) + " made by the library is refused";
        if (out.fault.empty() && t.repair && t.repair(t.seeds[i]) != t.seeds[i])
            out.fault = "the driver's repair changes seed " + std::to_string(i) + " made by the library";
        if (!out.fault.empty()) reportFault(out.fault, out.detail, 0);
        guard::inputDone();
    }

    Rng rng(o.seed ^ nameHash(t.name));
    std::vector<std::string> pool = t.seeds;
    for (uint64_t it = 1;; ++it) {
        if (o.iterations ? it > o.iterations
                         : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds)
            break;
        // Half the time a seed itself, else an accepted mutant (or a seed while there are none):
        // the seeds hold the most content and must not be crowded out by small mutants.
        const bool fromSeeds = rng.chance(2) || pool.size() == t.seeds.size();
        const std::string& parent = fromSeeds ? pool[rng.below(t.seeds.size())]
                                              : pool[t.seeds.size() + rng.below(pool.size() - t.seeds.size())];
        std::string mutated = t.mutator.mutate(parent, pool, rng);
        if (t.repair && !rng.chance(8)) mutated = t.repair(std::move(mutated));
        std::string input = t.wrap ? t.wrap(mutated) : mutated;
        if (t.wrap && rng.chance(8)) input = t.mutator.mutate(input, {}, rng);
        guard::setInput(t.name, input, it, save, hint);
        const Outcome out = t.run(input);
        ++r.inputs;
        if (out.accepted) {
            ++r.accepted;
            if (mutated.size() <= (1u << 20)) {
                if (pool.size() < kPoolSize)
                    pool.push_back(std::move(mutated));
                else
                    pool[t.seeds.size() + rng.below(kPoolSize - t.seeds.size())] = std::move(mutated);
            }
        }
        if (!out.fault.empty()) reportFault(out.fault, out.detail, it);
        guard::inputDone();
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

int replay(const std::vector<Target>& targets, const Options& o) {
    for (const Target& t : targets) {
        if (t.name != o.replayTarget) continue;
        std::ifstream f(o.replayFile, std::ios::binary);
        if (!f) {
            std::fprintf(stderr, "nerix_fuzz: cannot read %s\n", o.replayFile.c_str());
            return 2;
        }
        std::stringstream s;
        s << f.rdbuf();
        const std::string input = s.str();
        leaveOut(t.name, o.skip);
        guard::setInput(t.name, input, 0, o.replayFile, "(replaying)");
        const Outcome out = t.run(input);
        guard::inputDone();
        std::printf("%s: %zu bytes %s%s%s\n", t.name.c_str(), input.size(), out.accepted ? "accepted" : "refused",
                    out.fault.empty() ? "" : "; fault: ", out.fault.c_str());
        if (!out.detail.empty()) std::printf("%s\n", out.detail.c_str());
        return out.fault.empty() ? 0 : 1;
    }
    std::fprintf(stderr, "nerix_fuzz: no target %s\n", o.replayTarget.c_str());
    return 2;
}

void printMessage(void*, const char* message, LogLevel_t) { std::fprintf(stderr, "  library: %s\n", message); }

}  // namespace

// Defaults of the sanitizers for this program (the environment's options come on top): a stack
// with every UBSan report, and an end before a runaway process takes the machine's memory.
extern "C" __attribute__((visibility("default"))) const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "hard_rss_limit_mb=4096";
}

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The file readers read a file per input: in memory (/dev/shm) when the machine has it, as
    // writing to a disk would take most of the time.
    std::string scratch;
    const char* tmp = std::getenv("TMPDIR");
    for (std::string dir : {std::string("/dev/shm"), std::string(tmp && *tmp ? tmp : "/tmp")}) {
        dir += "/nerix-fuzz-XXXXXX";
        if (mkdtemp(&dir[0])) {
            scratch = dir;
            break;
        }
    }
    if (scratch.empty()) {
        std::perror("nerix_fuzz: mkdtemp");
        return 2;
    }
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{scratch};

    guard::install(o.hangSeconds, scratch);
    if (o.verbose || !o.replayFile.empty()) nerix::addSink(printMessage, nullptr);
    const std::vector<Target> targets = makeTargets(scratch);
    if (o.list) {
        for (const Target& t : targets) std::printf("target %s\n", t.name.c_str());
        for (const Check& c : checks()) std::printf("check  %-10s %s\n", c.name, c.about);
        return 0;
    }
    // A pattern leaves out the targets it names, or checks ("target:check"); it must match.
    auto matches = [](const std::string& pattern, const std::string& name) {
        return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
    };
    for (const std::string& p : o.skip) {
        bool used = false;
        for (const Target& t : targets) {
            used = used || matches(p, t.name);
            for (const Check& c : checks()) used = used || matches(p, t.name + ":" + c.name);
        }
        if (!used) {
            std::fprintf(stderr, "nerix_fuzz: --skip %s matches no target and no target:check (see --list)\n", p.c_str());
            return 2;
        }
    }
    for (const std::string& n : o.only) {
        bool known = false;
        for (const Target& t : targets) known = known || t.name == n;
        if (!known) {
            std::fprintf(stderr, "nerix_fuzz: no target %s (see --list)\n", n.c_str());
            return 2;
        }
    }
    if (!o.replayFile.empty()) return replay(targets, o);

    std::vector<const Target*> chosen;
    for (const Target& t : targets) {
        bool skipped = false, wanted = o.only.empty();
        for (const std::string& p : o.skip) skipped = skipped || matches(p, t.name);
        for (const std::string& n : o.only) wanted = wanted || n == t.name;
        if (wanted && !skipped) chosen.push_back(&t);
    }
    if (chosen.empty()) return 0;
    std::filesystem::create_directories(o.out);

    std::printf("fuzz: seed %llu, %s%s\n", static_cast<unsigned long long>(o.seed),
                o.iterations ? (std::to_string(o.iterations) + " inputs per target").c_str()
                             : (std::to_string(int(o.seconds)) + " s in all").c_str(),
                guard::measuresMemory() ? "" : " (no AddressSanitizer: memory bound not checked)");
    if (!o.skip.empty()) {
        std::printf("fuzz: skipped:");
        for (const std::string& n : o.skip) std::printf(" %s", n.c_str());
        std::printf("\n");
    }
    std::fflush(stdout);
    uint64_t faults = 0;
    for (const Target* t : chosen) {
        const Result r = fuzzTarget(*t, o, o.seconds / double(chosen.size()));
        faults += r.faults;
        std::printf("fuzz: %-13s %8llu inputs %8llu accepted %6.1f s%s\n", t->name.c_str(),
                    static_cast<unsigned long long>(r.inputs), static_cast<unsigned long long>(r.accepted), r.seconds,
                    r.faults ? (", " + std::to_string(r.faults) + " FAULTS").c_str() : "");
        std::fflush(stdout);
    }
    return faults ? 1 : 0;
}
