/*
 * Two commands send one chat-completions request each and shape the answer into JSON for the
 * interface. Both read their arguments, find the service key in the environment, build the message
 * parts, pick a model from the service settings and wait for the reply text. The screenshot path
 * returns that text as a free description, while the transcript path demands a JSON object and
 * runs it through read_summary, so the prompt, the decoder and the reply builder must agree on the
 * same field names.
 */
#include "commands/screenshot_analysis.hpp"

#include <chrono>

#include <fmt/format.h>

#include "net/chat_completions.hpp"
#include "net/reply_json.hpp"
#include "net/settings.hpp"
#include "net/text.hpp"
#include "shell/core/args.hpp"
#include "shell/core/log.hpp"
#include "util/encoding.hpp"

namespace corvanta {

template <>
struct JsonDecode<SummarizeResponse> {
    // The duplicate check has to come before decode_record, and it can only find something because
    // read_summary parses with DuplicateKeys::Keep. An answer with two "summary" fields is refused
    // with the field's name instead of one of the two being picked.
    static Expected<SummarizeResponse> decode(const Json& j) {
        std::string_view duplicate;
        if (has_duplicate_key(j, &duplicate)) return err(fmt::format("duplicate field `{}`", duplicate));
        return decode_record<SummarizeResponse>(j, "SummarizeResponse", field("summary", &SummarizeResponse::summary),
                                                field("action_items", &SummarizeResponse::action_items),
                                                field("key_topics", &SummarizeResponse::key_topics));
    }
};

namespace {

// The three field names are a contract with JsonDecode<SummarizeResponse>: renaming one here
// without the decoder makes good answers fail to parse. The leading blank line separates the
// instruction from the transcript, which is appended without a newline of its own.
constexpr std::string_view kSummaryInstruction =
    "\n\nPlease provide a structured summary of this meeting transcript. Respond with a JSON object containing "
    "exactly these fields:\n"
    "- \"summary\": A concise 2-3 sentence summary of the meeting\n"
    "- \"action_items\": Array of action items mentioned (empty array if none)\n"
    "- \"key_topics\": Array of main topics discussed (max 5)";

// "at line L column C" of the last character of the value, for errors found after parsing.
std::string end_position(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
        --end;
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("at line {} column {}", line, column);
}

Json summary_json(const SummarizeResponse& s) {
    Json out = Json::object();
    out["summary"] = s.summary;
    out["action_items"] = s.action_items;
    out["key_topics"] = s.key_topics;
    return out;
}

Expected<Json> summarize_transcript(Invocation& inv) {
    CV_TRY(transcript, arg<std::string>(inv, "transcript"));
    CV_TRY(title, opt_arg<std::string>(inv, "meetingTitle"));
    // The first variable wins, and the second is consulted only when the first yields nothing. The
    // check stands before the request is built, so a missing key costs no network exchange.
    auto key = net::env_utf8("OPENAI_API_KEY");
    if (!key) key = net::env_utf8("CORVANTA_OPENAI_KEY");
    if (!key) return err("OPENAI_API_KEY or CORVANTA_OPENAI_KEY not set");

    Json parts = Json::array({net::chat_text_part(summary_user_text(transcript, title))});
    Json request = net::chat_completion_request(net::service_settings().summary_model, std::move(parts));
    CV_TRY(content, net::send_chat_completion(*key, request, "No summary from OpenAI"));
    auto summary = read_summary(content);
    // The error repeats the model's whole answer, so it can be long and can contain content from
    // the meeting.
    if (!summary) return err(fmt::format("Failed to parse summary JSON: {}. Raw content: {}", summary.error(), content));
    return summary_json(*summary);
}

Expected<Json> analyze_screenshot(Invocation& inv) {
    CV_TRY(image, arg<std::vector<uint8_t>>(inv, "imageData"));
    CV_TRY(context_arg, opt_arg<std::string>(inv, "context"));
    CV_TRY(type_arg, opt_arg<std::string>(inv, "analysisType"));
    log::print_line(fmt::format("[Screenshot] Analyzing screenshot: {} bytes", image.size()));
    // Started before encoding and the request, so processing_time covers both as well as the wait
    // for the service. The steady clock keeps the difference right when the system time is changed
    // meanwhile.
    auto start = std::chrono::steady_clock::now();

    std::string context = context_arg ? *context_arg : std::string("general productivity analysis");
    std::string analysis_type = type_arg ? *type_arg : std::string("meeting");
    // The picture travels inside the request body as a data URL. Base64 turns 3 bytes into 4
    // characters, so a 3,000,000-byte image adds 4,000,000 characters.
    std::string image_url = "data:image/png;base64," + base64_encode(image);
    auto key = net::env_utf8("OPENAI_API_KEY");
    if (!key) return err("OpenAI API key not found. Set OPENAI_API_KEY environment variable.");
    log::print_line("[Screenshot] Using OpenAI Vision API for analysis");

    Json parts = Json::array({net::chat_text_part(screenshot_prompt(analysis_type, context)),
                              net::chat_image_part(std::move(image_url), "high")});
    Json request = net::chat_completion_request(net::service_settings().vision_model, std::move(parts));
    CV_TRY(description, net::send_chat_completion(*key, request, "No analysis results from OpenAI"));

    Json insight = Json::object();
    insight["insight_type"] = analysis_type;
    insight["title"] = "Screen Analysis Complete";
    // This must stay a copy: the same text is moved into the outer object further down, and moving
    // it here would leave that field with a moved-from string.
    insight["description"] = description;
    insight["importance"] = "medium";
    insight["suggested_action"] = "Review the identified elements and consider the recommendations";
    Json position = Json::object();
    position["x"] = 0u;
    position["y"] = 0u;
    position["width"] = 1920u;
    position["height"] = 1080u;
    Json element = Json::object();
    element["element_type"] = "window";
    element["text"] = "Main Application Window";
    element["position"] = std::move(position);
    element["confidence"] = 0.9;

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Json out = Json::object();
    out["description"] = std::move(description);
    out["insights"] = Json::array({std::move(insight)});
    out["confidence"] = 0.85;
    out["processing_time"] = seconds;
    out["detected_elements"] = Json::array({std::move(element)});
    log::print_line(fmt::format("[Screenshot] ✅ Analysis completed in {:.2f}s", seconds));
    return out;
}

constexpr CommandEntry kCommands[] = {
    {"analyze_screenshot", &analyze_screenshot, Pool::Exchange},
    {"summarize_transcript", &summarize_transcript, Pool::Exchange},
};

}  // namespace

std::string summary_user_text(std::string_view transcript, const std::optional<std::string>& meeting_title) {
    std::string text;
    // A title that is present but empty still produces the "Meeting: " line; only an absent one
    // omits it. Title "Sync" with transcript "Hi" gives "Meeting: Sync", a blank line, "Hi", and
    // then the instruction.
    if (meeting_title) text = "Meeting: " + *meeting_title + "\n\n";
    text += transcript;
    text += kSummaryInstruction;
    return text;
}

Expected<SummarizeResponse> read_summary(std::string_view content) {
    // Repeated keys are kept in the parsed value so that the decoder can refuse them by name.
    auto value = net::parse_reply_json(content, net::DuplicateKeys::Keep);
    if (!value) return err(value.error());
    auto summary = JsonDecode<SummarizeResponse>::decode(*value);
    // The decoder works on the parsed value and no longer knows text positions, so the end of the
    // answer is appended as the place of the error. Parse errors above are passed on unchanged.
    if (!summary) return err(summary.error() + " " + end_position(content));
    return summary;
}

std::string screenshot_prompt(std::string_view analysis_type, std::string_view context) {
    // The comparison is exact and case-sensitive, so "Meeting" falls through to the general prompt
    // at the end. The type only selects the template; the context is the one value inserted into
    // it.
    if (analysis_type == "meeting")
        return fmt::format(
            "Analyze this screenshot from a meeting context: {}. Look for: 1) Meeting participants and engagement 2) "
            "Shared screens or presentations 3) Chat/messaging activity 4) Any productivity insights 5) Potential "
            "distractions 6) UI elements that might need attention. Provide actionable insights for improving meeting "
            "effectiveness.",
            context);
    if (analysis_type == "productivity")
        return fmt::format(
            "Analyze this screenshot for productivity insights: {}. Look for: 1) Active applications and workflows 2) "
            "Task management 3) Focus indicators 4) Potential distractions 5) Time management 6) Collaboration tools "
            "usage. Suggest specific actions to improve productivity.",
            context);
    if (analysis_type == "attention")
        return fmt::format(
            "Analyze this screenshot for attention and focus patterns: {}. Look for: 1) Notification interruptions 2) "
            "Multitasking indicators 3) Deep work vs shallow work 4) Digital wellness 5) Break recommendations. Provide "
            "insights to improve focus and attention management.",
            context);
    // An unknown type is not an error: it gets this general wording, while analyze_screenshot
    // still reports the type it was given in the insight.
    return fmt::format(
        "Provide a comprehensive analysis of this screenshot in the context of: {}. Identify key elements, user "
        "activities, and provide actionable insights.",
        context);
}

std::span<const CommandEntry> screenshot_analysis_commands() { return kCommands; }

}  // namespace corvanta
