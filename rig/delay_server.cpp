// A DNS server for benchmarks that answers every A or AAAA query with one
// address after exactly the given delay: the latency floor a load run must
// report without adding to it, and a way to hold thousands of requests in
// flight at once. With a delay of 0 it is the responder that cannot be
// the bottleneck: replies go back in the batch their queries came in.
//
//   delay_server ADDRESS PORT DELAY_MS[,SLOW_MS/EVERY] [THREADS]
//
// With SLOW_MS/EVERY, every EVERY-th query a thread reads waits SLOW_MS
// instead: "10,100/10" answers 90 % of queries after 10 ms and 10 % after
// 100 ms, a distribution whose percentiles are known.
//
// Each thread has a socket of its own on the same port (SO_REUSEPORT), and
// its replies wait in arrival order, which is also due order (one queue for
// each delay). Arrival is
// the kernel's receive timestamp, so a reply is due exactly DELAY_MS after
// its query reached the machine, however late the thread got to read it.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <thread>
#include <vector>

namespace {

struct Pending {
    timespec due;
    sockaddr_storage peer;
    socklen_t peerLength;
    std::vector<uint8_t> reply;
};

// The replies waiting for their time, in arrival order, which is due order.
// Slots are reused, replies' buffers with them, so a busy second costs no
// allocation once the queue has grown to what is in flight.
class PendingQueue {
public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    Pending& at(size_t i) { return slots_[(head_ + i) % slots_.size()]; }
    Pending& front() { return at(0); }
    void pop(size_t count) {
        head_ = (head_ + count) % std::max<size_t>(slots_.size(), 1);
        size_ -= count;
    }
    void push(const Pending& item) {
        if (size_ == slots_.size()) grow();
        Pending& slot = at(size_);
        slot.due = item.due;
        slot.peer = item.peer;
        slot.peerLength = item.peerLength;
        slot.reply.assign(item.reply.begin(), item.reply.end());
        ++size_;
    }

private:
    void grow() {
        std::vector<Pending> larger(std::max<size_t>(64, slots_.size() * 2));
        for (size_t i = 0; i < size_; ++i) larger[i] = std::move(at(i));
        slots_ = std::move(larger);
        head_ = 0;
    }

    std::vector<Pending> slots_;
    size_t head_ = 0;
    size_t size_ = 0;
};

// Receive timestamps are on the realtime clock, so all scheduling is too.
timespec now() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

timespec plusMillis(timespec t, long ms) {
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1'000'000;
    if (t.tv_nsec >= 1'000'000'000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1'000'000'000;
    }
    return t;
}

bool reached(const timespec& due, const timespec& t) {
    return t.tv_sec > due.tv_sec || (t.tv_sec == due.tv_sec && t.tv_nsec >= due.tv_nsec);
}

// Turns a query into its answer in place: the question is echoed and one
// record follows, pointing back at the question name.
bool makeReply(const uint8_t* query, size_t size, std::vector<uint8_t>& reply) {
    if (size < 17 || (query[2] & 0x80)) return false;
    size_t at = 12;
    while (at < size && query[at] != 0) {
        if (query[at] & 0xC0) return false;
        at += 1 + query[at];
    }
    if (at + 5 > size) return false;
    size_t questionEnd = at + 5;
    uint16_t type = static_cast<uint16_t>(query[at + 1] << 8 | query[at + 2]);
    reply.assign(query, query + questionEnd);
    reply[2] = 0x81;  // response, recursion desired
    reply[3] = 0x80;  // recursion available, NOERROR
    reply[6] = 0;
    reply[7] = (type == 1 || type == 28) ? 1 : 0;
    reply[8] = reply[9] = reply[10] = reply[11] = 0;  // drops the OPT record, if any
    if (type == 1) {
        reply.insert(reply.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
    } else if (type == 28) {
        reply.insert(reply.end(), {0xC0, 12,   0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0x20, 0x01,
                                   0x0d, 0xb8, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0,  0,    1});
    }
    return true;
}

// The receive buffer is forced large (root may exceed the machine's
// rmem_max): a few milliseconds of host steal time would fill the default
// one, and datagrams dropped there are lookups the client waits out.
void enlargeBuffers(int fd) {
    int size = 32 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

constexpr int batchSize = 64;

// Sends `count` replies in as few system calls as the kernel takes.
void sendAll(int fd, Pending* const* replies, int count) {
    mmsghdr batch[batchSize];
    iovec parts[batchSize];
    for (int done = 0; done < count;) {
        int n = std::min(batchSize, count - done);
        for (int i = 0; i < n; ++i) {
            Pending& p = *replies[done + i];
            parts[i] = {p.reply.data(), p.reply.size()};
            batch[i] = {};
            batch[i].msg_hdr.msg_name = &p.peer;
            batch[i].msg_hdr.msg_namelen = p.peerLength;
            batch[i].msg_hdr.msg_iov = &parts[i];
            batch[i].msg_hdr.msg_iovlen = 1;
        }
        int sent = sendmmsg(fd, batch, static_cast<unsigned>(n), 0);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) continue;
            sent = 1;  // this reply is lost; the client will time it out
        }
        done += sent;
    }
}

struct Delays {
    long normal = 0;
    long slow = 0;
    long every = 0;  // 0: none is slow
};

// Sends the replies of `queue` that are due at `t`.
void sendDue(int fd, PendingQueue& queue, const timespec& t, std::vector<Pending*>& due) {
    due.clear();
    for (size_t i = 0; i < queue.size() && reached(queue.at(i).due, t); ++i) due.push_back(&queue.at(i));
    if (due.empty()) return;
    sendAll(fd, due.data(), static_cast<int>(due.size()));
    queue.pop(due.size());
}

void serve(const sockaddr_in& address, Delays delays) {
    const long delay = delays.normal;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    enlargeBuffers(fd);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    // epoll, registered once: a poll call per wait would add and remove
    // the thread on the socket's wait queue each time, and every sender to
    // this socket contends for that queue's lock.
    int epoll = epoll_create1(0);
    epoll_event interest{};
    interest.events = EPOLLIN;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &interest);
    PendingQueue pending, slowPending;
    long long queries = 0;
    // Items are reused, not freed, so a busy second costs no allocations.
    std::vector<Pending> received(batchSize);
    uint8_t buffers[batchSize][512];
    alignas(cmsghdr) char controls[batchSize][64];
    std::vector<Pending*> due;
    std::vector<Pending*> immediate;
    while (true) {
        timespec t = now();
        sendDue(fd, pending, t, due);
        sendDue(fd, slowPending, t, due);
        timespec wait{1, 0};
        const timespec* earliest = nullptr;
        for (PendingQueue* queue : {&pending, &slowPending})
            if (!queue->empty() && (!earliest || reached(queue->front().due, *earliest)))
                earliest = &queue->front().due;
        if (earliest) {
            const timespec& next = *earliest;
            long long ns = (next.tv_sec - t.tv_sec) * 1'000'000'000LL + (next.tv_nsec - t.tv_nsec);
            if (ns < 0) ns = 0;
            wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        }
        epoll_event ready;
        if (epoll_pwait2(epoll, &ready, 1, &wait, nullptr) <= 0) continue;
        while (true) {
            mmsghdr batch[batchSize];
            iovec parts[batchSize];
            for (int i = 0; i < batchSize; ++i) {
                parts[i] = {buffers[i], sizeof buffers[i]};
                batch[i] = {};
                batch[i].msg_hdr.msg_name = &received[static_cast<size_t>(i)].peer;
                batch[i].msg_hdr.msg_namelen = sizeof received[static_cast<size_t>(i)].peer;
                batch[i].msg_hdr.msg_iov = &parts[i];
                batch[i].msg_hdr.msg_iovlen = 1;
                batch[i].msg_hdr.msg_control = controls[i];
                batch[i].msg_hdr.msg_controllen = sizeof controls[i];
            }
            int n = recvmmsg(fd, batch, batchSize, 0, nullptr);
            if (n <= 0) break;
            timespec arrivedNow = now();
            immediate.clear();
            for (int i = 0; i < n; ++i) {
                Pending& item = received[static_cast<size_t>(i)];
                item.peerLength = batch[i].msg_hdr.msg_namelen;
                timespec arrived = arrivedNow;
                for (cmsghdr* c = CMSG_FIRSTHDR(&batch[i].msg_hdr); c; c = CMSG_NXTHDR(&batch[i].msg_hdr, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                        std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
                if (!makeReply(buffers[i], batch[i].msg_len, item.reply)) continue;
                const bool slow = delays.every > 0 && ++queries % delays.every == 0;
                item.due = plusMillis(arrived, slow ? delays.slow : delay);
                if (slow)
                    slowPending.push(item);
                else if (delay == 0)
                    immediate.push_back(&item);
                else
                    pending.push(item);
            }
            // Without a delay the replies go straight back, a batch at a
            // time: the server is a responder that cannot be the limit.
            if (!immediate.empty()) sendAll(fd, immediate.data(), static_cast<int>(immediate.size()));
            if (n < batchSize) break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s ADDRESS PORT DELAY_MS[,SLOW_MS/EVERY] [THREADS]\n", argv[0]);
        return 2;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) return 2;
    Delays delays;
    delays.normal = std::atol(argv[3]);
    if (const char* comma = std::strchr(argv[3], ',')) {
        delays.slow = std::atol(comma + 1);
        const char* slash = std::strchr(comma, '/');
        delays.every = slash ? std::atol(slash + 1) : 0;
    }
    int threads = argc == 5 ? std::atoi(argv[4]) : 4;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(serve, address, delays);
    for (auto& thread : pool) thread.join();
}
