/*
 * Reads one JSON text into a Record, checked against a table of fields, by driving nlohmann's SAX
 * parser with a RecordReader. The parser reads through a TrackingIterator, so the reader always
 * knows how many bytes have been consumed. Each callback first notes where its token ended, then
 * asks place_value where the value belongs, and then stores it, skips it or fails with an Error
 * placed at that end. Values under unknown keys and object-kind fields are skipped by counting
 * depth, and an object field's raw text is cut from the input when its skip ends. read_record adds
 * the byte order mark and NUL checks the parser cannot make.
 */
#include "base/json.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumexa::json {
namespace {

// The SAX callbacks are not told where in the text they are, so the parser reads through
// this iterator, which publishes how far it has got.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    // Only the iterator the parser advances gets a publish target; the end iterator is built with
    // null and is only ever compared, which looks at the position alone.
    TrackingIterator(const char* at, const char** published) : at_(at), published_(published) {}

    reference operator*() const { return *at_; }
    // Publishing after every step keeps read_to_ one past the last byte the parser has taken.
    TrackingIterator& operator++() {
        ++at_;
        if (published_) *published_ = at_;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_ = nullptr;
    const char** published_ = nullptr;
};

// The fallback return covers a Kind value outside the listed enumerators.
std::string_view expected_word(Kind kind) {
    switch (kind) {
        case Kind::text: return "a string";
        case Kind::u16: return "u16";
        case Kind::u64: return "u64";
        case Kind::text_map: return "a map";
        case Kind::object: return "an object";
    }
    return "a value";
}

// nlohmann's texts start with an exception tag and its own position, which uses another
// column convention; both are dropped so the reader's position is the only one shown.
std::string parser_message(std::string_view what) {
    // A bracketed tag up to "] " is cut first, then everything up to the first ": " of a text
    // starting "parse error", so only the library's description of the fault remains.
    if (what.starts_with('[')) {
        if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.starts_with("parse error")) {
        if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    return std::string(what);
}

class RecordReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // read_to_ starts at the input's first byte, so consumed() is 0 until the parser advances;
    // record_ and seen_ have one slot per field, in table order.
    RecordReader(std::string_view input, std::string_view struct_name, std::span<const Field> fields)
        : input_(input),
          struct_name_(struct_name),
          fields_(fields),
          read_to_(input.data()),
          record_(fields.size()),
          seen_(fields.size(), false) {}

    const char** cursor() { return &read_to_; }
    std::optional<Error>& error() { return error_; }
    Record& record() { return record_; }

    bool fail_at(std::string message, std::size_t at) {
        at = std::min(at, input_.size());
        auto before = input_.substr(0, at);
        auto last_break = before.rfind('\n');
        error_ = Error{
            .message = std::move(message),
            .line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n')),
            .column = last_break == std::string_view::npos ? at : at - last_break - 1,
        };
        return false;
    }

    // A null leaves the slot empty, so an optional field given null reads as absent; for a
    // required field it is a type error.
    bool null() override {
        mark(false);
        auto place = place_value();
        if (!place) return false;
        switch (*place) {
            case Place::skip: return true;
            case Place::field:
                if (!fields_[*target_].required) return true;
                return mismatch("null", fields_[*target_].kind);
            default: return misplaced("null", *place);
        }
    }

    // No Kind accepts a boolean, so one passes only where its value is skipped.
    bool boolean(bool value) override {
        mark(false);
        auto place = place_value();
        if (!place) return false;
        auto shown = fmt::format("boolean `{}`", value);
        switch (*place) {
            case Place::skip: return true;
            case Place::field: return mismatch(shown, fields_[*target_].kind);
            default: return misplaced(shown, *place);
        }
    }

    bool number_integer(number_integer_t) override {
        mark(true);
        // The parser reports only numbers written with a minus sign this way, "-0" included.
        auto place = place_value();
        if (!place) return false;
        // The text is taken from the input rather than the value, so "-0" is shown as written.
        auto shown = fmt::format("integer `{}`", number_text());
        switch (*place) {
            case Place::skip: return true;
            case Place::field: {
                auto kind = fields_[*target_].kind;
                // A negative number for an unsigned kind is reported as an invalid value, not as
                // an invalid type.
                if (kind == Kind::u16 || kind == Kind::u64)
                    return fail_here(fmt::format("invalid value: {}, expected {}", shown, expected_word(kind)));
                return mismatch(shown, kind);
            }
            default: return misplaced(shown, *place);
        }
    }

    bool number_unsigned(number_unsigned_t value) override {
        mark(true);
        auto place = place_value();
        if (!place) return false;
        auto shown = fmt::format("integer `{}`", value);
        switch (*place) {
            case Place::skip: return true;
            case Place::field: {
                auto kind = fields_[*target_].kind;
                if (kind == Kind::u64) return store(static_cast<std::uint64_t>(value));
                if (kind == Kind::u16) {
                    // 65535 is stored; 65536 or more is refused as an invalid value.
                    if (value > std::numeric_limits<std::uint16_t>::max())
                        return fail_here(fmt::format("invalid value: {}, expected u16", shown));
                    return store(static_cast<std::uint16_t>(value));
                }
                return mismatch(shown, kind);
            }
            default: return misplaced(shown, *place);
        }
    }

    bool number_float(number_float_t, const string_t& written) override {
        mark(true);
        // Integers too large for 64 bits arrive here as well, which is what refuses them.
        auto place = place_value();
        if (!place) return false;
        auto shown = fmt::format("floating point `{}`", written);
        switch (*place) {
            case Place::skip: return true;
            case Place::field: return mismatch(shown, fields_[*target_].kind);
            default: return misplaced(shown, *place);
        }
    }

    bool string(string_t& value) override {
        mark(false);
        auto place = place_value();
        if (!place) return false;
        switch (*place) {
            case Place::skip: return true;
            // The entry's key comes from the preceding key callback; insert_or_assign makes a
            // later duplicate replace the earlier value.
            case Place::map_entry: map_.insert_or_assign(std::move(map_key_), std::move(value)); return true;
            case Place::field:
                if (fields_[*target_].kind == Kind::text) return store(std::move(value));
                return mismatch(fmt::format("string {}", quote(value)), fields_[*target_].kind);
            default: return misplaced(fmt::format("string {}", quote(value)), *place);
        }
    }

    // JSON text has no binary values, so this is refused wherever it would land.
    bool binary(binary_t&) override {
        mark(false);
        return fail_here("unexpected binary value");
    }

    bool start_object(std::size_t) override {
        mark(false);
        auto place = place_value();
        if (!place) return false;
        switch (*place) {
            case Place::top:
                shape_ = Shape::object;
                depth_ = 1;
                return true;
            case Place::skip: return open_skipped();
            case Place::field:
                if (fields_[*target_].kind == Kind::object) {
                    // The parser has just read the opening brace.
                    object_start_ = consumed() - 1;
                    // The object's contents are skipped like an unknown key's value, but the field
                    // index is kept so close() can store the text.
                    object_field_ = *target_;
                    return open_skipped();
                }
                if (fields_[*target_].kind != Kind::text_map) return mismatch("map", fields_[*target_].kind);
                // map_ was moved out when the previous map field closed, so it is cleared before
                // reuse; depth 2 makes each following value an entry.
                map_.clear();
                depth_ = 2;
                return true;
            default: return misplaced("map", *place);
        }
    }

    bool start_array(std::size_t) override {
        mark(false);
        auto place = place_value();
        if (!place) return false;
        switch (*place) {
            case Place::top:
                shape_ = Shape::array;
                depth_ = 1;
                return true;
            case Place::skip: return open_skipped();
            case Place::field: return mismatch("sequence", fields_[*target_].kind);
            default: return misplaced("sequence", *place);
        }
    }

    bool key(string_t& name) override {
        mark(false);
        // Keys inside a skipped value belong to no field, and keys at depth 2 name map entries.
        if (skip_from_ != 0) return true;
        if (depth_ == 2) {
            map_key_ = std::move(name);
            return true;
        }
        auto known = std::ranges::find(fields_, std::string_view(name), &Field::name);
        if (known == fields_.end()) {
            // Clearing target_ makes place_value answer skip for this key's value.
            target_.reset();
            return true;
        }
        auto index = static_cast<std::size_t>(known - fields_.begin());
        // seen_ is set even when the value turns out to be null, so a key given twice is refused
        // either way.
        if (seen_[index]) return fail_here(fmt::format("duplicate field `{}`", name));
        seen_[index] = true;
        target_ = index;
        return true;
    }

    bool end_object() override {
        mark(false);
        return close();
    }
    bool end_array() override {
        mark(false);
        return close();
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
        return fail_at(parser_message(error.what()), position);
    }

private:
    enum class Shape { none, object, array };
    // Where a value that starts now belongs: the record itself, one of its fields, an entry
    // of a map field, or nowhere (inside the value of a key not in the table).
    enum class Place { top, field, map_entry, skip };

    // Order matters: a skipped region wins over every depth, and at depth 1 the shape decides
    // whether the slot comes from the last key or from the element count.
    std::optional<Place> place_value() {
        if (skip_from_ != 0) return Place::skip;
        if (depth_ == 0) return Place::top;
        if (depth_ == 2) return Place::map_entry;
        if (shape_ == Shape::array) {
            // With three fields, the fourth element of a top-level array fails here before any of
            // its content is looked at.
            if (elements_ == fields_.size()) {
                fail_here(fmt::format("too many elements, expected struct {} with {} elements", struct_name_,
                                      fields_.size()));
                return std::nullopt;
            }
            // Each element claims the next slot in table order; for an object, target_ was set by
            // key().
            target_ = elements_++;
        }
        return target_ ? Place::field : Place::skip;
    }

    // Only top and map_entry reach here, because skip and field are handled by every caller.
    bool misplaced(std::string_view shown, Place place) {
        if (place == Place::top)
            return fail_here(fmt::format("invalid type: {}, expected struct {}", shown, struct_name_));
        return fail_here(fmt::format("invalid type: {}, expected a string", shown));
    }

    bool mismatch(std::string_view shown, Kind kind) {
        return fail_here(fmt::format("invalid type: {}, expected {}", shown, expected_word(kind)));
    }

    // Built in place: a Value temporary trips a false maybe-uninitialized warning in GCC 12.
    template <class T>
    bool store(T&& value) {
        record_[*target_].emplace(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(value));
        return true;
    }

    // skip_from_ is set only by the outermost skipped container. Opening one at depth 1 sets
    // skip_from_ 2 and depth 2, and a nested one raises depth to 3 without moving skip_from_.
    bool open_skipped() {
        if (skip_from_ == 0) skip_from_ = depth_ + 1;
        ++depth_;
        return true;
    }

    bool close() {
        if (skip_from_ != 0) {
            --depth_;
            // Continuing the example: the first close leaves depth 2, which is still skipped; the
            // second leaves depth 1 and ends the skip.
            if (depth_ >= skip_from_) return true;
            skip_from_ = 0;
            if (auto field = std::exchange(object_field_, std::nullopt)) {
                // consumed() is one past the closing brace here, so the stored text runs from the
                // opening brace to the closing one inclusive.
                record_[*field].emplace(std::in_place_type<std::string>,
                                        input_.substr(object_start_, consumed() - object_start_));
            }
            return true;
        }
        if (depth_ == 2) {
            depth_ = 1;
            // target_ still names the map field, because no key or element at depth 1 came in
            // between.
            return store(std::move(map_));
        }
        // Closing the top container checks required fields; optional ones never seen stay empty.
        depth_ = 0;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].required && !record_[i])
                return fail_here(fmt::format("missing field `{}`", fields_[i].name));
        }
        return true;
    }

    // How far the parser has read. After a number it has looked one byte further, to see
    // that the number ended; that byte is not counted.
    std::size_t consumed() const { return static_cast<std::size_t>(read_to_ - input_.data()); }
    std::size_t number_end() const {
        auto end = consumed();
        // A number at the very end of the input has no look-ahead byte, so its last consumed byte
        // is a digit and nothing is dropped.
        if (end > 0 && (input_[end - 1] < '0' || input_[end - 1] > '9')) --end;
        return end;
    }
    std::string_view number_text() const {
        auto end = number_end();
        auto begin = end;
        while (begin > 0 && std::string_view("0123456789+-.eE").contains(input_[begin - 1])) --begin;
        return input_.substr(begin, end - begin);
    }
    // Error positions point at the end of the token just reported, not at where it starts.
    void mark(bool number) { at_ = number ? number_end() : consumed(); }
    bool fail_here(std::string message) { return fail_at(std::move(message), at_); }

    std::string_view input_;
    std::string_view struct_name_;
    std::span<const Field> fields_;
    // Written by TrackingIterator through cursor().
    const char* read_to_;
    Record record_;
    // One flag per field, marking a key already given.
    std::vector<bool> seen_;
    Shape shape_ = Shape::none;
    // 0 before the top value, 1 inside the top container, 2 inside a text_map field; deeper only
    // while skipping.
    std::size_t depth_ = 0;
    // Depth of the outermost skipped container while inside one, else 0.
    std::size_t skip_from_ = 0;
    // The field the next value fills; empty after an unknown key.
    std::optional<std::size_t> target_;
    // The object field being read as text, and where its text began.
    std::optional<std::size_t> object_field_;
    std::size_t object_start_ = 0;
    // How many top-level array elements have claimed a slot so far.
    std::size_t elements_ = 0;
    TextMap map_;
    std::string map_key_;
    std::optional<Error> error_;
    // Where the value or key of the current callback ends.
    std::size_t at_ = 0;
};

}  // namespace

std::string Error::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::expected<Record, Error> read_record(std::string_view input, std::string_view struct_name,
                                         std::span<const Field> fields) {
    RecordReader reader(input, struct_name, fields);
    // The parser would pass over a byte order mark, which is not JSON whitespace.
    if (input.starts_with("\xEF\xBB\xBF")) {
        reader.fail_at("syntax error while parsing value - unexpected byte order mark", 1);
        return std::unexpected(std::move(*reader.error()));
    }
    TrackingIterator first(input.data(), reader.cursor());
    // The end iterator publishes nothing, so only the parser's own advance moves the cursor.
    TrackingIterator last(input.data() + input.size(), nullptr);
    // Strict mode refuses anything but whitespace after the value; the last argument keeps
    // comments disallowed.
    bool ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true, false);
    // The reader's own error is preferred; parse_error also fills it, so a false result without
    // one is the rare leftover case.
    if (reader.error()) return std::unexpected(std::move(*reader.error()));
    if (!ok) return std::unexpected(Error{.message = "unreadable JSON", .line = 1, .column = 0});
    // The parser takes a NUL byte for the end of its input, so whatever follows one would
    // pass unseen. No JSON text holds a raw NUL (not even in a string), so one that parsed
    // has it after the value.
    if (auto nul = input.find('\0'); nul != std::string_view::npos) {
        reader.fail_at("syntax error while parsing value - unexpected NUL byte; expected end of input", nul + 1);
        return std::unexpected(std::move(*reader.error()));
    }
    return std::move(reader.record());
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace lumexa::json
