#include "run/live_metrics.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "file_descriptor.hpp"
#include "http_head.hpp"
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

std::string liveMetricsText(RecordContent content, bool openMetrics) {
    double inFlight = 0;
    for (const auto& [at, second] : content.series) inFlight += static_cast<double>(second.inFlight);
    content.meanInFlight = content.series.empty() ? 0 : inFlight / static_cast<double>(content.series.size());
    return openMetrics ? openMetricsText(content, judgedAtTheEnd) : prometheusText(content, judgedAtTheEnd);
}

// The server: one thread, one epoll set, every connection a bounded buffer
// with one deadline for its whole request and one for its whole answer. A
// connection that sends its head slowly, or never, holds nothing but its
// slot until its deadline, and past the cap the oldest that has not yet
// asked gives its slot to the newest: idle connections cannot hold off a
// scraper, nor an endless header take memory.
struct LiveMetrics::Server {
    using Clock = std::chrono::steady_clock;
    // Connections at once; a scrape takes one for a millisecond or so.
    static constexpr size_t mostConnections = 64;
    static constexpr std::chrono::seconds headTime{2};
    static constexpr std::chrono::seconds answerTime{10};

    struct Connection {
        FileDescriptor fd;
        Clock::time_point deadline;
        uint64_t order = 0;  // of its accept, to tell the oldest
        std::string in;      // the head so far, at most maxHeadBytes + 1
        std::string out;     // the answer not yet written
        size_t written = 0;
        bool answering = false;
    };

    FileDescriptor listening;
    FileDescriptor events{epoll_create1(EPOLL_CLOEXEC)};
    FileDescriptor stopping{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::map<int, Connection> connections;
    uint64_t accepted = 0;
    std::function<std::string(bool)> answer;  // the metrics' text, OpenMetrics or classic

    bool watch(int fd, uint32_t what, bool add) {
        epoll_event event{};
        event.events = what;
        event.data.fd = fd;
        return epoll_ctl(events.get(), add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == 0;
    }
    void close(int fd) { connections.erase(fd); }  // closing it takes it out of the set

    void acceptAll() {
        for (;;) {
            const int fd = accept4(listening.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;  // none left, or no descriptor: the next turn tries again
            FileDescriptor owned(fd);
            if (connections.size() >= mostConnections && !evictOldestAsking()) continue;  // closed at once
            if (!watch(fd, EPOLLIN, true)) continue;
            try {
                Connection& c = connections[fd];
                c.fd = std::move(owned);
                c.deadline = Clock::now() + headTime;
                c.order = ++accepted;
            } catch (const std::bad_alloc&) {
                connections.erase(fd);
            }
        }
    }
    // The connection that has waited longest without asking anything whole.
    bool evictOldestAsking() {
        auto oldest = connections.end();
        for (auto it = connections.begin(); it != connections.end(); ++it)
            if (!it->second.answering && (oldest == connections.end() || it->second.order < oldest->second.order))
                oldest = it;
        if (oldest == connections.end()) return false;
        connections.erase(oldest);
        return true;
    }

    // The answer, written as the connection takes it; to HEAD without its
    // body.
    void startAnswer(Connection& c, int code, const std::string& body = "", const char* type = "text/plain",
                     bool withBody = true) {
        c.answering = true;
        c.deadline = Clock::now() + answerTime;
        c.in.clear();
        c.in.shrink_to_fit();
        c.out = std::string("HTTP/1.1 ") + http::statusText(code) + "\r\nContent-Type: " + type +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        if (withBody) c.out += body;
        watch(c.fd.get(), EPOLLOUT, false);
    }

    // Reads what came and answers once the head is whole, or wrong.
    void readFrom(Connection& c) {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(c.fd.get(), chunk, sizeof chunk);
            if (n == 0) return close(c.fd.get());
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                return close(c.fd.get());
            }
            c.in.append(chunk, std::min(static_cast<size_t>(n), http::maxHeadBytes + 1 - c.in.size()));
            if (c.in.size() > http::maxHeadBytes) break;
        }
        const http::Head head = http::parseHead(c.in);
        switch (head.status) {
            case http::Head::Status::incomplete: return;
            case http::Head::Status::bad: return startAnswer(c, 400);
            case http::Head::Status::uriTooLong: return startAnswer(c, 414);
            case http::Head::Status::tooLarge: return startAnswer(c, 431);
            case http::Head::Status::complete: break;
        }
        if (head.target != "/metrics") return startAnswer(c, 404);
        if (head.method != "GET" && head.method != "HEAD") return startAnswer(c, 405);
        // A scraper that can read OpenMetrics says so; others get the
        // classic format, which every one reads.
        const bool openMetrics = head.accept.find("application/openmetrics-text") != std::string::npos;
        startAnswer(c, 200, answer(openMetrics), openMetrics ? openMetricsType : classicType, head.method == "GET");
    }

    void writeTo(Connection& c) {
        while (c.written < c.out.size()) {
            const ssize_t n = ::send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) break;
            c.written += static_cast<size_t>(n);
        }
        close(c.fd.get());
    }

    // A connection past its deadline: one still asking is told so, one
    // still being answered is given up.
    std::optional<Clock::time_point> expire() {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        for (auto it = connections.begin(); it != connections.end();) {
            Connection& c = it->second;
            if (c.deadline <= now) {
                if (c.answering) {
                    it = connections.erase(it);
                    continue;
                }
                // One attempt to say why, then gone.
                const std::string late = std::string("HTTP/1.1 ") + http::statusText(408) +
                                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                [[maybe_unused]] ssize_t n = ::send(c.fd.get(), late.data(), late.size(), MSG_NOSIGNAL);
                it = connections.erase(it);
                continue;
            }
            next = next ? std::min(*next, c.deadline) : c.deadline;
            ++it;
        }
        return next;
    }

    // Below the loop threads: whatever clients send, serving them never
    // takes CPU the load would use (a scrape is a millisecond's work).
    void run() {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
        epoll_event ready[64];
        for (;;) {
            const std::optional<Clock::time_point> next = expire();
            int timeout = -1;
            if (next)
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(std::max(*next - Clock::now(), Clock::duration{0}))
                        .count());
            const int n = epoll_wait(events.get(), ready, 64, timeout);
            for (int i = 0; i < n; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == stopping.get()) return;
                if (fd == listening.get()) {
                    acceptAll();
                    continue;
                }
                const auto found = connections.find(fd);
                if (found == connections.end()) continue;
                try {
                    if (found->second.answering)
                        writeTo(found->second);
                    else
                        readFrom(found->second);
                } catch (const std::bad_alloc&) {
                    close(fd);  // the scrape is lost, never the run
                }
            }
        }
    }
};

LiveMetrics::LiveMetrics() : server_(std::make_unique<Server>()) {}

LiveMetrics::~LiveMetrics() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(server_->stopping.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

std::unique_ptr<LiveMetrics> LiveMetrics::listen(const ListenAddress& address, std::string& error) {
    std::unique_ptr<LiveMetrics> metrics(new LiveMetrics());
    Server& server = *metrics->server_;
    const std::optional<resolver::AddressLiteral> literal = resolver::parseAddressLiteral(address.host);
    if (!literal) {
        error = "cannot listen on " + address.host + ": no address";
        return nullptr;
    }
    sockaddr_storage at{};
    socklen_t length = 0;
    if (literal->family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(at);
        v4.sin_family = AF_INET;
        v4.sin_addr = literal->v4;
        v4.sin_port = htons(static_cast<uint16_t>(address.port));
        length = sizeof(sockaddr_in);
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(at);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = literal->v6;
        v6.sin6_scope_id = literal->scope;
        v6.sin6_port = htons(static_cast<uint16_t>(address.port));
        length = sizeof(sockaddr_in6);
    }
    auto failed = [&](const char* what) {
        error = "cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " + what + ": " +
                std::strerror(errno);
        return nullptr;
    };
    server.listening = FileDescriptor(socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (server.listening.get() < 0) return failed("socket");
    // Not SO_REUSEPORT: a port another listener has must refuse the run.
    const int on = 1;
    setsockopt(server.listening.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(server.listening.get(), reinterpret_cast<const sockaddr*>(&at), length) != 0) return failed("bind");
    if (::listen(server.listening.get(), 64) != 0) return failed("listen");
    if (server.events.get() < 0 || server.stopping.get() < 0 || !server.watch(server.listening.get(), EPOLLIN, true) ||
        !server.watch(server.stopping.get(), EPOLLIN, true))
        return failed("epoll");
    return metrics;
}

void LiveMetrics::serve(Source source) {
    source_ = std::move(source);
    server_->answer = [this](bool openMetrics) {
        std::lock_guard<std::mutex> held(lock_);
        const std::optional<std::string>& settled = openMetrics ? finalOpenMetrics_ : finalClassic_;
        return settled ? *settled : source_(openMetrics);
    };
    thread_ = std::thread([this] { server_->run(); });
}

void LiveMetrics::settle(const RecordContent& content) {
    std::string open = openMetricsText(content), classic = prometheusText(content);
    std::lock_guard<std::mutex> held(lock_);
    finalOpenMetrics_ = std::move(open);
    finalClassic_ = std::move(classic);
}
