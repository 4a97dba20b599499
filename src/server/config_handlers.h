// GET and PUT /api/config: the settings file as JSON, API keys masked on the way out.
//
// A key's mask is "masked:" and the first 12 hexadecimal digits of the key's SHA-256 digest,
// followed by "..." and the key's last 4 characters when the key has at least 32 characters.
// The same key gives the same mask in every process; the mask does not give the key away. A PUT
// entry in mask form stands for the stored key of the same list with that mask; one that matches
// no stored key is refused.
//
// A PUT checks a base URL (`embedding.voyage_base_url`, `llm.openai_base_url`) only when it
// differs from the stored value, in the live settings or in the file: a value the server holds
// and shows is always sent back without a refusal.
//
// PUT runs under the process's settings-writer lock from reading the live settings to installing
// the saved ones, so a concurrent index removal's generation change is never undone.
//
// Thread safety: handlers run on any thread; they take the locks named above.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/router.h"

namespace orvane::server {

std::string mask_api_key(std::string_view key);
bool is_masked_key(std::string_view text);

// Nullopt when `url`, trimmed of ASCII white space, is blank or an RFC 3986 URI with the scheme
// http or https, a non-empty host (a name, an IPv4 address or a bracketed IPv6 address), a port
// of at most 65535 when one is written, and a path that is empty or starts with "/". Otherwise
// the refusal text, headed by `name`. The settings page applies the same rule.
std::optional<std::string> base_url_problem(std::string_view url, std::string_view name);

platform::Task<platform::http::Response> get_config(std::shared_ptr<AppState> state, RouteRequest req);
platform::Task<platform::http::Response> put_config(std::shared_ptr<AppState> state, RouteRequest req);

void add_config_routes(Router& router);

}  // namespace orvane::server
