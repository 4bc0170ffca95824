#pragma once

// A record is a plain struct with a `typeName` and a `properties` table of
// (name, member, description, guides). Its schema, its construction from generated
// content, its conversion back and its partial form all come from that one table.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/generated_content.h"
#include "platform/generation_schema.h"

namespace kestrive {

template <class R, class M>
struct Property {
    using Record = R;
    using Member = M;
    std::string_view name;
    M R::*member;
    std::optional<std::string_view> description;
    std::optional<platform::GenerationGuide> guide;
};

template <class R, class M>
constexpr Property<R, M> property(std::string_view name, M R::*member) {
    return {name, member, std::nullopt, std::nullopt};
}

template <class R, class M>
constexpr Property<R, M> property(std::string_view name, M R::*member, std::string_view description,
                                  std::optional<platform::GenerationGuide> guide = std::nullopt) {
    return {name, member, description, guide};
}

template <class R>
concept Record = requires {
    { R::typeName } -> std::convertible_to<std::string_view>;
    R::properties;
};

template <Record R>
platform::GenerationSchema schemaOf() {
    platform::GenerationSchema schema{std::string(R::typeName), std::nullopt, {}};
    std::apply(
        [&](const auto&... property) {
            (schema.properties.push_back({
                 std::string(property.name),
                 property.description ? std::optional<std::string>(*property.description) : std::nullopt,
                 platform::ContentConversion<typename std::decay_t<decltype(property)>::Member>::type(),
                 property.guide ? std::vector{*property.guide} : std::vector<platform::GenerationGuide>{},
             }),
             ...);
        },
        R::properties);
    return schema;
}

// Reads every property in declaration order; the first failed read throws and
// nothing of the record survives.
template <Record R>
R construct(const platform::GeneratedContent& content) {
    R record{};
    std::apply(
        [&](const auto&... property) {
            ((record.*property.member =
                  content.template value<typename std::decay_t<decltype(property)>::Member>(property.name)),
             ...);
        },
        R::properties);
    return record;
}

template <Record R>
platform::GeneratedContent contentOf(const R& record) {
    std::vector<std::pair<std::string, platform::GeneratedContent>> pairs;
    std::apply(
        [&](const auto&... property) {
            (pairs.emplace_back(std::string(property.name),
                                platform::ContentConversion<typename std::decay_t<decltype(property)>::Member>::to(
                                    record.*property.member)),
             ...);
        },
        R::properties);
    return platform::GeneratedContent(pairs, std::nullopt);
}

// The partial form: what a value looks like while it is still being generated. Texts
// and lists of texts keep their kind, nested records become partial records, and every
// property is optional.
template <Record R>
struct Partial;

template <class M>
struct PartialOf {
    using type = M;
};
template <Record R>
struct PartialOf<R> {
    using type = Partial<R>;
};
template <class E>
struct PartialOf<std::vector<E>> {
    using type = std::vector<typename PartialOf<E>::type>;
};

template <Record R>
using PartialValues = decltype(std::apply(
    [](const auto&... property) {
        return std::tuple<std::optional<typename PartialOf<typename std::decay_t<decltype(property)>::Member>::type>...>{};
    },
    R::properties));

template <Record R>
struct Partial {
    platform::GenerationID id;
    PartialValues<R> values;

    // The value of the I-th declared property, absent while not yet generated.
    template <std::size_t I>
    const auto& get() const {
        return std::get<I>(values);
    }
};

template <Record R>
Partial<R> constructPartial(const platform::GeneratedContent& content) {
    Partial<R> partial{content.id().value_or(platform::GenerationID()), {}};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((std::get<I>(partial.values) =
              content.template optionalValue<typename PartialOf<
                  typename std::decay_t<decltype(std::get<I>(R::properties))>::Member>::type>(
                  std::get<I>(R::properties).name)),
         ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(R::properties)>>());
    return partial;
}

}  // namespace kestrive

namespace kestrive::platform {

template <Record R>
struct ContentConversion<R> {
    static GenerationSchema generationSchema() { return schemaOf<R>(); }
    static ValueType type() { return ValueType::object(schemaOf<R>()); }
    static R from(const GeneratedContent& content) { return construct<R>(content); }
    static GeneratedContent to(const R& record) { return contentOf(record); }
};

template <Record R>
struct ContentConversion<Partial<R>> {
    static Partial<R> from(const GeneratedContent& content) { return constructPartial<R>(content); }
};

}  // namespace kestrive::platform
