// The HTTP side of the service: the router every request goes through under the Host and Origin
// rules, with the route groups of the JSON API (configuration, index control and status, the
// index event stream, queries, the index views, ignored files, the embedding cache), the MCP
// routes, the settings page compiled in from page/ and the Windows Defender helper.
//
// Public headers of src/server: this one, router.h (`build_router`, `Router`) and app_state.h (the
// state every handler receives); other folders include this header only. The route groups'
// headers (*_handlers.h, mcp_routes.h, page_routes.h), addressing.h, request_guard.h and
// defender.h are internal: `build_router` registers every group. page/ holds the settings page's
// sources, which the build compiles into the program.
//
// Thread safety: the route table is filled before serving; `Router::handle` may then run on any
// thread, from many connections at once. The application state does not change after
// `build_router` except the port, set once at start-up; the shared objects guard themselves.
#pragma once

#include "server/app_state.h"
#include "server/router.h"
