// The baseline: a closed loop of threads, each calling getaddrinfo with
// AF_UNSPEC (A and AAAA) for the same name, as a program using the C
// library's resolver would.
//
//   gai_loop NAME THREADS SECONDS    prints lookups per second and failures
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s NAME THREADS SECONDS\n", argv[0]);
        return 2;
    }
    const char* name = argv[1];
    int threads = std::atoi(argv[2]);
    auto length = std::chrono::seconds(std::atoi(argv[3]));
    std::atomic<bool> stop{false};
    std::atomic<long long> done{0}, failed{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_DGRAM;
            long long mine = 0, myFailures = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                addrinfo* result = nullptr;
                if (getaddrinfo(name, nullptr, &hints, &result) == 0)
                    freeaddrinfo(result);
                else
                    ++myFailures;
                ++mine;
            }
            done += mine;
            failed += myFailures;
        });
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(length);
    stop = true;
    for (auto& t : pool) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f %lld\n", static_cast<double>(done) / seconds, failed.load());
}
