// Every test process runs in a network of its own, so tests on the fixed
// ports can run side by side.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "harness.h"

// ctest counts a test that ends with this status as skipped.
static const int skipped_status = 77;

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Children (curl above all) must not route loopback through a proxy.
    for (const char *proxy : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                              "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
        unsetenv(proxy);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    harness::isolate_network();
    // On the host's loopback, a fixed port may belong to something else.
    for (uint16_t port : {8000, 8889, 9000}) {
        if (!harness::network_isolated() && harness::port_taken(port)) {
            printf("skipped: port %u is taken on this host\n", port);
            return skipped_status;
        }
    }
    return RUN_ALL_TESTS();
}
