// The routes of the settings page and of the Windows Defender helper: GET `/` (the page),
// GET `/api/defender-status` and POST `/api/defender-exclude`.
//
// The page is one HTML document (its styles and script inside) compiled into the program at build
// time from src/server/page/ and served unchanged.
//
// Thread safety: every function here may run on any thread at once.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/platform.h"
#include "server/defender.h"
#include "server/router.h"

namespace orvane::server {

// The page's bytes, the same on every call.
std::string_view settings_page_html();

// GET `/`: 200, "text/html; charset=utf-8", the page, with "Content-Security-Policy:
// frame-ancestors 'self'" and "X-Frame-Options: SAMEORIGIN" so that no other origin can frame it.
platform::http::Response settings_page();

// The Defender endpoints; PowerShell runs as one job on the blocking pool.
platform::Task<platform::http::Response> defender_status_handler(std::filesystem::path data_dir,
                                                                 DefenderContext ctx);
platform::Task<platform::http::Response> defender_exclude_handler(std::filesystem::path data_dir,
                                                                  DefenderContext ctx);

// Registers GET `/`, GET `/api/defender-status` and POST `/api/defender-exclude`.
void add_page_routes(Router& router);

}  // namespace orvane::server
