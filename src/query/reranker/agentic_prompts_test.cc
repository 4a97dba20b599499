/*
 * Pins the exact sizes and layout of the prompt texts and the arithmetic of the history measure.
 * Fixed texts are checked by byte count, and assembled ones by subtracting the variable parts from
 * a known frame size. The history test adds up a small conversation by hand and then probes both
 * sides of the cap.
 */
#include "query/reranker/agentic_prompts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "query/reranker/candidates.h"

namespace orvane::query {
namespace {

TEST(AgenticPrompts, ByteCountsAndLines) {
  EXPECT_EQ(agent_prompt().size(), 2986u);
  // Seventeen breaks and no trailing one make eighteen lines.
  EXPECT_EQ(std::count(agent_prompt().begin(), agent_prompt().end(), '\n'), 17);
  EXPECT_FALSE(agent_prompt().ends_with("\n"));
  EXPECT_EQ(harvest_message().size(), 175u);
  EXPECT_EQ(first_query_reminder().size(), 319u);
  EXPECT_EQ(next_query_reminder().size(), 255u);
  EXPECT_EQ(add_chunks_reminder("").size(), 324u);
  // Quotes inside the query make the quoted form longer than the raw text, so the size check below
  // shows that the reminder inserts it unchanged.
  const std::string quoted = json_quote("where \"x\"");
  const std::string r = add_chunks_reminder(quoted);
  EXPECT_EQ(r.size(), 324u + quoted.size());
  EXPECT_NE(r.find("ORIGINAL query: " + quoted + "\nDo NOT"), std::string::npos);
  EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 3);
}

TEST(AgenticPrompts, FirstUserMessage) {
  std::vector<CandidateHit> hits = {
      {.file = "a.rs", .content = "fn a() {}", .name = "a", .line_start = 1, .line_end = 3, .score = 0.5f},
      {.file = "b.rs", .content = "stored", .line_start = 7, .line_end = 9, .score = 0.25f}};
  const std::string quoted = json_quote("q");
  // The second hit has a replacement "7: x" that must win over its stored text, and no entry in
  // the shorter list of caller counts, so its header shows the score alone.
  const std::string msg = first_user_message(quoted, hits, {std::nullopt, "7: x"}, {CallerCounts{1, 1}});
  const std::string entries =
      "[0] score=0.50 callers=1 files=1 | a.rs:1-3 (a)\nfn a() {}\n---\n[1] score=0.25 | b.rs:7-9 (no "
      "symbol)\n7: x";
  EXPECT_EQ(msg.size(), 210u + quoted.size() + entries.size());
  EXPECT_TRUE(msg.starts_with("Query: \"q\"\n\nChunks:\n" + entries + "\n\n<system-reminder>\n"));
  EXPECT_TRUE(msg.ends_with("Use the add_chunks tool.\n</system-reminder>"));
  EXPECT_EQ(first_user_message(quoted, {}, {}, {}).size(), 210u + quoted.size());
}

TEST(HistoryBytes, CountsTextsCallsAndReplies) {
  using llm::ChatMessage;
  std::vector<ChatMessage> h = {
      ChatMessage::user("hello"),  // 5
      ChatMessage::assistant_tool_calls({{"query", "id-not-counted", "sig-not-counted",
                                          llm::Json::parse(R"({"information_request": "x"})")}}),
      ChatMessage::tool_results({{"query", "result", "id"}, {"add_chunks", "", std::nullopt}}),
  };
  // call: 5 + len({"information_request":"x"}) = 27, + 50; replies: 5+6+50 and 10+0+50.
  EXPECT_EQ(history_bytes(h), 5u + (5 + 27 + 50) + (5 + 6 + 50) + (10 + 50));
  EXPECT_EQ(history_bytes({}), 0u);
  // The cap is "more than": exactly 1,000,000 bytes of user text stays under it.
  std::vector<ChatMessage> at_cap = {ChatMessage::user(std::string(HISTORY_BYTE_CAP, 'x'))};
  EXPECT_FALSE(history_bytes(at_cap) > HISTORY_BYTE_CAP);
  // One more byte makes 1,000,001, the smallest total above the cap.
  at_cap.push_back(ChatMessage::user("y"));
  EXPECT_TRUE(history_bytes(at_cap) > HISTORY_BYTE_CAP);
}

}  // namespace
}  // namespace orvane::query
