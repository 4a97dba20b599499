// The base URL rule of PUT /api/config, against the table the settings page is checked against
// too (tests/browser/fixtures/base_urls.json), so that the two rules cannot drift apart.
#include "server/config_handlers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace orvane::server {
namespace {

TEST(BaseUrlRule, SameTableAsThePage) {
  std::ifstream f(ORVANE_BASE_URL_TABLE);
  ASSERT_TRUE(f) << ORVANE_BASE_URL_TABLE;
  const auto table = nlohmann::json::parse(f);
  ASSERT_FALSE(table.at("cases").empty());
  for (const auto& c : table.at("cases")) {
    const std::string url = c.at(0);
    const bool accepted = c.at(1);
    const auto problem = base_url_problem(url, "llm.openai_base_url");
    EXPECT_EQ(!problem.has_value(), accepted) << "\"" << url << "\": " << problem.value_or("accepted");
  }
}

TEST(BaseUrlRule, RefusalTextsNameTheField) {
  struct Case {
    const char* url;
    const char* text;
  } cases[] = {
      {"localhost:11434/v1", "embedding.voyage_base_url must be an http or https URL"},
      {"ftp://host/v1", "embedding.voyage_base_url must be an http or https URL"},
      {"plain words", "embedding.voyage_base_url is not a valid URL"},
      {"http://host:99999/v1", "embedding.voyage_base_url is not a valid URL"},
      {"http://[v1.x]/", "embedding.voyage_base_url is not a valid URL"},
      {"http://host:8:9/", "embedding.voyage_base_url is not a valid URL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_url_problem(c.url, "embedding.voyage_base_url"), std::optional<std::string>(c.text))
        << c.url;
  }
}

}  // namespace
}  // namespace orvane::server
