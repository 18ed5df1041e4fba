#pragma once
// RESOLVLOAD_METRICS=ADDRESS:PORT: the run so far over HTTP, for a scraper
// to read while a long run goes on, in the format it asks for (OpenMetrics,
// or Prometheus's classic text). Served by a thread of its own, never a
// loop thread, in bounded memory whatever a client sends (http_head.hpp);
// its socket is had before the run, so an address that cannot be had
// refuses the run instead of leaving it dark. Off unless asked for.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "record/record.hpp"
#include "stats.hpp"

inline constexpr const char* metricsVariable = "RESOLVLOAD_METRICS";
inline constexpr const char* metricsLingerVariable = "RESOLVLOAD_METRICS_LINGER";

struct ListenAddress {
    std::string host;  // "0.0.0.0" for every address
    int port = 0;
};

// Pure: "127.0.0.1:9464", "[::1]:9464", "0.0.0.0:9464" or ":9464" (every
// IPv4 address); nothing, with what is wrong in `error`, for anything else.
std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string& error);

// Pure: RESOLVLOAD_METRICS_LINGER's seconds (0 to 3600) for which the final
// figures stay served after the run; nothing for anything else.
std::optional<int> parseLingerSeconds(std::string_view text);

// Pure: what a scrape of the run so far shows, from what a record of it
// would hold (runContent's, or a workload's, with its stages and names).
// The client's figures (the share of CPU the loop threads used, whether
// the client was the bottleneck) are judged at the run's end only: until
// then they are none, and the mean in flight is that of the seconds so far.
std::string liveMetricsText(RecordContent content, bool openMetrics);

class LiveMetrics {
public:
    // The text of one scrape, in OpenMetrics or in the classic format;
    // called on the server's thread, one scrape at a time.
    using Source = std::function<std::string(bool openMetrics)>;

    // Listening at `address`; nothing, with the reason in `error`, when it
    // cannot be had.
    static std::unique_ptr<LiveMetrics> listen(const ListenAddress& address, std::string& error);
    ~LiveMetrics();

    // Starts serving scrapes of `source`'s text.
    void serve(Source source);
    // From now on every scrape shows `content`: the run's final figures.
    void settle(const RecordContent& content);

private:
    struct Server;
    LiveMetrics();

    std::unique_ptr<Server> server_;
    std::mutex lock_;
    Source source_;
    std::optional<std::string> finalOpenMetrics_, finalClassic_;
    std::thread thread_;
};
