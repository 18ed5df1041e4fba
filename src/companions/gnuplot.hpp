#pragma once
// Running gnuplot for the companions' pictures. It runs in the directory
// its script is in, on relative names, so that no path from a command line
// ever appears in a script.
#include <cstddef>
#include <string>
#include <string_view>

namespace companions {

// Pure: text from a command line or a record put into a gnuplot string:
// whatever could end the string or start an escape is dropped.
std::string gnuplotText(std::string_view text);

// Where a picture's legend goes: above its plot, in a row, clear of the
// x axis's label under it.
inline constexpr const char* keyPlacement = "set key outside top center horizontal\n";
// Pure: the companions' pictures' axes: lookups per second on the left,
// latency in milliseconds on the right, both from 0; the key below, a grid.
std::string rateAndLatencyAxes();

// Pure: gnuplot's number ("$N" in an expression, N in `using`) of the
// column `name` in a data file whose columns are `names`.
template <size_t N>
constexpr int columnOf(const std::string_view (&names)[N], std::string_view name) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<int>(i) + 1;
    throw "no such column";  // a constant expression: a name missing fails the build
}

// Whether a gnuplot is on the PATH.
bool haveGnuplot();

// Runs gnuplot on `script` (a name in `dir`) in `dir`, its warnings
// silenced; true if it ended well.
bool runGnuplot(const std::string& dir, const std::string& script);

}  // namespace companions
