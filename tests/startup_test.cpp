#include "collectors/startup.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/system_info.h"

namespace {

struct Call {
    WideString path;
    StartupView view;
};

// Answers every read with the outcome the test gives for that position and records the
// reads asked for.
struct ScriptedKeys {
    std::vector<KeyRead> answers;
    std::vector<Call> calls;
    StartupKeyReader reader() {
        return [this](const WideString& path, StartupView view) {
            calls.push_back({path, view});
            return calls.size() <= answers.size() ? answers[calls.size() - 1] : KeyRead{};
        };
    }
};

constexpr KeyRead counted(uint32_t n) {
    return {KeyReadOutcome::Counted, n};
}
constexpr KeyRead kNotFound{KeyReadOutcome::NotFound, 0};
constexpr KeyRead kDenied{KeyReadOutcome::OpenFailed, 0};
// A failed count adds nothing, whatever the number field holds.
constexpr KeyRead kCountFailed{KeyReadOutcome::CountFailed, 5};

TEST(StartupFragment, ReadsRunThenRunOnceInTheViewsOfTheArchitecture) {
    const WideString run = kRunKeyPath;
    const WideString run_once = kRunOnceKeyPath;
    const std::vector<Call> six = {
        {run, StartupView::Machine64},      {run, StartupView::Machine32},
        {run, StartupView::User},           {run_once, StartupView::Machine64},
        {run_once, StartupView::Machine32}, {run_once, StartupView::User},
    };
    const std::vector<Call> four = {
        {run, StartupView::Machine64},
        {run, StartupView::User},
        {run_once, StartupView::Machine64},
        {run_once, StartupView::User},
    };
    const std::pair<uint16_t, const std::vector<Call>*> cases[] = {
        {kArchitectureAmd64, &six},
        {kArchitectureArm64, &six},
        {kArchitectureX86, &four},
        {5, &four},
        {0xFFFF, &four},
    };
    for (const auto& [architecture, expected] : cases) {
        ScriptedKeys keys;
        keys.answers.assign(6, counted(1));
        const std::string fragment = startup_fragment(architecture, keys.reader());
        ASSERT_EQ(keys.calls.size(), expected->size()) << architecture;
        for (size_t i = 0; i < expected->size(); ++i) {
            EXPECT_EQ(keys.calls[i].path, (*expected)[i].path) << architecture << " read " << i;
            EXPECT_EQ(keys.calls[i].view, (*expected)[i].view) << architecture << " read " << i;
        }
        EXPECT_EQ(fragment,
                  "{\"startup\":{\"registry_entries\":" + std::to_string(expected->size()) +
                      ",\"registry_complete\":true,\"scheduled_tasks_checked\":false,"
                      "\"folders_checked\":false}}");
    }
}

TEST(StartupFragment, CountsFoundKeysAndMarksFailedReadsIncomplete) {
    struct Case {
        const char* what;
        uint16_t architecture;
        std::vector<KeyRead> answers;
        const char* entries_and_complete;
    };
    const Case cases[] = {
        {"no key exists", kArchitectureAmd64, std::vector<KeyRead>(6, kNotFound),
         "\"registry_entries\":0,\"registry_complete\":true"},
        {"every key counted; both machine views count",
         kArchitectureAmd64,
         {counted(3), counted(3), counted(2), counted(1), counted(0), counted(4)},
         "\"registry_entries\":13,\"registry_complete\":true"},
        {"missing keys beside counted ones",
         kArchitectureX86,
         {counted(2), kNotFound, kNotFound, counted(1)},
         "\"registry_entries\":3,\"registry_complete\":true"},
        {"access denied on the user's Run key",
         kArchitectureAmd64,
         {counted(3), counted(1), kDenied, counted(1), kNotFound, counted(2)},
         "\"registry_entries\":7,\"registry_complete\":false"},
        {"value count not read",
         kArchitectureX86,
         {counted(2), kCountFailed, kNotFound, counted(1)},
         "\"registry_entries\":3,\"registry_complete\":false"},
        {"every read fails",
         kArchitectureAmd64,
         {kDenied, kCountFailed, kDenied, kDenied, kCountFailed, kDenied},
         "\"registry_entries\":0,\"registry_complete\":false"},
    };
    for (const Case& c : cases) {
        ScriptedKeys keys;
        keys.answers = c.answers;
        const std::string fragment = startup_fragment(c.architecture, keys.reader());
        EXPECT_EQ(fragment, std::string("{\"startup\":{") + c.entries_and_complete +
                                ",\"scheduled_tasks_checked\":false,\"folders_checked\":false}}")
            << c.what;
    }
}

}  // namespace
