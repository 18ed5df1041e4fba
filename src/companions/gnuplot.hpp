#pragma once
// Running gnuplot for the companions' pictures. It runs in the directory
// its script is in, on relative names, so that no path from a command line
// ever appears in a script.
#include <string>
#include <string_view>

namespace companions {

// Pure: text from a command line or a record put into a gnuplot string:
// whatever could end the string or start an escape is dropped.
std::string gnuplotText(std::string_view text);

// Pure: the companions' pictures' axes: lookups per second on the left,
// latency in milliseconds on the right, both from 0; the key below, a grid.
std::string rateAndLatencyAxes();

// Whether a gnuplot is on the PATH.
bool haveGnuplot();

// Runs gnuplot on `script` (a name in `dir`) in `dir`, its warnings
// silenced; true if it ended well.
bool runGnuplot(const std::string& dir, const std::string& script);

}  // namespace companions
