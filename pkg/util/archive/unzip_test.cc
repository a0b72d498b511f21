/*
 * Builds zip archives with python's zipfile, including deliberately damaged ones, and checks both
 * what Unzip leaves on disk and which error it returns. Each test lists ZipEntry values, and
 * MakeZips turns them into one python script that runs once per call. Unzip writes into
 * work_/parent/dest, so List checks on parent and on work_ itself catch any stray write. The small
 * lstat-based helpers inspect results without following symbolic links. PermissionBits sets the
 * umask because its expected modes depend on it.
 */
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pkg/util/archive/archive.h"
#include "pkg/util/file.h"
#include "pkg/util/process.h"
#include "pkg/util/testing/testing.h"

namespace vornik::util {
namespace {

using ::vornik::testing::ReadFileOrDie;

// The st_mode file-type bits for a regular file, a directory and a symbolic link. A ZipEntry's
// mode ORs one of them with permission bits, and MakeZips stores the result in the top 16 bits of
// external_attr.
constexpr uint32_t kFile = 0100000, kDir = 0040000, kLink = 0120000;
// Values for ZipInfo.create_system. For kDosHost entries the tests expect permissions and
// directory status to come from dosAttr rather than mode.
constexpr int kUnixHost = 3, kDosHost = 0;

// One archive entry as python's zipfile writes it.
struct ZipEntry {
  std::string name;
  std::string data;
  uint32_t mode = kFile | 0644;  // st_mode recorded by a Unix host
  // False stores the bytes uncompressed, so the damage tests flip a byte of the raw data rather
  // than of a deflate stream.
  bool deflate = true;
  int host = kUnixHost;
  uint32_t dosAttr = 0;  // low attribute byte
};

// Gives two lowercase hex digits per byte, high nibble first; for example "\n" (0x0a) gives "0a".
// Passing bytes through bytes.fromhex keeps every byte, quotes included, out of python string
// quoting.
std::string Hex(const std::string& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The fixed seed gives every run the same bytes. Each char keeps the low 8 bits of one generator
// output.
std::string RandomData(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

mode_t PermOf(const std::string& path) {
  struct stat st;
  // On lstat failure it returns 010000, which lies outside 07777. It never equals an expected
  // permission, so a missing file fails the comparison.
  if (::lstat(path.c_str(), &st) != 0) return 07777 + 1;
  return st.st_mode & 07777;
}

// Uses lstat, so a symbolic link never counts as a regular file here, or as a directory in
// IsDirectory, even when its target is one.
bool IsRegular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A python str literal of arbitrary bytes.
std::string Py(const std::string& s) { return "bytes.fromhex('" + Hex(s) + "').decode()"; }

// Gives an empty set when dir cannot be opened. The tests compare against that to show that
// nothing was created.
std::set<std::string> List(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

class UnzipTest : public ::testing::Test {
 protected:
  // Describes one archive for MakeZips; corrupt and grow are indexes into entries, with -1 meaning
  // none.
  struct Archive {
    std::vector<ZipEntry> entries;
    int corrupt = -1;  // entry whose stored data gets one byte inverted
    int grow = -1;     // entry whose recorded size claims one byte more than its data
  };

  // Writes the archives with python's zipfile (one interpreter for all of
  // them) and returns their paths.
  std::vector<std::string> MakeZips(const std::vector<Archive>& archives) {
    // For grow, make bumps file_size after writestr, so the central directory written on close
    // records one byte more. It then patches the matching size field at offset 22 of the local
    // header. For corrupt, it reopens the archive and reads the name and extra-field lengths at
    // offset 26. That locates the data past the 30-byte fixed header, and make inverts the byte
    // halfway through the compressed data.
    std::string script =
        "import struct, sys, zipfile\n"
        "def make(out, corrupt, grow, entries):\n"
        "  with zipfile.ZipFile(out, 'w') as z:\n"
        "    for i, (name, data, mode, host, dos, deflate) in enumerate(entries):\n"
        "      zi = zipfile.ZipInfo(name)\n"
        "      zi.create_system = host\n"
        "      zi.external_attr = (mode << 16) | dos\n"
        "      zi.compress_type = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED\n"
        "      z.writestr(zi, data)\n"
        "      if i == grow:\n"
        "        zi.file_size += 1\n"  // central directory
        "        grown = zi\n"
        "  if grow >= 0:\n"
        "    with open(out, 'r+b') as f:\n"
        "      f.seek(grown.header_offset + 22)\n"  // local header
        "      f.write(struct.pack('<I', grown.file_size))\n"
        "  if corrupt < 0:\n"
        "    return\n"
        "  with zipfile.ZipFile(out) as z:\n"
        "    zi = z.infolist()[corrupt]\n"
        "  with open(out, 'r+b') as f:\n"
        "    f.seek(zi.header_offset + 26)\n"
        "    n, e = struct.unpack('<HH', f.read(4))\n"
        "    pos = zi.header_offset + 30 + n + e + zi.compress_size // 2\n"
        "    f.seek(pos)\n"
        "    b = f.read(1)[0]\n"
        "    f.seek(pos)\n"
        "    f.write(bytes([b ^ 0xff]))\n";
    std::vector<std::string> zips;
    for (const Archive& a : archives) {
      // zips_ keeps counting across calls within a test, so each archive gets a fresh name in
      // scratch_.
      zips.push_back(scratch_.Join("archive" + std::to_string(zips_++) + ".zip"));
      script += "make(" + Py(zips.back()) + ", " + std::to_string(a.corrupt) + ", " +
                std::to_string(a.grow) + ", [\n";
      for (const ZipEntry& e : a.entries) {
        script += "  (" + Py(e.name) + ", bytes.fromhex('" + Hex(e.data) + "'), " +
                  std::to_string(e.mode) + ", " + std::to_string(e.host) + ", " +
                  std::to_string(e.dosAttr) + ", " + (e.deflate ? "True" : "False") + "),\n";
      }
      script += "])\n";
    }
    // The script name uses zips_ after the loop, so each call writes a different script.
    std::string py = scratch_.WriteFile("make" + std::to_string(zips_) + ".py", script);
    ProcessResult r = NewProcessCmd("python3", {py}, std::chrono::seconds(120)).Run();
    // A python failure puts its output in the test log; the paths are still returned.
    EXPECT_TRUE(r.status.has_value()) << r.output;
    return zips;
  }

  std::string MakeZip(std::vector<ZipEntry> entries, int corrupt = -1) {
    // Wraps a single archive, with grow left at -1.
    return MakeZips({{std::move(entries), corrupt}}).front();
  }

  // The target lies two levels under work_, and parent starts out missing, so Unzip has to create
  // both.
  std::string Dest() const { return work_.Join("parent/dest"); }
  std::string DestFile(const std::string& name) const { return Dest() + "/" + name; }

  testing::TempDir work_;     // holds the target directory and "outside" places
  testing::TempDir scratch_;  // archives and the scripts that make them
  int zips_ = 0;
};

TEST_F(UnzipTest, ExtractsEntriesInOrder) {
  // This gives 3 * 65536 + 123 = 196731 bytes, so the last chunk is partial. The stored and
  // deflated copies exercise both data paths.
  const std::string big = RandomData(3 * 64 * 1024 + 123);  // several read chunks
  std::string zip = MakeZip({
      {.name = "d/", .mode = kDir | 0755},
      {.name = "d/a.txt", .data = "alpha\n"},
      {.name = "e/f/g.txt", .data = "no directory entry\n"},  // parents made anyway
      {.name = "empty", .data = ""},
      {.name = "big.bin", .data = big, .deflate = false},
      {.name = "big.z", .data = big},
      {.name = "link", .data = "d/a.txt", .mode = kLink | 0777},
      {.name = "w", .host = kDosHost, .dosAttr = 0x10},  // directory by DOS attribute
      {.name = "u", .mode = kDir | 0755},                // directory by Unix mode
      {.name = "x/../y.txt", .data = "cleaned\n"},
  });
  ASSERT_OK(Unzip(zip, Dest()));

  EXPECT_TRUE(IsDirectory(DestFile("d")));
  EXPECT_EQ(ReadFileOrDie(DestFile("d/a.txt")), "alpha\n");
  EXPECT_EQ(ReadFileOrDie(DestFile("e/f/g.txt")), "no directory entry\n");
  EXPECT_TRUE(IsRegular(DestFile("empty")));
  EXPECT_EQ(ReadFileOrDie(DestFile("big.bin")), big);
  EXPECT_EQ(ReadFileOrDie(DestFile("big.z")), big);
  // The link entry is expected to arrive as a regular file holding its target text, not as a
  // symbolic link.
  EXPECT_TRUE(IsRegular(DestFile("link")));
  EXPECT_EQ(ReadFileOrDie(DestFile("link")), "d/a.txt");
  EXPECT_TRUE(IsDirectory(DestFile("w")));
  EXPECT_TRUE(IsDirectory(DestFile("u")));
  // "x/../y.txt" must land as y.txt with no x directory, which the exact listing below confirms.
  EXPECT_EQ(ReadFileOrDie(DestFile("y.txt")), "cleaned\n");
  EXPECT_EQ(List(Dest()), (std::set<std::string>{"d", "e", "empty", "big.bin", "big.z", "link", "w",
                                                 "u", "y.txt"}));
}

TEST_F(UnzipTest, PermissionBits) {
  // With umask 022, a Unix 0666 becomes 0666 & ~022 = 0644, a writable DOS entry also gives 0644,
  // and DOS read-only (attribute 0x01) gives 0444.
  mode_t oldMask = ::umask(022);
  struct Case {
    std::string name;
    ZipEntry entry;
    int existing;  // mode of a file already there, or -1
    mode_t want;
  };
  const std::vector<Case> cases = {
      {"unix bits", {.name = "x", .mode = kFile | 0750}, -1, 0750},
      {"umask applies", {.name = "o", .mode = kFile | 0666}, -1, 0644},
      {"no special bits", {.name = "s", .mode = kFile | 04755}, -1, 0755},
      {"dos read-only", {.name = "r", .host = kDosHost, .dosAttr = 0x01}, -1, 0444},
      {"dos writable", {.name = "w", .host = kDosHost}, -1, 0644},
      {"existing keeps its own", {.name = "k", .mode = kFile | 0755}, 0600, 0600},
  };
  std::vector<ZipEntry> entries;
  for (const Case& c : cases) {
    ZipEntry e = c.entry;
    e.data = "new " + c.name;
    entries.push_back(e);
    // The pre-existing file has longer content, which checks that extraction truncates it while
    // its mode stays 0600.
    if (c.existing >= 0) {
      ASSERT_OK(MakeDirAll(Dest(), 0755));
      work_.WriteFile("parent/dest/" + e.name, "old content that is longer", c.existing);
    }
  }
  // The umask must still be 022 while Unzip creates the files, so it is restored only afterwards.
  ASSERT_OK(Unzip(MakeZip(entries), Dest()));
  ::umask(oldMask);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PermOf(DestFile(c.entry.name)), c.want);
    // The content check shows that every file was rewritten, including the one that kept its mode.
    EXPECT_EQ(ReadFileOrDie(DestFile(c.entry.name)), "new " + c.name);
  }
}

TEST_F(UnzipTest, RefusesNamesOutsideTarget) {
  // "../destx" shares the prefix "dest" with the target, ".." names the target's parent itself,
  // and the absolute /etc path is checked for absence at the end.
  const std::vector<std::string> names = {
      "../x", "../../x", "a/../../x", "./../x", "../destx", "/x", "/etc/vornik-unzip-test", "..",
  };
  std::vector<Archive> archives;
  for (const std::string& bad : names) {
    // Each bad name sits between two good entries. "first" must be extracted and "after" must not,
    // which shows extraction stops at the bad entry.
    archives.push_back({{{.name = "first", .data = "1"},
                         {.name = bad, .data = "escaped"},
                         {.name = "after", .data = "2"}}});
  }
  std::vector<std::string> zips = MakeZips(archives);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& bad = names[i];
    SCOPED_TRACE(bad);
    // Removing parent gives each archive the same empty starting point.
    ASSERT_OK(RemoveDir(work_.Join("parent")));
    Status st = Unzip(zips[i], Dest());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "zip: illegal file path: " + bad);
    EXPECT_EQ(List(Dest()), std::set<std::string>{"first"});  // earlier entries stay
    EXPECT_EQ(List(work_.Join("parent")), std::set<std::string>{"dest"});
    EXPECT_EQ(List(work_.path()), std::set<std::string>{"parent"});
  }
  EXPECT_FALSE(Exists("/etc/vornik-unzip-test"));
}

TEST_F(UnzipTest, DoesNotWriteThroughExistingLinks) {
  std::string outsideFile = work_.WriteFile("outside/secret", "keep me");
  ASSERT_OK(MakeDirAll(Dest(), 0755));
  // cfg points at a file outside the target, lib at a directory outside it, and dangling at a
  // missing path. None of these targets may gain or change content.
  ASSERT_EQ(::symlink(outsideFile.c_str(), DestFile("cfg").c_str()), 0);
  ASSERT_EQ(::symlink(work_.Join("outside").c_str(), DestFile("lib").c_str()), 0);
  ASSERT_EQ(::symlink(work_.Join("outside/nothing").c_str(), DestFile("dangling").c_str()), 0);

  std::vector<std::string> zips = MakeZips({
      {{{.name = "cfg", .data = "new"},
        {.name = "dangling", .data = "mine"},
        {.name = "lib/sub/", .mode = kDir | 0755}}},
      {{{.name = "lib/x", .data = "escaped"}}},
  });

  // A link in place of a file is replaced; directory entries through a link are skipped.
  ASSERT_OK(Unzip(zips[0], Dest()));
  // cfg becomes a regular file with the new data while the file it pointed to keeps "keep me", so
  // the link was replaced rather than followed.
  EXPECT_TRUE(IsRegular(DestFile("cfg")));
  EXPECT_EQ(ReadFileOrDie(DestFile("cfg")), "new");
  EXPECT_TRUE(IsRegular(DestFile("dangling")));
  EXPECT_EQ(ReadFileOrDie(outsideFile), "keep me");
  // The "lib/sub/" directory entry created nothing inside outside.
  EXPECT_EQ(List(work_.Join("outside")), std::set<std::string>{"secret"});

  // A link in place of a parent directory stops the extraction.
  Status st = Unzip(zips[1], Dest());
  ASSERT_FALSE(st);
  // The error names both the entry and the link found on its path.
  EXPECT_EQ(st.error().message(), "zip: lib/x: symbolic link in path: " + DestFile("lib"));
  EXPECT_EQ(List(work_.Join("outside")), std::set<std::string>{"secret"});
}

TEST_F(UnzipTest, BrokenArchives) {
  std::string text;
  // Many varied lines, so the inverted middle byte falls well inside f's data.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * i) + "\n";
  // Each archive has the good entry ok before f. The first two invert a byte of f (stored, then
  // deflated), and the third records f as one byte longer than its data.
  std::vector<std::string> zips = MakeZips({
      {{{.name = "ok", .data = "fine"}, {.name = "f", .data = text, .deflate = false}}, 1},
      {{{.name = "ok", .data = "fine"}, {.name = "f", .data = text}}, 1},
      {{{.name = "ok", .data = "fine"}, {.name = "f", .data = text}}, -1, 1},
  });
  std::string notZip = scratch_.WriteFile("garbage.zip", "this is not a zip archive");
  std::string missing = scratch_.Join("missing.zip");
  struct Case {
    std::string name;
    std::string zip;
    std::vector<std::string> want;  // any of these error texts
  };
  // A flipped byte in deflated data can break the stream, end it early or decode to wrong bytes
  // caught by the checksum, so any of three messages is accepted.
  const std::vector<Case> cases = {
      {"missing", missing, {"open " + missing + ": no such file or directory"}},
      {"not a zip", notZip, {"zip: not a valid zip file: " + notZip}},
      {"directory", scratch_.path(), {"read " + scratch_.path() + ": is a directory"}},
      {"stored data damaged", zips[0], {"zip: checksum error: f"}},
      {"deflated data damaged",
       zips[1],
       {"zip: checksum error: f", "zip: corrupt compressed data: f",
        "zip: unexpected end of data: f"}},
      {"data shorter than recorded", zips[2], {"zip: unexpected end of data: f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases extract into the same target.
    Status st = Unzip(c.zip, Dest());
    ASSERT_FALSE(st);
    EXPECT_THAT(c.want, ::testing::Contains(st.error().message()));
  }
  EXPECT_EQ(ReadFileOrDie(DestFile("ok")), "fine");  // extracted before the damaged entry
}

}  // namespace
}  // namespace vornik::util
