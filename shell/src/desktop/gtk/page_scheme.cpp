/*
 * Answers every request to the shell's page scheme. The address is parsed, and its host must be
 * page_host and settings.serve_page must be set. The path then goes to serve_page, and a page it
 * returns is sent with status 200, its MIME type and its content security policy header. Anything
 * else gets a plain-text 404. register_page_scheme installs this handler on the web context and
 * marks the scheme secure.
 */
#include "desktop/gtk/page_scheme.hpp"

#include <string>

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/url.hpp"
#include "desktop/gtk/glib_ptr.hpp"

namespace lumexa {

namespace {

// ok stays false when the address does not parse, and host and path are then empty.
struct PageRequest {
    bool ok = false;
    std::string host;
    std::string path;
};

PageRequest split_uri(const char* uri) {
    PageRequest out;
    // The shell's one parser, as for every other address; the path stays encoded: the
    // embedded paths are plain, so an escaped one simply finds nothing.
    auto parsed = parse_url(uri != nullptr ? std::string_view(uri) : std::string_view());
    if (!parsed) return out;
    out.host = parsed->host;
    out.path = parsed->pathname();
    out.ok = true;
    return out;
}

// The MIME type without its parameters, which WebKit takes separately from the header.
std::string bare_mime(std::string_view mime_type) {
    // For example, "text/html; charset=utf-8" gives "text/html". With no semicolon, find returns
    // npos and substr keeps the whole text.
    auto semicolon = mime_type.find(';');
    return std::string(mime_type.substr(0, semicolon));
}

void respond(WebKitURISchemeRequest* request, guint status, const char* reason, const std::string& mime_type,
             std::string body, const std::string* csp) {
    // The body moves to the heap, and the GBytes free function deletes it once the stream is done
    // with it, so the bytes are never copied.
    auto* heap = new std::string(std::move(body));
    GBytesPtr bytes(g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    webkit_uri_scheme_response_set_content_type(response.get(), bare_mime(mime_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The full type, parameters included, also goes out as a header, so a charset still reaches
    // the page.
    soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
    if (csp != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& settings = *static_cast<const DesktopSettings*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    PageRequest parts = split_uri(uri);
    // An unparsable address, another host or an empty serve_page all fall through to the 404
    // below.
    if (parts.ok && parts.host == page_host && settings.serve_page) {
        if (auto page = settings.serve_page(parts.path)) {
            respond(request, 200, "OK", page->mime_type, std::move(page->body), &page->csp);
            return;
        }
    }
    LOG_DEBUG(log_target::page_scheme, "page.not_found uri={}", uri ? uri : "");
    respond(request, 404, "Not Found", "text/plain; charset=utf-8", "not found", nullptr);
}

}  // namespace

Result<void> register_page_scheme(const DesktopSettings& settings, WebKitWebContext* web_context) {
    if (web_context == nullptr) return std::unexpected(std::string("WebKit gave no web context"));
    const std::string scheme(page_scheme_name);
    // The settings are only read. No destroy function is passed, so the context never frees them.
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_page_request,
                                           const_cast<DesktopSettings*>(&settings), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    return {};
}

}  // namespace lumexa
