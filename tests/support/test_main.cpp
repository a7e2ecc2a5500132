#include <csignal>

#include <gtest/gtest.h>

namespace lumexa::testing {
void install_recording_sink();
}

int main(int argc, char** argv) {
    // As in the shell itself: a write to a closed pipe must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    lumexa::testing::install_recording_sink();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
