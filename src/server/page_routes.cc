/*
 * Serves the settings page and two endpoints that check and add Windows Defender exclusions. The
 * Defender handlers push the blocking work to the runtime's blocking pool, await it and turn the
 * outcome into JSON; an exception from the job becomes a 500 reply with an `error` member. The
 * route lambdas supply the data directory from the application state and the default Defender
 * context.
 */
#include "server/page_routes.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace orvane::server {
namespace {

using platform::http::Response;

Response error_reply(unsigned status, const std::string& text) {
  return Response::json(status, nlohmann::json{{"error", text}}.dump());
}

}  // namespace

Response settings_page() {
  Response r = Response::text(200, std::string(settings_page_html()), "text/html; charset=utf-8");
  // Only the page's own origin may frame it: inside another site's frame it would work fully
  // (its requests are same-origin) under an overlay that steers the user's clicks.
  r.headers.set("Content-Security-Policy", "frame-ancestors 'self'");
  r.headers.set("X-Frame-Options", "SAMEORIGIN");
  return r;
}

platform::Task<Response> defender_status_handler(std::filesystem::path data_dir, DefenderContext ctx) {
  std::string failure;
  try {
    // The job refers to the coroutine's own parameters. They live in its frame, which stays in
    // place while it is suspended on the job.
    auto job = [&data_dir, &ctx] { return check_defender_status(data_dir, ctx); };
    DefenderStatus status = co_await platform::spawn_blocking(job);
    co_return Response::json(200, to_json(status).dump());
  } catch (const std::exception& e) {
    // The message is copied because the exception object ends with the handler, while the reply is
    // built after it.
    failure = e.what();
  }
  co_return error_reply(500, "defender check failed: " + failure);
}

platform::Task<Response> defender_exclude_handler(std::filesystem::path data_dir, DefenderContext ctx) {
  std::string failure;
  try {
    auto job = [&data_dir, &ctx] { return add_defender_exclusions(data_dir, ctx); };
    DefenderExcludeResult result = co_await platform::spawn_blocking(job);
    // A failure that the helper reports itself keeps the result's JSON form with status 500; only
    // a thrown exception yields the `error` form below.
    co_return Response::json(result.success ? 200 : 500, to_json(result).dump());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return error_reply(500, "defender exclude failed: " + failure);
}

void add_page_routes(Router& router) {
  router.add("GET", "/", [](std::shared_ptr<AppState>, RouteRequest) -> platform::Task<Response> {
    co_return settings_page();
  });
  router.add("GET", "/api/defender-status",
             [](std::shared_ptr<AppState> state, RouteRequest) -> platform::Task<Response> {
               auto reply = defender_status_handler(state->data_dir, default_defender_context());
               co_return co_await std::move(reply);
             });
  router.add("POST", "/api/defender-exclude",
             [](std::shared_ptr<AppState> state, RouteRequest) -> platform::Task<Response> {
               auto reply = defender_exclude_handler(state->data_dir, default_defender_context());
               co_return co_await std::move(reply);
             });
}

}  // namespace orvane::server
