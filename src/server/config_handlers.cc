#include "server/config_handlers.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <set>

#include "base/base.h"
#include "config/config.h"
#include "llm/llm.h"
#include "server/addressing.h"
#include "server/index_handlers.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using platform::http::Response;

constexpr const char* kTarget = "orvaned::server";
constexpr std::string_view kMaskPrefix = "masked:";

Response settings_reply(const config::Settings& s) {
  config::Settings shown = s;
  for (auto& k : shown.embedding.api_keys) k = mask_api_key(k);
  for (auto& k : shown.llm.api_keys) k = mask_api_key(k);
  auto value = config::settings_to_value(shown);
  if (!value) return json_error("serialize settings", value.error());
  return Response::json(200, value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response from_settings_error(config::SettingsError e) {
  auto r = config::settings_error_response(std::move(e));
  return Response::text(r.status, std::move(r.body), std::move(r.content_type));
}

// Replaces each mask in `sent` by the stored key with that mask; the index of an entry in mask
// form that matches none.
std::optional<std::size_t> unmask(std::vector<std::string>& sent, const std::vector<std::string>& stored) {
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (!is_masked_key(sent[i])) continue;
    bool found = false;
    for (const auto& key : stored) {
      if (mask_api_key(key) == sent[i]) {
        sent[i] = key;
        found = true;
        break;
      }
    }
    if (!found) return i;
  }
  return std::nullopt;
}

// Nullopt when `url` is absent, blank, or an absolute http or https URL with a host; else the
// refusal text.
std::optional<std::string> check_base_url(const std::optional<std::string>& url, std::string_view name) {
  if (!url) return std::nullopt;
  const std::string_view trimmed = text::trim(*url);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return std::string(name) + " is not a valid URL";
  const std::string scheme = text::to_lower_ascii(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::string(name) + " must be an http or https URL";
  if (!parsed->has_authority() || parsed->host().empty()) return std::string(name) + " is not a valid URL";
  return std::nullopt;
}

// Paths compared component by component: separators and a trailing separator do not count.
bool same_dir(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
      if (!c.empty() && c != "/") out.push_back(c.string());
    }
    return out;
  };
  return a.is_absolute() == b.is_absolute() && parts(a) == parts(b);
}

// Whether the custom extensions or the never-indexed file names differ, as sets.
bool changes_what_is_indexed(const config::Settings& before, const config::Settings& after) {
  auto as_set = [](const std::vector<std::string>& v) { return std::set<std::string>(v.begin(), v.end()); };
  return as_set(before.custom_extensions) != as_set(after.custom_extensions) ||
         as_set(before.index_ignore_filenames) != as_set(after.index_ignore_filenames);
}

}  // namespace

std::string mask_api_key(std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kMaskPrefix);
  for (unsigned i = 0; i < 6 && i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  if (key.size() >= 32) {
    // The last four characters, whole UTF-8 sequences only.
    std::size_t start = key.size();
    for (int n = 0; n < 4 && start > 0; ++n) {
      --start;
      while (start > 0 && (static_cast<unsigned char>(key[start]) & 0xC0) == 0x80) --start;
    }
    out += "...";
    out += key.substr(start);
  }
  return out;
}

bool is_masked_key(std::string_view s) {
  if (!s.starts_with(kMaskPrefix)) return false;
  s.remove_prefix(kMaskPrefix.size());
  if (s.size() < 12) return false;
  for (char c : s.substr(0, 12)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  s.remove_prefix(12);
  return s.empty() || s.starts_with("...");
}

platform::Task<Response> get_config(std::shared_ptr<AppState> state, RouteRequest req) {
  fs::path home = state->home_dir;
  try {
    // A GET writes nothing: any web page can send one.
    auto job = platform::spawn_blocking([home] { return config::load_settings(home, config::SettingsWrites::kNone); });
    auto loaded = co_await std::move(job);
    if (!loaded) co_return from_settings_error(std::move(loaded.error()));
    co_return settings_reply(*loaded);
  } catch (const std::exception& e) {
    co_return error_reply(500, std::string("internal error: ") + e.what());
  }
}

platform::Task<Response> put_config(std::shared_ptr<AppState> state, RouteRequest req) {
  // Bounded in depth: the settings reader copies what it reads.
  auto parsed = llm::parse_bounded_json<config::Json>(req.http.body);
  if (!parsed) co_return error_reply(400, "invalid JSON body: " + parsed.error());
  // Missing keys take their built-in defaults.
  if (parsed->is_object()) {
    if (auto defaults = config::settings_to_value(config::default_settings())) {
      for (auto it = defaults->begin(); it != defaults->end(); ++it) {
        if (!parsed->contains(it.key())) (*parsed)[it.key()] = it.value();
      }
    }
  }
  auto read = config::deserialize_settings(*parsed);
  if (!read) co_return error_reply(400, "invalid settings: " + read.error().text());
  config::Settings next = std::move(*read);
  next.version = config::SETTINGS_VERSION;
  for (const auto* url : {&next.embedding.voyage_base_url, &next.llm.openai_base_url}) {
    const char* name =
        url == &next.embedding.voyage_base_url ? "embedding.voyage_base_url" : "llm.openai_base_url";
    if (auto refusal = check_base_url(*url, name)) co_return error_reply(400, *refusal);
  }
  for (auto& r : next.repos) r = repo_key::normalize_repo_path(r);

  std::vector<std::string> added;
  bool indexed_kinds_changed = false;
  {
    // Read, modify, save and install as one step among the settings writers.
    auto writer_lock = config::settings_writer_lock().lock();
    auto writer = co_await std::move(writer_lock);
    {
      auto live = co_await state->settings->read();
      next.repo_generations = live->repo_generations;
      auto bad = unmask(next.embedding.api_keys, live->embedding.api_keys);
      if (bad)
        co_return error_reply(400, "embedding.api_keys[" + std::to_string(*bad) +
                                       "] is a masked key that matches no stored key");
      bad = unmask(next.llm.api_keys, live->llm.api_keys);
      if (bad)
        co_return error_reply(
            400, "llm.api_keys[" + std::to_string(*bad) + "] is a masked key that matches no stored key");
    }
    const fs::path path = config::settings_path(state->home_dir);
    try {
      auto job = platform::spawn_blocking([path, next] { return config::save_settings(path, next); });
      auto saved = co_await std::move(job);
      if (!saved) co_return from_settings_error(std::move(saved.error()));
    } catch (const std::exception& e) {
      co_return error_reply(500, std::string("internal error: ") + e.what());
    }
    auto live = co_await state->settings->write();
    next.repo_generations = live->repo_generations;
    for (const auto& r : next.repos) {
      if (std::find(live->repos.begin(), live->repos.end(), r) == live->repos.end()) added.push_back(r);
    }
    indexed_kinds_changed = changes_what_is_indexed(*live, next);
    *live = next;
  }

  auto starting = start_added_repos(state, added);
  co_await std::move(starting);

  if (indexed_kinds_changed) {
    // The watchers pass what the new settings allow, and one walking run per repository brings
    // in the files now allowed and drops those now excluded.
    auto refiltering = state->engine->refilter_watchers(next);
    co_await std::move(refiltering);
    for (const auto& repo : next.repos) {
      if (std::find(added.begin(), added.end(), repo) != added.end()) continue;  // indexed already
      std::error_code ec;
      if (!fs::is_directory(repo, ec)) continue;
      auto trig = state->engine->trigger_index(repo);
      Status sent = co_await std::move(trig);
      if (!sent) {
        log::warn(kTarget, "put_config: trigger_index failed after a change of what is indexed",
                  {{"repo", repo}, {"error", sent.error().full()}});
      }
    }
  }

  const fs::path data_requested = next.data_dir ? *next.data_dir : config::default_data_dir(state->home_dir);
  if (!same_dir(data_requested, state->data_dir)) {
    log::warn(
        kTarget,
        "data_dir change persisted to settings.json; takes effect on next launch (current process continues "
        "using the boot-resolved path)",
        {{"requested", data_requested.string()}, {"active", state->data_dir.string()}});
  }
  const fs::path cache_requested =
      next.embeddings_dir ? *next.embeddings_dir : config::default_embeddings_dir(state->home_dir);
  if (!same_dir(cache_requested, state->embeddings_dir)) {
    log::warn(
        kTarget,
        "embeddings_dir change persisted to settings.json; takes effect on next launch (current process "
        "continues using the boot-resolved cache root)",
        {{"requested", cache_requested.string()}, {"active", state->embeddings_dir.string()}});
  }
  co_return settings_reply(next);
}

void add_config_routes(Router& router) {
  router.add("GET", "/api/config", get_config);
  router.add("PUT", "/api/config", put_config);
}

}  // namespace orvane::server
