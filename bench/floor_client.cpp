// The floor of what one lookup costs a client: exactly the socket work of
// one, and nothing else. For each slot, over and over: a fresh UDP socket,
// connect, send an A and an AAAA query, receive both replies, close. No
// parsing, no timers, no statistics beyond a count.
//
//   floor_client epoll|io_uring|io_uring_direct|io_uring_linked ADDRESS PORT SLOTS SECONDS THREADS
//
// Prints "lookups N cpu_us U": lookups finished and the process's user +
// system CPU time. The slots are spread over THREADS threads, each with
// its own epoll instance or io_uring ring, as resolvload spreads them.
// io_uring_direct does the io_uring loop's work on direct descriptors (a
// table registered with the ring); io_uring_linked links each lookup's
// steps into one chain, which costs this kernel more than it saves.
#include <arpa/inet.h>
#include <liburing.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One prebuilt DNS query. makeQuery fills 31 of the 64 bytes: 12 of header, 15 of encoded name and
// 4 of type and class.
struct Query {
    uint8_t bytes[64];
    size_t size;
};

// www.load.test, type `type`, ID `id`.
Query makeQuery(uint16_t id, uint16_t type) {
    static const uint8_t name[] = {3, 'w', 'w', 'w', 4, 'l', 'o', 'a', 'd', 4, 't', 'e', 's', 't', 0};
    Query q{};
    uint8_t header[12] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::memcpy(q.bytes, header, 12);
    std::memcpy(q.bytes + 12, name, sizeof name);
    size_t at = 12 + sizeof name;
    // The type's high byte is fixed at zero, so only types below 256 can be encoded; 1 and 28 both
    // fit.
    q.bytes[at++] = 0;
    q.bytes[at++] = static_cast<uint8_t>(type);
    q.bytes[at++] = 0;
    q.bytes[at++] = 1;
    q.size = at;
    return q;
}

// Built once before main runs and then only read, so the threads and slots all send these same
// bytes, IDs included.
const Query queryA = makeQuery(0x1234, 1);
const Query queryAaaa = makeQuery(0x1235, 28);

// Set once by main and polled by the worker loops between waits; finished receives each worker's
// total once, as it leaves its loop.
std::atomic<bool> stopping{false};
std::atomic<int64_t> finished{0};

// Runs its slots on one epoll instance. The start lambda opens a slot's socket and sends both
// queries, the loop counts replies per slot, and the second reply closes the socket and starts the
// slot again.
void epollThread(sockaddr_in server, int slots) {
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> replies(static_cast<size_t>(slots), 0);
    std::vector<int> fds(static_cast<size_t>(slots), -1);
    auto start = [&](int slot) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            close(fd);
            return false;
        }
        iovec parts[2] = {{const_cast<uint8_t*>(queryA.bytes), queryA.size},
                          {const_cast<uint8_t*>(queryAaaa.bytes), queryAaaa.size}};
        mmsghdr batch[2]{};
        batch[0].msg_hdr.msg_iov = &parts[0];
        batch[0].msg_hdr.msg_iovlen = 1;
        batch[1].msg_hdr.msg_iov = &parts[1];
        batch[1].msg_hdr.msg_iovlen = 1;
        sendmmsg(fd, batch, 2, MSG_NOSIGNAL);
        epoll_event interest{};
        // Edge-triggered readiness is reported on new arrivals, so the loop below must read until
        // recv fails. A reply that beat this registration is still reported, because adding a
        // socket that is already readable counts as an event.
        interest.events = EPOLLIN | EPOLLET;
        interest.data.u32 = static_cast<uint32_t>(slot);
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &interest);
        fds[static_cast<size_t>(slot)] = fd;
        replies[static_cast<size_t>(slot)] = 0;
        return true;
    };
    for (int slot = 0; slot < slots; ++slot) start(slot);
    epoll_event ready[256];
    uint8_t buffer[4096];
    int64_t done = 0;
    while (!stopping.load(std::memory_order_relaxed)) {
        int n = epoll_wait(epoll, ready, 256, 100);
        for (int i = 0; i < n; ++i) {
            int slot = static_cast<int>(ready[i].data.u32);
            int fd = fds[static_cast<size_t>(slot)];
            while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++replies[static_cast<size_t>(slot)];
            if (replies[static_cast<size_t>(slot)] >= 2) {
                // Closing the socket's only descriptor also removes it from the epoll set, so
                // start can be given the same number again.
                close(fd);
                ++done;
                start(slot);
            }
        }
    }
    finished += done;
}

// A ring as resolvload's are set up, with a table of `direct` descriptors
// where that is not 0.
void setUpRing(io_uring& ring, int direct) {
    io_uring_params params{};
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    params.cq_entries = 32768;
    if (int e = io_uring_queue_init_params(4096, &ring, &params); e < 0) {
        std::fprintf(stderr, "io_uring_setup: %s\n", std::strerror(-e));
        std::exit(1);
    }
    if (direct == 0) return;
    if (int e = io_uring_register_files_sparse(&ring, static_cast<unsigned>(direct)); e < 0) {
        std::fprintf(stderr, "io_uring_register_files_sparse: %s\n", std::strerror(-e));
        std::exit(1);
    }
}

// A free submission entry marked `data`, submitting what is queued first
// where the queue is full.
io_uring_sqe* entry(io_uring& ring, void* data) {
    io_uring_sqe* s = io_uring_get_sqe(&ring);
    while (!s) {
        io_uring_submit(&ring);
        s = io_uring_get_sqe(&ring);
    }
    io_uring_sqe_set_data(s, data);
    return s;
}

// The io_uring loop: each slot is a state machine stepping through the
// ring, one submission at a time, as resolvload's exchanges do; `direct`,
// its sockets made straight into the ring's table and used by index.
enum class Step : uint8_t { socket, connect, send, receive };
// A slot's address travels as the ring's user data and its buffer is written by the kernel, so the
// table must not be resized while operations are pending. The waiting field counts completions
// still to come in the send and receive steps.
struct Slot {
    Step step = Step::socket;
    int fd = -1;
    int waiting = 0;
    uint8_t buffer[512];
};

// Waits for completions and hands each that carries a slot to `on` until
// the run stops.
template <typename On>
void reapUntilStopped(io_uring& ring, On on) {
    while (!stopping.load(std::memory_order_relaxed)) {
        __kernel_timespec timeout{0, 100'000'000};
        io_uring_cqe* cqe;
        io_uring_submit_and_wait_timeout(&ring, &cqe, 1, &timeout, nullptr);
        unsigned head, count = 0;
        io_uring_for_each_cqe(&ring, head, cqe) {
            ++count;
            if (auto* slot = static_cast<Slot*>(io_uring_cqe_get_data(cqe))) on(slot, cqe);
        }
        io_uring_cq_advance(&ring, count);
    }
}

void uringThread(sockaddr_in server, int slots, bool direct) {
    io_uring ring;
    setUpRing(ring, direct ? slots : 0);
    std::vector<Slot> table(static_cast<size_t>(slots));
    // The preparations clear an entry's flags: a fixed file's is set after.
    auto onSocket = [direct](io_uring_sqe* s) {
        if (direct) s->flags |= IOSQE_FIXED_FILE;
        return s;
    };
    auto sqe = [&](Slot* slot) { return entry(ring, slot); };
    auto openSocket = [&](Slot& slot) {
        slot.step = Step::socket;
        if (direct)
            io_uring_prep_socket_direct_alloc(sqe(&slot), AF_INET, SOCK_DGRAM, 0, 0);
        else
            io_uring_prep_socket(sqe(&slot), AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, 0);
    };
    auto receive = [&](Slot& slot) {
        io_uring_sqe* s = sqe(&slot);
        io_uring_prep_recv(s, slot.fd, slot.buffer, sizeof slot.buffer, 0);
        onSocket(s);
        s->ioprio |= IORING_RECVSEND_POLL_FIRST;
    };
    for (Slot& slot : table) openSocket(slot);
    int64_t done = 0;
    reapUntilStopped(ring, [&](Slot* slot, const io_uring_cqe* cqe) {
        int result = cqe->res;
        switch (slot->step) {
            case Step::socket:
                if (result < 0) {
                    openSocket(*slot);
                    break;
                }
                slot->fd = result;
                slot->step = Step::connect;
                {
                    io_uring_sqe* s = sqe(slot);
                    io_uring_prep_connect(s, slot->fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
                    onSocket(s);
                }
                break;
            case Step::connect:
                slot->step = Step::send;
                slot->waiting = 2;
                for (const Query* q : {&queryA, &queryAaaa}) {
                    io_uring_sqe* s = sqe(slot);
                    io_uring_prep_send(s, slot->fd, q->bytes, q->size, MSG_NOSIGNAL);
                    onSocket(s);
                }
                break;
            case Step::send:
                if (--slot->waiting > 0) break;
                slot->step = Step::receive;
                slot->waiting = 2;
                receive(*slot);
                break;
            case Step::receive:
                if (--slot->waiting > 0) {
                    receive(*slot);
                    break;
                }
                if (direct)
                    io_uring_prep_close_direct(sqe(nullptr), static_cast<unsigned>(slot->fd));
                else
                    io_uring_prep_close(sqe(nullptr), slot->fd);
                ++done;
                openSocket(*slot);
                break;
        }
    });
    finished += done;
}

// The io_uring loop with the fewest submissions and completions: each slot
// owns one index of the ring's table, and a lookup is one linked chain
// (socket into that index, connect, both sends, the first receive) whose
// steps post a completion only on failure; the second receive follows the
// first reply, without waiting for readiness when the kernel said more was
// queued. A socket made into an occupied index replaces the one there,
// which the kernel then closes. The kernel runs each link after the first
// as deferred work of its own, which is why this is no floor.
void uringLinkedThread(sockaddr_in server, int slots) {
    io_uring ring;
    setUpRing(ring, slots);
    std::vector<Slot> table(static_cast<size_t>(slots));
    auto sqe = [&](Slot* slot) { return entry(ring, slot); };
    // The preparations clear an entry's flags: these are set after them.
    auto flag = [](io_uring_sqe* s, unsigned flags) { s->flags |= static_cast<uint8_t>(flags); };
    constexpr unsigned chained = IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS | IOSQE_FIXED_FILE;
    auto receive = [&](Slot& slot, bool pollFirst) {
        io_uring_sqe* s = sqe(&slot);
        io_uring_prep_recv(s, slot.fd, slot.buffer, sizeof slot.buffer, 0);
        flag(s, IOSQE_FIXED_FILE);
        if (pollFirst) s->ioprio |= IORING_RECVSEND_POLL_FIRST;
    };
    auto start = [&](Slot& slot) {
        // The socket's own submission takes no fixed file: it makes one
        // (with no descriptor, there is none to close on exec).
        io_uring_sqe* s = sqe(nullptr);
        io_uring_prep_socket_direct(s, AF_INET, SOCK_DGRAM, 0, static_cast<unsigned>(slot.fd), 0);
        flag(s, IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS);
        s = sqe(nullptr);
        io_uring_prep_connect(s, slot.fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
        flag(s, chained);
        s = sqe(nullptr);
        io_uring_prep_send(s, slot.fd, queryA.bytes, queryA.size, MSG_NOSIGNAL);
        flag(s, chained);
        s = sqe(nullptr);
        io_uring_prep_send(s, slot.fd, queryAaaa.bytes, queryAaaa.size, MSG_NOSIGNAL);
        flag(s, chained);
        slot.waiting = 2;
        receive(slot, true);
    };
    for (size_t i = 0; i < table.size(); ++i) {
        table[i].fd = static_cast<int>(i);
        start(table[i]);
    }
    int64_t done = 0;
    reapUntilStopped(ring, [&](Slot* slot, const io_uring_cqe* cqe) {
        // Only a receive carries its slot: a failed step before it
        // cancels it, so its completion alone starts the slot again.
        if (cqe->res < 0) {
            start(*slot);
            return;
        }
        if (--slot->waiting > 0) {
            receive(*slot, !(cqe->flags & IORING_CQE_F_SOCK_NONEMPTY));
            return;
        }
        ++done;
        start(*slot);
    });
    finished += done;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: %s epoll|io_uring|io_uring_direct|io_uring_linked ADDRESS PORT SLOTS SECONDS THREADS\n",
                     argv[0]);
        return 2;
    }
    const std::string transport = argv[1];
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    if (inet_pton(AF_INET, argv[2], &server.sin_addr) != 1) return 2;
    const int slots = std::atoi(argv[4]);
    const int seconds = std::atoi(argv[5]);
    const int threads = std::max(1, std::min(std::atoi(argv[6]), slots));
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        int share = slots / threads + (i < slots % threads ? 1 : 0);
        if (transport == "io_uring")
            pool.emplace_back(uringThread, server, share, false);
        else if (transport == "io_uring_direct")
            pool.emplace_back(uringThread, server, share, true);
        else if (transport == "io_uring_linked")
            pool.emplace_back(uringLinkedThread, server, share);
        else
            pool.emplace_back(epollThread, server, share);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stopping = true;
    for (auto& thread : pool) thread.join();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_usec; };
    std::printf("lookups %lld cpu_us %lld\n", static_cast<long long>(finished.load()),
                static_cast<long long>(micros(usage.ru_utime) + micros(usage.ru_stime)));
}
