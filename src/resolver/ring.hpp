#pragma once
// The io_uring backend of one loop thread: every system call of an
// exchange (socket, connect, send, receive, close) is a submission on the
// thread's own ring, and the loop waits on its completions.
#include <liburing.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resolver/backend.hpp"

namespace resolver {

class Ring final : public Backend {
public:
    // Provided receive buffers: enough for the replies of one pass of the
    // loop at the highest rates measured; a receive that finds none free
    // waits for the next pass. Each holds any datagram, but a reply makes
    // only the pages it touches resident, one for most: the buffers a ring
    // has cost a page each of memory once a busy run has cycled them all.
    static constexpr unsigned defaultBuffers = 512;
    // For one of `rings` rings that share a load: the same number over all
    // of them (twice the default), as each one's share of the replies
    // shrinks with their count; at least 64, a power of two.
    static unsigned buffersFor(int64_t rings);

    // A ring for the calling thread, which alone may use it; or the reason
    // none can be had. `wakeFd` is an eventfd other threads write to so
    // that the loop looks up (-1: none). `buffers` is a power of two. Of
    // `allowed`, the ring uses what the kernel has (features()).
    static std::unique_ptr<Ring> create(int wakeFd, std::string& reason, unsigned buffers = defaultBuffers,
                                        unsigned allowed = allRingFeatures);
    ~Ring() override;

    const char* name() const override { return "io_uring"; }
    std::optional<unsigned> features() const override { return features_; }

    bool open(Socket& socket, int family, int type) override;
    bool connect(Socket& socket, const sockaddr* address, socklen_t length) override;
    bool sendDatagrams(Socket& socket, std::span<const std::span<const uint8_t>> datagrams) override;
    bool send(Socket& socket, std::span<const uint8_t> bytes) override;
    bool receiveDatagram(Socket& socket) override;
    std::span<const uint8_t> datagram(const Socket& socket, int size) const override;
    void release(Socket& socket) override;
    bool receive(Socket& socket, std::span<uint8_t> into) override;
    void cancel(Socket& socket) override;
    // In the background: nothing waits for the result, and no one uses the
    // number again before the kernel hands it out anew.
    void close(Socket& socket) override;

    int wait(std::optional<Clock::time_point> due) override;
    bool reap() override;
    void flush() override;

private:
    struct Buffers;
    Ring(int wakeFd, unsigned buffers, unsigned allowed);
    bool setUp(std::string& reason);
    bool initialise(std::string& reason);
    void registerDirectDescriptors();
    bool openAndCloseOne(std::string& reason);

    io_uring_sqe* submission(void* userData);
    // `sqe`, prepared for `socket`'s operation, names its socket by index
    // where the socket is a direct one.
    static void onSocket(io_uring_sqe* sqe, const Socket& socket);
    // `sqe`, prepared, is one nobody waits for: it posts no completion
    // where it succeeds and the kernel can leave it out.
    void inBackground(io_uring_sqe* sqe) const;
    // `socket`'s operation awaits `completions`; false, as it completes later.
    bool submitted(Socket& socket, int completions);
    bool refused(Socket& socket);
    bool prepareDatagramReceive(Socket& socket, bool pollFirst);
    void retryStarved();
    void stampSends();
    StampSpace* lendStampSpace();
    void armWake();
    void complete(Socket& socket, int result, uint32_t flags);
    unsigned flushSubmissions();
    int enterWithoutIowait(std::optional<Clock::time_point> due);

    io_uring ring_{};
    bool initialised_ = false;
    int wakeFd_;
    unsigned bufferCount_;
    int64_t openFilesLimit_;   // sockets all rings may hold at once
    unsigned allowed_;         // of the features
    unsigned features_ = 0;    // those in use
    unsigned directFree_ = 0;  // indexes of the registered table no socket holds or is opening
    uint64_t wakeValue_ = 0;
    bool wakeArmed_ = false;
    std::unique_ptr<Buffers> buffers_;
    std::vector<Socket*> starved_;                          // receives that found no free buffer
    std::vector<Socket*> cancelsDue_;                       // cancels no submission could be had for
    std::vector<Socket*> stampsDue_;                        // stamped sockets whose sends are queued
    std::vector<std::unique_ptr<StampSpace>> stampSpaces_;  // every one made
    std::vector<StampSpace*> spareStampSpaces_;             // those not lent
};

}  // namespace resolver
