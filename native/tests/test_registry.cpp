// The live-object registry that checks every incoming handle, and the release counters.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "common/internal.h"

namespace {

struct Obj {
    alignas(16) char pad[16];
};

}  // namespace

TEST(Registry, KnowsExactlyWhatWasAddedAndNotRemoved) {
    nerix::Registry<Obj> reg;
    std::vector<Obj> objs(5000);
    std::mt19937 rng(7);
    std::vector<size_t> order(objs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) reg.add(&objs[i]);
    reg.add(&objs[0]);  // twice: still one entry
    EXPECT_EQ(reg.size(), objs.size());
    // Remove every third object in another random order; the rest must all still be found
    // (removal moves entries around inside the table).
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order)
        if (i % 3 == 0) reg.remove(&objs[i]);
    reg.remove(&objs[0]);  // not there any more: nothing happens
    for (size_t i = 0; i < objs.size(); ++i) ASSERT_EQ(reg.get(&objs[i]), i % 3 ? &objs[i] : nullptr) << i;
    EXPECT_EQ(reg.get(nullptr), nullptr);
    EXPECT_EQ(reg.get(reinterpret_cast<char*>(&objs[1]) + 1), nullptr);  // inside an object
    EXPECT_EQ(reg.size(), objs.size() - (objs.size() + 2) / 3);
}

// Readers never miss a live object while writers add, remove and grow the table next to it, and
// never see one that is gone.
TEST(Registry, ReadersAreRightWhileWritersChangeTheTable) {
    nerix::Registry<Obj> reg;
    std::vector<Obj> stable(1500), churn(30000), never(64);
    for (auto& o : stable) reg.add(&o);
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0};
    std::vector<std::thread> readers;
    for (int k = 0; k < 3; ++k)
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (auto& o : stable)
                    if (reg.get(&o) != &o) ++wrong;
                for (auto& o : never)
                    if (reg.get(&o)) ++wrong;
            }
        });
    // The table grows many times over and entries move on every removal.
    for (int round = 0; round < 3; ++round) {
        for (auto& o : churn) reg.add(&o);
        for (auto& o : churn) reg.remove(&o);
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(reg.size(), stable.size());
}

TEST(ReleaseCounters, CountEachKindApartFromAnyThread) {
    const long before = nerix::releaseCount("test-kind-a");
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) nerix::countRelease(i % 2 ? "test-kind-a" : "test-kind-b");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(nerix::releaseCount("test-kind-a"), before + 2000);
    EXPECT_EQ(nerix::releaseCount(std::string("test-kind-b").c_str()), 2000);  // found by its text
    EXPECT_EQ(nerix::releaseCount("never counted"), 0);
}
