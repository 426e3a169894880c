// The shared library's dynamic symbol table holds the five entry points and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "qn_platform/qn_mac.h"

namespace {

std::set<std::string> defined_dynamic_symbols(const std::string& library) {
  const std::string command = std::string(QN_NM) + " -D --defined-only --format=posix '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::set<std::string> names;
  if (pipe == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string name, type;
    fields >> name >> type;
    if (!name.empty()) names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(ExportedSymbols, OnlyTheFiveEntryPoints) {
  EXPECT_EQ(defined_dynamic_symbols(QN_PLATFORM_LIBRARY),
            (std::set<std::string>{"qn_mac_call", "qn_mac_free", "qn_mac_load_key", "qn_mac_sequence_if_main",
                                   "qn_mac_start"}));
}

TEST(ExportedSymbols, EntryPointsResolveFromTheLibrary) {
  // Linked against the library: a call off the main thread needs no display and no loop.
  int64_t answer = 0;
  std::thread([&] { answer = qn_mac_sequence_if_main(); }).join();
  EXPECT_EQ(answer, -1);
  qn_mac_free(nullptr);
}

}  // namespace

namespace {

std::string call_text(const std::string& request) {
  char* reply = qn_mac_call(reinterpret_cast<const std::uint8_t*>(request.data()), std::ssize(request));
  if (reply == nullptr) return "<null>";
  std::string text(reply);
  qn_mac_free(reply);
  return text;
}

// Without a display the layer stays up: the count stays, nothing is read, writes fail.
TEST(WithoutADisplay, NothingIsReadAndWritesFail) {
  unsetenv("DISPLAY");
  EXPECT_EQ(qn_mac_start(nullptr), 0u);
  EXPECT_EQ(qn_mac_sequence_if_main(), 0);
  EXPECT_EQ(call_text(R"({"operation":"sequence"})"), R"({"value":0})");
  EXPECT_EQ(call_text(R"({"operation":"read","sequence":0})"), R"({"value":null})");
  const std::string write = call_text(R"({"operation":"write","text":"a","formats":{},"png":null})");
  EXPECT_EQ(write.rfind(R"({"error":"系统操作失败：Error Domain=QuillNestPlatform Code=3)", 0), 0u) << write;
}

}  // namespace
