#include "collectors/system_identity.h"

#include <gtest/gtest.h>

#include "collectors/system_text.h"
#include "platform/registry_text.h"

namespace {

SystemIdentityFacts windows_facts() {
    SystemIdentityFacts facts;
    facts.manufacturer = u"Contoso";
    facts.model = u"Model 7";
    facts.bios = u"1.2.3";
    facts.native_architecture = kArchitectureAmd64;
    facts.firmware_type = kFirmwareUefi;
    facts.product_name = u"Windows 10 Pro";
    facts.fallback_name = u"Windows";
    facts.stored_build = u"19041";
    facts.kernel = KernelVersion{10, 0, 22631};
    facts.windows_11_naming = true;
    return facts;
}

TEST(SystemIdentityFragment, WritesEveryKeyInOrder) {
    EXPECT_EQ(system_identity_fragment(windows_facts()),
              "{\"machine\":{\"manufacturer\":\"Contoso\",\"model\":\"Model 7\",\"motherboard\":null,"
              "\"bios\":\"1.2.3\",\"architecture\":\"x64\"},\"os\":{\"name\":\"Windows 11\","
              "\"version\":\"10.0\",\"build\":\"22631\",\"architecture\":\"x64\",\"boot_mode\":\"UEFI\"}}");
}

TEST(SystemIdentityFragment, AppliesTheNamingAndFallbackRules) {
    struct Case {
        const char* what;
        void (*change)(SystemIdentityFacts&);
        const char* expected_os;
    };
    const Case cases[] = {
        {"build 22000 is Windows 11", [](SystemIdentityFacts& f) { f.kernel->build = 22000; },
         "\"name\":\"Windows 11\",\"version\":\"10.0\",\"build\":\"22000\""},
        {"build 21999 keeps the stored name", [](SystemIdentityFacts& f) { f.kernel->build = 21999; },
         "\"name\":\"Windows 10 Pro\",\"version\":\"10.0\",\"build\":\"21999\""},
        {"19045 keeps edition words",
         [](SystemIdentityFacts& f) {
             f.kernel->build = 19045;
             f.product_name = u"Windows 10 Enterprise LTSC";
         },
         "\"name\":\"Windows 10 Enterprise LTSC\",\"version\":\"10.0\",\"build\":\"19045\""},
        {"server edition past 22000",
         [](SystemIdentityFacts& f) {
             f.product_name = u"Windows Server 2022 Datacenter";
             f.kernel->build = 25398;
         },
         "\"name\":\"Windows 11\""},
        {"only kernel 10 is renamed", [](SystemIdentityFacts& f) { f.kernel = KernelVersion{11, 0, 30000}; },
         "\"name\":\"Windows 10 Pro\",\"version\":\"11.0\",\"build\":\"30000\""},
        {"no kernel version: stored build", [](SystemIdentityFacts& f) { f.kernel.reset(); },
         "\"name\":\"Windows 10 Pro\",\"version\":null,\"build\":\"19041\""},
        {"no kernel version and no stored build",
         [](SystemIdentityFacts& f) {
             f.kernel.reset();
             f.stored_build.clear();
         },
         "\"version\":null,\"build\":null"},
        {"empty product name",
         [](SystemIdentityFacts& f) {
             f.kernel.reset();
             f.product_name.clear();
         },
         "\"name\":\"Windows\""},
        {"renaming is Windows-only",
         [](SystemIdentityFacts& f) {
             f.windows_11_naming = false;
             f.product_name = u"Debian GNU/Linux 12 (bookworm)";
         },
         "\"name\":\"Debian GNU/Linux 12 (bookworm)\",\"version\":\"10.0\",\"build\":\"22631\""},
    };
    for (const Case& c : cases) {
        SystemIdentityFacts facts = windows_facts();
        c.change(facts);
        EXPECT_NE(system_identity_fragment(facts).find(c.expected_os), std::string::npos)
            << c.what << ": " << system_identity_fragment(facts);
    }
}

TEST(SystemIdentityFragment, MapsBootModeAndArchitecture) {
    const std::pair<std::optional<uint32_t>, const char*> boot[] = {
        {std::nullopt, "\"boot_mode\":\"UNKNOWN\""}, {1u, "\"boot_mode\":\"LEGACY\""},
        {2u, "\"boot_mode\":\"UEFI\""},          {0u, "\"boot_mode\":\"UNKNOWN\""},
        {3u, "\"boot_mode\":\"UNKNOWN\""},
    };
    for (const auto& [type, expected] : boot) {
        SystemIdentityFacts facts = windows_facts();
        facts.firmware_type = type;
        EXPECT_NE(system_identity_fragment(facts).find(expected), std::string::npos) << expected;
    }
    const std::pair<uint16_t, const char*> architectures[] = {
        {9, "x64"}, {12, "arm64"}, {0, "x86"}, {5, "x86"}, {6, "x86"}, {0xFFFF, "x86"}};
    for (const auto& [number, text] : architectures) EXPECT_EQ(architecture_text(number), text);
}

TEST(SystemIdentityFragment, MissingHardwareSourcesAreNullAndTextIsEscaped) {
    SystemIdentityFacts facts = windows_facts();
    facts.manufacturer.clear();
    facts.model.clear();
    facts.bios.clear();
    EXPECT_NE(system_identity_fragment(facts).find(
                  "{\"machine\":{\"manufacturer\":null,\"model\":null,\"motherboard\":null,"
                  "\"bios\":null,\"architecture\":\"x64\"}"),
              std::string::npos);

    facts.manufacturer = u"Say \"hi\"\\ ";
    facts.model = u"Caf\u00e9\n";
    const std::string fragment = system_identity_fragment(facts);
    EXPECT_NE(fragment.find("\"manufacturer\":\"Say \\\"hi\\\"\\\\ \""), std::string::npos);
    EXPECT_NE(fragment.find("\"model\":\"Caf\xc3\xa9\\u000a\""), std::string::npos);
}

// The Linux back end reads these texts from files of up to 64 KiB; the report holds at most
// what the registry reader gives on Windows, 511 UTF-16 units, for both builds alike.
TEST(SystemIdentityFragment, LongTextsAreCutTo511Units) {
    SystemIdentityFacts facts = windows_facts();
    facts.kernel.reset();
    const WideString long_text(65536, u'x');
    for (WideString* text : {&facts.manufacturer, &facts.model, &facts.motherboard, &facts.bios,
                             &facts.product_name, &facts.stored_build}) {
        *text = long_text;
    }
    facts.stored_build = WideString(4096, u'7');
    const std::string cut(511, 'x');
    const std::string expected =
        "{\"machine\":{\"manufacturer\":\"" + cut + "\",\"model\":\"" + cut +
        "\",\"motherboard\":\"" + cut + "\",\"bios\":\"" + cut +
        "\",\"architecture\":\"x64\"},\"os\":{\"name\":\"" + cut +
        "\",\"version\":null,\"build\":\"" + std::string(511, '7') +
        "\",\"architecture\":\"x64\",\"boot_mode\":\"UEFI\"}}";
    EXPECT_EQ(system_identity_fragment(facts), expected);

    // A cut through a surrogate pair leaves one replacement character: still 511 characters.
    facts = windows_facts();
    facts.model = WideString(510, u'x') + u"\U0001F600" + u"tail";
    EXPECT_NE(system_identity_fragment(facts).find("\"model\":\"" + std::string(510, 'x') +
                                                   "\xef\xbf\xbd\""),
              std::string::npos);
    EXPECT_EQ(kSystemTextUnits, 511u);
}

RegistryBuffer filled_buffer(std::u16string_view text) {
    RegistryBuffer buffer{};
    for (size_t i = 0; i < text.size() && i < buffer.size(); ++i) buffer[i] = text[i];
    return buffer;
}

TEST(RegistryText, AcceptsOnlyStringValuesThatFit) {
    const RegistryBuffer hello = filled_buffer(u"hello");
    EXPECT_EQ(registry_text_from_query(0, 1, hello, 12), u"hello");
    EXPECT_EQ(registry_text_from_query(0, 2, filled_buffer(u"%SystemRoot%"), 26), u"%SystemRoot%");
    EXPECT_EQ(registry_text_from_query(234, 1, hello, 12), u"");  // ERROR_MORE_DATA
    EXPECT_EQ(registry_text_from_query(2, 1, hello, 12), u"");    // not found
    EXPECT_EQ(registry_text_from_query(0, 7, hello, 12), u"");    // REG_MULTI_SZ
    EXPECT_EQ(registry_text_from_query(0, 4, hello, 4), u"");     // REG_DWORD
    EXPECT_EQ(registry_text_from_query(0, 1, hello, 1026), u"");  // larger than the buffer
    EXPECT_EQ(registry_text_from_query(0, 1, filled_buffer(std::u16string(u"ab\0cd", 5)), 12), u"ab");
    EXPECT_EQ(registry_text_from_query(0, 1, filled_buffer(u"keeps trailing  "), 34),
              u"keeps trailing  ");
}

TEST(RegistryText, AFullBufferWithoutTerminatorKeeps511Units) {
    const RegistryBuffer full = filled_buffer(std::u16string(512, u'x'));
    EXPECT_EQ(registry_text_from_query(0, 1, full, 1024), std::u16string(511, u'x'));
}

}  // namespace
