// The install pipeline and the operations built on it, against an in-process
// catalogue server that also serves the archives.
#include "extkeeper/pkg/server/install.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "extkeeper/pkg/server/check.h"
#include "extkeeper/pkg/server/execcmd.h"
#include "extkeeper/pkg/server/installed.h"
#include "extkeeper/pkg/server/preinstall.h"
#include "extkeeper/pkg/server/remove.h"
#include "extkeeper/pkg/server/update.h"
#include "pkg/util/cli/run_for_test.h"
#include "pkg/util/config/store.h"
#include "pkg/util/crypto.h"
#include "pkg/util/file.h"
#include "pkg/util/http/testing/test_server.h"
#include "pkg/util/json/json.h"
#include "pkg/util/path.h"
#include "pkg/util/testing/testing.h"

namespace vornik::extkeeper {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using util::http::testing::ServerReply;
using util::http::testing::ServerRequest;
using util::http::testing::TestServer;

// Answer matches by prefix, so any query string after this path is accepted.
constexpr char kListPath[] =
    "/plugin/v1/subscriptions/default/resourceGroups/default/zones/default/list";

struct ZipEntry {
  std::string name;
  std::string data;
  // Unix permission bits for the entry; names ending in "/" become directories.
  int mode = 0644;
};

// A zip archive made by Python's zipfile, independent of our reader.
std::string MakeZip(const std::vector<ZipEntry>& entries) {
  util::json::Json list = util::json::Json::array();
  for (const auto& e : entries)
    list.push_back({{"name", e.name}, {"data", e.data}, {"mode", e.mode}});
  const char* script = R"(
import io, json, sys, zipfile
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    for e in json.loads(sys.argv[1]):
        info = zipfile.ZipInfo(e["name"])
        info.external_attr = e["mode"] << 16
        z.writestr(info, e["data"])
sys.stdout.write(buf.getvalue().hex())
)";
  auto r = testing::RunProgram("/usr/bin/python3", {"-c", script, list.dump()});
  // EXPECT rather than ASSERT because the function returns a value; on failure the result is
  // empty.
  EXPECT_EQ(r.status, 0) << r.err;
  std::string bytes;
  // Decodes two hex digits per byte; a trailing odd character is ignored.
  for (std::size_t i = 0; i + 1 < r.out.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(r.out.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Serves the catalogue and the archives under /archives/<file>, and counts
// archive requests.
class FakeAssist {
 public:
  FakeAssist()
      : server_(TestServer::Options{}, [this](const ServerRequest& r) { return Answer(r); }) {
    // Points catalogue lookups at this server for the whole process.
    util::config::Default().Set("ASSIST_CLIENT_SERVER_ADDRESS", server_.Url(""));
  }

  // Adds the archive and returns a catalogue record pointing at it with its MD5.
  PluginInfo Offer(const std::string& name, const std::string& version,
                   const std::vector<ZipEntry>& entries) {
    // Archives are keyed by "<name>-<version>.zip", so offering the same name and version again
    // replaces the bytes.
    const std::string file = name + "-" + version + ".zip";
    const std::string zip = MakeZip(entries);
    std::lock_guard lock(mu_);
    archives_[file] = zip;
    PluginInfo p;
    p.ID = name + "-id";
    p.Name = name;
    p.Version = version;
    p.OS = "linux";
    p.Arch = "amd64";
    p.DownloadUrl = server_.Url("/archives/" + file);
    // The checksum of exactly the bytes served, so an unspoiled offer always verifies.
    p.DownloadMD5 = util::Md5Hex(zip);
    // The install.sh and update.sh of ScriptedArchive write this value to files, proving the
    // record's Env reached them.
    p.Env = EnvTable{{"PLUGIN_GREETING", "hello"}};
    return p;
  }
  void SetCatalogue(std::vector<PluginInfo> list) {
    std::lock_guard lock(mu_);
    catalogue_ = std::move(list);
  }
  void SetArchive(const std::string& url_file, std::string bytes) {
    std::lock_guard lock(mu_);
    archives_[url_file] = std::move(bytes);
  }
  // Counts every archive request, including ones answered with 404.
  int ArchiveRequests() const {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.target.starts_with("/archives/");
    return n;
  }

 private:
  ServerReply Answer(const ServerRequest& r) {
    std::lock_guard lock(mu_);
    if (r.target.starts_with(kListPath)) {
      std::string data;
      for (const auto& p : catalogue_) data += (data.empty() ? "" : ",") + EncodePluginInfo(p);
      // Wraps the records in an envelope with code 0, which the catalogue client expects.
      return {.body = R"({"code":0,"data":[)" + data + "]}"};
    }
    if (r.target.starts_with("/archives/")) {
      // substr(10) drops the 10-character "/archives/" prefix.
      auto it = archives_.find(r.target.substr(10));
      if (it != archives_.end()) return {.body = it->second};
    }
    // Unknown targets get status 404 with body "not found". The failure test expects the MD5 of
    // exactly this body, so the downloaded body ends up in the archive despite the status.
    return {.status = 404, .body = "not found"};
  }

  // Mutable so a const member could lock it; Answer runs on server threads.
  mutable std::mutex mu_;  // guards catalogue_ and archives_ (server threads read them)
  std::vector<PluginInfo> catalogue_;
  std::map<std::string, std::string> archives_;
  // Declared last so it is destroyed first, stopping the handler threads before mu_, catalogue_
  // and archives_ go away.
  TestServer server_;
};

class InstallTest : public ::testing::Test {
 protected:
  // One temporary directory and one store for the whole suite. The executable path is redirected
  // so that the plugin directory is <tmp>/plugin.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    util::SetCurrentFileForTesting(dir_->Join("bin/extkeeper"));
    InitInstalledPlugin();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Every test starts from an empty plugin directory and store.
  void SetUp() override {
    // Store records are removed first, then every directory entry except the store's own
    // "installed." files. Table-driven tests call this again between cases.
    auto all = installedPlugin().GetAll();
    ASSERT_OK(all.status);
    for (const auto& p : all.plugins) ASSERT_OK(installedPlugin().Remove(p.Name));
    for (const auto& e : fs::directory_iterator(PluginDir())) {
      if (!e.path().filename().string().starts_with("installed.")) fs::remove_all(e.path());
    }
  }

  static std::string PluginDir() { return util::GetInstalledPluginDir(); }
  static std::string VersionDir(const std::string& name, const std::string& version) {
    return util::GetOneInstalledPluginVersionDir(name, version);
  }
  // Names in the plugin directory besides the store itself.
  static std::vector<std::string> PluginDirEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(PluginDir())) {
      std::string n = e.path().filename();
      if (!n.starts_with("installed.")) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Version directory names under the plugin's directory, sorted as strings, not by version.
  static std::vector<std::string> Versions(const std::string& name) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(util::GetOneInstalledPluginDir(name))) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::string> StoredVersions(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& p : installedPlugin().GetAll().plugins) {
      if (p.Name == name) out.push_back(p.Version);
    }
    return out;
  }
  // run.sh appends "run" to a file named ran beside itself, so repeated runs can be counted.
  // update.sh must stay the last entry, because one test replaces back().
  static std::vector<ZipEntry> ScriptedArchive(const std::string& install_sh) {
    return {{"bin/", "", 0755},
            {"bin/tool", "payload", 0755},
            {"install.sh", "#!/bin/sh\n" + install_sh, 0755},
            {"run.sh", "#!/bin/sh\necho run >> \"$(dirname \"$0\")/ran\"\n", 0755},
            {"update.sh", "#!/bin/sh\necho \"$PLUGIN_GREETING\" > \"$(dirname \"$0\")/updated\"\n",
             0755}};
  }

  FakeAssist assist_;
  static testing::TempDir* dir_;
};
testing::TempDir* InstallTest::dir_ = nullptr;

TEST_F(InstallTest, FreshInstallUnpacksRunsInstallScriptAndRecords) {
  PluginInfo offer = assist_.Offer(
      "p", "1.0", ScriptedArchive("echo \"$PLUGIN_GREETING\" > \"$(dirname \"$0\")/marker\"\n"));
  assist_.SetCatalogue({offer});

  auto got = Install("amd64", "linux", "p");
  ASSERT_OK(got);
  EXPECT_EQ(got->Version, "1.0");
  EXPECT_EQ(testing::ReadFileOrDie(VersionDir("p", "1.0") + "/bin/tool"), "payload");
  // "hello" comes from the record's Env, so install.sh ran with it.
  EXPECT_EQ(testing::ReadFileOrDie(VersionDir("p", "1.0") + "/marker"), "hello\n");
  EXPECT_THAT(StoredVersions("p"), ElementsAre("1.0"));
  // Only the plugin's directory is left: the private archive is gone.
  EXPECT_THAT(PluginDirEntries(), ElementsAre("p"));
}

// An install killed mid-download leaves its archive; the next download of
// the same plugin (under the same lock) removes it, other plugins' stay.
TEST_F(InstallTest, ArchivesOfAKilledInstallAreRemovedByTheNext) {
  // Only ".p.Ab3xY9.zip" has the shape of a "p" archive. The others belong to plugin "q", belong
  // to plugin "p.x", or have too few random characters.
  for (const char* name : {".p.Ab3xY9.zip", ".q.Ab3xY9.zip", ".p.x.Ab3xY9.zip", ".p.Ab3x.zip"}) {
    dir_->WriteFile(std::string("plugin/") + name, "partial");
  }
  assist_.SetCatalogue({assist_.Offer("p", "1.0", ScriptedArchive("true\n"))});
  ASSERT_OK(Install("amd64", "linux", "p"));
  EXPECT_THAT(PluginDirEntries(), ElementsAre(".p.Ab3x.zip", ".p.x.Ab3xY9.zip", ".q.Ab3xY9.zip",
                                              "p"));
}

// Every way a download can fail, and what it leaves behind.
TEST_F(InstallTest, FailuresCleanUp) {
  struct Case {
    std::string name;
    // Turns a good offer into a failing one.
    std::function<void(FakeAssist&, PluginInfo&)> spoil;
    std::string error_part;
    bool version_dir_left;
  };
  const std::vector<Case> cases = {
      {"upper-case md5",
       [](FakeAssist&, PluginInfo& p) {
         std::string lower = p.DownloadMD5;
         for (char& c : p.DownloadMD5) c = static_cast<char>(std::toupper(c));
         ASSERT_NE(lower, p.DownloadMD5);
       },
       "mismatch, expect md5 ", true},
      {"error page instead of the archive",
       [](FakeAssist&, PluginInfo& p) { p.DownloadUrl += ".missing"; },
       "download md5 " + util::Md5Hex("not found") + " mismatch", true},
      {"not a zip although the md5 matches",
       [](FakeAssist& a, PluginInfo& p) {
         a.SetArchive("p-1.0.zip", "garbage");
         p.DownloadMD5 = util::Md5Hex("garbage");
       },
       "zip", true},
      {"entry escaping the version directory",
       [](FakeAssist& a, PluginInfo& p) {
         std::string zip = MakeZip({{"../escaped", "x"}});
         a.SetArchive("p-1.0.zip", zip);
         p.DownloadMD5 = util::Md5Hex(zip);
       },
       "illegal file path", true},
      {"nobody listening",
       [](FakeAssist&, PluginInfo& p) { p.DownloadUrl = "http://127.0.0.1:1/p.zip"; }, "", true},
      {"install script fails",
       [](FakeAssist& a, PluginInfo& p) {
         // Replaces the whole offer, so this case does not fail before install.sh runs.
         p = a.Offer("p", "1.0", ScriptedArchive("echo broken\nexit 3\n"));
       },
       "exit status 3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TEST_F calls SetUp once per test, so each case resets the directory and store itself.
    SetUp();
    PluginInfo offer = assist_.Offer("p", "1.0", ScriptedArchive("true\n"));
    c.spoil(assist_, offer);
    assist_.SetCatalogue({offer});

    auto got = Install("amd64", "linux", "p");
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), HasSubstr(c.error_part));
    EXPECT_THAT(StoredVersions("p"), IsEmpty());
    // Neither inside the plugin's directory nor above it did the escaping entry get written.
    EXPECT_FALSE(fs::exists(dir_->Join("plugin/p/escaped")));
    EXPECT_FALSE(fs::exists(dir_->Join("escaped")));
    // No archive is left beside the plugin's directory in any case.
    EXPECT_THAT(PluginDirEntries(), ElementsAre("p"));
    // Only a failing install script removes the version directory; every earlier failure leaves
    // it.
    EXPECT_EQ(fs::exists(VersionDir("p", "1.0")), c.version_dir_left);
  }
}

TEST_F(InstallTest, CatalogueRecordsThatCannotNameDirectoriesAreRefused) {
  struct Case {
    std::string name, version;
  };
  // Dot-dot, a path, an empty version, a slash and an embedded NUL: none can be one path element.
  for (const Case& c : std::vector<Case>{{"..", "1.0"},
                                         {"p", "../../bin"},
                                         {"p", ""},
                                         {"a/b", "1"},
                                         {"p", std::string("1\0x", 3)}}) {
    SCOPED_TRACE(c.name + " " + c.version);
    // The archive exists under a good name; only the record's fields are spoiled afterwards.
    PluginInfo offer = assist_.Offer("p", "1.0", ScriptedArchive("true\n"));
    offer.Name = c.name;
    offer.Version = c.version;
    assist_.SetCatalogue({offer});
    // The request asks for "p", but it is the catalogue record's name and version that are
    // validated.
    auto got = Install("amd64", "linux", "p");
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), HasSubstr("invalid path element"));
    EXPECT_THAT(PluginDirEntries(), IsEmpty());
  }
  // No case got as far as requesting its archive.
  EXPECT_EQ(assist_.ArchiveRequests(), 0);

  assist_.SetCatalogue({});
  auto got = Install("amd64", "linux", "p");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "online plugin p not found");
}

TEST_F(InstallTest, VersionDecisions) {
  struct Case {
    std::string installed, online;
    bool downloads;
    std::vector<std::string> dirs_after;
    std::string stored_after;
  };
  const std::vector<Case> cases = {
      {"1.2.0", "1.10.0", true, {"1.10.0", "1.2.0"}, "1.10.0"},
      {"2.0", "v2.0", false, {"2.0"}, "v2.0"},      // equal: record refreshed only
      {"2.0.0", "2.0", false, {"2.0.0"}, "2.0.0"},  // fewer parts: older
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed + " -> " + c.online);
    SetUp();
    assist_.SetCatalogue({assist_.Offer("p", c.installed, ScriptedArchive("true\n"))});
    ASSERT_OK(Install("amd64", "linux", "p"));
    // Counts the earlier install's requests so that only the second call's download is measured.
    const int before = assist_.ArchiveRequests();

    PluginInfo offer = assist_.Offer("p", c.online, ScriptedArchive("true\n"));
    offer.Description = "refreshed";
    assist_.SetCatalogue({offer});
    ASSERT_OK(Install("amd64", "linux", "p"));
    EXPECT_EQ(assist_.ArchiveRequests() - before, c.downloads ? 1 : 0);
    EXPECT_EQ(Versions("p"), c.dirs_after);
    EXPECT_THAT(StoredVersions("p"), ElementsAre(c.stored_after));
  }
}

TEST_F(InstallTest, MissingVersionDirectoryIsReinstalledEvenFromAnOlderCatalogue) {
  assist_.SetCatalogue({assist_.Offer("p", "2.0", ScriptedArchive("true\n"))});
  ASSERT_OK(Install("amd64", "linux", "p"));
  fs::remove_all(VersionDir("p", "2.0"));
  assist_.SetCatalogue({assist_.Offer("p", "1.0", ScriptedArchive("true\n"))});
  ASSERT_OK(Install("amd64", "linux", "p"));
  EXPECT_THAT(Versions("p"), ElementsAre("1.0"));
  EXPECT_THAT(StoredVersions("p"), ElementsAre("1.0"));
}

TEST_F(InstallTest, KeepsTheTwoNewestVersions) {
  // 1.9 is older than 1.10 numerically, so it is pruned first; "v1.12" is the newest.
  for (const std::string v : {"1.9", "1.10", "1.11", "v1.12"}) {
    assist_.SetCatalogue({assist_.Offer("p", v, ScriptedArchive("true\n"))});
    ASSERT_OK(Install("amd64", "linux", "p"));
  }
  EXPECT_THAT(Versions("p"), ElementsAre("1.11", "v1.12"));
}

TEST_F(InstallTest, UpdateRunsTheCatalogueVersionsUpdateScript) {
  assist_.SetCatalogue({assist_.Offer("p", "1.0", ScriptedArchive("true\n"))});
  ASSERT_OK(Update("amd64", "linux", "p"));
  EXPECT_EQ(testing::ReadFileOrDie(VersionDir("p", "1.0") + "/updated"), "hello\n");

  // A failing update script is returned; the version stays installed.
  std::vector<ZipEntry> failing = ScriptedArchive("true\n");
  // Replaces update.sh, the last entry of ScriptedArchive.
  failing.back().data = "#!/bin/sh\nexit 4\n";
  assist_.SetCatalogue({assist_.Offer("p", "1.1", failing)});
  auto st = Update("amd64", "linux", "p");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 4");
  // The failing update script is reported, but the new version is already stored.
  EXPECT_THAT(StoredVersions("p"), ElementsAre("1.1"));
}

TEST_F(InstallTest, RemoveRunsRemoveScriptAndDeletesDirectoryAndRecord) {
  std::vector<ZipEntry> files = ScriptedArchive("true\n");
  // Leaves a trace outside the plugin's directory, then fails: removal goes on.
  files.push_back(
      {"remove.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/../../removed\"\nexit 1\n", 0755});
  assist_.SetCatalogue({assist_.Offer("p", "1.0", files)});
  ASSERT_OK(Install("amd64", "linux", "p"));
  ASSERT_OK(Remove("p"));
  EXPECT_TRUE(fs::exists(dir_->Join("plugin/removed")));
  EXPECT_FALSE(fs::exists(util::GetOneInstalledPluginDir("p")));
  EXPECT_THAT(StoredVersions("p"), IsEmpty());

  // A directory deleted by hand: refused, the record stays.
  ASSERT_OK(Install("amd64", "linux", "p"));
  fs::remove_all(util::GetOneInstalledPluginDir("p"));
  auto st = Remove("p");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "plugin p not installed");
  EXPECT_THAT(StoredVersions("p"), ElementsAre("1.0"));
}

TEST_F(InstallTest, PreInstallInstallsOnlyMarkedMissingPlugins) {
  // "a" is marked and has no Crontab, so it is installed and its run script runs once.
  PluginInfo a = assist_.Offer("a", "1.0", ScriptedArchive("true\n"));
  a.Preinstall = "true";
  PluginInfo b = assist_.Offer("b", "1.0", ScriptedArchive("true\n"));
  // Differs from "true" only in case and is not treated as marked.
  b.Preinstall = "True";
  PluginInfo c = assist_.Offer("c", "1.0", ScriptedArchive("true\n"));
  c.Preinstall = "true";
  c.Crontab = "0 * * * * *";  // left to the agent: not run now
  assist_.SetCatalogue({a, b, c});

  // The third argument does not affect which plugins are installed.
  ASSERT_OK(PreInstall("amd64", "linux", "ignored"));
  EXPECT_THAT(StoredVersions("a"), ElementsAre("1.0"));
  EXPECT_THAT(StoredVersions("b"), IsEmpty());
  EXPECT_THAT(StoredVersions("c"), ElementsAre("1.0"));
  EXPECT_EQ(testing::ReadFileOrDie(VersionDir("a", "1.0") + "/ran"), "run\n");
  EXPECT_FALSE(fs::exists(VersionDir("c", "1.0") + "/ran"));
  EXPECT_TRUE(fs::exists(util::GetOnePluginLockFile("a")));

  // Installed plugins are never upgraded nor run again.
  assist_.SetCatalogue({assist_.Offer("a", "2.0", ScriptedArchive("true\n"))});
  ASSERT_OK(PreInstall("amd64", "linux", ""));
  EXPECT_THAT(StoredVersions("a"), ElementsAre("1.0"));
  EXPECT_EQ(testing::ReadFileOrDie(VersionDir("a", "1.0") + "/ran"), "run\n");
}

TEST_F(InstallTest, PreInstallFailsOnAMissingRunScriptAfterInstalling) {
  // The archive has no run.sh. The error comes after the install, so the record stays stored.
  PluginInfo d = assist_.Offer("d", "1.0", {{"install.sh", "#!/bin/sh\n", 0755}});
  d.Preinstall = "true";
  assist_.SetCatalogue({d});
  auto st = PreInstall("amd64", "linux", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("run.sh"));
  EXPECT_THAT(StoredVersions("d"), ElementsAre("1.0"));
}

TEST_F(InstallTest, ExecRunsTheInstalledVersionOrInstallsFirst) {
  assist_.SetCatalogue({assist_.Offer("p", "1.0", ScriptedArchive("true\n"))});
  util::ProcessResult run = Exec("amd64", "linux", "p");
  ASSERT_OK(run.status);
  EXPECT_EQ(testing::ReadFileOrDie(VersionDir("p", "1.0") + "/ran"), "run\n");

  // A newer catalogue version does not update an installed plugin.
  assist_.SetCatalogue({assist_.Offer("p", "2.0", ScriptedArchive("true\n"))});
  // The second run appends to the same ran file, proving 1.0 ran again.
  ASSERT_OK(Exec("amd64", "linux", "p").status);
  EXPECT_EQ(testing::ReadFileOrDie(VersionDir("p", "1.0") + "/ran"), "run\nrun\n");
  EXPECT_FALSE(fs::exists(VersionDir("p", "2.0")));

  assist_.SetCatalogue({});
  // "q" is neither stored nor in the catalogue, so Install's error is returned through Exec.
  run = Exec("amd64", "linux", "q");
  ASSERT_FALSE(run.status.has_value());
  EXPECT_EQ(run.status.error().message(), "online plugin q not found");
}

TEST_F(InstallTest, CheckReportsInStoreOrder) {
  std::vector<ZipEntry> two_lines = ScriptedArchive("true\n");
  two_lines.push_back({"check.sh", "#!/bin/sh\necho one\necho two\nexit 1\n", 0755});
  std::vector<ZipEntry> ok = ScriptedArchive("true\n");
  ok.push_back({"check.sh", "#!/bin/sh\necho fine\n", 0755});
  assist_.SetCatalogue({assist_.Offer("b", "1.0", two_lines)});
  ASSERT_OK(Install("amd64", "linux", "b"));
  assist_.SetCatalogue({assist_.Offer("a", "1.0", ok)});
  ASSERT_OK(Install("amd64", "linux", "a"));
  assist_.SetCatalogue({assist_.Offer("c", "1.0", ok)});
  ASSERT_OK(Install("amd64", "linux", "c"));
  // Leaves c's store record without its version directory, so its row shows Installed false and
  // nothing else.
  fs::remove_all(VersionDir("c", "1.0"));

  // Rows follow store order (b, a, c, the install order), not name order. Multi-line output is
  // split across rows, and a blank row separates plugins.
  auto rows = Check("");
  ASSERT_OK(rows);
  EXPECT_EQ(RenderCheckData(*rows, false),
            "Name  Installed  Check Result  Check Error    \n"
            "b     true       one           exit status 1  \n"
            "                 two                          \n"
            "                                              \n"
            "a     true       fine                         \n"
            "                                              \n"
            "c     false                                   \n");

  auto one = Check("a");
  ASSERT_OK(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].CheckResult, "fine\n");
  // An unknown name gives an empty list, not an error.
  auto none = Check("zzz");
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());
}

}  // namespace
}  // namespace vornik::extkeeper
