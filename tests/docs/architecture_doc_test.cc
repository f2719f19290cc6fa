// docs/architecture.md stays true: every file it names in backquotes exists, and every
// function or type it names is declared somewhere in the sources.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/fixtures/process.h"

namespace {

namespace fs = std::filesystem;

// The texts of the sources a name may be declared in (and of the build files, which name
// the test targets).
std::vector<std::string> Sources(const fs::path& root) {
  std::vector<std::string> out;
  for (const char* dir : {"api", "platform", "common", "mongodb", "gateway", "rpc", "iputil",
                          "entity", "demo", "tests"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      auto ext = e.path().extension();
      if (ext == ".cc" || ext == ".h" || ext == ".cpp" || e.path().filename() == "CMakeLists.txt")
        out.push_back(testkit::ReadFile(e.path()));
    }
  }
  return out;
}

bool HasWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    auto is_ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    bool before = at > 0 && is_ident(text[at - 1]);
    bool after = at + word.size() < text.size() && is_ident(text[at + word.size()]);
    if (!before && !after) return true;
  }
  return false;
}

TEST(ArchitectureDoc, NamesWhatExists) {
  const fs::path root = TEST_SOURCE_DIR;
  const std::string doc = testkit::ReadFile(root / "docs/architecture.md");
  ASSERT_FALSE(doc.empty());
  const auto sources = Sources(root);
  const std::regex quoted("`([^`]+)`");
  const std::regex path(R"(^[\w./-]+/[\w./-]*$|^[\w-]+\.(cc|h|cpp|md|yaml|proto)$)");
  const std::regex name(R"(^[A-Za-z_]\w*(::[A-Za-z_]\w*)*$)");
  size_t paths = 0, names = 0;
  for (std::sregex_iterator it(doc.begin(), doc.end(), quoted), end; it != end; ++it) {
    std::string q = (*it)[1];
    if (std::regex_match(q, path)) {
      ++paths;
      EXPECT_TRUE(fs::exists(root / q)) << "no such file or folder: " << q;
    } else if (std::regex_match(q, name)) {
      ++names;
      // Qualified names: each part in one file.
      std::vector<std::string> parts;
      for (size_t p = 0, c; p <= q.size(); p = c + 2) {
        c = q.find("::", p);
        if (c == std::string::npos) c = q.size();
        parts.push_back(q.substr(p, c - p));
      }
      bool found = false;
      for (const auto& text : sources) {
        bool all = true;
        for (const auto& part : parts) all = all && HasWord(text, part);
        if (all) {
          found = true;
          break;
        }
      }
      EXPECT_TRUE(found) << "named nowhere in the sources: " << q;
    }
  }
  // The page names a good many of both; a pattern that stopped matching would hide that.
  EXPECT_GT(paths, 30u);
  EXPECT_GT(names, 40u);
}

}  // namespace
