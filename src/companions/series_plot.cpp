#include "companions/series_plot.hpp"

#include "companions/gnuplot.hpp"

namespace companions {

std::string seriesPlotScript(std::string_view title) {
    return "set terminal png size 1000,600\n"
           "set output 'series.png'\n"
           "set title \"" +
           gnuplotText(title) +
           "\"\n"
           "set xlabel 'second of the run'\n"
           "set ylabel 'lookups finished per second'\n" +
           rateAndLatencyAxes() +
           "plot 'series.dat' using 1:2 with lines linewidth 2 title 'finished per second' axes x1y1, \\\n"
           "     '' using 1:4 with lines linewidth 2 title 'p50 (ms)' axes x1y2, \\\n"
           "     '' using 1:5 with lines dashtype 2 title 'p99 (ms)' axes x1y2, \\\n"
           "     '' using 1:($3 > 0 ? $2 : 1/0) with points pointtype 7 linecolor rgb '#c00000' "
           "title 'seconds with errors' axes x1y1\n";
}

}  // namespace companions
