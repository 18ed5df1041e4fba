/*
 * Feeds literal file texts to the resolver configuration parsers and compares the structures they
 * return with values written out by hand. The parser tests touch no files: resolv.conf, hosts and
 * nsswitch.conf contents go in as strings, together with a host name and environment values where
 * these matter. The last test writes real files to a temporary directory and goes through
 * loadSystemConfig, checking its warnings and what it falls back on. Tables of cases carry the
 * denser rules, and the failing input is printed with the mismatch.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "resolver/config.hpp"
#include "resolver/flavour.hpp"

namespace {

using namespace resolver;

// Keeps the order of conf.servers, so comparing the result checks order and count as well as the
// addresses.
std::vector<std::string> serverTexts(const ResolvConf& conf) {
    std::vector<std::string> out;
    for (const auto& server : conf.servers) out.push_back(server.text);
    return out;
}

TEST(ResolvConf, EmptyTextGivesTheDefaults) {
    ResolvConf conf = parseResolvConf("", "");
    EXPECT_EQ(serverTexts(conf), (std::vector<std::string>{"127.0.0.1:53", "[::1]:53"}));
    EXPECT_TRUE(conf.search.empty());
    EXPECT_EQ(conf.ndots, 1);
    EXPECT_EQ(conf.timeoutSeconds, 5);
    EXPECT_EQ(conf.attempts, 2);
    EXPECT_FALSE(conf.rotate || conf.singleRequest || conf.useVc || conf.edns0 || conf.noAaaa);
}

TEST(ResolvConf, FirstThreeValidServers) {
    ResolvConf conf = parseResolvConf(
        "# comment\n"
        "; another\n"
        "nameserver 127.0.0.53\n"
        "nameserver not-an-address\n"
        "nameserver\n"
        "nameserver ::1\n"
        "nameserver\t127.0.0.2  # trailing words are ignored\n"
        "nameserver 127.0.0.3\n",
        "");
    EXPECT_EQ(serverTexts(conf), (std::vector<std::string>{"127.0.0.53:53", "[::1]:53", "127.0.0.2:53"}));
}

// A zone may be a number or the name of an existing interface. An empty zone and an unknown
// interface each drop their whole line, so two of the four servers remain.
TEST(ResolvConf, ZonedIpv6Server) {
    ResolvConf conf = parseResolvConf(
        "nameserver fe80::1%1\nnameserver fe80::2%\nnameserver fe80::3%nosuchif0\nnameserver fe80::4%lo\n", "");
    EXPECT_EQ(serverTexts(conf), (std::vector<std::string>{"[fe80::1%1]:53", "[fe80::4%lo]:53"}));
    // Index 1 is the fe80::4%lo line, as the two before it were dropped. The expected scope is
    // asked from the system because interface numbers are not fixed.
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&conf.servers[1].address);
    EXPECT_EQ(v6->sin6_scope_id, if_nametoindex("lo"));
}

// A later line replaces the list instead of adding to it, and domain and search count as the same
// setting. Names lose their trailing dot; a lone "." leaves nothing and is skipped.
TEST(ResolvConf, LastSearchOrDomainLineWins) {
    EXPECT_EQ(parseResolvConf("domain a.test\nsearch b.test c.test.\n", "").search,
              (std::vector<std::string>{"b.test", "c.test"}));
    EXPECT_EQ(parseResolvConf("search b.test c.test\ndomain a.test\n", "").search,
              (std::vector<std::string>{"a.test"}));
    EXPECT_EQ(parseResolvConf("search . x.test\n", "").search, (std::vector<std::string>{"x.test"}));
}

// The default is what follows the first dot of the host name, so a name without a dot gives none.
// The last check separates an empty list from an absent one: "search ." yields no names, yet still
// keeps the host's domain out.
TEST(ResolvConf, SearchDefaultsToTheHostsDomain) {
    EXPECT_EQ(parseResolvConf("", "node1.cluster.test").search, (std::vector<std::string>{"cluster.test"}));
    EXPECT_TRUE(parseResolvConf("", "node1").search.empty());
    EXPECT_TRUE(parseResolvConf("search .\n", "node1.cluster.test").search.empty());
}

TEST(ResolvConf, Options) {
    ResolvConf conf = parseResolvConf(
        "options ndots:5 timeout:2 attempts:3\n"
        "options rotate single-request use-vc edns0 no-aaaa debug inet6\n",
        "");
    EXPECT_EQ(conf.ndots, 5);
    EXPECT_EQ(conf.timeoutSeconds, 2);
    EXPECT_EQ(conf.attempts, 3);
    EXPECT_TRUE(conf.rotate && conf.singleRequest && conf.useVc && conf.edns0 && conf.noAaaa);
    // The reopen variant sets the same flag as single-request.
    EXPECT_TRUE(parseResolvConf("options single-request-reopen\n", "").singleRequest);
}

// The ranges are 0 to 15 for ndots, 1 to 30 for timeout and 1 to 5 for attempts. Zero is a valid
// ndots but is raised to 1 for the other two.
TEST(ResolvConf, OptionValuesAreClamped) {
    ResolvConf high = parseResolvConf("options ndots:99 timeout:99 attempts:99\n", "");
    EXPECT_EQ(high.ndots, 15);
    EXPECT_EQ(high.timeoutSeconds, 30);
    EXPECT_EQ(high.attempts, 5);
    ResolvConf low = parseResolvConf("options ndots:0 timeout:0 attempts:0\n", "");
    EXPECT_EQ(low.ndots, 0);
    EXPECT_EQ(low.timeoutSeconds, 1);
    EXPECT_EQ(low.attempts, 1);
}

// Values are read as far as their digits go, as the system's resolver
// reads them; keywords start their line.
TEST(ResolvConf, ReadAsTheSystemResolverReadsIt) {
    struct Case {
        const char* text;
        int ndots, timeout, attempts;
    };
    // Row by row: trailing junk is cut off, so "2x" is 2. A value without leading digits counts as
    // the lowest allowed one, giving 0, 1 and 1. A plus sign is accepted, and a number too long
    // for an integer ends at the upper limit of 30, while the unnamed attempts keeps its default
    // 2. Indented options lines are ignored, which leaves the defaults 1, 5 and 2.
    const std::vector<Case> cases{
        {"options ndots:2x timeout:3s attempts:4,\n", 2, 3, 4},
        {"options ndots:x timeout: attempts:-1\n", 0, 1, 1},
        {"options ndots:+3 timeout:99999999999999999999\n", 3, 30, 2},
        {"  options ndots:4\n\toptions timeout:9\n", 1, 5, 2},
    };
    for (const Case& c : cases) {
        ResolvConf conf = parseResolvConf(c.text, "");
        EXPECT_EQ(conf.ndots, c.ndots) << c.text;
        EXPECT_EQ(conf.timeoutSeconds, c.timeout) << c.text;
        EXPECT_EQ(conf.attempts, c.attempts) << c.text;
    }
    // Neither indented line counts: the servers are the defaults, and the search list comes from
    // the unindented line alone.
    ResolvConf indented = parseResolvConf(" nameserver 192.0.2.53\n\tsearch a.test\nsearch b.test\n", "");
    EXPECT_EQ(serverTexts(indented), (std::vector<std::string>{"127.0.0.1:53", "[::1]:53"}));
    EXPECT_EQ(indented.search, (std::vector<std::string>{"b.test"}));
}

// The same file and environment as each library reads them.
TEST(ResolvConf, EachFlavourReadsWhatItsLibraryReads) {
    const std::string file =
        "nameserver x\nsearch a.test\noptions ndots:3 timeout:45 attempts:8 rotate single-request use-vc edns0 "
        "no-aaaa\n";
    // Both values contradict the file, so the results show whether a flavour looks at the
    // environment: ndots is 9 or 3, the search list env.test or a.test.
    const ResolverEnvironment env{.localDomain = "env.test", .resOptions = "ndots:9"};
    struct Case {
        Flavour flavour;
        int ndots, timeout, attempts;
        bool rotate, singleRequest, useVc, edns0, noAaaa;
        std::vector<std::string> search;
    };
    // With the glibc rules the environment wins and 45 and 8 are cut to 30 and 5. With the musl
    // rules the file's 45 and 8 stand, the environment is passed over and none of the five flags
    // is set. With the go rules the file is read with the same cuts as glibc, but edns0 and
    // no-aaaa have no effect.
    for (const Case& c : {
             Case{Flavour::glibc, 9, 30, 5, true, true, true, true, true, {"env.test"}},
             Case{Flavour::musl, 3, 45, 8, false, false, false, false, false, {"a.test"}},
             Case{Flavour::go, 3, 30, 5, true, true, true, false, false, {"a.test"}},
         }) {
        SCOPED_TRACE(std::string(flavourName(c.flavour)));
        const ResolvConf conf = parseResolvConf(file, "node.host.test", env, rulesOf(c.flavour).reads);
        EXPECT_EQ(conf.ndots, c.ndots);
        EXPECT_EQ(conf.timeoutSeconds, c.timeout);
        EXPECT_EQ(conf.attempts, c.attempts);
        EXPECT_EQ((std::array{conf.rotate, conf.singleRequest, conf.useVc, conf.edns0, conf.noAaaa}),
                  (std::array{c.rotate, c.singleRequest, c.useVc, c.edns0, c.noAaaa}));
        EXPECT_EQ(conf.search, c.search);
    }
    // No nameserver and no search line: musl asks 127.0.0.1 alone and
    // takes no domain from the host name.
    const ResolvConf musl = parseResolvConf("", "node.host.test", {}, rulesOf(Flavour::musl).reads);
    // Fatal on a mismatch, because the next line indexes the first server.
    ASSERT_EQ(musl.servers.size(), 1u);
    EXPECT_EQ(musl.servers[0].text, "127.0.0.1:53");
    EXPECT_TRUE(musl.search.empty());
    EXPECT_EQ(parseResolvConf("", "node.host.test", {}, rulesOf(Flavour::go).reads).search,
              (std::vector<std::string>{"host.test"}));
    // Flavour names match by exact case; an unknown name gives nullopt, not a default.
    EXPECT_EQ(flavourNamed("musl"), Flavour::musl);
    EXPECT_EQ(flavourNamed("Musl"), std::nullopt);
}

TEST(ResolvConf, EnvironmentOnTopOfTheFile) {
    const std::string file = "search a.test b.test\noptions ndots:5 timeout:2\n";
    // The baseline without environment values; the checks below show what each variable changes.
    ResolvConf plain = parseResolvConf(file, "node.host.test");
    EXPECT_EQ(plain.search, (std::vector<std::string>{"a.test", "b.test"}));

    // The value is split at spaces and tabs, loses trailing dots and drops the lone ".", then
    // replaces the file's list. The options of the file stay as they were.
    ResolvConf local = parseResolvConf(file, "node.host.test", {.localDomain = " x.test\ty.test. . "});
    EXPECT_EQ(local.search, (std::vector<std::string>{"x.test", "y.test"}));
    EXPECT_EQ(local.ndots, 5);
    // Set but empty: no search list at all, not even the host's domain.
    EXPECT_TRUE(parseResolvConf(file, "node.host.test", {.localDomain = ""}).search.empty());
    EXPECT_TRUE(parseResolvConf("", "node.host.test", {.localDomain = ""}).search.empty());

    ResolvConf options = parseResolvConf(file, "", {.resOptions = "ndots:1 attempts:3 rotate"});
    EXPECT_EQ(options.ndots, 1);  // after the file's, so it wins
    // Options are merged one by one: timeout is not named in the environment, so the file's 2
    // survives.
    EXPECT_EQ(options.timeoutSeconds, 2);
    EXPECT_EQ(options.attempts, 3);
    EXPECT_TRUE(options.rotate);
    EXPECT_EQ(options.search, plain.search);
}

// The table is keyed by lowercase name without trailing dot, so the IPv4 and IPv6 lines for
// web.example.test share one entry. A line whose address does not parse, including one with an
// empty zone, adds no names, and neither does an address standing alone.
TEST(Hosts, NamesAliasesCaseAndComments) {
    HostsTable hosts = parseHosts(
        "127.0.0.1 localhost\n"
        "# 10.0.0.1 commented.test\n"
        "192.0.2.7 Web.Example.test web # the web server\n"
        "2001:db8::7 web.example.test.\n"
        "not-an-ip broken.test\n"
        "fe80::1% zoneless.test\n"
        "fe80::1%lo looped.test\n"
        "192.0.2.8\n");
    EXPECT_EQ(hosts.count("localhost"), 1u);
    EXPECT_EQ(hosts.count("commented.test"), 0u);
    EXPECT_EQ(hosts.count("broken.test"), 0u);
    EXPECT_EQ(hosts.count("zoneless.test"), 0u);
    EXPECT_EQ(hosts, (HostsTable{"localhost", "web.example.test", "web", "looped.test"}));
    // Looked up the way it is keyed.
    EXPECT_TRUE(hostsContain(hosts, "WEB.Example.TEST."));
    EXPECT_TRUE(hostsContain(hosts, "LOCALHOST"));
    EXPECT_FALSE(hostsContain(hosts, "web.example"));
    EXPECT_FALSE(hostsContain(hosts, ""));
    // 300 characters are more than a DNS name can hold; the lookup must answer no and not fail.
    EXPECT_FALSE(hostsContain(hosts, std::string(300, 'a')));
}

// One step with its actions for success, notfound, unavail and tryagain:
// R for return, C for continue.
SourceStep step(Source source, const char (&actions)[5]) {
    // The array bound of 5 is four letters plus the terminating null, so a string of another
    // length does not compile. Letters are taken by position: "RRCR" returns on success, notfound
    // and tryagain and continues on unavail.
    std::array<Action, sourceStatusCount> out{};
    for (size_t i = 0; i < sourceStatusCount; ++i)
        out[i] = actions[i] == 'R' ? Action::returnResult : Action::continueLookup;
    return {source, out};
}

TEST(Nsswitch, SourcesAndActionsInOrder) {
    const Source files = Source::files;
    const Source dns = Source::dns;
    struct Case {
        std::string text;
        std::vector<SourceStep> steps;
    };
    // A bare source stands for the default actions, return on success and continue otherwise.
    // Brackets change just the statuses they name: [NOTFOUND=return] turns RCCC into RRCC, and
    // [!UNAVAIL=return] sets the three others, giving RRCR. Several brackets after one source add
    // up. No hosts line means files then dns, whereas a hosts line with no known service means an
    // empty list.
    const std::vector<Case> cases{
        {"", {files, dns}},
        {"passwd: files\n", {files, dns}},
        {"hosts: dns files\n", {dns, files}},
        {"hosts: files\n", {files}},
        {"# hosts: dns\nhosts: files dns\n", {files, dns}},
        {"hosts: mdns4\n", {}},
        {"hosts: files [NOTFOUND=return] dns\n", {step(files, "RRCC"), dns}},
        {"hosts: dns [!UNAVAIL=return] files\n", {step(dns, "RRCR"), files}},
        {"hosts: dns [ notfound = Return  TRYAGAIN=return ] files\n", {step(dns, "RRCR"), files}},
        {"hosts: dns[SUCCESS=continue UNAVAIL=return]files\n", {step(dns, "CCRC"), files}},
        {"hosts: dns [NOTFOUND=return] [UNAVAIL=return] files\n", {step(dns, "RRRC"), files}},
        {"hosts: files [NOTFOUND=merge] dns\n", {files, dns}},
        // Other services are skipped with their actions.
        {"hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname\n", {files, dns}},
        {"hosts: files resolve [!UNAVAIL=return] dns\n", {files, dns}},
        {"hosts :files dns\n", {files, dns}},
        // An item that cannot be read ends the line there.
        {"hosts: dns [BOGUS=return] files\n", {dns}},
        {"hosts: dns [NOTFOUND=later] files\n", {dns}},
        {"hosts: dns [NOTFOUND=return files\n", {dns}},
        {"hosts: [NOTFOUND=return] files dns\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parseNsswitch(c.text), c.steps) << c.text;
}

// Each configuration file in turn replaced by something that is not a
// regular file or is too large: the load never waits on it and never reads
// it whole; it counts as unreadable, with one warning naming it.
TEST(SystemConfig, FilesThatAreNoRegularFilesAreTakenAsUnreadable) {
    namespace fs = std::filesystem;
    // The process id keeps runs going on at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("resolvload-config-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string fifo = (dir / "fifo").string();
    // Nothing ever writes to this fifo, so a plain blocking open for reading would wait for good.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = (dir / "large").string();
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // truncate extends the file. That text is a valid nameserver line, which makes reading the
        // file visible in the server count.
        std::ofstream(large) << "nameserver 192.0.2.53\n";
        // One byte over the limit, the smallest size that must be refused.
        ASSERT_EQ(truncate(large.c_str(), static_cast<off_t>(maxConfigFileBytes) + 1), 0);  // sparse
    }
    const std::string good = (dir / "resolv.conf").string();
    std::ofstream(good) << "nameserver 192.0.2.53\n";
    for (const std::string& form : {fifo, std::string("/dev/zero"), large, dir.string()}) {
        for (int which = 0; which < 3; ++which) {
            // Built anew in each pass, so exactly one of the three paths is the odd one. The other
            // two are a good file or missing ones, which add no warning.
            ConfigPaths paths{good, "/nonexistent/hosts", "/nonexistent/nsswitch.conf"};
            std::string* replaced[] = {&paths.resolvConf, &paths.hosts, &paths.nsswitch};
            *replaced[which] = form;
            // The async policy forces a separate thread; a deferred call would never become ready.
            // The future's destructor waits for that thread, so a load stuck on the fifo has to be
            // released before FAIL leaves the test.
            auto loading = std::async(std::launch::async, [&] { return loadSystemConfig(paths); });
            if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                // Let the waiting open go, so that the test ends.
                ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
                FAIL() << form << " as file " << which << " held the load";
            }
            SystemConfig config = loading.get();
            ASSERT_EQ(config.warnings.size(), 1u) << form;
            // rfind with position 0 tests for a prefix: the warning must open with the path.
            EXPECT_EQ(config.warnings[0].rfind(form + " is ", 0), 0u) << config.warnings[0];
            if (which == 0) {
                // Both the good file and the large one name a single server, so a count of two can
                // come only from the defaults.
                EXPECT_EQ(config.resolv.servers.size(), 2u) << "the defaults, as for no file";
            } else if (which == 1) {
                EXPECT_FALSE(config.hostsReadable);
            } else {
                // The same order as for a text without a hosts line.
                EXPECT_EQ(config.sources, (std::vector<SourceStep>{Source::files, Source::dns}));
            }
        }
    }
    // A missing file is no surprise, and says nothing.
    EXPECT_TRUE(loadSystemConfig({good, "/nonexistent/hosts", "/nonexistent/nsswitch.conf"}).warnings.empty());
    // Nameserver lines of which none holds an address: the defaults stand
    // in, and the load says so; one good line among bad ones says nothing.
    const std::string bad = (dir / "bad.conf").string();
    // A host name and an address with an octet above 255: both are nameserver lines, and neither
    // parses, hence the "2 tried" in the warning.
    std::ofstream(bad) << "nameserver dns.example\nnameserver 300.1.2.3\n";
    const SystemConfig defaulted = loadSystemConfig({bad, "/nonexistent/hosts", "/nonexistent/nsswitch.conf"});
    ASSERT_EQ(defaulted.warnings.size(), 1u);
    EXPECT_EQ(defaulted.warnings[0], "no nameserver line of " + bad +
                                         " holds an address (2 tried): queries go to 127.0.0.1 and ::1, as for none");
    EXPECT_EQ(defaulted.resolv.servers.size(), 2u);
    // Opening the stream again empties the file first, so these two lines replace the earlier
    // ones.
    std::ofstream(bad) << "nameserver dns.example\nnameserver 192.0.2.1\n";
    EXPECT_TRUE(loadSystemConfig({bad, "/nonexistent/hosts", "/nonexistent/nsswitch.conf"}).warnings.empty());
    fs::remove_all(dir);
}

}  // namespace
