/*
 * Pins the text that MCP clients see for the two retrieval tools and the rules for decoding their
 * arguments. Schemas are compared byte for byte and descriptions mostly by length, so a rewording
 * shows up here. The router tests go from a list of enabled names to the listed and looked-up
 * tools, both for the global router, whose tools take a workspace path, and for the repository
 * router, whose tools do not. The decoder tests feed parsed JSON to the four record decoders and
 * raw request text to the two body decoders, which must also notice repeated keys.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::mcp {
namespace {

// Closes each golden, after the title. A string_view cannot be joined to a std::string with plus
// before C++26, hence the explicit conversions below.
constexpr std::string_view kDraft = "\"$schema\":\"https://json-schema.org/draft/2020-12/schema\"";

// Compares whole serialized schemas, so member order counts as much as wording: type, properties,
// required, title, then the draft marker. Property order differs by record too: kCodebase opens
// with information_request, kFile with workspace_full_path.
TEST(ToolSchemas, GoldenBytesOfTheFourInputSchemas) {
  const std::string info =
      R"("information_request":{"type":"string","description":"Natural-language description of the code or information you are looking for."})";
  // Same key as the fragment above with another description, so the file records must use this
  // one.
  const std::string file_info =
      R"("information_request":{"type":"string","description":"Natural-language description of what you're looking for in this file."})";
  const std::string file_path =
      R"("file_path":{"type":"string","description":"Relative path to the file within the repository (e.g. \"src/main.rs\")."})";
  // Both records with top_k leave it out of their required list, and null is allowed as well.
  // Unlike the filter members it has no default member; the description alone tells the client
  // about the 5.
  const std::string top_k =
      R"("top_k":{"type":["integer","null"],"format":"uint","minimum":0,"description":"Number of top-scoring snippets to return. Defaults to 5."})";
  struct Case {
    ArgsRecord record;
    std::string golden;
  };
  // The workspace path is spelled out in two of the goldens because its description differs: only
  // kCodebase adds that the repository must be configured and indexed.
  const std::vector<Case> cases = {
      {ArgsRecord::kCodebase,
       "{\"type\":\"object\",\"properties\":{" + info +
           R"(,"workspace_full_path":{"type":"string","description":"Absolute path to the repository root. Must be a configured and indexed repository."})" +
           R"(,"filter_kind":{"type":["array","null"],"items":{"type":"string"},"description":"Optional: filter results to specific symbol kinds (e.g. [\"function\", \"class\"]).","default":null})" +
           R"(,"filter_lang":{"type":["array","null"],"items":{"type":"string"},"description":"Optional: filter results to specific languages (e.g. [\"rust\", \"typescript\"]).","default":null})" +
           R"(,"filter_path":{"type":["string","null"],"description":"Optional: filter results to files matching this path substring.","default":null})" +
           R"(},"required":["information_request","workspace_full_path"],"title":"CodebaseRetrievalArgs",)" +
           std::string(kDraft) + "}"},
      {ArgsRecord::kFile,
       R"({"type":"object","properties":{"workspace_full_path":{"type":"string","description":"Absolute path to the repository root."},)" +
           file_path + "," + file_info + "," + top_k +
           R"(},"required":["workspace_full_path","file_path","information_request"],"title":"FileRetrievalArgs",)" +
           std::string(kDraft) + "}"},
      {ArgsRecord::kRepoCodebase,
       "{\"type\":\"object\",\"properties\":{" + info +
           R"(},"required":["information_request"],"title":"RepoCodebaseRetrievalArgs",)" +
           std::string(kDraft) + "}"},
      {ArgsRecord::kRepoFile,
       "{\"type\":\"object\",\"properties\":{" + file_path + "," + file_info + "," + top_k +
           R"(},"required":["file_path","information_request"],"title":"RepoFileRetrievalArgs",)" +
           std::string(kDraft) + "}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(input_schema(c.record)->dump(), c.golden);
    // Generated once and shared.
    EXPECT_EQ(input_schema(c.record).get(), input_schema(c.record).get());
  }
}

// The sizes are byte counts that stand in for the long texts, so an edit that changes a length
// must update its number here.
TEST(ToolSchemas, DescriptionLengths) {
  EXPECT_EQ(codebase_tool_description().size(), 3563u);
  EXPECT_EQ(file_tool_description().size(), 522u);
  EXPECT_EQ(repo_file_tool_description().size(), 489u);
  EXPECT_EQ(codebase_tool_description().find('\n'), std::string::npos);
  EXPECT_TRUE(codebase_tool_description().starts_with("IMPORTANT: This is the primary tool"));
  EXPECT_TRUE(codebase_tool_description().ends_with("include the symbol or object. </RULES>"));
}

// Keeps the order of list(), so comparing the result also checks the order in which tools are
// listed.
std::vector<std::string> names(const McpToolRouter& r) {
  std::vector<std::string> out;
  for (const McpTool& t : r.list()) out.push_back(t.name);
  return out;
}

// The enabled list acts as a filter, not as an ordering. Names must match exactly, including case
// and spaces, unknown names are dropped, and a name given twice lists its tool once.
TEST(ToolRouter, EnabledListTable) {
  using V = std::vector<std::string>;
  struct Case {
    V enabled;
    V listed;
  };
  // In the second row the file tool is enabled first, yet the codebase tool is still listed first.
  // In the fourth, grep matches no tool and leaves just file-retrieval.
  const std::vector<Case> cases = {
      {{"codebase-retrieval", "file-retrieval"}, {"codebase-retrieval", "file-retrieval"}},
      {{"file-retrieval", "codebase-retrieval"}, {"codebase-retrieval", "file-retrieval"}},
      {{}, {}},
      {{"file-retrieval", "grep"}, {"file-retrieval"}},
      {{"Codebase-Retrieval", " file-retrieval", "file-retrieval "}, {}},
      {{"codebase-retrieval", "codebase-retrieval"}, {"codebase-retrieval"}},
  };
  for (const Case& c : cases) {
    // Both routers must filter alike, so each row runs against the two of them.
    EXPECT_EQ(names(build_tool_router(c.enabled)), c.listed);
    EXPECT_EQ(names(build_repo_tool_router(c.enabled)), c.listed);
  }
  auto r = build_tool_router({"file-retrieval"});
  // lookup honours the enabled list as well, so a disabled tool cannot be reached by asking for it
  // by name.
  EXPECT_FALSE(r.lookup("codebase-retrieval").has_value());
  EXPECT_EQ(r.routes().size(), 2u);  // a switched-off tool keeps its route
  EXPECT_FALSE(r.lookup("FILE-RETRIEVAL").has_value());
  ASSERT_TRUE(r.lookup("file-retrieval").has_value());
}

// The same tool name leads to a different record depending on the router. The file tool changes
// both description and schema, while the codebase tool keeps its description and changes only its
// schema.
TEST(ToolRouter, ToolRecordsPerHandler) {
  auto global = build_tool_router({"codebase-retrieval", "file-retrieval"});
  auto repo = build_repo_tool_router({"codebase-retrieval", "file-retrieval"});
  // Dereferencing the lookup directly relies on both names being enabled above; a disabled name
  // would give an empty optional.
  const Json g = global.lookup("file-retrieval")->to_json();
  const Json p = repo.lookup("file-retrieval")->to_json();
  // The expected order is not alphabetical, so Json has to keep members in the order they were
  // inserted.
  std::vector<std::string> keys;
  for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
  EXPECT_EQ(g["description"], file_tool_description());
  EXPECT_EQ(p["description"], repo_file_tool_description());
  EXPECT_EQ(g["inputSchema"]["title"], "FileRetrievalArgs");
  EXPECT_EQ(p["inputSchema"]["title"], "RepoFileRetrievalArgs");
  EXPECT_EQ(repo.lookup("codebase-retrieval")->to_json()["description"], codebase_tool_description());
  // The single property is information_request: the repository form has neither the workspace path
  // nor the three filters.
  EXPECT_EQ(repo.lookup("codebase-retrieval")->to_json()["inputSchema"]["properties"].size(), 1u);
}

// Decoding: the argument table.
TEST(ArgumentDecoder, Table) {
  struct Case {
    ArgsRecord record;
    std::string args;
    bool ok;
    std::string error_has;  // when failing: a part of the error text
  };
  // Unknown members are ignored, so a wrongly typed filter_kind passes for kRepoCodebase, which
  // has no such field, and camel-case keys leave the real field missing. Empty strings and empty
  // arrays are accepted. top_k must be written as a non-negative integer: the largest 64-bit value
  // passes, while 5.0 fails although it is whole. A member that is present with a bad type is
  // reported before a missing one, as the row with only top_k shows.
  const std::vector<Case> cases = {
      {ArgsRecord::kCodebase, "{}", false, "`information_request`"},
      {ArgsRecord::kRepoCodebase, "{}", false, "`information_request`"},
      {ArgsRecord::kFile, "{}", false, "`workspace_full_path`"},
      {ArgsRecord::kRepoFile, "{}", false, "`file_path`"},
      {ArgsRecord::kRepoCodebase, R"({"information_request":"q","workspace_full_path":"/x","filter_kind":5})",
       true, ""},
      {ArgsRecord::kCodebase, R"({"informationRequest":"q","workspaceFullPath":"/x"})", false,
       "missing field `information_request`"},
      {ArgsRecord::kCodebase,
       R"({"information_request":"q","workspace_full_path":"/x","filter_kind":"function"})", false,
       "`filter_kind`"},
      {ArgsRecord::kCodebase, R"({"information_request":"q","workspace_full_path":"/x","filter_kind":[]})",
       true, ""},
      {ArgsRecord::kCodebase, R"({"information_request":"q","workspace_full_path":"/x","filter_kind":null})",
       true, ""},
      {ArgsRecord::kCodebase,
       R"({"information_request":"q","workspace_full_path":"/x","filter_lang":["a",1]})", false,
       "`filter_lang`"},
      {ArgsRecord::kCodebase, R"({"information_request":"q","workspace_full_path":"/x","filter_path":7})",
       false, "`filter_path`"},
      {ArgsRecord::kCodebase, R"({"information_request":null,"workspace_full_path":"/x"})", false,
       "`information_request`"},
      {ArgsRecord::kCodebase, R"({"information_request":"","workspace_full_path":"/x"})", true, ""},
      {ArgsRecord::kRepoFile, R"({"file_path":"a","information_request":"q","top_k":0})", true, ""},
      {ArgsRecord::kRepoFile, R"({"file_path":"a","information_request":"q","top_k":18446744073709551615})",
       true, ""},
      {ArgsRecord::kRepoFile, R"({"file_path":"a","information_request":"q","top_k":null})", true, ""},
      {ArgsRecord::kRepoFile, R"({"file_path":"a","information_request":"q","top_k":-1})", false, "`top_k`"},
      {ArgsRecord::kRepoFile, R"({"file_path":"a","information_request":"q","top_k":2.5})", false, "`top_k`"},
      {ArgsRecord::kRepoFile, R"({"file_path":"a","information_request":"q","top_k":5.0})", false, "`top_k`"},
      {ArgsRecord::kRepoFile, R"({"file_path":"a","information_request":"q","top_k":"5"})", false, "`top_k`"},
      {ArgsRecord::kRepoFile, R"({"top_k":"5"})", false, "`top_k`"},  // first failing member wins
      {ArgsRecord::kFile, R"({"workspace_full_path":"/r","file_path":"a","information_request":"q"})", true,
       ""},
  };
  for (const Case& c : cases) {
    // Adds the argument text to any failure in this round, since the rows carry no name.
    SCOPED_TRACE(c.args);
    const Json j = Json::parse(c.args);
    Status st = ok();
    // The decoders return different record types, so only success or the error is carried over
    // into one Status that the checks below can share.
    switch (c.record) {
      case ArgsRecord::kCodebase:
        if (auto r = decode_codebase_args(j); !r) st = std::unexpected(r.error());
        break;
      case ArgsRecord::kFile:
        if (auto r = decode_file_args(j); !r) st = std::unexpected(r.error());
        break;
      case ArgsRecord::kRepoCodebase:
        if (auto r = decode_repo_codebase_args(j); !r) st = std::unexpected(r.error());
        break;
      case ArgsRecord::kRepoFile:
        if (auto r = decode_repo_file_args(j); !r) st = std::unexpected(r.error());
        break;
    }
    EXPECT_EQ(st.has_value(), c.ok);
    // EXPECT_EQ does not stop the test, so st is checked again: reading error() from a status that
    // holds success would be undefined.
    if (!c.ok && !st) {
      EXPECT_NE(st.error().text().find(c.error_has), std::string::npos) << st.error().text();
    }
  }
}

// Checks the values themselves, where the table only checks acceptance. Member order does not
// matter, the unknown object is skipped, and absent filters stay empty optionals instead of
// becoming empty values.
TEST(ArgumentDecoder, DecodedValues) {
  auto a = decode_codebase_args(Json::parse(
      R"({"workspace_full_path":"/w","information_request":"q","filter_kind":["function"],"extra":{}})"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->information_request, "q");
  EXPECT_EQ(a->workspace_full_path, "/w");
  EXPECT_EQ(a->filter_kind, (std::vector<std::string>{"function"}));
  EXPECT_FALSE(a->filter_lang.has_value());
  EXPECT_FALSE(a->filter_path.has_value());
  auto f = decode_repo_file_args(Json::parse(R"({"file_path":"a","information_request":"q"})"));
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->top_k.has_value());  // the default is the tool body's
}

// These decoders take the raw text, where a repeated key is still visible. A repeated known field
// is refused even when it is optional, and neither value wins.
TEST(BodyDecoder, DuplicateFieldsAndSyntax) {
  auto dup = decode_tool_request_body(
      R"({"workspace_full_path":"/a","information_request":"q","workspace_full_path":"/b"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().text().find("`workspace_full_path`"), std::string::npos);
  // A duplicate is an error in well-formed JSON, so callers can tell it from text that does not
  // parse.
  EXPECT_FALSE(is_json_syntax_error(dup.error()));
  // An unknown member given twice is no field and is ignored.
  EXPECT_TRUE(
      decode_tool_request_body(R"({"x":1,"x":2,"workspace_full_path":"/a","information_request":"q"})"));
  // Nested duplicates are not top-level fields.
  EXPECT_TRUE(decode_file_request_body(
      R"({"workspace_full_path":"/a","file_path":"f","information_request":"q","o":{"top_k":1,"top_k":2}})"));
  auto topk = decode_file_request_body(
      R"({"workspace_full_path":"/a","file_path":"f","information_request":"q","top_k":1,"top_k":2})");
  ASSERT_FALSE(topk.has_value());
  EXPECT_NE(topk.error().text().find("`top_k`"), std::string::npos);
  // The body ends before the value, which makes it a syntax error and not a missing field.
  auto bad = decode_tool_request_body("{\"workspace_full_path\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(is_json_syntax_error(bad.error()));
  auto ok_body = decode_file_request_body(
      R"({"workspace_full_path":"/a","file_path":"f","information_request":"q","top_k":3})");
  ASSERT_TRUE(ok_body.has_value());
  EXPECT_EQ(ok_body->top_k, 3u);
}

}  // namespace
}  // namespace orvane::mcp
