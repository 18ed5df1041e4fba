#include "resolver/config.hpp"

#include "resolver/address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cerrno>

#include "bounded_file.hpp"
#include "resolver/ascii.hpp"

namespace resolver {
namespace {

// Newline is missing because forEachLine has already split on it. Carriage return counts as blank,
// so a line ending in CRLF reads like one ending in LF.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

void skipBlanks(std::string_view& text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
}

// Splits a line into blank-separated words.
std::vector<std::string_view> words(std::string_view line) {
    // The words are views into `line`, valid only as long as the text behind it.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        // Trailing blanks bring the scan to the end with start == i, which is no word.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Visits each line without its newline. "a\nb" gives "a" and "b", "a\n" gives just "a", and an
// empty text gives no call at all.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        visit(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// Takes off one dot at most: "corp." becomes "corp", "a.." becomes "a.", and a lone "." stays, so
// callers must deal with the last two themselves.
std::string_view withoutTrailingDot(std::string_view s) {
    if (s.size() > 1 && s.back() == '.') s.remove_suffix(1);
    return s;
}

// Reads the number after "name:" of an option; false if it is not that
// option. The value is read as far as its digits go, as the system's
// resolver reads it: "ndots:2x" is 2, and "ndots:" or "ndots:x" is 0.
std::optional<int> optionValue(std::string_view option, std::string_view name) {
    // The length test comes first because option[name.size()] must exist; it also turns away a
    // bare "ndots" without a colon.
    if (option.size() <= name.size() || option.substr(0, name.size()) != name || option[name.size()] != ':')
        return std::nullopt;
    std::string_view digits = option.substr(name.size() + 1);
    // from_chars accepts a minus sign but no plus, so a leading plus is dropped by hand.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    long long parsed = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // A negative number becomes 0, even one too large for long long, which is why the sign is
    // tested before the range error. digits[0] is read only if from_chars consumed something, so
    // never on an empty view.
    if (error == std::errc::invalid_argument || (end != digits.data() && digits[0] == '-'))
        parsed = 0;
    else if (error == std::errc::result_out_of_range)
        parsed = 1000;
    // Clamping before the cast keeps the value within int. The ceiling of 1000 lies above every
    // limit applyOption sets, so a huge number ends at that option's own maximum.
    return static_cast<int>(std::clamp<long long>(parsed, 0, 1000));
}

void applyOption(std::string_view option, ResolvConf& conf, const ConfigReading& reading) {
    const auto known = [&](ConfigReading::Option which) { return (reading.options & which) != 0; };
    if (std::optional<int> ndots = optionValue(option, "ndots"))
        conf.ndots = std::min(*ndots, maxNdots);
    else if (std::optional<int> timeout = optionValue(option, "timeout"))
        conf.timeoutSeconds = std::clamp(*timeout, 1, reading.maxTimeout);
    else if (std::optional<int> attempts = optionValue(option, "attempts"))
        conf.attempts = std::clamp(*attempts, 1, reading.maxAttempts);
    else if (option == "rotate")
        conf.rotate = known(ConfigReading::rotate);
    else if (option == "single-request" || option == "single-request-reopen")
        conf.singleRequest = known(ConfigReading::singleRequest);
    else if (option == "use-vc")
        conf.useVc = known(ConfigReading::useVc);
    else if (option == "edns0")
        conf.edns0 = known(ConfigReading::edns0);
    else if (option == "no-aaaa")
        conf.noAaaa = known(ConfigReading::noAaaa);
}

// The root domain "." adds no suffix and is left out, so "search ." gives an empty list. The
// caller still counts that as a list given.
std::vector<std::string> searchList(const std::vector<std::string_view>& domains) {
    std::vector<std::string> out;
    for (std::string_view domain : domains) {
        domain = withoutTrailingDot(domain);
        if (domain == "." || domain.empty()) continue;
        out.emplace_back(domain);
    }
    return out;
}

// The status word of an action item, without regard to case.
std::optional<SourceStatus> statusNamed(std::string_view word) {
    std::string lower = lowerAscii(word);
    if (lower == "success") return SourceStatus::success;
    if (lower == "notfound") return SourceStatus::notFound;
    if (lower == "unavail") return SourceStatus::unavail;
    if (lower == "tryagain") return SourceStatus::tryAgain;
    return std::nullopt;
}

// "merge" only means something for the group database; for hosts it goes
// on like "continue".
std::optional<Action> actionNamed(std::string_view word) {
    std::string lower = lowerAscii(word);
    if (lower == "return") return Action::returnResult;
    if (lower == "continue" || lower == "merge") return Action::continueLookup;
    return std::nullopt;
}

// Reads the inside of one bracket, "[!UNAVAIL=return NOTFOUND=continue]",
// from `text` just past its "[", into `actions`; advances `text` past the
// "]". False if an item cannot be read.
bool readActions(std::string_view& text, std::array<Action, sourceStatusCount>& actions) {
    // Takes the letters at the front of `text` and stops at the first other character. The word
    // may be empty, which statusNamed and actionNamed both reject.
    auto word = [&] {
        size_t n = 0;
        while (n < text.size() && std::isalpha(static_cast<unsigned char>(text[n]))) ++n;
        std::string_view w = text.substr(0, n);
        text.remove_prefix(n);
        return w;
    };
    while (true) {
        skipBlanks(text);
        if (text.empty()) return false;
        if (text.front() == ']') {
            text.remove_prefix(1);
            return true;
        }
        bool negated = text.front() == '!';
        if (negated) text.remove_prefix(1);
        std::optional<SourceStatus> status = statusNamed(word());
        skipBlanks(text);
        if (!status || text.empty() || text.front() != '=') return false;
        text.remove_prefix(1);
        skipBlanks(text);
        std::optional<Action> action = actionNamed(word());
        if (!action) return false;
        // A plain item sets the one action where i matches; a negated one sets all the others.
        // "!UNAVAIL=return" sets success, notFound and tryAgain and leaves unavail as it was.
        // Later items overwrite earlier ones.
        for (size_t i = 0; i < sourceStatusCount; ++i)
            if ((i == static_cast<size_t>(*status)) != negated) actions[i] = *action;
    }
}

// The sources after "hosts:", each with the bracket that follows it, if any.
std::vector<SourceStep> parseServiceList(std::string_view text) {
    std::vector<SourceStep> steps;
    std::optional<SourceStep> current;  // the source an action bracket would apply to
    bool skipped = false;               // the last service was one of the others
    auto finish = [&] {
        if (current) steps.push_back(*current);
        current.reset();
    };
    while (true) {
        skipBlanks(text);
        if (text.empty()) break;
        if (text.front() == '[') {
            text.remove_prefix(1);
            // Works on a copy, so a bracket that fails halfway changes nothing for its source.
            // After a skipped service the bracket is still read, to move past it, and its actions
            // are dropped.
            std::array<Action, sourceStatusCount> actions = current ? current->actions : defaultActions;
            // A bracket before any service has nothing to apply to and ends the list, as an
            // unreadable one does.
            if ((!current && !skipped) || !readActions(text, actions)) break;
            if (current) current->actions = actions;
            continue;
        }
        // A new service name means that no more brackets can follow the previous source.
        finish();
        size_t n = 0;
        while (n < text.size() && !isBlank(text[n]) && text[n] != '[') ++n;
        std::string_view name = text.substr(0, n);
        text.remove_prefix(n);
        skipped = name != "files" && name != "dns";
        if (!skipped) current = SourceStep(name == "files" ? Source::files : Source::dns);
    }
    // Stores the last source, also when the loop stopped at a bad bracket.
    finish();
    return steps;
}

// A variable set to nothing gives an empty view, not nullopt, so an empty LOCALDOMAIN still
// replaces the search list. The view points into the process environment and holds only while that
// variable is left unchanged.
std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string_view>(value) : std::nullopt;
}

}  // namespace

std::optional<NameServer> makeNameServer(std::string_view literal, uint16_t port) {
    std::optional<AddressLiteral> parsed = parseAddressLiteral(literal);
    if (!parsed) return std::nullopt;
    NameServer out;
    const std::string text(literal);
    if (parsed->family == AF_INET) {
        // sockaddr_storage has room for either family; addressLength records how much of it is in
        // use.
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out.address);
        v4->sin_family = AF_INET;
        v4->sin_addr = parsed->v4;
        v4->sin_port = htons(port);
        out.addressLength = sizeof(sockaddr_in);
        out.text = text + ":" + std::to_string(port);
        return out;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = parsed->v6;
    v6->sin6_scope_id = parsed->scope;
    v6->sin6_port = htons(port);
    out.addressLength = sizeof(sockaddr_in6);
    out.text = "[" + text + "]:" + std::to_string(port);
    return out;
}

ResolvConf parseResolvConf(std::string_view text, std::string_view hostName, const ResolverEnvironment& env,
                           const ConfigReading& reading) {
    ResolvConf conf;
    bool searchGiven = false;
    forEachLine(text, [&](std::string_view line) {
        // A keyword starts its line: an indented one is no keyword, as
        // the system's resolver reads the file.
        if (line.empty() || line[0] == '#' || line[0] == ';' || isBlank(line[0])) return;
        std::vector<std::string_view> fields = words(line);
        if (fields.empty()) return;
        std::string_view keyword = fields[0];
        if (keyword == "nameserver" && fields.size() >= 2) {
            std::optional<NameServer> server = makeNameServer(fields[1], 53);
            if (!server)
                ++conf.unusableServerLines;
            else if (conf.servers.size() < maxNameServers)
                conf.servers.push_back(std::move(*server));
        } else if ((keyword == "search" || keyword == "domain") && fields.size() >= 2) {
            std::vector<std::string_view> domains(fields.begin() + 1,
                                                  keyword == "domain" ? fields.begin() + 2 : fields.end());
            conf.search = searchList(domains);
            searchGiven = true;
        } else if (keyword == "options") {
            for (size_t i = 1; i < fields.size(); ++i) applyOption(fields[i], conf, reading);
        }
    });
    if (env.localDomain && reading.environment) {
        conf.search = searchList(words(*env.localDomain));
        searchGiven = true;
    }
    if (env.resOptions && reading.environment)
        for (std::string_view option : words(*env.resOptions)) applyOption(option, conf, reading);
    if (conf.servers.empty()) {
        conf.serversDefaulted = true;
        conf.servers.push_back(*makeNameServer("127.0.0.1", 53));
        if (reading.ipv6LoopbackDefault) conf.servers.push_back(*makeNameServer("::1", 53));
    }
    if (!searchGiven && reading.hostNameDomain) {
        size_t dot = hostName.find('.');
        if (dot != std::string_view::npos && dot + 1 < hostName.size())
            conf.search = searchList({hostName.substr(dot + 1)});
    }
    return conf;
}

HostsTable parseHosts(std::string_view text) {
    HostsTable table;
    forEachLine(text, [&](std::string_view line) {
        // Without a '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::vector<std::string_view> fields = words(line);
        if (fields.size() < 2) return;
        if (!parseAddressLiteral(fields[0])) return;
        for (size_t i = 1; i < fields.size(); ++i) {
            // "." or "a..": an empty label, which no lookup's name has.
            const std::string_view name = withoutTrailingDot(fields[i]);
            if (!name.empty() && name.back() != '.') table.insert(lowerAscii(name));
        }
    });
    return table;
}

bool hostsContain(const HostsTable& hosts, std::string_view name) {
    name = withoutTrailingDot(name);
    std::array<char, 256> key;  // longer names are never valid, so never in the table as looked up
    // This bound keeps the loop below inside `key`. It is tested after the trailing dot is gone,
    // so the dot doesn't count towards the length.
    if (name.empty() || name.size() > key.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) key[i] = lowerAscii(name[i]);
    // The table's transparent hash and equality let it be searched by view, without building a
    // std::string.
    return hosts.find(std::string_view(key.data(), name.size())) != hosts.end();
}

std::vector<SourceStep> parseNsswitch(std::string_view text) {
    // Stands only if no hosts: line is found. A hosts: line naming neither files nor dns replaces
    // it with an empty list.
    std::vector<SourceStep> sources{Source::files, Source::dns};
    forEachLine(text, [&](std::string_view line) {
        line = line.substr(0, line.find('#'));
        std::string_view rest = line;
        skipBlanks(rest);
        if (rest.substr(0, 5) != "hosts") return;
        rest.remove_prefix(5);
        skipBlanks(rest);
        // Blanks may stand before the colon, as in "hosts :", but a longer keyword that merely
        // begins with "hosts" stops here.
        if (rest.empty() || rest.front() != ':') return;
        rest.remove_prefix(1);
        // The last hosts: line wins.
        sources = parseServiceList(rest);
    });
    return sources;
}

SystemConfig loadSystemConfig(const ConfigPaths& paths, std::span<const ConfigReading, flavourCount - 1> others) {
    char hostName[256] = {};
    if (gethostname(hostName, sizeof hostName - 1) != 0) hostName[0] = '\0';
    SystemConfig config;
    const ResolverEnvironment env{environment("LOCALDOMAIN"), environment("RES_OPTIONS")};
    const std::string resolvText = readBoundedFile(paths.resolvConf, maxConfigFileBytes, config.warnings).value_or("");
    config.resolv = parseResolvConf(resolvText, hostName, env);
    if (const int unusable = config.resolv.unusableServerLines; unusable > 0 && config.resolv.serversDefaulted)
        config.warnings.push_back("no nameserver line of " + paths.resolvConf + " holds an address (" +
                                  std::to_string(unusable) + " tried): queries go to 127.0.0.1 and ::1, as for none");
    std::optional<std::string> hosts = readBoundedFile(paths.hosts, maxConfigFileBytes, config.warnings);
    config.hostsReadable = hosts.has_value();
    config.hosts = parseHosts(hosts.value_or(""));
    config.sources = parseNsswitch(readBoundedFile(paths.nsswitch, maxConfigFileBytes, config.warnings).value_or(""));
    for (size_t i = 0; i < others.size(); ++i) {
        SystemConfig::Reading& reading = config.otherReadings[i];
        reading.resolv = parseResolvConf(resolvText, hostName, env, others[i]);
        if (others[i].nsswitch) reading.sources = config.sources;
    }
    return config;
}

}  // namespace resolver
