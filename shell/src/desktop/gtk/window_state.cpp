/*
 * Keeps each window's size, position and maximized flag in one JSON object keyed by window label,
 * such as {"main": {"width": 800, "height": 600, "maximized": false, "x": 10, "y": 20}}. load
 * empties the store, then fills it from the file with only the well-formed entries. put marks the
 * store dirty only when an entry really changes. save writes the file atomically only while dirty.
 * format and parse mirror each other, and a position is written or read only when both coordinates
 * are present.
 */
#include "desktop/gtk/window_state.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace lumexa {

namespace {

using json = nlohmann::json;

// Only JSON integers that fit an int count; a float such as 12.0, a string, or a value above
// INT_MAX gives none, so the field is treated as absent.
std::optional<int> int_field(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    auto value = it->get<std::int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<WindowGeometry> geometry_from(const json& value) {
    if (!value.is_object()) return std::nullopt;
    WindowGeometry g;
    auto width = int_field(value, "width");
    auto height = int_field(value, "height");
    // An entry without a positive width and height is dropped whole, e.g. width 0 or a missing
    // height.
    if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
    g.width = *width;
    g.height = *height;
    g.x = int_field(value, "x");
    g.y = int_field(value, "y");
    // A position is only worth restoring whole.
    if (!g.x || !g.y) g.x = g.y = std::nullopt;
    // A missing or non-boolean "maximized" leaves the default false.
    if (auto it = value.find("maximized"); it != value.end() && it->is_boolean()) g.maximized = it->get<bool>();
    return g;
}

}  // namespace

std::string WindowStateStore::format(const std::map<std::string, WindowGeometry, std::less<>>& entries) {
    json out = json::object();
    for (const auto& [label, g] : entries) {
        json entry = {{"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
        if (g.x && g.y) {
            entry["x"] = *g.x;
            entry["y"] = *g.y;
        }
        out[label] = std::move(entry);
    }
    return out.dump(2);
}

std::optional<std::map<std::string, WindowGeometry, std::less<>>> WindowStateStore::parse(std::string_view text,
                                                                                          std::string* error) {
    // Parsing without a callback and with exceptions off gives a discarded value for malformed
    // text instead of throwing.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        if (error) *error = value.is_discarded() ? "not JSON" : "not a JSON object";
        return std::nullopt;
    }
    std::map<std::string, WindowGeometry, std::less<>> entries;
    for (const auto& [label, entry] : value.items())
        if (auto g = geometry_from(entry)) entries.emplace(label, *g);
    return entries;
}

void WindowStateStore::load() {
    // Resetting first means any failed read below leaves an empty store that is not dirty.
    entries_.clear();
    dirty_ = false;
    auto text = read_whole(file_);
    if (!text) {
        LOG_WARN(log_target::window_state, "window_state.unreadable path={} error={}", file_.string(), text.error());
        return;
    }
    // An empty inner value means there is no text to read, which is the missing-file case; it
    // leaves the store empty and logs nothing.
    if (!*text) return;
    std::string error;
    auto entries = parse(**text, &error);
    if (!entries) {
        LOG_WARN(log_target::window_state, "window_state.unreadable path={} error={}", file_.string(), error);
        return;
    }
    entries_ = std::move(*entries);
}

std::optional<WindowGeometry> WindowStateStore::get(std::string_view label) const {
    auto it = entries_.find(label);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void WindowStateStore::put(const std::string& label, const WindowGeometry& geometry) {
    auto it = entries_.find(label);
    // An identical geometry leaves dirty_ unset, so repeated puts of the same state never cause a
    // write.
    if (it != entries_.end() && it->second == geometry) return;
    entries_[label] = geometry;
    dirty_ = true;
}

bool WindowStateStore::save() {
    if (!dirty_) return true;
    if (auto written = write_atomically(file_, format(entries_)); !written) {
        LOG_WARN(log_target::window_state, "window_state.unwritable path={} error={}", file_.string(), written.error());
        return false;
    }
    // Only a successful write clears the flag; after a failure it stays set, so the next save
    // tries again.
    dirty_ = false;
    return true;
}

}  // namespace lumexa
