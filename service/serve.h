// `serve`: the case service composed from its parts and run until a signal.
#pragma once

#include <string>
#include <vector>

#include "service/console/console.h"
#include "service/http/settings.h"

struct ServeOptions {
    std::string database = "sqlite:out/cases.db";
    std::string listen = "127.0.0.1:8443";
    std::string tls_certificate;
    std::string tls_key;
    bool plain_http = false;
    std::vector<std::string> trusted_proxies;
    std::string metrics_listen = "127.0.0.1:9464";
    Limits limits;
    ConsoleSettings console;
};

// Runs until SIGTERM or SIGINT; returns the process exit code (0 after a signal, 1 when the
// service could not start, 2 for settings that are refused). Messages go to standard error.
int serve(const ServeOptions& options);
