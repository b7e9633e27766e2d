// The command line's `key` and `webhook` commands: a key file for the endpoints' secrets, and
// endpoints added, listed, rotated, tested and removed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

struct WebhookCommands;

// Adds `key new` and `webhook add|list|rotate|test|remove` to app; the database option's
// default is default_database.
std::shared_ptr<WebhookCommands> add_webhook_commands(CLI::App& app,
                                                      const std::string& default_database);

// The exit code of the command that was given, or nullopt when it was none of these.
std::optional<int> run_webhook_commands(const WebhookCommands& commands);

// The option of `serve` and the webhook commands naming the key file.
void add_secret_key_option(CLI::App& command, std::string& path);
