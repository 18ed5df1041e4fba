#pragma once
// Lists given as one text: a rule's clauses, labels, slot counts, ring
// features, a cgroup's controllers.
#include <string_view>
#include <vector>

// The pieces of `text` between separators (any character of
// `separators`), empty pieces too: "a,,b" is "a", "" and "b", "a," is "a"
// and "". An empty text has none.
inline std::vector<std::string_view> listPieces(std::string_view text, std::string_view separators = ",") {
    std::vector<std::string_view> pieces;
    if (text.empty()) return pieces;
    for (;;) {
        const size_t end = text.find_first_of(separators);
        pieces.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return pieces;
        text.remove_prefix(end + 1);
    }
}
