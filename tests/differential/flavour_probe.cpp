// One lookup by resolvload's resolver as a flavour makes it, through the
// machine's configuration as that library reads it: every address of the
// name. Prints "ok", "notfound" or "failed", then the lookup's error line.
//
//   flavour_probe glibc|musl|go NAME
#include <cstdio>
#include <string>

#include "resolver/flavour.hpp"
#include "resolver/loop.hpp"
#include "resolver/poller.hpp"
#include "resolver/resolver.hpp"

using namespace resolver;

int main(int argc, char** argv) {
    const std::optional<Flavour> flavour = argc == 3 ? flavourNamed(argv[1]) : std::nullopt;
    if (!flavour) {
        std::fprintf(stderr, "usage: %s glibc|musl|go NAME\n", argv[0]);
        return 2;
    }
    const SystemConfig config = loadSystemConfig();
    std::string reason;
    std::unique_ptr<Backend> backend = Poller::create(-1, reason);
    if (!backend) {
        std::fprintf(stderr, "%s\n", reason.c_str());
        return 1;
    }
    Loop loop(std::move(backend));
    const std::string host = argv[2];
    std::string line;
    bool done = false;
    startDetached([](const SystemConfig& c, NetContext& net, Flavour f, const std::string& name, std::string& out,
                     bool& ended) -> Task<void> {
        Resolver resolver(c, net, f);
        const LookupResult result = co_await resolver.lookupHost(name);
        if (result.ok)
            out = "ok";
        else
            out = std::string(result.fault.kind == Fault::Kind::noSuchHost ? "notfound " : "failed ") +
                  lookupError(name, result.server, result.fault.describe());
        ended = true;
    }(config, loop.net(), *flavour, host, line, done));
    loop.run([&] { return done; });
    std::printf("%s\n", line.c_str());
    return 0;
}
