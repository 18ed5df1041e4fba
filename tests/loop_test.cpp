// The event loop's turn with a scripted backend: the starts the caller
// makes come between batches of completions, not only at the turn's end.
#include <gtest/gtest.h>

#include <string>

#include "resolver/loop.hpp"

namespace {

using namespace resolver;

// Reports three batches of completions in its first turn, then none; says
// what the loop asked of it, in order.
class ScriptedBackend final : public Backend {
public:
    explicit ScriptedBackend(std::string& log) : log_(log) {}
    const char* name() const override { return "scripted"; }
    bool open(Socket&, int, int) override { return true; }
    bool connect(Socket&, const sockaddr*, socklen_t) override { return true; }
    bool sendDatagrams(Socket&, std::span<const std::span<const uint8_t>>) override { return true; }
    bool send(Socket&, std::span<const uint8_t>) override { return true; }
    bool receiveDatagram(Socket&) override { return true; }
    std::span<const uint8_t> datagram(const Socket&, int) const override { return {}; }
    void release(Socket&) override {}
    bool receive(Socket&, std::span<uint8_t>) override { return true; }
    void cancel(Socket&) override {}
    void close(Socket&) override {}
    int wait(std::optional<Clock::time_point>) override {
        log_ += "wait ";
        return 0;
    }
    bool reap() override {
        log_ += "reap ";
        return ++batches_ < 4;
    }
    void flush() override { log_ += "flush "; }

private:
    std::string& log_;
    int batches_ = 0;
};

TEST(Loop, StartsComeBetweenBatchesOfCompletions) {
    std::string log;
    Loop loop(std::make_unique<ScriptedBackend>(log));
    const auto oneTurnDone = [&] { return log.ends_with("reap "); };  // checked at the top and after starts
    loop.run(oneTurnDone, [&]() -> std::optional<Clock::time_point> {
        log += "start ";
        return std::nullopt;
    });
    EXPECT_EQ(log, "start wait reap start flush reap start flush reap start flush reap ");
}

}  // namespace
