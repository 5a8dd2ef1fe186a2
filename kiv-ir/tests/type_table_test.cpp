#include "kiv/ir/type_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::ir {
namespace {

// What the index must answer: the first entry whose key equals the extension lowered.
std::optional<std::string_view> first_match(const TypeTable& table, std::string_view extension) {
  for (const auto& [key, type] : table) {
    if (key.size() != extension.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size(); ++i) {
      const char c = extension[i];
      same = same && (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) == key[i];
    }
    if (same) return std::string_view(type);
  }
  return std::nullopt;
}

TEST(TypeTable, FindsTheFirstEntryOfTheLoweredExtension) {
  const TypeTable table = {{"html", "text/html"},
                           {"htm", "text/html"},
                           {"css", "text/css"},
                           {"html", "text/x-later"},  // a repeated key: the first one answers
                           {"Png", "image/png"},      // never matches: keys are lower case
                           {"", "text/empty"},
                           {"tar.gz", "application/x-tgz"},
                           {"\xc3\xa9t\xc3\xa9", "text/x-summer"}};
  struct Case {
    std::string_view extension;
    std::optional<std::string_view> type;
  };
  const Case cases[] = {
      {"html", "text/html"},
      {"HTML", "text/html"},
      {"hTm", "text/html"},
      {"css", "text/css"},
      {"png", std::nullopt},
      {"Png", std::nullopt},
      {"", "text/empty"},
      {"TAR.GZ", "application/x-tgz"},
      {"\xc3\xa9t\xc3\xa9", "text/x-summer"},
      {"\xc3\x89t\xc3\x89", std::nullopt},  // only ASCII letters fold
      {"cs", std::nullopt},
      {"csss", std::nullopt},
      {"a-much-longer-extension-than-any-key", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(table.find(c.extension), c.type);
    EXPECT_EQ(first_match(table, c.extension), c.type);
  }
}

TEST(TypeTable, EmptyTablesFindNothing) {
  EXPECT_EQ(TypeTable().find(""), std::nullopt);
  EXPECT_EQ(TypeTable().find("html"), std::nullopt);
  // Keys that can never match leave nothing to find, the empty extension included.
  const TypeTable upper = {{"HTML", "text/html"}, {"Css", "text/css"}};
  EXPECT_EQ(upper.find(""), std::nullopt);
  EXPECT_EQ(upper.find("html"), std::nullopt);
  EXPECT_EQ(upper.find("HTML"), std::nullopt);
}

// A table the size of a full MIME list and more, with every key repeated under a second type
// and clusters of similar keys: each lookup agrees with a scan from the top, so probing past
// collisions and the first-entry rule hold at any load.
TEST(TypeTable, AgreesWithAScanOnLargeTables) {
  for (const std::size_t keys : {1u, 2u, 3u, 7u, 64u, 100u, 513u}) {
    SCOPED_TRACE(keys);
    std::vector<TypeTable::Entry> entries;
    for (std::size_t i = 0; i < keys; ++i) {
      entries.emplace_back("x" + std::to_string(i), "type/first-" + std::to_string(i));
    }
    for (std::size_t i = 0; i < keys; i += 2) {
      entries.emplace_back("x" + std::to_string(i), "type/second-" + std::to_string(i));
    }
    const TypeTable table(std::move(entries));
    for (std::size_t i = 0; i < keys + 20; ++i) {
      for (const std::string& ext : {"x" + std::to_string(i), "X" + std::to_string(i)}) {
        SCOPED_TRACE(ext);
        const auto found = table.find(ext);
        EXPECT_EQ(found, first_match(table, ext));
        if (i < keys) {
          EXPECT_EQ(found, "type/first-" + std::to_string(i));
        }
      }
    }
  }
}

// The index travels with the entries: a copy and a moved-to table answer as the original,
// and equality looks at the entries alone.
TEST(TypeTable, CopiesAndMovesKeepTheirIndex) {
  const TypeTable original = {{"css", "text/css"}, {"js", "text/javascript"}};
  TypeTable copy = original;
  TypeTable moved = TypeTable(original);
  TypeTable assigned;
  assigned = moved;
  for (const TypeTable* t : {&copy, &moved, &assigned}) {
    EXPECT_EQ(*t, original);
    EXPECT_EQ(t->find("JS"), "text/javascript");
    EXPECT_EQ(t->find("css"), "text/css");
    EXPECT_EQ(t->find("png"), std::nullopt);
  }
  EXPECT_NE(original, (TypeTable{{"css", "text/css"}}));
}

}  // namespace
}  // namespace kiv::ir
