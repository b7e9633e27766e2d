#include <gtest/gtest.h>

#include "platform/posix/cpuinfo.h"

namespace {

TEST(Cpuinfo, TakesTheFirstModelName) {
    EXPECT_EQ(cpuinfo_model_name("processor\t: 0\nmodel name\t: Contoso CPU  \nprocessor\t: 1\n"
                                 "model name\t: Other\n"),
              u"Contoso CPU  ");
    EXPECT_EQ(cpuinfo_model_name("processor\t: 0\n"), u"");
}

}  // namespace
