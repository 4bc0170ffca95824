#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/generation_schema.h"

namespace kestrive::platform {

struct GenerationID {
    std::uint64_t value;
    GenerationID();  // a fresh id, unique within the process
    bool operator==(const GenerationID&) const = default;
};

// A read of generated content that found a property missing or of another kind.
struct ContentReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How a value kind converts to and from generated content, and the schema type it
// declares. Specialised here for texts, integers and lists; records specialise it once
// for every type that declares its properties.
template <class T>
struct ContentConversion;

class GeneratedContent {
public:
    explicit GeneratedContent(nlohmann::ordered_json json, std::optional<GenerationID> id = std::nullopt)
        : json_(std::move(json)), id_(id) {}

    // Properties in the given order; of two values under one name the later wins.
    GeneratedContent(const std::vector<std::pair<std::string, GeneratedContent>>& properties,
                     std::optional<GenerationID> id);

    const std::optional<GenerationID>& id() const { return id_; }
    const nlohmann::ordered_json& json() const { return json_; }

    template <class T>
    T value(std::string_view property) const {
        const auto* found = member(property);
        if (!found) throw ContentReadError("missing property " + std::string(property));
        return ContentConversion<T>::from(GeneratedContent(*found));
    }

    template <class T>
    std::optional<T> optionalValue(std::string_view property) const {
        const auto* found = member(property);
        if (!found) return std::nullopt;
        return ContentConversion<T>::from(GeneratedContent(*found));
    }

private:
    const nlohmann::ordered_json* member(std::string_view property) const;

    nlohmann::ordered_json json_;
    std::optional<GenerationID> id_;
};

template <>
struct ContentConversion<std::string> {
    static ValueType type() { return ValueType::string(); }
    static std::string from(const GeneratedContent& content) {
        if (!content.json().is_string()) throw ContentReadError("expected a string");
        return content.json().get<std::string>();
    }
    static GeneratedContent to(const std::string& value) { return GeneratedContent(value); }
};

template <>
struct ContentConversion<std::int64_t> {
    static ValueType type() { return ValueType::integer(); }
    static std::int64_t from(const GeneratedContent& content);
    static GeneratedContent to(std::int64_t value) { return GeneratedContent(value); }
};

template <class E>
struct ContentConversion<std::vector<E>> {
    static ValueType type() { return ValueType::arrayOf(ContentConversion<E>::type()); }
    static std::vector<E> from(const GeneratedContent& content) {
        if (!content.json().is_array()) throw ContentReadError("expected an array");
        std::vector<E> values;
        values.reserve(content.json().size());
        for (const auto& element : content.json()) values.push_back(ContentConversion<E>::from(GeneratedContent(element)));
        return values;
    }
    static GeneratedContent to(const std::vector<E>& values) {
        auto json = nlohmann::ordered_json::array();
        for (const auto& value : values) json.push_back(ContentConversion<E>::to(value).json());
        return GeneratedContent(std::move(json));
    }
};

// A type the model can be asked to generate: it has a schema and is built from content.
template <class T>
concept Generable = requires(const GeneratedContent& content) {
    { ContentConversion<T>::generationSchema() } -> std::same_as<GenerationSchema>;
    { ContentConversion<T>::from(content) } -> std::same_as<T>;
};

}  // namespace kestrive::platform
