// Framework detectors and the edges they add.
//
// Some calls never appear as calls in the syntax tree: a web framework calls a route handler, React
// renders a component, Spring calls an annotated controller method. Five detectors (React, Express,
// Django, Spring, gin) each decide once per index run whether their framework is used in the
// repository (`detect`), and the active ones then add raw edges per parsed file (`extract`), found
// with regular expressions over the file's text.
//
// Use: build a registry with `new_framework_registry`, call `detect_frameworks` once over the run's
// file set with a reader built from `detection_reader_options`, then share the registry read-only
// and call `extract_framework_edges` per file.
//
// Thread safety: detectors are stateless. `detect_frameworks` changes the registry and must not run
// concurrently with anything else on it; afterwards `extract_framework_edges` may be called from
// many threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "indexing/import_resolver/repo_files.h"
#include "parsing/parsing.h"

namespace orvane::indexing::frameworks {

// The argument of `detect`, borrowed for the call. `reader` is given the members of `files` as they
// stand; a member it cannot read counts as not matching.
struct DetectInput {
  const PathSet& files;
  const TextReader& reader;
};

class FrameworkDetector {
 public:
  virtual ~FrameworkDetector() = default;
  // The detector's fixed name ("react", "express", "django", "spring", "go-gin").
  virtual std::string_view name() const = 0;
  // True when the framework is used in the repository.
  virtual bool detect(const DetectInput& input) const = 0;
  // The framework edges of one file; empty for a file the detector does not handle. Never fails.
  virtual std::vector<parsing::RawEdge> extract(std::string_view path, std::string_view content,
                                                std::span<const parsing::Symbol> symbols) const = 0;
};

class ReactDetector final : public FrameworkDetector {
 public:
  std::string_view name() const override { return "react"; }
  bool detect(const DetectInput& input) const override;
  std::vector<parsing::RawEdge> extract(std::string_view path, std::string_view content,
                                        std::span<const parsing::Symbol> symbols) const override;
};

class ExpressDetector final : public FrameworkDetector {
 public:
  std::string_view name() const override { return "express"; }
  bool detect(const DetectInput& input) const override;
  std::vector<parsing::RawEdge> extract(std::string_view path, std::string_view content,
                                        std::span<const parsing::Symbol> symbols) const override;
};

class DjangoDetector final : public FrameworkDetector {
 public:
  std::string_view name() const override { return "django"; }
  bool detect(const DetectInput& input) const override;
  std::vector<parsing::RawEdge> extract(std::string_view path, std::string_view content,
                                        std::span<const parsing::Symbol> symbols) const override;
};

class SpringDetector final : public FrameworkDetector {
 public:
  std::string_view name() const override { return "spring"; }
  bool detect(const DetectInput& input) const override;
  std::vector<parsing::RawEdge> extract(std::string_view path, std::string_view content,
                                        std::span<const parsing::Symbol> symbols) const override;
};

class GoGinDetector final : public FrameworkDetector {
 public:
  std::string_view name() const override { return "go-gin"; }
  bool detect(const DetectInput& input) const override;
  std::vector<parsing::RawEdge> extract(std::string_view path, std::string_view content,
                                        std::span<const parsing::Symbol> symbols) const override;
};

// The extraction rules behind the detectors' `extract`.
//
// React (.tsx .jsx .js .ts): an edge to every element whose name starts with an upper-case letter
// (Foo, Foo.Bar), from the file's first function or method, except to that caller itself.
std::vector<parsing::RawEdge> extract_react_usages(std::string_view path, std::string_view content,
                                                   std::span<const parsing::Symbol> symbols);
// Express (.js .ts .mjs .cjs): the named handler of every app/router/server route, then every
// middleware named as the first argument of use.
std::vector<parsing::RawEdge> extract_express_routes(std::string_view path, std::string_view content,
                                                     std::span<const parsing::Symbol> symbols);
// Django (urls.py): the view named in every path/re_path, then every class view's class.
std::vector<parsing::RawEdge> extract_django_routes(std::string_view path, std::string_view content,
                                                    std::span<const parsing::Symbol> symbols);
// Spring (.java .kt): a Uses edge to every @Autowired field type, then a Call edge to the method
// that follows every request-mapping annotation, from the file's first class.
std::vector<parsing::RawEdge> extract_spring(std::string_view path, std::string_view content,
                                             std::span<const parsing::Symbol> symbols);
// gin (.go): the handler of every route or Use call; a dotted handler pkg.Name gives the callee
// Name with the import path pkg.
std::vector<parsing::RawEdge> extract_gin_routes(std::string_view path, std::string_view content,
                                                 std::span<const parsing::Symbol> symbols);

struct FrameworkRegistry {
  // React, Express, Django, Spring, gin, in that order.
  std::vector<std::unique_ptr<FrameworkDetector>> detectors;
  // Indexes into `detectors` of those whose last `detect` said yes, ascending.
  std::vector<std::size_t> active;
  // Set once `detect_frameworks` has run, whatever it found.
  bool detected = false;
};

FrameworkRegistry new_framework_registry();

// Runs every detector in registry order and records the active ones; replaces an earlier result.
void detect_frameworks(FrameworkRegistry& registry, const DetectInput& input);

inline constexpr const char* FRAMEWORKS_LOG_TARGET = "orvaned::indexing::frameworks";

// The options of the reader that detection reads a repository through: files beneath `root`
// reached through no link, regular files of at most `platform::REPO_FILE_PROBE_LIMIT` bytes, one
// warning per refused file.
platform::RepoFileReaderOptions detection_reader_options(std::string root);

// The edges of every active detector for one file, concatenated in the order of `active`.
std::vector<parsing::RawEdge> extract_framework_edges(const FrameworkRegistry& registry,
                                                      std::string_view path, std::string_view content,
                                                      std::span<const parsing::Symbol> symbols);

}  // namespace orvane::indexing::frameworks
