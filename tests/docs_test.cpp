// The usage listing, the manual page and the README must name the same
// options with the same defaults; the README's map names every guide in
// docs/, and no link of the README or the guides leads nowhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "settings.hpp"

namespace {

using Options = std::map<std::string, std::string>;  // name -> default, "" for a zero value

// An unreadable file gives an empty string, not an error; the man page then yields no options and
// the README search throws, so the test fails either way.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Folds the spellings of a zero default into one, so that "0" in one text equals "empty" in
// another.
std::string normalized(std::string value) {
    if (value == "0" || value == "empty" || value == "\"\"") return "";
    return value;
}

Options fromUsage() {
    Options options;
    std::string text = usageText("resolvload");
    // The description matches lazily so that a trailing "(default 100)" lands in the second group;
    // without one that group is empty, which counts as a zero default.
    static const std::regex entry("  -([a-z]+) [a-z]+\n    \t[^\n]*?(?: \\(default ([^)]*)\\))?\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it)
        options[(*it)[1]] = normalized((*it)[2]);
    return options;
}

Options fromManPage() {
    Options options;
    std::string text = readFile(RESOLVLOAD_SOURCE_DIR "/docs/resolvload.1");
    // .TP, then .BI \-NAME " arg", then the text up to the next .TP or .SH.
    static const std::regex entry("\\.BI \\\\-([a-z]+) \"[^\"]*\"\n([^]*?)(?=\n\\.(?:TP|SH))");
    static const std::regex fallback("Default: ([^ ,.]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
        std::string body = (*it)[2];
        std::smatch value;
        // "missing" keeps an entry with no "Default:" phrase apart from a zero default, so the
        // comparison fails.
        options[(*it)[1]] = std::regex_search(body, value, fallback) ? normalized(value[1]) : "missing";
    }
    return options;
}

Options fromReadme() {
    Options options;
    std::string text = readFile(RESOLVLOAD_SOURCE_DIR "/README.md");
    size_t start = text.find("\n## Options\n");
    size_t end = text.find("\n## ", start + 1);
    // If no section follows, end is npos and the length reaches past the text, so substr takes all
    // that is left.
    std::string section = text.substr(start, end - start);
    static const std::regex row("\\| `-([a-z]+)` \\| [^|]* \\| ([^|]*?) \\|");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), row); it != std::sregex_iterator(); ++it)
        options[(*it)[1]] = normalized((*it)[2]);
    return options;
}

TEST(Documentation, UsageManPageAndReadmeAgree) {
    Options usage = fromUsage();
    // Pinning the exact list first keeps parsers that find nothing from agreeing on empty maps.
    ASSERT_EQ(usage, (Options{{"c", "100"}, {"d", ""}, {"host", ""}, {"l", ""}}));
    EXPECT_EQ(fromManPage(), usage);
    EXPECT_EQ(fromReadme(), usage);
}

TEST(Documentation, TheReadmeMapsEveryGuideAndNoLinkLeadsNowhere) {
    namespace fs = std::filesystem;
    const fs::path root = RESOLVLOAD_SOURCE_DIR;
    const std::string readme = readFile(root / "README.md");
    std::vector<fs::path> pages{root / "README.md"};
    for (const auto& entry : fs::directory_iterator(root / "docs"))
        if (entry.path().extension() == ".md") {
            pages.push_back(entry.path());
            const std::string link = "](docs/" + entry.path().filename().string() + ")";
            EXPECT_NE(readme.find("| [docs/" + entry.path().filename().string() + link), std::string::npos)
                << "the README's map of docs/ lacks " << entry.path().filename();
        }
    // [text](path) and ![text](path), a path of this tree (not a URL).
    static const std::regex link("\\]\\(([^)#:]+)(?:#[^)]*)?\\)");
    for (const fs::path& page : pages) {
        const std::string text = readFile(page);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it)
            EXPECT_TRUE(fs::exists(page.parent_path() / (*it)[1].str()))
                << page.filename() << " links to " << (*it)[1] << ", which is not there";
    }
}

}  // namespace
