// Writes what the llama.cpp backend would feed a model for one request, so that llama.cpp's own
// tools can be given exactly the same work: the laid-out prompt text (chat template applied) and
// the GBNF grammar of the reply's schema. The request's instructions, prompt and schema come from
// a transcript of the scripted backend (KESTRIVE_TRANSCRIPT), so they are the tasks' own.
//
//   peer-prompt MODEL TRANSCRIPT PROMPT_OUT GRAMMAR_OUT
//
// Prints, as one JSON line, the generation options the task asked for (temperature, token cap) and
// the prompt's length in tokens, which says how many a reply may take before the window is full.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <llama.h>
#include <nlohmann/json.hpp>

#include "platform/llama/prompt_layout.h"
#include "platform/llama/engine/quiet_engine.h"
#include "schema_grammar.h"

namespace {

namespace engine = kestrive::platform::llama;
using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "peer-prompt: %s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: peer-prompt MODEL TRANSCRIPT PROMPT_OUT GRAMMAR_OUT");
    std::ifstream transcriptFile(argv[2]);
    const auto transcript = Json::parse(transcriptFile, nullptr, false);
    if (transcript.is_discarded() || !transcript.contains("sessions") || transcript["sessions"].empty())
        fail(std::string("no session in ") + argv[2]);
    const auto& session = transcript["sessions"][0];
    if (session["requests"].empty()) fail("the session made no request");
    const auto& request = session["requests"][0];
    if (request["schema"].is_null()) fail("the request is not a guided one");

    engine::quietEngine();
    llama_backend_init();
    auto params = llama_model_default_params();
    params.vocab_only = true;  // the template and the vocabulary are all the layout reads
    llama_model* model = llama_model_load_from_file(argv[1], params);
    if (!model) fail(std::string("cannot load ") + argv[1]);

    const auto schema = request["schema"];
    const auto prompt = request["prompt"].get<std::string>();
    const auto userText = request["includeSchemaInPrompt"].get<bool>() ? engine::promptWithSchema(prompt, schema) : prompt;
    const auto laidOut = engine::layoutPrompt(model, session["instructions"].get<std::string>(), userText);
    std::ofstream(argv[3], std::ios::binary) << laidOut.text;
    std::ofstream(argv[4], std::ios::binary) << engine::grammarFromSchema(schema);
    const auto* vocab = llama_model_get_vocab(model);
    const auto promptTokens = -llama_tokenize(vocab, laidOut.text.data(), static_cast<int32_t>(laidOut.text.size()),
                                              nullptr, 0, /*add_special=*/true, /*parse_special=*/true);
    std::printf("%s\n", Json{{"options", request["options"]}, {"promptTokens", promptTokens}}.dump().c_str());
    llama_model_free(model);
}
