// The host as a page sees it, for the benchmarks: the generated configuration, the App, one GTK
// window with the page script, and the real "ipc" scheme with its router and command dispatch.
// The page is served by a loopback HTTP server; requests to "ipc://localhost/__bench/..." go to
// the benchmark's own handler (its baseline arms) on the same scheme, everything else to the
// shell's request handling. The benchmark gives the body of an async function (ipc, results, mark)
// that runs once the page has loaded: `await mark(name)` notes the native arrival time of that
// request under `name` (in `marks`); what the body leaves in `results`, or the error it throws,
// comes back in `results` when it ends. Needs a display. The App and its windows are never torn down (as in the host, the
// process ends with them): callers print their figures and end with _exit.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "bench_host.hpp"
#include "commands/registry.hpp"
#include "config/context.hpp"
#include "lib.hpp"
#include "shell/gtk/event_sink.hpp"
#include "shell/gtk/gtk_windows.hpp"
#include "shell/gtk/ipc_scheme.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/ipc/page_script.hpp"
#include "shell/ipc/router.hpp"
#include "shell/core/log.hpp"
#include "shell/services/event_service.hpp"
#include "util/large_blocks.hpp"
#include "util/url.hpp"

namespace bench {

class PageHost {
public:
    // Handles a "/__bench/..." request on the main thread; it must finish the request (now or later).
    using BenchRequest = std::function<void(WebKitURISchemeRequest*, const std::string& uri)>;
    using CommandHandler = std::function<bool(corvanta::Invocation&&, corvanta::Reply&&)>;

    BenchRequest bench_request;
    std::function<void(const std::string& uri)> on_arrival;  // every request on the scheme, as it arrives
    CommandHandler command_handler;  // default: the host's own dispatch
    // The table that the router runs pool commands from, as the host's does; default: the host's.
    std::function<const corvanta::CommandEntry*(std::string_view)> command_lookup;
    std::function<void(corvanta::App&)> before_window;  // after the App is made

    corvanta::Json results;
    std::map<std::string, gint64> marks;  // name -> native arrival (us, monotonic) of `mark(name)`

    // Milliseconds from mark `from` to mark `to`; nullopt when either is missing.
    std::optional<double> between(const std::string& from, const std::string& to) const {
        auto a = marks.find(from), b = marks.find(to);
        if (a == marks.end() || b == marks.end()) return std::nullopt;
        return static_cast<double>(b->second - a->second) / 1e3;
    }

    // Rounds 0..rounds-1 of two arms marked "<from>#<r>" and "<to>#<r>": the arm's spans and the
    // baseline's, in ms, for the rounds where all four marks arrived.
    std::pair<std::vector<double>, std::vector<double>> paired_spans(int rounds, const std::string& arm_from,
                                                                     const std::string& arm_to,
                                                                     const std::string& base_from,
                                                                     const std::string& base_to) const {
        std::pair<std::vector<double>, std::vector<double>> spans;
        for (int r = 0; r < rounds; ++r) {
            const std::string n = "#" + std::to_string(r);
            auto arm = between(arm_from + n, arm_to + n), base = between(base_from + n, base_to + n);
            if (!arm || !base) continue;
            spans.first.push_back(*arm);
            spans.second.push_back(*base);
        }
        return spans;
    }

    // Runs the page until its body has ended; false when the host could not be set up.
    bool run(const std::string& body) {
        corvanta::return_large_blocks_when_freed();  // as the host's main does
        // A body that does not parse never runs: the first script reports that instead of leaving
        // the benchmark waiting for ever.
        const std::string html = std::string(R"HTML(<!doctype html><meta charset="utf-8"><title>bench</title>
<script>
window.__benchEnd = (results) => {
  if (window.__benchEnded) return;
  window.__benchEnded = true;
  return fetch('/done', {method: 'POST', body: JSON.stringify(results)});
};
window.addEventListener('error', (e) => { window.__benchEnd({error: 'page script: ' + e.message}); });
</script>
<script>
window.addEventListener('load', async function () {
  const ipc = window.__NUVIK_IPC__;
  const mark = (name) => fetch('ipc://localhost/__bench/mark?' + name, {method: 'POST', body: ''});
  const results = {};
  try {
    await (async function (ipc, results, mark) {
)HTML") + body + R"HTML(
    })(ipc, results, mark);
  } catch (e) {
    results.error = String(e);
  }
  await window.__benchEnd(results);
});
</script>)HTML";
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
            std::fprintf(stderr, "needs a display\n");
            return false;
        }
        httplib::Server server;
        const int port = server.bind_to_any_port("127.0.0.1");
        server.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); });
        server.Post("/done", [this](const httplib::Request& req, httplib::Response& res) {
            auto parsed = corvanta::parse_json(req.body);
            res.set_content("{}", "application/json");
            auto shared = std::make_shared<corvanta::Json>(parsed ? *parsed : corvanta::Json::object());
            (void)main_->post([this, shared] {
                results = *shared;
                g_application_quit(G_APPLICATION(application_));
            });
        });
        std::thread serve([&] { server.listen_after_bind(); });
        const bool ok = start(fmt::format("http://127.0.0.1:{}/", port));
        for (auto& worker : workers_) worker.join();
        server.stop();
        serve.join();
        if (ok && results.contains("error") && results["error"].is_string())
            std::printf("page error: %s\n", results["error"].get<std::string>().c_str());
        return ok;
    }

    corvanta::App& app() { return *app_; }
    corvanta::gtk::GtkMainThread& main_thread() { return *main_; }

    // Answers a "/__bench/..." request with a JSON text.
    void finish_json(WebKitURISchemeRequest* request, std::string_view text) const {
        corvanta::gtk::GBytesPtr body(g_bytes_new(text.data(), text.size()));
        corvanta::gtk::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
        corvanta::gtk::GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(text.size())));
        webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
        webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin_.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    // Runs `work` on a thread of its own (as the host runs its commands off the main thread) and
    // answers the request with the JSON text it gives, on the main thread.
    void answer_off_main(WebKitURISchemeRequest* request, std::function<std::string()> work) {
        g_object_ref(request);
        workers_.emplace_back([this, request, work = std::move(work)] {
            auto text = std::make_shared<std::string>(work());
            (void)main_->post([this, request, text] {
                finish_json(request, *text);
                g_object_unref(request);
            });
        });
    }

private:
    static constexpr const char* kKey = "bench-key-0123456789";

    static void on_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<PageHost*>(data);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        if (self->on_arrival) self->on_arrival(uri);
        if (auto q = uri.find("/__bench/mark?"); q != std::string::npos) {
            self->marks[uri.substr(q + 14)] = g_get_monotonic_time();
            self->finish_json(request, "null");
            return;
        }
        if (uri.rfind("ipc://localhost/__bench/", 0) == 0 && self->bench_request) {
            self->bench_request(request, uri);
            return;
        }
        corvanta::gtk::handle_ipc_request(request, &self->transport_);
    }

    static void on_activate(GApplication*, gpointer data) {
        auto* self = static_cast<PageHost*>(data);
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, "ipc", on_request, self, nullptr);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                    "ipc");
        corvanta::WindowConfig window;
        window.label = "main";
        window.title = "benchmark";
        window.width = 800;
        window.height = 600;
        auto made = self->windows_->create_on_main(window);
        if (!made) {
            std::fprintf(stderr, "window: %s\n", made.error().c_str());
            g_application_quit(G_APPLICATION(self->application_));
        }
    }

    bool start(const std::string& origin) {
        using namespace corvanta;
        auto config = quiet_host_config(origin);
        if (!config) return false;
        // Left to the end of the process, as the host's own App is.
        app_ = new App(config);
        main_ = std::make_shared<gtk::GtkMainThread>();
        app_->set_main_thread(main_);
        if (before_window) before_window(*app_);
        application_ = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);

        gtk::WebviewSettings settings;
        allow_origin_ = ipc::origin_text(origin);
        settings.page_script = ipc::page_script(kKey, allow_origin_);
        auto parsed = url::parse(origin);
        settings.script_allow_pattern = parsed->scheme + "://" + parsed->host + "/*";
        settings.interface_origin = origin;
        auto listeners = std::make_shared<ipc::EventListeners>();
        settings.listeners = listeners;
        windows_ = std::make_shared<gtk::GtkWindows>(*app_, application_, std::move(settings));
        app_->set_windows(windows_);
        // Events reach the page as in the host: the page's listen calls and the sink that delivers.
        auto sink = std::make_shared<gtk::GtkEventSink>(*app_, main_, windows_, listeners);
        app_->set_event_sink(sink);
        event_service::install(*commands_, listeners,
                               [sink](std::string target, std::string event, std::string payload) {
                                   sink->post_to(std::move(target), std::move(event), std::move(payload));
                               });

        ipc::RouterOptions options;
        options.invoke_key = kKey;
        options.interface_origin = origin;
        options.permissions = config->permissions;
        options.command_handler = command_handler ? command_handler : [](Invocation&& inv, Reply&& reply) {
            return dispatch_invoke(std::move(inv), std::move(reply));
        };
        options.command_lookup = command_lookup ? command_lookup : corvanta::find_command;
        options.platform_lookup = [commands = commands_](std::string_view name) { return commands->find(name); };
        options.app = app_;
        transport_.router = std::make_shared<const ipc::Router>(std::move(options));
        transport_.windows = windows_;
        transport_.main = main_;

        g_signal_connect(application_, "activate", G_CALLBACK(on_activate), this);
        g_application_run(G_APPLICATION(application_), 0, nullptr);
        return true;
    }

    corvanta::App* app_ = nullptr;
    GtkApplication* application_ = nullptr;
    std::shared_ptr<corvanta::gtk::GtkMainThread> main_;
    std::shared_ptr<corvanta::ipc::PlatformCommands> commands_ = std::make_shared<corvanta::ipc::PlatformCommands>();
    std::shared_ptr<corvanta::gtk::GtkWindows> windows_;
    corvanta::gtk::IpcTransport transport_;
    std::string allow_origin_;
    std::vector<std::thread> workers_;  // of answer_off_main, joined when the page has ended
};

}  // namespace bench
