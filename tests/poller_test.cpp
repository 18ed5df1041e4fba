// The epoll poller where one exchange ends another's: asking every server
// at once, the first usable reply cancels the other servers' waits, and
// their exchanges end, sockets and all, while events read in the same
// batch may still name those sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>

#include "resolver/poller.hpp"
#include "resolver/task.hpp"

namespace {

using namespace resolver;

// A socket whose memory stays the test's once it is gone, zeroed, so that
// anything written there afterwards shows.
struct Room {
    alignas(BackendSocket) std::array<std::byte, sizeof(BackendSocket)> bytes{};
    BackendSocket* socket = nullptr;

    bool untouched() const {
        return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
    }
};

// Sends one datagram to `peer`, then waits for one. The first of the two
// to have its reply cancels the other's wait and closes the other's
// socket, as an exchange ending its siblings does.
Task<void> askAndWait(Room& mine, Room& other, const sockaddr_in& peer, int& results) {
    BackendSocket& socket = *mine.socket;
    if (co_await socket.open(AF_INET, SOCK_DGRAM) < 0) co_return;
    if (co_await socket.connect(reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) co_return;
    const std::array<uint8_t, 1> byte{1};
    const std::array<std::span<const uint8_t>, 1> datagrams{std::span<const uint8_t>(byte)};
    if (co_await socket.sendDatagrams(datagrams) != 0) co_return;
    const int got = co_await socket.receiveDatagram();
    results += got == 1 ? 10 : 1;  // a reply, or the wait cancelled
    if (got != 1) co_return;
    socket.release();
    other.socket->cancel();
    other.socket->~BackendSocket();
    other.socket = nullptr;
    other.bytes.fill(std::byte{0});
}

TEST(Poller, EventsOfASocketClosedMeanwhileAreDropped) {
    std::string reason;
    std::unique_ptr<Poller> poller = Poller::create(-1, reason);
    ASSERT_TRUE(poller) << reason;
    const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length), 0);

    Room first, second;
    first.socket = new (first.bytes.data()) BackendSocket(*poller);
    second.socket = new (second.bytes.data()) BackendSocket(*poller);
    int results = 0;
    startDetached(askAndWait(first, second, address, results));
    startDetached(askAndWait(second, first, address, results));
    // Both replies are queued (loopback delivers at once) before the
    // poller looks: one wait reports both.
    for (int i = 0; i < 2; ++i) {
        std::array<uint8_t, 8> datagram;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ASSERT_EQ(
            ::recvfrom(peer, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 1);
        ASSERT_EQ(::sendto(peer, datagram.data(), 1, 0, reinterpret_cast<const sockaddr*>(&from), fromLength), 1);
    }
    ASSERT_EQ(poller->wait(std::nullopt), 0);
    while (poller->reap()) {
    }

    EXPECT_EQ(results, 11) << "one reply taken and one wait cancelled";
    Room& gone = first.socket ? second : first;
    EXPECT_TRUE(gone.untouched()) << "the poller acted on the event of a socket that was gone";
    Room& kept = first.socket ? first : second;
    kept.socket->~BackendSocket();
    ::close(peer);
}

}  // namespace
