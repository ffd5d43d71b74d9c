// Commands of the screenshot module that ask the chat-completions service: `analyze_screenshot`
// describes a screenshot, `summarize_transcript` summarises a meeting transcript.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/invocation.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

namespace corvanta {

struct SummarizeResponse {
    std::string summary;
    std::vector<std::string> action_items;
    std::vector<std::string> key_topics;
};

// The text sent for a summary: the title line, the transcript and the fixed instruction.
std::string summary_user_text(std::string_view transcript, const std::optional<std::string>& meeting_title);

// Reads the model's answer strictly as one SummarizeResponse; the error is the JSON reader's
// message with line and column.
Expected<SummarizeResponse> read_summary(std::string_view content);

// The prompt for an analysis type ("meeting", "productivity", "attention", anything else).
std::string screenshot_prompt(std::string_view analysis_type, std::string_view context);

std::span<const CommandEntry> screenshot_analysis_commands();

}  // namespace corvanta
