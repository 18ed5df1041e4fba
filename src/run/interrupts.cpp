#include "run/interrupts.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "output_file.hpp"

namespace interrupts {
namespace {

enum Phase : int { atOnce, running };

// What the handler reads: lock-free atomics and a descriptor set before
// the phase that uses it.
std::atomic<int> phase{atOnce};
std::atomic<int> first{0};
int runFd = -1;

static_assert(std::atomic<int>::is_always_lock_free);

void endNow(int signal) {
    if (const char* partial = OutputFile::inProgress(); partial[0] != '\0') ::unlink(partial);
    const int ended = first.load();
    _exit(128 + (ended != 0 ? ended : signal));
}

void onSignal(int signal) {
    int none = 0;
    if (phase.load() == running && first.compare_exchange_strong(none, signal)) {
        const uint64_t number = static_cast<uint64_t>(signal);
        [[maybe_unused]] ssize_t n = ::write(runFd, &number, sizeof number);
        return;
    }
    endNow(signal);
}

}  // namespace

void install() {
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction was {};
        if (sigaction(signal, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // Both signals are held off while either is handled: the first
        // taken is the one the run names.
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        action.sa_flags = SA_RESTART;
        sigaction(signal, &action, nullptr);
    }
}

int beginRun() {
    runFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (runFd >= 0) phase.store(running);
    return runFd;
}

void endRun() { phase.store(atOnce); }

}  // namespace interrupts
