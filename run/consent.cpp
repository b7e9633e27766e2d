#include "run/consent.h"

#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/submission.h"
#include "submit/case_code.h"
#include "submit/payload.h"
#include "submit/submission.h"

namespace {

constexpr std::string_view kPrompt =
    "\nPara enviar este reporte tecnico a tu caso, pega tu codigo privado.\n"
    "Al pegarlo y pulsar Enter autorizas el envio a Vatreluxino.\n"
    "Enter sin codigo: conservar solamente el archivo local.\n";
constexpr std::string_view kInvalidCode =
    "Codigo invalido. Conserva el reporte e importalo en la pagina.\n";
constexpr std::string_view kNotConfirmed =
    "No se confirmo el envio. Conserva el archivo e importalo en tu caso; no perderas el "
    "diagnostico.\n";
constexpr std::string_view kClosing = "Pulsa Enter para cerrar.\n";

constexpr size_t kLineBytes = 128;

}  // namespace

void run_consent_dialogue(const WideString& program, std::string_view report) {
    write_stdout(kPrompt);
    char line[kLineBytes] = {};
    // An interrupt cuts the read short; then nothing is sent and nothing more is asked.
    const size_t read = read_input_line(line, kLineBytes);
    if (read > 0 && !interrupt_requested()) {
        // Every byte read is judged: a zero byte in the pasted line does not end the text.
        std::string_view text(line, read);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
        if (!text.empty()) {
            Utf8String case_id;
            Utf8String access_token;
            const bool valid = parse_case_code(text, case_id, access_token);
            wipe_secret(case_id);
            wipe_secret(access_token);
            if (!valid) {
                write_stdout(kInvalidCode);
            } else if (submit_report(program, text, report, kSubmitTimeLimitMs)) {
                write_stdout(std::string("Reporte recibido. Consulta tu resultado en ") + kCaseService.host +
                             "/diagnostico\n");
            } else if (!interrupt_requested()) {
                write_stdout(kNotConfirmed);
            }
        }
    }
    volatile char* bytes = line;
    for (size_t i = 0; i < kLineBytes; ++i) bytes[i] = 0;
    if (interrupt_requested()) return;
    write_stdout(kClosing);
    wait_for_input_character();
}
