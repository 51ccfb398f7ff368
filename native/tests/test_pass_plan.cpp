// Sharing the passes of a samples target among render nodes of different speeds, whose reports
// arrive late: together they render the passes the target needs, no more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "nerix/remote/pass_plan.h"

using namespace nerix;

namespace {

// The time of one pass of the local node, in seconds: a tick of the simulation.
constexpr double kTick = 0.01;

// A remote node in ticks: it renders `speed` passes a tick up to the limit it has heard of; its
// reports and the client's limits each take `lag` ticks to arrive.
struct SimNode {
    double speed = 1;
    int lag = 0;
    int diesAt = -1;   // the tick its connection is lost, -1: never
    int hangsAt = -1;  // the tick from which it renders nothing, its connection open, -1: never
    double work = 0;
    uint64_t done = 0, limitHeard = 0;
    std::deque<std::pair<int, uint64_t>> reports, limits;  // (arrival tick, value)
};

struct Case {
    std::string name;
    double targetSpp;
    bool localNode;
    std::vector<SimNode> nodes;
};

struct Outcome {
    uint64_t passes = 0;  // rendered by every node, the lost one's reported passes included
    int ticks = 0;
    std::vector<uint64_t> perNode;
};

Outcome simulate(Case c) {
    constexpr uint64_t kPixels = 10;
    std::vector<RemoteShare> shares(c.nodes.size());
    for (auto& s : shares) s.limit = 0;  // as a render with a target starts
    uint64_t local = 0;
    Outcome out;
    for (int tick = 0; tick < 100000; ++tick) {
        uint64_t reported = local;
        for (size_t i = 0; i < c.nodes.size(); ++i) {
            SimNode& n = c.nodes[i];
            shares[i].alive = n.diesAt < 0 || tick < n.diesAt;
            if (!shares[i].alive) n.reports.clear();  // a lost connection brings nothing more
            while (!n.reports.empty() && n.reports.front().first <= tick) {
                shares[i].done = n.reports.front().second;
                shares[i].rate = n.speed / kTick;
                n.reports.pop_front();
            }
            reported += shares[i].done;
        }
        // The client's control thread halts, as the renderer does, once the reported passes reach
        // the target.
        if (static_cast<double>(reported) >= c.targetSpp) {
            out.ticks = tick;
            break;
        }
        const bool localPass =
            planPasses({c.targetSpp, reported * kPixels, kPixels, c.localNode, 1 / kTick, tick * kTick}, shares);
        EXPECT_TRUE(c.localNode || !localPass) << c.name;
        if (localPass) ++local;
        for (size_t i = 0; i < c.nodes.size(); ++i) {
            SimNode& n = c.nodes[i];
            if (n.diesAt >= 0 && tick >= n.diesAt) continue;
            if (n.limits.empty() || n.limits.back().second != shares[i].limit) n.limits.push_back({tick + n.lag, shares[i].limit});
            while (!n.limits.empty() && n.limits.front().first <= tick) {
                n.limitHeard = n.limits.front().second;
                n.limits.pop_front();
            }
            if (n.hangsAt < 0 || tick < n.hangsAt) n.work += n.speed;
            const uint64_t before = n.done;
            while (n.work >= 1 && n.done < n.limitHeard) {
                n.work -= 1;
                ++n.done;
            }
            if (n.done == n.limitHeard) n.work = 0;  // a node at its limit waits
            if (n.done != before) n.reports.push_back({tick + n.lag, n.done});
        }
    }
    // What every node rendered (a lost one: what it brought before), reported or not yet.
    out.perNode.push_back(local);
    for (size_t i = 0; i < c.nodes.size(); ++i) out.perNode.push_back(shares[i].alive ? c.nodes[i].done : shares[i].done);
    for (uint64_t n : out.perNode) out.passes += n;
    return out;
}

SimNode node(double speed, int lag, int diesAt = -1, int hangsAt = -1) {
    SimNode n;
    n.speed = speed;
    n.lag = lag;
    n.diesAt = diesAt;
    n.hangsAt = hangsAt;
    return n;
}

}  // namespace

TEST(PassPlan, NodesTogetherRenderWhatTheTargetNeeds) {
    const Case cases[] = {
        {"local and one remote alike", 64, true, {node(1, 3)}},
        {"a fast remote far away", 16, true, {node(8, 10)}},
        {"a fast remote half a second away", 2000, true, {node(8, 50)}},
        {"a slow remote", 40, true, {node(0.25, 2)}},
        {"remote nodes only", 100, false, {node(2, 2), node(3, 5)}},
        {"one remote only", 9, false, {node(0.5, 1)}},
        {"a fraction of a pass", 7.5, true, {node(1, 1), node(4, 1)}},
        {"a node lost halfway", 60, true, {node(2, 2), node(2, 2, 10)}},
        {"the only remote lost", 30, false, {node(1, 1, 8), node(1, 4)}},
        {"a node that hangs", 300, true, {node(2, 2, -1, 20), node(1, 1)}},
        {"the only remote hangs at once", 5, true, {node(1, 1, -1, 0)}},
    };
    for (const Case& c : cases) {
        const Outcome o = simulate(c);
        ASSERT_GT(o.ticks, 0) << c.name << ": the render never ended";
        // Exactly the passes the target needs: no node renders beyond what it was handed.
        EXPECT_EQ(o.passes, static_cast<uint64_t>(std::ceil(c.targetSpp))) << c.name;
    }
}

TEST(PassPlan, SharesFollowTheNodesSpeeds) {
    // A remote node eight times as fast as the local one does most of the work, and the render
    // takes about as long as the nodes' joint speed allows, late reports notwithstanding.
    const Outcome o = simulate({"fast remote", 900, true, {node(8, 3)}});
    ASSERT_EQ(o.perNode.size(), 2u);
    EXPECT_EQ(o.passes, 900u);
    EXPECT_GT(o.perNode[1], 700u);
    EXPECT_LT(o.ticks, 900 / 9 * 2);
}

TEST(PassPlan, WithoutATargetEveryNodeRendersFreely) {
    std::vector<RemoteShare> shares(2);
    shares[0].limit = 5;
    EXPECT_TRUE(planPasses({0, 1000, 10, true, 1.0}, shares));
    EXPECT_FALSE(planPasses({0, 1000, 10, false, 0}, shares));
    for (const auto& s : shares) EXPECT_EQ(s.limit, net::kNoPassLimit);
    // A target set during the render: each node keeps what it did and is handed passes from there.
    shares[0].done = 7;
    shares[1].done = 3;
    planPasses({20, 100, 10, false, 0}, shares);
    EXPECT_GE(shares[0].limit, 7u);
    EXPECT_GE(shares[1].limit, 3u);
    EXPECT_LE(shares[0].limit + shares[1].limit - 10, 10u);
}
