#include "service/customer/routes.h"

std::vector<http::Route> customer_routes(CustomerHandler& customer, CustomerFiles& files) {
    std::vector<http::Route> routes = {
        {"POST", "/api/customer/case",
         [&](const http::HttpHead& head) { return customer.head(CustomerRoute::Case, head); },
         "customer_case", http::kIntakeListener, nullptr},
        {"POST", "/api/customer/report",
         [&](const http::HttpHead& head) { return customer.head(CustomerRoute::Report, head); },
         "customer_report", http::kIntakeListener, nullptr},
    };
    for (const char* method : {"GET", "HEAD"}) {
        for (const char* path :
             {"/diagnostico", "/descargas", "/assets/customer.js", "/assets/customer.css"}) {
            routes.push_back({method, path,
                              [&](const http::HttpHead& head) { return files.page(head); },
                              "customer_page", http::kIntakeListener, nullptr});
        }
        routes.push_back({method, "/descargas/*",
                          [&](const http::HttpHead& head) { return files.download(head); },
                          "download", http::kIntakeListener, nullptr});
    }
    for (const char* method : {"GET", "HEAD"}) {
        routes.push_back({method, "/api/customer/downloads",
                          [&](const http::HttpHead& head) { return files.list(head); }, "downloads",
                          http::kIntakeListener, nullptr});
    }
    return routes;
}
