// Writes the viewer's copy of the agent's module table, or checks that the copy is current:
//   viewer_modules FILE           exit 0 when FILE holds exactly the text the table gives,
//                                 1 (with the command that rewrites it) when it differs
//   viewer_modules --write FILE   writes that text to FILE
// The unit suite runs the check on viewer/src/agent_modules.js, so a change to the table that
// is not carried to the viewer fails there.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json_text.h"
#include "workers/catalogue.h"

namespace {

struct ReportModule {
    std::string id;
    uint32_t time_limit_ms;
};

// The report's module list after the bootstrap record: a module folded into another record
// adds its time limit to that record's.
std::vector<ReportModule> report_modules() {
    std::vector<ReportModule> modules;
    for (const ModuleEntry& entry : module_catalogue()) {
        if (has_own_record(entry)) {
            modules.push_back({to_utf8(WideString(entry.id)), entry.time_limit_ms});
        } else if (!modules.empty()) {
            modules.back().time_limit_ms += entry.time_limit_ms;
        }
    }
    return modules;
}

std::string viewer_modules_text() {
    const std::vector<ReportModule> modules = report_modules();
    std::string text =
        "// The agent's modules, written from its module table (workers/catalogue.h) by\n"
        "// tests/viewer_modules.cpp: do not edit. The unit suite fails when this file and the "
        "table\n"
        "// differ; rewrite it with\n"
        "//   cmake --build --preset asan --target viewer_modules\n"
        "//   build/asan/tests/viewer_modules --write viewer/src/agent_modules.js\n"
        "\n"
        "// The report's module list in order: the scan's own first record, then one record per\n"
        "// module.\n"
        "export const REPORT_MODULE_IDS = [\n";
    text += "  '" + to_utf8(WideString(kBootstrapModule)) + "',\n";
    for (const ReportModule& module : modules) text += "  '" + module.id + "',\n";
    text +=
        "];\n"
        "\n"
        "// Each module's time limit in milliseconds. The resource probe's record also holds the\n"
        "// disk activity worker's run, so its limit is the two workers' limits added.\n"
        "export const MODULE_TIME_LIMITS_MS = {\n";
    for (const ReportModule& module : modules) {
        text += "  '" + module.id + "': " + std::to_string(module.time_limit_ms) + ",\n";
    }
    text += "};\n";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const bool write = argc == 3 && std::string(argv[1]) == "--write";
    if (argc != 2 && !write) {
        std::fprintf(stderr, "usage: viewer_modules [--write] FILE\n");
        return 2;
    }
    const std::string path = argv[argc - 1];
    const std::string expected = viewer_modules_text();
    if (write) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << expected;
        out.close();
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        return 0;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream actual;
    actual << in.rdbuf();
    if (in && actual.str() == expected) return 0;
    std::fprintf(stderr,
                 "%s does not hold the module table (workers/catalogue.h); rewrite it with\n"
                 "  %s --write %s\nIt should read:\n%s",
                 path.c_str(), argv[0], path.c_str(), expected.c_str());
    return 1;
}
