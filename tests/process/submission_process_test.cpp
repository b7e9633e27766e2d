// The submission against a real HTTPS service on 127.0.0.1 (with_case_server.py), in a build
// whose case service is that loopback server and whose trust includes the test CA.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/submission.h"
#include "submit/payload.h"
#include "submit/submission.h"
#include "tests/process/process_test_support.h"
#include "tests/test_directory.h"

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The service answers with the status that ends the case identifier ("...DEAD": never).
std::string case_id_for(const std::string& answer) {
    return "QRT-C-" + std::string(16 - answer.size(), '0') + answer;
}
std::string code_for(const std::string& answer) { return case_id_for(answer) + ":" + kToken; }

WideString loopback_program() {
    WideString path = test_worker_path();
    const size_t slash = path.find_last_of(u"/\\");
    const std::string name = "vatreluxino_loopback" VATRELUXINO_TEST_EXE_SUFFIX;
    return path.substr(0, slash + 1) + WideString(name.begin(), name.end());
}

class Submission : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string wanted = phase_of_test();
        if (case_service_phase() != wanted) GTEST_SKIP() << "runs with the " << wanted << " service";
        requests_before_ = case_service_requests().size();
    }
    void TearDown() override { set_worker_behaviour(""); }
    static std::string phase_of_test() {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (name.find("Tls11") != std::string::npos) return "tls11";
        if (name.find("OtherCa") != std::string::npos) return "other-ca";
        return "normal";
    }
    std::vector<std::string> new_requests() const {
        auto all = case_service_requests();
        return std::vector<std::string>(all.begin() + static_cast<long>(requests_before_), all.end());
    }
    size_t requests_before_ = 0;
};

PostOutcome post_for(const std::string& answer) {
    return post_payload(build_submission_payload(case_id_for(answer), kToken, "{\"scan\":1}"));
}

TEST_F(Submission, OnlyA201IsAcceptance) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"201", 0}, {"200", 80200}, {"400", 80400}, {"302", 80302}, {"500", 80500}, {"204", 80204}};
    for (const auto& [answer, result] : cases) {
        const size_t before = case_service_requests().size();
        const PostOutcome outcome = post_for(answer);
        EXPECT_EQ(outcome.accepted, std::string(answer) == "201") << answer;
        EXPECT_EQ(outcome.result_number, result) << answer;
        // A redirect is not followed: the service sees exactly one request.
        EXPECT_EQ(case_service_requests().size(), before + 1) << answer;
    }
}

TEST_F(Submission, TheRequestCarriesExactlyTheSpecifiedItems) {
    const std::string report(64000, 'r');
    uint32_t exit_code = 77;
    ASSERT_TRUE(submit_report(loopback_program(), code_for("201"), report, kSubmitTimeLimitMs, &exit_code));
    EXPECT_EQ(exit_code, 0u);
    const auto requests = new_requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0];
    const std::string payload = build_submission_payload(case_id_for("201"), kToken, report);
    std::string hex;
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char byte : payload) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 15]);
    }
    EXPECT_NE(request.find("\"body\": \"" + hex + "\""), std::string::npos) << "body differs";
    EXPECT_NE(request.find("\"method\": \"POST\", \"path\": \"/api/engine\", \"version\": \"HTTP/1.1\""),
              std::string::npos);
    EXPECT_NE(request.find("[\"User-Agent\", \"Vatreluxino/0.1.4\"]"), std::string::npos) << request.substr(0, 400);
    EXPECT_NE(request.find("[\"Content-Type\", \"application/json\"]"), std::string::npos);
    EXPECT_NE(request.find("[\"Content-Length\", \"" + std::to_string(payload.size()) + "\"]"), std::string::npos);
    for (const char* absent : {"Cookie", "Authorization", "Expect", "Accept\"", "Proxy-Authorization"}) {
        EXPECT_EQ(request.find(std::string("[\"") + absent), std::string::npos) << absent;
    }
    std::cout << "request: " << request.substr(0, request.find("\"body\"")) << "\n";
}

TEST_F(Submission, AReportOverTheBoundStartsNoWorker) {
    uint32_t exit_code = 77;
    EXPECT_FALSE(submit_report(loopback_program(), code_for("201"), std::string(64001, 'r'),
                               kSubmitTimeLimitMs, &exit_code));
    EXPECT_FALSE(submit_report(loopback_program(), "not a code", "{}", kSubmitTimeLimitMs, &exit_code));
    EXPECT_EQ(exit_code, 77u) << "untouched when no worker ran";
    EXPECT_TRUE(new_requests().empty());
}

TEST_F(Submission, AServiceThatNeverAnswersFailsWithinTheTimeOuts) {
    const auto start = std::chrono::steady_clock::now();
    const PostOutcome outcome = post_for("DEAD");
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(outcome.accepted);
    EXPECT_NE(outcome.result_number, 0u);
    std::cout << "gave up after " << seconds << " ms with " << outcome.result_number << "\n";
}

TEST_F(Submission, AHungWorkerIsStoppedAtTheLimit) {
    set_worker_behaviour("sleep");
    uint32_t exit_code = 0;
    EXPECT_FALSE(submit_report(test_worker_path(), code_for("201"), "{}", 800, &exit_code));
    EXPECT_EQ(exit_code, 1460u);
}

TEST_F(Submission, TheWorkerKeepsOnlyTheSectionAndReadsItOnly) {
    if (!descriptors_can_be_listed()) {
        GTEST_SKIP() << "Windows: the attribute list names the one inherited handle; handles are not listed";
    }
    const TestDirectory directory("vatreluxino-descriptors");
    const std::string listing = (directory.path() / "listing.txt").string();
    set_worker_behaviour("report-descriptors=" + listing);
    uint32_t exit_code = 77;
    submit_report(test_worker_path(), code_for("201"), "{}", kSubmitTimeLimitMs, &exit_code);
    EXPECT_EQ(exit_code, 0u);
    std::ifstream in(listing);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    ASSERT_EQ(lines.size(), 7u) << all;
    EXPECT_EQ(lines[0], "0 /dev/null");
    EXPECT_EQ(lines[1], "1 /dev/null");
    EXPECT_EQ(lines[2], "2 /dev/null");
    EXPECT_NE(lines[3].find(" /memfd:vatreluxino-handover"), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4], "write refused");
    EXPECT_EQ(lines[5], "resize refused");
    EXPECT_EQ(lines[6], "writable-mapping refused");
    EXPECT_TRUE(new_requests().empty());
}

TEST_F(Submission, ASectionWithoutAZeroByteMakesNoRequest) {
    HandoverSectionHandle section = create_handover_section();
    ASSERT_TRUE(section);
    std::memset(section_view(*section), 'x', kHandoverSectionBytes);
    const auto handle = hand_over_section(*section);
    ASSERT_TRUE(handle.has_value());
    WorkerLaunch launch;
    launch.program = loopback_program();
    const std::string number = std::to_string(*handle);
    launch.arguments = {{u"--submit", false}, {WideString(number.begin(), number.end()), false}};
    launch.inherited_handle = *handle;
    WorkerStart started = start_worker(launch);
    ASSERT_TRUE(started.process);
    uint32_t error = 0;
    ASSERT_EQ(wait_for_worker(*started.process, 20000, error), WaitOutcome::Ended);
    EXPECT_EQ(worker_exit_code(*started.process), 4u);
    EXPECT_TRUE(new_requests().empty());
}

TEST_F(Submission, TheParentsViewIsZeroedWhenTheSectionIsReleased) {
    HandoverSectionHandle section = create_handover_section();
    ASSERT_TRUE(section);
    const std::string payload = build_submission_payload(case_id_for("201"), kToken, "{}");
    std::memcpy(section_view(*section), payload.data(), payload.size());
    const auto handle = hand_over_section(*section);
    ASSERT_TRUE(handle.has_value());
    const uint64_t copy = duplicate_section_handle(*handle);
    section.reset();
    ReceivedSectionHandle after = map_received_section(copy);
    ASSERT_TRUE(after);
    const std::string_view bytes = received_bytes(*after);
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string_view::npos) << "the token is still in the section";
}

TEST_F(Submission, ATls11OnlyServiceIsRefused) {
    const PostOutcome outcome = post_for("201");
    EXPECT_FALSE(outcome.accepted);
    EXPECT_NE(outcome.result_number, 0u);
    EXPECT_TRUE(new_requests().empty());
}

TEST_F(Submission, AServiceCertifiedByAnotherCaIsRefused_OtherCa) {
    const PostOutcome outcome = post_for("201");
    EXPECT_FALSE(outcome.accepted);
    EXPECT_NE(outcome.result_number, 0u);
    EXPECT_TRUE(new_requests().empty());
}

}  // namespace
