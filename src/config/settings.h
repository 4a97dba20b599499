// The settings record: every user-adjustable behaviour of the service, with its JSON forms.
//
// `Settings` is a plain value; the process keeps one shared copy behind the settings lock, and the
// settings file holds it as JSON (see settings_file.h). Reading follows fixed rules: keys match
// exactly, unknown keys are skipped, a missing key without default fails, a record may also be
// given as an array of its values by position. Writing keeps the declared member order.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"

namespace orvane::config {

using Json = nlohmann::ordered_json;

inline constexpr std::uint32_t SETTINGS_VERSION = 8;

struct EmbeddingConfig {
  std::string provider;
  std::string model;
  std::vector<std::string> api_keys;
  std::uint64_t embed_concurrency = 16;
  std::optional<std::string> voyage_base_url;

  bool operator==(const EmbeddingConfig&) const = default;
};

struct LlmConfig {
  std::string provider;
  std::string rerank_model;
  std::vector<std::string> api_keys;
  std::uint32_t rerank_min_prune_lines = 16;
  bool use_structured_output = true;
  bool agentic_rag = false;
  std::uint32_t agentic_rag_max_turns = 9;
  std::uint32_t agentic_rag_max_chunk_chars = 50000;
  std::optional<std::string> openai_base_url;
  bool openai_force_tool_use = false;

  bool operator==(const LlmConfig&) const = default;
};

struct Settings {
  std::uint32_t version = SETTINGS_VERSION;
  std::vector<std::string> repos;
  EmbeddingConfig embedding;
  LlmConfig llm;
  std::uint64_t mcp_index_wait_secs = 50;
  std::uint64_t mcp_stale_after_days = 7;
  std::uint64_t vector_resident_cap_mb = 2048;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> embeddings_dir;
  std::vector<std::string> enabled_mcp_tools;
  std::vector<std::string> custom_extensions;
  std::vector<std::string> index_ignore_filenames;
  std::unordered_map<std::string, std::uint32_t> repo_generations;

  // The index generation of a repository: the entry under its repository key, else 0.
  std::uint32_t repo_generation(std::string_view repo_path) const;

  bool operator==(const Settings&) const = default;
};

EmbeddingConfig default_embedding_config();
LlmConfig default_llm_config();
std::vector<std::string> default_enabled_mcp_tools();
std::vector<std::string> default_index_ignore_filenames();
Settings default_settings();

// Read errors carry the reader's message ("missing field `repos`", ...). Messages never quote the
// text of a string value (it may be an API key).
Result<Settings> deserialize_settings(const Json& value);
Result<EmbeddingConfig> deserialize_embedding_config(const Json& value);
Result<LlmConfig> deserialize_llm_config(const Json& value);

// The record as an ordered JSON object in declared member order. Fails only when a directory path
// is not valid UTF-8.
Result<Json> settings_to_value(const Settings& s);

enum class JsonForm { kPretty, kCompact };
// Pretty: two-space indentation, no line break after the final "}". Compact: no whitespace.
Result<std::string> serialize_settings_map(const Settings& s, JsonForm form);

}  // namespace orvane::config
