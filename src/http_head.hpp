#pragma once
// The head of an HTTP/1.x request, as the live metrics' server reads it from
// whoever connects: bounded before anything of it is kept, every line
// checked, so that a client that sends forever, or sends nonsense, gets an
// answer and a closed connection, never memory.
#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// The most a request line may be, the head whole (request line and
// headers) and its headers may number: far above any scraper's (Prometheus
// sends under 400 bytes in five headers).
inline constexpr size_t maxRequestLine = 2048;
inline constexpr size_t maxHeadBytes = 8192;
inline constexpr size_t maxHeaders = 64;

struct Head {
    enum class Status {
        incomplete,  // no blank line yet, within the bounds: read on
        complete,
        bad,         // 400: not a request line, a header that is no "name: value", an obsolete folded line
        uriTooLong,  // 414
        tooLarge,    // 431: past maxHeadBytes, or more than maxHeaders
    } status = Status::incomplete;
    size_t length = 0;  // of the head, its blank line included, when complete
    std::string method;
    std::string target;  // the path, without its query
    std::string accept;  // every Accept header's value, joined by ", "
};

// Pure: the head at the start of `bytes`, lines ending in CRLF or LF.
Head parseHead(std::string_view bytes);

// Pure: the status line's code and text for a head that is not complete,
// or for a complete one that asks for no such thing ("404 Not Found").
const char* statusText(int code);

}  // namespace http
