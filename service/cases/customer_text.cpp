#include "service/cases/customer_text.h"

#include "service/cases/time.h"

namespace cases {

namespace {

constexpr const char* kSpanishMonths[] = {"enero",      "febrero", "marzo",     "abril",
                                          "mayo",       "junio",   "julio",     "agosto",
                                          "septiembre", "octubre", "noviembre", "diciembre"};
constexpr const char* kEnglishMonths[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};

// "13 de enero de 2026" / "January 13, 2026": the UTC day of a moment.
std::string long_date(TextLanguage language, int64_t seconds) {
    const UtcDate date = utc_date(seconds);
    const std::string day = std::to_string(date.day);
    const std::string year = std::to_string(date.year);
    if (language == TextLanguage::Spanish) {
        return day + " de " + kSpanishMonths[date.month - 1] + " de " + year;
    }
    return std::string(kEnglishMonths[date.month - 1]) + " " + day + ", " + year;
}

std::string spanish(const std::string& code, std::optional<int64_t> expires_at,
                    const CustomerAddresses& addresses) {
    std::string text =
        "Hola:\n"
        "\n"
        "Para revisar tu PC necesitamos un diagnóstico del equipo. Lo hace Vatreluxino, un "
        "programa que solo lee datos del equipo: no cambia ni instala nada.\n"
        "\n"
        "1. Descarga Vatreluxino desde ";
    text += addresses.download.empty() ? "la página de descargas de nuestro servicio técnico"
                                       : addresses.download;
    text +=
        ".\n"
        "2. Descomprime el archivo .zip descargado: haz clic con el botón derecho sobre él y "
        "elige «Extraer todo…».\n"
        "3. Abre la carpeta extraída y haz doble clic en Vatreluxino.exe. El análisis tarda menos "
        "de un minuto.\n"
        "4. Al terminar, el programa te pide tu código privado. Pega este código y pulsa Enter "
        "para enviarnos el informe:\n"
        "\n" +
        code +
        "\n"
        "\n"
        "5. Cuando el programa dice «Reporte recibido», ya tenemos el informe. ";
    text += addresses.result.empty()
                ? "El programa te indica dónde consultar el resultado.\n"
                : "Puedes consultar el resultado en " + addresses.result + ".\n";
    text +=
        "\n"
        "Si el programa dice que el código no es válido, comprueba que lo pegaste completo y sin "
        "espacios, y vuelve a abrir Vatreluxino.exe. Si dice que no se confirmó el envío, o el "
        "código sigue sin funcionar, no se pierde nada: el informe queda guardado en la misma "
        "carpeta, como scan.json. ";
    text += addresses.result.empty() ? "Consérvalo y avísanos: te diremos cómo hacérnoslo llegar.\n"
                                     : "Consérvalo e impórtalo en " + addresses.result + ".\n";
    text += "\nEl código es privado: no lo compartas con nadie.";
    if (expires_at) {
        text += " Funciona hasta el " + long_date(TextLanguage::Spanish, *expires_at) + ".";
    }
    text += "\n\nGracias.\n";
    return text;
}

std::string english(const std::string& code, std::optional<int64_t> expires_at,
                    const CustomerAddresses& addresses) {
    std::string text =
        "Hello,\n"
        "\n"
        "To look into your PC we need a diagnosis of it. Vatreluxino makes it: a program that "
        "only reads data from the computer and changes or installs nothing.\n"
        "\n"
        "1. Download Vatreluxino from ";
    text += addresses.download.empty() ? "our repair service's download page" : addresses.download;
    text +=
        ".\n"
        "2. Unzip the downloaded .zip file: right-click it and choose \"Extract All...\".\n"
        "3. Open the extracted folder and double-click Vatreluxino.exe. The scan takes less "
        "than a minute.\n"
        "4. When it is done, the program asks (in Spanish) for your private code. Paste this "
        "code and press Enter to send us the report:\n"
        "\n" +
        code +
        "\n"
        "\n"
        "5. When the program says \"Reporte recibido\" (report received), we have the report. ";
    text += addresses.result.empty() ? "The program tells you where to see the result.\n"
                                     : "You can see the result at " + addresses.result + ".\n";
    text +=
        "\n"
        "If the program says the code is not valid, check that you pasted all of it, without "
        "blanks, and open Vatreluxino.exe again. If it says the sending was not confirmed, or the "
        "code still does not work, nothing is lost: the report stays in the same folder, as "
        "scan.json. ";
    text += addresses.result.empty() ? "Keep it and let us know: we will tell you how to get it "
                                       "to us.\n"
                                     : "Keep it and import it at " + addresses.result + ".\n";
    text += "\nThe code is private: do not share it with anyone.";
    if (expires_at) {
        text += " It works until " + long_date(TextLanguage::English, *expires_at) + ".";
    }
    text += "\n\nThank you.\n";
    return text;
}

}  // namespace

std::string customer_text(TextLanguage language, const std::string& case_code,
                          std::optional<int64_t> expires_at, const CustomerAddresses& addresses) {
    return language == TextLanguage::Spanish ? spanish(case_code, expires_at, addresses)
                                             : english(case_code, expires_at, addresses);
}

}  // namespace cases
