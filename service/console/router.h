// The console's one router table: every method and path of the console with the handler that
// answers it and who may call it. The checks are made here once, in this order: a request
// that changes something must come from the console's own pages (same origin); the sign-in
// needs no session, every other API route one; a state-changing request must carry the
// session's request token; then the path's shape (404), the administrator routes (403), the
// path's parameters (each its own 404), the method (405 with Allow). Pages' files are GET only.
#pragma once

#include <cstdint>

#include "service/console/console.h"

namespace console {

ConsoleResult route_console(ConsoleContext& console, const http::HttpRequest& request, int64_t now);

}  // namespace console
