#include "support/schema_grammar.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrive::platform::llama {
namespace {

using Json = nlohmann::ordered_json;

// A bounded array nests one optional group per element, and llama.cpp's grammar parser refuses a
// group that expands to about 2000 generated rules (two per level, so it stops near 1000 elements).
// Half of that leaves room for a future llama.cpp to count a little differently.
constexpr std::uint64_t kMaxItemsLimit = 500;

// 1 leading digit + 17 more keeps every admitted value within a signed 64-bit integer
// (|value| <= 999,999,999,999,999,999 < 2^63 - 1), so the parsed record never overflows.
constexpr int kMaxExtraIntegerDigits = 17;

std::string gbnfLiteral(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char buffer[5];
            std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
            out += buffer;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Rule names come from titles and property keys, which may hold anything; GBNF names may not.
std::string ruleNameFrom(std::string_view text, std::string_view fallback) {
    std::string out;
    bool pendingDash = false;
    char previous = '\0';
    for (const char c : text) {
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        const bool digit = c >= '0' && c <= '9';
        if (!lower && !upper && !digit) {
            pendingDash = true;
        } else {
            const bool camelBoundary =
                upper && ((previous >= 'a' && previous <= 'z') || (previous >= '0' && previous <= '9'));
            if (!out.empty() && (pendingDash || camelBoundary)) out += '-';
            out += upper ? static_cast<char>(c - 'A' + 'a') : c;
            pendingDash = false;
        }
        previous = c;
    }
    return out.empty() ? std::string(fallback) : out;
}

// Adjacent literals are merged so that a record's fixed punctuation and keys read as one token run.
class Sequence {
public:
    void literal(std::string_view text) {
        if (!parts_.empty() && parts_.back().isLiteral) {
            parts_.back().text += text;
        } else {
            parts_.push_back({true, std::string(text)});
        }
    }
    void symbol(std::string text) { parts_.push_back({false, std::move(text)}); }
    void append(const Sequence& other) {
        for (const Part& part : other.parts_) {
            if (part.isLiteral) {
                literal(part.text);
            } else {
                symbol(part.text);
            }
        }
    }
    std::string render() const {
        std::string out;
        for (const Part& part : parts_) {
            if (!out.empty()) out += ' ';
            out += part.isLiteral ? gbnfLiteral(part.text) : part.text;
        }
        return out;
    }

private:
    struct Part {
        bool isLiteral;
        std::string text;
    };
    std::vector<Part> parts_;
};

[[noreturn]] void unsupported(const std::string& path, const std::string& why) {
    throw std::invalid_argument("unsupported schema at " + (path.empty() ? std::string("/") : path) +
                                ": " + why);
}

// Unknown keywords are refused rather than ignored: a constraint the grammar silently dropped
// would let the model produce records the schema forbids.
void requireOnlyKeys(const Json& schema, const std::string& path, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : schema.items()) {
        bool known = false;
        for (const std::string_view name : allowed) known = known || key == name;
        if (!known) unsupported(path, "keyword \"" + key + "\" is not supported");
    }
}

std::string jsonEncodedKey(const std::string& key, const std::string& path) {
    try {
        return Json(key).dump();
    } catch (const Json::exception& error) {
        unsupported(path, std::string("property name is not valid UTF-8: ") + error.what());
    }
}

class Converter {
public:
    std::string convert(const Json& schema) {
        Sequence root;
        if (typeOf(schema, "") == "object") {
            root = objectBody(schema, "", "", 1);
        } else {
            root = valueSequence(schema, "", "value", 1);
        }
        std::string out = "root ::= " + root.render() + "\n";
        for (const auto& [name, body] : rules_) out += name + " ::= " + body + "\n";
        return out;
    }

private:
    std::string typeOf(const Json& schema, const std::string& path) {
        if (!schema.is_object()) unsupported(path, "a schema must be a JSON object");
        const auto type = schema.find("type");
        if (type == schema.end() || !type->is_string()) unsupported(path, "\"type\" must be a string");
        return type->get<std::string>();
    }

    // `depth` counts the open objects and arrays, the root object being 1: it bounds the indent.
    Sequence valueSequence(const Json& schema, const std::string& path, const std::string& hint, int depth) {
        if (typeOf(schema, path) == "array") return arraySequence(schema, path, hint, depth);
        Sequence sequence;
        sequence.symbol(symbolFor(schema, path, hint, depth));
        return sequence;
    }

    // Array items are repeated once per allowed element, so each must be a single rule reference.
    std::string symbolFor(const Json& schema, const std::string& path, const std::string& hint, int depth) {
        const std::string type = typeOf(schema, path);
        if (type == "string") {
            requireOnlyKeys(schema, path, {"type", "title", "description"});
            return stringRule();
        }
        if (type == "integer") {
            requireOnlyKeys(schema, path, {"type", "title", "description"});
            return integerRule();
        }
        if (type == "object") {
            std::string base = hint;
            if (const auto title = schema.find("title"); title != schema.end() && title->is_string()) {
                base = ruleNameFrom(title->get<std::string>(), hint);
            }
            return defineRule(objectBody(schema, path, base, depth).render(), base);
        }
        if (type == "array") return defineRule(arraySequence(schema, path, hint, depth).render(), hint);
        unsupported(path, "type \"" + type + "\" is not supported");
    }

    Sequence objectBody(const Json& schema, const std::string& path, const std::string& namePrefix, int depth) {
        requireOnlyKeys(schema, path, {"type", "title", "description", "properties", "required",
                                       "additionalProperties"});
        if (const auto title = schema.find("title"); title != schema.end() && !title->is_string()) {
            unsupported(path, "\"title\" must be a string");
        }
        const auto properties = schema.find("properties");
        if (properties == schema.end() || !properties->is_object()) {
            unsupported(path, "an object needs a \"properties\" object");
        }
        if (const auto extra = schema.find("additionalProperties");
            extra != schema.end() && *extra != Json(false)) {
            unsupported(path, "only \"additionalProperties\": false is supported");
        }
        // The grammar always emits every property, which is only faithful when all are required.
        std::set<std::string> required;
        if (const auto list = schema.find("required"); list != schema.end()) {
            if (!list->is_array()) unsupported(path, "\"required\" must be an array");
            for (const Json& name : *list) {
                if (!name.is_string() || !properties->contains(name.get<std::string>())) {
                    unsupported(path, "\"required\" names a property that does not exist");
                }
                required.insert(name.get<std::string>());
            }
        }
        if (required.size() != properties->size()) {
            unsupported(path, "every property must be listed in \"required\"");
        }

        const std::string ws = whitespaceRule(depth);
        Sequence body;
        body.literal("{");
        body.symbol(ws);
        bool first = true;
        for (const auto& [key, propertySchema] : properties->items()) {
            const std::string propertyPath = path + "/properties/" + key;
            if (!first) {
                body.literal(",");
                body.symbol(ws);
            }
            first = false;
            body.literal(jsonEncodedKey(key, propertyPath) + ":");
            body.symbol(ws);
            const std::string keyName = ruleNameFrom(key, "field");
            const std::string hint = namePrefix.empty() ? keyName : namePrefix + "-" + keyName;
            body.append(valueSequence(propertySchema, propertyPath, hint, depth + 1));
            body.symbol(ws);
        }
        body.literal("}");
        return body;
    }

    Sequence arraySequence(const Json& schema, const std::string& path, const std::string& hint, int depth) {
        requireOnlyKeys(schema, path, {"type", "title", "description", "items", "maxItems"});
        const auto items = schema.find("items");
        if (items == schema.end()) unsupported(path, "an array needs \"items\"");
        const std::string ws = whitespaceRule(depth);
        // Whitespace may follow the element, before its comma or the closing bracket.
        const std::string item = symbolFor(*items, path + "/items", hint + "-item", depth + 1) + " " + ws;

        Sequence sequence;
        sequence.literal("[");
        sequence.symbol(ws);
        const auto maxItems = schema.find("maxItems");
        if (maxItems == schema.end()) {
            sequence.symbol("( " + item + " ( \",\" " + ws + " " + item + " )* )?");
        } else {
            // A schema built in C++ stores a positive count as a signed integer, a parsed one as unsigned.
            if (!maxItems->is_number_integer() || maxItems->get<std::int64_t>() < 0) {
                unsupported(path, "\"maxItems\" must be a non-negative integer");
            }
            const auto bound = maxItems->get<std::uint64_t>();
            if (bound > kMaxItemsLimit) {
                unsupported(path, "\"maxItems\" above " + std::to_string(kMaxItemsLimit) + " is not supported");
            }
            // Nested optionals rather than a chain of independent ones: each element count then has
            // exactly one parse, so llama.cpp's engine never tracks competing parse stacks.
            std::string tail;
            for (std::size_t i = 1; i < bound; ++i) {
                tail = "( \",\" " + ws + " " + item + (tail.empty() ? "" : " " + tail) + " )?";
            }
            if (bound > 0) sequence.symbol("( " + item + (tail.empty() ? "" : " " + tail) + " )?");
        }
        sequence.literal("]");
        return sequence;
    }

    std::string stringRule() {
        if (!stringDefined_) {
            stringDefined_ = true;
            // Lone surrogate escapes are valid JSON syntax but no JSON parser we use accepts them
            // as text, so only well-formed escape pairs are admitted.
            const std::string hex = "[0-9a-fA-F]";
            rules_.emplace_back("string", "\"\\\"\" string-char* \"\\\"\"");
            rules_.emplace_back("string-char",
                                "[^\"\\\\\\x00-\\x1F] | \"\\\\\" ( [\"\\\\/bfnrt] | \"u\" string-hex4 )");
            rules_.emplace_back("string-hex4", "[0-9a-cA-Ce-fE-F] " + hex + " " + hex + " " + hex +
                                                   " | [dD] [0-7] " + hex + " " + hex +
                                                   " | [dD] [89abAB] " + hex + " " + hex +
                                                   " \"\\\\u\" [dD] [c-fC-F] " + hex + " " + hex);
        }
        return "string";
    }

    std::string integerRule() {
        if (!integerDefined_) {
            integerDefined_ = true;
            // Nested so that each digit count has a single parse (see arraySequence).
            std::string digits;
            for (int i = 0; i < kMaxExtraIntegerDigits; ++i) {
                digits = "( [0-9]" + (digits.empty() ? "" : " " + digits) + " )?";
            }
            rules_.emplace_back("integer", "\"-\"? ( \"0\" | [1-9] " + digits + " )");
        }
        return "integer";
    }

    // Nothing, one space, or a line feed and an indent of up to four spaces a level, as the record
    // matcher admits between tokens. The bound grows with depth, and GBNF rules take no arguments,
    // hence a rule per depth. Upper case keeps these names apart from those made of keys and
    // titles, which ruleNameFrom lowers.
    std::string whitespaceRule(int depth) {
        const std::string name = "WS" + std::to_string(depth);
        if (whitespaceDepths_.insert(depth).second)
            rules_.emplace_back(name, "| \" \" | \"\\n\" \" \"{0," + std::to_string(4 * depth) + "}");
        return name;
    }

    // Identical sub-schemas at one depth (the same record type used twice) share one rule to keep the
    // grammar small; a level deeper their indent bound differs, and so does their rule.
    std::string defineRule(const std::string& body, const std::string& base) {
        if (const auto known = ruleByBody_.find(body); known != ruleByBody_.end()) return known->second;
        std::string name = base;
        for (int suffix = 2; usedNames_.count(name) != 0; ++suffix) name = base + "-" + std::to_string(suffix);
        usedNames_.insert(name);
        ruleByBody_.emplace(body, name);
        rules_.emplace_back(name, body);
        return name;
    }

    std::vector<std::pair<std::string, std::string>> rules_;
    std::map<std::string, std::string> ruleByBody_;
    std::set<std::string> usedNames_{"root", "string", "string-char", "string-hex4", "integer"};
    bool stringDefined_ = false;
    bool integerDefined_ = false;
    std::set<int> whitespaceDepths_;
};

}  // namespace

std::string grammarFromSchema(const nlohmann::ordered_json& schema) {
    return Converter().convert(schema);
}

}  // namespace kestrive::platform::llama
