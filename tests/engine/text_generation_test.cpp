// Plain replies. What the text says is never checked: only that it is whole UTF-8 and that one
// request always gets the same reply.

#include <gtest/gtest.h>

#include "model_fixtures.h"
#include "platform/backend.h"
#include "platform/llama/model_file/model_file_testing.h"
#include "platform/llama/decoding/utf8_text.h"

namespace kestrive::engine_test {
namespace {

namespace backend = kestrive::platform::backend;
using kestrive::platform::GenerationOptions;

TEST(TextGeneration, SameRequestGivesTheSameText) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    kestrive::platform::llama::useModelFileForTesting(stories);
    const auto session = backend::openSession({}, "You tell stories to children.");
    for (const std::int64_t cap : {1, 33, 120}) {
        const GenerationOptions options{std::nullopt, 0.8, cap};
        EXPECT_EQ(backend::respondText(session, "Write about a cat.", options),
                  backend::respondText(session, "Write about a cat.", options))
            << "cap " << cap;
    }
}

// Random weights over a byte-level vocabulary emit pieces that are fragments of characters, in
// any order: a few hundred tokens of them are all but certain to hold bytes that are not UTF-8.
TEST(TextGeneration, TextIsValidUtf8WhateverBytesTheModelEmits) {
#ifndef KESTRIVE_RANDOM_BPE_MODEL
    GTEST_SKIP() << "no random-weight model was generated (tools/make-gguf not built)";
#else
    kestrive::platform::llama::useModelFileForTesting(KESTRIVE_RANDOM_BPE_MODEL);
    const auto session = backend::openSession({}, "Answer briefly.");
    for (const double temperature : {0.8, 1.5}) {
        const auto text = backend::respondText(session, "Say something.", GenerationOptions{std::nullopt, temperature, 400});
        EXPECT_EQ(kestrive::platform::llama::validUtf8(text), text) << "temperature " << temperature;
    }
#endif
}

}  // namespace
}  // namespace kestrive::engine_test
