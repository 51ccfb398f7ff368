// How the passes of a render with a samples-per-pixel target are shared among its render nodes,
// so that their merged result stops at the target and not one network delay beyond it.
//
// A remote node renders passes up to a limit that the client raises as the render goes: by about
// a second of the node's work at a time, and near the end by the node's share of what is left,
// in proportion to its speed. The local node renders a pass only while the passes handed out fall
// short of the target. So the nodes together render the passes the target needs (a dropped sample
// counts as a sample of its pixel).
#pragma once

#include <cstdint>
#include <vector>

#include "../../common/internal.h"
#include "protocol.h"

namespace nerix {

// One remote node as the plan sees it.
struct RemoteShare {
    // Set by the caller before each plan.
    uint64_t done = 0;    // passes the node has reported
    bool alive = true;    // it still renders; the passes it was handed out and never did go to others
    double rate = 0;      // its passes per second, 0 while unknown
    // Kept by the plan; `limit` is what the node must be told.
    uint64_t limit = net::kNoPassLimit;  // passes the node may render in all
    uint64_t handedOut = 0;              // passes handed out so far; while the rate is unknown, the
                                         // next handout is as large (so the handouts double)
    uint64_t doneSeen = 0;               // `done` at the last plan
    double waitingSince = 0;             // since when the node owes passes and has brought none
};

struct PassPlanInput {
    double targetSpp = 0;      // samples per pixel wanted; 0: no target
    uint64_t doneSamples = 0;  // samples of every node so far (the remote ones as reported)
    uint64_t pixels = 1;
    bool localNode = false;    // there is a local node
    double localRate = 0;      // its passes per second, 0 while unknown
    double now = 0;            // seconds on a steady clock
};

// Raises the remote nodes' limits for the target, or lifts them without one. Returns how many
// passes the local node may render now: 0 for none, net::kNoPassLimit without a target.
NERIX_INTERNAL uint64_t planPasses(const PassPlanInput& in, std::vector<RemoteShare>& remotes);

// Seconds of a node's work handed out at a time, once its speed is known.
constexpr double kPassHandoutSeconds = 1.0;
// A node that owes passes and brings none for this long, and four times as long as they should
// take, gives them back to the others (they would wait for it for ever if it hangs) and starts
// again from one pass.
constexpr double kStalledSeconds = 10.0;

}  // namespace nerix
