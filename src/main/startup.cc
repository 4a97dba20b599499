/*
 * Takes the daemon from a bare process to a serving HTTP socket in one coroutine, `async_main`;
 * the small helpers reduce the settings to what the start-up sweep needs and classify the bind
 * address. Settings are loaded once, moved into a shared object and copied back out as a snapshot,
 * which feeds the sweep and the engine. The engine and the router then share that settings object
 * and a single map of database handles, so both see later changes. The sweep runs before the
 * engine is created, because it deletes index directories.
 */
#include "main/startup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <system_error>

#include "base/base.h"
#include "config/config.h"
#include "indexing/indexing.h"
#include "main/cli.h"
#include "platform/platform.h"
#include "server/server.h"
#include "store/store.h"

namespace orvane::app {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "orvaned";

// Start-up failures bypass logging: one line on standard error, then the exit status.
[[noreturn]] void fail(int code, const std::string& line) {
  // `_Exit` runs no destructors or exit handlers and need not flush stdio, so both streams are
  // flushed by hand; stdout goes first to keep earlier output ahead of the error line.
  std::fflush(stdout);
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

// Compares keys as exact text. With repos {"/b", "/a"} and generations for "/a" and "/gone", only
// "/gone" is returned. Sorting makes the result independent of the container's iteration order.
std::vector<std::string> removed_repo_keys(const config::Settings& settings) {
  std::vector<std::string> extra;
  for (const auto& [key, gen] : settings.repo_generations) {
    if (std::find(settings.repos.begin(), settings.repos.end(), key) == settings.repos.end()) {
      extra.push_back(key);
    }
  }
  std::sort(extra.begin(), extra.end());
  return extra;
}

std::map<std::string, std::uint32_t> generation_map(const config::Settings& settings) {
  return {settings.repo_generations.begin(), settings.repo_generations.end()};
}

// Parses only literal addresses and resolves no names, so "localhost" gives false. For "[::1]",
// five characters long, `substr(1, 3)` yields "::1". Text that does not parse sets `ec` instead of
// throwing and counts as not loopback.
bool is_loopback_bind(const std::string& bind) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(
      bind.starts_with('[') && bind.ends_with(']') ? bind.substr(1, bind.size() - 2) : bind, ec);
  return !ec && addr.is_loopback();
}

void seed_rocksdb_env() { store::set_default_tuning_env(); }

// The engine, its background tasks and the router are locals of this coroutine, so they live as
// long as it stays suspended in `serve`. `runtime` is held by reference and must outlive the task;
// `main` ensures this by blocking on it.
platform::Task<void> async_main(platform::Runtime& runtime, int argc, char** argv) {
  // 1. Storage tuning, before anything can open a database.
  seed_rocksdb_env();
  // 2. Logging.
  log::install_from_env();
  // 3. Command line.
  const cli::Cli args = cli::parse_cli(argc, argv);
  const std::uint16_t port = args.port.value_or(DEFAULT_PORT);
  const std::string bind = args.bind.value_or(DEFAULT_BIND);
  // Descriptors: as many as the hard limit allows, for connections and databases.
  platform::http::raise_descriptor_limit();
  // 4. Home directory.
  const auto home = platform::home_dir();
  if (!home)
    fail(2, "error: could not determine user home directory; set HOME (Unix) or USERPROFILE (Windows)");
  // 5. Settings.
  auto loaded = config::load_settings(*home);
  if (!loaded) fail(2, "error: could not load settings: " + loaded.error().message());
  config::Settings settings = std::move(*loaded);
  // 6. Data directory.
  const fs::path data_dir = args.data_dir       ? *args.data_dir
                            : settings.data_dir ? *settings.data_dir
                                                : config::default_data_dir(*home);
  {
    // The `error_code` overload reports failure without throwing, and a directory that already
    // exists is not an error.
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec)
      fail(2, fmt::format("error: could not create data directory {}: {}", data_dir.string(), ec.message()));
  }
  log::info(kTarget, "data_dir resolved", {{"data_dir", data_dir}});
  // 7. Embedding-cache directory; the cache copes without it.
  const fs::path embeddings_dir = args.embeddings_dir       ? *args.embeddings_dir
                                  : settings.embeddings_dir ? *settings.embeddings_dir
                                                            : config::default_embeddings_dir(*home);
  {
    std::error_code ec;
    fs::create_directories(embeddings_dir, ec);
    if (ec) {
      log::warn(kTarget, "could not pre-create embeddings dir; cache will retry lazily / degrade",
                {{"embeddings_dir", embeddings_dir}, {"error", ec.message()}});
    }
  }
  log::info(kTarget, "embeddings_dir resolved", {{"embeddings_dir", embeddings_dir}});
  // 8. Shared state.
  auto shared_settings = std::make_shared<indexing::SharedSettings>(std::move(settings));
  auto dbs = std::make_shared<store::DbHandleMap>();
  // 9. Start-up snapshot.
  config::Settings snapshot;
  {
    // The original `settings` was moved away above, so later steps use this copy. The inner scope
    // releases the read guard before the sweep and the engine start.
    auto guard = co_await shared_settings->read();
    snapshot = *guard;
  }
  // 10. Sweep of stale index generations, before any database opens.
  // Repositories removed from `repos` keep their `repo_generations` entry, so their left-over
  // directories are swept too; a configured repository's current directory never is, whatever
  // key gives its name.
  store::sweep_stale_generations(data_dir, snapshot.repos, generation_map(snapshot),
                                 removed_repo_keys(snapshot));
  // 11. Indexing engine.
  auto creating = indexing::IndexEngine::create(data_dir, embeddings_dir, snapshot, dbs, shared_settings);
  auto engine = co_await std::move(creating);
  log::info(kTarget, fmt::format("IndexEngine started ({} repos)", snapshot.repos.size()));
  // Status seeding and one watcher per configured repository, in the background.
  auto engine_tasks = indexing::start_engine_tasks(engine, snapshot, runtime.executor());
  // 12. Listening address.
  const std::string addr_text = fmt::format("{}:{}", bind, port);
  auto endpoint = platform::http::parse_socket_address(addr_text);
  if (!endpoint) fail(2, fmt::format("error: invalid bind address '{}': {}", addr_text, endpoint.error()));
  // 13. Router.
  auto router = std::make_shared<server::Router>(
      server::build_router(*home, data_dir, embeddings_dir, engine, dbs, shared_settings, bind));
  // 14. Listening socket.
  const std::string addr = platform::http::format_endpoint(*endpoint);
  platform::asio::ip::tcp::acceptor acceptor(runtime.io());
  {
    // Each step runs only if the previous one succeeded, so `ec` keeps the first failure for the
    // message. Address reuse has to be set before `bind` to have an effect on it.
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (!ec) acceptor.set_option(platform::asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(platform::asio::socket_base::max_listen_connections, ec);
    if (ec) fail(2, fmt::format("error: could not bind to {}: {}", addr, ec.message()));
  }
  // Read back from the bound socket, not copied from `port`: when port 0 is requested, the system
  // picks the real one during `bind`.
  router->shared_state()->port = acceptor.local_endpoint().port();
  if (!is_loopback_bind(bind)) {
    log::warn(kTarget,
              "listening on a non-loopback address: the HTTP API has no authentication, so anyone who can "
              "reach this address can read the settings (including API keys) and control indexing",
              {{"bind", bind}});
  }
  // 15.
  log::info(kTarget, fmt::format("Orvane listening on http://{}", addr));
  // 16. Serve until it fails.
  try {
    // Both callbacks capture the `shared_ptr` by value, so the router stays alive as long as the
    // server holds either of them.
    platform::http::Handler handler = [router](platform::http::Request req) {
      return router->handle(std::move(req));
    };
    platform::http::ServerOptions options;
    options.body_limit = server::BODY_LIMIT;
    options.on_head = [router](const platform::http::Request& head) { return router->check_head(head); };
    auto serving = platform::http::serve(acceptor, std::move(handler), std::move(options));
    co_await std::move(serving);
  } catch (const std::exception& e) {
    // An exception inside `serve` resurfaces at the `co_await` and ends the process here; if
    // `serve` returns normally, `async_main` finishes and `main` returns 0.
    fail(1, fmt::format("server error: {}", e.what()));
  }
}

}  // namespace orvane::app
