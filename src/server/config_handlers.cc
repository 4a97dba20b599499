#include "server/config_handlers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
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

// The two base URL fields, by the name their refusals start with.
struct BaseUrlField {
  const char* name;
  const std::optional<std::string>& (*of)(const config::Settings&);
};
constexpr BaseUrlField kBaseUrlFields[] = {
    {"embedding.voyage_base_url",
     [](const config::Settings& s) -> const std::optional<std::string>& {
       return s.embedding.voyage_base_url;
     }},
    {"llm.openai_base_url",
     [](const config::Settings& s) -> const std::optional<std::string>& { return s.llm.openai_base_url; }},
};

// The base URL rule, written out from the RFC 3986 grammar rather than left to a URI parser:
// Boost.URL 1.81 refuses some URIs ("http://1.2.3.4.example/", a name that starts like an IPv4
// address) and takes some that are not ("http://h:8:9/", a path without "/" after the
// authority). The settings page implements the same grammar (settings_tab.js).

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool is_uri_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Whether `s` is made of unreserved characters, sub-delims, "%" with two hex digits, and the
// characters of `extra`.
bool is_uri_run(std::string_view s, std::string_view extra) {
  constexpr std::string_view kMarks = "-._~!$&'()*+,;=";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!is_alpha(c) && !is_digit(c) && kMarks.find(c) == std::string_view::npos &&
               extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_ipv4_address(std::string_view s) {
  const auto parts = text::split(s, '.');
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), is_digit)) return false;
    if (p.size() > 1 && p[0] == '0') return false;
    if (std::stoi(std::string(p)) > 255) return false;
  }
  return true;
}

// Eight groups of one to four hex digits, the last two of which may be written as an IPv4
// address; one "::" stands for one or more groups of zeros.
bool is_ipv6_address(std::string_view s) {
  const std::size_t gap = s.find("::");
  const bool has_gap = gap != std::string_view::npos;
  if (has_gap && s.find("::", gap + 1) != std::string_view::npos) return false;
  auto groups = [](std::string_view h) {
    return h.empty() ? std::vector<std::string_view>{} : text::split(h, ':');
  };
  std::vector<std::string_view> all = groups(has_gap ? s.substr(0, gap) : s);
  const auto tail = has_gap ? groups(s.substr(gap + 2)) : std::vector<std::string_view>{};
  all.insert(all.end(), tail.begin(), tail.end());
  std::size_t count = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto g = all[i];
    if (!g.empty() && g.size() <= 4 && std::all_of(g.begin(), g.end(), is_hex)) {
      count += 1;
    } else if (i + 1 == all.size() && (!has_gap || !tail.empty()) && is_ipv4_address(g)) {
      count += 2;
    } else {
      return false;
    }
  }
  return has_gap ? count <= 7 : count == 8;
}

// What follows "http:" or "https:": "//", an authority with a non-empty host (a name, an IPv4
// address or a bracketed IPv6 address; no IPvFuture literal, which no client can reach) and a
// port of at most 65535 when one is written, a path that is empty or starts with "/", then an
// optional query and an optional fragment.
bool is_http_uri_rest(std::string_view s) {
  if (!s.starts_with("//")) return false;
  s.remove_prefix(2);
  const std::size_t authority_end = std::min(s.find_first_of("/?#"), s.size());
  const std::string_view authority = s.substr(0, authority_end);
  s.remove_prefix(authority_end);
  const std::size_t path_end = std::min(s.find_first_of("?#"), s.size());
  if (!is_uri_run(s.substr(0, path_end), ":@/")) return false;
  s.remove_prefix(path_end);
  const std::size_t hash = s.find('#');
  if (s.starts_with("?") &&
      !is_uri_run(s.substr(1, hash == std::string_view::npos ? s.npos : hash - 1), ":@/?"))
    return false;
  if (hash != std::string_view::npos && !is_uri_run(s.substr(hash + 1), ":@/?")) return false;

  std::string_view host_port = authority;
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    if (!is_uri_run(authority.substr(0, at), ":")) return false;
    host_port = authority.substr(at + 1);
  }
  std::string_view port;
  if (host_port.starts_with("[")) {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos || !is_ipv6_address(host_port.substr(1, close - 1))) return false;
    const std::string_view rest = host_port.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = host_port.find(':');
    const std::string_view host = host_port.substr(0, colon);
    if (host.empty() || !is_uri_run(host, "")) return false;
    if (colon != std::string_view::npos) port = host_port.substr(colon + 1);
  }
  std::uint32_t number = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    if (number > 65535) return false;
  }
  return true;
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

std::optional<std::string> base_url_problem(std::string_view url, std::string_view name) {
  const std::string_view trimmed = text::trim(url);
  if (trimmed.empty()) return std::nullopt;
  const std::string invalid = std::string(name) + " is not a valid URL";
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos || !is_uri_scheme(trimmed.substr(0, colon))) return invalid;
  const std::string scheme = text::to_lower_ascii(trimmed.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::string(name) + " must be an http or https URL";
  if (!is_http_uri_rest(trimmed.substr(colon + 1))) return invalid;
  return std::nullopt;
}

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
  for (auto& r : next.repos) r = repo_key::normalize_repo_path(r);

  std::vector<std::string> added;
  bool indexed_kinds_changed = false;
  {
    // Read, modify, save and install as one step among the settings writers.
    auto writer_lock = config::settings_writer_lock().lock();
    auto writer = co_await std::move(writer_lock);
    // A base URL is checked only when the PUT changes it: a value left as stored (one written
    // before the check, by hand or by a migration) never blocks a save of other settings.
    std::vector<std::pair<const BaseUrlField*, std::string>> refused;
    std::optional<std::string> key_refusal;
    {
      auto live = co_await state->settings->read();
      next.repo_generations = live->repo_generations;
      for (const auto& field : kBaseUrlFields) {
        const auto& sent = field.of(next);
        if (!sent || sent == field.of(*live)) continue;
        if (auto problem = base_url_problem(*sent, field.name))
          refused.emplace_back(&field, std::move(*problem));
      }
      if (auto bad = unmask(next.embedding.api_keys, live->embedding.api_keys)) {
        key_refusal =
            "embedding.api_keys[" + std::to_string(*bad) + "] is a masked key that matches no stored key";
      } else if ((bad = unmask(next.llm.api_keys, live->llm.api_keys))) {
        key_refusal = "llm.api_keys[" + std::to_string(*bad) + "] is a masked key that matches no stored key";
      }
    }
    if (!refused.empty()) {
      // GET shows the file, which a hand edit since start-up may have set apart from the live
      // settings: its value counts as stored too.
      fs::path home = state->home_dir;
      std::optional<config::Settings> on_disk;
      try {
        auto job = platform::spawn_blocking(
            [home] { return config::load_settings(home, config::SettingsWrites::kNone); });
        auto loaded = co_await std::move(job);
        if (loaded) on_disk = std::move(*loaded);
      } catch (const std::exception&) {
        // Unreadable: only the live value counts as stored.
      }
      if (on_disk) {
        std::erase_if(refused, [&](const auto& r) { return r.first->of(next) == r.first->of(*on_disk); });
      }
      if (!refused.empty()) co_return error_reply(400, refused.front().second);
    }
    if (key_refusal) co_return error_reply(400, *key_refusal);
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
