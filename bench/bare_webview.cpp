// The yardstick for the launch benchmark: a bare GTK 3 + WebKitGTK 4.1 program that serves
// the shell's embedded splash page from its own scheme, as the shell's backend does (same
// bytes, same Content-Security-Policy), loads it in a window of the shell's size, writes
// "loaded" to the file named by its argument once the load has finished, and ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "record/config.hpp"

namespace {

// Shared by both callbacks through their user-data pointer. It lives on main's stack for the whole
// of gtk_main, so the pointers handed to WebKit and GTK stay valid until the loop ends.
struct Bare {
    lumexa::AppContext* context = nullptr;
    const char* mark_path = nullptr;
    GtkWidget* window = nullptr;
};

// Content type is given to WebKit without its parameters: "text/html; charset=utf-8" becomes
// "text/html", while the full value goes into the Content-Type header. The status text is only
// "OK" for 200 and "Not Found" for anything else.
void respond(WebKitURISchemeRequest* request, guint status, const std::string& mime_type, std::string body,
             const std::string* csp) {
    // GBytes refers to the string's buffer without copying it, so the string is moved to the heap
    // and deleted by the free function once the last reference to the bytes is dropped.
    auto* heap = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, mime_type.substr(0, mime_type.find(';')).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
    if (csp != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Drops only this function's references. The body string is freed whenever the last holder of
    // the bytes lets go.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// A path the embedded table knows is answered with 200 and its policy. Any other path gets a
// plain-text 404 with no Content-Security-Policy header.
void on_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    if (auto page = lumexa::serve_embedded_page(*bare->context, webkit_uri_scheme_request_get_path(request))) {
        respond(request, 200, page->mime_type, std::move(page->body), &page->csp);
        return;
    }
    respond(request, 404, "text/plain; charset=utf-8", "not found", nullptr);
}

// Only the finished event counts. Started, redirected and committed events pass through untouched.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* bare = static_cast<Bare*>(data);
    // Appends rather than truncates, so the reader must clear the file before a run. If the open
    // fails, no line is written, but the window is still closed and the loop still quits.
    int fd = open(bare->mark_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // sizeof line includes the terminating NUL, so 8 - 1 = 7 bytes are written.
        static const char line[] = "loaded\n";
        (void)!write(fd, line, sizeof line - 1);
        close(fd);
    }
    gtk_widget_destroy(bare->window);
    gtk_main_quit();
}

}  // namespace

// A wrong argument count exits with 2 before GTK is initialised.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_webview MARK_FILE\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    // The context must outlive the loop, as Bare keeps only a pointer to it.
    lumexa::AppContext context = lumexa::build_app_context(lumexa::embedded_asset_table());
    Bare bare{.context = &context, .mark_path = argv[1]};

    WebKitWebContext* web_context = webkit_web_context_get_default();
    // Registered before any view loads. The destroy notify is null because Bare is not heap-owned.
    webkit_web_context_register_uri_scheme(web_context, "lumexa", on_request, &bare, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                          "lumexa");

    bare.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(bare.window), "LUMEXA");
    gtk_window_set_default_size(GTK_WINDOW(bare.window), 1280, 820);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(bare.window), view);
    // Connected before load_uri, so the finished event cannot be missed.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &bare);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "lumexa://localhost/index.html");
    gtk_widget_show_all(bare.window);
    gtk_main();
    return 0;
}
