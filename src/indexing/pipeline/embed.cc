/*
 * Turns the chunk texts of prepared files into vectors, asking the cache first and the embedding
 * service for the rest, and runs this for several files at once. `embed_batches` takes a semaphore
 * permit, then a file, and starts a detached `embed_one` that owns both; that task calls
 * `embed_with_cache`, publishes events and sends the result on. Vectors are matched to chunks by
 * index throughout, with an empty vector meaning none. The tasks share one `StageCtx`, and the
 * first failure is stored there before the run's token is cancelled.
 */
#include "indexing/pipeline/embed.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/base.h"
#include "platform/platform.h"

namespace orvane::indexing {

namespace {

namespace asio = platform::asio;
using platform::Task;
using Vectors = std::vector<std::vector<float>>;

constexpr std::string_view kTarget = "orvaned::indexing::pipeline";

// Copies the texts at the given indexes in the order of `at`, so the k-th answer of the service
// belongs to index `at[k]`; `place` relies on this pairing. Indexes are not checked and must lie
// within `texts`.
std::vector<std::string> gather(const std::vector<std::string>& texts, const std::vector<std::size_t>& at) {
  std::vector<std::string> out;
  out.reserve(at.size());
  for (std::size_t i : at) out.push_back(texts[i]);
  return out;
}

// The service's vectors for `texts`, one per text; a cancelled token ends the wait at once.
Task<Result<Vectors>> embed_texts(const embedding::VoyageClient& client, std::vector<std::string> texts,
                                  const platform::CancellationToken* cancel) {
  Result<Vectors> got = std::unexpected(Error());
  if (cancel == nullptr) {
    auto t = client.embed_documents(texts, embedding::InputType::Document, nullptr);
    got = co_await std::move(t);
  } else {
    if (cancel->is_cancelled()) co_return make_error("indexing cancelled", ErrorKind::kCancelled);
    using namespace asio::experimental::awaitable_operators;
    // Whichever side finishes first decides: index 0 holds the service's answer, index 1 means the
    // token fired. `texts` is a by-value parameter, so it lives in this coroutine's frame for the
    // whole call.
    auto either = platform::on_strand(client.embed_documents(texts, embedding::InputType::Document, cancel) ||
                                      cancel->cancelled());
    auto which = co_await std::move(either);
    if (which.index() == 1) co_return make_error("indexing cancelled", ErrorKind::kCancelled);
    got = std::move(std::get<0>(which));
  }
  // Callers pair vectors with texts by position, so a short or long answer is refused as a whole:
  // 2 vectors for 3 texts is an error, not a partial result.
  if (got && got->size() != texts.size()) {
    co_return make_error("the embedding service returned " + std::to_string(got->size()) + " vectors for " +
                         std::to_string(texts.size()) + " texts");
  }
  co_return got;
}

// Writes to the cache off the coroutine's thread and waits for it to end. The job owns its texts
// and vectors; a standard exception is logged and swallowed, because the file's embeddings are
// already in hand. `path` is a reference, so the caller must keep it alive until the await
// returns.
Task<void> cache_put(std::shared_ptr<const embedding::EmbeddingCache> cache, std::vector<std::string> texts,
                     Vectors vectors, const std::string& path) {
  auto job = [cache, texts = std::move(texts), vectors = std::move(vectors)] {
    cache->put_many(texts, vectors);
  };
  try {
    co_await platform::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    log::warn(kTarget, "cache put_many panicked (non-fatal)", {{"file", path}, {"error", e.what()}});
  }
}

// Labels the cause rather than replacing it, which lets `embed_one` still recognise a cancellation
// by its kind. `message` must end in a space, since the path is appended directly.
Error wrap(const char* message, const std::string& path, Error cause) {
  return Error::labelled(std::string(message) + path, std::move(cause));
}

// Undoes `gather`: with `at` = {1, 4}, vector 0 goes to slot 1 and vector 1 to slot 4. Slots not
// named in `at` are left as they are.
void place(Vectors& out, const std::vector<std::size_t>& at, Vectors&& vectors) {
  for (std::size_t k = 0; k < at.size() && k < vectors.size(); ++k) out[at[k]] = std::move(vectors[k]);
}

}  // namespace

Task<Result<EmbedOutcome>> embed_with_cache(std::shared_ptr<const embedding::VoyageClient> client,
                                            std::shared_ptr<const embedding::EmbeddingCache> cache,
                                            const Prepared& file, const platform::CancellationToken* cancel,
                                            const CacheHooks* hooks) {
  EmbedOutcome out;
  const std::size_t n = file.chunks.size();
  if (n == 0) co_return out;
  std::vector<std::string> texts;
  texts.reserve(n);
  for (const auto& c : file.chunks) texts.push_back(c.content);

  if (!cache) {
    out.cache_misses = n;
    // With neither cache nor client the file still succeeds: each chunk gets an empty vector and
    // counts as a miss.
    if (!client) {
      out.embeddings.assign(n, {});
      co_return out;
    }
    auto t = embed_texts(*client, std::move(texts), cancel);
    auto got = co_await std::move(t);
    if (!got) co_return std::unexpected(wrap("embed failed for ", file.path, std::move(got.error())));
    out.embeddings = std::move(*got);
    co_return out;
  }

  // Lookup. A lookup that fails as a whole serves nothing: every text is a miss.
  embedding::EmbeddingCache::Lookup found;
  {
    std::function<embedding::EmbeddingCache::Lookup(std::span<const std::string>)> lookup;
    if (hooks != nullptr && hooks->get_many) lookup = hooks->get_many;
    // The job takes its own copies of the cache handle, the hook and the texts. `texts` must be
    // copied, not moved, because the re-embedding below gathers from it again.
    auto job = [cache, lookup, texts] { return lookup ? lookup(texts) : cache->get_many(texts); };
    try {
      found = co_await platform::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
      log::warn(kTarget, "embedding cache lookup task failed; every text is treated as a miss",
                {{"file", file.path}, {"error", e.what()}});
      found = {};
    }
  }
  // `n` is above zero here, so a lookup with neither hits nor misses told nothing about the texts.
  // Listing each index as a miss sends the file down the miss path, and also guarantees that
  // `hits.front()` exists in the all-hit path.
  if (found.hits.empty() && found.misses.empty()) {
    for (std::size_t i = 0; i < n; ++i) found.misses.push_back(i);
  }

  Vectors result(n);
  if (found.misses.empty()) {
    // All-hit path.
    const std::size_t dim = found.hits.front().second.size();
    std::vector<std::size_t> mismatched;
    for (auto& [i, v] : found.hits) {
      if (v.size() == dim) {
        result[i] = std::move(v);
      } else {
        mismatched.push_back(i);
      }
    }
    if (!mismatched.empty() && client) {
      auto t = embed_texts(*client, gather(texts, mismatched), cancel);
      auto got = co_await std::move(t);
      if (!got) {
        co_return std::unexpected(
            wrap("embed failed for dim-mismatched entries in ", file.path, std::move(got.error())));
      }
      // The cache gets a copy of the vectors, and this has to come before `place`, which moves
      // them out of `got`.
      auto put = cache_put(cache, gather(texts, mismatched), *got, file.path);
      co_await std::move(put);
      place(result, mismatched, std::move(*got));
    }
    out.embeddings = std::move(result);
    out.cache_hits = n - mismatched.size();
    out.cache_misses = mismatched.size();
    out.all_cached = mismatched.empty();
    co_return out;
  }

  // Miss path.
  const std::size_t misses = found.misses.size();
  // The comparison keeps the unsigned subtraction from wrapping: 5 texts with 2 misses give 3
  // hits, and a miss count of `n` or more gives 0.
  out.cache_hits = n > misses ? n - misses : 0;
  out.cache_misses = misses;
  // Without a client the hits are used whatever their length, and the missing chunks keep empty
  // vectors.
  if (!client) {
    for (auto& [i, v] : found.hits) result[i] = std::move(v);
    out.embeddings = std::move(result);
    co_return out;
  }
  {
    auto t = embed_texts(*client, gather(texts, found.misses), cancel);
    auto got = co_await std::move(t);
    if (!got) {
      co_return std::unexpected(
          wrap("embed failed for cache-miss texts in ", file.path, std::move(got.error())));
    }
    if (got->empty()) {
      for (auto& [i, v] : found.hits) result[i] = std::move(v);
      out.embeddings = std::move(result);
      co_return out;
    }
    // Here the fresh vectors set the expected length, not the cached ones. A hit of another length
    // is treated as out of date and embedded again below, so that it is not mixed with the new
    // vectors.
    const std::size_t dim = got->front().size();
    auto put = cache_put(cache, gather(texts, found.misses), *got, file.path);
    co_await std::move(put);
    place(result, found.misses, std::move(*got));

    std::vector<std::size_t> mismatched;
    for (auto& [i, v] : found.hits) {
      if (v.size() == dim) {
        result[i] = std::move(v);
      } else {
        mismatched.push_back(i);
      }
    }
    if (!mismatched.empty()) {
      auto t2 = embed_texts(*client, gather(texts, mismatched), cancel);
      auto again = co_await std::move(t2);
      if (!again) {
        co_return std::unexpected(
            wrap("re-embed failed for dim-mismatched hits in ", file.path, std::move(again.error())));
      }
      auto put2 = cache_put(cache, gather(texts, mismatched), *again, file.path);
      co_await std::move(put2);
      place(result, mismatched, std::move(*again));
    }
  }
  out.embeddings = std::move(result);
  co_return out;
}

namespace {

// What the file tasks of one run have in common. `embed_batches` and each detached task hold it
// through a shared pointer, so it lasts as long as its last user.
struct StageCtx {
  std::vector<std::string> key_hints;
  Progress progress;
  std::shared_ptr<RunShared> shared;
  std::optional<platform::CancellationToken> cancel;
  std::shared_ptr<const embedding::VoyageClient> client;
  std::shared_ptr<const embedding::EmbeddingCache> cache;
  Events events;
  CacheHooks cache_hooks;
};

// A run without a token counts as not cancelled.
bool is_cancelled(const StageCtx& ctx) { return ctx.cancel && ctx.cancel->is_cancelled(); }

Task<void> embed_one(std::shared_ptr<StageCtx> ctx, PreparedFile msg, platform::AsyncSemaphore::Permit permit,
                     platform::Sender<EmbeddedFile> tx) {
  if (is_cancelled(*ctx)) co_return;
  if (auto* skipped = std::get_if<Skipped>(&msg)) {
    publish(ctx->events, IndexEvent::FileSkipped{skipped->path, skipped->reason});
    // A skipped file goes no further than this stage, so it is counted as done here. `fetch_add`
    // returns the old value; adding 1 gives the count including this file, even when tasks finish
    // together.
    const std::uint64_t n = ctx->shared->files_done.fetch_add(1) + 1;
    if (ctx->progress) {
      auto t = bump_indexed_files(*ctx->progress, n);
      co_await std::move(t);
    }
    co_return;
  }
  Prepared& file = std::get<Prepared>(msg);
  const auto queue_wait = whole_ms(std::chrono::steady_clock::now() - file.prepared_at);
  publish(ctx->events, IndexEvent::FileParsed{file.path, file.chunks.size(), file.symbols.size(),
                                              file.parse_ms, queue_wait});
  const std::string key_hint = ctx->key_hints.empty() ? std::string() : ctx->key_hints.front();
  const Instant start = std::chrono::steady_clock::now();
  const platform::CancellationToken* cancel = ctx->cancel ? &*ctx->cancel : nullptr;
  auto t = embed_with_cache(ctx->client, ctx->cache, file, cancel, &ctx->cache_hooks);
  auto outcome = co_await std::move(t);
  if (!outcome) {
    // A wait ended by the run's own cancellation is not an embedding failure.
    if (outcome.error().kind() == ErrorKind::kCancelled && is_cancelled(*ctx)) co_return;
    const std::string rendered = outcome.error().full();
    log::warn(kTarget, "embed failed — aborting index", {{"file", file.path}, {"error", rendered}});
    {
      // Only the first failure is kept. It is stored before the token is cancelled, so whoever
      // wakes on that cancellation can already read the reason, and the lock is let go before
      // `cancel` runs.
      std::lock_guard lock(ctx->shared->mu);
      if (!ctx->shared->first_error) ctx->shared->first_error = rendered;
    }
    if (ctx->cancel) ctx->cancel->cancel();
    co_return;
  }
  EmbeddedFile out;
  out.embed_ms = whole_ms(std::chrono::steady_clock::now() - start);
  // Vectors for chunks 0 and 2 but not 1 leave both flags false: the file is neither without
  // embeddings nor complete. With no chunks the loop does not run, so `all_vectors` is true and
  // `no_embeddings` false.
  bool any = false;
  bool all = true;
  for (std::size_t i = 0; i < file.chunks.size(); ++i) {
    const bool has = i < outcome->embeddings.size() && !outcome->embeddings[i].empty();
    any = any || has;
    all = all && has;
  }
  out.no_embeddings = !file.chunks.empty() && !any;
  out.all_vectors = all;
  // Must run before the moves below, which empty `file.path` and `file.chunks`.
  publish(ctx->events, IndexEvent::FileEmbedded{file.path, file.chunks.size(), out.embed_ms,
                                                outcome->all_cached, key_hint});
  out.embedded_at = std::chrono::steady_clock::now();
  out.path = std::move(file.path);
  out.symbols = std::move(file.symbols);
  out.chunks = std::move(file.chunks);
  out.embeddings = std::move(outcome->embeddings);
  out.raw_edges = std::move(file.raw_edges);
  out.prepared_at = file.prepared_at;
  out.mtime = file.mtime;
  out.size = file.size;
  out.cache_hits = outcome->cache_hits;
  out.cache_misses = outcome->cache_misses;
  // The permit is held until the file is accepted, so a full second channel holds the stage back.
  (void)co_await tx.send(std::move(out));
  permit.release();
}

}  // namespace

Task<void> embed_batches(StageTwo stage) {
  auto ctx = std::make_shared<StageCtx>();
  ctx->key_hints = std::move(stage.key_hints);
  ctx->progress = std::move(stage.progress);
  ctx->shared = std::move(stage.shared);
  ctx->cancel = std::move(stage.cancel);
  ctx->client = std::move(stage.client);
  ctx->cache = std::move(stage.cache);
  ctx->events = std::move(stage.events);
  ctx->cache_hooks = std::move(stage.cache_hooks);
  // A semaphore of size 0 would leave the first acquire waiting forever, so 0 is raised to 1. The
  // closing drain uses the same rule and must stay in step.
  auto sem = std::make_shared<platform::AsyncSemaphore>(stage.concurrency == 0 ? 1 : stage.concurrency);
  const auto ex = co_await asio::this_coro::executor;
  {
    platform::Receiver<PreparedFile> rx = std::move(stage.rx);
    for (;;) {
      // The permit is taken before the file. With concurrency 4 and four files in work, a fifth
      // stays in the channel, which lets a full channel slow stage 1 down.
      auto permit = co_await sem->acquire();
      // Stop when the run is cancelled, or when stage 3 has stopped taking files (a write failed):
      // embedding files nobody stores would only spend the service's quota.
      if (is_cancelled(*ctx) || stage.tx.is_closed()) break;
      std::optional<PreparedFile> msg;
      if (ctx->cancel) {
        using namespace asio::experimental::awaitable_operators;
        auto either = platform::on_strand(rx.recv() || ctx->cancel->cancelled());
        auto which = co_await std::move(either);
        if (which.index() == 1) break;
        msg = std::move(std::get<0>(which));
      } else {
        msg = co_await rx.recv();
      }
      // No message means the first channel is finished; the files already started carry on in
      // their own tasks.
      if (!msg) break;
      auto task = embed_one(ctx, std::move(*msg), std::move(permit), stage.tx);
      platform::spawn_detached(ex, std::move(task));
    }
  }  // the first channel's receiver goes here; stage 1's later sends fail
  // Keep the semaphore alive until every file task has released its permit.
  std::size_t want = stage.concurrency == 0 ? 1 : stage.concurrency;
  { auto dead = std::move(stage.tx); }
  // Permits are collected and kept, so none is counted twice: with concurrency 3, the third
  // acquire succeeds only once the last running file has given its permit back. This stage's own
  // sender is already gone by then, leaving just the tasks' copies to hold the second channel
  // open.
  std::vector<platform::AsyncSemaphore::Permit> all;
  for (std::size_t i = 0; i < want; ++i) all.push_back(co_await sem->acquire());
}

}  // namespace orvane::indexing
