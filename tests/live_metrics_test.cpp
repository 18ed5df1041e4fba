// RESOLVLOAD_METRICS and its linger, read; what a scrape of a run so far
// shows; and the server itself, scraped over loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http_head.hpp"
#include "run/live_metrics.hpp"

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
    const std::string open = liveMetricsText(runContent(facts), true);
    EXPECT_NE(open.find("resolvload_requests_total 3\n"), std::string::npos) << open;
    EXPECT_NE(open.find("resolvload_failures_total{reason=\"no such host\"} 1\n"), std::string::npos) << open;
    EXPECT_TRUE(open.ends_with("# EOF\n")) << open;
    EXPECT_EQ(open.find("resolvload_client_bound_runs"), std::string::npos) << open;
    EXPECT_EQ(open.find("resolvload_loop_threads_busy"), std::string::npos) << open;
    const std::string classic = liveMetricsText(runContent(facts), false);
    EXPECT_NE(classic.find("# TYPE resolvload_requests_total counter\n"), std::string::npos) << classic;
    EXPECT_EQ(classic.find("client_bound"), std::string::npos) << classic;
}

// A client of the test's own: the request's bytes sent (in pieces, `gap`
// apart), and what came back until the server closed, or a second passed.
struct Exchange {
    int fd = -1;
    explicit Exchange(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ADD_FAILURE() << "connect";
    }
    ~Exchange() { ::close(fd); }
    bool send(std::string_view bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }
    std::string answer(std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return got;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return got;
            got.append(chunk, static_cast<size_t>(n));
        }
    }
};

std::string get(int port, const std::string& head) {
    Exchange exchange(port);
    exchange.send(head);
    return exchange.answer();
}

std::unique_ptr<LiveMetrics> listening(int& port) {
    std::string error;
    std::unique_ptr<LiveMetrics> server;
    for (port = 19464; !server && port < 19564; ++port) server = LiveMetrics::listen({"127.0.0.1", port}, error);
    EXPECT_TRUE(server) << error;
    --port;
    return server;
}

TEST(LiveMetrics, ServesEachScrapeAndThenTheFinalFigures) {
    int port = 0;
    std::unique_ptr<LiveMetrics> server = listening(port);
    ASSERT_TRUE(server);
    std::string error;
    EXPECT_FALSE(LiveMetrics::listen({"127.0.0.1", port}, error)) << "a second listener on a taken port";
    EXPECT_EQ(error.rfind("cannot listen on 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << error;
    int scrapes = 0;
    server->serve([&scrapes](bool openMetrics) {
        return std::string(openMetrics ? "open " : "classic ") + std::to_string(++scrapes) + "\n";
    });
    const std::string first =
        get(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: application/openmetrics-text; version=1.0.0\r\n\r\n");
    EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
    EXPECT_NE(first.find("Content-Type: application/openmetrics-text"), std::string::npos) << first;
    EXPECT_TRUE(first.ends_with("\r\n\r\nopen 1\n")) << first;
    EXPECT_TRUE(get(port, "GET /metrics?x=1 HTTP/1.0\n\n").ends_with("\r\n\r\nclassic 2\n"));
    const std::string head = get(port, "HEAD /metrics HTTP/1.1\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    RecordContent final;
    final.totals.count = 42;
    server->settle(final);
    EXPECT_NE(get(port, "GET /metrics HTTP/1.1\r\n\r\n").find("resolvload_requests_total 42\n"), std::string::npos);
    EXPECT_EQ(scrapes, 3);
}

// Whoever connects gets an answer and a closed connection in bounded time
// and memory: a request that is no request, an endless header, a slow
// sender, a crowd of idle connections; and a scraper is served meanwhile.
TEST(LiveMetrics, NoClientCanAbortTheRunOrHoldOffAScraper) {
    int port = 0;
    std::unique_ptr<LiveMetrics> server = listening(port);
    ASSERT_TRUE(server);
    server->serve([](bool) { return std::string("resolvload_requests_total 1\n"); });
    const struct {
        std::string request;
        const char* status;
    } wrong[] = {
        {"GET /other HTTP/1.1\r\n\r\n", "404 Not Found"},
        {"POST /metrics HTTP/1.1\r\n\r\n", "405 Method Not Allowed"},
        {"GARBAGE\r\n\r\n", "400 Bad Request"},
        {"GET /metrics HTTP/1.1\r\nno colon here\r\n\r\n", "400 Bad Request"},
        {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", "414 URI Too Long"},
    };
    for (const auto& c : wrong) {
        const std::string answer = get(port, c.request);
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << answer;
    }
    // An endless header: refused once the head passes its bound.
    {
        Exchange endless(port);
        endless.send("GET /metrics HTTP/1.1\r\n");
        const std::string line = "X-Fill: " + std::string(8000, 'x') + "\r\n";
        for (int i = 0; i < 20 && endless.send(line); ++i) {
        }
        EXPECT_EQ(endless.answer().rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u);
    }
    // Idle connections past the cap, and one sending a byte at a time: a
    // scraper still gets its answer, long before any of them is given up.
    std::vector<std::unique_ptr<Exchange>> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Exchange>(port));
    Exchange slow(port);
    slow.send("G");
    const std::string scraped = get(port, "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(scraped.ends_with("resolvload_requests_total 1\n")) << scraped;
    // And a head not finished in its time is told so.
    EXPECT_EQ(slow.answer(std::chrono::milliseconds(5000)).rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u);
}

// The head as the server reads it: bounded, every line checked.
TEST(HttpHead, ReadOrRefusedWithinItsBounds) {
    using Status = http::Head::Status;
    const struct {
        std::string bytes;
        Status status;
        const char* target;
        const char* accept;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: a\r\nAccept: text/plain\r\naccept: application/openmetrics-text\r\n\r\n",
         Status::complete, "/metrics", "text/plain, application/openmetrics-text"},
        {"GET /metrics?a=b HTTP/1.0\n\n", Status::complete, "/metrics", ""},
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n", Status::incomplete, "", ""},
        {"GET /metrics HTTP/2\r\n\r\n", Status::bad, "", ""},
        {"GET  /metrics HTTP/1.1\r\n\r\n", Status::bad, "", ""},
        {"GET /metrics HTTP/1.1\r\n folded\r\n\r\n", Status::bad, "", ""},
        {"GET /metrics HTTP/1.1\r\nBad Name: x\r\n\r\n", Status::bad, "", ""},
        {"GET /\x01 HTTP/1.1\r\n\r\n", Status::bad, "", ""},
        {"GET /" + std::string(3000, 'a'), Status::uriTooLong, "", ""},
        {"GET /metrics HTTP/1.1\r\n" + std::string(9000, 'x'), Status::tooLarge, "", ""},
        {"GET /metrics HTTP/1.1\r\n" +
             [] {
                 std::string many;
                 for (int i = 0; i < 65; ++i) many += "A: b\r\n";
                 return many;
             }() +
             "\r\n",
         Status::tooLarge, "", ""},
    };
    for (const auto& c : cases) {
        const http::Head head = http::parseHead(c.bytes);
        EXPECT_EQ(head.status, c.status) << c.bytes.substr(0, 60);
        EXPECT_EQ(head.target, c.target) << c.bytes.substr(0, 60);
        EXPECT_EQ(head.accept, c.accept) << c.bytes.substr(0, 60);
    }
}

}  // namespace
