#include "service/console/routes.h"

std::vector<Route> console_routes(ConsoleWorker& console, std::function<bool()> stopping) {
    return {{"*", "/*",
             [&console, stopping = std::move(stopping)](const HttpHead& head) {
                 return console.head(head, stopping);
             },
             "console", kConsoleListener, nullptr}};
}
