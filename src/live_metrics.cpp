#include "live_metrics.hpp"

#include <httplib.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <time.h>

#include "output.hpp"
#include "resolver/address.hpp"

namespace {

bool portOf(std::string_view text, int& port) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// The families a scrape leaves out until the run's end judges them.
constexpr std::string_view judgedAtTheEnd[] = {"resolvload_loop_threads_busy", "resolvload_client_bound_runs"};

// "TEXT" (built by appending: g++ 12 warns falsely of a literal + string).
std::string inQuotes(std::string_view text) {
    std::string out(1, '"');
    out.append(text);
    out += '"';
    return out;
}

constexpr const char* openMetricsType = "application/openmetrics-text; version=1.0.0; charset=utf-8";
constexpr const char* classicType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string& error) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        error = inQuotes(text) + " is not ADDRESS:PORT";
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    ListenAddress address;
    if (!portOf(text.substr(colon + 1), address.port)) {
        error = inQuotes(text.substr(colon + 1)) + " is not a port (1 to 65535)";
        return std::nullopt;
    }
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    // "::1:9464" could be an address without its port: IPv6 goes in brackets.
    if (!bracketed && host.find(':') != std::string_view::npos) {
        error = "an IPv6 address goes in brackets, as in [::1]:9464";
        return std::nullopt;
    }
    if (host.empty()) host = "0.0.0.0";
    if (!resolver::parseAddressLiteral(host)) {
        error = inQuotes(host) + " is not an IPv4 or IPv6 address";
        return std::nullopt;
    }
    address.host = std::string(host);
    return address;
}

std::optional<int> parseLingerSeconds(std::string_view text) {
    int seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > 3600)
        return std::nullopt;
    return seconds;
}

std::string liveMetricsText(RunFacts facts, bool openMetrics) {
    RecordContent content = runContent(std::move(facts));
    double inFlight = 0;
    for (const auto& [at, second] : content.series) inFlight += static_cast<double>(second.inFlight);
    content.meanInFlight = content.series.empty() ? 0 : inFlight / static_cast<double>(content.series.size());
    return openMetrics ? openMetricsText(content, judgedAtTheEnd) : prometheusText(content, judgedAtTheEnd);
}

struct LiveMetrics::Server {
    httplib::Server http;
};

LiveMetrics::LiveMetrics() : server_(std::make_unique<Server>()) {}

LiveMetrics::~LiveMetrics() {
    server_->http.stop();
    if (thread_.joinable()) thread_.join();
}

std::unique_ptr<LiveMetrics> LiveMetrics::listen(const ListenAddress& address, std::string& error) {
    std::unique_ptr<LiveMetrics> metrics(new LiveMetrics());
    httplib::Server& http = metrics->server_->http;
    // One scrape at a time, on one thread: a scraper's cost stays on it.
    http.new_task_queue = [] { return new httplib::ThreadPool(1); };
    http.set_read_timeout(5, 0);
    http.set_write_timeout(5, 0);
    // One request a connection: a scraper that keeps its connection open
    // would otherwise hold the one thread from the next scraper.
    http.set_keep_alive_max_count(1);
    http.set_payload_max_length(4096);
    // The library's default would share the port (SO_REUSEPORT) with any
    // listener of the same user, another run's among them: a port that is
    // taken must refuse the run instead.
    http.set_socket_options([](int socket) {
        const int on = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    errno = 0;
    if (!http.bind_to_port(address.host, address.port)) {
        const int failed = errno;
        error = "cannot listen on " + address.host + ":" + std::to_string(address.port) +
                (failed ? std::string(": ") + std::strerror(failed) : "");
        return nullptr;
    }
    return metrics;
}

void LiveMetrics::serve(Source source) {
    source_ = std::move(source);
    httplib::Server& http = server_->http;
    http.Get("/metrics", [this](const httplib::Request& request, httplib::Response& response) {
        // A scraper that can read OpenMetrics says so; others get the
        // classic format, which every one reads.
        const bool openMetrics =
            request.get_header_value("Accept").find("application/openmetrics-text") != std::string::npos;
        std::string text;
        {
            std::lock_guard<std::mutex> held(lock_);
            const std::optional<std::string>& settled = openMetrics ? finalOpenMetrics_ : finalClassic_;
            text = settled ? *settled : source_(openMetrics);
        }
        response.set_content(std::move(text), openMetrics ? openMetricsType : classicType);
    });
    thread_ = std::thread([&http] { http.listen_after_bind(); });
}

void LiveMetrics::settle(const RecordContent& content) {
    std::string open = openMetricsText(content), classic = prometheusText(content);
    std::lock_guard<std::mutex> held(lock_);
    finalOpenMetrics_ = std::move(open);
    finalClassic_ = std::move(classic);
}

bool openLiveMetrics(std::string_view program, LiveMetricsAsked& asked) {
    auto refuse = [&](const std::string& why) {
        std::string line(program);
        line.append(": ").append(why).append("\n");
        writeAll(2, line);
        return false;
    };
    const char* wanted = std::getenv(metricsVariable);
    if (!wanted || !*wanted) return true;
    std::string error;
    const std::optional<ListenAddress> address = parseListenAddress(wanted, error);
    if (!address) return refuse(std::string(metricsVariable) + ": " + error);
    if (const char* linger = std::getenv(metricsLingerVariable); linger && *linger) {
        const std::optional<int> seconds = parseLingerSeconds(linger);
        if (!seconds)
            return refuse(std::string(metricsLingerVariable) + ": " + inQuotes(linger) + " is not 0 to 3600 seconds");
        asked.lingerSeconds = *seconds;
    }
    asked.server = LiveMetrics::listen(*address, error);
    return asked.server != nullptr || refuse(std::string(metricsVariable) + ": " + error);
}

void serveRunSoFar(LiveMetricsAsked& asked, const Load& load, const Settings& settings,
                   const resolver::SystemConfig& config, int64_t startMillis, Labels labels) {
    if (!asked.server) return;
    asked.server->serve([&load, &settings, &config, startMillis, labels = std::move(labels)](bool openMetrics) {
        RunFacts facts = load.factsSoFar(settings, config, startMillis);
        facts.labels = labels;
        return liveMetricsText(std::move(facts), openMetrics);
    });
}

void lingerWithFinalFigures(LiveMetricsAsked& asked, const RecordContent& content) {
    if (!asked.server) return;
    asked.server->settle(content);
    timespec left{asked.lingerSeconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
