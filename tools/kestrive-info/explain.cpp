/*
 * Runs one request from standard input through replyLineOf inside this process and builds a JSON
 * account of why it got its reply. explainRequest notes what it can before the run (processor,
 * input, task name, model load), then reads the rest from the reply and from a trace that the
 * engine reaches through a global pointer set only around the run. The functions above it turn
 * request members and trace values into sentences. The account may stop at a failed check, so its
 * prompt and generation members can be absent, and printExplanation tests for them before it
 * prints.
 */
#include "explain.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

#include "advice.h"
#include "frame/entry.h"
#include "frame/request.h"
#include "in_process.h"
#include "installation.h"
#include "platform/generation_error.h"
#include "platform/llama/decoding/utf8_text.h"
#include "platform/llama/generation.h"
#include "platform/llama/model_file/model_file.h"
#include "wording.h"

namespace kestrive::info {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace engine = kestrive::platform::llama;
using End = engine::GenerationTrace::End;

// chooseTask compares names exactly against this list and, on a tie, suggests the one that comes
// first here. The sentence chooseTask builds for an unknown name spells the five out again, so a
// change here has to be made there too.
constexpr std::string_view kTasks[] = {"segment", "arbitrate", "name-window", "day-summary", "answer"};

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Names a value's type for use inside a sentence. The last line is reached by real numbers and
// also by binary values, the form in which the reader keeps a number a double would not hold
// exactly, so both read as "a number".
std::string typeOf(const nlohmann::json& value) {
    if (value.is_array()) return "an array of " + counted(static_cast<long long>(value.size()), "element");
    if (value.is_object()) return "an object";
    if (value.is_string()) return "a string";
    if (value.is_boolean()) return "a boolean";
    if (value.is_null()) return "null";
    return "a number";
}

// A member that is absent reads "missing", while one present with the value null reads "null"; the
// two stay apart in the text.
std::string memberOf(const nlohmann::json& request, const char* key) {
    const auto found = request.find(key);
    return found == request.end() ? std::string("missing") : typeOf(*found);
}

// Levenshtein distance over bytes, kept in a single row instead of a full table. After pass i,
// row[j] holds the cost of turning the first i bytes of a into the first j bytes of b. For "ab"
// and "b" the row goes from 0,1 to 1,1 to 2,1, so the distance is 1.
std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous pass's row[j - 1], which the inner loop has already overwritten by
        // the time the substitution cost needs it.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const auto above = row[j];
            // At this point row[j] is still the previous pass's value (a deletion) and row[j - 1]
            // already this pass's (an insertion). That is why the old row[j] is saved first and
            // becomes the next column's diagonal.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Counts nested arrays and objects: a scalar is 0, an empty object 1, and {"a":[1]} is 2. It calls
// itself once per level, so stack use grows with the nesting of the value.
std::size_t depthOf(const nlohmann::json& value) {
    std::size_t deepest = 0;
    if (value.is_structured())
        for (const auto& element : value) deepest = std::max(deepest, depthOf(element));
    return value.is_structured() ? deepest + 1 : 0;
}

// User plus system time of the whole process, all its threads included. It counts from the start
// of the process, so callers take the difference of two readings.
double cpuSeconds() {
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Why kestrive's reader refused the bytes, as far as another strict reader can say where.
std::string whyNotARequest(const std::string& bytes) {
    // Meant for bytes that decodeRequest has already refused, so each path returns a reason for
    // the refusal. The tests go from the plainest cause to the least specific one.
    if (bytes.empty()) return "standard input was empty";
    try {
        const auto json = nlohmann::json::parse(bytes);
        if (!json.is_object()) return "JSON, but " + typeOf(json) + ", not an object";
        // By depthOf's count, 512 nested levels still fall through to the general answer below,
        // and 513 get this one.
        if (depthOf(json) > 512) return "nesting deeper than 512";
        // nlohmann's parser took these bytes although decodeRequest did not, so there is no error
        // position to quote.
        return "refused by kestrive's strict reader";
    } catch (const nlohmann::json::parse_error& error) {
        // nlohmann's messages open with a bracketed identifier such as
        // "[json.exception.parse_error.101] "; cutting through the first "] " leaves the part that
        // gives the position and the cause.
        std::string says = error.what();
        if (const auto end = says.find("] "); end != std::string::npos) says.erase(0, end + 2);
        if (says.find("surrogate") != std::string::npos)
            says += " (a lone surrogate escape such as \\ud800 makes the request no-input, by design)";
        return "not strict JSON: " + says;
    }
}

// The task expected to run and the sentence that explains the choice. The two differ in substance
// when an unknown name was given: chosen is then segment, and says quotes the name that was sent.
struct TaskChoice {
    std::string chosen;
    std::string says;
};

// Predicts the task from the request alone, before the run. It does not fail: a missing,
// non-string or unknown task gives segment, which is why the task check is reported as passed in
// each case.
TaskChoice chooseTask(const nlohmann::json& request) {
    const auto found = request.find("task");
    if (found == request.end()) return {"segment", "no task member: segment, the default"};
    if (!found->is_string())
        return {"segment", "task is " + typeOf(*found) + ", not a string: segment runs, as for any task that is not one "
                           "of the five names"};
    const auto name = found->get<std::string>();
    if (std::find(std::begin(kTasks), std::end(kTasks), name) != std::end(kTasks)) return {name, "\"" + name + "\""};
    std::string says = "\"" + name + "\" is not a task name (they are segment, arbitrate, name-window, day-summary "
                       "and answer, exactly): segment runs, as it does for any unknown name";
    std::string_view closest;
    // Starting at 4 with a strict comparison admits only names within 3 edits. "day summary" is 1
    // edit from day-summary and is suggested; "summary" needs 4 insertions and gets no suggestion.
    std::size_t best = 4;
    for (const auto task : kTasks)
        if (const auto distance = editDistance(name, task); distance < best) best = distance, closest = task;
    if (!closest.empty()) says += "; did you mean \"" + std::string(closest) + "\"?";
    return {"segment", says};
}

// A number as the request wrote it: the reader keeps the text of one a double would not hold exactly.
std::string numberText(const nlohmann::json& value) {
    // Anything but binary is dumped as JSON. A binary value holds the digits as they were sent, so
    // the message can quote a number that a double would have rounded.
    if (!value.is_binary()) return value.dump();
    const auto& text = value.get_binary();
    return std::string(text.begin(), text.end());
}

// JSON text has no binary type of its own, so a binary value in a decoded request can only be a
// number kept as text. Testing is_number alone would report such a number as a wrong type.
bool isNumber(const nlohmann::json& value) { return value.is_number() || value.is_binary(); }

// The first member kestrive's checks of the task refuse, in the order they run them (tasks/), and
// what it is; nothing when every check passes.
std::optional<std::string> firstFault(const std::string& task, const nlohmann::json& request) {
    // Returns a sentence for the first thing wrong with the list, or nothing. Nothing means the
    // member exists, is a non-empty array and holds objects only, which the loops below depend on
    // when they index it and look up members.
    const auto listFault = [&](const std::string& key) -> std::optional<std::string> {
        const auto list = request.find(key);
        if (list == request.end()) return key + " is missing";
        if (!list->is_array()) return key + " is " + typeOf(*list) + ", not an array";
        // day-summary refuses an empty list before it looks at the elements, arbitrate after.
        if (list->empty() && task == "day-summary") return key + " is an empty array";
        for (std::size_t at = 0; at < list->size(); ++at)
            if (!(*list)[at].is_object())
                return key + "[" + std::to_string(at) + "] is " + typeOf((*list)[at]) + ", not an object";
        if (list->empty()) return key + " is an empty array";
        return std::nullopt;
    };
    // Builds the path shown in messages, counting from zero: the third window's line is
    // windows[2].line.
    const auto field = [](const std::string& list, std::size_t at, const char* name) {
        return list + "[" + std::to_string(at) + "]." + name;
    };
    const auto stringFault = [&](const std::string& list, std::size_t at, const nlohmann::json& element,
                                 const char* name) -> std::optional<std::string> {
        const auto found = element.find(name);
        if (found == element.end()) return field(list, at, name) + " is missing";
        if (!found->is_string()) return field(list, at, name) + " is " + typeOf(*found) + ", not a string";
        return std::nullopt;
    };

    // Only the type of digest is tested; an empty object passes, and its members are not looked
    // at.
    if (task == "name-window") {
        const auto digest = request.find("digest");
        if (digest == request.end()) return "digest is missing";
        if (!digest->is_object()) return "digest is " + typeOf(*digest) + ", not an object";
        return std::nullopt;
    }
    if (task == "arbitrate") {
        // This has to come before the lookup below: on a const JSON object, operator[] with a key
        // that is not there is undefined behaviour.
        if (const auto fault = listFault("windows")) return fault;
        const auto& windows = request["windows"];
        for (std::size_t at = 0; at < windows.size(); ++at) {
            const auto& window = windows[at];
            const auto i = window.find("i");
            if (i == window.end()) return field("windows", at, "i") + " is missing";
            if (!isNumber(*i)) return field("windows", at, "i") + " is " + typeOf(*i) + ", not a number";
            // The type was settled one line up, so what fails here is a number of the wrong kind
            // or size. The message quotes it through numberText, because "not a number" would be
            // untrue of it.
            if (!exactInteger(*i))
                return field("windows", at, "i") + " is " + numberText(*i) +
                       ", not a whole number in the signed 64-bit range";
            if (const auto fault = stringFault("windows", at, window, "line")) return fault;
        }
        return std::nullopt;
    }
    if (task == "day-summary") {
        if (const auto fault = listFault("tasks")) return fault;
        const auto& tasks = request["tasks"];
        for (std::size_t at = 0; at < tasks.size(); ++at) {
            const auto& element = tasks[at];
            if (const auto fault = stringFault("tasks", at, element, "name")) return fault;
            if (const auto fault = stringFault("tasks", at, element, "category")) return fault;
            const auto minutes = element.find("minutes");
            if (minutes == element.end()) return field("tasks", at, "minutes") + " is missing";
            if (!isNumber(*minutes)) return field("tasks", at, "minutes") + " is " + typeOf(*minutes) + ", not a number";
            // Minutes are judged by their whole part, unlike a window's i, which must itself be
            // whole: 12.5 is accepted here on its 12, where an i of 12.5 is refused.
            if (!wholePart(*minutes))
                return field("tasks", at, "minutes") + " is " + numberText(*minutes) +
                       ", whose whole part is outside the signed 64-bit range";
        }
        return std::nullopt;
    }
    // Segment and answer end up here; neither has a member that can make the request bad, as
    // requestRules also tells the user.
    return std::nullopt;
}

// What the task asks of a request; a request it refuses is told by the member that fails first.
std::string requestRules(const std::string& task, const nlohmann::json& request) {
    // Used for passed and failed checks alike. The three tasks with requirements fill both strings
    // and go on to firstFault; answer and segment return early because they refuse nothing. If
    // firstFault finds no fault, the text states the rules and what the member is, even when the
    // caller reports a failure.
    std::string rules, member;
    if (task == "arbitrate") {
        rules = "windows must be a non-empty array of objects, each with i (a whole number in the signed 64-bit "
                "range) and line (a string)";
        member = "windows";
    } else if (task == "name-window") {
        rules = "digest must be an object";
        member = "digest";
    } else if (task == "day-summary") {
        rules = "tasks must be a non-empty array of objects, each with string name, string category and number "
                "minutes (its whole part in the signed 64-bit range)";
        member = "tasks";
    } else if (task == "answer") {
        return "none: prompt and evidence are texts, missing or non-string means empty; prompt is " +
               memberOf(request, "prompt") + ", evidence is " + memberOf(request, "evidence");
    } else {
        return "none: the whole request is the activity log, written back as compact JSON";
    }
    if (const auto fault = firstFault(task, request)) return *fault + ": " + rules;
    return rules + "; " + member + " is " + memberOf(request, member.c_str());
}

// How the generation ended, in a phrase, and the sentence that says why.
std::pair<std::string, std::string> endingOf(const engine::GenerationTrace& trace) {
    // Maps the trace to a short code for the JSON and a sentence for people. Only End::failed
    // leaves the switch without returning, and its cause is then taken from the stored exception.
    const auto reply = counted(trace.generated, "reply token");
    switch (trace.end) {
    case End::recordClosed: return {"recordClosed", "the record closed: the model wrote it whole (" + reply + ")"};
    case End::endOfGeneration: return {"endOfGeneration", "the model ended its reply (" + reply + ")"};
    case End::tokenCap:
        return {"tokenCap", "the task's token cap: " + reply + " and the record still open, so it cannot be read"};
    case End::running: return {"notStarted", "generation did not run"};
    case End::failed: break;
    }
    try {
        // Rethrowing is how a stored exception_ptr gets its type back, so the handlers can sort
        // it. End::failed must come with a failure set, since rethrowing a null pointer is
        // undefined. The bad_alloc handler has to stay ahead of std::exception, its base class, or
        // memory exhaustion would read as an engine error.
        std::rethrow_exception(trace.failure);
    } catch (const platform::GenerationError& error) {
        using Case = platform::GenerationError::Case;
        // One error case covers three situations, told apart by promptTokens: negative when the
        // prompt did not fit, at or above the window when it left no room for a reply, and below
        // it when prompt and reply together filled the window.
        if (error.which == Case::exceededContextWindowSize) {
            if (trace.promptTokens < 0)
                return {"promptTooLong", "the prompt does not fit the " + std::to_string(engine::kContextWindow) +
                                             "-token window: the request is too long for it"};
            if (trace.promptTokens >= engine::kContextWindow)
                return {"promptTooLong", "the prompt takes the whole window, leaving no room for a reply"};
            return {"windowFull", "the window filled: the prompt's " + std::to_string(trace.promptTokens) + " tokens and " +
                                      reply + " reached " + std::to_string(engine::kContextWindow) +
                                      " before the model closed its reply"};
        }
        if (error.which == Case::decodingFailure)
            return {"noTokenSpellsIt", "the record needs a byte next that no token of this vocabulary spells"};
        return {"failed", "the engine refused the generation"};
    } catch (const std::bad_alloc&) {
        return {"failed", "memory ran out"};
    } catch (const std::exception& error) {
        return {"failed", std::string("the engine failed: ") + error.what()};
    } catch (...) {
        return {"failed", "the engine failed"};
    }
}

// Tokens a prompt that did not fit would have taken, counted without a window.
long long tokensWithoutWindow(const std::string& text) {
    const auto* model = engine::modelFile().model;
    // Without a loaded model there is no vocabulary to count with. The 64 MiB limit keeps the
    // casts to int32_t below in range and the buffer bounded: 67,108,864 bytes of text already ask
    // for about 256 MiB of four-byte tokens.
    if (!model || text.size() > (std::size_t(64) << 20)) return -1;
    // One slot for each byte of text and two more for special tokens the tokenizer may add.
    // llama_tokenize returns a negative number when the buffer is too small, and the caller shows
    // only counts above zero.
    std::vector<llama_token> tokens(text.size() + 2);
    const int count = llama_tokenize(llama_model_get_vocab(model), text.data(), static_cast<int32_t>(text.size()),
                                     tokens.data(), static_cast<int32_t>(tokens.size()), true, true);
    return count;
}

}  // namespace

// Reads standard input to its end, so it can serve one request per process. requestCopy may be
// null; when given, it receives the bytes as read, and is left untouched if reading failed. The
// cpu, input and task checks are written before the run, the others after it from the reply and
// the trace.
Json explainRequest(const std::filesystem::path& modelPath, std::string* requestCopy) {
    Json explanation = Json::object();
    Json checks = Json::array();
    const auto check = [&checks](const char* name, const char* outcome, const std::string& says) {
        checks.push_back({{"check", name}, {"outcome", outcome}, {"says", says}});
    };
    // Each return goes through here, because the checks are gathered in a local array and enter
    // the explanation only now. The reply is cut at its line feed, and ok and advice follow from
    // its reason: no reason means ok, any other text is passed to adviceFor.
    const auto finish = [&](const std::string& line) {
        explanation["checks"] = checks;
        explanation["reply"] = line.substr(0, line.find('\n'));
        const auto reply = nlohmann::json::parse(explanation["reply"].get<std::string>(), nullptr, false);
        const auto reason = reply.is_object() ? reply.value("reason", std::string()) : std::string();
        explanation["ok"] = reason.empty();
        if (!reason.empty()) explanation["advice"] = adviceFor(reason);
        return explanation;
    };

    // kestrive's check runs before anything else, before the request is read, and decides the
    // same way in both programs; its answer comes only after the request's own checks.
    const auto cpu = cpuReport();
    const bool cpuRefused = !cpu["answers"].get<bool>();
    // A failed processor check does not return. The request is still read and run, so its own
    // faults are listed as well.
    if (cpuRefused)
        check("cpu", "failed", "this CPU lacks " + cpu["builtForButMissing"].dump() + ", which the " +
                                   cpu["kernels"].get<std::string>() +
                                   " kernels need; the request is read and checked first, then refused");
    else if (cpu.contains("handedOverFrom"))
        check("cpu", "passed", "this CPU lacks " + cpu["handedOverFrom"]["builtForButMissing"].dump() + ", which the " +
                                   cpu["handedOverFrom"]["kernels"].get<std::string>() +
                                   " kernels need: kestrive hands the request to its " + cpu["kernels"].get<std::string>() +
                                   " build, and this runs on the same kernels");
    else
        check("cpu", "passed", "this CPU has every feature the " + cpu["kernels"].get<std::string>() +
                                   " kernels were built for");

    auto bytes = readStandardInput();
    // The copy and the size are taken now because the bytes are moved into replyLineOf further
    // down and must not be read after that.
    if (bytes && requestCopy) *requestCopy = *bytes;
    const auto size = bytes ? bytes->size() : 0;
    explanation["requestBytes"] = size;
    const auto request = bytes ? decodeRequest(*bytes) : std::nullopt;
    // A refused request still goes on to the run below, so that the reply shown is the one
    // replyLineOf gives for these bytes and not a guess made here.
    if (!request) {
        check("input", "failed", bytes ? whyNotARequest(*bytes) : "standard input could not be read whole");
    } else {
        std::string says = "strict JSON, an object of " + counted(static_cast<long long>(request->size()), "member") +
                           ", " + counted(static_cast<long long>(size), "byte");
        if (bytes->starts_with("\xEF\xBB\xBF")) says += "; its leading byte order mark was skipped, by design";
        if (size >= (std::size_t(1) << 20))
            says += "; at 1 MiB or more a segment log is first measured, and refused unread if it cannot fit";
        check("input", "passed", says);
        const auto choice = chooseTask(*request);
        explanation["task"] = choice.chosen;
        check("task", "passed", choice.says);
        check("operating system", "passed", "any Linux passes: the gate is the model framework's");
    }

    // Loaded ahead of the run, to time it apart; the run finds it loaded, as kestrive would after its load.
    const auto load = loadModel();
    explanation["loadSeconds"] = load.seconds;

    engine::GenerationTrace trace;
    // The trace is a local variable, so the global pointer must be cleared once the run is over;
    // left set, it would point into a stack frame that is gone.
    engine::generationTrace = &trace;
    // Read after the model load, so cpuUsed leaves the load out. Both end readings are likewise
    // taken before any of the reporting work below.
    const double cpuBefore = cpuSeconds();
    const auto line = replyLineOf(std::move(bytes));
    const auto ended = Clock::now();
    const double cpuUsed = cpuSeconds() - cpuBefore;
    engine::generationTrace = nullptr;
    // Without a decoded request there is no task or member to explain, so the account ends with
    // the input check and the reply.
    if (!request) return finish(line);

    const auto reply = nlohmann::json::parse(line);
    const auto reason = reply.value("reason", std::string());
    // The later checks use the task held by kestrive itself after the run, not the one chooseTask
    // predicted from the request.
    const auto task = kestrive::task;
    // A default-constructed time point means the engine never stamped the start. The same test on
    // promptDecoded below tells whether the prompt was decoded to its end.
    const bool generated = trace.begun != Clock::time_point();

    if (reason == "bad-request") {
        check("request", "failed", requestRules(task, *request));
        return finish(line);
    }
    check("request", "passed", requestRules(task, *request));

    const auto model = modelReport(modelPath, load);
    if (reason.starts_with("model-unavailable-")) {
        check("model", "failed", model["state"].get<std::string>());
        return finish(line);
    }
    check("model", "passed", model["state"].get<std::string>());

    if (!generated) {
        // Only a segment log of 1 MiB or more ends here: measured, and refused unread.
        check("prompt", "failed", "the log is longer than any prompt the window could hold: refused before it was "
                                  "decoded");
        return finish(line);
    }
    // nlohmann throws when it dumps a string that is not valid UTF-8, so the prompt goes through
    // validUtf8 before it is stored, and so does the record, which may stop partway through a
    // character.
    Json prompt = {{"text", engine::validUtf8(trace.promptText)}, {"tokens", trace.promptTokens}, {"window", engine::kContextWindow}};
    if (trace.promptTokens < 0) {
        const auto needed = tokensWithoutWindow(trace.promptText);
        if (needed > 0) prompt["tokensWithoutWindow"] = needed;
        check("prompt", "failed", "the laid-out prompt (" + std::to_string(trace.promptText.size()) + " bytes" +
                                      (needed > 0 ? ", " + std::to_string(needed) + " tokens" : std::string()) +
                                      ") does not fit the " + std::to_string(engine::kContextWindow) +
                                      "-token window: send less");
    } else {
        // A prompt exactly as long as the window fails, since it leaves 0 tokens for the reply.
        // The generation check at the end uses the same limit, so such a prompt is reported once,
        // here.
        check("prompt", trace.promptTokens < engine::kContextWindow ? "passed" : "failed",
              std::to_string(trace.promptTokens) + " tokens of the " + std::to_string(engine::kContextWindow) +
                  "-token window, leaving " + std::to_string(std::max(0, engine::kContextWindow - trace.promptTokens)) +
                  " for the reply");
    }
    explanation["prompt"] = prompt;

    const auto [end, why] = endingOf(trace);
    // Forced tokens are those in the reply that were not sampled: 120 generated with 45 sampled
    // gives 75 forced. The floor of zero keeps a run with more samples than reply tokens from
    // showing a negative count.
    Json generation = {{"end", end}, {"why", why}, {"replyTokens", trace.generated}, {"sampled", trace.sampled},
                       {"forced", std::max<std::int64_t>(0, trace.generated - trace.sampled)},
                       {"steps", trace.steps}, {"drafted", trace.drafted}, {"draftKept", trace.draftKept},
                       {"recordSoFar", engine::validUtf8(trace.reply)}};
    // The timings exist only if prompt decoding finished; printExplanation takes a missing
    // promptSeconds as the sign to leave its timing lines out. Set-up, prompt and reply follow
    // each other without a gap and add up to seconds: 0.4, 2.0 and 5.6 make 8.0.
    if (trace.promptDecoded != Clock::time_point()) {
        const auto promptSeconds = secondsBetween(trace.promptDecoding, trace.promptDecoded);
        const auto replySeconds = secondsBetween(trace.promptDecoded, ended);
        generation["setupSeconds"] = secondsBetween(trace.begun, trace.promptDecoding);
        generation["promptSeconds"] = promptSeconds;
        generation["promptTokensPerSecond"] = trace.promptTokens / promptSeconds;
        generation["replySeconds"] = replySeconds;
        // The clock may show no time between the end of the prompt and the end of the run; a rate
        // of 0 is stored then, as JSON has no way to write an infinity.
        generation["replyTokensPerSecond"] = replySeconds > 0 ? trace.generated / replySeconds : 0.0;
        generation["contextTokens"] = trace.contextTokens;
        // Threads that waited -- for cores other requests of this user had leased, or for the
        // kernel to run them beside other work -- show as CPU time short of threads x seconds.
        generation["cpuSeconds"] = cpuUsed;
        generation["seconds"] = secondsBetween(trace.begun, ended);
    }
    generation["threads"] = threadsReport();
    explanation["generation"] = generation;
    // A prompt that does not fit ends the run at its own check.
    if (trace.promptTokens >= 0 && trace.promptTokens < engine::kContextWindow)
        check("generation", trace.end == End::recordClosed || trace.end == End::endOfGeneration ? "passed" : "failed", why);
    return finish(line);
}

// Expects the object explainRequest returns: checks and reply are read without a test because
// finish always sets them, while prompt, generation and advice are tested first. Labels are padded
// to 17 columns so that the values line up.
void printExplanation(const Json& explanation) {
    const auto text = [](const Json& value) { return value.get<std::string>(); };
    for (const auto& check : explanation["checks"]) {
        std::printf("%-17s %s: %s\n", text(check["check"]).c_str(), text(check["outcome"]).c_str(),
                    text(check["says"]).c_str());
    }
    if (explanation.contains("prompt")) {
        const auto& prompt = explanation["prompt"];
        std::printf("\nthe prompt as laid out (%lld tokens):\n", prompt["tokens"].get<long long>());
        std::string laidOut = text(prompt["text"]);
        // The bound is <= so that text after the last line feed is printed even when empty: "a\n"
        // gives a line with a and then a blank one. When find meets no further line feed, min
        // turns its npos into the end of the text, and the step past it ends the loop.
        for (std::size_t at = 0; at <= laidOut.size();) {
            const auto end = std::min(laidOut.find('\n', at), laidOut.size());
            std::printf("  | %.*s\n", static_cast<int>(end - at), laidOut.data() + at);
            at = end + 1;
        }
        std::printf("\n");
    }
    if (explanation.contains("generation")) {
        const auto& generation = explanation["generation"];
        const auto& threads = generation["threads"];
        if (generation.contains("promptSeconds")) {
            // The load time comes from the top of the explanation, not from generation, because
            // the model was loaded before the run and is no part of its seconds.
            std::printf("%-17s %.2f s\n", "model load", explanation["loadSeconds"].get<double>());
            std::printf("%-17s %.2f s (vocabulary index, tokens, context of %d positions)\n", "set-up",
                        generation["setupSeconds"].get<double>(), generation["contextTokens"].get<int>());
            std::printf("%-17s %.2f s, %.1f tokens/s, %s\n", "prompt decoding",
                        generation["promptSeconds"].get<double>(), generation["promptTokensPerSecond"].get<double>(),
                        counted(threads["promptThreads"].get<int>(), "thread").c_str());
            std::printf("%-17s %s (%lld sampled, %lld forced by the record) in %.2f s, %.1f tokens/s, %s\n", "reply",
                        counted(generation["replyTokens"].get<long long>(), "token").c_str(),
                        generation["sampled"].get<long long>(), generation["forced"].get<long long>(),
                        generation["replySeconds"].get<double>(), generation["replyTokensPerSecond"].get<double>(),
                        counted(threads["threads"].get<int>(), "thread").c_str());
        }
        if (generation.contains("promptSeconds"))
            std::printf("%-17s %lld after the prompt's, with %s checked and %lld of them kept\n", "model steps",
                        generation["steps"].get<long long>(),
                        counted(generation["drafted"].get<long long>(), "drafted token").c_str(),
                        generation["draftKept"].get<long long>());
        if (generation.contains("cpuSeconds"))
            std::printf("%-17s %.2f s of CPU time in %.2f s (a request alone on idle cores uses about its threads "
                        "times the seconds; less means it waited for cores)\n",
                        "busy", generation["cpuSeconds"].get<double>(), generation["seconds"].get<double>());
        // Printed for each generation, timed or not, so a run that failed before its prompt was
        // decoded still shows its cause and whatever record it had.
        std::printf("%-17s %s\n", "ended by", text(generation["why"]).c_str());
        std::printf("%-17s %s\n", "record so far", text(generation["recordSoFar"]).c_str());
        // The model writes the record the prompt's schema declares; kestrive renames segment's keys as
        // it writes the reply, and a host that greps the record for a reply key finds nothing.
        if (explanation.value("task", std::string()) == "segment" && !text(generation["recordSoFar"]).empty())
            std::printf("%-17s (the model's text, keys spelled as the prompt's schema declares them; the reply line\n"
                        "%-17s spells them as the protocol does: primaryFocus there is primary_focus)\n", "", "");
    }
    std::printf("\n%-17s %s\n", "reply line", text(explanation["reply"]).c_str());
    if (explanation.contains("advice")) std::printf("%-17s %s\n", "what to do", text(explanation["advice"]).c_str());
}

}  // namespace kestrive::info
