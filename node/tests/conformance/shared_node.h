#pragma once
// A test suite whose tests share one real node: started before the suite's first test, stopped
// after its last.
#include <gtest/gtest.h>

#include "node/tests/files/node_process.h"

namespace quilban::node::testing {

class SharedNodeSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { node_ = new Node(); }
    static void TearDownTestSuite() {
        delete node_;
        node_ = nullptr;
    }
    static inline Node* node_ = nullptr;
};

}  // namespace quilban::node::testing
