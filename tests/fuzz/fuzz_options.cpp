// The command line: the input split at NUL bytes into arguments.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "settings.hpp"

// Two NULs in a row give an empty argument, while a NUL at the very end adds none: "a", NUL, NUL,
// "b" is read as "a", "" and "b".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> arguments;
    while (!text.empty()) {
        size_t end = text.find('\0');
        arguments.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    ParseOutcome outcome = parseArguments(arguments, "resolvload");
    bool listed = outcome.diagnostics.find("Usage of resolvload:\n") != std::string::npos;
    // Exactly one may hold: the program is to run, or the usage was printed. Both together abort,
    // and so does neither.
    if ((outcome.kind == ParseOutcome::Kind::run) == listed) std::abort();
    return 0;
}
