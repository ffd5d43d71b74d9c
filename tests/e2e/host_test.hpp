// A test fixture over the e2e harness: skips without a display, starts the host on a fixture
// server and waits for the main page with its page API, and invokes commands from that page.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace corvanta::e2e {

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
    }

    // Starts a host and waits for its main page.
    void start(std::vector<std::string> env = {}) {
        host = Host::start(server, HostOptions{std::move(env), {}});
        ASSERT_TRUE(host) << "the host did not start";
        ASSERT_TRUE(server.wait_ready("main")) << "the main page did not load\n" << host->stderr_text();
        ASSERT_TRUE(server.page_has_api("main")) << "the page API is missing in the interface page";
    }

    EvalResult invoke(const std::string& command, const std::string& args_js = "{}",
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return server.eval("main", "return await ipc.invoke(" + Json(command).dump() + ", " + args_js + ");", timeout);
    }

    FixtureServer server;
    std::unique_ptr<Host> host;
};

}  // namespace corvanta::e2e
