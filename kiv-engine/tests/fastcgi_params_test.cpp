#include "kiv/engine/fastcgi_params.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::engine::phases {
namespace {

using Pairs = FastCgiParams::Pairs;

// The pair stream of `pairs`, written here byte by byte from the record format's rules rather
// than by the class under test.
std::string wire(const Pairs& pairs) {
  const auto len = [](std::string& out, std::size_t n) {
    if (n < 128) {
      out.push_back(static_cast<char>(n));
      return;
    }
    out.push_back(static_cast<char>(0x80 | (n >> 24)));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    len(out, name.size());
    len(out, value.size());
    out += name;
    out += value;
  }
  return out;
}

// A text of `n` bytes that differ along it, so that a piece moved to the wrong place shows.
std::string text(std::size_t n, char first) {
  std::string t;
  for (std::size_t i = 0; i < n; ++i) t.push_back(static_cast<char>(first + i % 26));
  return t;
}

// The value's length is written in one byte and widened only when the value turns out to need
// four, moving the name and the value already written: every name and value length around the
// boundary, the value appended in two pieces the way a template renders it (so that it crosses
// the boundary midway), between parameters that must come out untouched.
TEST(FastCgiParams, LengthsAroundTheBoundaryBetweenTheTwoForms) {
  const std::size_t lengths[] = {0, 1, 126, 127, 128, 129, 255, 256, 300};
  for (const std::size_t name_len : lengths) {
    if (name_len == 0) continue;
    for (const std::size_t value_len : lengths) {
      SCOPED_TRACE(std::to_string(name_len) + " " + std::to_string(value_len));
      const std::string name = text(name_len, 'A');
      const std::string value = text(value_len, 'a');
      FastCgiParams params;
      params.push("BEFORE", "1");
      params.start(name);
      params.value_out().append(value, 0, value_len / 2);
      params.value_out().append(value, value_len / 2);
      EXPECT_EQ(params.name(), name);
      EXPECT_EQ(params.value(), value);
      params.finish();
      params.push("AFTER", value);
      const Pairs want = {{"BEFORE", "1"}, {name, value}, {"AFTER", value}};
      EXPECT_EQ(params.stream(), wire(want));
      EXPECT_EQ(params.pairs(), want);
      EXPECT_EQ(params.size(), 3u);
    }
  }
}

// A parameter taken back (an `if_not_empty` one that rendered empty, an HTTP_* one that a
// configured parameter overrides) leaves no byte behind, whatever it had written, and the
// next one is written where it began.
TEST(FastCgiParams, ACancelledParameterLeavesNothingBehind) {
  FastCgiParams params;
  params.push("A", "1");
  params.start("EMPTY");
  params.cancel();
  params.start(text(200, 'N'));
  params.value_out() += text(300, 'v');
  params.cancel();
  params.push("B", text(130, 'b'));
  params.start("C");
  params.value_out() += "partial";
  params.cancel();
  const Pairs want = {{"A", "1"}, {"B", text(130, 'b')}};
  EXPECT_EQ(params.stream(), wire(want));
  EXPECT_EQ(params.pairs(), want);
  EXPECT_EQ(params.size(), 2u);
  EXPECT_FALSE(params.too_long());
}

// The storage is kept across requests for its capacity: emptying it keeps the buffer, and the
// list it is moved out of is left empty rather than counting pairs it no longer holds.
TEST(FastCgiParams, ClearedAndMovedListsStartEmpty) {
  FastCgiParams params = {{"SCRIPT_NAME", text(100, 'a')}, {"QUERY_STRING", ""}};
  const char* buffer = params.stream().data();
  params.clear();
  EXPECT_TRUE(params.empty());
  EXPECT_EQ(params.stream(), "");
  params.push("X", "1");
  EXPECT_EQ(params.stream().data(), buffer);
  EXPECT_EQ(params.pairs(), (Pairs{{"X", "1"}}));

  FastCgiParams moved = std::move(params);
  EXPECT_EQ(moved.stream().data(), buffer);
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_TRUE(params.empty());  // NOLINT(bugprone-use-after-move): the state a move leaves
  EXPECT_EQ(params.stream(), "");
  params = std::move(moved);
  EXPECT_EQ(params.stream().data(), buffer);
  EXPECT_EQ(params.pairs(), (Pairs{{"X", "1"}}));
}

// The reader stops at the last whole pair of a stream cut short, wherever the cut falls.
TEST(FastCgiParams, TheReaderStopsAtTheLastWholePair) {
  const Pairs pairs = {{"A", "1"}, {text(130, 'N'), text(140, 'v')}};
  const std::string stream = wire(pairs);
  const std::size_t first = 4;  // the first pair's bytes
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    FastCgiParams::Reader read(std::string_view(stream).substr(0, cut));
    std::size_t whole = 0;
    while (read.next()) ++whole;
    EXPECT_EQ(whole, cut == stream.size() ? 2u : cut >= first ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kiv::engine::phases
