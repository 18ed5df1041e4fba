// The merger's input reader: an input reads the same whole, in pieces of
// any size, and byte by byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companions/merge_input.hpp"

namespace {

struct Outcome {
    size_t records = 0, reports = 0;
    int64_t requests = 0;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

Outcome readInPieces(std::string_view text, size_t piece) {
    companions::Inputs inputs;
    companions::InputReader reader("in", inputs);
    bool ok = true;
    for (size_t at = 0; ok && at < text.size(); at += piece) ok = reader.add(text.substr(at, piece));
    if (ok) reader.finish();
    int64_t requests = 0;
    for (const ReadReport& report : inputs.reports) requests += report.stats.count;
    return {inputs.records, inputs.reports.size(), requests, reader.error()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the size of the pieces.
    const size_t piece = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = readInPieces(text, text.size() + 1);
    if (readInPieces(text, piece) != whole || readInPieces(text, 1) != whole) std::abort();
    return 0;
}
