#include "shell/gtk/ipc_scheme.hpp"

#include <libsoup/soup.h>

#include <string>

namespace corvanta::gtk {

namespace {

// The bytes left in a stream that can tell (WebKit hands the body over as a memory stream), else 0.
std::size_t bytes_left(GInputStream* stream) {
    if (!G_IS_SEEKABLE(stream) || !g_seekable_can_seek(G_SEEKABLE(stream))) return 0;
    GSeekable* seekable = G_SEEKABLE(stream);
    const goffset at = g_seekable_tell(seekable);
    if (!g_seekable_seek(seekable, 0, G_SEEK_END, nullptr, nullptr)) return 0;
    const goffset end = g_seekable_tell(seekable);
    if (!g_seekable_seek(seekable, at, G_SEEK_SET, nullptr, nullptr)) return 0;
    return end > at ? static_cast<std::size_t>(end - at) : 0;
}

// Reads at most `cap + 1` bytes, so that a body over the cap is seen without reading it all.
void read_body(WebKitURISchemeRequest* request, std::size_t cap, ipc::Request& out) {
    GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
    if (!stream) return;
    constexpr std::size_t kChunk = 256 * 1024;
    Bytes body;
    // A body of known size takes one allocation instead of one per doubling.
    body.reserve(std::min(bytes_left(stream.get()), cap) + 1);
    for (;;) {
        std::size_t old = body.size();
        std::size_t want = std::min(kChunk, cap + 1 - old);
        if (want == 0) {
            out.body_truncated = true;
            break;
        }
        body.resize(old + want);
        gsize got = 0;
        GError* raw_error = nullptr;
        gboolean ok = g_input_stream_read_all(stream.get(), body.data() + old, want, &got, nullptr, &raw_error);
        GErrorPtr error(raw_error);
        body.resize(old + got);
        if (!ok || got < want) break;
    }
    if (body.size() > cap) out.body_truncated = true;
    out.body = std::move(body);
}

void finish(WebKitURISchemeRequest* request, ipc::Response& response) {
    // The stream's bytes take over the body's storage. The string moves to the heap first and its
    // data is read from there: a short string keeps its text inside the object, so a pointer
    // taken before the move would point into the moved-from response.
    auto* owned = new std::string(std::move(response.body));
    const auto size = owned->size();
    GBytesPtr bytes(g_bytes_new_with_free_func(
        owned->data(), size, [](gpointer text) { delete static_cast<std::string*>(text); }, owned));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> reply(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    const char* reason = response.status == 200 ? "OK" : "Error";
    webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), reason);
    webkit_uri_scheme_response_set_content_type(reply.get(), "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!response.allow_origin.empty())
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", response.allow_origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    handle_ipc_request(request, static_cast<IpcTransport*>(data));
}

}  // namespace

void handle_ipc_request(WebKitURISchemeRequest* request, IpcTransport* transport) {
    ipc::Request r;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    r.method = method ? method : "";
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    r.uri = uri ? uri : "";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        // Only the headers the router reads are copied, in their order (the first of a name wins).
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer list) {
                for (std::string_view wanted : ipc::kReadHeaders) {
                    if (g_ascii_strcasecmp(name, wanted.data()) == 0) {
                        static_cast<std::vector<ipc::Header>*>(list)->push_back({name, value});
                        return;
                    }
                }
            },
            &r.headers);
    }
    if (WebKitWebView* webview = webkit_uri_scheme_request_get_web_view(request)) {
        if (auto* record = transport->windows->find_by_webview(webview)) r.window_label = record->label;
        const char* page = webkit_web_view_get_uri(webview);
        r.webview_uri = page ? page : "";
    }
    // Key, window, origin and permission are checked from the headers before any body is read.
    ipc::Response refusal;
    auto admission = transport->router->admit(r, refusal);
    if (!admission) {
        finish(request, refusal);
        return;
    }
    read_body(request, ipc::kMaxBodyBytes, r);

    auto held = ref_object(request);
    auto shared = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(std::move(held));
    auto main = transport->main;
    auto answered = std::make_shared<bool>(false);  // read and written on the main thread only
    transport->router->handle_admitted(std::move(r), std::move(*admission), [shared, main, answered](ipc::Response response) {
        if (main->is_main_thread()) {
            *answered = true;
            finish(shared->get(), response);
            return;
        }
        // WebKit is not thread-safe: finish on the main thread. After the loop has ended there
        // is no page left to answer.
        (void)main->post([shared, response = std::move(response)]() mutable { finish(shared->get(), response); });
    });
    // Handed to a worker: the answer usually comes within microseconds, so the loop waits for it
    // briefly before it sleeps.
    if (!*answered) main->expect_post();
}

void register_ipc_scheme(IpcTransport* transport) {
    WebKitWebContext* context = transport->windows->web_context();
    webkit_web_context_register_uri_scheme(context, std::string(ipc::kScheme).c_str(), on_request, transport, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(ipc::kScheme).c_str());
}

}  // namespace corvanta::gtk
