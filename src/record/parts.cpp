// A record cut into lines short enough for a container runtime's log,
// and put back together.
#include <cstdio>

#include "record/record.hpp"

namespace {

// Computes the 64-bit FNV-1a hash, which wraps on overflow by design. Taking each byte as unsigned
// char keeps bytes from 0x80 up from being sign-extended. recordLines and RecordParts::add must
// hash alike, or no record cut into parts would pass its check.
uint64_t fnv1a(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
    return hash;
}

// Pads with zeros to 16 digits, so 255 gives "00000000000000ff"; add refuses an id or hash of any
// other length.
std::string hex(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Where a piece may end at most `most` bytes into `text`: never inside a
// UTF-8 character, which a log driver would take for damage.
size_t pieceEnd(std::string_view text, size_t most) {
    if (text.size() <= most) return text.size();
    // text[end] would be the first byte of the next piece, so the loop steps back while it is a
    // continuation byte. With `most` 5 and a three-byte character at bytes 4 to 6, end goes from 5
    // to 4.
    size_t end = most;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Text of nothing but continuation bytes is cut at `most`, as an end of 0 would keep
    // recordLines looping forever.
    return end > 0 ? end : most;
}

}  // namespace

std::string recordLines(std::string_view text, uint64_t id) {
    std::string_view line = text;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.size() <= recordPartBytes) return std::string(text);
    std::vector<std::string_view> pieces;
    for (std::string_view rest = line; !rest.empty();) {
        const size_t end = pieceEnd(rest, recordPartBytes);
        pieces.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    std::string out;
    // The checksum covers the line without its final line feed, which is also how add returns the
    // record.
    const std::string id16 = hex(id), count = std::to_string(pieces.size()), checksum = hex(fnv1a(line));
    for (size_t i = 0; i < pieces.size(); ++i) {
        out.append(recordPartLineStart).append(id16).append(" ").append(std::to_string(i + 1));
        out.append("/").append(count).append(" ").append(checksum).append(" ");
        out.append(pieces[i]).append("\n");
    }
    return out;
}

std::optional<std::string> RecordParts::add(std::string_view line, std::string& error) {
    error.clear();
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Cuts by length without comparing, so the caller must already know that the line begins with
    // recordPartLineStart.
    line.remove_prefix(recordPartLineStart.size());
    // ID I/N HASH PIECE
    auto word = [&line]() {
        // Takes one word and the space after it, so the piece left in `line` after three words
        // keeps its own spaces.
        const size_t space = line.find(' ');
        const std::string_view found = line.substr(0, space);
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
        return found;
    };
    const std::string id(word());
    const std::string_view position = word();
    const std::string hash(word());
    const size_t slash = position.find('/');
    size_t index = 0, count = 0;
    if (id.size() != 16 || hash.size() != 16 || slash == std::string_view::npos ||
        std::sscanf(std::string(position).c_str(), "%zu/%zu", &index, &count) != 2 || index < 1 || index > count ||
        count > maxRecordBytes / recordPartBytes + 1 || line.size() > recordPartBytes) {
        error = "a record part line that is no such line";
        return std::nullopt;
    }
    auto found = open_.find(id);
    if (found == open_.end()) {
        if (index != 1) {
            error = "record " + id + " begins with part " + std::to_string(index) + ", not 1";
            return std::nullopt;
        }
        if (open_.size() >= mostOpen) {
            error = "more than " + std::to_string(mostOpen) + " records in parts at once";
            return std::nullopt;
        }
        found = open_.emplace(id, Open{count, hash, 0, ""}).first;
    }
    Open& record = found->second;
    // Parts of different records may be interleaved, but those of one record must come in order:
    // after part 2 of 5 only 3/5 with the same hash is taken, not a repeated 2/5.
    if (index != record.got + 1 || count != record.count || hash != record.hash) {
        error = "record " + id + " has part " + std::to_string(index) + "/" + std::to_string(count) + " after part " +
                std::to_string(record.got) + "/" + std::to_string(record.count);
        return std::nullopt;
    }
    if (openBytes_ + line.size() > mostOpenBytes) {
        error = "records in parts hold more than " + std::to_string(mostOpenBytes >> 20) + " MiB at once";
        return std::nullopt;
    }
    record.text.append(line);
    openBytes_ += line.size();
    // No value with an empty error means that more parts are to come.
    if (++record.got < record.count) return std::nullopt;
    std::string whole = std::move(record.text);
    openBytes_ -= whole.size();
    // Compared before the erase, since `record` refers into the entry that is erased whether or
    // not the text is intact.
    const bool intact = hex(fnv1a(whole)) == record.hash;
    open_.erase(found);
    if (!intact) {
        error = "record " + id + " does not add up to what was written (its checksum differs)";
        return std::nullopt;
    }
    return whole;
}

std::string RecordParts::unfinished() const {
    if (open_.empty()) return "";
    const auto& [id, record] = *open_.begin();
    return "record " + id + " ends after part " + std::to_string(record.got) + " of " + std::to_string(record.count);
}
