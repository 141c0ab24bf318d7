// Every test process runs in a network of its own, so tests on the fixed
// ports can run side by side.
#include <gtest/gtest.h>

#include "harness.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests))
        harness::isolate_network();
    return RUN_ALL_TESTS();
}
