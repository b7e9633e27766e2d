#include <gtest/gtest.h>

#include "submit/case_code.h"
#include "submit/payload.h"

namespace {

const std::string kCaseId = "QRT-C-0123456789ABCDEF";
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kCode = kCaseId + ":" + kToken;

TEST(CaseCode, AcceptsExactlyTheFormat) {
    Utf8String id = "before", token = "before";
    ASSERT_EQ(kCode.size(), 87u);
    EXPECT_TRUE(parse_case_code(kCode, id, token));
    EXPECT_EQ(id, kCaseId);
    EXPECT_EQ(token, kToken);

    auto with = [](size_t at, char c) {
        std::string code = kCode;
        code[at] = c;
        return code;
    };
    const std::string rejected[] = {
        kCode + " ",
        " " + kCode,
        kCode.substr(0, 86),
        with(10, 'a'),           // lower-case letter among the case digits
        with(40, 'A'),           // upper-case letter among the token digits
        with(50, 'g'),
        with(0, 'q'),            // prefix in lower case
        with(22, ';'),           // another separator
        with(22, '-'),
        with(8, '\xc3'),         // a byte of 0x80 or above
        std::string(87, '0'),
        "",
    };
    for (const std::string& code : rejected) {
        Utf8String untouched_id = "before", untouched_token = "before";
        EXPECT_FALSE(parse_case_code(code, untouched_id, untouched_token)) << code;
        EXPECT_EQ(untouched_id, "before");
        EXPECT_EQ(untouched_token, "before");
    }
}

TEST(SubmissionPayload, IsTheFixedFrameAroundTheReport) {
    const std::string report = "{\"schema_version\":1}\n";
    const Utf8String payload = build_submission_payload(kCaseId, kToken, report);
    EXPECT_EQ(payload, "{\"action\":\"case_submit\",\"case_id\":\"" + kCaseId + "\",\"access_token\":\"" +
                           kToken + "\",\"consent\":true,\"scan\":" + report + "}");
    EXPECT_EQ(payload.size(), 164 + report.size());
}

TEST(SubmitWorker, HandleArgumentMustBeANonZeroNumberFillingTheArgument) {
    const std::pair<std::u16string, std::optional<uint64_t>> cases[] = {
        {u"", std::nullopt},       {u"0", std::nullopt},  {u"12x", std::nullopt},
        {u"12 ", std::nullopt},    {u"x12", std::nullopt}, {u"-", std::nullopt},
        {u"300", 300},             {u" 300", 300},         {u"+7", 7},
        {u"-1", 18446744073709551615ull},
        {u"99999999999999999999999", 18446744073709551615ull},
    };
    for (const auto& [argument, expected] : cases) EXPECT_EQ(parse_handle_argument(argument), expected);
}

TEST(SubmitWorker, PayloadEndsAtTheFirstZeroByte) {
    std::string section(kHandoverSectionBytes, 'x');
    EXPECT_EQ(payload_in_section(section), std::nullopt);
    section[5] = '\0';
    EXPECT_EQ(payload_in_section(section), "xxxxx");
    section[0] = '\0';
    EXPECT_EQ(payload_in_section(section), "");
}

TEST(SubmitWorker, ExitCodeFollowsTheTransportOutcome) {
    EXPECT_EQ(submit_exit_code(true, 0), 0u);
    EXPECT_EQ(submit_exit_code(false, 80200), 80200u);
    EXPECT_EQ(submit_exit_code(false, 28), 28u);
    EXPECT_EQ(submit_exit_code(false, 0), 4u);
}

TEST(Secrets, WipingClearsTheWholeBuffer) {
    std::string secret(100, 's');
    const char* buffer = secret.data();
    secret.resize(10);
    wipe_secret(secret);
    EXPECT_TRUE(secret.empty());
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(buffer[i], '\0') << i;
}

}  // namespace
