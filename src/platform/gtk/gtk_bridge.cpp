// The page bridge's native side, the folder chooser and the app scheme.
#include <unistd.h>

#include "platform/gtk/bridge_text.h"
#include "platform/gtk/gtk_shell_impl.h"
#include "platform/permissions.h"
#include "platform/ui_resources.h"
#include "util/log.h"

namespace merivane::gtk {

namespace {

// A pending answer to one page call. WebKit keeps the page's promise open
// until the reply object gets a value.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCValue* message)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // WebKit may only be touched from the running loop's thread. A reply
    // dropped anywhere else (a worker's answer that could no longer be
    // posted because the loop has ended) is left to the process's end.
    if (!g_main_context_is_owner(nullptr)) return;
    // Every call is answered, even one that was dropped on the way.
    if (reply_) answer(fail("the call was not answered"));
    g_object_unref(context_);
  }

  void answer(const Result<Json>& outcome) {
    if (!reply_) return;
    std::string text = bridge_reply(outcome);
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

void GtkShell::on_bridge_message(View* view, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, value);
  std::string label = view->label;

  // The sender is whatever the view shows right now: the relay only exists in
  // the top frame of application pages, and the view's address and the
  // window's grant are checked once more here.
  const char* uri = webkit_web_view_get_uri(view->web);
  bool from_app = uri && is_app_uri(uri);

  if (!jsc_value_is_string(value)) {
    pending->answer(fail("malformed bridge message: not text"));
    return;
  }
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  auto message = parse_bridge_message(text);
  if (!message) {
    pending->answer(fail(message.error()));
    return;
  }
  PageCall call{label, from_app ? PageOrigin::App : PageOrigin::Other, message->name, std::move(message->args)};
  if (!from_app) shell_diag("a page of another origin in window " + label + " called " + call.name);

  // The command runs from the main loop rather than inside WebKit's signal:
  // the folder chooser runs a dialog of its own, and commands may create or
  // close windows.
  bool posted = post([this, pending, call = std::move(call)] {
    // A command may answer at once or later from another thread; the answer
    // reaches WebKit from the main loop either way.
    CommandReply reply = [this, pending](Result<Json> outcome) {
      if (g_main_context_is_owner(nullptr)) {
        pending->answer(outcome);
        return;
      }
      (void)post([pending, outcome = std::move(outcome)] { pending->answer(outcome); });
    };
    answer_page_call(call, reply);
  });
  if (!posted) pending->answer(fail("the application is quitting"));
}

namespace {

// GTK 3 hands a GtkFileChooserNative to the desktop's portal only in a
// sandbox or when asked to (GTK_USE_PORTAL=1), the rule below being its own;
// everywhere else it shows a GtkFileChooserDialog of its own making, which no
// style can reach.
bool portal_chooses() {
  const char* asked = g_getenv("GTK_USE_PORTAL");
  if (asked && asked[0] == '1') return true;
  return g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS) || g_getenv("SNAP") != nullptr;
}

// What a chooser shows and starts in, whichever of the two shows it.
void prepare_chooser(GtkFileChooser* chooser, bool folder, const std::string& start) {
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (folder) gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, start.c_str());
}

std::optional<std::string> chosen_path(GtkFileChooser* chooser) {
  std::optional<std::string> chosen;
  if (char* path = gtk_file_chooser_get_filename(chooser)) {
    chosen = path;
    g_free(path);
  }
  return chosen;
}

}  // namespace

std::optional<std::string> GtkShell::run_chooser_dialog(GtkWindow* parent, const std::string& title, bool folder,
                                                        const std::string& accept, const std::string& start,
                                                        GtkFileFilter* filter) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), parent, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  prepare_chooser(chooser, folder, start);
  if (filter) gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the reference
  // The button that goes ahead is the suggested one, as GNOME marks it, and
  // Enter's.
  GtkWidget* go = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (go) gtk_style_context_add_class(gtk_widget_get_style_context(go), GTK_STYLE_CLASS_SUGGESTED_ACTION);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  open_dialog_ = dialog;
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  open_dialog_ = nullptr;
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) chosen = chosen_path(chooser);
  gtk_widget_destroy(dialog);
  return chosen;
}

std::optional<std::string> GtkShell::choose_folder_impl(const std::string& label, const std::string& title) {
  // One chooser at a time; a second request while one is open is answered
  // as cancelled.
  if (open_dialog_ || open_native_) return std::nullopt;
  View* view = find(label);
  GtkWindow* parent = view ? view->top->window : nullptr;
  // Start in the home folder: the recent-files view has no folders to pick.
  return run_chooser_dialog(parent, title, true, "_Select", g_get_home_dir(), nullptr);
}

std::optional<std::filesystem::path> GtkShell::choose_path_impl(const std::string& label, const PathChoice& choice) {
  if (open_dialog_ || open_native_) return std::nullopt;
  View* view = label.empty() ? nullptr : find(label);
  GtkWindow* parent = view ? view->top->window : nullptr;
  bool folder = choice.kind == PathChoice::Kind::SelectFolder;
  std::error_code ec;
  std::string start = !choice.start_folder.empty() && std::filesystem::is_directory(choice.start_folder, ec)
                          ? choice.start_folder.string()
                          : std::string(g_get_home_dir());
  GtkFileFilter* filter = nullptr;
  if (!folder && !choice.patterns.empty()) {
    filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, choice.filter_name.empty() ? choice.title.c_str() : choice.filter_name.c_str());
    for (const auto& pattern : choice.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
  std::string accept = choice.accept_label.empty() ? (folder ? "_Select" : "_Open") : choice.accept_label;
  if (!portal_chooses()) {
    auto chosen = run_chooser_dialog(parent, choice.title, folder, accept, start, filter);
    if (!chosen) return std::nullopt;
    return std::filesystem::path(*chosen);
  }
  // The desktop's own chooser, which offers no style for its buttons.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      choice.title.c_str(), parent, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      accept.c_str(), "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  prepare_chooser(chooser, folder, start);
  if (filter) gtk_file_chooser_add_filter(chooser, filter);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  open_native_ = GTK_NATIVE_DIALOG(native);
  int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
  open_native_ = nullptr;
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (auto path = chosen_path(chooser)) chosen = std::filesystem::path(*path);
  }
  g_object_unref(native);
  return chosen;
}

bool GtkShell::confirm_impl(const std::string& label, const Confirmation& question) {
  if (open_dialog_ || open_native_) return false;
  View* view = label.empty() ? nullptr : find(label);
  GtkWindow* parent = view ? view->top->window : nullptr;
  // Laid out as GNOME lays out a question: the heading and its detail
  // left-aligned under each other, clear of the title bar, and the button
  // that cannot be taken back marked as such.
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  g_object_set(box, "margin-top", 24, "margin-bottom", 12, "margin-start", 24, "margin-end", 24, nullptr);
  auto add_text = [box](const std::string& text, bool heading) {
    GtkWidget* label = gtk_label_new(nullptr);
    if (heading) {
      gchar* escaped = g_markup_escape_text(text.c_str(), -1);
      std::string markup = std::string("<span weight=\"bold\" size=\"larger\">") + escaped + "</span>";
      g_free(escaped);
      gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    } else {
      gtk_label_set_text(GTK_LABEL(label), text.c_str());
      // A detail may be one long word (a web address shown in full): it
      // breaks where it must instead of widening the dialog past the
      // screen, and without a hyphen that the address does not hold.
      gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
      PangoAttrList* attrs = pango_attr_list_new();
      pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
      gtk_label_set_attributes(GTK_LABEL(label), attrs);
      pango_attr_list_unref(attrs);
    }
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  };
  add_text(question.text, true);
  if (!question.detail.empty()) add_text(question.detail, false);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box, TRUE, TRUE, 0);
  gtk_widget_show_all(box);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* accept = gtk_dialog_add_button(
      GTK_DIALOG(dialog), question.accept_label.empty() ? "_OK" : question.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_style_context_add_class(gtk_widget_get_style_context(accept), GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
  // Cancel is the default: Enter alone never goes ahead.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  open_dialog_ = dialog;
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  open_dialog_ = nullptr;
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_ACCEPT;
}

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  std::string name;
  if (parsed) {
    const char* host = g_uri_get_host(parsed);
    if (host && std::string_view(host) == kAppHost) name = app_file_for_path(g_uri_get_path(parsed));
    g_uri_unref(parsed);
  }
  auto data = name.empty() ? std::nullopt : ui_file(name);

  GInputStream* stream;
  WebKitURISchemeResponse* response;
  if (data) {
    // The pages are compiled into the binary and outlive every request.
    stream = g_memory_input_stream_new_from_data(data->data(), static_cast<gssize>(data->size()), nullptr);
    response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(data->size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, std::string(mime_type_for(name)).c_str());
  } else {
    static constexpr std::string_view kNotFound =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Not found</title></head>"
        "<body><p>Not found</p></body></html>\n";
    stream = g_memory_input_stream_new_from_data(kNotFound.data(), static_cast<gssize>(kNotFound.size()), nullptr);
    response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(kNotFound.size()));
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/html");
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace merivane::gtk
