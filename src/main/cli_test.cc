/*
 * Checks the parser through parse_cli_args, with a map in place of the process environment, so
 * nothing is printed and the process does not exit. Tables of cases cover accepted values and
 * error texts, and further tests pin the help layout and the option table.
 */
#include "main/cli.h"

#include <map>

#include <gtest/gtest.h>

namespace orvane::cli {
namespace {

using Env = std::map<std::string, std::string>;

// Puts a program name in front, since the parser skips the first argument; the cases list only
// what follows it. Names absent from the map read as unset variables.
std::variant<Cli, Exit> run(std::vector<std::string> args, Env env = {}) {
  args.insert(args.begin(), "orvaned");
  return parse_cli_args(args, [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Cli, NothingGivenLeavesEveryFieldAbsent) {
  auto r = run({});
  auto* cli = std::get_if<Cli>(&r);
  ASSERT_NE(cli, nullptr);
  EXPECT_FALSE(cli->port);
  EXPECT_FALSE(cli->bind);
  EXPECT_FALSE(cli->data_dir);
  EXPECT_FALSE(cli->embeddings_dir);
}

// The cases cover an argument beating its variable, both ends of the port range, the '=' form, and
// an empty variable leaving the field absent.
TEST(Cli, OptionsAndEnvironmentTable) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::optional<std::uint16_t> port;
    std::optional<std::string> bind;
    std::optional<std::string> data_dir;
  } cases[] = {
      {{"--port", "7002"}, {{"ORVANE_PORT", "7001"}}, 7002, {}, {}},
      {{}, {{"ORVANE_PORT", "7001"}}, 7001, {}, {}},
      {{"--port=0"}, {}, 0, {}, {}},
      {{"--port", "65535"}, {}, 65535, {}, {}},
      {{"--bind", "::1"}, {{"ORVANE_BIND", "0.0.0.0"}}, {}, "::1", {}},
      {{}, {{"ORVANE_BIND", "0.0.0.0"}, {"ORVANE_DATA_DIR", "/d"}}, {}, "0.0.0.0", "/d"},
      {{"--data-dir", "rel/dir"}, {{"ORVANE_DATA_DIR", "/d"}}, {}, {}, "rel/dir"},
      {{}, {{"ORVANE_PORT", ""}}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.env);
    auto* cli = std::get_if<Cli>(&r);
    // The message is evaluated only when the assertion fails, so std::get<Exit> does not throw on
    // a successful parse.
    ASSERT_NE(cli, nullptr) << std::get<Exit>(r).err;
    EXPECT_EQ(cli->port, c.port);
    EXPECT_EQ(cli->bind, c.bind);
    EXPECT_EQ(cli->data_dir ? std::optional<std::string>(cli->data_dir->string()) : std::nullopt, c.data_dir);
  }
  // Case has no field for the embeddings directory, so it is checked separately.
  auto r = run({"--embeddings-dir", "/cache"}, {});
  EXPECT_EQ(std::get<Cli>(r).embeddings_dir, std::filesystem::path("/cache"));
}

// "-1" is consumed as a value and fails as a number, while "--bind" followed by "--port" counts as
// having no value. The bad variable must give the same wording as a bad argument.
TEST(Cli, ParseErrorsExitWithTwoTable) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    const char* first_line;
  } cases[] = {
      {{"--port", "70000"}, {}, "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535"},
      {{}, {{"ORVANE_PORT", "word"}}, "error: invalid value 'word' for '--port <PORT>': invalid digit found in string"},
      {{"--port", "-1"}, {}, "error: invalid value '-1' for '--port <PORT>': invalid digit found in string"},
      {{"--port"}, {}, "error: a value is required for '--port <PORT>' but none was supplied"},
      {{"--bind", "--port", "1"}, {}, "error: a value is required for '--bind <BIND>' but none was supplied"},
      {{"--verbose"}, {}, "error: unexpected argument '--verbose' found"},
      {{"serve"}, {}, "error: unexpected argument 'serve' found"},
      {{"-p", "1"}, {}, "error: unexpected argument '-p' found"},
      {{"--port", "1", "--port", "2"}, {}, "error: the argument '--port <PORT>' cannot be used multiple times"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.env);
    auto* e = std::get_if<Exit>(&r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 2);
    EXPECT_TRUE(e->out.empty());
    // Only the first line is compared in full; the usage line after it depends on the kind of
    // error.
    EXPECT_EQ(e->err.substr(0, e->err.find('\n')), c.first_line);
    EXPECT_NE(e->err.find("For more information, try '--help'."), std::string::npos);
  }
  // An unknown argument is one of the errors that also show the usage line.
  auto unknown = std::get<Exit>(run({"--verbose"}));
  EXPECT_NE(unknown.err.find("Usage: orvane [OPTIONS]"), std::string::npos);
}

TEST(Cli, HelpListings) {
  auto brief = std::get<Exit>(run({"-h"}));
  EXPECT_EQ(brief.code, 0);
  EXPECT_TRUE(brief.err.empty());
  // rfind from position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(brief.out.rfind("Orvane settings server\n\nUsage: orvane [OPTIONS]\n", 0), 0u);
  EXPECT_NE(brief.out.find("--port <PORT>"), std::string::npos);
  EXPECT_NE(brief.out.find("Port to listen on [env: ORVANE_PORT]"), std::string::npos);
  // The brief text ends without a period, which together with the next check shows that the long
  // paragraphs were not used.
  EXPECT_NE(brief.out.find("regardless of this value\n"), std::string::npos);
  EXPECT_EQ(brief.out.find("Boot precedence"), std::string::npos);

  // A valid option before the help flag must not keep help from being shown.
  auto full = std::get<Exit>(run({"--port", "1", "--help"}));
  EXPECT_EQ(full.code, 0);
  // Pins the paragraph layout: an entirely empty line between paragraphs, then ten spaces before
  // the next one.
  EXPECT_NE(full.out.find("regardless of this value.\n\n          Boot precedence: this flag > env "
                          "`ORVANE_DATA_DIR` > `Settings.data_dir` (in settings.json) > builtin default "
                          "(`~/.tamsolk/orvane`).\n\n          Use this to run multiple isolated instances"),
            std::string::npos)
      << full.out;
  EXPECT_NE(full.out.find("Boot precedence: this flag > env `ORVANE_EMBEDDINGS_DIR`"), std::string::npos);
  EXPECT_NE(full.out.find("      --embeddings-dir <EMBEDDINGS_DIR>\n          Embedding-cache root."),
            std::string::npos);
}

TEST(Cli, CommandDescription) {
  const Command c = build_cli_command();
  EXPECT_STREQ(c.name, "orvane");
  EXPECT_STREQ(c.about, "Orvane settings server");
  // Stops the test here on a wrong count, since the loop below indexes four entries.
  ASSERT_EQ(c.options.size(), 4u);
  // Both arrays follow the table's order, so reordering the options fails this test.
  const char* ids[] = {"port", "bind", "data_dir", "embeddings_dir"};
  const char* envs[] = {"ORVANE_PORT", "ORVANE_BIND", "ORVANE_DATA_DIR", "ORVANE_EMBEDDINGS_DIR"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(c.options[i].id, ids[i]);
    EXPECT_STREQ(c.options[i].env, envs[i]);
  }
  // Counts the paragraphs, so a missing comma that joins two adjacent literals would be noticed.
  EXPECT_EQ(c.options[2].long_help.size(), 3u);
  EXPECT_EQ(c.options[3].long_help.size(), 2u);
}

}  // namespace
}  // namespace orvane::cli
