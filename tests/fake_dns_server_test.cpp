// The test server itself: a test that forges from another port must never
// forge from the port it serves on, or its queries go astray.
#include <gtest/gtest.h>

#include "fake_dns_server.hpp"
#include "lookup_rig.hpp"

namespace {

class FakeServer : public OverBothFamilies {};
RUN_OVER_BOTH_FAMILIES(FakeServer);

// Rare with the kernel's whole range of ports; tests/narrow_ports.sh runs
// this with the range cut to 200 ports, where a shared port shows within
// a few hundred servers.
TEST_P(FakeServer, ForgesFromPortsOtherThanItsOwn) {
    for (int i = 0; i < 1000; ++i) {
        fake::Server server([](const fake::Query&) { return fake::Response{}; });
        ASSERT_NE(server.otherPort(), server.port()) << "server " << i;
    }
}

}  // namespace
