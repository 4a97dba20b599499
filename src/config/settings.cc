/*
 * Converts settings records to and from JSON and supplies their defaults. Reading is driven by one
 * field table per record: a generic reader starts from the defaults, matches JSON keys or array
 * positions to table entries, and lets each entry's reader check and store its value. Nested
 * records go back through the same reader, and the first error stops the whole read. Writing is
 * spelled out by hand instead, so the tables and the writer must agree on names. The text form is
 * made from the JSON value and turns encoding failures into ordinary errors.
 */
#include "config/settings.h"

#include <fmt/format.h>

#include <functional>
#include <limits>

#include "base/base.h"

namespace orvane::config {
namespace {

// What a JSON value is, for "invalid type: ..." messages. String contents are never quoted.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    // A whole number such as 3.0 formats as "3", which would look like an integer in the message,
    // so ".0" is added. The searched letters leave exponents, "nan" and "inf" alone.
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

std::unexpected<Error> invalid_type(const Json& v, std::string_view expected) {
  return make_error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// Built (not parsed) values hold non-negative integers as signed numbers too.
bool is_non_negative_integer(const Json& v) {
  // The unsigned test must come first. The library also counts unsigned values as integers, and
  // reading 9223372036854775808 as signed would make it look negative.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Tells three failures apart: 4294967296 and -1 are invalid values, while 1.5 or a string is an
// invalid type. `out` is written only on success.
Status read_u32(const Json& v, std::uint32_t& out) {
  if (is_non_negative_integer(v)) {
    // Reading 64 bits first lets the range check see the real number before it is narrowed.
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      return make_error(fmt::format("invalid value: integer `{}`, expected u32", n));
    }
    out = static_cast<std::uint32_t>(n);
    return {};
  }
  if (v.is_number_integer()) return make_error(fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>()));
  return invalid_type(v, "u32");
}

// Needs no upper bound check, since a non-negative JSON integer is already held in at most 64
// bits.
Status read_u64(const Json& v, std::uint64_t& out) {
  if (is_non_negative_integer(v)) {
    out = v.get<std::uint64_t>();
    return {};
  }
  if (v.is_number_integer()) return make_error(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
  return invalid_type(v, "u64");
}

Status read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

Status read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

// An explicit null clears the value. That differs from an absent key, for which this reader isn't
// called and the default stays.
Status read_opt_string(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

Status read_opt_path(const Json& v, std::optional<std::filesystem::path>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return invalid_type(v, "a path string");
  // The path is taken as written; nothing here checks that it exists or makes it absolute.
  out = std::filesystem::path(v.get<std::string>());
  return {};
}

Status read_strings(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  // Items are collected aside and moved in at the end, so a bad element leaves `out` untouched.
  // The list replaces the default instead of extending it: an empty array for `enabled_mcp_tools`
  // leaves no tools enabled.
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return invalid_type(e, "a string");
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Status read_generations(const Json& v, std::unordered_map<std::string, std::uint32_t>& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  // As with lists, the map is replaced as a whole once each generation has passed the u32 check.
  std::unordered_map<std::string, std::uint32_t> m;
  for (const auto& [k, val] : v.items()) {
    std::uint32_t g = 0;
    if (auto st = read_u32(val, g); !st) return st;
    m[k] = g;
  }
  out = std::move(m);
  return {};
}

// One table entry: the JSON key, whether it must be present, and the reader that stores the value
// in the record.
template <class R>
struct FieldSpec {
  const char* name;
  bool required;
  std::function<Status(const Json&, R&)> read;
};

// Reads a record from an object (by key) or an array (by position) under the common rules.
template <class R>
Result<R> read_record(const Json& v, std::string_view struct_name, const std::vector<FieldSpec<R>>& fields, R rec) {
  // `rec` arrives by value holding the defaults, so optional fields that are not given keep them,
  // and a failed read discards the partly filled copy.
  const std::size_t n = fields.size();
  if (v.is_object()) {
    // Tracks which table entries were given, for the duplicate check and for the required check
    // below.
    std::vector<bool> seen(n, false);
    for (const auto& [key, val] : v.items()) {
      std::size_t i = 0;
      while (i < n && key != fields[i].name) ++i;
      if (i == n) continue;  // unknown key: skipped
      if (seen[i]) return make_error(fmt::format("duplicate field `{}`", fields[i].name));
      if (auto st = fields[i].read(val, rec); !st) return std::unexpected(st.error());
      seen[i] = true;
    }
    // Runs after all keys are read because they may come in any order. The first missing field in
    // table order is the one reported.
    for (std::size_t i = 0; i < n; ++i) {
      if (fields[i].required && !seen[i]) return make_error(fmt::format("missing field `{}`", fields[i].name));
    }
    return rec;
  }
  if (v.is_array()) {
    const std::size_t len = v.size();
    for (std::size_t i = 0; i < n; ++i) {
      // A short array may leave out trailing optional fields. `EmbeddingConfig` has five fields
      // with the first three required, so three elements suffice, while two fail with "invalid
      // length 2".
      if (i >= len) {
        if (fields[i].required) {
          return make_error(fmt::format("invalid length {}, expected {} with {} elements", len, struct_name, n));
        }
        continue;
      }
      if (auto st = fields[i].read(v[i], rec); !st) return std::unexpected(st.error());
    }
    // Extra elements are an error, unlike unknown object keys. The check comes last, so a bad
    // value in a known position is reported first.
    if (len > n) return make_error(fmt::format("invalid length {}, expected fewer elements in array", len));
    return rec;
  }
  // Neither an object nor an array, so the record's name serves as the expected type.
  return invalid_type(v, struct_name);
}

// The member name doubles as the JSON key, so renaming a member also changes the settings format.
#define ORVANE_FIELD(R, name, req, reader) \
  FieldSpec<R> { #name, req, [](const Json& j, R& r) { return reader(j, r.name); } }

// The order of entries is the position order of the array form: inserting one in the middle shifts
// the meaning of existing arrays. The table is built once, on the first call.
const std::vector<FieldSpec<EmbeddingConfig>>& embedding_fields() {
  static const std::vector<FieldSpec<EmbeddingConfig>> f = {
      ORVANE_FIELD(EmbeddingConfig, provider, true, read_string),
      ORVANE_FIELD(EmbeddingConfig, model, true, read_string),
      ORVANE_FIELD(EmbeddingConfig, api_keys, true, read_strings),
      ORVANE_FIELD(EmbeddingConfig, embed_concurrency, false, read_u64),
      ORVANE_FIELD(EmbeddingConfig, voyage_base_url, false, read_opt_string),
  };
  return f;
}

// Entry order matters here too, and the required fields come first so that a short array can omit
// just optional ones.
const std::vector<FieldSpec<LlmConfig>>& llm_fields() {
  static const std::vector<FieldSpec<LlmConfig>> f = {
      ORVANE_FIELD(LlmConfig, provider, true, read_string),
      ORVANE_FIELD(LlmConfig, rerank_model, true, read_string),
      ORVANE_FIELD(LlmConfig, api_keys, true, read_strings),
      ORVANE_FIELD(LlmConfig, rerank_min_prune_lines, false, read_u32),
      ORVANE_FIELD(LlmConfig, use_structured_output, false, read_bool),
      ORVANE_FIELD(LlmConfig, agentic_rag, false, read_bool),
      ORVANE_FIELD(LlmConfig, agentic_rag_max_turns, false, read_u32),
      ORVANE_FIELD(LlmConfig, agentic_rag_max_chunk_chars, false, read_u32),
      ORVANE_FIELD(LlmConfig, openai_base_url, false, read_opt_string),
      ORVANE_FIELD(LlmConfig, openai_force_tool_use, false, read_bool),
  };
  return f;
}

// Adapts the public function to the reader signature. A nested record starts from its own
// defaults, and `out` is assigned only when the whole record was read.
Status read_embedding(const Json& j, EmbeddingConfig& out) {
  auto r = deserialize_embedding_config(j);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

Status read_llm(const Json& j, LlmConfig& out) {
  auto r = deserialize_llm_config(j);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// `version` is required but accepted at any u32 value; no comparison with `SETTINGS_VERSION`
// happens here.
const std::vector<FieldSpec<Settings>>& settings_fields() {
  static const std::vector<FieldSpec<Settings>> f = {
      ORVANE_FIELD(Settings, version, true, read_u32),
      ORVANE_FIELD(Settings, repos, true, read_strings),
      ORVANE_FIELD(Settings, embedding, true, read_embedding),
      ORVANE_FIELD(Settings, llm, true, read_llm),
      ORVANE_FIELD(Settings, mcp_index_wait_secs, false, read_u64),
      ORVANE_FIELD(Settings, mcp_stale_after_days, false, read_u64),
      ORVANE_FIELD(Settings, vector_resident_cap_mb, false, read_u64),
      ORVANE_FIELD(Settings, data_dir, false, read_opt_path),
      ORVANE_FIELD(Settings, embeddings_dir, false, read_opt_path),
      ORVANE_FIELD(Settings, enabled_mcp_tools, false, read_strings),
      ORVANE_FIELD(Settings, custom_extensions, false, read_strings),
      ORVANE_FIELD(Settings, index_ignore_filenames, false, read_strings),
      ORVANE_FIELD(Settings, repo_generations, false, read_generations),
  };
  return f;
}

#undef ORVANE_FIELD

Json strings_value(const std::vector<std::string>& v) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Json opt_string_value(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Result<Json> opt_path_value(const std::optional<std::filesystem::path>& p) {
  if (!p) return Json(nullptr);
  const std::string s = p->string();
  // Checked here because the JSON library throws on invalid UTF-8 when it dumps a string; this way
  // the error names the path as the cause.
  if (!text::is_valid_utf8(s)) return make_error("path contains invalid UTF-8 characters");
  return Json(s);
}

}  // namespace

// `provider`, `model` and `api_keys` are required when reading, so a successful read replaces
// them; the other defaults remain for absent keys.
EmbeddingConfig default_embedding_config() {
  EmbeddingConfig c;
  c.provider = "voyage";
  c.model = "voyage-4-lite";
  return c;
}

LlmConfig default_llm_config() {
  LlmConfig c;
  c.provider = "google";
  c.rerank_model = "gemini-3.1-flash-lite";
  return c;
}

std::vector<std::string> default_enabled_mcp_tools() { return {"codebase-retrieval", "file-retrieval"}; }
std::vector<std::string> default_index_ignore_filenames() { return {"CLAUDE.md", "AGENTS.md"}; }

// Serves both as a fresh configuration and as the starting record for `deserialize_settings`, so a
// change here also changes what files with absent optional keys mean.
Settings default_settings() {
  Settings s;
  s.version = SETTINGS_VERSION;
  s.embedding = default_embedding_config();
  s.llm = default_llm_config();
  s.enabled_mcp_tools = default_enabled_mcp_tools();
  s.index_ignore_filenames = default_index_ignore_filenames();
  return s;
}

// The path is normalized before the lookup, so stored keys match only in normalized form. A
// repository without an entry has generation 0, and an empty map skips the normalizing.
std::uint32_t Settings::repo_generation(std::string_view repo_path) const {
  if (repo_generations.empty()) return 0;
  const auto it = repo_generations.find(repo_key::normalize_repo_path(repo_path));
  return it == repo_generations.end() ? 0 : it->second;
}

Result<EmbeddingConfig> deserialize_embedding_config(const Json& value) {
  return read_record(value, "struct EmbeddingConfig", embedding_fields(), default_embedding_config());
}

Result<LlmConfig> deserialize_llm_config(const Json& value) {
  return read_record(value, "struct LlmConfig", llm_fields(), default_llm_config());
}

// `embedding` and `llm` must both be present, though their own optional fields may be absent.
Result<Settings> deserialize_settings(const Json& value) {
  return read_record(value, "struct Settings", settings_fields(), default_settings());
}

// Writes every field in the tables, including unset optional ones as null, so the result can be
// read back by `deserialize_settings`. A new field needs both a table entry and a line here. The
// paths are converted first because they can fail.
Result<Json> settings_to_value(const Settings& s) {
  auto data_dir = opt_path_value(s.data_dir);
  if (!data_dir) return std::unexpected(data_dir.error());
  auto embeddings_dir = opt_path_value(s.embeddings_dir);
  if (!embeddings_dir) return std::unexpected(embeddings_dir.error());

  Json emb = Json::object();
  emb["provider"] = s.embedding.provider;
  emb["model"] = s.embedding.model;
  emb["api_keys"] = strings_value(s.embedding.api_keys);
  emb["embed_concurrency"] = s.embedding.embed_concurrency;
  emb["voyage_base_url"] = opt_string_value(s.embedding.voyage_base_url);

  Json llm = Json::object();
  llm["provider"] = s.llm.provider;
  llm["rerank_model"] = s.llm.rerank_model;
  llm["api_keys"] = strings_value(s.llm.api_keys);
  llm["rerank_min_prune_lines"] = s.llm.rerank_min_prune_lines;
  llm["use_structured_output"] = s.llm.use_structured_output;
  llm["agentic_rag"] = s.llm.agentic_rag;
  llm["agentic_rag_max_turns"] = s.llm.agentic_rag_max_turns;
  llm["agentic_rag_max_chunk_chars"] = s.llm.agentic_rag_max_chunk_chars;
  llm["openai_base_url"] = opt_string_value(s.llm.openai_base_url);
  llm["openai_force_tool_use"] = s.llm.openai_force_tool_use;

  // An explicit object keeps an empty map as {}, which `read_generations` accepts; null would be
  // refused.
  Json gens = Json::object();
  for (const auto& [k, g] : s.repo_generations) gens[k] = g;

  Json root = Json::object();
  root["version"] = s.version;
  root["repos"] = strings_value(s.repos);
  root["embedding"] = std::move(emb);
  root["llm"] = std::move(llm);
  root["mcp_index_wait_secs"] = s.mcp_index_wait_secs;
  root["mcp_stale_after_days"] = s.mcp_stale_after_days;
  root["vector_resident_cap_mb"] = s.vector_resident_cap_mb;
  root["data_dir"] = std::move(*data_dir);
  root["embeddings_dir"] = std::move(*embeddings_dir);
  root["enabled_mcp_tools"] = strings_value(s.enabled_mcp_tools);
  root["custom_extensions"] = strings_value(s.custom_extensions);
  root["index_ignore_filenames"] = strings_value(s.index_ignore_filenames);
  root["repo_generations"] = std::move(gens);
  return root;
}

Result<std::string> serialize_settings_map(const Settings& s, JsonForm form) {
  auto v = settings_to_value(s);
  if (!v) return std::unexpected(v.error());
  // Paths were checked earlier, but other strings, such as repository names or keys, were not.
  // Dumping throws on invalid UTF-8 in them, and the exception becomes an error result here.
  try {
    // The pretty form indents by two spaces; the other is a single line.
    return form == JsonForm::kPretty ? v->dump(2) : v->dump();
  } catch (const nlohmann::json::exception&) {
    return make_error("string contains invalid UTF-8");
  }
}

}  // namespace orvane::config
