// resolvload: keeps up to -c resolutions of one host name in flight for -d
// seconds and reports how they went.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "driver.hpp"
#include "output.hpp"
#include "resolver/config.hpp"
#include "settings.hpp"
#include "stats.hpp"

namespace {

// Sockets are the requests' only large need for descriptors; the soft limit
// goes up to the hard one so that thousands of slots do not run out.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parseSettings(argc, argv);
    raiseOpenFileLimit();
    const resolver::SystemConfig config = resolver::loadSystemConfig();
    const resolver::TransportChoice transport =
        resolver::chooseTransport(resolver::parseTransportWish(std::getenv("RESOLVLOAD_TRANSPORT")));
    if (!transport.error.empty()) {
        writeAll(2, "resolvload: " + transport.error + "\n");
        return 1;
    }
    std::unique_ptr<Load> load = makeLoad(settings, config, transport.transport);
    // The run timer starts before the first request does.
    printReport(load->run(runDeadline(settings.duration)));
    // Requests still in flight are not waited for: the load is abandoned
    // with the process, its threads with it.
    _exit(0);
}
