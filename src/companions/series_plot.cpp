/*
 * Builds the gnuplot script for the series picture: column numbers are looked up by name at
 * compile time and formatted into four curves over one data file, so the plot follows the order of
 * seriesColumnNames.
 */
#include "companions/series_plot.hpp"

#include <fmt/format.h>

#include "companions/gnuplot.hpp"
#include "record/record.hpp"

namespace companions {

std::string seriesPlotScript(std::string_view title) {
    constexpr int second = columnOf(seriesColumnNames, "second");
    constexpr int finished = columnOf(seriesColumnNames, "finished");
    constexpr int errors = columnOf(seriesColumnNames, "errors");
    constexpr int p50 = columnOf(seriesColumnNames, "p50_ms");
    constexpr int p99 = columnOf(seriesColumnNames, "p99_ms");
    // gnuplot skips a point whose value is 1/0, so the last curve puts a dot only on seconds with
    // errors, at the height of their finished rate. In the format, ${2} is a literal dollar sign
    // followed by the number of the errors column.
    return "set terminal png size 1000,600\n"
           "set output 'series.png'\n"
           "set title \"" +
           gnuplotText(title) +
           "\"\n"
           "set xlabel 'second of the run'\n"
           "set ylabel 'lookups finished per second'\n" +
           rateAndLatencyAxes() +
           fmt::format(
               "plot 'series.dat' using {0}:{1} with lines linewidth 2 title 'finished per second' axes x1y1, \\\n"
               "     '' using {0}:{3} with lines linewidth 2 title 'p50 (ms)' axes x1y2, \\\n"
               "     '' using {0}:{4} with lines dashtype 2 title 'p99 (ms)' axes x1y2, \\\n"
               "     '' using {0}:(${2} > 0 ? ${1} : 1/0) with points pointtype 7 linecolor rgb '#c00000' "
               "title 'seconds with errors' axes x1y1\n",
               second, finished, errors, p50, p99);
}

}  // namespace companions
