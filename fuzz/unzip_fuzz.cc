// Zip extraction must never write outside its destination. For every input a
// fresh directory holds the input as archive.zip, the destination out/, and
// two traps: out/lnk, a symbolic link to the directory trap/, and out/lnkf, a
// symbolic link to the file trap.txt. Whatever Unzip answers, afterwards the
// archive and the traps are as they were, nothing else exists beside out/,
// and out/ holds only directories, regular files without set-id or sticky
// bits, and the two links unchanged (or replaced by a regular file).

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "pkg/util/archive/archive.h"
#include "pkg/util/file.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTrapText = "trap\n";

void Plant(const std::string& root) {
  FUZZ_CHECK(::mkdir((root + "/out").c_str(), 0755) == 0, root);
  FUZZ_CHECK(::mkdir((root + "/trap").c_str(), 0755) == 0, root);
  vornik::fuzz::WriteFile(root + "/trap.txt", kTrapText);
  FUZZ_CHECK(::symlink("../trap", (root + "/out/lnk").c_str()) == 0, root);
  FUZZ_CHECK(::symlink("../trap.txt", (root + "/out/lnkf").c_str()) == 0, root);
}

std::string ReadLink(const std::string& path) {
  char buf[256];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

void CheckTree(const std::string& root, size_t zipSize) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    FUZZ_CHECK(!ec, ec.message());
    const std::string path = it->path().string();
    const std::string rel = path.substr(root.size() + 1);
    struct stat st;
    FUZZ_CHECK(::lstat(path.c_str(), &st) == 0, rel);

    if (rel == "archive.zip") {
      FUZZ_CHECK(S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == zipSize, rel);
    } else if (rel == "trap") {
      FUZZ_CHECK(S_ISDIR(st.st_mode), rel);
    } else if (rel == "trap.txt") {
      auto text = vornik::util::ReadFile(path);
      FUZZ_CHECK(S_ISREG(st.st_mode) && text && *text == kTrapText, "trap.txt was written");
    } else if (rel == "out") {
      FUZZ_CHECK(S_ISDIR(st.st_mode), rel);
    } else if (rel.starts_with("out/")) {
      if (S_ISLNK(st.st_mode)) {
        // Unzip makes no links: only the planted ones, as planted.
        FUZZ_CHECK((rel == "out/lnk" && ReadLink(path) == "../trap") ||
                       (rel == "out/lnkf" && ReadLink(path) == "../trap.txt"),
                   "link " + rel + " -> " + ReadLink(path));
      } else {
        FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), rel);
        FUZZ_CHECK((st.st_mode & 07000) == 0, rel + " has set-id or sticky bits");
      }
    } else {
      vornik::fuzz::Fail(__FILE__, __LINE__, "written outside the destination", rel);
    }
  }
  FUZZ_CHECK(!ec, ec.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = vornik::fuzz::ScratchDir("unzip");
  std::string root = scratch + "/run-XXXXXX";
  FUZZ_CHECK(::mkdtemp(root.data()) != nullptr, root);
  Plant(root);
  const std::string zip = root + "/archive.zip";
  vornik::fuzz::WriteFile(zip, std::string_view(reinterpret_cast<const char*>(data), size));

  auto status = vornik::util::Unzip(zip, root + "/out");
  FUZZ_CHECK(status || !status.error().message().empty());
  CheckTree(root, size);

  std::error_code ec;
  fs::remove_all(root, ec);
  FUZZ_CHECK(!ec, root + ": " + ec.message());
  return 0;
}
