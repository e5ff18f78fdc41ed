/*
 * Runs the tar reader over archives made by the system's tar command and over edited or shortened
 * copies of them. ReadArchive alternates Next and ReadAll until one fails and hands back that
 * error, so the same helper serves good and damaged input. Edits that should still parse are
 * followed by FixChecksum, since the reader rejects a header with a wrong sum before it looks at
 * the edited field.
 */
#include "pkg/distribution/internal/tar/tar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "tests/support/testutil.h"

namespace {

using testutil::ShQuote;

struct Entry {
  char type;
  std::string link;
  std::string content;
};

// Every entry of an archive, contents read whole.
std::map<std::string, Entry> ReadArchive(const std::string& data, errors::Error* end = nullptr) {
  io::StringReader src(data);
  tar::Reader tr(src);
  std::map<std::string, Entry> out;
  for (;;) {
    auto h = tr.Next();
    if (!h) {
      if (end) *end = h.error();
      break;
    }
    auto content = io::ReadAll(tr);
    // An entry whose content fails is not added to the map, so the counts in DamagedStreams cover
    // only entries read whole.
    if (!content) {
      if (end) *end = content.error();
      break;
    }
    EXPECT_EQ(static_cast<int64_t>(content->size()), h->size) << h->name;
    out[h->name] = Entry{h->typeflag, h->linkname, *content};
  }
  return out;
}

// A tree with the entry kinds that GNU tar writes.
std::string MakeTree(const testutil::TempDir& dir) {
  std::string root = dir / "src";
  testutil::WriteFile(root + "/small.txt", "hello\n");
  testutil::WriteFile(root + "/empty", "");
  testutil::WriteFile(root + "/d/block.bin", std::string(1000, 'b'));
  // At 124 bytes this name exceeds the 100-byte name field, which forces a GNU long name or a pax
  // path.
  testutil::WriteFile(root + "/" + std::string(120, 'n') + ".txt", "long name");
  // The path is 90 + 1 + 60 = 151 bytes, too long for the name field, but ustar can split it at
  // the slash into prefix and name.
  std::string deep = root + "/" + std::string(90, 'p') + "/" + std::string(60, 'q');
  testutil::WriteFile(deep, "deep");
  EXPECT_EQ(testutil::Sh("cd " + ShQuote(root) + " && ln -s small.txt sym && ln small.txt hard"), 0);
  return root;
}

std::string Tar(const std::string& root, const std::string& format) {
  // small.txt is listed before hard, so tar stores the content under small.txt and writes hard as
  // a link to it. Error output is dropped because ustar complains about the 124-byte name.
  return testutil::ShOut("cd " + ShQuote(root) + " && tar --format=" + format +
                         " --sort=name -cf - small.txt empty d sym hard " + std::string(120, 'n') + ".txt " +
                         std::string(90, 'p') + " 2>/dev/null");
}

TEST(Tar, ReadsEveryGNUTarFormat) {
  testutil::TempDir dir;
  std::string root = MakeTree(dir);
  for (std::string format : {"gnu", "pax", "ustar", "oldgnu"}) {
    SCOPED_TRACE(format);
    std::string data = Tar(root, format);
    // The end marker alone takes 1024 bytes, so this stops the test when tar wrote no entries.
    ASSERT_GT(data.size(), 1024u);
    errors::Error end;
    auto entries = ReadArchive(data, &end);
    EXPECT_TRUE(errors::Is(end, io::ErrEOF)) << end.Message();
    EXPECT_EQ(entries["small.txt"].type, tar::kTypeReg);
    EXPECT_EQ(entries["small.txt"].content, "hello\n");
    EXPECT_EQ(entries["empty"].content, "");
    EXPECT_EQ(entries["d/"].type, tar::kTypeDir);
    EXPECT_EQ(entries["d/block.bin"].content, std::string(1000, 'b'));
    EXPECT_EQ(entries["sym"].type, tar::kTypeSymlink);
    EXPECT_EQ(entries["sym"].link, "small.txt");
    EXPECT_EQ(entries["hard"].type, tar::kTypeLink);
    EXPECT_EQ(entries["hard"].content, "");
    EXPECT_EQ(entries[std::string(90, 'p') + "/" + std::string(60, 'q')].content, "deep");
    if (format != "ustar") {  // ustar cannot carry a 124-byte last element
      EXPECT_EQ(entries[std::string(120, 'n') + ".txt"].content, "long name");
    }
  }
}

// Rewrites a header's checksum after a test edited it.
void FixChecksum(std::string& data, size_t off) {
  unsigned sum = 0;
  // The checksum field itself is summed as blanks, matching the reader.
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(data[off + i]);
  // Writes six octal digits and a NUL; the blank after them fills the last of the eight bytes.
  std::snprintf(&data[off + 148], 8, "%06o", sum);
  data[off + 155] = ' ';
}

TEST(Tar, LegacyTypeAndBase256Size) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "src/d/f", "abc");
  // Without recursion, d yields just its 512-byte header and d/f appears once, which puts the
  // second header at offset 512.
  std::string data = testutil::ShOut("cd " + ShQuote(dir / "src") + " && tar --format=ustar --no-recursion -cf - d d/f");
  // First header: "d/" as a legacy regular entry, which a trailing slash makes a directory.
  data[156] = '\0';
  FixChecksum(data, 0);
  // Second header: its size in base-256.
  std::string size(12, '\0');
  // The high bit marks the field as base-256, and the last byte holds the value 3, the length of
  // "abc".
  size[0] = static_cast<char>(0x80);
  size[11] = 3;
  data.replace(512 + 124, 12, size);
  data[512 + 156] = '\0';
  FixChecksum(data, 512);
  errors::Error end;
  auto entries = ReadArchive(data, &end);
  EXPECT_TRUE(errors::Is(end, io::ErrEOF)) << end.Message();
  EXPECT_EQ(entries["d/"].type, tar::kTypeDir);
  EXPECT_EQ(entries["d/f"].type, tar::kTypeReg);
  EXPECT_EQ(entries["d/f"].content, "abc");
}

TEST(Tar, DamagedStreams) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "src/a", std::string(2000, 'a'));
  testutil::WriteFile(dir / "src/b", "b");
  std::string data = testutil::ShOut("cd " + ShQuote(dir / "src") + " && tar --format=gnu -cf - a b");
  // Layout: header a @0, content 0.5K..2.5K (4 blocks), header b @2560, content @3072, end @3584.
  struct Case {
    std::string name;
    std::string data;
    errors::Error want;
    size_t entries;
  };
  std::string bad_sum = data;
  // Flips one bit in the name field of b's header, which changes the sum by one while the stored
  // checksum stays.
  bad_sum[2560 + 10] ^= 1;
  std::string garbage_after_zero = data.substr(0, 3584) + std::string(512, '\0') + "x" + std::string(511, '\0');
  // The last value is the number of entries read whole before the end. The content of a ends at
  // 512 + 2000 = 2512, so the cut at 2550 leaves a intact and only the skip over its padding
  // fails.
  const Case cases[] = {
      {"cut inside content", data.substr(0, 1500), io::ErrUnexpectedEOF, 0},
      {"cut inside a header", data.substr(0, 2560 + 100), io::ErrUnexpectedEOF, 1},
      {"cut inside padding", data.substr(0, 2560 - 10), io::ErrUnexpectedEOF, 1},
      {"no end marker", data.substr(0, 3584), io::ErrEOF, 2},
      {"one zero block", data.substr(0, 3584 + 512), io::ErrEOF, 2},
      {"bad checksum", bad_sum, tar::ErrHeader, 1},
      {"zero block then data", garbage_after_zero, tar::ErrHeader, 2},
      {"empty stream", "", io::ErrEOF, 0},
  };
  for (const auto& c : cases) {
    errors::Error end;
    auto entries = ReadArchive(c.data, &end);
    EXPECT_TRUE(errors::Is(end, c.want)) << c.name << ": " << end.Message();
    EXPECT_EQ(entries.size(), c.entries) << c.name;
  }
}

TEST(Tar, NextSkipsUnreadContent) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "src/a", std::string(5000, 'a'));
  testutil::WriteFile(dir / "src/b", "second");
  io::StringReader src(testutil::ShOut("cd " + ShQuote(dir / "src") + " && tar -cf - a b"));
  tar::Reader tr(src);
  ASSERT_EQ(tr.Next()->name, "a");
  char buf[10];
  // Leaves 4990 content bytes and 120 bytes of padding (5000 % 512 is 392) for Next to skip.
  ASSERT_EQ(*tr.Read(buf), 10u);
  auto b = tr.Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "b");
  EXPECT_EQ(*io::ReadAll(tr), "second");
  EXPECT_TRUE(errors::Is(tr.Next().error(), io::ErrEOF));
  // The second call checks that the end is remembered and reported again.
  EXPECT_TRUE(errors::Is(tr.Next().error(), io::ErrEOF));
}

}  // namespace
