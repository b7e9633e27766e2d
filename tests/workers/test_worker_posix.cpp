#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/interrupt.h"
#include "platform/posix/path_text.h"
#include "tests/workers/test_worker.h"

std::string test_worker_behaviour() {
    const char* value = std::getenv("VATRELUXINO_TEST_WORKER");
    return value != nullptr ? value : "";
}

void set_behaviour(const std::string& behaviour) {
    ::setenv("VATRELUXINO_TEST_WORKER", behaviour.c_str(), 1);
}

void sleep_for_seconds(unsigned seconds) {
    for (unsigned left = seconds; left > 0;) left = ::sleep(left);
}

uint64_t start_sleeping_grandchild(bool leave_group) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (leave_group) ::setsid();
        sleep_for_seconds(60);
        ::_exit(0);
    }
    return pid > 0 ? static_cast<uint64_t>(pid) : 0;
}

uint64_t own_process_id() { return static_cast<uint64_t>(::getpid()); }

void crash_now() {
    ::raise(SIGSEGV);
    ::abort();
}

bool report_descriptors(const std::string& path, const WideString& section_number) {
    std::ostringstream out;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return false;
    const int listing = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == listing) continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ::readlink(link.c_str(), target, sizeof target - 1);
        out << entry->d_name << " " << target << "\n";
    }
    ::closedir(directory);
    const int section = std::stoi(to_utf8(section_number));
    out << "write " << (::write(section, "x", 1) < 0 ? "refused" : "allowed") << "\n";
    out << "resize " << (::ftruncate(section, 1) != 0 ? "refused" : "allowed") << "\n";
    void* writable = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, section, 0);
    out << "writable-mapping " << (writable == MAP_FAILED ? "refused" : "allowed") << "\n";
    // Written after the listing, so that the file's own descriptor is not in it.
    std::ofstream(path) << out.str();
    return true;
}

void record_directory_mode(const std::string& path) {
    struct stat info {};
    if (::stat(".", &info) != 0) return;
    std::ofstream(path, std::ios::app) << std::oct << (info.st_mode & 07777) << "\n";
}

int main(int argc, char** argv) {
    std::vector<WideString> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(path_from_bytes(argv[i]));
    const uint32_t result = test_worker_main(arguments);
    end_by_interrupt_if_any();
    return result <= 255 ? static_cast<int>(result) : 255;
}
