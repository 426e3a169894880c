/*
 * Feeds literal text to the parsers behind the device's name and system version and compares the
 * answers. Inputs are passed in as arguments, so the expected values do not depend on the machine
 * running the tests.
 */
#include <gtest/gtest.h>

#include "platform_services/device.hpp"

namespace platform_services {
namespace {

TEST(PrettyHostname, ReadsTheAssignment) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  // The later of two assignments wins, so a then b answers b. An empty value, quoted or not,
  // counts as no name, just like a missing key or a commented line.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Lin's Laptop\"\n", "Lin's Laptop"},
      {"PRETTY_HOSTNAME='书房 电脑'\nCHASSIS=laptop\n", "书房 电脑"},
      {"CHASSIS=desktop\nPRETTY_HOSTNAME=studio\n", "studio"},
      {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"", "say \"hi\""},
      {"PRETTY_HOSTNAME=a\nPRETTY_HOSTNAME=b\n", "b"},
      {"# PRETTY_HOSTNAME=commented\n", std::nullopt},
      {"PRETTY_HOSTNAME=\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pretty_hostname(c.text), c.name) << c.text;
}

TEST(DeviceName, PrettyThenHostThenFallback) {
  EXPECT_EQ(device_name(std::string("Studio"), std::string("host")), "Studio");
  EXPECT_EQ(device_name(std::nullopt, std::string("host")), "host");
  // An empty string is treated like an absent one, so the choice moves on to the host name.
  EXPECT_EQ(device_name(std::string(""), std::string("host")), "host");
  EXPECT_EQ(device_name(std::nullopt, std::string("")), "这台电脑");
  EXPECT_EQ(device_name(std::nullopt, std::nullopt), "这台电脑");
  // 0xFF cannot occur in UTF-8; it comes out as EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(device_name(std::string("a\xff"), std::nullopt), "a\xEF\xBF\xBD");
}

TEST(SystemVersion, ThreeNumbersFromTheKernelRelease) {
  struct Case {
    const char* release;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", "Linux 6.1.0"},
      {"5.15.153.1-microsoft-standard-WSL2", "Linux 5.15.153"},
      {"6.8", "Linux 6.8.0"},
      {"6.8-rc1", "Linux 6.8.0"},
      {"6", "Linux 6.0.0"},
      {"4.19.0", "Linux 4.19.0"},
      {"", std::nullopt},
      {"linux", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(system_version(c.release), c.version) << c.release;
}

}  // namespace
}  // namespace platform_services
