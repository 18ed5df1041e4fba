#include "resolver/config.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace resolver {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Splits a line into blank-separated words.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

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

std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view withoutTrailingDot(std::string_view s) {
    if (s.size() > 1 && s.back() == '.') s.remove_suffix(1);
    return s;
}

// Reads the number after "name:" of an option; false if it is not one.
bool optionValue(std::string_view option, std::string_view name, int& value) {
    if (option.size() <= name.size() || option.substr(0, name.size()) != name ||
        option[name.size()] != ':')
        return false;
    std::string_view digits = option.substr(name.size() + 1);
    long long parsed = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (error != std::errc{} || end != digits.data() + digits.size()) return false;
    value = static_cast<int>(std::clamp<long long>(parsed, 0, 1000));
    return true;
}

void applyOption(std::string_view option, ResolvConf& conf) {
    int value = 0;
    if (optionValue(option, "ndots", value)) conf.ndots = std::min(value, maxNdots);
    else if (optionValue(option, "timeout", value)) conf.timeoutSeconds = std::clamp(value, 1, 30);
    else if (optionValue(option, "attempts", value)) conf.attempts = std::clamp(value, 1, 5);
    else if (option == "rotate") conf.rotate = true;
    else if (option == "single-request" || option == "single-request-reopen") conf.singleRequest = true;
    else if (option == "use-vc") conf.useVc = true;
    else if (option == "edns0") conf.edns0 = true;
    else if (option == "no-aaaa") conf.noAaaa = true;
}

std::vector<std::string> searchList(const std::vector<std::string_view>& domains) {
    std::vector<std::string> out;
    for (std::string_view domain : domains) {
        domain = withoutTrailingDot(domain);
        if (domain == "." || domain.empty()) continue;
        out.emplace_back(domain);
    }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

}  // namespace

bool makeNameServer(std::string_view literal, uint16_t port, NameServer& out) {
    std::string text(literal);
    out = NameServer{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.address);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        out.addressLength = sizeof(sockaddr_in);
        out.text = text + ":" + std::to_string(port);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.address);
    std::string host = text;
    std::string zone;
    if (size_t percent = text.find('%'); percent != std::string::npos) {
        host = text.substr(0, percent);
        zone = text.substr(percent + 1);
        if (zone.empty()) return false;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return false;
    if (!zone.empty()) {
        uint32_t scope = 0;
        auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
        if (error != std::errc{} || end != zone.data() + zone.size()) scope = if_nametoindex(zone.c_str());
        if (scope == 0) return false;
        v6->sin6_scope_id = scope;
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.addressLength = sizeof(sockaddr_in6);
    out.text = "[" + text + "]:" + std::to_string(port);
    return true;
}

ResolvConf parseResolvConf(std::string_view text, std::string_view hostName) {
    ResolvConf conf;
    bool searchGiven = false;
    forEachLine(text, [&](std::string_view line) {
        if (!line.empty() && (line[0] == '#' || line[0] == ';')) return;
        std::vector<std::string_view> fields = words(line);
        if (fields.empty()) return;
        std::string_view keyword = fields[0];
        if (keyword == "nameserver" && fields.size() >= 2) {
            NameServer server;
            if (conf.servers.size() < maxNameServers && makeNameServer(fields[1], 53, server))
                conf.servers.push_back(std::move(server));
        } else if ((keyword == "search" || keyword == "domain") && fields.size() >= 2) {
            std::vector<std::string_view> domains(fields.begin() + 1,
                                                  keyword == "domain" ? fields.begin() + 2 : fields.end());
            conf.search = searchList(domains);
            searchGiven = true;
        } else if (keyword == "options") {
            for (size_t i = 1; i < fields.size(); ++i) applyOption(fields[i], conf);
        }
    });
    if (conf.servers.empty()) {
        for (std::string_view fallback : {"127.0.0.1", "::1"}) {
            NameServer server;
            makeNameServer(fallback, 53, server);
            conf.servers.push_back(std::move(server));
        }
    }
    if (!searchGiven) {
        size_t dot = hostName.find('.');
        if (dot != std::string_view::npos && dot + 1 < hostName.size())
            conf.search = searchList({hostName.substr(dot + 1)});
    }
    return conf;
}

HostsTable parseHosts(std::string_view text) {
    HostsTable table;
    forEachLine(text, [&](std::string_view line) {
        line = line.substr(0, line.find('#'));
        std::vector<std::string_view> fields = words(line);
        if (fields.size() < 2) return;
        std::string address(fields[0]);
        in6_addr scratch;
        std::string bare = address.substr(0, address.find('%'));
        if (inet_pton(AF_INET, address.c_str(), &scratch) != 1 &&
            inet_pton(AF_INET6, bare.c_str(), &scratch) != 1)
            return;
        for (size_t i = 1; i < fields.size(); ++i)
            table[lowerCase(withoutTrailingDot(fields[i]))].push_back(address);
    });
    return table;
}

std::vector<Source> parseNsswitch(std::string_view text) {
    std::vector<Source> sources{Source::files, Source::dns};
    forEachLine(text, [&](std::string_view line) {
        line = line.substr(0, line.find('#'));
        std::vector<std::string_view> fields = words(line);
        if (fields.empty()) return;
        std::string_view first = fields[0];
        size_t firstSource = 1;
        if (first == "hosts:") {
        } else if (first.substr(0, 6) == "hosts:") {
            fields[0] = first.substr(6);
            firstSource = 0;
        } else if (first == "hosts" && fields.size() >= 2 && fields[1].substr(0, 1) == ":") {
            fields[1].remove_prefix(1);
            firstSource = 1;
        } else {
            return;
        }
        sources.clear();
        bool inAction = false;
        for (size_t i = firstSource; i < fields.size(); ++i) {
            std::string_view word = fields[i];
            // Bracketed actions such as [NOTFOUND=return] may span words.
            if (inAction || word.substr(0, 1) == "[") {
                inAction = word.find(']') == std::string_view::npos;
                continue;
            }
            if (word == "files" && std::find(sources.begin(), sources.end(), Source::files) == sources.end())
                sources.push_back(Source::files);
            else if (word == "dns" && std::find(sources.begin(), sources.end(), Source::dns) == sources.end())
                sources.push_back(Source::dns);
        }
    });
    return sources;
}

SystemConfig loadSystemConfig(const ConfigPaths& paths) {
    char hostName[256] = {};
    if (gethostname(hostName, sizeof hostName - 1) != 0) hostName[0] = '\0';
    SystemConfig config;
    config.resolv = parseResolvConf(readFile(paths.resolvConf), hostName);
    config.hosts = parseHosts(readFile(paths.hosts));
    config.sources = parseNsswitch(readFile(paths.nsswitch));
    return config;
}

}  // namespace resolver
