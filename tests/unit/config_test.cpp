#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "desktop/desktop.hpp"
#include "record/config.hpp"

namespace lumexa {
namespace {

// The splash page's own script may run under the policy sent with the page: its script-src
// names the hash of the script as served, whatever else it allows.
TEST(ServedPage, ThePolicySentWithTheSplashPageNamesItsScriptsHash) {
    const AppContext context = build_app_context(embedded_asset_table());
    const DesktopSettings settings = desktop_settings(context);
    auto script = settings.serve_page("/splash.js");
    ASSERT_TRUE(script);
    const Sha256Digest digest =
        sha256(std::span(reinterpret_cast<const std::uint8_t*>(script->body.data()), script->body.size())).value();
    const std::string hash_source = "'sha256-" + base64_encode(std::span<const std::uint8_t>(digest)) + "'";

    for (const char* path : {"/index.html", "/"}) {
        SCOPED_TRACE(path);
        auto page = settings.serve_page(path);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->mime_type.substr(0, 9), "text/html");
        const auto start = page->csp.find("script-src ");
        ASSERT_NE(start, std::string::npos) << page->csp;
        const std::string script_src = page->csp.substr(start, page->csp.find(';', start) - start);
        EXPECT_THAT(script_src, ::testing::HasSubstr(" " + hash_source)) << page->csp;
        // Every other directive is sent as configured.
        EXPECT_THAT(page->csp, ::testing::HasSubstr("object-src 'none'"));
        EXPECT_THAT(page->csp, ::testing::HasSubstr("default-src 'self'"));
    }
}

// The whole policy as a browser receives it: the configured directives in their order, one
// "; " between two, the script's hash after script-src's own sources.
TEST(ServedPage, ThePolicyIsTheConfiguredDirectivesInOrder) {
    const AppContext context = build_app_context(embedded_asset_table());
    ASSERT_EQ(context.assets.global_hashes.size(), 1u);
    auto page = serve_embedded_page(context, "/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->csp, "default-src 'self'; script-src 'self' " + context.assets.global_hashes[0] +
                             "; style-src 'self'; img-src 'self'; connect-src ipc: http://ipc.localhost; "
                             "object-src 'none'; base-uri 'none'; form-action 'none'");
}

}  // namespace
}  // namespace lumexa
