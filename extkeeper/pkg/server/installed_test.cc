/*
 * Tests the installed-plugin store against real SQLite files in a temporary directory. A fixture
 * opens a fresh store under dir_/plugin for each test. RawDb opens a second connection on the same
 * file, which the tests use to inspect the stored schema and text, plant rows the store would
 * never write, or hold a lock as another program would. Results are checked through GetAll, the
 * raw connection or both, and the death test drives the process-wide store through a faked
 * executable path.
 */
#include "extkeeper/pkg/server/installed.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <thread>

#include "pkg/util/path.h"
#include "pkg/util/testing/testing.h"

namespace vornik::extkeeper {
namespace {

using testing::TempDir;

// A second, independent connection, as another program would hold.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  // A failure is reported with the statement and SQLite's message but does not stop the test.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // First column of the first row as text ("<NULL>" when none).
  std::string Text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    std::string out = "<NULL>";
    // A step with no row, or a NULL value, leaves "<NULL>", so an absent value and an empty string
    // differ.
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class InstalledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = OpenInstalledPlugin(dir_.Join("plugin"));
    ASSERT_OK(store);
    store_ = std::move(*store);
  }
  std::string DbPath() const { return dir_.Join("plugin/installed.db"); }
  // IDs come in the order GetAll returns them, which several tests compare exactly.
  std::vector<std::string> Ids() {
    auto all = store_->GetAll();
    EXPECT_OK(all.status);
    std::vector<std::string> ids;
    for (const PluginInfo& p : all.plugins) ids.push_back(p.ID);
    return ids;
  }

  TempDir dir_;
  std::unique_ptr<InstalledPlugin> store_;
};

TEST_F(InstalledTest, OpenCreatesDirectoryAndExactSchema) {
  struct stat st {};
  ASSERT_EQ(stat(dir_.Join("plugin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(store_->installedPluginFile(), dir_.Join("plugin/installed.json"));
  RawDb raw(DbPath());
  // SQLite records the statement without IF NOT EXISTS and without the closing semicolon, so the
  // rest of kCreateTable must match character for character.
  EXPECT_EQ(raw.Text("SELECT sql FROM sqlite_master WHERE name='plugin'"),
            "CREATE TABLE plugin (\n"
            "\t\tid varchar(32) primary key,\n"
            "\t\tname varchar(256) DEFAULT '',\n"
            "\t\tversion varchar(128) DEFAULT '',\n"
            "\t\tos varchar(32) DEFAULT '',\n"
            "\t\tarch varchar(32) DEFAULT '',\n"
            "\t\ttype varchar(32) DEFAULT '',\n"
            "\t\tdescription varchar(2048) DEFAULT '',\n"
            "\t\tmd5 varchar(32) DEFAULT '',\n"
            "\t\turl varchar(256) DEFAULT '',\n"
            "\t\ttimeout int,\n"
            "\t\tconfig varchar(2048) DEFAULT '',\n"
            "\t\tcrontab varchar(32) DEFAULT '',\n"
            "\t\trun varchar(32) DEFAULT '',\n"
            "\t\tpreinstall varchar(32) DEFAULT 'false',\n"
            "\t\tauto_update_crontab varchar(32) DEFAULT '',\n"
            "\t\tlog_dir varchar(256) DEFAULT '',\n"
            "\t\tlog_level varchar(32) DEFAULT '',\n"
            "\t\tlog_size int,\n"
            "\t\tlog_age int\n"
            "\t)");
  // Opening adds no table besides plugin.
  EXPECT_EQ(raw.Text("SELECT count(*) FROM sqlite_master WHERE type='table'"), "1");
}

TEST_F(InstalledTest, ReopeningKeepsRows) {
  PluginInfo p{.ID = "1", .Name = "a"};
  ASSERT_OK(store_->Update(p));
  // Closing the store before reopening shows that the row lives in the file, not in the
  // connection.
  store_.reset();
  auto again = OpenInstalledPlugin(dir_.Join("plugin"));
  ASSERT_OK(again);
  auto all = (*again)->GetAll();
  ASSERT_OK(all.status);
  ASSERT_EQ(all.plugins.size(), 1u);
  EXPECT_EQ(all.plugins[0].Name, "a");
}

TEST_F(InstalledTest, OpenFailures) {
  dir_.WriteFile("file", "x");
  // A path below a regular file cannot be made a directory, so opening fails.
  EXPECT_FALSE(OpenInstalledPlugin(dir_.Join("file/plugin")).has_value());
  // 4096 bytes of 'x' lack SQLite's file header, so the open succeeds and the table creation
  // fails.
  dir_.WriteFile("bad/installed.db", std::string(4096, 'x'));
  auto bad = OpenInstalledPlugin(dir_.Join("bad"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "file is not a database");
}

TEST_F(InstalledTest, RoundTripOfEveryFieldAndEnvForms) {
  struct Case {
    std::optional<EnvTable> env;
    std::string config;
  };
  // Each form of Env paired with the config text it must produce: absent becomes JSON null, an
  // empty table becomes {}, and entries come out with sorted keys and with <, > and & escaped.
  const Case cases[] = {
      {std::nullopt, "null"},
      {EnvTable{}, "{}"},
      {EnvTable{{"Z", "1"}, {"A", "x<y>&z"}}, R"({"A":"x\u003cy\u003e\u0026z","Z":"1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Description is longer than its varchar(2048), which SQLite does not enforce, and the int64
    // extremes test the integer columns end to end.
    PluginInfo p{.ID = "id",
                 .Name = "n",
                 .Version = "1.0",
                 .OS = "linux",
                 .Arch = "amd64",
                 .PluginType = "t",
                 .Description = std::string(3000, 'd'),
                 .DownloadMD5 = "m",
                 .DownloadUrl = "u",
                 .Timeout = -5,
                 .Env = c.env,
                 .Crontab = "c",
                 .Run = "r",
                 .Preinstall = "true",
                 .AutoUpdateCrontab = "a",
                 .LogDir = "ld",
                 .LogLevel = "ll",
                 .LogSize = INT64_MAX,
                 .LogAge = INT64_MIN};
    ASSERT_OK(store_->Update(p));
    EXPECT_EQ(p.Config, c.config);
    // Read through a second connection, so the check sees what is in the file.
    EXPECT_EQ(RawDb(DbPath()).Text("SELECT config FROM plugin"), c.config);
    auto all = store_->GetAll();
    ASSERT_OK(all.status);
    ASSERT_EQ(all.plugins.size(), 1u);
    // Whole-struct equality also checks that the Config read back equals what Update set.
    EXPECT_EQ(all.plugins[0], p);
  }
}

TEST_F(InstalledTest, ReplaceMovesRowToTheEndAndEmptyIdsShareAKey) {
  for (const char* id : {"a", "b", "c"}) {
    PluginInfo p{.ID = id, .Name = id, .Timeout = 1, .Env = EnvTable{{"k", "v"}}};
    ASSERT_OK(store_->Update(p));
  }
  // It has no Env, so the stored config is "null" and the row read back has Env absent, unlike the
  // row it replaces.
  PluginInfo replacement{.ID = "a", .Name = "other"};
  ASSERT_OK(store_->Update(replacement));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"b", "c", "a"}));
  auto all = store_->GetAll();
  EXPECT_EQ(all.plugins.back(), replacement);  // whole row replaced, Env absent

  // Both have an empty ID, so e2 replaces e1, and the four rows are b, c, a and the empty-ID one.
  PluginInfo e1{.Name = "e1"}, e2{.Name = "e2"};
  ASSERT_OK(store_->Update(e1));
  ASSERT_OK(store_->Update(e2));
  all = store_->GetAll();
  ASSERT_EQ(all.plugins.size(), 4u);
  EXPECT_EQ(all.plugins.back().Name, "e2");
}

TEST_F(InstalledTest, RemoveDeletesEveryRowOfTheName) {
  // IDs 1 and 3 share the name x, so one Remove deletes both.
  for (auto [id, name] : {std::pair{"1", "x"}, {"2", "y"}, {"3", "x"}}) {
    PluginInfo p{.ID = id, .Name = name, .Version = id};
    ASSERT_OK(store_->Update(p));
  }
  ASSERT_OK(store_->Remove("x"));
  EXPECT_EQ(Ids(), std::vector<std::string>{"2"});
  // Removing a name with no rows succeeds and changes nothing.
  EXPECT_OK(store_->Remove("missing"));
  EXPECT_EQ(Ids(), std::vector<std::string>{"2"});
}

TEST_F(InstalledTest, RowsWrittenByAnotherTool) {
  RawDb raw(DbPath());
  // Row 4's NULL timeout comes after three readable rows; row 3 puts an integer into name and the
  // text '3' into timeout.
  raw.Exec(
      "INSERT INTO plugin (id,name,timeout,config,log_size,log_age) VALUES "
      "('1','a',1,'not json',0,0),('2','b',2,'',0,0),('3',7,'3',"
      "'{\"k\":\"v\"}',0,0),('4','d',NULL,'',0,0),('5','e',5,'',0,0)");
  // Defaults of the other columns fill in; a NULL timeout stops the reading.
  auto all = store_->GetAll();
  ASSERT_FALSE(all.status.has_value());
  EXPECT_EQ(all.status.error().message(),
            "sql: Scan error on column index 9, name \"timeout\": converting NULL to int64 is "
            "unsupported");
  // Rows 1 to 3 come back before the error, and row 5 is never read.
  ASSERT_EQ(all.plugins.size(), 3u);
  // Neither "not json" nor an empty config decodes, so Env is absent while Config keeps the stored
  // text.
  EXPECT_EQ(all.plugins[0].Env, std::nullopt);
  EXPECT_EQ(all.plugins[0].Config, "not json");
  EXPECT_EQ(all.plugins[1].Env, std::nullopt);
  // The integer 7 in name is read as its text, and preinstall took its column default.
  EXPECT_EQ(all.plugins[2].Name, "7");
  EXPECT_EQ(all.plugins[2].Timeout, 3);
  EXPECT_EQ(all.plugins[2].Env, (EnvTable{{"k", "v"}}));
  EXPECT_EQ(all.plugins[2].Preinstall, "false");

  raw.Exec("DELETE FROM plugin WHERE id='4'");
  // "soon" is no number, so reading row 2's log_age fails and only row 1 comes back.
  raw.Exec("UPDATE plugin SET log_age='soon' WHERE id='2'");
  all = store_->GetAll();
  ASSERT_FALSE(all.status.has_value());
  EXPECT_EQ(all.plugins.size(), 1u);
  EXPECT_NE(all.status.error().message().find("\"log_age\""), std::string::npos);

  // A NULL in a text column fails the same way, still after row 1.
  raw.Exec("UPDATE plugin SET log_age=0, description=NULL WHERE id='2'");
  all = store_->GetAll();
  ASSERT_FALSE(all.status.has_value());
  EXPECT_EQ(all.plugins.size(), 1u);
}

TEST_F(InstalledTest, AnotherProgramsWriteLockFailsAtOnce) {
  PluginInfo p{.ID = "1", .Name = "a"};
  ASSERT_OK(store_->Update(p));
  RawDb other(DbPath());
  // The other connection takes the lock; with no busy time-out each call fails at once instead of
  // waiting.
  other.Exec("BEGIN EXCLUSIVE");
  auto all = store_->GetAll();
  ASSERT_FALSE(all.status.has_value());
  EXPECT_EQ(all.status.error().message(), "database is locked");
  // No rows at all, since the failure comes before any row is read.
  EXPECT_TRUE(all.plugins.empty());
  auto update = store_->Update(p);
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().message(), "database is locked");
  EXPECT_FALSE(store_->Remove("a").has_value());
  // Once the lock is released, the earlier row is still there unchanged.
  other.Exec("COMMIT");
  EXPECT_EQ(Ids(), std::vector<std::string>{"1"});
}

TEST_F(InstalledTest, SharedByThreads) {
  std::vector<std::jthread> threads;
  // Four threads write ten IDs each (t*100+i, for example 0 to 9 and 100 to 109), all distinct, so
  // every write adds a row.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        PluginInfo p{.ID = std::to_string(t * 100 + i), .Name = "n", .Env = EnvTable{}};
        EXPECT_OK(store_->Update(p));
        EXPECT_OK(store_->GetAll().status);
      }
    });
  }
  // Destroying the jthreads joins them before the rows are counted.
  threads.clear();
  EXPECT_EQ(Ids().size(), 40u);
}

// Runs first (death test naming) and re-executes itself, so no thread of an
// earlier test is copied into the child.
TEST(ProcessStoreDeathTest, OpensBesideTheExecutableOrEndsTheProcess) {
  // The threadsafe style runs the child by re-executing the test binary instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // A regular file named blocked means the plugin directory beneath it cannot be created, so the
  // child exits with 2 and a message containing "not a directory".
  dir.WriteFile("blocked", "");
  EXPECT_EXIT(
      {
        util::SetCurrentFileForTesting(dir.Join("blocked/bin/agent"));
        InitInstalledPlugin();
      },
      ::testing::ExitedWithCode(2), "not a directory");

  // The failed call ran in the child process, so this is still the first call here; an executable
  // at opt/bin/agent gives the plugin directory opt/plugin.
  util::SetCurrentFileForTesting(dir.Join("opt/bin/agent"));
  InitInstalledPlugin();
  EXPECT_EQ(installedPlugin().installedPluginFile(), dir.Join("opt/plugin/installed.json"));
  EXPECT_OK(installedPlugin().GetAll().status);
  struct stat st {};
  EXPECT_EQ(stat(dir.Join("opt/plugin/installed.db").c_str(), &st), 0);
  // Clears the faked path for the tests that follow.
  util::SetCurrentFileForTesting(std::nullopt);
}

}  // namespace
}  // namespace vornik::extkeeper
