/*
 * Feeds validUtf8 a table of byte strings and compares what it keeps: whole characters pass
 * unchanged, and malformed bytes vanish without a replacement character.
 */
#include <gtest/gtest.h>

#include "platform/llama/decoding/utf8_text.h"

namespace {

using kestrive::platform::llama::validUtf8;

TEST(Utf8Text, KeepsWholeCharactersAndDropsTheRest) {
    const struct {
        const char* name;
        // Some literals are split before the b, because b is a hex digit and would otherwise be
        // read as part of the \x escape in front of it.
        std::string bytes;
        std::string text;
    } cases[] = {
        {"ascii", "plain text", "plain text"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"tail cut after one of three bytes", "ok \xE2", "ok "},
        {"tail cut after two of three bytes", "ok \xE2\x82", "ok "},
        {"tail cut after three of four bytes", "ok \xF0\x9F\x98", "ok "},
        {"stray continuation byte", "a\x80" "b", "ab"},
        {"lead byte without its continuation", "a\xE2" "b", "ab"},
        {"overlong encoding", "a\xC0\xAF" "b", "ab"},
        {"surrogate", "a\xED\xA0\x80" "b", "ab"},
        {"beyond U+10FFFF", "a\xF4\x90\x80\x80" "b", "ab"},
        {"invalid byte", "a\xFF" "b", "ab"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(validUtf8(c.bytes), c.text) << c.name;
}

}  // namespace
