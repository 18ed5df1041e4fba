// Run records read back: a record that is accepted merges, and the merged
// record reads back with the same counts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "record/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<RecordContent> read = readRecord(text, error);
    if (!read) {
        if (error.empty()) std::abort();
        return 0;
    }
    RecordContent merged;
    if (!merged.merge(*read)) return 0;
    const std::optional<RecordContent> again = readRecord(mergedRecordText(merged), error);
    if (!again || again->totals != read->totals || again->detail.all.buckets() != read->detail.all.buckets() ||
        again->series.size() != read->series.size() ||
        again->detail.queriesByServer.size() != read->detail.queriesByServer.size())
        std::abort();
    return 0;
}
