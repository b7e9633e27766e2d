/*
 * Builds the entries that lead the customer's paths to their two handlers. The API paths take POST
 * and go to customer.head, with the CustomerRoute telling them apart. The pages, the downloads and
 * their list take GET and HEAD and go to files. Every entry is bound to kIntakeListener.
 */
#include "service/customer/routes.h"

namespace customer {

using http::HttpHead;
using http::kIntakeListener;

// The lambdas refer to customer and files without owning them, so both must outlive the returned
// routes and any copy of them.
std::vector<http::Route> customer_routes(CustomerHandler& customer, CustomerFiles& files) {
    std::vector<http::Route> routes = {
        {"POST", "/api/customer/case",
         [&](const HttpHead& head) { return customer.head(CustomerRoute::Case, head); },
         "customer_case", kIntakeListener, nullptr},
        {"POST", "/api/customer/report",
         [&](const HttpHead& head) { return customer.head(CustomerRoute::Report, head); },
         "customer_report", kIntakeListener, nullptr},
    };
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

}  // namespace customer
