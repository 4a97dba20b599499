// The settings file ~/.tamsolk/orvane/settings.json: its location, load (created with defaults when
// absent, migrated from older format versions, repository list cleaned), atomic save, and errors.
//
// Thread safety: the functions hold no state; they block on file I/O (run them on the blocking pool
// from async code). Every load-modify-save cycle in the process must hold `settings_writer_lock()`
// (settings_lock.h) so that two writers never lose each other's change.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace orvane::config {

class SettingsError {
 public:
  enum class Kind { Io, Corrupt, NewerVersion, Migration };

  static SettingsError io(std::string op, std::string error) {
    return SettingsError(Kind::Io, std::move(op), std::move(error), 0, 0);
  }
  static SettingsError corrupt(std::string error) { return SettingsError(Kind::Corrupt, {}, std::move(error), 0, 0); }
  // The version as found in the file, which may lie beyond the 32-bit range of the format.
  static SettingsError newer_version(std::uint64_t v) { return SettingsError(Kind::NewerVersion, {}, {}, v, 0); }
  static SettingsError migration(std::uint32_t from, std::uint32_t to, std::string error) {
    return SettingsError(Kind::Migration, {}, std::move(error), from, to);
  }

  Kind kind() const { return kind_; }
  // The message form, e.g. "failed to read settings: Permission denied".
  std::string message() const;
  // 409 for NewerVersion, 500 otherwise.
  unsigned http_status() const { return kind_ == Kind::NewerVersion ? 409 : 500; }

 private:
  SettingsError(Kind k, std::string op, std::string error, std::uint64_t a, std::uint32_t b)
      : kind_(k), op_(std::move(op)), error_(std::move(error)), a_(a), b_(b) {}
  Kind kind_;
  std::string op_;
  std::string error_;
  std::uint64_t a_;  // NewerVersion: the version; Migration: from
  std::uint32_t b_;  // Migration: to
};

template <class T>
using SettingsResult = std::expected<T, SettingsError>;

std::filesystem::path settings_path(const std::filesystem::path& home);
std::filesystem::path default_data_dir(const std::filesystem::path& home);
std::filesystem::path default_embeddings_dir(const std::filesystem::path& home);
// Whether `path` names the settings file of a home directory: it ends in
// "/.tamsolk/orvane/settings.json". It holds the API keys, so no walk ever lists it, whichever
// repository holds it and wherever the data directory lies.
bool is_settings_file_path(std::string_view path);

// What a load may write: start-up and the tools create a missing file and save a migrated or
// cleaned one; a read for a GET writes nothing (a missing file reads as the defaults, an older
// one as its migration in memory).
enum class SettingsWrites { kCreateAndMigrate, kNone };
SettingsResult<Settings> load_settings(const std::filesystem::path& home,
                                       SettingsWrites writes = SettingsWrites::kCreateAndMigrate);
// Replaces the file at `path` with the pretty JSON of `s` through a 0600 temporary file that is
// flushed before the rename; the folder is flushed after it.
SettingsResult<void> save_settings(const std::filesystem::path& path, const Settings& s);

using SettingsMigration = SettingsResult<Json> (*)(Json);
// Entry v-1 turns a document of version v into one of version v+1 (1 <= v <= 7).
extern const SettingsMigration SETTINGS_MIGRATIONS[7];
SettingsResult<Json> migrate_settings_v1_to_v2(Json doc);
SettingsResult<Json> migrate_settings_v2_to_v3(Json doc);
SettingsResult<Json> migrate_settings_v3_to_v4(Json doc);
SettingsResult<Json> migrate_settings_v4_to_v5(Json doc);
SettingsResult<Json> migrate_settings_v5_to_v6(Json doc);
SettingsResult<Json> migrate_settings_v6_to_v7(Json doc);
SettingsResult<Json> migrate_settings_v7_to_v8(Json doc);

// The repository list as keys, each once, in order of first occurrence.
std::vector<std::string> dedupe_repo_paths(const std::vector<std::string>& repos);

// Parses JSON text. The error names line, column and kind of the fault, never a fragment of the
// text (the file holds API keys).
Result<Json> parse_json_text(std::string_view text);

// The HTTP answer for a settings failure: {"error": message} as application/json.
struct ErrorResponse {
  unsigned status;
  std::string content_type;
  std::string body;
};
ErrorResponse settings_error_response(SettingsError e);

}  // namespace orvane::config
