// The shell's own update: the background check after a start-up, and the required update a
// manifest's min_desktop asks for before the platform is planned.
#pragma once

#include "base/core.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "lifecycle/updater.hpp"

namespace lumexa {

class App;

inline constexpr std::string_view update_question = "桌面 App 有新版本 {}：现在更新？";
inline constexpr std::string_view update_now_button = "现在更新";
inline constexpr std::string_view update_later_button = "以后再说";
inline constexpr std::string_view update_signature_alert = "新版的包与签名对不上，没有装，先照旧用这一版";
inline constexpr std::string_view update_download_alert = "新版没下载完，下次打开再更新";
inline constexpr std::string_view update_install_alert = "新版没装上，下次打开再更新";
inline constexpr std::string_view update_installing_status = "正在更新桌面 App";
inline constexpr std::string_view no_update_reason = "没有可用的新版";

// The updater as this shell runs it: its settings, the distribution client and the running
// executable.
std::expected<Updater, UpdateError> make_updater(App& app);

// An offered release and the updater that found it, which downloads and installs it too.
struct OfferedUpdate {
    Updater updater;
    DesktopUpdate update;
};

// None, without any request, for a development build and for a copy the update could never
// replace (its folder is not the application's own, or not this user's to change: said once
// in the log); otherwise what the updater's check gives, its error as text.
rt::Task<Result<std::optional<OfferedUpdate>>> check_desktop_update(App& app);

// Stops every child and installs; success means the restart has been asked for. A failure
// opens the shell for children again and brings "main" forward.
rt::Task<Result<void>> install_desktop_update(App& app, const Updater& updater, DesktopUpdate update,
                                              DownloadedArchive archive);

// What an interrupted update left beside the application folder, undone once at start (the
// next install does it again before it stages).
rt::Task<void> tidy_update_leftovers(App& app);

// The download row's note after `received` of `total` bytes, in whole MiB.
std::string download_note(std::uint64_t received, std::optional<std::uint64_t> total);

// Checks, asks, downloads, waits for the assistant, installs and restarts; every failure is
// reported to the user and leaves the running version as it is. True when a failed install
// had already stopped the platform, so a new start-up must bring it back.
rt::Task<bool> offer_desktop_update(App& app);

// Checks, downloads with a splash row, installs and restarts, asking nothing; a reason text
// when it did not happen.
rt::Task<Result<void>> required_desktop_update(App& app);

}  // namespace lumexa
