// The ring's set-up: the kernel's features taken or refused, the receive
// buffers registered, one round trip asked of it.
#include "resolver/ring.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "resolver/ring_parts.hpp"

namespace resolver {
namespace {

// Room for a burst of submissions from thousands of exchanges; when it
// fills, what is queued is submitted and the queue starts again.
constexpr unsigned submissionEntries = 4096;
// Completions wait here until the loop reaps them; the kernel keeps any
// beyond it rather than drop them, but reaping in one pass is cheaper.
constexpr unsigned completionEntries = 32768;

int64_t openFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT64_MAX;
    return static_cast<int64_t>(limit.rlim_cur);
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

}  // namespace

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
    if ((allowed_ & noIowait) && (ring_.features & featureNoIowait)) features_ |= noIowait;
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

}  // namespace resolver
