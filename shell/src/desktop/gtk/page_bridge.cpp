#include "desktop/gtk/page_bridge.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>
#include <jsc/jsc.h>
#include <nlohmann/json.hpp>

#include "base/origin.hpp"
#include "desktop/gtk/glib_ptr.hpp"
#include "desktop/gtk/main_loop.hpp"
#include "desktop/gtk/page_scheme.hpp"

namespace lumexa {

namespace {

// Injected at document start, before any script of the page runs, so the page cannot have
// replaced what the bridge captures. Calls go out as one JSON text {"cmd", "args"}; a
// channel in the arguments is written as its reference through toJSON. The native end
// pushes channel messages through the non-enumerable __lumexa_deliver__ as JSON texts.
constexpr std::string_view page_script = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.lumexa;
  if (!handler || Object.prototype.hasOwnProperty.call(window, "__LUMEXA__")) {
    return;
  }
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const channels = new Map();
  const lookup = Map.prototype.get;
  const remember = Map.prototype.set;

  // Ids start at a random point, so a message meant for a channel of an earlier document
  // can never match a channel of this one; they stay exact as JavaScript numbers.
  const seed = new Uint32Array(2);
  crypto.getRandomValues(seed);
  let nextId = (seed[0] & 0xfffff) * 0x100000000 + seed[1] + 1;

  class Channel {
    #id = nextId++;
    constructor() {
      this.onmessage = null;
      remember.call(channels, this.#id, this);
    }
    toJSON() {
      return { __lumexa_channel__: this.#id };
    }
  }

  function invoke(command, args) {
    let text;
    try {
      text = stringify({ cmd: command, args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(error);
    }
    return post(text).catch((error) => {
      throw error instanceof Error ? error : new Error(String(error));
    });
  }

  function deliver(id, text) {
    const channel = lookup.call(channels, id);
    if (!channel) {
      return false;
    }
    const message = parse(text);
    const callback = channel.onmessage;
    if (typeof callback === "function") {
      try {
        callback.call(channel, message);
      } catch (error) {
        // The page's own failure: reported as uncaught, and the next message still comes.
        queueMicrotask(() => {
          throw error;
        });
      }
    }
    return true;
  }

  Object.defineProperty(window, "__lumexa_deliver__", { value: deliver });
  Object.defineProperty(window, "__LUMEXA__", {
    value: Object.freeze({ invoke, Channel }),
    enumerable: true,
  });
})();
)JS";

constexpr std::string_view deliver_body =
    "return typeof window.__lumexa_deliver__ === 'function' && window.__lumexa_deliver__(id, message);";

// Pushes one message to the page: the text travels as an argument, never as script source.
void deliver_to_page(WebKitWebView* view, std::uint64_t id, const std::string& json) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "id", g_variant_new_double(static_cast<double>(id)));
    g_variant_dict_insert_value(&args, "message", g_variant_new_string(json.c_str()));
    webkit_web_view_call_async_javascript_function(view, deliver_body.data(), static_cast<gssize>(deliver_body.size()),
                                                   g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}

// A channel of one document of one view. send() runs on any thread, often with the splash
// lock held: it only checks and queues.
class WebPageChannel final : public PageChannel {
public:
    WebPageChannel(std::shared_ptr<PageTracker> page, std::uint64_t document, std::string origin, std::uint64_t id)
        : page_(std::move(page)), document_(document), origin_(std::move(origin)), id_(id) {}

    bool send(const std::string& json) override {
        if (!page_->shows(document_, origin_)) return false;
        queue_on_main([page = page_, document = document_, origin = origin_, id = id_, json] {
            // Checked again: the page may have gone while the message waited.
            if (page->view == nullptr || !page->shows(document, origin)) return;
            deliver_to_page(page->view, id, json);
        });
        return true;
    }

private:
    const std::shared_ptr<PageTracker> page_;
    const std::uint64_t document_;
    const std::string origin_;
    const std::uint64_t id_;
};

struct BridgeCall {
    std::string command;
    std::string args_json;
};

// The page's message, or the reason it is refused.
Result<BridgeCall> read_message(JSCValue* value) {
    if (!jsc_value_is_string(value)) return std::unexpected(std::string("bridge message is not a JSON text"));
    GCharPtr raw(jsc_value_to_string(value));
    std::string text = raw ? raw.get() : "";
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded()) return std::unexpected(std::string("bridge message is not valid JSON"));
    if (!message.is_object()) return std::unexpected(std::string("bridge message is not an object"));
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string())
        return std::unexpected(std::string("bridge message names no command"));
    auto args = message.find("args");
    if (args == message.end() || !args->is_object())
        return std::unexpected(std::string("bridge message arguments are not an object"));
    return BridgeCall{cmd->get<std::string>(), args->dump()};
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    // The sender is the document the view has committed and the window it belongs to, never
    // the address of a load still under way (the old page runs until the new one commits),
    // and nothing the page says about itself.
    const std::string page_url = w->committed_url;
    const std::uint64_t document = w->page->document.load();
    const std::string origin = w->page->origin();

    InvokeAnswer answer = std::unexpected(std::string("the shell is not ready"));
    auto call = read_message(value);
    if (!call) {
        answer = std::unexpected(call.error());
    } else if (w->events != nullptr) {
        PageInvoke invoke{
            .command = std::move(call->command),
            .args_json = std::move(call->args_json),
            .page_url = page_url,
            .window_label = w->label,
            .channel = [page = w->page, document, origin](std::uint64_t id) -> std::shared_ptr<PageChannel> {
                return std::make_shared<WebPageChannel>(page, document, origin, id);
            },
        };
        answer = std::unexpected(std::string("the shell failed to answer"));
        guarded("invoke", [&] { answer = w->events->invoke(invoke); });
    }

    if (answer) {
        GObjectPtr<JSCValue> result(jsc_value_new_from_json(jsc_value_get_context(value), answer->c_str()));
        if (result) {
            webkit_script_message_reply_return_value(reply, result.get());
            return TRUE;
        }
        answer = std::unexpected(std::string("the shell's answer is not valid JSON"));
    }
    webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
    return TRUE;
}

using UserScriptPtr = GlibPtr<WebKitUserScript, webkit_user_script_unref>;

}  // namespace

std::string_view bridge_page_script() { return page_script; }

Result<void> attach_page_bridge(NativeWindow& window) {
    const std::string name(bridge_handler_name);
    // Connected before the name is registered, so no call can arrive unheard.
    g_signal_connect(window.content_manager.get(), ("script-message-with-reply-received::" + name).c_str(),
                     G_CALLBACK(on_bridge_message), &window);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(window.content_manager.get(),
                                                                                name.c_str(), nullptr))
        return std::unexpected(fmt::format("WebKit refused the page bridge's handler {}", name));

    // Only the shell's own pages get the script; a page of any other origin shown in the
    // window (the service) has no __LUMEXA__, and its calls are refused natively anyway.
    const std::string own_pages = fmt::format("{}://{}/*", page_scheme_name, page_host);
    const gchar* allow[] = {own_pages.c_str(), nullptr};
    const std::string source(page_script);
    UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    if (!script) return std::unexpected(std::string("WebKit refused the page bridge's script"));
    webkit_user_content_manager_add_script(window.content_manager.get(), script.get());
    return {};
}

std::string origin_key(const char* uri) {
    if (uri == nullptr || *uri == '\0') return {};
    auto origin = url_origin(std::string_view(uri));
    if (!origin) return {};
    return fmt::format("{}://{}:{}", origin->scheme, origin->host, origin->port ? std::to_string(*origin->port) : "");
}

}  // namespace lumexa
