#include "desktop/gtk/message_dialog.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/gtk/main_loop.hpp"

namespace lumexa {

namespace {

// Lives as long as the dialog widget; answers at most once.
struct Pending {
    std::vector<std::string> buttons;
    DialogAnswer answer;

    void finish(std::optional<std::string> pressed) {
        DialogAnswer callback = std::exchange(answer, nullptr);
        if (callback) guarded("message_dialog", [&] { callback(std::move(pressed)); });
    }
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    std::optional<std::string> pressed;
    // Button responses are the buttons' positions; the window's close button and Escape
    // come as GTK's own negative responses, which name no button.
    if (response >= 0 && static_cast<std::size_t>(response) < pending->buttons.size())
        pressed = pending->buttons[static_cast<std::size_t>(response)];
    pending->finish(std::move(pressed));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void present_message_dialog(GtkWindow* parent, const MessageDialog& dialog, DialogAnswer answer) {
    const bool question = dialog.buttons.size() > 1;
    GtkWidget* widget = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0),
                                               question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                               "%s", dialog.message.c_str());
    if (widget == nullptr) return;  // the callback is dropped: the asking side reads a cancel
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    if (parent == nullptr) gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);

    auto* pending = new Pending{dialog.buttons, std::move(answer)};
    for (std::size_t i = 0; i < dialog.buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
    if (dialog.default_button < dialog.buttons.size())
        gtk_dialog_set_default_response(GTK_DIALOG(widget), static_cast<gint>(dialog.default_button));

    // Whatever ends the widget (a response, or its parent going away) ends the question;
    // one that never got a button is answered with none rather than left waiting.
    g_object_set_data_full(G_OBJECT(widget), message_dialog_marker, pending, [](gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->finish(std::nullopt);
        delete p;
    });
    g_signal_connect(widget, "response", G_CALLBACK(on_response), pending);
    gtk_window_present(GTK_WINDOW(widget));
}

}  // namespace lumexa
