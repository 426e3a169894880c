// The sentences of the rich-text module, in one place because several files return them.
#pragma once

namespace rich_text::messages {

// plain_text returns this when neither format yields text and HTML reported no error.
inline constexpr const char* kNoText = "此富文本没有可提取的文字，未保存这次复制";
inline constexpr const char* kHtmlNotUtf8 = "HTML 剪贴板不是有效的 UTF-8";
inline constexpr const char* kHtmlRender = "无法提取 HTML 文字";
// The tests compare this sentence literally, and it stays the same when a caller sets a smaller
// limit in RenderOptions.
inline constexpr const char* kTextTooLong = "提取的文字超过 1 MiB 限制";
inline constexpr const char* kRtfHeader = "RTF 剪贴板头不完整";
inline constexpr const char* kRtfTooDeep = "RTF 嵌套层级超过限制";
inline constexpr const char* kRtfUnbalanced = "RTF 分组不匹配";
inline constexpr const char* kRtfUnclosed = "RTF 分组未结束";
inline constexpr const char* kRtfControl = "RTF 控制序列不完整";
inline constexpr const char* kRtfEscape = "RTF 转义字符不完整";
inline constexpr const char* kRtfBinLength = "RTF 二进制长度缺失";
inline constexpr const char* kRtfBinData = "RTF 二进制数据不完整";
inline constexpr const char* kRtfCodepage = "暂不支持这个 RTF 文字编码";
inline constexpr const char* kRtfUnicode = "RTF Unicode 值缺失";
// Counts undecoded bytes plus UTF-16 units while reading, whereas kTextTooLong counts UTF-8 bytes
// at the end.
inline constexpr const char* kRtfTooLarge = "RTF 文字超过大小限制";
inline constexpr const char* kNumberTooSmall = "number too small to fit in target type";
inline constexpr const char* kInvalidDigit = "invalid digit found in string";

}  // namespace rich_text::messages
