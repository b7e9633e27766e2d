// `serve`: the case service composed from its parts and run until a signal.
#pragma once

#include <string>
#include <vector>

#include "service/console/console.h"
#include "service/http/settings.h"
#include "service/webhooks/settings.h"

struct ServeOptions {
    std::string database = "sqlite:out/cases.db";
    std::string listen = "127.0.0.1:8443";
    std::string tls_certificate;
    std::string tls_key;
    bool plain_http = false;
    std::vector<std::string> trusted_proxies;
    std::string metrics_listen = "127.0.0.1:9464";
    // The directory of /descargas (its SHA256SUMS and the packages it names); empty: none.
    std::string downloads;
    // https://host[:port], the address customers and the agent reach; empty: not known. The
    // console's copy (console.public_url) is set from it once checked.
    std::string public_url;
    // ADDRESS:PORT of the plain-HTTP listener that redirects to the public address; empty:
    // none.
    std::string redirect_listen;
    http::Limits limits;
    console::ConsoleSettings console;
    webhooks::WebhookOptions webhooks;
};

// Runs until SIGTERM or SIGINT; returns the process exit code (0 after a signal, 1 when the
// service could not start, 2 for settings that are refused). Messages go to standard error.
int serve(const ServeOptions& options);
