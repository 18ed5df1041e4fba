#pragma once
// resolvload-merge --plot: the series of merged records as a picture.
#include <string>
#include <string_view>
#include <vector>

#include "record/record.hpp"

namespace companions {

// Pure: a gnuplot script that reads series.dat (the columns of
// seriesColumns) and writes series.png, both in its own directory:
// lookups finished and failed per second with the errors' share, and
// below them each second's p50, p99 and max on a log axis; a break where
// no run was going.
std::string seriesPlotScript(std::string_view title, const std::vector<StageMark>& marks = {});

}  // namespace companions
