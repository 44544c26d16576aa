#include "desktop/src/shell/window.h"

#include <boost/json/parse.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "desktop/src/record/record.h"
#include "desktop/src/shell/bridge_script.h"
#include "desktop/src/shell/page_assets.h"

namespace quilban::desktop::shell {
namespace json = boost::json;

namespace {

// Main thread only; set while the window is up.
struct Running {
    AppContext const* ctx = nullptr;
    ShellOptions options;
    Intake intake;
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
};
Running* running = nullptr;

void on_main_thread(std::function<void()> f) {
    auto* task = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

std::string page_url(ShellOptions const& o) {
    return o.dev ? std::string(kDevUrl) : std::string(kPageOrigin) + "/index.html";
}

// The navigation policy keeps the web view on the program's own page; the bridge and the events
// check it again, so that a page loaded by any other way still reaches nothing.
bool shows_own_page(WebKitWebView* view) {
    if (!running || !view) return false;
    char const* uri = webkit_web_view_get_uri(view);
    return uri && is_own_page(uri, running->options.dev);
}

// Every navigation and every new-window request that leads off the program's own page is refused;
// links the page means to open go to the opener before they get here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;  // responses: the web view's default
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (running && uri && is_own_page(uri, running->options.dev)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
    char const* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(*running->ctx, path ? path : "/");
    if (!served || !served.value()) {
        GError* err =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", served ? "no such page asset" : served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto& asset = *served.value();
    auto* text = new std::string(std::move(asset.bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
    if (asset.csp) soup_message_headers_append(headers, "Content-Security-Policy", asset.csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Settles one bridge promise with the envelope; on the main thread.
void settle(WebKitScriptMessageReply* reply, JSCContext* js, std::string const& envelope) {
    JSCValue* v = jsc_value_new_string(js, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
}

Respond responder(WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    // The page gets exactly one answer; the bridge lives on the main thread.
    return [reply, js](Result<std::string> answer) {
        std::string envelope = answer ? reply_envelope_ok(answer.value()) : reply_envelope_err(answer.error());
        on_main_thread([reply, js, envelope = std::move(envelope)] { settle(reply, js, envelope); });
    };
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    Respond respond = responder(reply, jsc_value_get_context(value));
    if (!running || !shows_own_page(running->view)) {
        respond(fail("the desktop bridge answers only the program's own page"));
        return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    boost::system::error_code ec;
    json::value msg = json::parse(raw ? raw : "", ec);
    g_free(raw);
    auto const* obj = msg.if_object();
    auto text_of = [&](char const* key) -> std::string {
        auto const* v = obj ? obj->if_contains(key) : nullptr;
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    std::string const kind = ec ? std::string() : text_of("kind");
    if (kind == "invoke") {
        auto const* args = obj->if_contains("args");
        running->intake(text_of("cmd"), args ? *args : json::value(json::object{}), std::move(respond));
    } else if (kind == "emit") {
        auto const* payload = obj->if_contains("payload");
        emit_event(text_of("event"), record::to_json(payload ? *payload : json::value()));
        respond(std::string("null"));
    } else if (kind == "open") {
        auto const opened = open_url(text_of("url"));
        respond(opened ? Result<std::string>(std::string("null")) : Result<std::string>::fail(opened.error()));
    } else {
        respond(fail("unknown bridge message"));
    }
    return TRUE;
}

WebKitWebView* on_automation_web_view(WebKitAutomationSession*, gpointer) { return running ? running->view : nullptr; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, running->ctx->product_name.c_str());
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_web_view), nullptr);
}

// The page never gets a second window (window.open, target=_blank without the opener's rule).
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_close(WebKitWebView*, gpointer) {
    if (running && running->window) gtk_widget_destroy(running->window);
}

std::string user_dir(char const* base, std::string const& id) { return std::string(base) + "/" + id; }

}  // namespace

void emit_event(std::string event, std::string payload_json) {
    on_main_thread([event = std::move(event), payload = std::move(payload_json)] {
        if (!running || !shows_own_page(running->view)) return;
        std::string const js = event_delivery_script(event, payload);
        webkit_web_view_evaluate_javascript(running->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

Status open_url(std::string const& url) {
    if (auto scope = check_open_scope(url); !scope) return scope;
    if (char const* log = std::getenv("QUILBAN_TOVIK_OPEN_URL_LOG"); log && *log) {
        std::ofstream out(log, std::ios::app);
        out << url << '\n';
        if (!out) return fail("cannot record the url in " + std::string(log));
        return ok_status();
    }
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        std::string text = err ? err->message : "the url could not be opened";
        if (err) g_error_free(err);
        return fail(std::move(text));
    }
    return ok_status();
}

Result<int> run_shell(AppContext const& ctx, ShellOptions const& options, Intake intake) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialise GTK: cannot open the display");
    Running state{&ctx, options, std::move(intake), nullptr, nullptr};
    running = &state;

    // Persistent storage (local storage included) in the user's data directory, so what the page
    // keeps survives restarts.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", user_dir(g_get_user_data_dir(), ctx.identifier).c_str(), "base-cache-directory",
        user_dir(g_get_user_cache_dir(), ctx.identifier).c_str(), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    std::string const scheme(kPageScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_page_request, nullptr, nullptr);
    if (options.automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge object is put only into the program's own page. WebKit's patterns carry no port,
    // so in development this admits any loopback port; the navigation policy is exact.
    std::string const own_pages = options.dev ? "http://127.0.0.1/*" : std::string(kPageOrigin) + "/*";
    char const* const allow[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(on_bridge_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge", nullptr);

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                     "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(on_close), nullptr);
    state.view = view;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    state.window = window;
    auto const& w = ctx.window;
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    GdkGeometry limits{};
    limits.min_width = w.min_width;
    limits.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_widget_set_size_request(GTK_WIDGET(view), w.min_width, w.min_height);
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    if (w.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    std::string_view const icon = window_icon_rgba();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<guchar const*>(icon.data()), GDK_COLORSPACE_RGB, TRUE,
                                                 8, 32, 32, 32 * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         if (running) {
                             running->window = nullptr;
                             running->view = nullptr;
                         }
                         gtk_main_quit();
                     }),
                     nullptr);

    webkit_web_view_load_uri(view, page_url(options).c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    gtk_main();

    running = nullptr;
    g_object_unref(content);
    g_object_unref(web);
    g_object_unref(data);
    return 0;
}

}  // namespace quilban::desktop::shell
