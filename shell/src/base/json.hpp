// A strict reader for small JSON records whose fields are known in advance. Unlike a DOM
// parse it sees a key given twice, tells unsigned, negative and fractional numbers apart and
// knows where in the text each value ended, so a bad file is refused with a precise reason
// instead of being half-read.
#pragma once

#include "base/core.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumexa::json {

enum class Kind {
    text,      // a JSON string
    u16,       // an integer 0..65535 without fraction or exponent
    u64,       // an integer 0..2^64-1 without fraction or exponent
    text_map,  // an object whose values are all strings
    object,    // an object of any content, checked and kept as its JSON text for a reader of its own
};

struct Field {
    std::string_view name;
    Kind kind;
    bool required = false;
};

using TextMap = std::map<std::string, std::string, std::less<>>;
// The alternative held always matches the field's kind: text and object as std::string,
// text_map as TextMap, u16 as std::uint16_t, u64 as std::uint64_t.
using Value = std::variant<std::string, std::uint16_t, std::uint64_t, TextMap>;
// One slot per field, in the order of the field table; empty when the field was absent or
// null.
using Record = std::vector<std::optional<Value>>;

struct Error {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // "{message} at line {line} column {column}"
    std::string text() const;
};

// Reads a whole text as a record: an object with the fields as keys, or an array with the
// fields as elements in table order. Only JSON whitespace may surround the value. Keys not
// in the table are skipped (their values must still be valid JSON); each known key may
// appear once; a map keeps the last value of a key it holds twice. struct_name is how a
// top-level value of another type is reported ("expected struct {struct_name}").
std::expected<Record, Error> read_record(std::string_view input, std::string_view struct_name,
                                         std::span<const Field> fields);

// Moves the value of one slot out, or gives nothing when it is empty.
template <class T>
std::optional<T> take(Record& record, std::size_t index) {
    auto& slot = record.at(index);
    if (!slot) return std::nullopt;
    return std::get<T>(std::move(*slot));
}

// The text as a JSON string literal: quotation mark, reverse solidus and control characters
// escaped, every other byte (UTF-8 included) copied as it is.
std::string quote(std::string_view text);

}  // namespace lumexa::json
