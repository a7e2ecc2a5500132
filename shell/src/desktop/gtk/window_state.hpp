// Size, position and maximized state of each window, kept across runs in one small JSON
// file (".window-state.json" in the application-support folder), keyed by window label.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lumexa {

struct WindowGeometry {
    int width = 0;
    int height = 0;
    std::optional<int> x;
    std::optional<int> y;
    bool maximized = false;
    bool operator==(const WindowGeometry&) const = default;
};

class WindowStateStore {
public:
    explicit WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& file() const { return file_; }

    // A missing file is an empty store; an unreadable or corrupt one is logged and
    // treated as empty, and the next save replaces it.
    void load();

    std::optional<WindowGeometry> get(std::string_view label) const;
    void put(const std::string& label, const WindowGeometry& geometry);

    // Writes the file when something changed since the last write; true when the file
    // holds the current state afterwards.
    bool save();

    // The file's text for a set of entries, and the entries a text holds (entries that are
    // not well formed are left out; a text that is not a JSON object gives none).
    static std::string format(const std::map<std::string, WindowGeometry, std::less<>>& entries);
    static std::optional<std::map<std::string, WindowGeometry, std::less<>>> parse(std::string_view text,
                                                                                   std::string* error);

private:
    std::filesystem::path file_;
    std::map<std::string, WindowGeometry, std::less<>> entries_;
    bool dirty_ = false;
};

}  // namespace lumexa
