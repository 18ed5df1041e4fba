// Shows how resolvload's own option parser reads an argument list, for
// tests of command lines written elsewhere (a container's arguments in a
// manifest): "run host=H c=N d=N l=N", or "help", or the diagnostics.
//
//   arguments_probe ARGUMENT...
#include <cstdio>
#include <string_view>
#include <vector>

#include "settings.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    ParseOutcome outcome = parseArguments(arguments, "resolvload");
    switch (outcome.kind) {
        case ParseOutcome::Kind::run:
            std::printf("run host=%s c=%lld d=%lld l=%lld\n", outcome.settings.host.c_str(),
                        static_cast<long long>(outcome.settings.connections),
                        static_cast<long long>(outcome.settings.duration),
                        static_cast<long long>(outcome.settings.limit));
            return 0;
        case ParseOutcome::Kind::help: std::printf("help\n"); return 1;
        case ParseOutcome::Kind::error: std::fputs(outcome.diagnostics.c_str(), stdout); return 2;
    }
    return 2;
}
