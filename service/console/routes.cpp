/*
 * Builds one catch-all route whose callback passes each request head to the worker, held by
 * reference, which must outlive the routes.
 */
#include "service/console/routes.h"

namespace console {

std::vector<http::Route> console_routes(ConsoleWorker& console, std::function<bool()> stopping) {
    return {{"*", "/*",
             [&console, stopping = std::move(stopping)](const http::HttpHead& head) {
                 return console.head(head, stopping);
             },
             "console", http::kConsoleListener, nullptr}};
}

}  // namespace console
