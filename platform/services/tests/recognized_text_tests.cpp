/*
 * Runs tidy_line over a table: the ends are trimmed and spaces between Chinese or Japanese
 * characters or their punctuation go, while those beside Latin letters or digits stay, as in "版本
 * 2.0 发布".
 */
#include <gtest/gtest.h>

#include "recognized_text.hpp"

namespace platform_services::linux_os {
namespace {

TEST(TidyLine, DropsSpacesBetweenChineseCharactersOnly) {
  struct Case {
    const char* line;
    const char* tidy;
  };
  const Case cases[] = {
      {"剪 贴 板 历 史 记 录", "剪贴板历史记录"},
      {"Hello Quill 123", "Hello Quill 123"},
      {"  Hello  \n", "Hello"},
      {"版本 2.0 发布", "版本 2.0 发布"},
      {"你好 ， 世界 。", "你好，世界。"},
      {"Quill 剪 贴", "Quill 剪贴"},
      {"カ タ カ ナ", "カタカナ"},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tidy_line(c.line), c.tidy) << c.line;
}

}  // namespace
}  // namespace platform_services::linux_os
