#include "shell/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "shell/bridge_script.h"
#include "shell/permissions.h"
#include "shell/tray/icon_state.h"
#include "shell/tray/tray_icon_paint.h"

namespace zorv::shell {

namespace {

using Json = nlohmann::json;

// The web inspector: in debug builds only.
#ifdef NDEBUG
constexpr gboolean kDeveloperExtras = FALSE;
#else
constexpr gboolean kDeveloperExtras = TRUE;
#endif

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file");
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

// The path of a zorv://app address, percent-escapes decoded.
std::string request_path(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return "/";
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  return path;
}

// The context's raw icon as a pixbuf; the context outlives the window.
GdkPixbuf* window_icon(const AppContext& ctx) {
  constexpr int side = IconImage::side;
  return gdk_pixbuf_new_from_data(ctx.window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side,
                                  side * 4, nullptr, nullptr);
}

}  // namespace

struct MainWindow::Impl {
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool page_ready = false;
  // The key the main frame's bridge script announced for the document shown; empty
  // until it has. Calls that don't carry it come from elsewhere (a subframe).
  std::string page_key;
  // Events held while no page is ready: the latest payload of each, in the order of the
  // latest emits (the page keeps only the latest of each before a listener anyway).
  std::vector<std::pair<std::string, std::string>> held;
  // The wait to release the page while the window is hidden; 0 when none runs.
  guint release_timer = 0;
  // The page's address when it was released; empty before.
  std::string last_uri;
  // Whether a page was ever made.
  bool page_made = false;

  void send_event(const std::string& name, const std::string& payload) {
    const std::string script = "window.__zorvEvent(" + Json(name).dump() + "," +
                               Json(payload).dump(-1, ' ', false, Json::error_handler_t::replace) +
                               ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void emit(std::string name, std::string payload) {
    if (view == nullptr) return;  // released: the next page starts from a fresh snapshot
    if (page_ready) {
      send_event(name, payload);
      return;
    }
    std::erase_if(held, [&](const auto& e) { return e.first == name; });
    held.emplace_back(std::move(name), std::move(payload));
  }

  bool showing_app() const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && is_app_uri(uri);
  }

  // --- Page files ---

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_uri(uri)) return finish_not_found(request);
    Result<ServedAsset> served = serve_asset(*self->options.context->assets, request_path(uri));
    if (!served) {
      logging::logger(logging::kAppTarget).error("can't serve {}: {}", uri, served.error().text());
      return finish_not_found(request);
    }
    auto* content = new std::string(std::move(served->content));
    GBytes* bytes = g_bytes_new_with_free_func(
        content->data(), content->size(), [](gpointer s) { delete static_cast<std::string*>(s); },
        content);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served->policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
    }
    // These headers replace the response's own: the content type is set here too.
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Style sheets and module scripts are fetched in CORS mode; only the page's own origin
    // may read them.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                std::string(kAppOrigin).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- Navigation ---

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      logging::logger(logging::kAppTarget).warn("refused to open a window for {}", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || (!is_app_uri(uri) &&
                             (self->options.start_url.empty() || self->options.start_url != uri))) {
        logging::logger(logging::kAppTarget)
            .warn("refused to leave the app for {}", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // window.open asks for a view of its own; there is none.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    logging::logger(logging::kAppTarget).warn("refused to open a window for {}", uri ? uri : "");
    return nullptr;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
    // A new document has no bridge script until it says so.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(p)->forget_page();
  }

  void forget_page() {
    page_ready = false;
    page_key.clear();
  }

  static gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                            gpointer p) {
    logging::logger(logging::kAppTarget).warn("the page's web process ended; reloading the page");
    static_cast<Impl*>(p)->forget_page();
    webkit_web_view_reload(view);
    return FALSE;
  }

  // --- Bridge ---

  // The bridge script's key: the first after a new document is the main frame's (it runs
  // before any other script of the document); a later one is nobody's. A page of another
  // origin has its key too, so that its calls get the access list's refusal; events go
  // only to the app's own page.
  static gboolean on_ready(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                           gpointer p) {
    auto* self = static_cast<Impl*>(p);
    if (!jsc_value_is_string(value)) return TRUE;
    gchar* key = jsc_value_to_string(value);
    const bool first = self->page_key.empty() && key[0] != '\0';
    if (first) self->page_key = key;
    g_free(key);
    if (!first) {
      logging::logger(logging::kAppTarget)
          .warn("refused a second bridge announcement for one page");
      return TRUE;
    }
    if (!self->showing_app()) return TRUE;
    self->page_ready = true;
    std::vector<std::pair<std::string, std::string>> held;
    held.swap(self->held);
    for (const auto& [name, payload] : held) self->send_event(name, payload);
    return TRUE;
  }

  // The window's own queries, for a call the access list let through; false for a name
  // that is none of them.
  bool answer_window_query(const std::string& name, const std::function<void(PageAnswer)>& answer) {
    Json reply;
    if (name == "window:title") {
      reply = gtk_window_get_title(GTK_WINDOW(window));
    } else if (name == "window:is_visible") {
      reply = static_cast<bool>(gtk_widget_get_visible(window));
    } else if (name == "window:is_focused") {
      reply = static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window)));
    } else {
      return false;
    }
    answer(PageAnswer::reply(reply.dump()));
    return true;
  }

  static gboolean on_call(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    if (!jsc_value_is_string(value)) return TRUE;  // not the bridge script's message
    gchar* raw = jsc_value_to_string(value);
    Json message = Json::parse(raw, nullptr, false);
    g_free(raw);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      return TRUE;
    }
    // Unanswered, as any call the bridge script did not send: the page's script waits
    // for ever on a call it should not have made.
    const auto key = message.find("key");
    if (self->page_key.empty() || key == message.end() || *key != self->page_key) {
      logging::logger(logging::kAppTarget)
          .warn("refused {} from a frame without the page's bridge",
                message["cmd"].get<std::string>());
      return TRUE;
    }
    PageCall call;
    call.name = message["cmd"].get<std::string>();
    call.args = message.contains("args") ? std::move(message["args"]) : Json::object();
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    MainThread* main = self->options.main_thread;
    call.answer = [main, js, reply](PageAnswer answer) {
      main->post([js, reply, answer = std::move(answer)] {
        const std::string text = std::string(answer.ok ? "[true," : "[false,") + answer.json + "]";
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    // Any page the view shows can post to the handler: the page's address decides.
    const char* uri = webkit_web_view_get_uri(self->view);
    const Caller caller = caller_at(self->options.context->window.label, uri ? uri : "");
    if (std::optional<std::string> refusal = refuse_call(page_access_list(), caller, call.name)) {
      logging::logger(logging::kAppTarget).warn("refused {} from {}", call.name, caller.url);
      call.answer(PageAnswer::failure(*refusal));
      return TRUE;
    }
    if (self->answer_window_query(call.name, call.answer)) return TRUE;
    self->options.on_call(std::move(call));
    return TRUE;
  }

  // --- Automation ---

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    self->stop_release_wait();
    self->make_page_again();
    gtk_widget_show(self->window);
    return self->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer p) {
    auto* self = static_cast<Impl*>(p);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->options.context->product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
  }

  // The automation session ends by closing its view: a driven program ends with it.
  static void on_automation_close(WebKitWebView*, gpointer) { _exit(0); }

  // --- Window ---

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    static_cast<Impl*>(p)->options.on_window_event(WindowEvent::CloseRequested);
    return TRUE;  // the close is prevented
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
    static_cast<Impl*>(p)->options.on_window_event(WindowEvent::FocusGained);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
    static_cast<Impl*>(p)->options.on_window_event(WindowEvent::FocusLost);
    return FALSE;
  }

  // The web context, the bridge and the view, loading `url`. The context stays while the
  // program is driven: the automation session lives on it.
  void make_view(const std::string& url) {
    page_made = true;
    if (web_context == nullptr) make_web_context();
    content = webkit_user_content_manager_new();
    const auto add_script = [this](std::string_view text) {
      WebKitUserScript* script =
          webkit_user_script_new(std::string(text).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    };
    add_script(kBridgeScript);
    if (!options.accelerated) add_script(kCpuPaintingScript);
    g_signal_connect(content, "script-message-with-reply-received::zorv", G_CALLBACK(on_call),
                     this);
    g_signal_connect(content, "script-message-with-reply-received::zorvReady", G_CALLBACK(on_ready),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "zorv",
                                                                           nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "zorvReady",
                                                                           nullptr);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", kDeveloperExtras, "javascript-can-open-windows-automatically",
        FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr);
    if (!options.accelerated) {
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
        "settings", settings, "is-controlled-by-automation", options.automation, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    if (options.automation) g_signal_connect(view, "close", G_CALLBACK(on_automation_close), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, url.c_str());
  }

  void make_web_context() {
    web_context = webkit_web_context_new_ephemeral();
    // The page's web process runs in WebKit's bubblewrap sandbox: it sees no home folder
    // and reaches the program only through the bridge.
    webkit_web_context_set_sandbox_enabled(web_context, TRUE);
    webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(),
                                           &Impl::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "zorv");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zorv");
    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
  }

  void build_window() {
    const AppContext& ctx = *options.context;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window);
    gtk_window_set_title(GTK_WINDOW(window), ctx.window.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), ctx.window.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), ctx.window.width, ctx.window.height);
    GdkGeometry hints{};
    hints.min_width = ctx.window.min_width;
    hints.min_height = ctx.window.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (ctx.window.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GdkPixbuf* icon = window_icon(ctx);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    if (options.page_at_start) {
      make_view(start_address());
    } else if (options.automation) {
      make_web_context();  // the driver's session starts on it and asks for the view
    }
  }

  // The app's own page, and the address the window's first page opens.
  std::string app_address() const {
    return std::string(kAppOrigin) + "/" + options.context->window.url;
  }
  std::string start_address() const {
    return options.start_url.empty() ? app_address() : options.start_url;
  }

  // --- Releasing the page ---

  void stop_release_wait() {
    if (release_timer != 0) g_source_remove(release_timer);
    release_timer = 0;
  }

  void start_release_wait() {
    stop_release_wait();
    if (view == nullptr || options.release_page_after.count() <= 0) return;
    release_timer = g_timeout_add(static_cast<guint>(options.release_page_after.count()),
                                  &Impl::on_release_due, this);
  }

  static gboolean on_release_due(gpointer p) {
    auto* self = static_cast<Impl*>(p);
    self->release_timer = 0;
    self->release_page();
    return G_SOURCE_REMOVE;
  }

  // The page's address is kept (of the app only: a test's start page of another origin
  // is not made again); the view, its bridge and (unless driven) its context go, and
  // WebKit's processes end with the last of them.
  void release_page() {
    if (view == nullptr) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && is_app_uri(uri)) last_uri = uri;
    forget_page();
    held.clear();
    gtk_widget_destroy(GTK_WIDGET(view));
    view = nullptr;
    g_object_unref(content);
    content = nullptr;
    if (!options.automation) {
      g_object_unref(web_context);
      web_context = nullptr;
    }
    logging::logger(logging::kAppTarget).info("the window is hidden: its page is released");
    if (options.on_page_released) options.on_page_released();
  }

  // The first page (of a start that made none) on the window's start address; a released
  // one on the app's address it last showed.
  void make_page_again() {
    if (view != nullptr) return;
    if (!page_made) {
      logging::logger(logging::kAppTarget).info("the window is shown: its page is made");
      make_view(start_address());
      return;
    }
    logging::logger(logging::kAppTarget).info("the window is shown: its page is made again");
    make_view(last_uri.empty() ? app_address() : last_uri);
  }
};

bool init_display(int& argc, char**& argv) {
  if (!gtk_init_check(&argc, &argv)) return false;
  g_set_prgname("zorv-sync");
  g_set_application_name("Zorv Sync");
  return true;
}

void run_main_loop() { gtk_main(); }

MainWindow::MainWindow(WindowOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->build_window();
  // Created hidden: a page made at start that stays hidden is released in time.
  impl_->start_release_wait();
}

MainWindow::~MainWindow() {
  impl_->stop_release_wait();
  gtk_widget_destroy(impl_->window);
  g_object_unref(impl_->window);
  if (impl_->content != nullptr) g_object_unref(impl_->content);
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
}

void MainWindow::show() {
  impl_->stop_release_wait();
  impl_->make_page_again();
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_widget_show(impl_->window);
  // The time of the event that asked (a tray click), so that the window manager's focus
  // stealing prevention lets the window come to the front.
  gtk_window_present_with_time(GTK_WINDOW(impl_->window), gtk_get_current_event_time());
}

void MainWindow::hide() {
  gtk_widget_hide(impl_->window);
  impl_->start_release_wait();
}

bool MainWindow::visible() const { return gtk_widget_get_visible(impl_->window); }

void MainWindow::emit(std::string_view name, std::string payload) {
  impl_->emit(std::string(name), std::move(payload));
}

}  // namespace zorv::shell
