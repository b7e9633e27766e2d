/*
 * Builds the GET and HEAD entries for the customer's pages, the downloads and their list, each
 * calling the matching method of files.
 */
#include "service/files/routes.h"

// The entries refer to files without owning it, so it must outlive them. Each method gets six
// entries: four page paths, the download pattern and the list.
std::vector<Route> customer_file_routes(CustomerFiles& files) {
    std::vector<Route> routes;
    for (const char* method : {"GET", "HEAD"}) {
        for (const char* path :
             {"/diagnostico", "/descargas", "/assets/customer.js", "/assets/customer.css"}) {
            routes.push_back({method, path, [&](const HttpHead& head) { return files.page(head); },
                              "customer_page", kIntakeListener, nullptr});
        }
        routes.push_back({method, "/descargas/*",
                          [&](const HttpHead& head) { return files.download(head); }, "download",
                          kIntakeListener, nullptr});
    }
    for (const char* method : {"GET", "HEAD"}) {
        routes.push_back({method, "/api/customer/downloads",
                          [&](const HttpHead& head) { return files.list(head); }, "downloads",
                          kIntakeListener, nullptr});
    }
    return routes;
}
