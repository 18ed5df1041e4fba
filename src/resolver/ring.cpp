#include "resolver/ring.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "resolver/message.hpp"

namespace resolver {
namespace {

// Room for a burst of submissions from thousands of exchanges; when it
// fills, what is queued is submitted and the queue starts again.
constexpr unsigned submissionEntries = 4096;
// Completions wait here until the loop reaps them; the kernel keeps any
// beyond it rather than drop them, but reaping in one pass is cheaper.
constexpr unsigned completionEntries = 32768;
// Each provided receive buffer is large enough for any datagram; only the
// pages a reply touches become resident.
constexpr size_t bufferSize = 65536;
static_assert(bufferSize >= maxUdpMessageSize);

// Sockets the rings of this process hold or are opening. An open that the
// open-files limit would refuse is refused here, at once, as the epoll
// backend's socket() is: otherwise every free slot's open would go into
// the ring before the kernel refused any, and a -c far above the limit
// would hold memory for all of them.
std::atomic<int64_t> socketsHeld{0};

int64_t openFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT64_MAX;
    return static_cast<int64_t>(limit.rlim_cur);
}

// Adds `socket` to a list the ring keeps; false where memory for it
// cannot be had (the reap loop must not throw).
bool noted(std::vector<Socket*>& list, Socket& socket) {
    try {
        list.push_back(&socket);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::string failure(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

bool supportsEverything(io_uring& ring, std::string& reason) {
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    if (!probe) {
        reason = "cannot probe its operations";
        return false;
    }
    constexpr std::array needed{IORING_OP_SOCKET, IORING_OP_CONNECT,      IORING_OP_SEND, IORING_OP_RECV,
                                IORING_OP_CLOSE,  IORING_OP_ASYNC_CANCEL, IORING_OP_READ};
    bool all = true;
    for (int op : needed) all = all && io_uring_opcode_supported(probe, op);
    io_uring_free_probe(probe);
    if (!all) reason = "an operation it needs is not supported";
    return all;
}

struct FeatureName {
    RingFeature feature;
    std::string_view name;
};
constexpr std::array<FeatureName, 3> featureNames{
    {{deferTaskrun, "defer_taskrun"}, {directDescriptors, "direct_descriptors"}, {skipSuccess, "skip_success"}}};

}  // namespace

std::string ringFeatureNames(unsigned features) {
    std::string names;
    for (const FeatureName& f : featureNames)
        if (features & f.feature) names.append(names.empty() ? "" : " ").append(f.name);
    return names;
}

std::optional<unsigned> parseRefusedRingFeatures(const char* value) {
    unsigned refused = 0;
    std::string_view rest = value ? value : "";
    while (!rest.empty()) {
        const size_t end = std::min(rest.find_first_of(", "), rest.size());
        const std::string_view word = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (word.empty()) continue;
        if (word == "all") {
            refused = allRingFeatures;
            continue;
        }
        const auto* named = std::find_if(featureNames.begin(), featureNames.end(),
                                         [word](const FeatureName& f) { return f.name == word; });
        if (named == featureNames.end()) return std::nullopt;
        refused |= named->feature;
    }
    return refused;
}

unsigned allowedRingFeatures() {
    static const unsigned allowed =
        allRingFeatures & ~parseRefusedRingFeatures(std::getenv("RESOLVLOAD_IO_URING_REFUSE")).value_or(0);
    return allowed;
}

// A stamped receive's message header and control data, which the kernel
// writes when the datagram comes: kept by the ring and lent to a socket
// for the time of its receive, so that sockets need no room for them.
struct StampSpace {
    msghdr message{};
    iovec part{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))]{};
};

// The provided receive buffers and the ring the kernel takes them from.
struct Ring::Buffers {
    io_uring_buf_ring* ring = nullptr;
    size_t ringBytes = 0;
    uint8_t* memory = nullptr;
    size_t memoryBytes = 0;
    int mask = 0;

    ~Buffers() {
        if (memory) munmap(memory, memoryBytes);
        if (ring) munmap(ring, ringBytes);
    }
    uint8_t* at(uint16_t id) const { return memory + static_cast<size_t>(id) * bufferSize; }
    void give(uint16_t id, int offset) { io_uring_buf_ring_add(ring, at(id), bufferSize, id, mask, offset); }
};

// The descriptors of the process's other files (standard streams, each
// thread's ring and eventfd, configuration files while read) are left
// this many of the limit.
constexpr int64_t descriptorsKeptForOthers = 64;

Ring::Ring(int wakeFd, unsigned buffers, unsigned allowed)
    : wakeFd_(wakeFd),
      bufferCount_(buffers),
      openFilesLimit_(openFilesLimit() - descriptorsKeptForOthers),
      allowed_(allowed) {}

Ring::~Ring() {
    if (!initialised_) return;
    // Closes still queued go to the kernel, or their sockets would stay.
    io_uring_submit(&ring_);
    if (buffers_ && buffers_->ring) io_uring_unregister_buf_ring(&ring_, 0);
    io_uring_queue_exit(&ring_);
}

unsigned Ring::buffersFor(int64_t rings) {
    constexpr int64_t total = int64_t{2} * defaultBuffers;
    unsigned buffers = defaultBuffers;
    while (buffers > 64 && static_cast<int64_t>(buffers) * std::max<int64_t>(rings, 1) > total) buffers /= 2;
    return buffers;
}

std::unique_ptr<Ring> Ring::create(int wakeFd, std::string& reason, unsigned buffers, unsigned allowed) {
    std::unique_ptr<Ring> ring(new Ring(wakeFd, buffers, allowed));
    if (!ring->setUp(reason)) return nullptr;
    return ring;
}

bool Ring::initialise(std::string& reason) {
    io_uring_params params{};
    int result = -EINVAL;
    if (allowed_ & deferTaskrun) {
        params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
        params.cq_entries = completionEntries;
        result = io_uring_queue_init_params(submissionEntries, &ring_, &params);
        if (result >= 0) features_ |= deferTaskrun;
    }
    if (result == -EINVAL) {
        // Kernels before 6.1 know neither of the two flags that keep the
        // completions' work on this thread; the ring works without them.
        params = {};
        params.flags = IORING_SETUP_CQSIZE;
        params.cq_entries = completionEntries;
        result = io_uring_queue_init_params(submissionEntries, &ring_, &params);
    }
    if (result < 0) {
        reason = failure("io_uring_setup", -result);
        return false;
    }
    initialised_ = true;
    if ((allowed_ & skipSuccess) && (ring_.features & IORING_FEAT_CQE_SKIP)) features_ |= skipSuccess;
    return true;
}

// A table of direct descriptors as large as the sockets this ring may
// hold, up to a bound; where it cannot be had, or once every index is
// taken, sockets are the process's descriptors as on older kernels. The
// kernel picks each socket's index; the ring counts those free.
void Ring::registerDirectDescriptors() {
    if (!(allowed_ & directDescriptors)) return;
    constexpr int64_t mostDirect = 32768;  // 8 bytes of the kernel's each
    const auto size = static_cast<unsigned>(std::clamp<int64_t>(openFilesLimit_, 0, mostDirect));
    if (size == 0 || io_uring_register_files_sparse(&ring_, size) < 0) return;
    directFree_ = size;
    features_ |= directDescriptors;
}

// A refusal may come only when something is really asked of the ring (a
// filter on io_uring_enter, an operation the kernel lists but refuses): one
// round trip that opens a socket and closes it, a direct one where those
// are used; where only the direct one is refused, they are not.
bool Ring::openAndCloseOne(std::string& reason) {
    for (;;) {
        const bool direct = features_ & directDescriptors;
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (direct)
            io_uring_prep_socket_direct_alloc(sqe, AF_INET, SOCK_DGRAM, 0, 0);
        else
            io_uring_prep_socket(sqe, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, 0);
        io_uring_sqe_set_data(sqe, nullptr);
        io_uring_cqe* cqe = nullptr;
        int result = io_uring_submit_and_wait(&ring_, 1);
        if (result >= 0) result = io_uring_wait_cqe(&ring_, &cqe);
        if (result < 0) {
            reason = failure("io_uring_enter", -result);
            return false;
        }
        const int opened = cqe->res;
        io_uring_cqe_seen(&ring_, cqe);
        if (opened >= 0) {
            if (!direct) {
                ::close(opened);
                return true;
            }
            const int none = -1;
            io_uring_register_files_update(&ring_, static_cast<unsigned>(opened), &none, 1);
            return true;
        }
        if (!direct) {
            reason = failure("socket through io_uring", -opened);
            return false;
        }
        io_uring_unregister_files(&ring_);
        directFree_ = 0;
        features_ &= ~directDescriptors;
    }
}

bool Ring::setUp(std::string& reason) {
    if (!initialise(reason) || !supportsEverything(ring_, reason)) return false;

    buffers_ = std::make_unique<Buffers>();
    Buffers& b = *buffers_;
    b.ringBytes = bufferCount_ * sizeof(io_uring_buf);
    void* ringMemory = mmap(nullptr, b.ringBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* memory = mmap(nullptr, bufferCount_ * bufferSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (ringMemory == MAP_FAILED || memory == MAP_FAILED) {
        int error = errno;
        if (ringMemory != MAP_FAILED) munmap(ringMemory, b.ringBytes);
        if (memory != MAP_FAILED) munmap(memory, bufferCount_ * bufferSize);
        reason = failure("receive buffers", error);
        return false;
    }
    b.memory = static_cast<uint8_t*>(memory);
    b.memoryBytes = bufferCount_ * bufferSize;
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<uintptr_t>(ringMemory);
    registration.ring_entries = bufferCount_;
    registration.bgid = 0;
    if (int e = io_uring_register_buf_ring(&ring_, &registration, 0); e < 0) {
        munmap(ringMemory, b.ringBytes);
        reason = failure("io_uring_register_buf_ring", -e);
        return false;
    }
    b.ring = static_cast<io_uring_buf_ring*>(ringMemory);
    b.mask = io_uring_buf_ring_mask(bufferCount_);
    io_uring_buf_ring_init(b.ring);
    for (unsigned id = 0; id < bufferCount_; ++id) b.give(static_cast<uint16_t>(id), static_cast<int>(id));
    io_uring_buf_ring_advance(b.ring, static_cast<int>(bufferCount_));

    registerDirectDescriptors();
    if (!openAndCloseOne(reason)) return false;
    if (wakeFd_ >= 0) armWake();
    return true;
}

// A free entry of the submission queue, or none where the queue is full
// and the kernel takes none of it (out of memory, completions it cannot
// post): the operation then fails at once rather than wait for room.
io_uring_sqe* Ring::submission(void* userData) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    for (int tries = 0; !sqe && tries < 3; ++tries) {
        // The queue is full: what is in it goes to the kernel first.
        stampSends();
        const int submitted = io_uring_submit(&ring_);
        if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY) break;
        sqe = io_uring_get_sqe(&ring_);
    }
    if (sqe) io_uring_sqe_set_data(sqe, userData);
    return sqe;
}

void Ring::onSocket(io_uring_sqe* sqe, const Socket& socket) {
    if (socket.direct) sqe->flags |= IOSQE_FIXED_FILE;
}

void Ring::inBackground(io_uring_sqe* sqe) const {
    if (features_ & skipSuccess) sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
}

// Datagrams go to the kernel when the queue is submitted, not when they
// are queued: their send time is taken just before.
void Ring::stampSends() {
    if (stampsDue_.empty()) return;
    const int64_t now = realtimeNanos();
    for (Socket* socket : stampsDue_) socket->sentAt = now;
    stampsDue_.clear();
}

bool Ring::submitted(Socket& socket, int completions) {
    socket.remaining = completions;
    socket.result = 0;
    return false;
}

// An operation no submission could be had for completes at once.
bool Ring::refused(Socket& socket) {
    socket.doing = Socket::Doing::nothing;
    socket.result = -EBUSY;
    return true;
}

void Ring::armWake() {
    // Its completions carry the ring itself as their mark. Where no entry
    // can be had it is armed again after the next reap.
    io_uring_sqe* sqe = submission(this);
    wakeArmed_ = sqe != nullptr;
    if (sqe) io_uring_prep_read(sqe, wakeFd_, &wakeValue_, sizeof wakeValue_, 0);
}

bool Ring::open(Socket& socket, int family, int type) {
    if (socketsHeld.fetch_add(1, std::memory_order_relaxed) >= openFilesLimit_) {
        socketsHeld.fetch_sub(1, std::memory_order_relaxed);
        socket.result = -EMFILE;
        return true;
    }
    io_uring_sqe* sqe = submission(&socket);
    if (!sqe) {
        socketsHeld.fetch_sub(1, std::memory_order_relaxed);
        return refused(socket);
    }
    socket.doing = Socket::Doing::open;
    socket.stamped = stampsWanted(type);  // asked of the kernel once it is open
    // A stamped socket is asked for its stamps by descriptor, which a
    // direct one has not; a direct one has none to close on exec.
    socket.direct = !socket.stamped && directFree_ > 0;
    if (socket.direct) {
        --directFree_;
        io_uring_prep_socket_direct_alloc(sqe, family, type, 0, 0);
    } else {
        io_uring_prep_socket(sqe, family, type | SOCK_CLOEXEC, 0, 0);
    }
    return submitted(socket, 1);
}

bool Ring::connect(Socket& socket, const sockaddr* address, socklen_t length) {
    io_uring_sqe* sqe = submission(&socket);
    if (!sqe) return refused(socket);
    socket.doing = Socket::Doing::connect;
    io_uring_prep_connect(sqe, socket.fd, address, length);
    onSocket(sqe, socket);
    return submitted(socket, 1);
}

// Each datagram its own submission: the result is 0 or the first failure,
// and the socket counts those that went. Where the queue takes only some,
// those go and the rest fail.
bool Ring::sendDatagrams(Socket& socket, std::span<const std::span<const uint8_t>> datagrams) {
    socket.datagramsSent = 0;
    int queued = 0;
    for (std::span<const uint8_t> datagram : datagrams) {
        io_uring_sqe* sqe = submission(&socket);
        if (!sqe) break;
        io_uring_prep_send(sqe, socket.fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
        onSocket(sqe, socket);
        ++queued;
    }
    if (queued == 0) return refused(socket);
    socket.doing = Socket::Doing::send;
    if (socket.stamped && !noted(stampsDue_, socket)) socket.stamped = false;
    submitted(socket, queued);
    if (static_cast<size_t>(queued) < datagrams.size()) socket.result = -EBUSY;
    return false;
}

bool Ring::send(Socket& socket, std::span<const uint8_t> bytes) {
    io_uring_sqe* sqe = submission(&socket);
    if (!sqe) return refused(socket);
    socket.doing = Socket::Doing::send;
    io_uring_prep_send(sqe, socket.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    onSocket(sqe, socket);
    return submitted(socket, 1);
}

// Where memory for it cannot be had, the socket goes unstamped: nothing
// between taking a submission entry and filling it may throw, or the kernel
// would run what the entry held before. The spares have room for every
// space made, so that giving one back, in the reap, never allocates.
StampSpace* Ring::lendStampSpace() {
    if (spareStampSpaces_.empty()) {
        try {
            stampSpaces_.push_back(std::make_unique<StampSpace>());
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        try {
            spareStampSpaces_.reserve(stampSpaces_.size());
        } catch (const std::bad_alloc&) {
            stampSpaces_.pop_back();
            return nullptr;
        }
        return stampSpaces_.back().get();
    }
    StampSpace* space = spareStampSpaces_.back();
    spareStampSpaces_.pop_back();
    return space;
}

// A receive waits for the socket to be readable first, as no reply is there
// the moment the queries have gone, unless the kernel said after the last
// one that more was queued, or it found no buffer free: then it tries at
// once, as its datagram is there. A stamped socket's datagram comes with
// its control data, the kernel's receive time, into a space the ring lends
// it until the receive completes.
bool Ring::prepareDatagramReceive(Socket& socket, bool pollFirst) {
    if (socket.stamped && !socket.stampSpace) socket.stampSpace = lendStampSpace();
    socket.stamped = socket.stamped && socket.stampSpace;
    io_uring_sqe* sqe = submission(&socket);
    if (!sqe) return false;
    if (socket.stamped) {
        StampSpace& space = *socket.stampSpace;
        space = {};  // the provided buffer, whole; only what the kernel writes is found
        space.message.msg_iov = &space.part;
        space.message.msg_iovlen = 1;
        space.message.msg_control = space.control;
        space.message.msg_controllen = sizeof space.control;
        io_uring_prep_recvmsg(sqe, socket.fd, &space.message, 0);
    } else {
        io_uring_prep_recv(sqe, socket.fd, nullptr, 0, 0);
        onSocket(sqe, socket);
    }
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = 0;
    if (pollFirst) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
    return true;
}

// Into a buffer the ring provides, held until release().
bool Ring::receiveDatagram(Socket& socket) {
    socket.selectsBuffer = true;
    if (!prepareDatagramReceive(socket, !std::exchange(socket.mayBeReadable, false))) {
        socket.selectsBuffer = false;
        return refused(socket);
    }
    socket.doing = Socket::Doing::receive;
    return submitted(socket, 1);
}

bool Ring::receive(Socket& socket, std::span<uint8_t> into) {
    io_uring_sqe* sqe = submission(&socket);
    if (!sqe) return refused(socket);
    socket.doing = Socket::Doing::receive;
    io_uring_prep_recv(sqe, socket.fd, into.data(), into.size(), 0);
    onSocket(sqe, socket);
    sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
    return submitted(socket, 1);
}

std::span<const uint8_t> Ring::datagram(const Socket& socket, int size) const {
    return {buffers_->at(socket.buffer), static_cast<size_t>(size)};
}

void Ring::release(Socket& socket) {
    if (!socket.selectsBuffer) return;
    socket.selectsBuffer = false;
    buffers_->give(socket.buffer, 0);
    io_uring_buf_ring_advance(buffers_->ring, 1);
}

void Ring::cancel(Socket& socket) {
    if (!socket.waiting) return;
    // A cancel that cannot be queued now is tried again after the next
    // reap; where even that cannot be noted, the operation is left to end
    // by itself.
    if (io_uring_sqe* sqe = submission(nullptr)) {
        io_uring_prep_cancel(sqe, &socket, 0);
        inBackground(sqe);
    } else {
        noted(cancelsDue_, socket);
    }
}

// A direct socket's index is free again at once: a socket opened later goes
// to the kernel after this close, which it takes first.
void Ring::close(Socket& socket) {
    io_uring_sqe* sqe = submission(nullptr);
    if (socket.direct) {
        const int none = -1;
        if (sqe)
            io_uring_prep_close_direct(sqe, static_cast<unsigned>(socket.fd));
        else
            io_uring_register_files_update(&ring_, static_cast<unsigned>(socket.fd), &none, 1);
        ++directFree_;
    } else if (sqe) {
        io_uring_prep_close(sqe, socket.fd);
    } else {
        ::close(socket.fd);
    }
    if (sqe) inBackground(sqe);
    socket.fd = -1;
    socket.direct = false;
    socketsHeld.fetch_sub(1, std::memory_order_relaxed);
}

void Ring::complete(Socket& socket, int result, uint32_t flags) {
    if (socket.selectsBuffer && socket.doing == Socket::Doing::receive) {
        if (result == -ENOBUFS) {
            // Every buffer was taken when the datagram came; it waits in
            // the socket until the replies being judged give theirs back;
            // where even that cannot be noted, the receive fails.
            if (noted(starved_, socket)) return;
        }
        socket.mayBeReadable = result >= 0 && (flags & IORING_CQE_F_SOCK_NONEMPTY);
        if (flags & IORING_CQE_F_BUFFER)
            socket.buffer = static_cast<uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
        else
            socket.selectsBuffer = false;  // failed before a buffer was taken
        if (StampSpace* space = std::exchange(socket.stampSpace, nullptr)) {
            // The kernel may not write the control length back; the space
            // was cleared, so only what it wrote is found.
            space->message.msg_controllen = sizeof space->control;
            if (result >= 0) socket.receivedAt = receiveStamp(space->message);
            spareStampSpaces_.push_back(space);
        }
    }
    if (socket.doing == Socket::Doing::send && result >= 0) ++socket.datagramsSent;
    if (result < 0 && socket.result >= 0) socket.result = result;
    if (--socket.remaining > 0) return;
    // The first failure among the completions, else the last result.
    if (socket.result >= 0) socket.result = result;
    if (socket.doing == Socket::Doing::open) {
        if (result < 0) {
            if (socket.direct) ++directFree_;
            socket.fd = -1;
            socket.direct = false;
            socketsHeld.fetch_sub(1, std::memory_order_relaxed);
        } else {
            socket.fd = result;  // a direct socket's index
            socket.stamped = socket.stamped && !socket.direct && askForStamps(socket.fd);
        }
    }
    socket.doing = Socket::Doing::nothing;
    // Done: a cancel still to be tried would find nothing, or a socket gone.
    if (!cancelsDue_.empty()) std::erase(cancelsDue_, &socket);
    // The exchange may end, and the socket with it, before this returns.
    std::exchange(socket.waiting, {}).resume();
}

int Ring::wait(std::optional<Clock::time_point> due) {
    io_uring_cqe* cqe = nullptr;
    int result = 0;
    stampSends();
    if (due) {
        auto wait = std::max(*due - Clock::now(), Clock::duration::zero());
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        __kernel_timespec timeout{nanos / 1'000'000'000, nanos % 1'000'000'000};
        result = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &timeout, nullptr);
    } else {
        result = io_uring_submit_and_wait(&ring_, 1);
    }
    // A wait that timed out, was interrupted, or found the kernel busy is
    // no failure: the loop looks up and waits again.
    if (result >= 0 || result == -ETIME || result == -EINTR || result == -EAGAIN || result == -EBUSY) return 0;
    return result;
}

bool Ring::reap() {
    // Taken out of the ring before any is acted on: a resumed exchange
    // submits again, and may have to flush the queue to do so.
    struct Completed {
        void* mark;
        int result;
        uint32_t flags;
    };
    std::array<Completed, reapBatch> batch;
    unsigned count = 0;
    unsigned head;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring_, head, cqe) {
        if (count == batch.size()) break;
        batch[count++] = {io_uring_cqe_get_data(cqe), cqe->res, cqe->flags};
    }
    io_uring_cq_advance(&ring_, count);
    for (unsigned i = 0; i < count; ++i) {
        void* mark = batch[i].mark;
        if (!mark) continue;  // a close or a cancel nobody waits for
        if (mark == this) {
            armWake();
            continue;
        }
        complete(*static_cast<Socket*>(mark), batch[i].result, batch[i].flags);
    }
    if (!wakeArmed_ && wakeFd_ >= 0) armWake();
    retryStarved();
    for (std::vector<Socket*> due = std::exchange(cancelsDue_, {}); Socket * socket : due) cancel(*socket);
    return count == batch.size();
}

// Receives that found no buffer free go again once replies judged have
// given theirs back.
void Ring::retryStarved() {
    if (starved_.empty()) return;
    std::vector<Socket*> retry;
    retry.swap(starved_);
    for (Socket* socket : retry)
        if (!prepareDatagramReceive(*socket, false) && !noted(starved_, *socket)) complete(*socket, -ENOBUFS, 0);
    retry.clear();
    if (starved_.empty()) starved_.swap(retry);  // keeps its room
}

void Ring::flush() {
    if (io_uring_sq_ready(&ring_) == 0) return;
    stampSends();
    io_uring_submit(&ring_);
}

}  // namespace resolver
