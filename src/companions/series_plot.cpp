#include "companions/series_plot.hpp"

#include <fmt/format.h>

#include "companions/gnuplot.hpp"
#include "record/record.hpp"

namespace companions {

std::string seriesPlotScript(std::string_view title, const std::vector<StageMark>& marks) {
    std::string stages;
    for (const StageMark& mark : marks)
        stages += fmt::format(
            "set arrow from {0}, graph 0 to {0}, graph 1 nohead dashtype 3 linecolor rgb '#888888'\n"
            "set label \"{1}\" at {0}, graph 0.96 offset character 0.5, 0 font ',9'\n",
            mark.second, gnuplotText(mark.label));
    constexpr int second = columnOf(seriesColumnNames, "second");
    constexpr int finished = columnOf(seriesColumnNames, "finished");
    constexpr int errors = columnOf(seriesColumnNames, "errors");
    constexpr int p50 = columnOf(seriesColumnNames, "p50_ms");
    constexpr int p99 = columnOf(seriesColumnNames, "p99_ms");
    constexpr int max = columnOf(seriesColumnNames, "max_ms");
    constexpr int errorPercent = columnOf(seriesColumnNames, "error_percent");
    // Two panels over the same seconds: the rates with the errors' share,
    // then the latencies on a log axis (a second's max is often a hundred
    // times its p50). Zero latencies (seconds where nothing finished) are
    // left out, as a log axis cannot show them. Stages are marked in both.
    return "set terminal png size 1000,800\n"
           "set output 'series.png'\n"
           "set multiplot layout 2,1 title \"" +
           gnuplotText(title) + "\"\n" + keyPlacement + "set grid\n" + stages +
           "set ylabel 'lookups per second'\n"
           "set format y '%.0f'\n"
           "set yrange [0:*]\n"
           "set ytics nomirror\n"
           "set y2label 'errors (% of finished)'\n"
           "set y2range [0:*]\n"
           "set y2tics\n" +
           fmt::format(
               "plot 'series.dat' using {0}:{1} with lines linewidth 2 title 'finished per second' axes x1y1, \\\n"
               "     '' using {0}:{2} with lines linewidth 2 linecolor rgb '#c00000' title 'errors per second' "
               "axes x1y1, \\\n"
               "     '' using {0}:{3} with lines dashtype 2 linecolor rgb '#c00000' title 'errors (%)' axes x1y2\n",
               second, finished, errors, errorPercent) +
           "set xlabel 'second of the run'\n"
           "set ylabel 'latency (ms)'\n"
           "set logscale y\n"
           "set format y '%g'\n"
           "set yrange [*:*]\n"
           "unset y2label\n"
           "unset y2tics\n" +
           fmt::format(
               "plot 'series.dat' using {0}:(${1} > 0 ? ${1} : 1/0) with lines linewidth 2 title 'p50', \\\n"
               "     '' using {0}:(${2} > 0 ? ${2} : 1/0) with lines linewidth 2 title 'p99', \\\n"
               "     '' using {0}:(${3} > 0 ? ${3} : 1/0) with lines dashtype 2 title 'max'\n"
               "unset multiplot\n",
               second, p50, p99, max);
}

}  // namespace companions
