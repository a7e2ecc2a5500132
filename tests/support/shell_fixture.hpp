// A shell set up on the recording desktop, in a fresh folder, for tests of what the core
// does with it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/lib.hpp"
#include "app/shell.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace lumexa::testing {

// A page channel that keeps what it was sent, and can be told to fail.
class RecordingChannel final : public PageChannel {
public:
    bool send(const std::string& json) override {
        std::lock_guard lock(lock_);
        if (fail) return false;
        sent_.push_back(json);
        return true;
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(lock_);
        return sent_;
    }
    bool fail = false;

private:
    std::mutex lock_;
    std::vector<std::string> sent_;
};

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"ORVANE_HOME", "ORVANE_DESKTOP_CLI", "ORVANE_DIST"}) unsetenv(v);
        desktop.use_root(root.path());
        ASSERT_TRUE(setup_shell(app).has_value());
        clear_logs();
    }
    Shell& shell() { return app.shell(); }

    TempDir root;
    FakeDesktop desktop;
    AppContext context = build_app_context(embedded_asset_table());
    App app{desktop, context};
};

}  // namespace lumexa::testing
