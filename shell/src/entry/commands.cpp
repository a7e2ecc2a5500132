/*
 * Serves the splash page's commands. invoke_page_command refuses the call unless the shell exists
 * and command_admitted accepts it, using the page origin compared with the home origin. It then
 * dispatches through invoke_handler to one of four handlers. Each handler answers the JSON text
 * "null" or an error message. open_log and open_webview2_download answer before their asynchronous
 * work ends and only log its failure.
 */
#include "entry/commands.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "record/app.hpp"
#include "record/shell.hpp"
#include "record/splash.hpp"
#include "base/log.hpp"
#include "lifecycle/startup.hpp"
#include "base/log_targets.hpp"

namespace lumexa {

namespace {

InvokeAnswer attach(App& app, const PageInvoke& call) {
    // The framework's part: the argument must be a channel reference of this page.
    nlohmann::json args = nlohmann::json::parse(call.args_json, nullptr, false);
    if (args.is_discarded() || !args.is_object() || !args.contains("onEvent"))
        return std::unexpected(std::string("command attach missing required key onEvent"));
    const auto& ref = args["onEvent"];
    // The reference must be an object with exactly one key holding an unsigned integer, e.g.
    // {"__lumexa_channel__": 7}; any extra key rejects it.
    if (!ref.is_object() || ref.size() != 1 || !ref.contains(channel_reference_key) ||
        !ref[channel_reference_key].is_number_unsigned())
        return std::unexpected(std::string("invalid args `onEvent` for command `attach`: not a channel reference"));
    // With no lookup for this call, or an id the lookup does not know, the channel is null and the
    // command fails.
    std::shared_ptr<PageChannel> channel =
        call.channel ? call.channel(ref[channel_reference_key].get<std::uint64_t>()) : nullptr;
    if (!channel) return std::unexpected(std::string("invalid args `onEvent` for command `attach`: unknown channel"));
    LOG_INFO(log_target::commands, "splash.attach");
    splash_attach(app.shell().splash, std::move(channel));
    return "null";
}

InvokeAnswer retry(App& app) {
    // When a retry is not allowed, nothing restarts, but the page still gets "null".
    if (splash_can_retry(app.shell().splash)) {
        LOG_INFO(log_target::commands, "splash.retry");
        start_startup(app);
    }
    return "null";
}

InvokeAnswer open_log(App& app) {
    Shell& shell = app.shell();
    // Both the shell log and install.log are tried, and each one that exists is revealed, so two
    // file manager windows may open.
    for (const auto& candidate : {shell.log_path, shell.platform_home / "install.log"}) {
        std::error_code ec;
        // The error-code overload never throws; a failed check counts as a missing file.
        if (!std::filesystem::exists(candidate, ec)) continue;
        // The page's answer does not wait for the file manager's.
        reveal_in_file_manager(app, candidate, [](Result<void> shown) {
            if (!shown) LOG_WARN(log_target::commands, "splash.open_log_failed error={}", shown.error());
        });
    }
    return "null";
}

InvokeAnswer open_webview2_download(App& app) {
    app.desktop().open_external(bundle::webview2_download_page, [](Result<void> opened) {
        if (!opened) LOG_WARN(log_target::commands, "splash.open_webview2_failed error={}", opened.error());
    });
    return "null";
}
}  // namespace

std::optional<InvokeAnswer> invoke_handler(App& app, const PageInvoke& call) {
    if (call.command == "attach") return attach(app, call);
    if (call.command == "retry") return retry(app);
    if (call.command == "open_log") return open_log(app);
    if (call.command == "open_webview2_download") return open_webview2_download(app);
    return std::nullopt;
}

InvokeAnswer invoke_page_command(App& app, const PageInvoke& call) {
    auto shell = app.try_shell();
    if (!shell) return std::unexpected(std::string("state not managed"));
    // Only the shell's own page may call: its origin is the home origin, and nothing but
    // the embedded pages is ever served under that scheme and host.
    auto origin = url_origin(call.page_url);
    // A page or home origin that cannot be determined makes the call non-local.
    bool local = origin && shell->home_origin && *origin == *shell->home_origin;
    if (!command_admitted(app.context(), call.command, local, call.window_label))
        return std::unexpected(
            fmt::format("command {} not allowed on window \"{}\" for this page", call.command, call.window_label));
    // An unknown command gives none here and is reported as not found.
    if (auto answer = invoke_handler(app, call)) return *answer;
    return std::unexpected(fmt::format("command {} not found", call.command));
}

}  // namespace lumexa
