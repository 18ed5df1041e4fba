#pragma once
// A scriptable DNS server on 127.0.0.1 or ::1 for tests: UDP and TCP on one
// port chosen by the kernel, answering each query as the test's script says.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

using Bytes = std::vector<uint8_t>;

// A query as the server saw it.
struct Query {
    Bytes raw;
    uint16_t id = 0;
    std::string name;  // dotted, as sent
    uint16_t type = 0;
    bool overTcp = false;
    bool hasEdns = false;
};

// What to do about one query. Every send happens `delay` after the query
// arrived; an empty list of messages is no answer at all.
struct Response {
    std::vector<Bytes> messages;
    std::chrono::milliseconds delay{0};
    // TCP only: send the messages' raw bytes (no length prefix is added),
    // one byte at a time, then close the connection if asked.
    bool rawTcp = false;
    bool trickle = false;
    bool closeAfter = false;
    // UDP only, sent before `messages`: from another port of the loopback
    // address, and (over IPv4, where loopback has more than one address)
    // from 127.0.0.5, as an off-path forger would.
    std::vector<Bytes> fromOtherPort;
    std::vector<Bytes> fromOtherAddress;
};

using Script = std::function<Response(const Query&)>;

// The loopback the servers of a test listen on: 127.0.0.1 or ::1. A test
// suite run over both sets it before each test (see lookup_rig.hpp).
enum class Family { v4, v6 };
void useFamily(Family family);
Family currentFamily();
// The address servers listen on, as a name server literal.
const char* loopbackLiteral();
// A UDP port of that address with nothing behind it: bound once, then closed.
uint16_t deadPort();

// Builders for replies to a query.
struct Record {
    std::string owner;
    uint16_t type;
    Bytes data;  // rdata as it goes on the wire
};
Bytes reply(const Query& query, uint8_t rcode, const std::vector<Record>& answers = {}, bool truncated = false);
Bytes addressReply(const Query& query);  // 192.0.2.1 or 2001:db8::1, as asked
Record aRecord(const std::string& owner, uint8_t last = 1);
Record aaaaRecord(const std::string& owner);
Record cnameRecord(const std::string& owner, const std::string& target);
Bytes encodeName(const std::string& dotted);
Bytes withLengthPrefix(const Bytes& message);

class Server {
public:
    explicit Server(Script script);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const { return port_; }
    // The port of the loopback address that `fromOtherPort` is sent from.
    uint16_t otherPort() const;
    std::vector<Query> queries() const;
    size_t queryCount() const;

    // Stops answering and closes the sockets; start() binds the same port
    // again, for a server that goes away and comes back.
    void stop();
    void start();

private:
    void run();

    Script script_;
    mutable std::mutex lock_;
    std::vector<Query> queries_;
    uint16_t port_ = 0;
    int udp_ = -1;
    int tcp_ = -1;
    int otherPort_ = -1;
    int otherAddress_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace fake
