/*
 * Runs a scripted DNS server on one background thread and builds the wire-format messages its
 * scripts answer with. start() binds the sockets and launches run(), which polls them, parses each
 * query, records it, asks the script for a response and queues that by due time; the same loop
 * later sends what has come due. Sockets, connections and queued replies are used by the loop
 * without a lock, so stop() joins the thread before closing anything. Only the recorded queries
 * are shared with the test's thread while the loop runs, under lock_.
 */
#include "fake_dns_server.hpp"

#include "resolver/message.hpp"
#include "support/message.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace fake {
namespace {

using Clock = std::chrono::steady_clock;

void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Reads the header and the first question only. Returns false for a message shorter than the
// 12-byte header, a label that runs past the end, or a compressed name.
bool parseQuery(const Bytes& raw, Query& out) {
    if (raw.size() < 12) return false;
    out.raw = raw;
    out.id = static_cast<uint16_t>(raw[0] << 8 | raw[1]);
    size_t at = 12;
    std::string name;
    while (at < raw.size() && raw[at] != 0) {
        size_t length = raw[at];
        // The top two bits mark a compression pointer rather than a length, so a plain label has
        // at most 63 bytes.
        if ((length & 0xC0) || at + 1 + length > raw.size()) return false;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(&raw[at + 1]), length);
        at += 1 + length;
    }
    // `at` is on the name's closing zero byte: that byte, two of type and two of class must still
    // be there.
    if (at + 5 > raw.size()) return false;
    out.name = name;
    out.type = static_cast<uint16_t>(raw[at + 1] << 8 | raw[at + 2]);
    // This is the low byte of the additional-record count; any such record is taken for EDNS
    // without looking at it.
    out.hasEdns = raw[11] != 0;
    return true;
}

// Read each time a socket is bound, so set it before a server starts and leave it alone until a
// stopped server has been started again.
Family family = Family::v4;

// A bound socket on loopback, or -1 if the address is taken. `v4Address`
// picks another loopback address over IPv4.
int tryBind(int type, uint16_t port, uint32_t v4Address = INADDR_LOOPBACK) {
    const int domain = family == Family::v6 ? AF_INET6 : AF_INET;
    int fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("fake server: socket");
    // A stream port comes back at once after the server stops, however
    // many connections wait out their time there. Never a datagram port:
    // two datagram sockets that both carry the option may be given the
    // same port, and the queries would then go to the one nobody reads.
    int on = 1;
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage where{};
    socklen_t length = 0;
    if (family == Family::v6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(v4Address);
        length = sizeof *v4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0) {
        ::close(fd);
        return -1;
    }
    if (type == SOCK_STREAM) ::listen(fd, 128);
    return fd;
}

int bindSocket(int type, uint16_t port, uint32_t v4Address = INADDR_LOOPBACK) {
    int fd = tryBind(type, port, v4Address);
    if (fd < 0) throw std::runtime_error("fake server: bind");
    return fd;
}

// Finds the port the kernel picked after a bind to port 0. The storage fits both address families,
// and the family field says which layout to read.
uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A response waiting for its time. A connection of -1 means UDP, answered to `peer`; otherwise it
// is the TCP descriptor to write to and `peer` is unused.
struct Pending {
    Clock::time_point due;
    Response response;
    sockaddr_storage peer{};  // UDP
    socklen_t peerLength = 0;
    int connection = -1;  // TCP
};

// Loops because a stream may hand over fewer bytes than asked. Blocks the server thread until all
// have come; false means the peer closed or the read failed. A size of 0 succeeds at once.
bool readExactly(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void sendTcp(int fd, const Response& response) {
    for (const Bytes& message : response.messages) {
        Bytes wire = response.rawTcp ? message : withLengthPrefix(message);
        if (response.trickle) {
            for (uint8_t byte : wire) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
                // SIGPIPE that would end the test process.
                if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
                // The pause holds up the whole server thread: a 50-byte message with its prefix is
                // 52 sends and takes at least 104 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        } else {
            ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
        }
    }
}

}  // namespace

// Writes each label behind its length and ends with a zero byte: "a.bc" becomes 1 'a' 2 'b' 'c' 0.
// A trailing dot changes nothing, and an empty name is the zero byte alone.
Bytes encodeName(const std::string& dotted) {
    Bytes out;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// The prefix has 16 bits, so the message must not exceed 65535 bytes.
Bytes withLengthPrefix(const Bytes& message) {
    Bytes out;
    put16(out, static_cast<uint16_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// Echoes the query's id and question, then appends the answers with every name written out in
// full, so no compression offsets need keeping. The truncated flag only sets the bit; answers
// given are still written.
Bytes reply(const Query& query, uint8_t rcode, const std::vector<Record>& answers, bool truncated) {
    Bytes out;
    put16(out, query.id);
    using namespace resolver;
    // The rcode shares this word with the flags and must fit its low four bits.
    put16(out, static_cast<uint16_t>(flagResponse | flagRecursionDesired | flagRecursionAvailable |
                                     (truncated ? flagTruncated : 0) | rcode));
    put16(out, 1);
    put16(out, static_cast<uint16_t>(answers.size()));
    put16(out, 0);
    put16(out, 0);
    Bytes question = encodeName(query.name);
    out.insert(out.end(), question.begin(), question.end());
    put16(out, query.type);
    put16(out, 1);
    for (const Record& record : answers) {
        Bytes owner = encodeName(record.owner);
        out.insert(out.end(), owner.begin(), owner.end());
        put16(out, record.type);
        put16(out, 1);
        // The TTL is 32 bits, written as two halves: 0 and 60 make 60 seconds.
        put16(out, 0);
        put16(out, 60);
        put16(out, static_cast<uint16_t>(record.data.size()));
        out.insert(out.end(), record.data.begin(), record.data.end());
    }
    return out;
}

Record aRecord(const std::string& owner, uint8_t last) { return {owner, resolver::typeA, {192, 0, 2, last}}; }
Record aaaaRecord(const std::string& owner) {
    return {owner, resolver::typeAaaa, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
}
Record cnameRecord(const std::string& owner, const std::string& target) {
    return {owner, resolver::typeCname, encodeName(target)};
}

// Any type other than AAAA gets an A record.
Bytes addressReply(const Query& query) {
    return reply(query, resolver::rcodeNoError,
                 {query.type == resolver::typeAaaa ? aaaaRecord(query.name) : aRecord(query.name)});
}

void useFamily(Family f) { family = f; }
Family currentFamily() { return family; }
const char* loopbackLiteral() { return family == Family::v6 ? "::1" : "127.0.0.1"; }

// Nothing holds the port after the return, so the kernel may later give it to another socket.
uint16_t deadPort() {
    int fd = bindSocket(SOCK_DGRAM, 0);
    uint16_t port = boundPort(fd);
    ::close(fd);
    return port;
}

Server::Server(Script script) : script_(std::move(script)) { start(); }

Server::~Server() { stop(); }

// Call only while stopped: assigning to a thread_ that is still joinable would end the process.
void Server::start() {
    if (port_ != 0) {  // coming back on the port it had
        udp_ = bindSocket(SOCK_DGRAM, port_);
        tcp_ = bindSocket(SOCK_STREAM, port_);
    } else {
        // A UDP port the kernel picked may be taken for TCP by another
        // test's connection: then pick again.
        for (int attempt = 0; attempt < 100 && tcp_ < 0; ++attempt) {
            udp_ = bindSocket(SOCK_DGRAM, 0);
            // The kernel picks the UDP port, and TCP then asks for the same number. If that fails,
            // the UDP socket is closed and the next round starts over.
            port_ = boundPort(udp_);
            tcp_ = tryBind(SOCK_STREAM, port_);
            if (tcp_ < 0) ::close(udp_);
        }
        if (tcp_ < 0) throw std::runtime_error("fake server: no port free for both UDP and TCP");
    }
    // Picked anew on each start, so otherPort() may differ after a restart while port() stays.
    otherPort_ = bindSocket(SOCK_DGRAM, 0);
    // IPv6 loopback is ::1 alone: no other address to forge from.
    otherAddress_ = family == Family::v4 ? bindSocket(SOCK_DGRAM, 0, 0x7F000005) : -1;  // 127.0.0.5
    // The loop may sit in poll with no timeout; a byte in this pipe is what wakes it for stop().
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("fake server: pipe");
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // Must be cleared before the thread starts, or a restarted loop would end at once.
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

// Does nothing when already stopped, so the destructor may follow an explicit stop(). The port
// number and the recorded queries are kept.
void Server::stop() {
    if (!thread_.joinable()) return;
    // Set before the byte is written, so that the woken loop sees it.
    stopping_ = true;
    char byte = 0;
    (void)!::write(wakeWrite_, &byte, 1);
    // Joining first keeps the loop from using a descriptor that is closed or already reused.
    thread_.join();
    for (int* fd : {&udp_, &tcp_, &otherPort_, &otherAddress_, &wakeRead_, &wakeWrite_}) {
        ::close(*fd);
        *fd = -1;
    }
}

// Meaningful only while running; after stop() it returns 0.
uint16_t Server::otherPort() const { return boundPort(otherPort_); }

// Returns a copy, since the loop may append as soon as the lock is released.
std::vector<Query> Server::queries() const {
    std::lock_guard guard(lock_);
    return queries_;
}

size_t Server::queryCount() const {
    std::lock_guard guard(lock_);
    return queries_.size();
}

void Server::run() {
    // A multimap keeps replies due at the same instant, in the order they were queued.
    std::multimap<Clock::time_point, Pending> pending;
    std::vector<int> connections;
    auto handle = [&](const Bytes& raw, bool overTcp, const sockaddr_storage& peer, socklen_t peerLength,
                      int connection) {
        Query query;
        // A malformed query is dropped unrecorded, and the script never sees it.
        if (!parseQuery(raw, query)) return;
        query.overTcp = overTcp;
        Response response;
        {
            std::lock_guard guard(lock_);
            queries_.push_back(query);
            // The script runs on the server thread with lock_ held, so it must not call queries()
            // or queryCount() on this server: the mutex is not recursive.
            response = script_(query);
        }
        // Braced initializers are evaluated left to right, so the delay is read before the
        // response is moved away.
        Pending item{Clock::now() + response.delay, std::move(response), peer, peerLength, connection};
        pending.emplace(item.due, std::move(item));
    };
    while (!stopping_) {
        // The first three slots are fixed; connections follow from index 3.
        std::vector<pollfd> fds{{wakeRead_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
        for (int connection : connections) fds.push_back({connection, POLLIN, 0});
        int timeout = -1;
        if (!pending.empty()) {
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pending.begin()->first - Clock::now());
            // The cast drops the fraction, so one is added to avoid waking just before the due
            // time and spinning: 4.7 ms left gives 5. Long overdue replies give 0.
            timeout = static_cast<int>(std::max<long>(0, wait.count() + 1));
        }
        ::poll(fds.data(), fds.size(), timeout);
        if (stopping_) break;
        if (fds[1].revents & POLLIN) {
            // Large enough for any UDP payload, so no query is cut short.
            Bytes buffer(65536);
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            ssize_t n = ::recvfrom(udp_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &length);
            if (n > 0) {
                buffer.resize(static_cast<size_t>(n));
                handle(buffer, false, peer, length, -1);
            }
        }
        if (fds[2].revents & POLLIN) {
            int connection = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
            // Not in this turn's poll set, so it is first read on the next turn.
            if (connection >= 0) connections.push_back(connection);
        }
        // Walks the poll set rather than `connections`, which may shrink inside the loop.
        for (size_t i = 3; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int connection = fds[i].fd;
            uint8_t prefix[2];
            Bytes message;
            bool ok = readExactly(connection, prefix, 2);
            if (ok) {
                message.resize(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
                ok = readExactly(connection, message.data(), message.size());
            }
            if (!ok) {
                ::close(connection);
                std::erase(connections, connection);
                // The kernel may give this descriptor number to the next client, which would then
                // receive the old connection's replies.
                std::erase_if(pending, [&](const auto& entry) { return entry.second.connection == connection; });
                continue;
            }
            handle(message, true, {}, 0, connection);
        }
        auto now = Clock::now();
        while (!pending.empty() && pending.begin()->first <= now) {
            Pending item = std::move(pending.begin()->second);
            // Taken out before sending, because the erase_if below may remove other entries of the
            // same connection.
            pending.erase(pending.begin());
            if (item.connection >= 0) {
                sendTcp(item.connection, item.response);
                // Also applies with no messages, which closes the connection without an answer.
                if (item.response.closeAfter) {
                    ::close(item.connection);
                    std::erase(connections, item.connection);
                    std::erase_if(pending,
                                  [&](const auto& entry) { return entry.second.connection == item.connection; });
                }
                continue;
            }
            auto sendAll = [&](int from, const std::vector<Bytes>& messages) {
                // Over IPv6 there is no second address and the descriptor is -1.
                if (from < 0) return;
                for (const Bytes& message : messages)
                    ::sendto(from, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&item.peer),
                             item.peerLength);
            };
            sendAll(otherPort_, item.response.fromOtherPort);
            sendAll(otherAddress_, item.response.fromOtherAddress);
            sendAll(udp_, item.response.messages);
        }
    }
    // Connections are known only to this function; stop() closes the other sockets after the join.
    for (int connection : connections) ::close(connection);
}

}  // namespace fake
