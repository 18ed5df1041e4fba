#pragma once
// Findings: what a record's numbers say about the resolver stack, named
// with the numbers that show it and what usually causes it, so that a
// reader need not know where in the record to look. A clean run has none.
#include <string>
#include <vector>

#include "record/record.hpp"

namespace companions {

struct Finding {
    std::string kind;   // a short, stable name: "timeouts", "search-list", ...
    std::string title;  // what was found, in a few words
    std::string facts;  // the numbers that show it
    std::string cause;  // what usually causes it
};

// Pure: the findings of a (merged) record, in this order of their kinds:
// timeouts, search-list, every-server, negative-answers, server-rcode, server-failing,
// clustered-errors, client-bound, machine-load, outlived, late-starts,
// refused-by-cap, missed-starts, unfinished.
std::vector<Finding> findFindings(const RecordContent& record);

// Pure: one line a finding, "finding: TITLE: FACTS (usually CAUSE)".
std::string findingLines(const std::vector<Finding>& findings);

// Pure: the findings as a JSON array of {kind, title, facts, cause}.
std::string findingsJson(const std::vector<Finding>& findings);

}  // namespace companions
