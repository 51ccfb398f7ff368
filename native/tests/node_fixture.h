// Shared by the node tests: a test catalogue with every kind of parameter, child and raw datum,
// a log capture, and small owners for native handles.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/internal.h"
#include "nerixNode.h"
#include "node/internal_node.h"

namespace nodetest {

// Categories "nxtest", "nxchild" and "nxlist", loaded once per process.
inline const char* testCatalogue() {
    // Three categories in one JSON array: "nxtest/all" has one parameter for each type number from
    // 1 to 14, a typed child "kid", an untyped child "slot", a list of "nxlist" items and one raw
    // entry for each raw type from 0 to 8. A test can therefore reach any kind by name. In
    // "nxchild", "selfish" lists a child of its own type, and "leaf" has a child "grand" of type
    // "other".
    return R"json([
{
  "category": "nxtest",
  "types": [
    {
      "type": "all",
      "parameters": [
        {"name": "info",  "type": 1,  "default": "read only"},
        {"name": "gain",  "type": 2,  "default": 1.5},
        {"name": "count", "type": 3,  "default": 4},
        {"name": "label", "type": 4,  "default": "x"},
        {"name": "file",  "type": 5,  "default": "a.png"},
        {"name": "ref",   "type": 6,  "default": ""},
        {"name": "flag",  "type": 7,  "default": true},
        {"name": "pos",   "type": 8,  "default": [1, 2, 3]},
        {"name": "dir",   "type": 9,  "default": [0, 0, 1]},
        {"name": "mode",  "type": 10, "default": "simple", "choices": [
          {"name": "simple", "parameters": [
            {"name": "value", "type": 2, "default": 0.5},
            {"name": "inner", "type": 10, "default": "a", "choices": [
              {"name": "a", "parameters": [{"name": "deep", "type": 3, "default": 7}]},
              {"name": "b", "parameters": [{"name": "deepb", "type": 4, "default": "b"}]}
            ]}
          ]},
          {"name": "advanced", "parameters": [
            {"name": "value", "type": 4, "default": "text value"},
            {"name": "extra", "type": 7, "default": false}
          ]},
          {"name": "empty", "parameters": []}
        ]},
        {"name": "data",  "type": 11, "columns": [
            {"name": "t", "value": 1}, {"name": "b", "value": 2}, {"name": "i", "value": 3},
            {"name": "u", "value": 4}, {"name": "f", "value": 5}, {"name": "d", "value": 6},
            {"name": "y", "value": 7}, {"name": "p", "value": 8}],
          "default": {"t": ["r0", "r1"], "b": [true, false], "i": [1, -2], "u": [3, 4],
                      "f": [0.5, 1.5], "d": [0.25, 2.5], "y": ["ab", ""], "p": ["x.png", "y.png"]}},
        {"name": "color", "type": 12, "default": {"space": "srgb", "coord": [0.1, 0.2, 0.3]}},
        {"name": "m2",    "type": 13, "default": [1, 0, 0, 1]},
        {"name": "m3",    "type": 14, "default": [1, 0, 0, 0, 1, 0, 0, 0, 1]}
      ],
      "children": [
        {"name": "kid", "category": "nxchild", "type": "leaf"},
        {"name": "slot", "category": "nxchild"}
      ],
      "list": "nxlist",
      "raw": [
        {"name": "text",  "type": 1, "default": "hello"},
        {"name": "ints",  "type": 3, "default": [1, 2, 3]},
        {"name": "big",   "type": 4, "default": [18446744073709551615]},
        {"name": "fl",    "type": 5, "default": [0.5]},
        {"name": "db",    "type": 6, "default": [0.25, 0.5]},
        {"name": "bytes", "type": 7, "default": [0, 1, 255]},
        {"name": "path",  "type": 8, "default": "p.txt"},
        {"name": "flag",  "type": 2, "default": true},
        {"name": "nothing", "type": 0}
      ]
    },
    {"type": "empty"}
  ]
},
{
  "category": "nxchild",
  "types": [
    {"type": "leaf", "parameters": [{"name": "level", "type": 3, "default": 1}],
     "children": [{"name": "grand", "category": "nxchild", "type": "other"}]},
    {"type": "other", "parameters": [{"name": "note", "type": 4, "default": "n"}]},
    {"type": "selfish", "children": [{"name": "me", "category": "nxchild", "type": "selfish"}]}
  ]
},
{
  "category": "nxlist",
  "types": [{"type": "item", "parameters": [{"name": "weight", "type": 2, "default": 1}]}]
}
])json";
}

// Every message logged by the libraries while a test runs.
class LogCapture {
public:
    // A function-local static, so the one capture is built on first use and its sink added once
    // per process. Every test shares it; NodeTest::SetUp empties it before each test.
    static LogCapture& instance() {
        static LogCapture c;
        return c;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex_);
        messages_.clear();
    }
    // Joins the messages under the lock, each followed by a newline, so the caller gets one
    // snapshot even while other threads keep logging.
    std::string all() {
        std::lock_guard<std::mutex> g(mutex_);
        std::string s;
        for (const auto& m : messages_) s += m + "\n";
        return s;
    }
    // A substring search on the joined text, so `part` need only be a fragment of one logged line.
    bool contains(const std::string& part) { return all().find(part) != std::string::npos; }

private:
    // Private, so instance() is the only way to get one. `this` is passed as the user pointer that
    // sink() casts back.
    LogCapture() { nerix::addSink(&LogCapture::sink, this); }
    // Runs on whichever thread logs. The level is ignored, and a null message is stored as an
    // empty string.
    static void sink(void* user, const char* message, LogLevel_t) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> g(self->mutex_);
        self->messages_.emplace_back(message ? message : "");
    }
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

class NodeTest : public ::testing::Test {
protected:
    // Runs once per suite. The static bool makes the catalogue load happen once per process,
    // across all suites, and ASSERT_TRUE checks that first result every time.
    static void SetUpTestSuite() {
        nerixNode_register();
        static bool loaded = nerix::node::loadCatalogueText("node_fixture.h", testCatalogue());
        ASSERT_TRUE(loaded);
    }
    // Clearing here makes log().contains() see only what was logged since this test began.
    void SetUp() override { LogCapture::instance().clear(); }
    LogCapture& log() { return LogCapture::instance(); }
};

// Owners that release what a test made.
struct ValueOwner {
    // The owned handle; the destructor passes its address to nerixValue_release.
    nerix_value_t* v;
    explicit ValueOwner(nerix_value_t* value) : v(value) {}
    ~ValueOwner() { nerixValue_release(&v); }
    // Copying is deleted so that each handle is released by exactly one owner.
    ValueOwner(const ValueOwner&) = delete;
    ValueOwner& operator=(const ValueOwner&) = delete;
};

struct NodeOwner {
    nerix_onode_t* n;
    explicit NodeOwner(nerix_onode_t* node) : n(node) {}
    // Releases through the field's address, like ValueOwner.
    ~NodeOwner() { nerixNode_release(&n); }
    NodeOwner(const NodeOwner&) = delete;
    NodeOwner& operator=(const NodeOwner&) = delete;
};

// Takes a string the library allocated, copies it and frees it with freeCharArray. A null pointer
// becomes "<null>", so a comparison fails readably instead of crashing.
inline std::string takeText(char* s) {
    std::string out = s ? s : "<null>";
    freeCharArray(s);
    return out;
}

// Linear search of the node's parameters by name; returns null when none matches.
inline nerix_parameter_t* param(nerix_onode_t* node, const std::string& name) {
    int n = 0;
    nerix_parameter_t** ps = nerixNode_getParameters(node, &n);
    for (int i = 0; i < n; ++i)
        if (name == nerixParameter_name(ps[i])) return ps[i];
    return nullptr;
}

// The value handle is released by ValueOwner when this returns, after its text has been copied
// out.
inline std::string paramText(nerix_parameter_t* p) {
    ValueOwner v(nerixParameter_value(p));
    return takeText(nerixValue_toString(v.v));
}

}  // namespace nodetest
