/*
 * Stores installed-plugin records as rows of one SQLite table and reads them back.
 * OpenInstalledPlugin opens or creates the database and table, then hands back an InstalledPlugin
 * that owns the connection. GetAll, Update and Remove each take the connection mutex, prepare one
 * statement and run it, while small helpers turn SQLite failures into util errors. Reads go
 * through ReadRow, which maps the table's nineteen columns onto PluginInfo fields by position, so
 * the schema, the insert column list and ReadRow must keep the same order. A process-wide store is
 * opened once through std::call_once and kept alive until exit.
 */
#include "extkeeper/pkg/server/installed.h"

#include <sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "pkg/util/file.h"
#include "pkg/util/path.h"

namespace vornik::extkeeper {
namespace {

// SQLite keeps this text in the database file, so it is fixed byte for byte.
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS plugin (\n"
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
    "\t);";

// SELECT * returns columns in table order, which ReadRow relies on; there is no ORDER BY, so rows
// come in SQLite's scan order.
constexpr char kSelectAll[] = "SELECT * FROM plugin";
// Update binds the nineteen placeholders in this column order, starting at index 1; an existing ID
// is deleted and a new row inserted rather than updated in place.
constexpr char kInsert[] =
    "INSERT OR REPLACE INTO plugin "
    "(id,name,version,os,arch,type,description,md5,url,timeout,config,crontab,run,preinstall,"
    "auto_update_crontab,log_dir,log_level,log_size,log_age) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// Matches on name, not on the id key, so several rows can go at once.
constexpr char kDelete[] = "DELETE FROM plugin WHERE name=?";

// Holds the connection's own mutex for one whole operation, so that
// sqlite3_errmsg() reports this operation's error and not another thread's.
class DbLock {
 public:
  // sqlite3_db_mutex yields a real mutex only for a connection in serialized mode, which
  // OpenInstalledPlugin requests; the same thread can keep calling the connection's API while
  // holding it.
  explicit DbLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  ~DbLock() { sqlite3_mutex_leave(mutex_); }
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

struct Finalize {
  // Deleter for Stmt, so a prepared statement is finalized on every return path.
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;

std::unexpected<util::Error> DbError(sqlite3* db) { return util::MakeError(sqlite3_errmsg(db)); }

util::Result<Stmt> Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  // Finalizing on failure frees whatever SQLite left in raw; finalizing a null pointer does
  // nothing.
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return DbError(db);
  }
  return Stmt(raw);
}

// Runs a statement that returns no rows.
util::Status StepDone(sqlite3* db, sqlite3_stmt* stmt) {
  // Any result but SQLITE_DONE counts as failure, including SQLITE_ROW and SQLITE_BUSY.
  if (sqlite3_step(stmt) != SQLITE_DONE) return DbError(db);
  return util::Ok();
}

util::Status BindText(sqlite3* db, sqlite3_stmt* stmt, int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, and the explicit length keeps any embedded zero
  // bytes.
  if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return DbError(db);
  }
  return util::Ok();
}

util::Status BindInt64(sqlite3* db, sqlite3_stmt* stmt, int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK) return DbError(db);
  return util::Ok();
}

std::unexpected<util::Error> ScanError(sqlite3_stmt* stmt, int column, const std::string& why) {
  const char* name = sqlite3_column_name(stmt, column);
  // Example: a NULL in column 9 gives 'sql: Scan error on column index 9, name "timeout":
  // converting NULL to int64 is unsupported'.
  return util::MakeError("sql: Scan error on column index " + std::to_string(column) + ", name \"" +
                         (name != nullptr ? name : "") + "\": " + why);
}

util::Status ReadText(sqlite3_stmt* stmt, int column, std::string& out) {
  // The type is read before any conversion call, because fetching a column as text can change the
  // type SQLite reports afterwards.
  int type = sqlite3_column_type(stmt, column);
  if (type == SQLITE_NULL)
    return ScanError(stmt, column, "converting NULL to string is unsupported");
  // Numbers read as their text, as SQLite renders them.
  const void* data = type == SQLITE_BLOB
                         ? sqlite3_column_blob(stmt, column)
                         : static_cast<const void*>(sqlite3_column_text(stmt, column));
  // Must follow the blob or text call, so the size is that of the form just fetched; for example,
  // the integer 7 read as "7" gives 1.
  int size = sqlite3_column_bytes(stmt, column);
  // A zero-length value can come back as a null pointer and then yields an empty string.
  out.assign(static_cast<const char*>(data) != nullptr ? static_cast<const char*>(data) : "",
             data != nullptr ? static_cast<std::size_t>(size) : 0);
  return util::Ok();
}

// Accepts integers as stored, integral floats in range and decimal text; anything else is a scan
// error and leaves out unchanged.
util::Status ReadInt64(sqlite3_stmt* stmt, int column, std::int64_t& out) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      out = sqlite3_column_int64(stmt, column);
      return util::Ok();
    case SQLITE_NULL:
      return ScanError(stmt, column, "converting NULL to int64 is unsupported");
    case SQLITE_FLOAT: {
      double v = sqlite3_column_double(stmt, column);
      // 2^63 itself is out of range; every smaller integral double fits.
      if (std::trunc(v) == v && v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
        out = static_cast<std::int64_t>(v);
        return util::Ok();
      }
      // Example: 3.0 gives 3, while 3.5 or 1e19 fails with a message such as "converting float 3.5
      // to int64 is unsupported".
      char buf[64];
      std::snprintf(buf, sizeof buf, "converting float %g to int64 is unsupported", v);
      return ScanError(stmt, column, buf);
    }
    default: {
      std::string text;
      VORNIK_TRY(ReadText(stmt, column, text));
      // Decimal digits with an optional sign.
      std::string_view digits = text;
      // from_chars takes only '-', so a leading '+' is dropped first; "+12" reads as 12.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // Rejected: empty text or a lone "+", "+-5", trailing or leading characters as in "12abc" or
      // " 5", and values past int64 such as "9223372036854775808", which from_chars reports as out
      // of range.
      if (digits.empty() || (text.front() == '+' && digits.front() == '-') || ec != std::errc() ||
          end != digits.data() + digits.size()) {
        return ScanError(stmt, column, "converting text \"" + text + "\" to int64: invalid syntax");
      }
      out = v;
      return util::Ok();
    }
  }
}

// The table's columns in order, with the field each one fills.
util::Status ReadRow(sqlite3_stmt* stmt, PluginInfo& p) {
  // Positions 0 to 8; the counter then runs on to timeout at 9, config at 10, the six texts at 11
  // to 16, and log_size and log_age at 17 and 18.
  std::string* const texts_before[] = {&p.ID,          &p.Name,        &p.Version,
                                       &p.OS,          &p.Arch,        &p.PluginType,
                                       &p.Description, &p.DownloadMD5, &p.DownloadUrl};
  int column = 0;
  for (std::string* field : texts_before) VORNIK_TRY(ReadText(stmt, column++, *field));
  VORNIK_TRY(ReadInt64(stmt, column++, p.Timeout));
  VORNIK_TRY(ReadText(stmt, column++, p.Config));
  std::string* const texts_after[] = {&p.Crontab,           &p.Run,    &p.Preinstall,
                                      &p.AutoUpdateCrontab, &p.LogDir, &p.LogLevel};
  for (std::string* field : texts_after) VORNIK_TRY(ReadText(stmt, column++, *field));
  VORNIK_TRY(ReadInt64(stmt, column++, p.LogSize));
  VORNIK_TRY(ReadInt64(stmt, column++, p.LogAge));
  return util::Ok();
}

}  // namespace

InstalledPlugin::InstalledPlugin(std::string file, sqlite3* db)
    : installedPluginFile_(std::move(file)), installedPluginDB_(db) {}

// sqlite3_close_v2 accepts a null handle and defers the close until unfinalized statements are
// gone.
InstalledPlugin::~InstalledPlugin() { sqlite3_close_v2(installedPluginDB_); }

util::Result<std::unique_ptr<InstalledPlugin>> OpenInstalledPlugin(const std::string& plugin_dir) {
  VORNIK_TRY(util::MakeDir(plugin_dir));
  const std::string db_path = util::JoinPath({plugin_dir, "installed.db"});
  sqlite3* raw = nullptr;
  // SQLite opens its own files with O_CLOEXEC.
  int rc = sqlite3_open_v2(
      db_path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  // The store is built before rc is checked so that its destructor closes the handle on every
  // path; SQLite can return a handle even when opening fails, and that handle still has to be
  // closed.
  std::unique_ptr<InstalledPlugin> store(
      new InstalledPlugin(util::JoinPath({plugin_dir, "installed.json"}), raw));
  if (rc != SQLITE_OK) {
    // Without a handle there is no per-connection message, so the generic text for the code is
    // used.
    return util::MakeError(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  char* err = nullptr;
  // Opening does not read the file, so a file that is not a database first fails here, with "file
  // is not a database".
  if (sqlite3_exec(raw, kCreateTable, nullptr, nullptr, &err) != SQLITE_OK) {
    // Prefers the message exec filled in, which SQLite allocated and sqlite3_free releases.
    std::string text = err != nullptr ? err : sqlite3_errmsg(raw);
    sqlite3_free(err);
    return util::MakeError(std::move(text));
  }
  return store;
}

GetAllResult InstalledPlugin::GetAll() const {
  sqlite3* db = installedPluginDB_;
  DbLock lock(db);
  GetAllResult result;
  // stmt is declared after lock, so it is finalized while the mutex is still held.
  auto stmt = Prepare(db, kSelectAll);
  if (!stmt) {
    result.status = std::unexpected(stmt.error());
    return result;
  }
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return result;
    // Rows already gathered are dropped, so a failed step, such as SQLITE_BUSY, yields only the
    // error.
    if (rc != SQLITE_ROW) {
      result.plugins.clear();
      result.status = DbError(db);
      return result;
    }
    PluginInfo info;
    // A conversion failure ends the loop but keeps the rows gathered before it.
    result.status = ReadRow(stmt->get(), info);
    if (!result.status) return result;
    info.Env = DecodeEnv(info.Config);
    result.plugins.push_back(std::move(info));
  }
}

util::Status InstalledPlugin::Update(PluginInfo& r) {
  // Done before taking the lock, so r keeps the new Config even when the write then fails.
  r.Config = EncodeEnv(r.Env);
  sqlite3* db = installedPluginDB_;
  DbLock lock(db);
  // Declared after lock, so the statement is finalized before the mutex is released.
  VORNIK_ASSIGN_OR_RETURN(Stmt stmt, Prepare(db, kInsert));
  sqlite3_stmt* s = stmt.get();
  // Indexes are 1-based and follow kInsert's list: nine texts at 1 to 9, timeout at 10, config
  // through log_level at 11 to 17, then log_size at 18 and log_age at 19.
  int i = 1;
  for (const std::string* text : {&r.ID, &r.Name, &r.Version, &r.OS, &r.Arch, &r.PluginType,
                                  &r.Description, &r.DownloadMD5, &r.DownloadUrl}) {
    VORNIK_TRY(BindText(db, s, i++, *text));
  }
  VORNIK_TRY(BindInt64(db, s, i++, r.Timeout));
  for (const std::string* text : {&r.Config, &r.Crontab, &r.Run, &r.Preinstall,
                                  &r.AutoUpdateCrontab, &r.LogDir, &r.LogLevel}) {
    VORNIK_TRY(BindText(db, s, i++, *text));
  }
  VORNIK_TRY(BindInt64(db, s, i++, r.LogSize));
  VORNIK_TRY(BindInt64(db, s, i++, r.LogAge));
  return StepDone(db, s);
}

util::Status InstalledPlugin::Remove(const std::string& name) {
  sqlite3* db = installedPluginDB_;
  DbLock lock(db);
  VORNIK_ASSIGN_OR_RETURN(Stmt stmt, Prepare(db, kDelete));
  VORNIK_TRY(BindText(db, stmt.get(), 1, name));
  return StepDone(db, stmt.get());
}

namespace {

std::once_flag g_open_once;
// Never destroyed: threads may still read the store while the process exits.
InstalledPlugin* g_store = nullptr;

// Runs at most once through g_open_once, and a failure ends the process, so a normal return from
// std::call_once means g_store is set.
void OpenProcessStore() {
  auto store = OpenInstalledPlugin(util::GetInstalledPluginDir());
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    std::fflush(stderr);
    // _exit skips atexit handlers and static destructors and does not flush stdio, which is why
    // the fflush comes first.
    _exit(2);
  }
  // Released from the unique_ptr, so no destructor closes the connection at exit.
  g_store = store->release();
}

}  // namespace

// Threads that call at the same moment block until the first call has finished opening.
void InitInstalledPlugin() { std::call_once(g_open_once, OpenProcessStore); }

InstalledPlugin& installedPlugin() {
  // After the first call this costs only the once flag's done check.
  InitInstalledPlugin();
  return *g_store;
}

}  // namespace vornik::extkeeper
