#pragma once
// resolvload-merge --plot: the series of merged records as a picture.
#include <string>
#include <string_view>

namespace companions {

// Pure: a gnuplot script that reads series.dat (the columns of
// seriesColumns) and writes series.png, both in its own directory:
// lookups finished per second, p50 and p99 per second on a second axis,
// and the seconds with errors marked.
std::string seriesPlotScript(std::string_view title);

}  // namespace companions
