#include "resolver/message.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "resolver/ascii.hpp"

namespace resolver {
namespace {

// Every read of a message goes through this reader: it never reads past
// the end, and a failed read leaves it failed.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> message) : message_(message) {}

    bool ok() const { return ok_; }
    size_t offset() const { return offset_; }

    uint16_t u16() {
        if (!need(2)) return 0;
        uint16_t v = static_cast<uint16_t>(message_[offset_] << 8 | message_[offset_ + 1]);
        offset_ += 2;
        return v;
    }
    uint32_t u32() {
        uint32_t high = u16();
        return high << 16 | u16();
    }
    void skip(size_t n) {
        if (need(n)) offset_ += n;
    }

    // Reads a possibly compressed name. A pointer must point before
    // itself, which rules out a pointer to itself or forward, but not a
    // loop through an earlier label of the same name (01 61 C0 0C): the
    // cap of 127 jumps and the 255 bytes an expanded name may have end
    // those.
    std::optional<WireName> name() {
        WireName out;
        // At most maxWireNameSize.
        out.size = static_cast<uint16_t>(readName([&out](size_t at, uint8_t byte) {
            out.bytes[at] = byte;
            return true;
        }));
        if (out.size == 0) return std::nullopt;
        return out;
    }
    // Reads a name as name() does, without keeping it.
    bool skipName() {
        return readName([](size_t, uint8_t) { return true; }) != 0;
    }
    // Reads a name as name() does and says whether it is `expected`,
    // without regard to ASCII case; the read fails where it is not.
    // Lowering every byte is safe in wire form: label lengths are at most
    // 63, below 'A'.
    bool nameIs(const WireName& expected) {
        const size_t size = readName([&expected](size_t at, uint8_t byte) {
            return at < expected.size &&
                   lowerAscii(static_cast<char>(byte)) == lowerAscii(static_cast<char>(expected.bytes[at]));
        });
        if (size == expected.size) return true;
        ok_ = false;
        return false;
    }

private:
    // The one walk over a name's labels: hands each byte of the expanded
    // wire form to `put(index, byte)` (false stops it) and returns how many
    // there were, or 0 where the name is malformed or `put` stopped it.
    template <typename Put>
    size_t readName(Put&& put) {
        size_t size = 0;
        size_t position = offset_;
        size_t resumeAt = 0;
        bool jumped = false;
        size_t jumps = 0;
        while (true) {
            if (position >= message_.size()) return failed();
            uint8_t length = message_[position];
            if ((length & 0xC0) == 0xC0) {
                if (position + 1 >= message_.size()) return failed();
                size_t target = static_cast<size_t>((length & 0x3F) << 8 | message_[position + 1]);
                if (target >= position || ++jumps > 127) return failed();
                if (!jumped) resumeAt = position + 2;
                jumped = true;
                position = target;
                continue;
            }
            if ((length & 0xC0) != 0) return failed();  // extended label types are not used here
            if (position + 1 + length > message_.size() || size + 1 + length > maxWireNameSize) return failed();
            if (!put(size++, length)) return failed();
            for (size_t i = 0; i < length; ++i)
                if (!put(size++, message_[position + 1 + i])) return failed();
            position += 1 + length;
            if (length == 0) break;
        }
        offset_ = jumped ? resumeAt : position;
        return size;
    }
    size_t failed() {
        ok_ = false;
        return 0;
    }

    bool need(size_t n) {
        if (ok_ && message_.size() - offset_ >= n) return true;
        ok_ = false;
        return false;
    }
    std::span<const uint8_t> message_;
    size_t offset_ = 0;
    bool ok_ = true;
};

struct AnswerRecord {
    size_t ownerOffset;
    uint16_t type;
    size_t dataOffset;
};

// Follows the CNAME chain from the question name through the answer
// section and says whether it ends in a record of the asked type. Records
// are re-read from the message so nothing is held per record but offsets.
Verdict followAnswers(std::span<const uint8_t> reply, const WireName& question, uint16_t qtype,
                      std::span<const AnswerRecord> records) {
    auto nameAt = [&](size_t offset) {
        Reader reader(reply);
        reader.skip(offset);
        return reader.name();
    };
    // Compared where it lies, not copied: most owners are the question's
    // name, and most replies hold no alias.
    auto ownerIs = [&](const AnswerRecord& record, const WireName& name) {
        Reader reader(reply);
        reader.skip(record.ownerOffset);
        return reader.nameIs(name);
    };
    // Servers write a chain in order, each alias before its target's
    // records: one pass follows such a chain to any length.
    const WireName* target = &question;
    WireName alias;
    for (const AnswerRecord& record : records) {
        if (!ownerIs(record, *target)) continue;
        if (record.type == qtype) return Verdict::addresses;
        if (std::optional<WireName> next = nameAt(record.dataOffset)) {
            alias = *next;
            target = &alias;
        }
    }
    // A chain out of order is followed hop by hop, each hop a scan of the
    // records. Longer such chains are not followed: a hostile reply could
    // otherwise make every hop rescan hundreds of records.
    target = &question;
    for (size_t hop = 0; hop <= maxChainLength; ++hop) {
        const AnswerRecord* aliasRecord = nullptr;
        std::optional<WireName> aliasTarget;
        for (const AnswerRecord& record : records) {
            if (!ownerIs(record, *target)) continue;
            if (record.type == qtype) return Verdict::addresses;
            if (record.type == typeCname && !aliasRecord) {
                aliasRecord = &record;
                aliasTarget = nameAt(record.dataOffset);
            }
        }
        if (!aliasRecord || !aliasTarget) return Verdict::noData;
        alias = *aliasTarget;
        target = &alias;
    }
    return Verdict::noData;
}

}  // namespace

std::optional<WireName> encodeName(std::string_view name) {
    WireName out;
    if (name.size() > maxNameLength) return std::nullopt;
    while (!name.empty()) {
        size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > maxLabelLength) return std::nullopt;
        out.bytes[out.size++] = static_cast<uint8_t>(label.size());
        for (char c : label) out.bytes[out.size++] = static_cast<uint8_t>(c);
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
        if (name.empty()) return std::nullopt;  // a trailing dot leaves an empty label
    }
    out.bytes[out.size++] = 0;
    return out;
}

size_t buildQuery(std::span<uint8_t, maxQuerySize> out, uint16_t id, const WireName& name, uint16_t type, bool edns0) {
    size_t at = 0;
    auto put16 = [&](uint16_t v) {
        out[at++] = static_cast<uint8_t>(v >> 8);
        out[at++] = static_cast<uint8_t>(v);
    };
    put16(id);
    put16(flagRecursionDesired);  // a standard query
    put16(1);                     // one question
    put16(0);
    put16(0);
    put16(edns0 ? 1 : 0);
    std::copy(name.bytes.begin(), name.bytes.begin() + static_cast<std::ptrdiff_t>(name.size),
              out.begin() + static_cast<std::ptrdiff_t>(at));
    at += name.size;
    put16(type);
    put16(classIn);
    if (edns0) {
        out[at++] = 0;  // root owner name
        put16(typeOpt);
        put16(ednsPayloadSize);
        put16(0);
        put16(0);  // extended rcode, version, flags: all zero
        put16(0);  // no options
    }
    return at;
}

Verdict judgeReply(std::span<const uint8_t> reply, uint16_t askedId, const WireName& asked, uint16_t askedType) {
    if (reply.size() < headerSize) return Verdict::notOurs;
    Reader reader(reply);
    uint16_t id = reader.u16();
    uint16_t flags = reader.u16();
    uint16_t questions = reader.u16();
    uint16_t answers = reader.u16();
    reader.u16();  // authority
    reader.u16();  // additional
    bool isResponse = flags & flagResponse;
    uint16_t opcode = (flags >> opcodeShift) & opcodeMask;
    if (id != askedId || !isResponse || opcode != 0 || questions != 1) return Verdict::notOurs;

    const bool echoed = reader.nameIs(asked);
    uint16_t echoedType = reader.u16();
    uint16_t echoedClass = reader.u16();
    if (!echoed || !reader.ok() || echoedType != askedType || echoedClass != classIn) return Verdict::notOurs;

    if (flags & flagTruncated) return Verdict::truncated;
    uint16_t rcode = flags & rcodeMask;
    if (rcode == rcodeNameError) return Verdict::noSuchHost;
    if (rcode != rcodeNoError) return Verdict::misbehaving;

    // Each record takes at least 11 bytes, so a count the message cannot
    // hold is caught by the reader before this array fills.
    constexpr size_t maxRecords = 512;
    std::array<AnswerRecord, maxRecords> records;
    size_t recordCount = 0;
    for (uint16_t i = 0; i < answers; ++i) {
        size_t ownerOffset = reader.offset();
        if (!reader.skipName()) return Verdict::notOurs;
        uint16_t type = reader.u16();
        uint16_t rclass = reader.u16();
        reader.u32();  // TTL
        uint16_t dataLength = reader.u16();
        size_t dataOffset = reader.offset();
        reader.skip(dataLength);
        if (!reader.ok()) return Verdict::notOurs;
        if (rclass != classIn) continue;
        if (type == askedType && dataLength != (askedType == typeA ? 4u : 16u)) return Verdict::notOurs;
        if (type == typeCname) {
            Reader target(reply);
            target.skip(dataOffset);
            if (!target.skipName() || target.offset() != dataOffset + dataLength) return Verdict::notOurs;
        }
        if ((type == askedType || type == typeCname) && recordCount < maxRecords)
            records[recordCount++] = {ownerOffset, type, dataOffset};
    }
    return followAnswers(reply, asked, askedType, std::span(records.data(), recordCount));
}

}  // namespace resolver
