#include "pass_plan.h"

#include <algorithm>
#include <cmath>

namespace nerix {

uint64_t planPasses(const PassPlanInput& in, std::vector<RemoteShare>& remotes) {
    if (!(in.targetSpp > 0)) {
        for (auto& r : remotes) r.limit = net::kNoPassLimit;
        return in.localNode ? net::kNoPassLimit : 0;
    }
    // Passes the target still needs (a pass gives every pixel one sample), less those handed out
    // and not done yet. Far beyond any render, the count is clamped.
    const double spp = static_cast<double>(in.doneSamples) / static_cast<double>(std::max<uint64_t>(1, in.pixels));
    const double missing = std::min(std::ceil(in.targetSpp - spp), 1e15);
    int64_t left = missing > 0 ? static_cast<int64_t>(missing) : 0;
    for (auto& r : remotes) {
        if (!r.alive) continue;
        // A target set during the render: what a node did so far is its own.
        if (r.limit == net::kNoPassLimit || r.limit < r.done) r.limit = r.done;
        if (r.done != r.doneSeen) {
            r.doneSeen = r.done;
            r.waitingSince = in.now;
        }
        if (r.limit > r.done) {
            const double expected = r.rate > 0 ? static_cast<double>(r.limit - r.done) / r.rate : 0;
            if (in.now - r.waitingSince > std::max(kStalledSeconds, 4 * expected)) {
                r.limit = r.done;
                r.rate = 0;
                r.handedOut = 0;
            }
        }
        left -= static_cast<int64_t>(std::min<uint64_t>(r.limit - r.done, INT64_MAX / 2));
    }
    if (left <= 0) return 0;

    // Speeds not known yet are taken as the mean of those known, or all alike.
    double knownSum = 0;
    int known = 0;
    if (in.localNode && in.localRate > 0) knownSum += in.localRate, ++known;
    for (const auto& r : remotes)
        if (r.alive && r.rate > 0) knownSum += r.rate, ++known;
    const double fallback = known ? knownSum / known : 1.0;
    auto speed = [&](double rate) { return rate > 0 ? rate : fallback; };
    double speedLeft = in.localNode ? speed(in.localRate) : 0;
    for (const auto& r : remotes)
        if (r.alive) speedLeft += speed(r.rate);

    for (auto& r : remotes) {
        if (!r.alive) continue;
        const double rate = speed(r.rate);
        const double share = speedLeft > 0 ? static_cast<double>(left) * rate / speedLeft : static_cast<double>(left);
        speedLeft -= rate;
        const uint64_t window = r.rate > 0 ? static_cast<uint64_t>(std::clamp(std::ceil(r.rate * kPassHandoutSeconds), 1.0, 1e15))
                                           : std::max<uint64_t>(1, r.handedOut);
        const uint64_t inHand = r.limit - r.done;
        // A node with half its window still to do is asked again later, not for every pass.
        if (inHand > window / 2) continue;
        // Beside a local node a remote one takes whole shares only, the local node the rest; without
        // one the shares are rounded up, and the last node's share is all that is left.
        const double rounded = in.localNode ? std::floor(share) : std::ceil(share);
        uint64_t give = static_cast<uint64_t>(std::clamp(rounded, 0.0, static_cast<double>(left)));
        give = std::min(give, window - inHand);
        if (give > 0 && inHand == 0) r.waitingSince = in.now;  // owes passes from now on
        r.limit += give;
        r.handedOut += give;
        left -= static_cast<int64_t>(give);
        if (left <= 0) break;
    }
    return in.localNode && left > 0 ? static_cast<uint64_t>(left) : 0;
}

}  // namespace nerix
