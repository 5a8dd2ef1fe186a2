/*
 * Tests that a configuration can be read from disk once, carried as bytes, and read again from
 * those bytes with the same outcome. A RecordingFs given to load() notes the reads and globs it
 * answers, encode() and decode() take that record through bytes, and a ReplayingFs built from the
 * result answers a second load() in place of the disk. A replay uses up its entries, so a test
 * that reads twice builds two of them. The later tests cover a record that passes its size bound
 * and bytes that are cut short or altered.
 */
#include "kiv/facade_conf/recorded.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kiv/facade_conf/load.hpp"
#include "kiv/resolver/system.hpp"
#include "temp_dir.hpp"

namespace kiv::facade_conf {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// A valid configuration spread over a main file, a globbed directory and a nested include.
struct Spread {
  TempDir dir;
  std::string main;

  // inner.conf lies beside kiv.conf while the file that includes it lies in conf.d, so the include
  // has to be resolved against the main file's directory. empty.d is never created: a glob that
  // matches nothing must not be an error.
  Spread() {
    dir.write("conf.d/10-a.conf", "server { listen 127.0.0.1:8081; return 200 \"a\"; }\n");
    dir.write("conf.d/20-b.conf", "server { listen 127.0.0.1:8082; include inner.conf; }\n");
    dir.write("conf.d/notes.txt", "not included\n");
    dir.write("inner.conf", "location /x { return 204; }\n");
    main = dir.write("kiv.conf",
                     "worker_processes 2;\nevents {}\nhttp {\n  include conf.d/*.conf;\n"
                     "  include empty.d/*.conf;\n}\n");
  }
};

// What the loader makes of `main` through `fs`: the tree's files and directives, or the error
// text.
template <class Fs>
std::string read_text(const std::string& main, Fs& fs) {
  // `fs` is not const because a replay changes as it is read.
  auto tree = read_config(main, fs);
  if (!tree) return "error: " + tree.error().message();
  std::string out;
  for (const Source& source : tree->sources) out += source.path + "\n" + source.text + "\n";
  out += std::to_string(tree->directives.size()) + " directives";
  return out;
}

// The record of `main`'s reading, through its bytes.
FileRecord recorded(const std::string& main) {
  // The outcome of load() is ignored, since a failed load leaves a record too and the error tests
  // need exactly that. The lookup table is empty, so the configurations used here must not depend
  // on resolving host names.
  RecordingFs recording;
  resolver::TableLookup lookup;
  (void)load(main, recording, lookup);
  EXPECT_EQ(encode(recording.record()).size(), recording.encoded_size());
  auto decoded = decode(encode(recording.record()));
  EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
  // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
  // this return keeps a failed decode from being dereferenced.
  if (!decoded) return {};
  EXPECT_EQ(*decoded, recording.record());
  return std::move(*decoded);
}

TEST(Replay, GivesTheTreeAndModelOfTheRealReading) {
  Spread conf;
  RealFs real;
  ReplayingFs replaying(recorded(conf.main));
  const std::string direct = read_text(conf.main, real);
  ASSERT_THAT(direct, HasSubstr("inner.conf"));
  EXPECT_EQ(read_text(conf.main, replaying), direct);

  // The whole load, lowering included, over a second replay of the same record.
  ReplayingFs again(recorded(conf.main));
  resolver::TableLookup lookup;
  auto model = load(conf.main, again, lookup);
  ASSERT_TRUE(model.has_value()) << model.error().message();
  EXPECT_EQ((*model)->servers.size(), 2u);
  EXPECT_EQ((*model)->listeners.size(), 2u);
  EXPECT_EQ((*model)->globals.worker_processes, 2u);
}

// Each row is loaded from disk, recorded by another load and then loaded from the replay. The two
// error texts must be equal, paths included, so both loads use the same main file in the same
// directory.
TEST(Replay, EveryReadingErrorHasTheRealText) {
  struct Case {
    std::string what;
    std::string main_text;
    std::string extra_file;  // written as "extra.conf" when not empty
  };
  const Case cases[] = {
      {"a missing include", "events {}\ninclude missing.conf;\n", ""},
      {"an include that is a directory", "events {}\ninclude sub;\n", ""},
      {"an include that is not UTF-8", "events {}\ninclude extra.conf;\n", "a \xff;\n"},
      {"a syntax error in an include", "events {}\ninclude extra.conf;\n", "http { \n"},
      {"an error in lowering, placed in its file", "events {}\ninclude extra.conf;\n",
       "frobnicate on;\n"},
      {"a syntax error in the main file", "events {\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.mkdir("sub");
    if (!c.extra_file.empty()) dir.write("extra.conf", c.extra_file);
    const std::string main = dir.write("kiv.conf", c.main_text);

    resolver::TableLookup lookup;
    auto direct = load(main, lookup);
    ASSERT_FALSE(direct.has_value());
    ReplayingFs replaying(recorded(main));
    auto replayed = load(main, replaying, lookup);
    ASSERT_FALSE(replayed.has_value());
    EXPECT_EQ(replayed.error().message(), direct.error().message());
  }

  // A main file that cannot be read at all is recorded failing too.
  TempDir dir;
  const std::string missing = dir.path("absent.conf");
  resolver::TableLookup lookup;
  // The failed read is itself an entry, so the replay repeats the system's error text instead of
  // answering NOT_RECORDED.
  ReplayingFs replaying(recorded(missing));
  auto replayed = load(missing, replaying, lookup);
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error().message(),
            "cannot read " + missing + ": No such file or directory (os error 2)");
}

TEST(Replay, WhatTheRecordDoesNotHoldIsNotReadFromTheFileSystem) {
  Spread conf;
  FileRecord record = recorded(conf.main);
  // Written after the recording, so the record cannot hold it although it exists on disk.
  const std::string other = conf.dir.write("other.conf", "events {}\n");

  struct Case {
    std::string what;
    std::string main;
    std::string error;
  };
  const std::string not_read(ReplayingFs::NOT_RECORDED);
  const Case cases[] = {
      {"another main file", other, "cannot read " + other + ": " + not_read},
      // Read once by the recording; the second reading of the same record finds nothing left.
      {"the same main file a second time", conf.main, "cannot read " + conf.main + ": " + not_read},
  };
  ReplayingFs replaying(std::move(record));
  RealFs real;
  // Uses up the entries of the record; the second row depends on this reading having happened.
  ASSERT_THAT(read_text(conf.main, replaying), HasSubstr("directives"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The real reading succeeds, which shows that the replay's refusal does not come from a
    // missing or faulty file.
    EXPECT_THAT(read_text(c.main, real), Not(HasSubstr("error")));
    EXPECT_EQ(read_text(c.main, replaying), "error: " + c.error);
  }
}

TEST(Recording, ARecordPastItsBoundEndsTheReadingWithAnError) {
  Spread conf;
  RecordingFs recording(200);
  resolver::TableLookup lookup;
  auto model = load(conf.main, recording, lookup);
  ASSERT_FALSE(model.has_value());
  const std::string bound =
      "the configuration's files take more than 200 bytes, more than one reading may hand over";
  EXPECT_THAT(model.error().message(), HasSubstr(bound));
  // The failing entry is the last; the record hands over the same failure.
  const RecordEntry& last = recording.record().entries.back();
  EXPECT_FALSE(last.ok);
  EXPECT_EQ(last.text, bound);
  auto decoded = decode(encode(recording.record()));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ReplayingFs replaying(std::move(*decoded));
  // The replay was given no bound of its own; it fails at the same point because the last entry
  // hands over the recorded failure.
  auto replayed = load(conf.main, replaying, lookup);
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error().message(), model.error().message());
}

// `text` holds the content of a successful read or the error of a failed entry; `paths` holds the
// matches of a glob.
RecordEntry entry(RecordEntry::Kind kind, std::string path, bool ok, std::string text,
                  std::vector<std::string> paths = {}) {
  RecordEntry out;
  out.kind = kind;
  out.path = std::move(path);
  out.ok = ok;
  out.text = std::move(text);
  out.paths = std::move(paths);
  return out;
}

// A record with every kind of entry.
FileRecord sample() {
  using Kind = RecordEntry::Kind;
  // CorruptedRecords computes offsets from the first two entries, so a change to their order,
  // paths or text needs the same change there.
  FileRecord record;
  record.entries = {
      entry(Kind::Read, "/etc/kiv/kiv.conf", true, "a;"),
      entry(Kind::Glob, "/etc/kiv/conf.d/*.conf", true, "",
            {"/etc/kiv/conf.d/a.conf", "/etc/kiv/conf.d/b.conf"}),
      entry(Kind::Read, "/etc/kiv/conf.d/a.conf", false, "Permission denied (os error 13)"),
      entry(Kind::Glob, "/x/*", false, "listing failed"),
      entry(Kind::Read, "/empty", true, ""),
  };
  return record;
}

TEST(Decode, EveryTruncationIsAnErrorAndNoneCrashes) {
  const std::string bytes = encode(sample());
  auto whole = decode(bytes);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(*whole, sample());
  // The record announces five entries, so a cut that falls exactly between two of them must still
  // be an error, and so must the empty input at size 0.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE(size);
    auto cut = decode(std::string_view(bytes).substr(0, size));
    ASSERT_FALSE(cut.has_value());
    EXPECT_THAT(cut.error().message(), ::testing::StartsWith("configuration record is broken: "));
  }
}

TEST(Decode, CorruptedRecordsAreRefused) {
  const std::string good = encode(sample());
  // Offsets into `good`: the marker (8 bytes), the count (4), then the first entry's kind,
  // outcome and path length.
  constexpr std::size_t COUNT = 8;
  constexpr std::size_t KIND = 12;
  constexpr std::size_t OUTCOME = 13;
  constexpr std::size_t PATH_LENGTH = 14;
  // Where the first entry's text begins.
  const std::size_t first_text = PATH_LENGTH + 4 + std::string("/etc/kiv/kiv.conf").size() + 4;
  // The second entry begins after the first one's text "a;"; its path length follows its kind
  // and outcome, then the count of its paths.
  const std::size_t glob_count =
      first_text + 2 + 2 + 4 + std::string("/etc/kiv/conf.d/*.conf").size();

  // Overwrites as many bytes as it is given, so the record keeps its length and the other offsets
  // stay true. With a path of 17 bytes and lengths of 4, the first text is at 14 + 4 + 17 + 4 =
  // 39, and the count of glob paths at 39 + 2 + 2 + 4 + 22 = 69.
  const auto with = [&](std::size_t at, std::string_view bytes) {
    std::string out = good;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;
  };
  // Numbers are stored low byte first: ff ff ff 7f is 2147483647, and 04 00 00 00 is one entry
  // fewer than `good` holds. The explicit length of 4 keeps the zero bytes, at which a string made
  // from the bare literal would end. The byte c3 opens a two-byte UTF-8 character that "(" cannot
  // continue; the pair replaces "a;", so the stored text length still fits.
  const Case cases[] = {
      {"another marker", with(0, "KIVCREC2"), "it does not begin with its marker"},
      {"an entry count beyond the bytes", with(COUNT, std::string("\xff\xff\xff\x7f", 4)),
       "it announces 2147483647 entries in"},
      {"fewer entries than the bytes hold", with(COUNT, std::string("\x04\0\0\0", 4)),
       "bytes follow its last entry"},
      {"an unknown kind", with(KIND, std::string("\x03", 1)), "entry 0 has the unknown kind 3"},
      {"an unknown outcome", with(OUTCOME, std::string("\x02", 1)),
       "entry 0 has the unknown outcome 2"},
      {"a path length beyond the bytes", with(PATH_LENGTH, std::string("\xff\xff\xff\xff", 4)),
       "entry 0 is cut short"},
      {"a count of paths beyond the bytes", with(glob_count, std::string("\xff\xff\xff\x0f", 4)),
       "entry 1 announces 268435455 paths in"},
      {"a text that is not UTF-8", with(first_text, "\xc3("),
       "entry 0 holds text that is not UTF-8"},
      {"a byte after the last entry", good + std::string(1, '\0'), "1 bytes follow its last entry"},
      {"more than a record may take", std::string(MAX_RECORD_BYTES + 1, 'K'),
       "67108865 bytes, more than the 67108864 a record may take"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_THAT(decoded.error().message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace kiv::facade_conf
