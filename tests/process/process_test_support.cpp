#include "tests/process/process_test_support.h"

#include <cstdlib>
#include <fstream>

#include "platform/process.h"

WideString test_worker_path() {
    WideString path = own_program_path().value_or(u"");
    const size_t slash = path.find_last_of(u"/\\");
    path.resize(slash == WideString::npos ? 0 : slash + 1);
    const std::string name = "test_worker" VATRELUXINO_TEST_EXE_SUFFIX;
    return path + WideString(name.begin(), name.end());
}

std::vector<uint64_t> read_pids(const std::string& path) {
    std::vector<uint64_t> pids;
    std::ifstream in(path);
    uint64_t pid = 0;
    while (in >> pid) pids.push_back(pid);
    return pids;
}

std::string case_service_phase() {
    const char* phase = std::getenv("VATRELUXINO_TEST_CASE_PHASE");
    return phase != nullptr ? phase : "";
}

std::vector<std::string> case_service_requests() {
    std::vector<std::string> requests;
    const char* log = std::getenv("VATRELUXINO_TEST_CASE_LOG");
    if (log == nullptr) return requests;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) requests.push_back(line);
    return requests;
}
