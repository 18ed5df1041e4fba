#include "http_head.hpp"

#include <algorithm>

namespace http {
namespace {

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

// A target is printable ASCII, no blank: what a request line can hold.
bool isTarget(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// "METHOD SP TARGET SP HTTP/1.x"; false where it is not.
bool readRequestLine(std::string_view line, Head& head) {
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    const std::string_view method = line.substr(0, first), target = line.substr(first + 1, second - first - 1),
                           version = line.substr(second + 1);
    if (!isToken(method) || !isTarget(target) || !(version == "HTTP/1.1" || version == "HTTP/1.0")) return false;
    head.method = std::string(method);
    head.target = std::string(target.substr(0, target.find('?')));
    return true;
}

Head ended(Head::Status status) {
    Head head;
    head.status = status;
    return head;
}

}  // namespace

Head parseHead(std::string_view bytes) {
    Head head;
    // Only the bytes the head may take are looked at.
    const std::string_view window = bytes.substr(0, maxHeadBytes);
    size_t at = 0;
    size_t headers = 0;
    for (bool first = true;; first = false) {
        const size_t end = window.find('\n', at);
        if (end == std::string_view::npos) {
            const size_t pending = window.size() - at;
            if (first && pending > maxRequestLine) return ended(Head::Status::uriTooLong);
            return ended(bytes.size() > maxHeadBytes ? Head::Status::tooLarge : Head::Status::incomplete);
        }
        std::string_view line = window.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (first) {
            if (line.size() > maxRequestLine) return ended(Head::Status::uriTooLong);
            if (!readRequestLine(line, head)) return ended(Head::Status::bad);
            continue;
        }
        if (line.empty()) {
            head.status = Head::Status::complete;
            head.length = at;
            return head;
        }
        if (++headers > maxHeaders) return ended(Head::Status::tooLarge);
        const size_t colon = line.find(':');
        // A folded line (a blank first) is obsolete and refused, as is a
        // header with no name or a blank before its colon.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return ended(Head::Status::bad);
        if (equalsIgnoringCase(line.substr(0, colon), "accept")) {
            if (!head.accept.empty()) head.accept += ", ";
            head.accept += trimmed(line.substr(colon + 1));
        }
    }
}

const char* statusText(int code) {
    switch (code) {
        case 200: return "200 OK";
        case 400: return "400 Bad Request";
        case 404: return "404 Not Found";
        case 405: return "405 Method Not Allowed";
        case 408: return "408 Request Timeout";
        case 414: return "414 URI Too Long";
        case 431: return "431 Request Header Fields Too Large";
        case 503: return "503 Service Unavailable";
        default: return "500 Internal Server Error";
    }
}

}  // namespace http
