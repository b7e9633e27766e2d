// POSIX back end: interrupts. The handler stores the signal number and nothing else; it is
// installed without SA_RESTART, so a blocking poll or read returns EINTR and the run sees the
// interrupt at once.
#include "platform/interrupt.h"

#include <signal.h>

#include <csignal>
#include <initializer_list>

#include "platform/console.h"

namespace {

volatile std::sig_atomic_t interrupt_signal = 0;
std::string_view interrupted_text;
bool told = false;

void record_signal(int signal_number) {
    if (interrupt_signal == 0) interrupt_signal = signal_number;
}

}  // namespace

void watch_for_interrupts(std::string_view interrupted_line) {
    interrupted_text = interrupted_line;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        if (::sigaction(signal_number, nullptr, &previous) != 0) continue;
        if (previous.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = record_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(signal_number, &action, nullptr);
    }
}

void tell_interrupted() {
    if (told) return;
    told = true;
    write_stderr(interrupted_text);
}

void begin_interruptible_read() {}

void end_interruptible_read(bool) {}

bool interrupt_requested() {
    return interrupt_signal != 0;
}

uint32_t interrupted_exit_code() {
    return 128 + static_cast<uint32_t>(interrupt_signal);
}

void end_by_interrupt_if_any() {
    const int signal_number = interrupt_signal;
    if (signal_number == 0) return;
    ::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
}
