// Reply validation: any bytes as a reply to an A or AAAA query whose ID is
// taken from the reply, so the fuzzer gets past the ID check at will.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "resolver/message.hpp"
#include "support/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace resolver;
    std::span<const uint8_t> reply(data, size);
    std::array<uint8_t, maxQuerySize> query;
    uint16_t type = size > 3 && (data[3] & 0x40) ? typeAaaa : typeA;
    size_t length = buildQuery(query, messageId(reply), "www.load.test", type, size > 3 && (data[3] & 0x20));
    Verdict verdict = judgeReply(reply, {query.data(), length});
    // A reply shorter than a header can never be taken as an answer.
    if (size < headerSize && verdict != Verdict::notOurs) std::abort();
    return 0;
}
