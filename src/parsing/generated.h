// Recognises, by path alone, files that a generator, a build or a package manager wrote: protocol
// buffer and RPC stubs, mocks, bindings, parser output, designer files, migrations, build output,
// dependency folders and caches. Used only to order candidates and hits, never to skip a file.
//
// Thread safety: the compiled pattern set is built once on first use (concurrent first callers wait
// for that one build) and is read-only afterwards; call from any thread.
#pragma once

#include <span>
#include <string_view>

namespace orvane::parsing {

// True when any of the generated-file patterns matches somewhere in `path`, after every '\' is
// turned into '/'. Case-sensitive; nothing is resolved or made relative.
bool is_generated_file(std::string_view path);

// The patterns, in order, exactly as the set receives them (exposed for tests).
std::span<const std::string_view> generated_file_pattern_texts();

}  // namespace orvane::parsing
