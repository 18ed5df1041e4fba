#pragma once
// What the report page is made of, built into the merger (by
// cmake/embed_page.cmake): the page's template and the chart library it
// draws with, each ending in a NUL; the chart library's are empty where
// the build found none.
#include <string_view>

namespace companions {

extern const unsigned char pageTemplateBytes[];
extern const unsigned char chartScriptBytes[];
extern const unsigned char chartStyleBytes[];
extern const unsigned char chartLicenseBytes[];

inline std::string_view embedded(const unsigned char* bytes) { return reinterpret_cast<const char*>(bytes); }

}  // namespace companions
