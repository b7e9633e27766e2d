// The message a technician sends the customer with a new case's code: what to download, how to
// run it, where to paste the code and what to do when the code is refused. Written as the
// repair service writes to its customers (with accents, "tú" like the agent's own messages),
// in Spanish, and in English for the console's English-speaking technicians.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cases {

enum class TextLanguage { Spanish, English };

// The customer's addresses on the service: the download page and the page for the result
// (and for importing a kept report). Empty where the service does not know its public
// address: the text then names the pages in words.
struct CustomerAddresses {
    std::string download;  // for example https://cases.example.com/descargas
    std::string result;    // for example https://cases.example.com/diagnostico
};

// The text, holding the case code; expires_at (Unix seconds) gives the last day the code works,
// as a UTC date in the language's long form.
std::string customer_text(TextLanguage language, const std::string& case_code,
                          std::optional<int64_t> expires_at, const CustomerAddresses& addresses);

}  // namespace cases
