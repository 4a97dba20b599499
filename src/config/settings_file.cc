/*
 * Turns the JSON settings file into a `Settings` value and back. A load takes the raw bytes
 * through a UTF-8 check and the JSON parser, picks a path by version number, runs the migration
 * steps on the JSON document and only then builds the typed record, so the steps work on older
 * shapes that the record could not hold. A save serializes the record first and replaces the file
 * afterwards. A load that may write is itself a load-modify-save cycle: it can store defaults, a
 * migrated record or a cleaned repository list.
 */
#include "config/settings_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/base.h"
#include "platform/platform.h"

namespace orvane::config {
namespace fs = std::filesystem;

using platform::errno_text;

namespace {

// Adds `key` with `value` to the root object when it is missing.
Json add_missing(Json doc, const char* key, Json value) {
  // The test is for presence, not type: `"data_dir": 5` stays 5. A root that is not an object
  // passes through, since indexing an array by key would throw.
  if (doc.is_object() && !doc.contains(key)) doc[key] = std::move(value);
  return doc;
}

Json string_array(std::initializer_list<const char*> items) {
  Json a = Json::array();
  for (const char* s : items) a.push_back(s);
  return a;
}

// The whole content of the file at `path`, or the errno of the failed open or read (a directory
// fails with EISDIR).
std::expected<std::string, int> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    // A read may return fewer bytes than asked for, so only a result of 0 ends the file.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Line and column (both 1-based) of the byte at `stop`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t stop) {
  std::size_t line = 1;
  std::size_t col = 1;
  for (std::size_t i = 0; i < stop && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

SettingsResult<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The error code decides, because the returned bool is also false for a folder that already
  // exists.
  if (ec) return std::unexpected(SettingsError::io("create directory for", ec.message()));
  return {};
}

}  // namespace

std::string SettingsError::message() const {
  switch (kind_) {
    // `op_` completes the sentence, so callers pass a phrase such as "create directory for".
    case Kind::Io: return fmt::format("failed to {} settings: {}", op_, error_);
    case Kind::Corrupt: return fmt::format("settings.json is corrupt: {}; fix or delete the file", error_);
    case Kind::NewerVersion:
      return fmt::format(
          "settings.json was written by a newer version of orvane (version {}); upgrade the binary or restore an "
          "older settings.json",
          a_);
    case Kind::Migration: return fmt::format("migration from v{} to v{} failed: {}", a_, b_, error_);
  }
  return {};
}

fs::path settings_path(const fs::path& home) { return home / ".tamsolk" / "orvane" / "settings.json"; }
fs::path default_data_dir(const fs::path& home) { return home / ".tamsolk" / "orvane"; }
fs::path default_embeddings_dir(const fs::path& home) { return home / ".tamsolk" / "orvane" / "embeddings"; }
// The leading slash makes the folder name match as a whole: "/h/x.tamsolk/orvane/settings.json" is
// refused. The text is compared as given, without resolving links.
bool is_settings_file_path(std::string_view path) { return path.ends_with("/.tamsolk/orvane/settings.json"); }

SettingsResult<Json> migrate_settings_v1_to_v2(Json doc) { return add_missing(std::move(doc), "data_dir", nullptr); }
SettingsResult<Json> migrate_settings_v2_to_v3(Json doc) {
  return add_missing(std::move(doc), "embeddings_dir", nullptr);
}
// The list is spelled out here, so changing `default_enabled_mcp_tools()` does not alter this
// step. A list already present, even an empty one, is kept.
SettingsResult<Json> migrate_settings_v3_to_v4(Json doc) {
  return add_missing(std::move(doc), "enabled_mcp_tools", string_array({"codebase-retrieval", "file-retrieval"}));
}
SettingsResult<Json> migrate_settings_v4_to_v5(Json doc) {
  return add_missing(std::move(doc), "custom_extensions", Json::array());
}
SettingsResult<Json> migrate_settings_v5_to_v6(Json doc) {
  return add_missing(std::move(doc), "index_ignore_filenames", string_array({"CLAUDE.md", "AGENTS.md"}));
}
// Reaches one level down, where `add_missing` does not. Without an `embedding` object the document
// passes unchanged and the missing field surfaces in `deserialize_settings`.
SettingsResult<Json> migrate_settings_v6_to_v7(Json doc) {
  if (doc.is_object()) {
    auto it = doc.find("embedding");
    if (it != doc.end() && it->is_object() && !it->contains("voyage_base_url")) (*it)["voyage_base_url"] = nullptr;
  }
  return doc;
}
SettingsResult<Json> migrate_settings_v7_to_v8(Json doc) {
  return add_missing(std::move(doc), "repo_generations", Json::object());
}

// Position is the contract: `load_settings` calls entry i-1 for version i. Raising
// SETTINGS_VERSION needs one more entry at the end and a larger size here and in the header.
const SettingsMigration SETTINGS_MIGRATIONS[7] = {
    migrate_settings_v1_to_v2, migrate_settings_v2_to_v3, migrate_settings_v3_to_v4, migrate_settings_v4_to_v5,
    migrate_settings_v5_to_v6, migrate_settings_v6_to_v7, migrate_settings_v7_to_v8,
};

std::vector<std::string> dedupe_repo_paths(const std::vector<std::string>& repos) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& r : repos) {
    std::string key = repo_key::normalize_repo_path(r);
    // `insert` copies the key, which leaves the local one free to be moved into the result.
    if (seen.insert(key).second) out.push_back(std::move(key));
  }
  return out;
}

Result<Json> parse_json_text(std::string_view text) {
  try {
    Json doc = Json::parse(text.begin(), text.end());
    // The parser takes a NUL byte for the end of the input, so a NUL can only follow the value
    // here (inside a string it is refused). Parsed again with the NUL made an ordinary invalid
    // byte, the text fails as any other content after the value does.
    if (text.find('\0') != std::string_view::npos) {
      // One byte replaces one byte, so the reported position also fits the original text. The copy
      // holds no NUL, so the recursion goes one level deep, and the inner call turns the throw
      // into the returned error.
      std::string plain(text);
      std::replace(plain.begin(), plain.end(), '\0', '\x01');
      return parse_json_text(plain);
    }
    return doc;
  } catch (const nlohmann::json::parse_error& e) {
    // Position: the byte the parser stopped at (1-based in nlohmann), as line and column.
    const std::size_t stop = e.byte == 0 ? 0 : std::min<std::size_t>(e.byte - 1, text.size());
    auto [line, col] = line_and_column(text, stop);
    // The kind, without the "last read" fragment of the input.
    std::string what = e.what();
    // Stands when the library's message has no such part, so none of its unfiltered text is passed
    // on.
    std::string kind = "syntax error";
    if (auto p = what.find("syntax error"); p != std::string::npos) kind = what.substr(p);
    if (auto p = kind.find("; last read:"); p != std::string::npos) kind.erase(p);
    return make_error(fmt::format("{} at line {} column {}", kind, line, col));
  } catch (const nlohmann::json::exception& e) {
    return make_error("invalid JSON document");
  }
}

SettingsResult<void> save_settings(const fs::path& path, const Settings& s) {
  const fs::path folder = path.parent_path();
  if (auto r = create_folder(folder); !r) return r;

  // Serialized before the file is touched: a record that cannot be written, such as one with a
  // non-UTF-8 directory, leaves the old file in place.
  auto body = serialize_settings_map(s, JsonForm::kPretty);
  if (!body) return std::unexpected(SettingsError::corrupt(body.error().full()));
  auto replaced = platform::replace_file(path, *body, 0600, platform::Durability::kSynced);
  if (!replaced) {
    const auto& f = replaced.error();
    const char* step = f.step == platform::ReplaceFailure::Step::kCreate  ? "create tempfile for"
                       : f.step == platform::ReplaceFailure::Step::kWrite ? "write tempfile for"
                                                                          : "persist (rename) tempfile to";
    return std::unexpected(SettingsError::io(step, errno_text(f.err)));
  }
  return {};
}

// Version 8 is read directly, 1 to 7 are migrated, 0 and anything above 8 fail. Those failures
// return before any save, so the file keeps its content.
SettingsResult<Settings> load_settings(const fs::path& home, SettingsWrites writes) {
  const bool write = writes == SettingsWrites::kCreateAndMigrate;
  const fs::path path = settings_path(home);
  // Comes before the stat, so a plain file in place of a folder is reported as a failed directory
  // creation.
  if (write) {
    if (auto r = create_folder(path.parent_path()); !r) return std::unexpected(r.error());
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT means absent. Taking another failure for absence would put defaults over
    // settings that exist but could not be reached.
    if (errno != ENOENT) return std::unexpected(SettingsError::io("read", errno_text(errno)));
    if (!write) return default_settings();
    // Falls through to the normal read, so a first start takes the same path as later ones.
    if (auto r = save_settings(path, default_settings()); !r) return std::unexpected(r.error());
  }

  std::string text;
  if (auto read = read_whole_file(path); !read) {
    return std::unexpected(SettingsError::io("read", errno_text(read.error())));
  } else {
    text = std::move(*read);
  }
  // Checked ahead of the parser, so bad bytes count as a read failure and not as a corrupt file.
  if (!text::is_valid_utf8(text)) {
    return std::unexpected(SettingsError::io("read", "stream did not contain valid UTF-8"));
  }

  auto parsed = parse_json_text(text);
  if (!parsed) return std::unexpected(SettingsError::corrupt(parsed.error().full()));
  Json doc = std::move(*parsed);

  // A missing, negative, fractional or non-numeric version counts as 1. So does an array root,
  // which the steps leave unchanged for `deserialize_settings` to read by position.
  std::uint32_t v = 1;
  if (doc.is_object()) {
    auto it = doc.find("version");
    if (it != doc.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))) {
      // Taken in 64 bits first: 4294967304 is 2^32 + 8 and would narrow to 8, the current version.
      const std::uint64_t wide = it->get<std::uint64_t>();
      // No format version of ours is that large: it can only come from a newer writer.
      if (wide > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(SettingsError::newer_version(wide));
      }
      v = static_cast<std::uint32_t>(wide);
    }
  }

  Settings settings;
  if (v == SETTINGS_VERSION) {
    auto r = deserialize_settings(doc);
    if (!r) return std::unexpected(SettingsError::corrupt(r.error().full()));
    settings = std::move(*r);
  } else if (v == 0) {
    return std::unexpected(SettingsError::migration(0, 1, "version 0 is not a valid schema version"));
  } else if (v > SETTINGS_VERSION) {
    return std::unexpected(SettingsError::newer_version(v));
  } else {
    constexpr std::uint32_t kSteps = sizeof(SETTINGS_MIGRATIONS) / sizeof(SETTINGS_MIGRATIONS[0]);
    // A version 3 file runs entries 2 to 6, ending with v7 to v8. Version 0 was refused above, so
    // i-1 cannot wrap around.
    for (std::uint32_t i = v; i < SETTINGS_VERSION; ++i) {
      if (i - 1 >= kSteps || SETTINGS_MIGRATIONS[i - 1] == nullptr) {
        return std::unexpected(
            SettingsError::migration(i, i + 1, fmt::format("no migration registered for v{}\u2192v{}", i, i + 1)));
      }
      auto stepped = SETTINGS_MIGRATIONS[i - 1](std::move(doc));
      if (!stepped) {
        // An error that already names its migration passes as it is; other kinds are wrapped with
        // the step's numbers.
        if (stepped.error().kind() == SettingsError::Kind::Migration) return std::unexpected(stepped.error());
        return std::unexpected(SettingsError::migration(i, i + 1, stepped.error().message()));
      }
      doc = std::move(*stepped);
    }
    auto r = deserialize_settings(doc);
    if (!r) return std::unexpected(SettingsError::corrupt(r.error().full()));
    settings = std::move(*r);
    // The steps leave `version` alone. Without this line the saved file would keep its old number
    // and be migrated again on the next load.
    settings.version = SETTINGS_VERSION;
    if (write) {
      // Unlike the cleaning below, a migration that cannot be stored fails the load.
      if (auto saved = save_settings(path, settings); !saved) return std::unexpected(saved.error());
    }
  }

  auto cleaned = dedupe_repo_paths(settings.repos);
  // Differs when an entry was dropped or merely respelled; a list that is already clean causes no
  // write.
  if (cleaned != settings.repos) {
    settings.repos = std::move(cleaned);
    if (write) (void)save_settings(path, settings);  // best effort: the next load cleans again
  }
  return settings;
}

ErrorResponse settings_error_response(SettingsError e) {
  Json body = Json::object();
  body["error"] = e.message();
  return ErrorResponse{e.http_status(), "application/json", body.dump()};
}

}  // namespace orvane::config
