/*
 * Runs the tar reader against archives made by the system tar command, held in memory as strings
 * and served through io::StringReader. TarNamed and ReadAllBlobs cover the single-entry cases: one
 * builds an archive with a chosen member name, the other drains it into an Outcome. The remaining
 * tests drive Next, Read and Manifest by hand, because the order of those calls is what they
 * check.
 */
#include "pkg/distribution/tarball/reader.h"

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

namespace {

using testutil::ShQuote;

const std::string kHex1 = std::string(64, 'a');
const std::string kHex2 = std::string(64, 'b');

// A tar of one file whose member name is name (kept as written, "../" and
// leading "/" included).
std::string TarNamed(const testutil::TempDir& dir, const std::string& name, const std::string& content) {
  testutil::WriteFile(dir / "one/f", content);
  // The sed expression renames member f to name. Commas delimit it so that slashes need no
  // escaping, which means name itself must not contain a comma. Without -P tar would strip a
  // leading "/" or "../".
  return testutil::ShOut("cd " + ShQuote(dir / "one") + " && tar -P --transform " + ShQuote("s,^f$," + name + ",") +
                         " -cf - f");
}

struct Outcome {
  std::vector<std::string> blobs;  // digests in order
  std::string error;               // text of the failure that ended Next, empty at a clean end
};

Outcome ReadAllBlobs(const std::string& data) {
  io::StringReader src(data);
  tarball::Reader r(src);
  Outcome out;
  for (;;) {
    auto d = r.Next();
    if (!d) {
      // End of stream is the normal way out, so it leaves error empty; blobs collected before a
      // failure stay in the outcome.
      if (!errors::Is(d.error(), io::ErrEOF)) out.error = d.error().Message();
      return out;
    }
    out.blobs.push_back(d->String());
  }
}

TEST(Tarball, EntryNames) {
  struct Case {
    std::string name;
    std::string blob;   // digest text when the entry is a blob
    std::string error;  // failure text
  };
  // Rows with both texts empty are skipped without an error. "blobs/sha256/../../x" cleans to "x",
  // a single part, so no ".." is left to reject, while "../blobs/..." keeps its "..". "ab..cd" is
  // refused too, since the search matches two dots anywhere, not just as a whole path part.
  const Case cases[] = {
      {"blobs/sha256/" + kHex1, "sha256:" + kHex1, ""},
      {"manifests/sha256/" + kHex1, "sha256:" + kHex1, ""},
      {"./blobs/sha256/" + kHex1, "sha256:" + kHex1, ""},
      {"blobs//sha256/./" + kHex1, "sha256:" + kHex1, ""},
      {"blobs/md5/xyz", "md5:xyz", ""},  // the store's path rules judge the digest
      {"/blobs/sha256/" + kHex1, "", ""},
      {"blobs/sha256/" + kHex1 + "/extra", "", ""},
      {"blobs/sha256", "", ""},
      {"layers/sha256/" + kHex1, "", ""},
      {"blobs/sha256/../../x", "", ""},
      {"./manifest.json", "", ""},
      {"../blobs/sha256/" + kHex1, "", "invalid path detected: ../blobs/sha256/" + kHex1},
      {"blobs/sha256/ab..cd", "", "invalid path detected: blobs/sha256/ab..cd"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    Outcome o = ReadAllBlobs(TarNamed(dir, c.name, "data"));
    EXPECT_EQ(o.error, c.error) << c.name;
    std::vector<std::string> want;
    if (!c.blob.empty()) want.push_back(c.blob);
    EXPECT_EQ(o.blobs, want) << c.name;
  }
}

TEST(Tarball, BlobsInAnyOrderThenManifest) {
  testutil::TempDir dir;
  std::string root = dir / "m";
  testutil::WriteFile(root + "/blobs/sha256/" + kHex1, "layer bytes");
  testutil::WriteFile(root + "/manifests/sha256/" + kHex2, "manifest blob");
  testutil::WriteFile(root + "/manifest.json", "{\"schemaVersion\":2}\n");
  std::string want_hex = testutil::Sha256File(root + "/manifest.json");
  // Naming the members puts manifest.json between the two blobs, so the second Next must store it
  // and carry on. Giving "manifests" as a directory also adds directory entries, which the type
  // check passes over.
  std::string data = testutil::ShOut("cd " + ShQuote(root) + " && tar -cf - blobs/sha256/" + kHex1 +
                                     " manifest.json manifests");
  io::StringReader src(data);
  tarball::Reader r(src);

  // done_ is still false, so this fails before the reader looks for a manifest.
  auto early = r.Manifest();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "must read all blobs first before getting manifest");

  auto first = r.Next();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->String(), "sha256:" + kHex1);
  char part[5];
  // "layer bytes" has 11 bytes, so 6 are still unread when Next is called.
  ASSERT_EQ(*r.Read(part), 5u);  // stop early; Next skips the rest
  auto second = r.Next();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->String(), "sha256:" + kHex2);
  EXPECT_EQ(*io::ReadAll(r), "manifest blob");
  auto end = r.Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().SameAs(io::ErrEOF));

  auto m = r.Manifest();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->first, "{\"schemaVersion\":2}\n");
  EXPECT_EQ(m->second.algorithm, "sha256");
  EXPECT_EQ(m->second.hex, want_hex);
}

TEST(Tarball, SkipsNonRegularEntriesAndKeepsLastManifest) {
  testutil::TempDir dir;
  std::string root = dir / "m";
  testutil::WriteFile(root + "/a/manifest.json", "first");
  testutil::WriteFile(root + "/b/manifest.json", "second");
  testutil::WriteFile(root + "/blobs/sha256/" + kHex1, "x");
  // Both links have names that would parse as blobs, so only their entry type keeps them out. tar
  // records the hard link as a link because the file it shares is archived earlier in the same
  // run.
  ASSERT_EQ(testutil::Sh("cd " + ShQuote(root) + " && ln -s " + kHex1 + " blobs/sha256/" + kHex2 +
                         " && ln blobs/sha256/" + kHex1 + " blobs/sha256/" + std::string(64, 'c')),
            0);
  // Directory "blobs/", the file, a symbolic link, a hard link, then two manifests.
  std::string data = testutil::ShOut(
      "cd " + ShQuote(root) + " && tar --no-recursion --transform 's,^[ab]/,,' -cf - blobs blobs/sha256 blobs/sha256/" +
      kHex1 + " blobs/sha256/" + kHex2 + " blobs/sha256/" + std::string(64, 'c') + " a/manifest.json b/manifest.json");
  io::StringReader src(data);
  tarball::Reader r(src);
  Outcome o;
  for (;;) {
    auto d = r.Next();
    if (!d) {
      ASSERT_TRUE(errors::Is(d.error(), io::ErrEOF)) << d.error().Message();
      break;
    }
    o.blobs.push_back(d->String());
  }
  EXPECT_EQ(o.blobs, std::vector<std::string>{"sha256:" + kHex1});
  // The transform strips "a/" and "b/", giving two members named manifest.json; the later one
  // overwrites raw_manifest_.
  EXPECT_EQ(r.Manifest()->first, "second");
}

TEST(Tarball, ManifestFailures) {
  // One directory serves every block, as TarNamed rewrites one/f and returns the archive as a
  // string.
  testutil::TempDir dir;
  {
    io::StringReader src(TarNamed(dir, "blobs/sha256/" + kHex1, "x"));
    tarball::Reader r(src);
    ASSERT_TRUE(r.Next());
    // This second call reaches the end and sets done_; without it Manifest would report the unread
    // blobs instead.
    ASSERT_TRUE(errors::Is(r.Next().error(), io::ErrEOF));
    EXPECT_EQ(r.Manifest().error().Message(), "manifest not found");
  }
  {
    // 4 << 20 is 4194304, so one byte more is the smallest size refused.
    std::string big(static_cast<size_t>(tarball::kMaxManifestSize) + 1, ' ');
    Outcome o = ReadAllBlobs(TarNamed(dir, "manifest.json", big));
    EXPECT_EQ(o.error, "manifest.json is 4194305 bytes, more than the limit of 4194304");
  }
  {
    // A stream cut inside a blob fails with the unexpected end.
    std::string data = TarNamed(dir, "blobs/sha256/" + kHex1, std::string(4000, 'z'));
    // After the 512-byte header, 1488 of the 4000 content bytes remain. Next therefore succeeds,
    // and the cut shows up only while the blob is being read.
    io::StringReader src(data.substr(0, 2000));
    tarball::Reader r(src);
    ASSERT_TRUE(r.Next());
    auto all = io::ReadAll(r);
    ASSERT_FALSE(all);
    EXPECT_TRUE(errors::Is(all.error(), io::ErrUnexpectedEOF));
  }
}

}  // namespace
