// Writes the index of one repository for the settings page benchmark: 50,000 chunks in 1,000
// files, and 300 symbols with 1,500 calls among them, so that the call graph endpoint answers at
// its caps (250 nodes, 600 edges). Usage: page_seed_index DATA_DIR REPO_KEY
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/runtime.h"
#include "store/db.h"
#include "store/index_ops.h"
#include "store/metadata.h"
#include "store/rows.h"

using namespace orvane;

namespace {

constexpr int kFiles = 1000;
constexpr int kChunksPerFile = 50;
// Symbol i is placed in file i * 3, so three times this count must not exceed kFiles: the last
// symbol, 299, lands in file 897.
constexpr int kSymbols = 300;
constexpr int kCallsPerSymbol = 5;
const char* const kExts[] = {"rs", "py", "ts", "go", "cpp", "java", "c", "h"};

// The path depends only on the key and f, so symbols can name files written earlier. File 45
// becomes src/mod5/file45.java. As 8 divides 40, a directory holds a single extension.
std::string file_name(const std::string& key, int f) {
  return key + "/src/mod" + std::to_string(f % 40) + "/file" + std::to_string(f) + "." + kExts[f % 8];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: page_seed_index DATA_DIR REPO_KEY\n");
    return 2;
  }
  const std::filesystem::path data = argv[1];
  const std::string key = argv[2];
  platform::Runtime rt(2, 2);
  auto dbs = std::make_shared<store::DbHandleMap>();
  store::DbHandle db;
  // The lambda captures nothing and takes its values as parameters, because a coroutine keeps its
  // parameters in its own frame but not the captures. The pointer to db stays valid since block_on
  // waits for the end.
  rt.block_on([](store::SharedDbHandleMap dbs, std::filesystem::path data, std::string key,
                 store::DbHandle* out) -> platform::Task<void> {
    auto open = store::get_or_open_db(dbs, data, key, 0);
    auto r = co_await std::move(open);
    if (r) *out = *r;
  }(dbs, data, key, &db));
  if (!db) {
    std::fprintf(stderr, "cannot open the database\n");
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  // Packed once and shared by every chunk, so all embeddings are equal.
  const std::string packed = store::pack_embedding(std::vector<float>(1024, 0.25f));
  for (int f = 0; f < kFiles; ++f) {
    const std::string file = file_name(key, f);
    std::vector<store::ChunkRecord> rows;
    for (int c = 0; c < kChunksPerFile; ++c) {
      // Line ranges do not overlap: chunk 0 covers 1 to 9, chunk 1 covers 11 to 19 and chunk 49
      // covers 491 to 499.
      rows.push_back({file, static_cast<std::uint64_t>(c * 10 + 1), static_cast<std::uint64_t>(c * 10 + 9),
                      "fn body_" + std::to_string(c) + "() {\n    step(" + std::to_string(c) + ");\n}\n",
                      packed, std::nullopt});
    }
    if (!store::blocking::insert_chunk_rows(*db, std::move(rows))) return 1;
    if (!store::blocking::upsert_file_meta(*db, {file, 1700000000, 4096 + f, key, kChunksPerFile, 0})) return 1;
  }
  std::vector<store::SymbolRow> syms;
  for (int i = 0; i < kSymbols; ++i) {
    syms.push_back({"sym" + std::to_string(i),
                    "handler_" + std::to_string(i),
                    "function",
                    file_name(key, i * 3),
                    1,
                    9,
                    {},
                    {}});
  }
  // Passed without a move, since the call rows below still read the file of each symbol.
  if (!store::blocking::upsert_symbol_rows(*db, syms)) return 1;
  std::vector<store::CallRow> calls;
  for (int i = 0; i < kSymbols; ++i) {
    for (int k = 1; k <= kCallsPerSymbol; ++k) {
      // Symbol 0 calls 31, 62, 93, 124 and 155. For k from 1 to 5 the callees of a symbol differ
      // and are never the symbol itself. As 7 and 300 share no factor, each symbol is also called
      // exactly five times.
      const std::string in = "sym" + std::to_string(i),
                        out = "sym" + std::to_string((i * 7 + k * 31) % kSymbols);
      calls.push_back({in, out, k, syms[i].file, syms[(i * 7 + k * 31) % kSymbols].file, in, out});
    }
  }
  if (!store::blocking::insert_call_rows(*db, calls)) return 1;
  std::printf("seeded %d chunks in %d files, %d symbols, %zu calls in %.0f ms\n", kFiles * kChunksPerFile,
              kFiles, kSymbols, calls.size(),
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
