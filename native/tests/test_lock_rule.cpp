// No library lock is held while a message sink runs: messages made under a lock arrive once the
// thread lets go of its last one, in order, and never from inside a condition-variable wait.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/internal.h"
#include "nerix.h"

namespace {

// What the test sink received: each message of these tests (they start with "lock rule:") and
// the number of library locks its thread held when it arrived.
std::mutex seenMutex;
std::vector<std::pair<std::string, int>> seen;

void recordingSink(void*, const char* message, LogLevel_t) {
    const std::string text = message;
    if (text.rfind("lock rule:", 0) != 0) return;
    std::lock_guard<std::mutex> g(seenMutex);
    seen.emplace_back(text, nerix::libraryLocksHeld());
}

std::vector<std::pair<std::string, int>> takeSeen() {
    std::lock_guard<std::mutex> g(seenMutex);
    return std::exchange(seen, {});
}

struct LockRule : ::testing::Test {
    void SetUp() override {
        addNerixLogMessageCallbackSink(recordingSink, nullptr, "");
        takeSeen();
    }
};

using Seen = std::vector<std::pair<std::string, int>>;

}  // namespace

TEST_F(LockRule, MessagesMadeUnderLocksArriveWhenTheLastIsReleased) {
    nerix::Mutex outer, inner;
    {
        nerix::Guard a(outer);
        nerix::log(Info, "lock rule: first");
        {
            nerix::Lock b(inner);
            nerix::log(Info, "lock rule: second");
        }
        EXPECT_TRUE(takeSeen().empty()) << "delivered while a library lock was still held";
    }
    EXPECT_EQ(takeSeen(), (Seen{{"lock rule: first", 0}, {"lock rule: second", 0}}));
    nerix::log(Info, "lock rule: unlocked");  // without a lock: at once
    EXPECT_EQ(takeSeen(), (Seen{{"lock rule: unlocked", 0}}));
}

TEST_F(LockRule, CallOutsRunInOrderAndTheirOwnMessagesQueueBehind) {
    nerix::Mutex m;
    std::vector<std::string> order;
    {
        nerix::Guard g(m);
        nerix::callOut([&] {
            order.push_back("first call-out");
            // A sink that calls the library, which locks and logs.
            nerix::Guard again(m);
            nerix::log(Info, "lock rule: made by the first call-out");
        });
        nerix::callOut([&] { order.push_back("second call-out"); });
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first call-out", "second call-out"}));
    EXPECT_EQ(takeSeen(), (Seen{{"lock rule: made by the first call-out", 0}}));
}

TEST_F(LockRule, AWaitLetsTheLockGoWithoutDelivering) {
    nerix::Mutex m;
    nerix::CondVar cv;
    bool logged = false, go = false;
    std::vector<std::pair<std::string, int>> seenWhileWaiting;
    std::thread waiter([&] {
        nerix::Lock l(m);
        nerix::log(Info, "lock rule: before the wait");
        logged = true;
        cv.wait(l, [&] { return go; });
    });
    while (true) {
        // Once `logged` is seen under the lock, the waiter can only be inside its wait.
        nerix::Lock l(m);
        if (logged) {
            seenWhileWaiting = takeSeen();
            go = true;
            break;
        }
        l.unlock();
        std::this_thread::yield();
    }
    cv.notify_all();
    waiter.join();
    EXPECT_TRUE(seenWhileWaiting.empty());
    EXPECT_EQ(takeSeen(), (Seen{{"lock rule: before the wait", 0}}));
}

TEST(Messages, BytesThatAreNotUtf8AreEscaped) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\x88", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\x88"},  // 2, 3, 4 bytes
        {"caf\xe9", "caf\\xe9"},                        // Latin-1
        {"\xff\xfe", "\\xff\\xfe"},
        {"\x80 alone", "\\x80 alone"},                  // a continuation byte without a lead
        {"\xc0\xaf", "\\xc0\\xaf"},                     // overlong form of '/'
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},            // overlong, three bytes
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},            // a UTF-16 surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},   // above U+10FFFF
        {"cut \xe2\x82", "cut \\xe2\\x82"},             // a sequence cut short by the end
        {"\xc3(", "\\xc3("},                            // a lead byte followed by ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(nerix::escapeNonUtf8(c.in), c.out) << c.in;
}

TEST_F(LockRule, SinksReceiveEscapedMessages) {
    nerix::log(Warning, "lock rule: caf\xe9");
    EXPECT_EQ(takeSeen(), (Seen{{"lock rule: caf\\xe9", 0}}));
}
