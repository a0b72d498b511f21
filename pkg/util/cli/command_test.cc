/*
 * Tests Execute, help output and bash completion against a small Tree fixture. Tree records
 * initialiser and action calls in events, so a test can see which ran and in what order. Exec
 * captures the exit status and both output streams for each run. Cases cover command-line errors,
 * parsing of each option type and positional arguments, Changed, initialiser ordering, failing
 * actions, help layout, commands without a run action, precedence of bound config::Store keys, and
 * the completion script run under bash.
 */
#include "pkg/util/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <optional>
#include <sstream>

#include "pkg/util/config/store.h"
#include "pkg/util/testing/testing.h"

namespace vornik::util::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// prog [--config] { run [--name --level --age --count --local], group { leaf } }
struct Tree {
  // Root has a long description, which its help prints; run has only a short one.
  Command root{"prog", "prog does things", "prog does things\n\nlong text"};
  std::string config;
  Command* run = nullptr;
  std::vector<std::string> events;  // initialisers and actions, in order
  std::vector<std::string> run_args;
  // Tests assign errors here before Exec to make the actions fail.
  Status pre_run_result = Ok();
  Status run_result = Ok();

  Tree() {
    // Persistent on root, so --config is accepted before or after any subcommand; the config field
    // mirrors its value.
    root.PersistentFlags().StringVar(&config, "config", "/etc/prog.yaml", "config file");
    run = &root.AddCommand(std::make_unique<Command>("run", "runs it"));
    run->Flags().String("name", "", "a name");
    run->Flags().Uint32("level", 4, "log level, 0=panic");
    run->Flags().Duration("age", 168h, "log age");
    run->Flags().Int64("count", 24, "count of hours");
    run->Flags().Bool("local", false, "local only");
    run->SetPreRun([this](Command&, const std::vector<std::string>&) {
      events.push_back("pre-run");
      return pre_run_result;
    });
    run->SetRun([this](Command&, const std::vector<std::string>& args) {
      events.push_back("run");
      run_args = args;
      return run_result;
    });
    // Records config as seen when the initialiser runs, which shows that parsing finished first.
    root.OnInitialize([this] { events.push_back("init config=" + config); });
    auto& group = root.AddCommand(std::make_unique<Command>("group", "a group"));
    group.AddCommand(std::make_unique<Command>("leaf", "a leaf"))
        .SetRun([this](Command&, const std::vector<std::string>&) {
          events.push_back("leaf");
          return Ok();
        });
  }

  struct Output {
    int status;
    std::string out, err;
  };
  Output Exec(const std::vector<std::string>& args) {
    // Fresh streams for each call keep earlier output out of the result.
    std::ostringstream out, err;
    int status = Execute(root, args, out, err);
    return {status, out.str(), err.str()};
  }
};

TEST(ExecuteTest, CommandLineErrorsGoToStderrWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // 4294967296 is one past the largest uint32; an empty value and a trailing letter are syntax
  // errors. The --age cases match only up to the colon, leaving the duration parser's reason open.
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"run", "--bogus=1"}, "unknown flag: --bogus"},
      {{"run", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"bogus"}, "unknown command \"bogus\" for \"prog\""},
      {{"group", "bogus"}, "unknown command \"bogus\" for \"prog group\""},
      {{"run", "--level", "abc"}, "invalid argument \"abc\" for \"--level\" flag: invalid syntax"},
      {{"run", "--level=4294967296"},
       "invalid argument \"4294967296\" for \"--level\" flag: value out of range"},
      {{"run", "--level="}, "invalid argument \"\" for \"--level\" flag: invalid syntax"},
      {{"run", "--count=1x"}, "invalid argument \"1x\" for \"--count\" flag: invalid syntax"},
      {{"run", "--local=yes"}, "invalid argument \"yes\" for \"--local\" flag: invalid syntax"},
      {{"run", "--age", "1fortnight"}, "invalid argument \"1fortnight\" for \"--age\" flag: "},
      {{"run", "--age", "90"}, "invalid argument \"90\" for \"--age\" flag: "},
      {{"run", "--level"}, "flag needs an argument: --level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    auto r = t.Exec(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: " + c.error));
    EXPECT_THAT(r.err, HasSubstr("\nUsage:\n"));
    // Nothing runs, not even an initialiser, when the command line is wrong.
    EXPECT_THAT(t.events, ::testing::IsEmpty());
  }
}

TEST(ExecuteTest, ParsesValuesOfEveryType) {
  struct Case {
    std::vector<std::string> args;
    std::string config, name;
    std::uint32_t level;
    std::chrono::nanoseconds age;
    std::int64_t count;
    bool local;
    std::vector<std::string> positional;
  };
  // These cases show options before or after the subcommand, the last occurrence winning, empty
  // string values, "+7" for int64, "1h30m" equal to 90min, a bare --local meaning true, and words
  // after "--" kept as positional arguments.
  const std::vector<Case> cases = {
      {{"run"}, "/etc/prog.yaml", "", 4, 168h, 24, false, {}},
      {{"run", "--name", "n", "--level=5", "--age", "1h30m", "--count", "-3", "--local"},
       "/etc/prog.yaml",
       "n",
       5,
       90min,
       -3,
       true,
       {}},
      {{"--config", "a.yaml", "run"}, "a.yaml", "", 4, 168h, 24, false, {}},
      {{"run", "--config=b.yaml"}, "b.yaml", "", 4, 168h, 24, false, {}},
      {{"--config", "a", "run", "--config", "b"}, "b", "", 4, 168h, 24, false, {}},
      {{"run", "--config", ""}, "", "", 4, 168h, 24, false, {}},
      {{"run", "--config="}, "", "", 4, 168h, 24, false, {}},
      {{"run", "--level", "1", "--level", "2"}, "/etc/prog.yaml", "", 2, 168h, 24, false, {}},
      {{"run", "--local=false", "--count=+7"}, "/etc/prog.yaml", "", 4, 168h, 7, false, {}},
      {{"run", "p", "--name", "q", "r"}, "/etc/prog.yaml", "q", 4, 168h, 24, false, {"p", "r"}},
      {{"run", "--", "--level", "x"}, "/etc/prog.yaml", "", 4, 168h, 24, false, {"--level", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    auto r = t.Exec(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(t.config, c.config);
    // Looking the option up through run checks inheritance from root's persistent set.
    EXPECT_EQ(t.run->LookupFlag("config")->GetString(), c.config);
    EXPECT_EQ(t.run->LookupFlag("name")->GetString(), c.name);
    EXPECT_EQ(t.run->LookupFlag("level")->GetUint32(), c.level);
    EXPECT_EQ(t.run->LookupFlag("age")->GetDuration(), c.age);
    EXPECT_EQ(t.run->LookupFlag("count")->GetInt64(), c.count);
    EXPECT_EQ(t.run->LookupFlag("local")->GetBool(), c.local);
    EXPECT_EQ(t.run_args, c.positional);
  }
}

TEST(ExecuteTest, ChangedOnlyForGivenOptions) {
  Tree t;
  ASSERT_EQ(t.Exec({"run", "--level", "4"}).status, 0);
  EXPECT_TRUE(t.run->Changed("level"));
  EXPECT_FALSE(t.run->Changed("name"));
  EXPECT_FALSE(t.run->Changed("config"));
  EXPECT_FALSE(t.run->Changed("no-such-flag"));
  // A later execution starts again from the defaults.
  ASSERT_EQ(t.Exec({"run"}).status, 0);
  EXPECT_FALSE(t.run->Changed("level"));
}

TEST(ExecuteTest, InitialisersRunAfterParsingAndBeforePreRun) {
  Tree t;
  auto r = t.Exec({"run", "--config", "x.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Initialisers see the parsed config and run before pre-run, which runs before run.
  EXPECT_THAT(t.events, ::testing::ElementsAre("init config=x.yaml", "pre-run", "run"));
}

TEST(ExecuteTest, FailingActionsReportTheirErrorAndUsage) {
  {
    Tree t;
    t.pre_run_result = MakeError("resource temporarily unavailable");
    auto r = t.Exec({"run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: resource temporarily unavailable\nUsage:\n"
                                             "  prog run [flags]\n"));
    // A failing pre-run stops execution before run.
    EXPECT_THAT(t.events, ::testing::ElementsAre("init config=/etc/prog.yaml", "pre-run"));
  }
  {
    Tree t;
    t.run_result = MakeError("boom");
    auto r = t.Exec({"run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: boom\nUsage:\n"));
    EXPECT_EQ(r.out, "");
  }
}

TEST(ExecuteTest, HelpListsOptionsWithDefaultsAndHelpTexts) {
  const std::vector<std::vector<std::string>> ways = {
      {"run", "-h"}, {"run", "--help"}, {"-h", "run"}, {"help", "run"}};
  Tree first;
  const std::string help = first.Exec({"run", "--help"}).out;
  EXPECT_THAT(help, ::testing::StartsWith("runs it\n\nUsage:\n  prog run [flags]\n\nFlags:\n"));
  // Column width comes from the widest left entry, "      --level uint32" at 20 characters. Zero
  // defaults for name and local are left out, and the global block is padded separately.
  for (const char* line : {
           "      --name string    a name\n",
           "      --level uint32   log level, 0=panic (default 4)\n",
           "      --age duration   log age (default 168h0m0s)\n",
           "      --count int      count of hours (default 24)\n",
           "      --local          local only\n",
           "  -h, --help           help for run\n",
           "Global Flags:\n      --config string   config file (default \"/etc/prog.yaml\")\n",
       }) {
    EXPECT_THAT(help, HasSubstr(line));
  }
  for (const auto& args : ways) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Tree t;
    auto r = t.Exec(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help);
    EXPECT_EQ(r.err, "");
    // Only the run action is excluded; other events may appear.
    EXPECT_THAT(t.events, Not(::testing::Contains("run")));
  }
}

TEST(ExecuteTest, CommandsWithoutRunPrintTheirHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  // Root has no run action, so an empty command line prints root help. Execute has added help and
  // completion to the listing. An unknown help topic still exits 0 and writes to out.
  const std::vector<Case> cases = {
      {{},
       "prog does things\n\nlong text\n\nUsage:\n  prog [command]\n\nAvailable Commands:\n"
       "  completion  Generate the autocompletion script for bash\n"
       "  group       a group\n"
       "  help        Help about any command\n"
       "  run         runs it\n"},
      {{"help"}, "prog does things\n\nlong text\n\nUsage:\n"},
      {{"group"}, "a group\n\nUsage:\n  prog group [command]\n"},
      {{"help", "nothing"}, "Unknown help topic [`nothing`]\nUsage:\n  prog [command]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    auto r = t.Exec(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, ::testing::StartsWith(c.starts));
    EXPECT_EQ(r.err, "");
  }
  Tree t;
  // The extra word "x" becomes a positional argument for leaf's run.
  auto r = t.Exec({"group", "leaf", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(t.events, ::testing::ElementsAre("init config=/etc/prog.yaml", "leaf"));
}

TEST(ExecuteTest, BoundOptionsFeedTheStoreOnlyWhenGiven) {
  // flag given > environment > file > default
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string file;
    std::string want;
  };
  // Per these cases, an empty environment value does not override the file. "--level=4", equal to
  // the default, still counts as given and beats the environment.
  const std::vector<Case> cases = {
      {{"run"}, std::nullopt, "", "4"},
      {{"run"}, std::nullopt, "level: 3\n", "3"},
      {{"run"}, "5", "level: 3\n", "5"},
      {{"run"}, "", "level: 3\n", "3"},
      {{"run", "--level", "6"}, "5", "level: 3\n", "6"},
      {{"run", "--level=4"}, "5", "level: 3\n", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " env=" + c.env.value_or("<unset>") +
                 " file=" + c.file);
    testing::TempDir dir;
    config::Store store([&](const std::string& name) -> std::optional<std::string> {
      // The environment lookup returns c.env for LEVEL only.
      return name == "LEVEL" ? c.env : std::nullopt;
    });
    Tree t;
    // Bind declares the default "4" on the store now; the flag value is passed on only if given.
    t.run->LookupFlag("level")->Bind(store, "LEVEL");
    // This initialiser reads the file and enables the environment after parsing and before
    // pre-run.
    t.root.OnInitialize([&] {
      if (!c.file.empty()) {
        store.SetConfigFile(dir.WriteFile("c.yaml", c.file));
        (void)store.ReadInConfig();
      }
      store.AutomaticEnv();
    });
    auto r = t.Exec(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(store.GetString("LEVEL"), c.want);
  }
}

TEST(BashCompletionTest, CompletesCommandsAndOptions) {
  Tree t;
  // The completion subcommand writes the script to out.
  auto r = t.Exec({"completion"});
  ASSERT_EQ(r.status, 0);
  testing::TempDir dir;
  const std::string script = dir.WriteFile("prog.bash", r.out);
  struct Case {
    std::string words;  // COMP_WORDS; the last one is completed
    std::string want;
  };
  const std::vector<Case> cases = {
      {"prog r", "run"},
      {"prog run --lo", "--local"},
      {"prog run --con", "--config"},
      {"prog group l", "leaf"},
      {"prog --config x group leaf --c", "--config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // COMP_WORDS and COMP_CWORD stand in for bash's completion variables with the last word being
    // completed; the printed line is COMPREPLY joined by spaces.
    const std::string cmd = "bash -c 'source " + script + "; COMP_WORDS=(" + c.words +
                            "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _prog; "
                            "echo \"${COMPREPLY[*]}\"'";
    FILE* p = popen(cmd.c_str(), "re");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) got += buf;
    // A non-zero status means bash or the script failed.
    ASSERT_EQ(pclose(p), 0);
    // Each case expects exactly one candidate.
    EXPECT_EQ(got, c.want + "\n");
  }
}

}  // namespace
}  // namespace vornik::util::cli
