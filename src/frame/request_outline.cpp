/*
 * Measures a request in one pass over its text, keeping lengths and check results in place of the
 * values themselves. The scanner reports each token to Outliner, which passes the event on to a
 * CompactLength and then does its own bookkeeping by nesting depth: top-level keys sit at depth 1,
 * elements of windows and tasks at depth 2, and the fields of those elements at depth 3. Once the
 * scan succeeds, outlineRequest picks the task and builds its answer from what was gathered.
 */
#include "frame/request_outline.h"

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "frame/request.h"
#include "platform/json/compact_length.h"
#include "platform/json/scanner.h"
#include "tasks/segment.h"

namespace kestrive {
namespace {

using Json = nlohmann::json;

// The top-level members some task reads.
enum class Member { none, task, windows, tasks, digest, prompt, evidence };

Member memberOf(std::string_view key) {
    if (key == "task") return Member::task;
    if (key == "windows") return Member::windows;
    if (key == "tasks") return Member::tasks;
    if (key == "digest") return Member::digest;
    if (key == "prompt") return Member::prompt;
    if (key == "evidence") return Member::evidence;
    return Member::none;
}

// An element of arbitrate's windows or day-summary's tasks: its last value for each field read.
struct Element {
    // The checks test presence, not value: the number 0 is still a number, and an empty string is
    // a string of length 0.
    std::optional<Json> i, minutes;  // numbers as the tree holds them; another kind is no number
    std::optional<std::size_t> line, name, category;  // string lengths; another kind is no string
};

// windows or tasks, as the task's checks read it: a non-empty array of elements that all pass.
struct ListSummary {
    bool isArray = false;
    // Once cleared it stays false until the key occurs again and replaces the summary. An empty
    // array leaves it true, which is why passes also wants a count above zero.
    bool allPass = true;
    std::size_t count = 0;
    std::size_t promptBytes = 0;
};

class Outliner {
public:
    // The segment log, the whole request; and the task, and the digest's length.
    platform::json::CompactLength whole{"task", "digest"};
    ListSummary windows, tasks;
    bool digestIsObject = false;
    std::size_t promptBytes = 0, evidenceBytes = 0;
    // Indexed by Member, whose seven values include none. Repeated keys add up here, whereas the
    // summaries and lengths above follow the last occurrence.
    std::size_t occurrences[7] = {};

    void beginObject() {
        whole.beginObject();
        open(true);
    }
    void beginArray() {
        whole.beginArray();
        open(false);
    }
    void endObject() {
        whole.endObject();
        close();
    }
    void endArray() {
        whole.endArray();
        close();
    }
    void key(std::string_view name) {
        whole.key(name);
        // The member stays current until the next top-level key, so everything nested below is
        // credited to it. An unread key sets none, which makes list() null and its content
        // ignored.
        if (depth_ == 1) {
            member_ = memberOf(name);
            ++occurrences[static_cast<int>(member_)];
        }
        if (depth_ == 3) field_.assign(name);
    }
    void string(std::string_view text) {
        whole.string(text);
        scalar(std::nullopt, text.size());
    }
    void boolean(bool value) {
        whole.boolean(value);
        scalar(std::nullopt, std::nullopt);
    }
    void null() {
        whole.null();
        scalar(std::nullopt, std::nullopt);
    }
    void signedNumber(std::int64_t value) {
        whole.signedNumber(value);
        scalar(Json(value), std::nullopt);
    }
    void unsignedNumber(std::uint64_t value) {
        whole.unsignedNumber(value);
        scalar(Json(value), std::nullopt);
    }
    void floatNumber(double value) {
        whole.floatNumber(value);
        scalar(Json(value), std::nullopt);
    }
    void numberText(std::string_view text) {
        whole.numberText(text);
        // A number kept as text is wrapped in a binary value marked with kNumberTextSubtype, so it
        // can travel through the same Json slot as the other numbers.
        scalar(Json::binary(Json::binary_t::container_type(text.begin(), text.end()), platform::kNumberTextSubtype),
               std::nullopt);
    }

private:
    ListSummary* list() {
        if (member_ == Member::windows) return &windows;
        if (member_ == Member::tasks) return &tasks;
        return nullptr;
    }

    void open(bool isObject) {
        // The depth here is still that of the surroundings; after the increment it is that of the
        // inside. In {"windows":[{"i":1}]} the array opens at depth 1 and starts the member, then
        // the object raises the depth to 3 and starts an element.
        if (depth_ == 1) beginMember(isObject, !isObject);
        ++depth_;
        if (depth_ == 3 && list()) {
            if (!isObject) list()->allPass = false;
            element_ = {};
        }
        // A field of an element whose value is a container: no string, no number.
        if (depth_ == 4 && list()) setField(std::nullopt, std::nullopt);
    }

    void close() {
        // Must come before the decrement: depth 3 still means the inside of the element that is
        // ending.
        if (depth_ == 3 && list()) endElement();
        --depth_;
    }

    // The start of a top-level member's value: the last one of a key is the one that counts.
    void beginMember(bool isObject, bool isArray) {
        // Resetting drops what an earlier value of the same key left behind: "prompt":"abc"
        // followed by "prompt":5 ends with a length of 0.
        switch (member_) {
        case Member::task: break;  // the whole request's outline keeps it
        case Member::windows: windows = {isArray, true, 0, 0}; break;
        case Member::tasks: tasks = {isArray, true, 0, 0}; break;
        case Member::digest: digestIsObject = isObject; break;
        case Member::prompt: promptBytes = 0; break;
        case Member::evidence: evidenceBytes = 0; break;
        case Member::none: break;
        }
    }

    void scalar(std::optional<Json> number, std::optional<std::size_t> stringBytes) {
        // A scalar directly under the root is a member's whole value, so windows or tasks given as
        // a scalar is recorded as no array and fails.
        if (depth_ == 1) {
            beginMember(false, false);
            if (member_ == Member::prompt && stringBytes) promptBytes = *stringBytes;
            if (member_ == Member::evidence && stringBytes) evidenceBytes = *stringBytes;
            return;
        }
        if (depth_ == 2 && list()) list()->allPass = false;  // an element that is no object
        if (depth_ == 3 && list()) setField(std::move(number), stringBytes);
    }

    void setField(std::optional<Json> number, std::optional<std::size_t> stringBytes) {
        // A repeated field overwrites the earlier one even with nothing: {"i":1,"i":"x"} ends
        // without a number, and the element fails.
        if (field_ == "i") element_.i = std::move(number);
        if (field_ == "minutes") element_.minutes = std::move(number);
        if (field_ == "line") element_.line = stringBytes;
        if (field_ == "name") element_.name = stringBytes;
        if (field_ == "category") element_.category = stringBytes;
    }

    // As runArbitrate and runDaySummary check an element and write its line of the prompt.
    void endElement() {
        auto& summary = *list();
        ++summary.count;
        if (member_ == Member::windows) {
            // The index must be a whole number: 3.0 passes as 3, 3.5 fails the list.
            const auto i = element_.i ? exactInteger(*element_.i) : std::nullopt;
            // A passing element adds its digits, two bytes, the line and one more byte: i = 12
            // with a 5-byte line gives 2 + 2 + 5 + 1 = 10.
            if (!i || !element_.line) summary.allPass = false;
            else summary.promptBytes += std::to_string(*i).size() + 2 + *element_.line + 1;
        } else {
            // Minutes are cut instead of refused, so 30.9 counts as 30 and contributes two digits.
            const auto minutes = element_.minutes ? wholePart(*element_.minutes) : std::nullopt;
            // With a 4-byte name, a 4-byte category and 30 minutes the sum is 2 + 4 + 2 + 4 + 2 +
            // 2 + 5 = 21.
            if (!minutes || !element_.name || !element_.category) summary.allPass = false;
            else summary.promptBytes += 2 + *element_.name + 2 + *element_.category + 2 + std::to_string(*minutes).size() + 5;
        }
    }

    int depth_ = 0;
    Member member_ = Member::none;
    std::string field_;
    Element element_;
};

bool passes(const ListSummary& list) { return list.isArray && list.count > 0 && list.allPass; }

constexpr std::string_view kWindowFields[] = {"i", "line"};
constexpr std::string_view kTaskFields[] = {"name", "category", "minutes"};

}  // namespace

std::optional<RequestOutline> outlineRequest(std::string_view bytes) {
    Outliner outliner;
    if (!platform::json::JsonScanner(bytes, outliner).scan() || !outliner.whole.isObject) return std::nullopt;

    const auto occurrences = [&](Member member) { return outliner.occurrences[static_cast<int>(member)]; };
    const auto read = [&](std::initializer_list<std::pair<std::string_view, Member>> members,
                          std::span<const std::string_view> fields = {}) {
        std::vector<platform::KeptMember> kept = {{"task", occurrences(Member::task)}};
        for (const auto& [key, member] : members) kept.push_back({key, occurrences(member), fields});
        return kept;
    };
    // A missing or non-string task becomes segment here. An unknown name matches no branch below
    // and reaches the last return, which reports segment in its place.
    const std::string task = outliner.whole.stringMember.value_or("segment");
    if (task == "answer")
        return RequestOutline{task, true, outliner.evidenceBytes + outliner.promptBytes,
                              read({{"prompt", Member::prompt}, {"evidence", Member::evidence}})};
    if (task == "arbitrate")
        return RequestOutline{task, passes(outliner.windows), outliner.windows.promptBytes, read({{"windows", Member::windows}}, kWindowFields)};
    if (task == "day-summary")
        return RequestOutline{task, passes(outliner.tasks), outliner.tasks.promptBytes, read({{"tasks", Member::tasks}}, kTaskFields)};
    if (task == "name-window")
        return RequestOutline{task, outliner.digestIsObject && occurrences(Member::digest) > 0,
                              outliner.whole.memberLength.value_or(0),
                              read({{"digest", Member::digest}})};
    return RequestOutline{"segment", true, activityLogHeading.size() + outliner.whole.total, {}};
}

}  // namespace kestrive
