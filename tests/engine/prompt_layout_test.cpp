#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "model_fixtures.h"
#include "platform/llama/model_file.h"
#include "platform/llama/model_file_testing.h"
#include "platform/llama/prompt_layout.h"

namespace kestrive::engine_test {
namespace {

using namespace kestrive::platform::llama;

constexpr const char* kChatML =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + "
    "'\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

TEST(PromptLayout, UsesTheModelsChatTemplateOrThePlainLayout) {
    KESTRIVE_REQUIRE_STORIES_MODEL(stories);
    const ScratchFolder folder;
    const struct {
        const char* name;
        std::optional<std::string> chatTemplate;
        std::string instructions;
        std::string expected;
    } cases[] = {
        {"ChatML", kChatML, "Be brief.",
         "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n"},
        {"ChatML without instructions", kChatML, "", "<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n"},
        {"no template", std::nullopt, "Be brief.", "Be brief.\n\nHello\n\n"},
        {"no template, no instructions", std::nullopt, "", "Hello\n\n"},
        {"a template llama.cpp does not know", "{{ messages | tojson }}", "Be brief.", "Be brief.\n\nHello\n\n"},
    };
    for (const auto& c : cases) {
        const auto path = folder / "model.gguf";
        writeEditedModel(stories, path, [&](gguf_context* gguf) {
            if (c.chatTemplate) gguf_set_val_str(gguf, "tokenizer.chat_template", c.chatTemplate->c_str());
        });
        useModelFileForTesting(path);
        ASSERT_NE(modelFile().model, nullptr) << c.name;
        EXPECT_EQ(layoutPrompt(modelFile().model, c.instructions, "Hello"), c.expected) << c.name;
    }
}

TEST(PromptLayout, SchemaFollowsThePromptAsCompactJson) {
    const nlohmann::ordered_json schema = {{"title", "Story"}, {"type", "object"}};
    EXPECT_EQ(promptWithSchema("Tell me a story.", schema),
              "Tell me a story.\n\nRespond with JSON that follows this JSON Schema:\n{\"title\":\"Story\",\"type\":\"object\"}");
}

}  // namespace
}  // namespace kestrive::engine_test
