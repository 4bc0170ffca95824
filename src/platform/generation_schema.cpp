/*
 * Builds value types and renders a record's schema as JSON Schema. renderSchema renders each
 * property through renderProperty and renderType, and renderType calls renderSchema again for a
 * nested record, so the recursion follows the nesting of the types.
 */
#include "platform/generation_schema.h"

namespace kestrive::platform {

ValueType ValueType::string() { return {Kind::string, nullptr, nullptr}; }
ValueType ValueType::integer() { return {Kind::integer, nullptr, nullptr}; }
// The element sits behind a shared pointer because a ValueType cannot contain itself by value;
// copies of the type share it.
ValueType ValueType::arrayOf(ValueType element) {
    return {Kind::array, std::make_shared<const ValueType>(std::move(element)), nullptr};
}
ValueType ValueType::object(GenerationSchema schema) {
    return {Kind::object, nullptr, std::make_shared<const GenerationSchema>(std::move(schema))};
}

namespace {

nlohmann::ordered_json renderType(const ValueType& type) {
    switch (type.kind) {
    case ValueType::Kind::string: return {{"type", "string"}};
    case ValueType::Kind::integer: return {{"type", "integer"}};
    // Relies on arrayOf having set the element; a Kind::array built without one would dereference
    // null here.
    case ValueType::Kind::array: return {{"type", "array"}, {"items", renderType(*type.element)}};
    case ValueType::Kind::object: return renderSchema(*type.schema);
    }
    return {};
}

nlohmann::ordered_json renderProperty(const GenerationSchema::Property& property) {
    auto rendered = renderType(property.type);
    if (property.description) {
        // Description sits right after "type" so the model reads what a value means
        // before how it is shaped.
        auto described = nlohmann::ordered_json::object();
        for (auto& [key, value] : rendered.items()) {
            described[key] = value;
            if (key == "type") described["description"] = *property.description;
        }
        rendered = std::move(described);
    }
    // An array of strings with maximumCount(3) gets "maxItems": 3 after its "items". With several
    // guides the last one wins.
    for (const auto& guide : property.guides) rendered["maxItems"] = guide.maximumCount;
    return rendered;
}

}  // namespace

nlohmann::ordered_json renderSchema(const GenerationSchema& schema) {
    nlohmann::ordered_json rendered = {{"title", schema.type}, {"type", "object"}};
    if (schema.description) rendered["description"] = *schema.description;
    auto properties = nlohmann::ordered_json::object();
    auto required = nlohmann::ordered_json::array();
    for (const auto& property : schema.properties) {
        properties[property.name] = renderProperty(property);
        // Each property is listed as required, with or without a description, and
        // additionalProperties below rules out other keys.
        required.push_back(property.name);
    }
    rendered["properties"] = std::move(properties);
    rendered["required"] = std::move(required);
    rendered["additionalProperties"] = false;
    return rendered;
}

}  // namespace kestrive::platform
