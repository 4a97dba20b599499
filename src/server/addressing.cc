/*
 * Turns a repository id from a URL into a normalised key and the key into an open database, with
 * failures returned as ready-made JSON replies. A handler decodes the id first, then resolves the
 * key against the settings. The settings are shared and guarded by an asynchronous lock, which is
 * held just long enough to read or copy what is needed.
 */
#include "server/addressing.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/base.h"
#include "store/store.h"

namespace orvane::server {

// The replace handler swaps invalid UTF-8 in `text` for U+FFFD; the default one would throw while
// the error is being reported.
Response error_reply(unsigned status, std::string_view text) {
  nlohmann::ordered_json body = {{"error", std::string(text)}};
  return Response::json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response json_error(std::string_view label, const Error& error) {
  return error_reply(500, std::string(label) + ": " + error.text());
}

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of the unsigned accumulator harmlessly, since fewer than 8 are
    // still pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Refusing set leftover bits keeps one spelling per byte string: "QQ" and "QR" would both give
  // "A", but "QR" leaves 0001 behind.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string encode_base64url(std::string_view bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  // Pads the last bits with zeros on the right, as the decoder demands: "a" (0x61) gives "Y" and
  // leaves 01, which becomes 010000, "Q".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::expected<std::string, Response> decode_repo_id(std::string_view repo_id) {
  auto bytes = decode_base64url(repo_id);
  if (!bytes || !text::is_valid_utf8(*bytes))
    return std::unexpected(error_reply(400, "invalid repo_id encoding"));
  return repo_key::normalize_repo_path(*bytes);
}

// `key` is taken by value so that it lives in the coroutine frame across the wait; `state` is a
// reference and must outlive the task.
Task<std::uint32_t> repo_generation_for(const AppState& state, std::string key) {
  auto guard = co_await state.settings->read();
  co_return guard->repo_generation(key);
}

Task<config::Settings> settings_snapshot(const AppState& state) {
  auto guard = co_await state.settings->read();
  co_return *guard;
}

Task<std::expected<std::optional<store::DbHandle>, Response>> resolve_repo_db(const AppState& state,
                                                                              std::string key) {
  key = repo_key::normalize_repo_path(key);
  {
    // This guard must end with the block: the open below calls back for the generation, which
    // takes the same lock again.
    auto guard = co_await state.settings->read();
    const auto& repos = guard->repos;
    const bool configured = std::any_of(repos.begin(), repos.end(), [&](const std::string& r) {
      return repo_key::normalize_repo_path(r) == key;
    });
    // A repository the settings do not hold has no index to show; nothing is opened for it.
    if (!configured) co_return std::optional<store::DbHandle>();
  }
  // The generation is read again under the open lock that an index removal holds, so a view never
  // brings back the directory a removal is deleting, and never creates the new one.
  store::GenerationSource current = [&state, key]() { return repo_generation_for(state, key); };
  auto open = store::open_current_db_if_present(state.dbs, state.data_dir, key, std::move(current));
  auto opened = co_await std::move(open);
  if (!opened)
    co_return std::unexpected(error_reply(500, "failed to open index DB: " + opened.error().text()));
  co_return std::move(*opened);
}

}  // namespace orvane::server
