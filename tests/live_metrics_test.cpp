// RESOLVLOAD_METRICS and its linger, read; what a scrape of a run so far
// shows; and the server itself, scraped over loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include "live_metrics.hpp"

namespace {

TEST(LiveMetrics, AddressesAndLingersRead) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
        const char* error;
    };
    const Case cases[] = {
        {"127.0.0.1:9464", "127.0.0.1", 9464, ""},
        {"[::1]:9464", "::1", 9464, ""},
        {":9464", "0.0.0.0", 9464, ""},
        {"0.0.0.0:1", "0.0.0.0", 1, ""},
        {"127.0.0.1", nullptr, 0, "\"127.0.0.1\" is not ADDRESS:PORT"},
        {"127.0.0.1:0", nullptr, 0, "\"0\" is not a port (1 to 65535)"},
        {"127.0.0.1:65536", nullptr, 0, "\"65536\" is not a port (1 to 65535)"},
        {"127.0.0.1:94x", nullptr, 0, "\"94x\" is not a port (1 to 65535)"},
        {"localhost:9464", nullptr, 0, "\"localhost\" is not an IPv4 or IPv6 address"},
        {"::1:9464", nullptr, 0, "an IPv6 address goes in brackets, as in [::1]:9464"},
        {"[127.0.0.1]:9464", "127.0.0.1", 9464, ""},
    };
    for (const Case& c : cases) {
        std::string error;
        const std::optional<ListenAddress> address = parseListenAddress(c.text, error);
        if (!c.host) {
            EXPECT_FALSE(address) << c.text;
            EXPECT_EQ(error, c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(address) << c.text << ": " << error;
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
    }
    EXPECT_EQ(parseLingerSeconds("0"), 0);
    EXPECT_EQ(parseLingerSeconds("3600"), 3600);
    for (const char* bad : {"", "-1", "3601", "1.5", "30s"}) EXPECT_EQ(parseLingerSeconds(bad), std::nullopt) << bad;
}

// A run so far: its counts and their distribution, in both formats; no
// judgment of the client, which only the whole run can give.
TEST(LiveMetrics, ARunSoFarIsItsCountsWithoutTheClientsJudgment) {
    RunFacts facts;
    facts.settings.host = "www.load.test";
    facts.settings.connections = 100;
    facts.totals.count = 3;
    facts.totals.errCount = 1;
    for (int64_t micros : {100, 200, 300}) facts.detail.all.record(micros);
    facts.detail.failuresByReason["no such host"] = 1;
    const std::string open = liveMetricsText(facts, true);
    EXPECT_NE(open.find("resolvload_requests_total 3\n"), std::string::npos) << open;
    EXPECT_NE(open.find("resolvload_failures_total{reason=\"no such host\"} 1\n"), std::string::npos) << open;
    EXPECT_TRUE(open.ends_with("# EOF\n")) << open;
    EXPECT_EQ(open.find("resolvload_client_bound_runs"), std::string::npos) << open;
    EXPECT_EQ(open.find("resolvload_loop_threads_busy"), std::string::npos) << open;
    const std::string classic = liveMetricsText(facts, false);
    EXPECT_NE(classic.find("# TYPE resolvload_requests_total counter\n"), std::string::npos) << classic;
    EXPECT_EQ(classic.find("client_bound"), std::string::npos) << classic;
}

TEST(LiveMetrics, ServesEachScrapeAndThenTheFinalFigures) {
    std::string error;
    std::unique_ptr<LiveMetrics> server;
    int port = 19464;
    for (; !server && port < 19564; ++port) server = LiveMetrics::listen({"127.0.0.1", port}, error);
    ASSERT_TRUE(server) << error;
    --port;
    EXPECT_FALSE(LiveMetrics::listen({"127.0.0.1", port}, error)) << "a second listener on a taken port";
    EXPECT_EQ(error.rfind("cannot listen on 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << error;
    int scrapes = 0;
    server->serve([&scrapes](bool openMetrics) {
        return std::string(openMetrics ? "open " : "classic ") + std::to_string(++scrapes) + "\n";
    });
    httplib::Client client("127.0.0.1", port);
    auto first = client.Get("/metrics", {{"Accept", "application/openmetrics-text; version=1.0.0"}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "open 1\n");
    EXPECT_EQ(first->get_header_value("Content-Type").rfind("application/openmetrics-text", 0), 0u);
    auto second = client.Get("/metrics");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "classic 2\n");
    EXPECT_EQ(client.Get("/other")->status, 404);
    RecordContent final;
    final.totals.count = 42;
    server->settle(final);
    auto settled = client.Get("/metrics");
    ASSERT_TRUE(settled);
    EXPECT_NE(settled->body.find("resolvload_requests_total 42\n"), std::string::npos) << settled->body;
    EXPECT_EQ(scrapes, 2);
}

}  // namespace
