#include "record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "output.hpp"
#include "report.hpp"

namespace {

using nlohmann::json;

json distribution(const LatencyHistogram& h) {
    json buckets = json::array();
    for (const auto& [lowest, count] : h.buckets()) buckets.push_back({lowest, count});
    return {{"count", h.count()},
            {"p50", h.percentile(0.50)},
            {"p90", h.percentile(0.90)},
            {"p99", h.percentile(0.99)},
            {"p99.9", h.percentile(0.999)},
            {"p99.99", h.percentile(0.9999)},
            {"max", h.max()},
            {"buckets", buckets}};
}

const char* sourceName(resolver::Source source) { return source == resolver::Source::files ? "files" : "dns"; }

json resolverConfig(const resolver::SystemConfig& config) {
    const resolver::ResolvConf& conf = config.resolv;
    json servers = json::array();
    for (const resolver::NameServer& server : conf.servers) servers.push_back(server.text);
    json sources = json::array();
    static const char* const statuses[] = {"success", "notfound", "unavail", "tryagain"};
    for (const resolver::SourceStep& step : config.sources) {
        json actions;
        for (size_t i = 0; i < resolver::sourceStatusCount; ++i)
            actions[statuses[i]] = step.actions[i] == resolver::Action::returnResult ? "return" : "continue";
        sources.push_back({{"source", sourceName(step.source)}, {"actions", actions}});
    }
    return {{"sources", sources},
            {"hosts_file_readable", config.hostsReadable},
            {"servers", servers},
            {"search", conf.search},
            {"ndots", conf.ndots},
            {"timeout_s", conf.timeoutSeconds},
            {"attempts", conf.attempts},
            {"rotate", conf.rotate},
            {"single_request", conf.singleRequest},
            {"use_vc", conf.useVc},
            {"edns0", conf.edns0},
            {"no_aaaa", conf.noAaaa}};
}

// Where the client, not the resolver, set the numbers: its loop threads
// nearly out of CPU, or fewer requests in flight than the slots asked for.
json clientShare(const RunFacts& f) {
    const double seconds = static_cast<double>(f.endMillis - f.startMillis) / 1000.0;
    const double busy =
        f.loopThreads > 0 && seconds > 0 ? f.loopCpuSeconds / (static_cast<double>(f.loopThreads) * seconds) : 0;
    const int64_t slots = std::max<int64_t>(f.settings.connections, 0);
    std::string reason;
    if (busy >= 0.9)
        reason = "the loop threads used " + std::to_string(static_cast<int>(busy * 100)) + " % of their CPU time";
    else if (slots > 0 && f.meanInFlight < 0.9 * static_cast<double>(slots) && f.totals.count > 0 &&
             f.totals.errCount < f.totals.count)
        reason = "on average " + std::to_string(static_cast<int64_t>(f.meanInFlight)) + " of " + std::to_string(slots) +
                 " slots were in flight";
    return {{"slots", slots},
            {"mean_in_flight", f.meanInFlight},
            {"loop_threads_busy", busy},
            {"bound", !reason.empty()},
            {"bound_reason", reason}};
}

json counts(const std::map<std::string, int64_t, std::less<>>& by) {
    json out = json::object();
    for (const auto& [key, count] : by) out[key] = count;
    return out;
}

}  // namespace

std::string utcTime(int64_t millis) {
    const time_t seconds = static_cast<time_t>(millis / 1000);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ".%03lldZ", static_cast<long long>(millis % 1000));
    return text;
}

std::string recordText(const RunFacts& f) {
    const StatsSnapshot& t = f.totals;
    json record = {
        {"format", "resolvload-record"},
        {"version", recordVersion},
        {"run",
         {{"host", f.settings.host},
          {"slots", f.settings.connections},
          {"seconds", f.settings.duration},
          {"threshold_ms", f.settings.limit},
          {"start", utcTime(f.startMillis)},
          {"end", utcTime(f.endMillis)},
          {"interrupted_by", f.interruptedBy == 0 ? json(nullptr) : json(strsignal(f.interruptedBy))},
          {"transport", f.transport},
          {"loop_threads", f.loopThreads}}},
        {"resolver", f.config ? resolverConfig(*f.config) : json::object()},
        {"totals",
         {{"requests", t.count},
          {"errors", t.errCount},
          {"min_ms", t.min},
          {"max_ms", t.max},
          {"mean_ms", meanLatency(t)},
          {"sum_ms", t.sum},
          {"threshold_count", t.timeoutCount},
          {"in_flight_at_stop", f.inFlightAtStop}}},
        {"latency_us",
         {{"all", distribution(f.detail.all)},
          {"succeeded", distribution(f.detail.succeeded)},
          {"failed", distribution(f.detail.failed)}}},
        {"failures",
         {{"by_reason", counts(f.detail.failuresByReason)}, {"by_server", counts(f.detail.failuresByServer)}}},
        {"client", clientShare(f)},
    };
    return record.dump(1) + "\n";
}

bool RecordFile::direct() const {
    struct stat info {};
    return ::stat(path_.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

std::string RecordFile::temporary() const { return path_ + ".partial." + std::to_string(getpid()); }

std::optional<std::string> RecordFile::check() const {
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return "RESOLVLOAD_RECORD " + path_ + " is a directory";
    if (direct()) {
        // A FIFO is not opened before the end: its reader may come later.
        if (S_ISFIFO(info.st_mode)) return std::nullopt;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return "cannot write the record to " + path_ + ": " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    const std::string scratch = temporary();
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot create the record beside " + path_ + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(scratch.c_str());
    return std::nullopt;
}

std::optional<std::string> RecordFile::write(const std::string& text) const {
    const bool inPlace = direct();
    const std::string target = inPlace ? path_ : temporary();
    const int fd = inPlace ? ::open(target.c_str(), O_WRONLY | O_CLOEXEC)
                           : ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot write the record to " + path_ + ": " + std::strerror(errno);
    const bool written = writeAll(fd, text) && (inPlace || ::fsync(fd) == 0);
    const int error = errno;
    ::close(fd);
    if (!written) {
        if (!inPlace) ::unlink(target.c_str());
        return "cannot write the record to " + path_ + ": " + std::strerror(error);
    }
    if (!inPlace && ::rename(target.c_str(), path_.c_str()) != 0) {
        const int renameError = errno;
        ::unlink(target.c_str());
        return "cannot write the record to " + path_ + ": " + std::strerror(renameError);
    }
    return std::nullopt;
}

namespace {

// Reads `field` of `object` as a whole number of at least 0; false, with
// the field named in `error`, if it is missing or something else.
bool readCount(const json& object, const char* field, int64_t& out, const std::string& where, std::string& error) {
    const auto found = object.find(field);
    if (found == object.end() || !found->is_number_integer() || found->get<int64_t>() < 0) {
        error = where + "." + field + " is missing or not a count";
        return false;
    }
    out = found->get<int64_t>();
    return true;
}

bool readDistribution(const json& record, const char* name, LatencyHistogram& into, std::string& error) {
    const std::string where = std::string("latency_us.") + name;
    const json* part = nullptr;
    if (record.contains("latency_us") && record["latency_us"].is_object() && record["latency_us"].contains(name))
        part = &record["latency_us"][name];
    if (!part || !part->is_object()) {
        error = where + " is missing";
        return false;
    }
    int64_t count = 0, max = 0;
    if (!readCount(*part, "count", count, where, error) || !readCount(*part, "max", max, where, error)) return false;
    const auto buckets = part->find("buckets");
    if (buckets == part->end() || !buckets->is_array()) {
        error = where + ".buckets is missing";
        return false;
    }
    LatencyHistogram read;
    for (const json& bucket : *buckets) {
        if (!bucket.is_array() || bucket.size() != 2 || !bucket[0].is_number_integer() ||
            !bucket[1].is_number_integer() || !read.add(bucket[0].get<int64_t>(), bucket[1].get<int64_t>())) {
            error = where + ".buckets holds " + bucket.dump() + ", which is no bucket";
            return false;
        }
    }
    if (read.count() != count) {
        error =
            where + ".buckets add up to " + std::to_string(read.count()) + ", not its count " + std::to_string(count);
        return false;
    }
    read.setMax(max);
    into.merge(read);
    return true;
}

}  // namespace

std::optional<RecordRead> readRecord(std::string_view text, std::string& error) {
    const json record = json::parse(text, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        error = "not a JSON document";
        return std::nullopt;
    }
    if (record.value("format", "") != "resolvload-record") {
        error = "format is not resolvload-record";
        return std::nullopt;
    }
    if (!record.contains("version") || record["version"] != recordVersion) {
        error = "version is not " + std::to_string(recordVersion);
        return std::nullopt;
    }
    RecordRead out;
    const json* totals = record.contains("totals") && record["totals"].is_object() ? &record["totals"] : nullptr;
    if (!totals) {
        error = "totals is missing";
        return std::nullopt;
    }
    StatsSnapshot& t = out.totals;
    if (!readCount(*totals, "requests", t.count, "totals", error) ||
        !readCount(*totals, "errors", t.errCount, "totals", error) ||
        !readCount(*totals, "min_ms", t.min, "totals", error) ||
        !readCount(*totals, "max_ms", t.max, "totals", error) ||
        !readCount(*totals, "sum_ms", t.sum, "totals", error) ||
        !readCount(*totals, "threshold_count", t.timeoutCount, "totals", error))
        return std::nullopt;
    if (!readDistribution(record, "all", out.detail.all, error) ||
        !readDistribution(record, "succeeded", out.detail.succeeded, error) ||
        !readDistribution(record, "failed", out.detail.failed, error))
        return std::nullopt;
    if (out.detail.all.count() != t.count) {
        error = "latency_us.all.count is not totals.requests";
        return std::nullopt;
    }
    if (record.contains("client") && record["client"].is_object()) {
        out.clientBound = record["client"].value("bound", false);
        out.meanInFlight = record["client"].value("mean_in_flight", 0.0);
        out.loopBusy = record["client"].value("loop_threads_busy", 0.0);
    }
    if (record.contains("failures") && record["failures"].is_object()) {
        for (const auto& [by, into] : {std::pair{"by_reason", &out.detail.failuresByReason},
                                       std::pair{"by_server", &out.detail.failuresByServer}}) {
            if (!record["failures"].contains(by)) continue;
            for (const auto& [key, value] : record["failures"][by].items())
                if (value.is_number_integer()) (*into)[key] += value.get<int64_t>();
        }
    }
    return out;
}

std::string percentileLine(const LatencyHistogram& h) {
    std::string line = "latency percentiles\xEF\xBC\x9A";
    const std::pair<const char*, double> points[] = {
        {"p50", 0.50}, {"p90", 0.90}, {"p99", 0.99}, {"p99.9", 0.999}, {"p99.99", 0.9999}};
    for (const auto& [name, q] : points) line += std::string(name) + "(" + std::to_string(h.percentile(q)) + "us) ";
    return line + "max(" + std::to_string(h.max()) + "us)\n";
}
