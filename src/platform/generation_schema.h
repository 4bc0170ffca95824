#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrive::platform {

// The one guide records use: an upper bound on an array's element count.
struct GenerationGuide {
    std::size_t maximumCount;
};

constexpr GenerationGuide maximumCount(std::size_t count) { return {count}; }

struct GenerationSchema;

// The kind of value a property holds. Records nest, so arrays and objects point at
// their element or record schema.
struct ValueType {
    enum class Kind { string, integer, array, object };
    Kind kind;
    std::shared_ptr<const ValueType> element;
    std::shared_ptr<const GenerationSchema> schema;

    static ValueType string();
    static ValueType integer();
    static ValueType arrayOf(ValueType element);
    static ValueType object(GenerationSchema schema);
};

struct GenerationSchema {
    struct Property {
        std::string name;
        std::optional<std::string> description;
        ValueType type;
        std::vector<GenerationGuide> guides;
    };

    std::string type;  // the record type's name, shown to the model as the schema title
    std::optional<std::string> description;
    std::vector<Property> properties;
};

// The JSON Schema form of a schema: what the prompt shows and what the engine's grammar
// is derived from. Keys keep declaration order.
nlohmann::ordered_json renderSchema(const GenerationSchema& schema);

}  // namespace kestrive::platform
