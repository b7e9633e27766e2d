// Console input and output through the C runtime's standard streams, the same on every
// system. On Windows they stay in text mode, so a line feed reaches the console or a
// redirected file as CR LF, and CR LF typed in arrives as a line feed.
#include "platform/console.h"

#include <cstdio>

#include "platform/interrupt.h"

namespace {

void write_stream(ConsoleStream stream, std::FILE* file, std::string_view text) {
    // Everything written before is flushed already: the two ways never mix out of order.
    if (write_to_console_window(stream, text)) return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
}

}  // namespace

void write_stdout(std::string_view text) { write_stream(ConsoleStream::output, stdout, text); }

void write_stderr(std::string_view text) { write_stream(ConsoleStream::error, stderr, text); }

WideString console_window_text(std::string_view text) {
    const WideString units = from_utf8(text);
    WideString result;
    result.reserve(units.size() + units.size() / 16);
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i] == u'\n' && (i == 0 || units[i - 1] != u'\r')) result.push_back(u'\r');
        result.push_back(units[i]);
    }
    return result;
}

size_t console_chunk_length(std::u16string_view text, size_t max_units) {
    if (text.size() <= max_units) return text.size();
    const char16_t last = text[max_units - 1];
    const bool high_surrogate = last >= 0xD800 && last <= 0xDBFF;
    return high_surrogate ? max_units - 1 : max_units;
}

size_t read_input_line(char* buffer, size_t size) {
    // fgets's reading, byte by byte, so that the count holds also for a line with zero bytes.
    begin_interruptible_read();
    size_t count = 0;
    bool failed = false;
    while (count + 1 < size) {
        const int byte = std::getc(stdin);
        if (byte == EOF) {
            failed = std::ferror(stdin) != 0;
            break;
        }
        buffer[count++] = static_cast<char>(byte);
        if (byte == '\n') break;
    }
    end_interruptible_read(failed || count == 0);
    if (failed || count == 0) return 0;
    buffer[count] = '\0';
    return count;
}

void wait_for_input_character() {
    begin_interruptible_read();
    const bool read = std::getchar() != EOF;
    end_interruptible_read(!read);
}
