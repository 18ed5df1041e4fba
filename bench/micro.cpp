// Micro-benchmarks of the pieces every request goes through.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "stats.hpp"
#include "resolver/message.hpp"
#include "support/message.hpp"
#include "resolver/name.hpp"

namespace {

using namespace resolver;

void BM_BuildQuery(benchmark::State& state) {
    std::array<uint8_t, maxQuerySize> buffer;
    uint16_t id = 0;
    for (auto _ : state) benchmark::DoNotOptimize(buildQuery(buffer, ++id, "www.load.test", typeAaaa, false));
}
BENCHMARK(BM_BuildQuery);

// A reply as a server sends it: the question, then an answer whose owner
// is a pointer to the question name.
std::vector<uint8_t> replyTo(std::span<const uint8_t> query) {
    // The query is built without EDNS, so it ends with the question and the answer can be appended
    // straight after it.
    std::vector<uint8_t> reply(query.begin(), query.end());
    reply[2] = 0x81;
    reply[3] = 0x80;
    reply[7] = 1;
    // The owner 0xC0, 12 points to offset 12, just past the header, where the question name
    // starts; a 60-second AAAA record with 16 bytes of address follows.
    reply.insert(reply.end(),
                 {0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    return reply;
}

void BM_JudgeReply(benchmark::State& state) {
    std::array<uint8_t, maxQuerySize> query;
    size_t length = buildQuery(query, 0x1234, "www.load.test", typeAaaa, false);
    std::vector<uint8_t> reply = replyTo({query.data(), length});
    for (auto _ : state) benchmark::DoNotOptimize(judgeReply(reply, {query.data(), length}));
}
BENCHMARK(BM_JudgeReply);

// The name's two dots are fewer than ndots:5, so by resolv.conf's rules the three search domains
// apply before the bare name. Iterating uses up a CandidateNames, hence a new one per pass.
void BM_CandidateNames(benchmark::State& state) {
    ResolvConf conf =
        parseResolvConf("search ns.svc.cluster.local svc.cluster.local cluster.local\noptions ndots:5\n", "");
    std::array<char, maxCandidateLength> name;
    for (auto _ : state) {
        CandidateNames candidates("www.load.test", conf);
        while (size_t length = candidates.next(name)) benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(BM_CandidateNames);

void BM_RecordLatency(benchmark::State& state) {
    RunStats stats(100);
    int64_t use = 0;
    // The mask cycles the recorded values through 0 to 127, so the passes do not all record the
    // same one.
    for (auto _ : state) stats.record(++use & 127);
    benchmark::DoNotOptimize(stats.snapshot());
}
BENCHMARK(BM_RecordLatency);

}  // namespace

BENCHMARK_MAIN();
