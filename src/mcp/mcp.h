// MCP: the Model Context Protocol service over the streamable-HTTP transport (sessions, the
// dispatch of a session's requests, server-sent answers), the MCP endpoints of the HTTP listener
// (the global service, one service per configured repository and the two tool endpoints), the
// tool records with their argument decoding, and the bodies of the two tools shared by the MCP
// sessions and the HTTP tool endpoints.
//
// Public headers of src/mcp: this one, endpoints.h, service.h, handler.h, tools.h and bodies.h;
// other folders include this header only. paths.h, render.h and wait.h are internal.
//
// Thread safety: services and endpoints are called from many connections at once; a session's
// handler is built once and only read afterwards; the tool bodies may run in any number of tasks
// at once and share only the process's objects (settings, engine, database map), which guard
// themselves.
#pragma once

#include "mcp/bodies.h"
#include "mcp/endpoints.h"
#include "mcp/handler.h"
#include "mcp/service.h"
#include "mcp/tools.h"
