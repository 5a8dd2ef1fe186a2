#include "kiv/engine/autoindex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::engine::autoindex {
namespace {

std::string sp(std::size_t n) { return std::string(n, ' '); }

// The one row of a listing that holds only `entry`.
std::string only_row(const ListingEntry& entry) {
  const std::string page = render("/", {entry});
  const std::string_view head = "<a href=\"../\">../</a>\r\n";
  const std::size_t from = page.find(head) + head.size();
  return page.substr(from, page.find("</pre>") - from);
}

TEST(Autoindex, RendersAFixedDirectoryToTheByte) {
  const std::vector<ListingEntry> entries = {
      {"a", 12, 1700000000, false},  {"x<&y z.txt", 1234, 0, false}, {"C", 0, 784111777, false},
      {"\xC3\xA9.txt", 7, 0, false}, {"b", 4096, 1234567890, true},
  };
  const std::string expected =
      "<html>\r\n"
      "<head><title>Index of /files/</title></head>\r\n"
      "<body>\r\n"
      "<h1>Index of /files/</h1><hr><pre><a href=\"../\">../</a>\r\n"
      // Directories first, then byte order: upper case before lower case, UTF-8 last.
      "<a href=\"b/\">b/</a>" +
      sp(49) + "13-Feb-2009 23:31" + sp(19) + "-\r\n" + "<a href=\"C\">C</a>" + sp(50) +
      "06-Nov-1994 08:49" + sp(19) + "0\r\n" + "<a href=\"a\">a</a>" + sp(50) +
      "14-Nov-2023 22:13" + sp(18) + "12\r\n" +
      // Escaped in the label, percent-encoded in the link; padded by the unescaped width.
      "<a href=\"x%3C%26y%20z.txt\">x&lt;&amp;y z.txt</a>" + sp(41) + "01-Jan-1970 00:00" + sp(16) +
      "1234\r\n" +
      // Padded by characters, not bytes.
      "<a href=\"%C3%A9.txt\">\xC3\xA9.txt</a>" + sp(46) + "01-Jan-1970 00:00" + sp(19) +
      "7\r\n"
      "</pre><hr></body>\r\n"
      "</html>\r\n";
  EXPECT_EQ(render("/files/", entries), expected);

  EXPECT_EQ(render("/", {}),
            "<html>\r\n"
            "<head><title>Index of /</title></head>\r\n"
            "<body>\r\n"
            "<h1>Index of /</h1><hr><pre><a href=\"../\">../</a>\r\n"
            "</pre><hr></body>\r\n"
            "</html>\r\n");
  // The URI is escaped in the title and the heading.
  const std::string page = render("/a&b/<c>/", {});
  EXPECT_NE(page.find("<title>Index of /a&amp;b/&lt;c&gt;/</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Index of /a&amp;b/&lt;c&gt;/</h1>"), std::string::npos);
}

TEST(Autoindex, SortsDirectoriesFirstThenByBytes) {
  const std::string page = render("/", {{"b", 0, 0, false},
                                        {"ab", 0, 0, false},
                                        {"a", 0, 0, false},
                                        {"z", 0, 0, true},
                                        {"B", 0, 0, true}});
  std::vector<std::string> order;
  for (std::size_t at = page.find("<a href=\"", 1); at != std::string::npos;
       at = page.find("<a href=\"", at + 1)) {
    order.push_back(page.substr(at + 9, page.find('"', at + 9) - at - 9));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"../", "B/", "z/", "a", "ab", "b"}));
}

TEST(Autoindex, CutsAndPadsTheNameColumnByCharacters) {
  const std::string date = "01-Jan-1970 00:00";
  const std::string e = "\xC3\xA9";  // one character, two bytes
  std::string e47, e51, e51_uri;
  for (int i = 0; i < 47; ++i) e47 += e;
  e51 = e47 + e + e + e + e;
  for (int i = 0; i < 51; ++i) e51_uri += "%C3%A9";

  struct Case {
    std::string name;
    bool is_dir;
    std::string row;
  };
  const Case cases[] = {
      // 50 characters are shown whole, 51 are cut to 47 and "..>"; one space follows either.
      {std::string(50, 'n'), false,
       "<a href=\"" + std::string(50, 'n') + "\">" + std::string(50, 'n') + "</a> " + date +
           sp(19) + "0\r\n"},
      {std::string(51, 'n'), false,
       "<a href=\"" + std::string(51, 'n') + "\">" + std::string(47, 'n') + "..&gt;</a> " + date +
           sp(19) + "0\r\n"},
      // A directory's "/" counts: 49 characters and "/" fit, 50 and "/" do not.
      {std::string(49, 'd'), true,
       "<a href=\"" + std::string(49, 'd') + "/\">" + std::string(49, 'd') + "/</a> " + date +
           sp(19) + "-\r\n"},
      {std::string(50, 'd'), true,
       "<a href=\"" + std::string(50, 'd') + "/\">" + std::string(47, 'd') + "..&gt;</a> " + date +
           sp(19) + "-\r\n"},
      // Multi-byte characters are cut whole; every byte of them is encoded in the link.
      {e51, false, "<a href=\"" + e51_uri + "\">" + e47 + "..&gt;</a> " + date + sp(19) + "0\r\n"},
      // Escapes do not widen the column, and a cut never splits one.
      {std::string(46, 'n') + "&&&&&", false,
       "<a href=\"" + std::string(46, 'n') + "%26%26%26%26%26\">" + std::string(46, 'n') +
           "&amp;..&gt;</a> " + date + sp(19) + "0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(only_row({c.name, 0, 0, c.is_dir}), c.row);
  }

  // A size of 20 digits fills its column and touches the date.
  EXPECT_EQ(only_row({"f", std::numeric_limits<std::uint64_t>::max(), 0, false}),
            "<a href=\"f\">f</a>" + sp(50) + date + "18446744073709551615\r\n");
}

TEST(Autoindex, EscapesHtmlAndUris) {
  EXPECT_EQ(escape_html("a\"b&c<d>e'f"), "a&quot;b&amp;c&lt;d&gt;e'f");
  EXPECT_EQ(escape_html("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(escape_uri("AZaz09-._~/"), "AZaz09-._~/");
  EXPECT_EQ(escape_uri(" \"#%&'+:;<>?@[]\x7F"), "%20%22%23%25%26%27%2B%3A%3B%3C%3E%3F%40%5B%5D%7F");
  EXPECT_EQ(escape_uri(std::string_view("\0\xFF", 2)), "%00%FF");
}

}  // namespace
}  // namespace kiv::engine::autoindex
