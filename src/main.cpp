// resolvload: keeps up to -c resolutions of one host name in flight for -d
// seconds and reports how they went.
#include <memory>

#include "load/driver.hpp"
#include "resolver/config.hpp"
#include "run/shell.hpp"
#include "settings.hpp"

int main(int argc, char** argv) {
    Shell shell("resolvload");
    const Settings settings = parseSettings(argc, argv);
    const resolver::SystemConfig config = resolver::loadSystemConfig();
    if (const int refused = shell.readEnvironment(config)) return refused;
    const int64_t slots = slotCount(settings.connections);
    if (const int refused = shell.prepare("", slots)) return refused;
    const std::unique_ptr<Load> load =
        makeLoad({settings.host, slots, settings.limit, shell.cpus(), shell.environment().transport,
                  shell.keepsDetail(), shell.errorLines(), shell.environment().flavour},
                 config);
    const StatsSnapshot stats = shell.run(*load, settings, runDeadline(settings.duration));
    shell.finish(*load, stats);
}
