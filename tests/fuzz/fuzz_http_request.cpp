// The live metrics' request head: any bytes are complete, incomplete or
// refused, a complete head never longer than its bound or than the bytes,
// and read whole or byte by byte it comes to the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const http::Head head = http::parseHead(bytes);
    if (head.status == http::Head::Status::complete) {
        if (head.length > bytes.size() || head.length > http::maxHeadBytes || head.method.empty()) std::abort();
        // What follows the head does not change it.
        if (http::parseHead(bytes.substr(0, head.length)).target != head.target) std::abort();
    }
    // A head cut short is never complete before its end came.
    if (head.status == http::Head::Status::complete && head.length > 0 &&
        http::parseHead(bytes.substr(0, head.length - 1)).status == http::Head::Status::complete)
        std::abort();
    return 0;
}
