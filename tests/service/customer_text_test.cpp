// The text sent to the customer with a case's code: in both languages, with and without the
// service's public addresses, the steps in their order and the code's last day.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/cases/customer_text.h"

using cases::TextLanguage;

namespace {

constexpr const char* kCode =
    "QRT-C-0123456789ABCDEF:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 2026-01-13T10:00:00Z
constexpr int64_t kExpiry = 1768298400;

// Each part is found after the one before it.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t from = 0;
    for (const std::string& part : parts) {
        const size_t at = text.find(part, from);
        ASSERT_NE(at, std::string::npos) << "'" << part << "' after offset " << from << " in\n"
                                         << text;
        from = at + part.size();
    }
}

TEST(CustomerText, StepsInOrderInBothLanguages) {
    const cases::CustomerAddresses unknown;
    const cases::CustomerAddresses known{"https://cases.example.com/descargas",
                                         "https://cases.example.com/diagnostico"};
    struct Case {
        TextLanguage language;
        const cases::CustomerAddresses& addresses;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {TextLanguage::Spanish,
         unknown,
         {"Hola", "Descarga Vatreluxino desde la página de descargas", "Descomprime", "doble clic",
          "Pega este código", kCode, "«Reporte recibido»", "no es válido", "scan.json", "avísanos",
          "Funciona hasta el 13 de enero de 2026.", "Gracias."}},
        {TextLanguage::Spanish,
         known,
         {"Descarga Vatreluxino desde https://cases.example.com/descargas.", "Descomprime", kCode,
          "el resultado en https://cases.example.com/diagnostico.",
          "impórtalo en https://cases.example.com/diagnostico."}},
        {TextLanguage::English,
         unknown,
         {"Hello", "from our repair service's download page", "Unzip", "double-click",
          "Paste this code", kCode, "\"Reporte recibido\"", "not valid", "scan.json", "let us know",
          "It works until January 13, 2026.", "Thank you."}},
        {TextLanguage::English,
         known,
         {"from https://cases.example.com/descargas.", kCode,
          "the result at https://cases.example.com/diagnostico.",
          "import it at https://cases.example.com/diagnostico."}},
    };
    for (const Case& c : cases) {
        const std::string text = cases::customer_text(c.language, kCode, kExpiry, c.addresses);
        ExpectInOrder(text, c.parts);
        // The code alone on a line of its own: a triple-click selects it and nothing else,
        // which the agent, judging the pasted line exactly, takes.
        EXPECT_NE(text.find("\n" + std::string(kCode) + "\n"), std::string::npos) << text;
    }
}

TEST(CustomerText, SpanishSaysTuWithItsAccentsAndNoExpiryWithoutOne) {
    const std::string text = cases::customer_text(TextLanguage::Spanish, kCode, std::nullopt, {});
    for (const char* formal : {"usted", "Descargue", "Pegue", "su PC"}) {
        EXPECT_EQ(text.find(formal), std::string::npos) << formal;
    }
    for (const char* accented : {"diagnóstico", "página", "técnico", "código"}) {
        EXPECT_NE(text.find(accented), std::string::npos) << accented;
    }
    EXPECT_EQ(text.find("Funciona hasta"), std::string::npos);
}

}  // namespace
