#pragma once
// resolvload-merge --html: a merged record as one self-contained page that
// works offline (the chart library and the data inline, nothing fetched):
// the verdict and the findings first, then the series, the latency
// distribution, lookup time beside wire time, and the breakdowns.
#include <optional>
#include <string>
#include <vector>

#include "companions/check.hpp"
#include "companions/findings.hpp"
#include "record/record.hpp"

namespace companions {

// The rule a merge was asked to check, and how it came out.
struct Verdict {
    std::string rule;
    CheckOutcome outcome;
};

// Whether this build has the chart library the page draws with.
bool havePageCharts();

// Pure: what the page shows, as the JSON object its script reads; the
// series drawn with the runs' rates (addRunRates).
std::string pageData(const RecordContent& merged, const SecondRates& rates, const std::vector<Finding>& findings,
                     const std::optional<Verdict>& verdict);

// Pure: the page, with `data` (pageData) inline. Only where
// havePageCharts().
std::string reportPage(const std::string& data, const std::string& title);

}  // namespace companions
