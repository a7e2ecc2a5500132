#include "lifecycle/startup.hpp"
#include "lifecycle/update.hpp"
#include "lifecycle/install.hpp"
#include "lifecycle/manifest.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "record/shell.hpp"
#include "record/splash.hpp"
#include "base/archive.hpp"
#include "base/digest.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "children/env.hpp"
#include "children/supervise.hpp"
#include "dist/dist_server.hpp"
#include "support/https_server.hpp"
#include "support/minisign_keys.hpp"
#include "support/recording_sink.hpp"
#include "support/road_fixture.hpp"
#include "support/shell_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/update_archives.hpp"

namespace lumexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

constexpr std::string_view update_target = "lumexa::update";

// The sizes of the files this process holds open in `folder` that have no name there (made
// without one, or removed since): an archive on its way in.
std::vector<std::uintmax_t> open_archive_files(const fs::path& folder) {
    std::vector<std::uintmax_t> sizes;
    const std::string prefix = folder.string() + "/";
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        auto target = fs::read_symlink(fd.path(), ec);
        if (ec || !target.string().starts_with(prefix) || !target.string().ends_with(" (deleted)")) continue;
        auto size = fs::file_size(fd.path(), ec);
        sizes.push_back(ec ? 0 : size);
    }
    return sizes;
}

// A page that looks, at every download row it is sent, at where the archive is being kept,
// and passes every message on.
class ArchiveWatchingChannel final : public PageChannel {
public:
    ArchiveWatchingChannel(fs::path work_dir, std::shared_ptr<PageChannel> next)
        : work_dir_(std::move(work_dir)), next_(std::move(next)) {}
    bool send(const std::string& json) override {
        if (json.find("\"↓\"") != std::string::npos) look();
        return next_->send(json);
    }
    std::pair<int, int> rows() {
        std::lock_guard lock(lock_);
        return {rows_, rows_with_file_};
    }

private:
    void look() {
        auto sizes = open_archive_files(work_dir_);
        std::lock_guard lock(lock_);
        ++rows_;
        if (sizes.size() == 1 && sizes[0] > 0) ++rows_with_file_;
    }

    fs::path work_dir_;
    std::shared_ptr<PageChannel> next_;
    std::mutex lock_;
    int rows_ = 0;
    int rows_with_file_ = 0;
};

// Bytes that do not compress, the same for the same seed.
std::string incompressible(std::size_t size, std::uint64_t seed) {
    std::string bytes;
    while (bytes.size() < size) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        bytes.push_back(static_cast<char>(seed >> 56));
    }
    return bytes;
}

// The rest of the first update line that begins with `prefix`.
std::optional<std::string> logged_after(std::string_view prefix) {
    for (const auto& r : logged())
        if (r.target == update_target && r.message.starts_with(prefix)) return r.message.substr(prefix.size());
    return std::nullopt;
}

// A shell at some version whose updater reads its description from a real HTTPS server on
// 127.0.0.1 and trusts a key made for the test; its application folder is a copy in a
// temporary folder.
class UpdateTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        endpoint = server.url("/desktop/latest.json");
        context.config.updater.endpoint = endpoint;
        shell().update_key = read_shipped_key(pubkey);
        set_shell_version(context, running_version);
        write_release(app_dir, "lumexa", "1.9.0");
        app.set_running_executable(app_dir / "lumexa");
        // Every question is answered "现在更新", every alert "好".
        desktop.auto_answer = [](const MessageDialog& d) -> std::optional<std::string> { return d.buttons.at(0); };
    }

    // The start-up a failed install begins must end before the test's objects go.
    void TearDown() override {
        rt::block_on(shutdown_children(children_of(app), 2s));
        ShellTest::TearDown();
    }

    std::string signature_for(const std::vector<std::uint8_t>& archive, std::optional<std::string> comment,
                              const MinisignKey* with = nullptr, SignMode mode = SignMode::prehashed) {
        auto text = minisign_sign_bytes(with ? *with : key, keys_dir.path(), "lumexa.tar.gz",
                                        std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size()),
                                        comment, mode);
        return base64_encode(text);
    }

    // Announces `version` with the archive and the signature given.
    void publish(std::string_view version, std::vector<std::uint8_t> archive_bytes, std::string signature_b64) {
        std::lock_guard lock(served_lock);
        archive = std::move(archive_bytes);
        latest =
            fmt::format(R"({{"version": "{}", "platforms": {{"linux-x86_64": {{"url": "{}", "signature": "{}"}}}}}})",
                        version, server.url("/desktop/lumexa.tar.gz"), signature_b64);
    }

    // A properly signed release 1.9.1.
    void publish_release(std::string_view version = "1.9.1") {
        auto bytes = make_tar_gz(release_entries("lumexa", version));
        publish(version, bytes, signature_for(bytes, fmt::format("version:{}", version)));
    }

    std::vector<std::string> requests() {
        std::lock_guard lock(served_lock);
        return served;
    }

    std::vector<std::string> dialog_texts() {
        std::vector<std::string> out;
        for (const auto& d : desktop.shown_dialogs()) out.push_back(d.message);
        return out;
    }

    std::string splash_status() { return shell().splash.copy().status; }

    using Reason = std::function<bool(const std::string&)>;
    static bool any_reason(const std::string&) { return true; }

    // The background road against the server as it is now, when the archive is not had or is
    // refused: the question, then `alert`, the failure logged with a reason `reason` takes, and
    // the running version, the children and the process left as they were. A download that
    // never ends fails the test.
    void background_road_fails(std::string_view alert, const Reason& reason) {
        const auto shown = desktop.shown_dialogs().size();
        ASSERT_TRUE(rt::block_on(rt::within(60s, run_update_check(app)))) << "the background download did not end";
        auto dialogs = desktop.shown_dialogs();
        ASSERT_EQ(dialogs.size(), shown + 2);
        EXPECT_EQ(dialogs[shown].message, "桌面 App 有新版本 1.9.1：现在更新？");
        EXPECT_EQ(dialogs[shown + 1].message, alert);
        EXPECT_EQ(dialogs[shown + 1].buttons, std::vector<std::string>{"好"});
        auto failed = logged_after("update.download_failed error=");
        ASSERT_TRUE(failed.has_value());
        EXPECT_TRUE(reason(*failed)) << *failed;
        EXPECT_FALSE(has_log(update_target, "update.install"));
        EXPECT_FALSE(shell().quitting.load());
        EXPECT_FALSE(children_of(app).quitting());
        EXPECT_FALSE(app.restart_requested().has_value());
        EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.0");
    }

    // The required road against the same server: no update, for a reason `reason` takes, and
    // nothing stopped.
    void required_road_fails(const Reason& reason) {
        auto required = rt::block_on(rt::within(60s, required_desktop_update(app)));
        ASSERT_TRUE(required.has_value()) << "the required download did not end";
        ASSERT_FALSE(required->has_value());
        EXPECT_TRUE(reason(required->error())) << required->error();
        EXPECT_FALSE(shell().quitting.load());
    }

    // Both roads, each of which gives a failed download's reason.
    void both_roads_fail(const Reason& reason) {
        background_road_fails("新版没下载完，下次打开再更新", reason);
        required_road_fails(reason);
    }

    const TestCa& ca = TestCa::shared();
    EnvOverride trust{"SSL_CERT_FILE", ca.ca_file().string()};
    EnvOverride p1{"http_proxy", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"HTTPS_PROXY", std::nullopt},
        p4{"all_proxy", std::nullopt}, p5{"ALL_PROXY", std::nullopt};
    TempDir keys_dir;
    MinisignKey key = make_minisign_key(keys_dir.path(), "release");
    std::string pubkey = key.public_base64();
    std::string endpoint;
    std::string running_version = "1.9.0";
    TempDir install_root;
    fs::path app_dir = install_root.path() / "LUMEXA";

    std::mutex served_lock;
    std::string latest = R"({"version": "1.9.0", "platforms": {}})";
    std::vector<std::uint8_t> archive;
    int archive_status = 200;
    bool archive_chunked = false;
    std::vector<std::string> served;
    TestHttpServer server{
        [this](httplib::Server& s) {
            s.Get("/desktop/latest.json", [this](const httplib::Request&, httplib::Response& r) {
                std::lock_guard lock(served_lock);
                served.push_back("latest.json");
                r.set_content(latest, "application/json");
            });
            s.Get("/desktop/lumexa.tar.gz", [this](const httplib::Request&, httplib::Response& r) {
                std::lock_guard lock(served_lock);
                served.push_back("lumexa.tar.gz");
                if (archive_status != 200) {
                    r.status = archive_status;
                    r.set_content("gone", "text/plain");
                    return;
                }
                std::string body(archive.begin(), archive.end());
                if (!archive_chunked) {
                    r.set_content(body, "application/gzip");
                    return;
                }
                // No announced length: the body comes in chunks.
                r.set_chunked_content_provider("application/gzip", [body](size_t offset, httplib::DataSink& sink) {
                    if (offset >= body.size()) {
                        sink.done();
                        return true;
                    }
                    sink.write(body.data() + offset, std::min<size_t>(64 * 1024, body.size() - offset));
                    return true;
                });
            });
        },
        &ca};
};

TEST_F(UpdateTest, AnEqualOrLowerVersionOffersNothing) {
    for (const char* version : {"1.9.0", "1.8.5", "1.9.0-rc.1"}) {
        SCOPED_TRACE(version);
        clear_logs();
        publish_release(version);
        rt::block_on(run_update_check(app));
        EXPECT_TRUE(desktop.shown_dialogs().empty());
        EXPECT_EQ(count_logs(update_target, ""), 0u);

        auto required = rt::block_on(required_desktop_update(app));
        ASSERT_FALSE(required.has_value());
        EXPECT_EQ(required.error(), "没有可用的新版");
    }
    // Only the description was read, never an archive.
    for (const auto& r : requests()) EXPECT_EQ(r, "latest.json");
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.0");
}

TEST_F(UpdateTest, ADevelopmentBuildNeverChecks) {
    running_version = "0.0.0";
    set_shell_version(context, running_version);
    publish_release();
    rt::block_on(run_update_check(app));
    auto required = rt::block_on(required_desktop_update(app));
    ASSERT_FALSE(required.has_value());
    EXPECT_EQ(required.error(), "没有可用的新版");
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(desktop.shown_dialogs().empty());
    EXPECT_EQ(count_logs(update_target, ""), 0u);
}

TEST_F(UpdateTest, AFailedCheckIsLoggedAndNothingShown) {
    // The context holds a view: the text lives in the fixture.
    endpoint = "https://127.0.0.1:" + std::to_string(dead_port()) + "/desktop/latest.json";
    context.config.updater.endpoint = endpoint;
    rt::block_on(run_update_check(app));
    EXPECT_TRUE(has_log(update_target, "update.check_failed reason="));
    EXPECT_TRUE(desktop.shown_dialogs().empty());
}

TEST_F(UpdateTest, DecliningTheQuestionChangesNothing) {
    publish_release();
    desktop.auto_answer = [](const MessageDialog&) -> std::optional<std::string> { return "以后再说"; };
    rt::block_on(run_update_check(app));
    EXPECT_EQ(dialog_texts(), std::vector<std::string>{"桌面 App 有新版本 1.9.1：现在更新？"});
    EXPECT_EQ(desktop.shown_dialogs().at(0).buttons, (std::vector<std::string>{"现在更新", "以后再说"}));
    EXPECT_TRUE(has_log(update_target, "update.available version=1.9.1"));
    EXPECT_EQ(requests(), std::vector<std::string>{"latest.json"});
    EXPECT_FALSE(app.restart_requested().has_value());
}

// A download that goes wrong: the alert the user sees, chosen by what went wrong.
TEST_F(UpdateTest, ARefusedOrFailedDownloadAlertsByItsCause) {
    const std::string signature_alert = "新版的包与签名对不上，没有装，先照旧用这一版";
    const std::string download_alert = "新版没下载完，下次打开再更新";
    TempDir other_dir;
    MinisignKey other = make_minisign_key(other_dir.path(), "other");
    auto bytes = make_tar_gz(release_entries("lumexa", "1.9.1"));

    struct Case {
        std::string name;
        std::string signature;
        int status;
        std::string alert;
    };
    const std::vector<Case> cases = {
        {"signed with another key", signature_for(bytes, "version:1.9.1", &other), 200, signature_alert},
        {"signed for another version", signature_for(bytes, "version:1.9.2"), 200, signature_alert},
        {"signed without a version", signature_for(bytes, std::nullopt), 200, signature_alert},
        {"signature of other bytes", signature_for(make_tar_gz({tar_file("x", "y")}), "version:1.9.1"), 200,
         signature_alert},
        {"signature decoding to bytes that are not text", base64_encode(std::string("\xff\xfe\xfd\xfc")), 200,
         signature_alert},
        {"signature that is not base64", "not base64!", 200, download_alert},
        {"archive not found", signature_for(bytes, "version:1.9.1"), 404, download_alert},
    };
    const auto before = folder_snapshot(app_dir);
    const auto before_beside = folder_snapshot(install_root.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_logs();
        {
            std::lock_guard lock(served_lock);
            archive_status = c.status;
        }
        publish("1.9.1", bytes, c.signature);
        background_road_fails(c.alert, any_reason);
        EXPECT_EQ(folder_snapshot(app_dir), before);
        // Nothing of the refused archive is kept, in the work folder, beside the application
        // folder, or open.
        EXPECT_TRUE(open_archive_files(shell().work_dir).empty());
        EXPECT_TRUE(open_archive_files(install_root.path()).empty());
        EXPECT_TRUE(fs::is_empty(shell().work_dir));
        EXPECT_EQ(folder_snapshot(install_root.path()), before_beside);

        // The required road gives the same failure as its reason, and keeps the row it had.
        required_road_fails([](const std::string& reason) { return reason != "没有可用的新版"; });
    }
}

TEST_F(UpdateTest, TheBackgroundUpdateStopsTheChildrenInstallsAndRestarts) {
    publish_release();
    auto child = spawn_child(children_of(app),
                             CommandSpec{.program = "/bin/sleep",
                                         .args = {"30"},
                                         .env = plain_env(std::nullopt, true),
                                         .extra_env = {},
                                         .cwd = install_root.path(),
                                         .kind = ChildKind::setup},
                             LineHandler());
    ASSERT_TRUE(child.has_value());

    rt::block_on(run_update_check(app));

    EXPECT_EQ(dialog_texts(), std::vector<std::string>{"桌面 App 有新版本 1.9.1：现在更新？"});
    EXPECT_TRUE(has_log(update_target, "update.install version=1.9.1"));
    EXPECT_FALSE(has_log(update_target, "update.install_failed"));
    EXPECT_EQ(splash_status(), "正在更新桌面 App");
    auto calls = desktop.calls();
    EXPECT_NE(
        std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("navigate main"); }),
        calls.end());
    // The child was stopped before the install and no new one may start.
    EXPECT_TRUE(child->status.borrow().exited);
    EXPECT_TRUE(shell().quitting.load());
    EXPECT_TRUE(children_of(app).quitting());
    // The new release is in place and the restart asked for.
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.1");
    EXPECT_EQ(app.restart_requested(), std::optional<fs::path>(app_dir / "lumexa"));
    EXPECT_EQ(desktop.exit_requested(), std::optional<int>(0));
}

TEST_F(UpdateTest, AFailedInstallReopensTheShellAndStartsAgain) {
    // Signed properly, but without the executable the restart would need.
    auto bytes = make_tar_gz({tar_file("readme.txt", "no program here")});
    publish("1.9.1", bytes, signature_for(bytes, "version:1.9.1"));
    const auto before = folder_snapshot(app_dir);

    rt::block_on(run_update_check(app));

    EXPECT_EQ(dialog_texts(),
              (std::vector<std::string>{"桌面 App 有新版本 1.9.1：现在更新？", "新版没装上，下次打开再更新"}));
    EXPECT_TRUE(has_log(update_target, "update.install version=1.9.1"));
    EXPECT_TRUE(has_log(update_target, "update.install_failed reason="));
    EXPECT_FALSE(shell().quitting.load());
    EXPECT_FALSE(children_of(app).quitting());
    EXPECT_FALSE(app.restart_requested().has_value());
    EXPECT_FALSE(desktop.exit_requested().has_value());
    EXPECT_EQ(folder_snapshot(app_dir), before);
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.0");
    // A new start-up took the splash over from the install's status.
    EXPECT_TRUE(eventually([&] { return splash_status() != "正在更新桌面 App"; }));
    // Children can be started again.
    auto child = spawn_child(children_of(app),
                             CommandSpec{.program = "/bin/true",
                                         .args = {},
                                         .env = plain_env(std::nullopt, true),
                                         .extra_env = {},
                                         .cwd = install_root.path(),
                                         .kind = ChildKind::version},
                             LineHandler());
    EXPECT_TRUE(child.has_value());
}

// The legacy form signs the archive itself rather than its hash; it is checked over the file
// just the same.
TEST_F(UpdateTest, ALegacySignatureIsCheckedOverTheArchiveFile) {
    auto bytes = make_tar_gz(release_entries("lumexa", "1.9.1"));
    auto other = make_tar_gz({tar_file("x", "y")});
    publish("1.9.1", bytes, signature_for(other, "version:1.9.1", nullptr, SignMode::legacy));
    auto refused = rt::block_on(required_desktop_update(app));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the signature does not match the file");
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.0");

    publish("1.9.1", bytes, signature_for(bytes, "version:1.9.1", nullptr, SignMode::legacy));
    auto required = rt::block_on(required_desktop_update(app));
    ASSERT_TRUE(required.has_value()) << required.error();
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.1");
    EXPECT_TRUE(fs::is_empty(shell().work_dir));
}

// A copy run from a folder of the user's (~/.local/bin, /usr/local/bin) shares it with other
// programs: without the marker the folder is not the application's own and is never swapped.
// So no update is offered or fetched, on either road and at every start, and why is said once.
TEST_F(UpdateTest, AFolderWithoutTheMarkerOffersNothing) {
    TempDir user_root;
    const fs::path bin = write_user_bin(user_root.path(), "1.9.0");
    app.set_running_executable(bin / "lumexa");
    publish_release();
    const auto before = folder_snapshot(user_root.path());

    rt::block_on(run_update_check(app));
    rt::block_on(run_update_check(app));
    auto required = rt::block_on(required_desktop_update(app));
    ASSERT_FALSE(required.has_value());
    EXPECT_EQ(required.error(), "没有可用的新版");

    EXPECT_EQ(count_logs(update_target, fmt::format("update.not_own_folder path={}", bin.string())), 1u);
    EXPECT_EQ(count_logs(update_target, "update.available"), 0u);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(desktop.shown_dialogs().empty());
    EXPECT_EQ(folder_snapshot(user_root.path()), before);
    EXPECT_FALSE(app.restart_requested().has_value());
    EXPECT_FALSE(shell().quitting.load());
    EXPECT_FALSE(children_of(app).quitting());
}

// While it lives the process acts as another user, as far as the files are concerned (the
// effective user only, which root can take back).
class ActingAs {
public:
    explicit ActingAs(uid_t uid) : ok_(::seteuid(uid) == 0) {}
    ~ActingAs() {
        if (ok_) (void)::seteuid(0);
    }
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};
constexpr uid_t nobody = 65534;

// Installed by root for every user and run by another user, the copy cannot be replaced: it
// would fetch the update only to fail at the install, at every start. So nothing is offered
// or fetched on either road, and the folder in the way is named once in the run.
struct UnreplaceableCopy {
    const char* name;
    fs::perms root_mode;  // of the application folder's parent, owned by root
    bool blocked_at_app_folder;
};

class UnreplaceableCopies : public UpdateTest, public ::testing::WithParamInterface<UnreplaceableCopy> {};

TEST_P(UnreplaceableCopies, OfferNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    const UnreplaceableCopy& c = GetParam();
    const fs::path blocking = c.blocked_at_app_folder ? app_dir : install_root.path();
    fs::permissions(install_root.path(), c.root_mode);
    fs::permissions(app_dir, fs::perms(0755));
    publish_release();
    {
        ActingAs other(nobody);
        ASSERT_TRUE(other.ok());
        rt::block_on(run_update_check(app));
        rt::block_on(run_update_check(app));
        auto required = rt::block_on(required_desktop_update(app));
        EXPECT_FALSE(required.has_value());
    }
    EXPECT_EQ(count_logs(update_target, fmt::format("update.not_writable path={}", blocking.string())), 1u);
    EXPECT_EQ(count_logs(update_target, "update.available"), 0u);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(desktop.shown_dialogs().empty());
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.0");

    // Once the folders are the user's own, nothing stands in the way.
    ASSERT_EQ(::chown(install_root.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(app_dir.c_str(), nobody, nobody), 0);
    ActingAs owner(nobody);
    ASSERT_TRUE(owner.ok());
    EXPECT_EQ(folder_blocking_replace(app_dir), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    ByTheFolderInTheWay, UnreplaceableCopies,
    ::testing::Values(UnreplaceableCopy{"ParentOnlyRootCanWriteTo", fs::perms(0755), false},
                      UnreplaceableCopy{"ApplicationFolderOnlyRootCanWriteTo", fs::perms(0777), true}),
    [](const ::testing::TestParamInfo<UnreplaceableCopy>& info) { return std::string(info.param.name); });

// A signed archive that does not carry the marker would leave a folder the next update
// could not recognise: it is refused, and the running release stays.
TEST_F(UpdateTest, AnArchiveWithoutTheMarkerIsRefused) {
    auto bytes = make_tar_gz(release_entries("lumexa", "1.9.1", false));
    publish("1.9.1", bytes, signature_for(bytes, "version:1.9.1"));
    const auto before = folder_snapshot(install_root.path());

    rt::block_on(run_update_check(app));

    EXPECT_EQ(dialog_texts(),
              (std::vector<std::string>{"桌面 App 有新版本 1.9.1：现在更新？", "新版没装上，下次打开再更新"}));
    EXPECT_TRUE(has_log(update_target, "update.install_failed reason="));
    EXPECT_EQ(folder_snapshot(install_root.path()), before);
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.0");
    EXPECT_FALSE(app.restart_requested().has_value());
}

// The required road shows the download as one row, updated in place.
class RequiredUpdateRows : public UpdateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RequiredUpdateRows, ShowTheDownloadAndItsEnd) {
    const bool chunked = GetParam();
    {
        std::lock_guard lock(served_lock);
        archive_chunked = chunked;
    }
    // Big enough to come in several pieces and to reach whole mebibytes.
    auto entries = release_entries("lumexa", "1.9.1");
    std::string noise;
    std::uint64_t x = 12345;
    for (int i = 0; i < 3 * 1024 * 1024; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        noise.push_back(static_cast<char>(x >> 56));
    }
    entries.push_back(tar_file("share/blob.bin", noise));
    auto bytes = make_tar_gz(entries);
    publish("1.9.1", bytes, signature_for(bytes, "version:1.9.1"));
    auto channel = std::make_shared<RecordingChannel>();
    auto watcher = std::make_shared<ArchiveWatchingChannel>(install_root.path(), channel);
    splash_attach(shell().splash, watcher);

    auto required = rt::block_on(required_desktop_update(app));
    ASSERT_TRUE(required.has_value()) << required.error();
    // The archive went to a file of its own beside the application folder as it came, on the
    // disk it is unpacked onto rather than into memory, and nothing of it is left.
    const auto [watched, watched_with_file] = watcher->rows();
    EXPECT_GE(watched, 2);
    EXPECT_EQ(watched_with_file, watched);
    EXPECT_TRUE(open_archive_files(install_root.path()).empty());
    EXPECT_TRUE(fs::is_empty(shell().work_dir));
    EXPECT_EQ(std::distance(fs::directory_iterator(install_root.path()), fs::directory_iterator()), 1);

    auto rows = shell().splash.copy().rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (SplashRow{.mark = "✓", .label = "LUMEXA", .note = "1.9.1，下载完成"}));
    std::vector<std::string> downloading;
    for (const auto& m : channel->sent())
        if (m.find("\"↓\"") != std::string::npos) downloading.push_back(m);
    ASSERT_GE(downloading.size(), 2u);
    const std::string total = fmt::format(" / 共 {} MB", bytes.size() >> 20);
    for (const auto& m : downloading) EXPECT_EQ(m.find(total) != std::string::npos, !chunked) << m;
    EXPECT_NE(downloading.back().find(fmt::format("已下 {} MB", bytes.size() >> 20)), std::string::npos)
        << downloading.back();
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.1");
    EXPECT_EQ(app.restart_requested(), std::optional<fs::path>(app_dir / "lumexa"));
    EXPECT_TRUE(shell().quitting.load());
    EXPECT_TRUE(children_of(app).quitting());
}

INSTANTIATE_TEST_SUITE_P(Total, RequiredUpdateRows, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithoutAnnouncedTotal" : "WithAnnouncedTotal"; });

// A runtime folder on a small tmpfs holds the work folder, as on a desktop without TMPDIR: an
// archive larger than that memory folder still comes in and is installed, since it is kept on
// the disk beside the application folder, and nothing of it lands in memory.
TEST_F(UpdateTest, AnArchiveLargerThanAMemoryWorkFolderIsKeptOnDisk) {
    TempDir mounts;
    const fs::path runtime = mounts.path() / "runtime";
    fs::create_directories(runtime);
    if (::mount("tmpfs", runtime.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{runtime};
    auto work = paths::make_work_folder({runtime / "com.quillmoor.lumexa"});
    ASSERT_TRUE(work.has_value()) << work.error();
    shell().work_dir = *work;
    auto entries = release_entries("lumexa", "1.9.1");
    const std::string noise = incompressible(3 * 1024 * 1024, 3);
    entries.push_back(tar_file("share/blob.bin", noise));
    auto bytes = make_tar_gz(entries);
    publish("1.9.1", bytes, signature_for(bytes, "version:1.9.1"));

    auto required = rt::block_on(required_desktop_update(app));
    ASSERT_TRUE(required.has_value()) << required.error();
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.1");
    EXPECT_TRUE(fs::is_empty(*work));
}

// What an interrupted update left beside the application folder is gone after the next start,
// before anything could stage another copy; so is an old release put back when the folder itself
// went missing between two renames.
TEST_F(UpdateTest, TheStartTidiesWhatAnInterruptedUpdateLeft) {
    write_release(install_root.path() / ".LUMEXA.new-Ab12Cd", "lumexa", "1.9.1");
    write_release(install_root.path() / ".LUMEXA.old-Ef34Gh", "lumexa", "1.8.0");
    fs::permissions(install_root.path() / ".LUMEXA.old-Ef34Gh" / "share", fs::perms(0555));
    start_startup(app);
    ASSERT_TRUE(eventually([&] { return !shell().starting.load(); }, 60s));
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(install_root.path())) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"LUMEXA"});
    EXPECT_TRUE(has_log(update_target,
                        "update.leftover_removed path=" + (install_root.path() / ".LUMEXA.new-Ab12Cd").string()));
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.0");

    fs::rename(app_dir, install_root.path() / ".LUMEXA.old-Ij56Kl");
    start_startup(app);
    ASSERT_TRUE(eventually([&] { return !shell().starting.load(); }, 60s));
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.0");
    EXPECT_TRUE(
        has_log(update_target, "update.restored from=" + (install_root.path() / ".LUMEXA.old-Ij56Kl").string()));
}

// A distribution server that misbehaves: the description and the archive come from the real
// HTTPS fixture, and the shell's distribution client gives up on a stall after a second.
class UpdateFaults : public UpdateTest {
protected:
    void SetUp() override {
        UpdateTest::SetUp();
        endpoint = dist.url("desktop/latest.json");
        context.config.updater.endpoint = endpoint;
        auto client = HttpClient::create(
            HttpOptions{.user_agent = "LUMEXA/1.9.0", .connect_timeout = 10s, .use_proxy = true, .stall_limit = 1s});
        ASSERT_TRUE(client.has_value()) << client.error();
        shell().http = *client;
        bytes = make_tar_gz(release_entries("lumexa", "1.9.1"));
        dist.put("desktop/lumexa.tar.gz", std::string(bytes.begin(), bytes.end()));
        dist.put("desktop/latest.json",
                 fmt::format(
                     R"({{"version": "1.9.1", "platforms": {{"linux-x86_64": {{"url": "{}", "signature": "{}"}}}}}})",
                     dist.url("desktop/lumexa.tar.gz"), signature_for(bytes, "version:1.9.1")));
    }

    // The background road, the first the test takes: the question, then the alert of a failed
    // download for exactly this error.
    void expect_failed_download(const std::string& error) {
        ASSERT_TRUE(desktop.shown_dialogs().empty());
        background_road_fails("新版没下载完，下次打开再更新", [&](const std::string& r) { return r == error; });
    }

    DistServer dist;
    std::vector<std::uint8_t> bytes;
};

TEST_F(UpdateFaults, AnArchiveThatNeverComesFailsTheDownload) {
    dist.hang("desktop/lumexa.tar.gz");
    expect_failed_download("1 秒没收到任何数据");
}

// The signed archive itself, only wrapped in a transfer coding the shell never asked for:
// undone, it would verify and install; it is refused with its head, and nothing of it is kept.
TEST_F(UpdateFaults, AnArchiveInATransferCodingNobodyAskedForIsRefused) {
    const auto coded = gzip_bytes(bytes);
    dist.transfer_coded("desktop/lumexa.tar.gz", "gzip", std::string(coded.begin(), coded.end()));
    expect_failed_download("回答用了没要过的传输编码 \"gzip\"，不收");
    EXPECT_TRUE(open_archive_files(install_root.path()).empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(install_root.path()), fs::directory_iterator()), 1);
}

TEST_F(UpdateFaults, AnArchiveThatStopsMidWayFailsTheDownload) {
    dist.stall_after("desktop/lumexa.tar.gz", bytes.size() / 2);
    expect_failed_download("1 秒没收到任何数据");
}

// Every download the shell makes meets the two faults of a hostile server on the real HTTPS
// fixture: a body without end is cut at that download's cap, and a redirect to plain http
// is never followed (the plain server sees no request). Each road says so in its own words.
class DownloadFaults : public UpdateFaults, public ::testing::WithParamInterface<std::tuple<std::size_t, std::size_t>> {
protected:
    struct Road {
        const char* name;
        std::string file;  // as the distribution server names it
        const char* cap;
        void (DownloadFaults::*fails)(const std::string& file,
                                      const std::string& fault);  // runs it, checks the failure
    };
    struct Fault {
        const char* name;
        void (DownloadFaults::*arrange)(const std::string& file);
        std::string (DownloadFaults::*text)(const Road& road);
    };

public:
    static const std::vector<Road>& roads() {
        static const std::vector<Road> table = {
            {"PlatformManifest", "platform.json", "1 MiB", &DownloadFaults::manifest_fails},
            {"PlatformManifestSignature", "platform.json.sig", "1 MiB", &DownloadFaults::manifest_fails},
            {"InstallScript", "1.10.0/install.sh", "8 MiB", &DownloadFaults::install_script_fails},
            {"UpdateDescription", "desktop/latest.json", "1 MiB", &DownloadFaults::description_fails},
            {"UpdateArchive", "desktop/lumexa.tar.gz", "2 MiB", &DownloadFaults::archive_fails},
        };
        return table;
    }
    static const std::vector<Fault>& faults() {
        static const std::vector<Fault> table = {
            {"BodyWithoutEnd", &DownloadFaults::send_without_end, &DownloadFaults::cap_text},
            {"RedirectToPlainHttp", &DownloadFaults::redirect_to_plain, &DownloadFaults::plain_redirect_text},
        };
        return table;
    }
    static std::string case_name(const ::testing::TestParamInfo<ParamType>& info) {
        return std::string(roads().at(std::get<0>(info.param)).name) + "_" + faults().at(std::get<1>(info.param)).name;
    }

protected:
    void SetUp() override {
        UpdateFaults::SetUp();
        // The faults here are a cap and a redirect: no stall limit or rate floor may end a
        // download first, however slowly a loaded machine moves it.
        auto client = HttpClient::create(HttpOptions{.user_agent = "LUMEXA/1.9.0",
                                                     .connect_timeout = 10s,
                                                     .use_proxy = true,
                                                     .stall_limit = std::nullopt,
                                                     .rate_floor = std::nullopt});
        ASSERT_TRUE(client.has_value()) << client.error();
        shell().http = *client;
        context.config.updater.max_archive_bytes = 2 * 1024 * 1024;
        dist.put_manifest("",
                          manifest_json("1.10.0", "1.9.0", fake_sha256("install.sh"), fake_sha256("install.ps1"),
                                        fake_sha256("wheel")),
                          platform_key);
        dist.put("1.10.0/install.sh", script);
    }

    void send_without_end(const std::string& file) { dist.endless(file); }
    void redirect_to_plain(const std::string& file) { dist.redirect(file, plain.url("/plain")); }
    std::string cap_text(const Road& road) { return fmt::format("回答超过 {} 的上限，没收完", road.cap); }
    std::string plain_redirect_text(const Road&) {
        return fmt::format("不跟转到 {} 的跳转：https 地址只跟 https", plain.url("/plain"));
    }

    // The deadlines of the manifest and the script only guard against a hang here.
    void manifest_fails(const std::string& file, const std::string& fault) {
        auto got = rt::block_on(fetch_manifest(*shell().http, parse_url(dist.base()).value(),
                                               read_shipped_key(platform_key.public_base64()), 2min));
        EXPECT_EQ(got, std::unexpected(fmt::format("取不到 {}：{}", dist.url(file), fault)));
    }
    void install_script_fails(const std::string& file, const std::string& fault) {
        const PlatformRelease release{*parse_version("1.10.0"), sha256_hex(script).value(), fake_sha256("wheel")};
        const InstallOutcome outcome = rt::block_on(run_install_script(
            *shell().http, parse_url(dist.base()).value(), release, install_work.path(), children_of(app),
            child_env({}, std::string("/usr/bin:/bin"), true), std::nullopt, {}, 30s, 2min));
        ASSERT_EQ(outcome.kind, InstallOutcome::Kind::Failed);
        EXPECT_EQ(outcome.reason, fmt::format("取不到 {}：{}", dist.url(file), fault));
        EXPECT_TRUE(has_log("lumexa::install", "install.fetch_failed reason=" + outcome.reason));
        EXPECT_TRUE(fs::is_empty(install_work.path()));
    }
    void description_fails(const std::string&, const std::string& fault) {
        rt::block_on(run_update_check(app));
        EXPECT_TRUE(has_log(update_target, "update.check_failed reason=" + fault));
        EXPECT_TRUE(desktop.shown_dialogs().empty());
    }
    void archive_fails(const std::string&, const std::string& fault) { expect_failed_download(fault); }

    std::atomic<int> plain_requests = 0;
    TestHttpServer plain{[this](httplib::Server& s) {
        s.Get("/plain", [this](const httplib::Request&, httplib::Response& r) {
            ++plain_requests;
            r.set_content("plain", "application/octet-stream");
        });
    }};
    DistKey platform_key = make_dist_key();
    std::string script = "exit 0\n";
    TempDir install_work;
};

TEST_P(DownloadFaults, AreRefused) {
    const Road& road = roads().at(std::get<0>(GetParam()));
    const Fault& fault = faults().at(std::get<1>(GetParam()));
    (this->*fault.arrange)(road.file);
    (this->*road.fails)(road.file, (this->*fault.text)(road));
    // What the server managed to send is bounded by the cap and what was in flight.
    EXPECT_LT(dist.endless_bytes_sent(), 64u * 1024 * 1024);
    EXPECT_EQ(plain_requests.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryDownload, DownloadFaults,
                         ::testing::Combine(::testing::Range<std::size_t>(0, DownloadFaults::roads().size()),
                                            ::testing::Range<std::size_t>(0, DownloadFaults::faults().size())),
                         DownloadFaults::case_name);

// The required road takes the same failure as its reason, and nothing is installed.
TEST_F(UpdateFaults, TheRequiredRoadGivesUpOnAStalledArchive) {
    dist.hang("desktop/lumexa.tar.gz");
    auto required = rt::block_on(required_desktop_update(app));
    ASSERT_FALSE(required.has_value());
    EXPECT_EQ(required.error(), "1 秒没收到任何数据");
    EXPECT_FALSE(shell().quitting.load());
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.0");
}

// A trickle on both roads, with the production deadlines: the background road alerts and
// the required road returns its reason, after one window of the floor or at the ceiling.
TEST_F(UpdateFaults, ATrickleEndsBothRoadsWithWhatCame) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> announced;
        RateFloor floor;
        std::chrono::seconds bound;
        std::function<bool(const std::string&)> reason;
    };
    const std::vector<Case> cases = {
        {"below the floor, length announced", 1024 * 1024, RateFloor{.bytes = 1024, .window = 2s}, 30min,
         [](const std::string& r) { return r.starts_with("2 秒里只收到 ") && r.ends_with(" 字节"); }},
        {"below the floor, no length", std::nullopt, RateFloor{.bytes = 1024, .window = 2s}, 30min,
         [](const std::string& r) { return r.starts_with("2 秒里只收到 ") && r.ends_with(" 字节"); }},
        {"above the floor, no length", std::nullopt, RateFloor{.bytes = 4, .window = 1s}, 2s,
         [](const std::string& r) { return r == "新版 2 秒内没下载完"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_logs();
        auto client = HttpClient::create(HttpOptions{.user_agent = "LUMEXA/1.9.0",
                                                     .connect_timeout = 10s,
                                                     .use_proxy = true,
                                                     .stall_limit = 1s,
                                                     .rate_floor = c.floor});
        ASSERT_TRUE(client.has_value()) << client.error();
        shell().http = *client;
        context.config.updater.required_bound = c.bound;
        context.config.updater.background_bound = c.bound;
        dist.trickle("desktop/lumexa.tar.gz", 20ms, c.announced);
        both_roads_fail(c.reason);
    }
}

// Slow and silent links through the distribution client the set-up hook built, with the
// shell's own rate floor and stall rule, judged over two seconds instead of a minute: each
// road ends with a reason that says what was seen, and an honest slow link is taken.
class SlowLinks : public UpdateTest {
protected:
    void SetUp() override {
        UpdateTest::SetUp();
        endpoint = dist.url("desktop/latest.json");
        context.config.updater.endpoint = endpoint;
        context.config.updater.rate_window = 2s;
        context.config.updater.required_bound = 40s;
        context.config.updater.background_bound = 40s;
        auto entries = release_entries("lumexa", "1.9.1");
        const std::string noise = incompressible(48 * 1024, 7);
        entries.push_back(tar_file("share/blob.bin", noise));
        bytes = make_tar_gz(entries);
        dist.put("desktop/lumexa.tar.gz", std::string(bytes.begin(), bytes.end()));
        dist.put("desktop/latest.json",
                 fmt::format(
                     R"({{"version": "1.9.1", "platforms": {{"linux-x86_64": {{"url": "{}", "signature": "{}"}}}}}})",
                     dist.url("desktop/lumexa.tar.gz"), signature_for(bytes, "version:1.9.1")));
    }

    DistServer dist;
    std::vector<std::uint8_t> bytes;
};

TEST_F(SlowLinks, EndWithWhatWasSeenOnBothRoads) {
    using Pacing = DistServer::Pacing;
    auto floor_reason = [](const std::string& r) { return r.starts_with("2 秒里只收到 ") && r.ends_with(" 字节"); };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<bool(const std::string&)> reason;
    };
    const std::vector<Case> cases = {
        {"nothing after the head", [&] { dist.stall_after("desktop/lumexa.tar.gz", 0); },
         [](const std::string& r) { return r == "2 秒里只收到 0 字节"; }},
        {"a byte now and then, no length", [&] { dist.trickle("desktop/lumexa.tar.gz", 20ms); }, floor_reason},
        {"512 MiB announced, just above the floor",
         [&] { dist.pace("desktop/lumexa.tar.gz", Pacing{.piece = 1024, .every = 250ms, .length = 512ull << 20}); },
         [](const std::string& r) { return r.starts_with("最近 2 秒只收到 ") && r.ends_with("过了 40 秒的期限"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_logs();
        c.arrange();
        both_roads_fail(c.reason);
    }
}

// Slower than the old deadline's rate but within the bound: the required road takes it.
TEST_F(SlowLinks, AnHonestSlowLinkIsTaken) {
    dist.pace("desktop/lumexa.tar.gz", DistServer::Pacing{.piece = 4096, .every = 250ms});
    auto required = rt::block_on(rt::within(60s, required_desktop_update(app)));
    ASSERT_TRUE(required.has_value()) << "the required download did not end";
    ASSERT_TRUE(required->has_value()) << required->error();
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.1");
    EXPECT_EQ(shell().splash.copy().rows.at(0).note, "1.9.1，下载完成");
}

// The background update while the assistant answers: after "现在更新" and the download, the
// quit question comes before anything is stopped, and choosing to wait holds the install
// until the turn is over.
class UpdateWhileATurnRuns : public RoadTest {
protected:
    void write_turns(int n) { std::ofstream(turns_file) << n; }

    fs::path turns_file = root.path() / "turns";
    EnvOverride turns{"ORVANE_FAKE_TURNS_FILE", turns_file.string()};
    TempDir install_root;
    fs::path app_dir = install_root.path() / "LUMEXA";
};

TEST_F(UpdateWhileATurnRuns, TheQuitQuestionComesBeforeTheInstall) {
    write_turns(0);
    publish("1.10.0");
    auto run = launch();
    ASSERT_TRUE(run->finished());
    ASSERT_TRUE(run->service_url());
    // The start-up's own check ended (the test's executable has no application folder to
    // update); only then is a description published.
    ASSERT_TRUE(eventually([&] { return has_log(update_target, "update.not_own_folder"); }));
    write_release(app_dir, "lumexa", "1.9.0");
    run->app.set_running_executable(app_dir / "lumexa");
    const auto bytes = make_tar_gz(release_entries("lumexa", "1.9.1"));
    server.put("desktop/lumexa.tar.gz", std::string(bytes.begin(), bytes.end()));
    server.put(
        "desktop/latest.json",
        fmt::format(R"({{"version": "1.9.1", "platforms": {{"linux-x86_64": {{"url": "{}", "signature": "{}"}}}}}})",
                    server.url("desktop/lumexa.tar.gz"),
                    base64_encode(key.sign(std::string(bytes.begin(), bytes.end()), "version:1.9.1"))));
    const auto service = current_service(run->app);
    ASSERT_TRUE(service);
    write_turns(1);
    bool service_ran_when_asked = false;
    run->desktop.auto_answer = [&](const MessageDialog& d) -> std::optional<std::string> {
        if (d.message != "助理这一轮还没回完，退出会打断它") return "现在更新";
        service_ran_when_asked = !service->status.borrow().exited;
        write_turns(0);
        return "等它回完";
    };
    clear_logs();

    rt::block_on(run_update_check(run->app));

    std::vector<std::string> asked;
    for (const auto& d : run->desktop.shown_dialogs()) asked.push_back(d.message);
    EXPECT_EQ(asked,
              (std::vector<std::string>{"桌面 App 有新版本 1.9.1：现在更新？", "助理这一轮还没回完，退出会打断它"}));
    EXPECT_TRUE(service_ran_when_asked);
    EXPECT_TRUE(has_log("lumexa::quit", "quit.turns_running turns=1"));
    EXPECT_TRUE(has_log(update_target, "update.install version=1.9.1"));
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.1");
    EXPECT_EQ(run->app.restart_requested(), std::optional<fs::path>(app_dir / "lumexa"));
}

// The updater on its own against a server that trickles: whatever it announces, the download
// ends, and the reason says what happened.
class UpdaterDownload : public ::testing::Test {
protected:
    void SetUp() override { dist.put("desktop/lumexa.tar.gz", std::string(4096, 'x')); }

    // A client whose rate floor is `floor` instead of a kibibyte a second over a minute.
    static std::shared_ptr<HttpClient> client(std::optional<RateFloor> floor) {
        auto made = HttpClient::create(HttpOptions{.user_agent = "LUMEXA/1.9.0",
                                                   .connect_timeout = 10s,
                                                   .use_proxy = true,
                                                   .stall_limit = default_stall_limit,
                                                   .rate_floor = floor});
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }

    // The production deadlines but for what a test changes.
    UpdaterConfig config(std::shared_ptr<HttpClient> with) {
        return UpdaterConfig{
            .endpoint = dist.url("desktop/latest.json"),
            .pubkey = read_shipped_key(key.public_base64()),
            .require_signed_version = true,
            .target = "linux-x86_64",
            .running = parse_semver("1.9.0"),
            .client = std::move(with),
            .executable = "/nonexistent/lumexa",
            .app_id = std::string(test_app_id),
            .work_dir = work.path(),
        };
    }

    // A download that never ends fails the test rather than hanging it.
    std::expected<DownloadedArchive, UpdateError> download(const UpdaterConfig& with,
                                                           std::chrono::milliseconds within = required_download_bound,
                                                           std::string signature = "unused") {
        auto updater = Updater::build(with);
        EXPECT_TRUE(updater.has_value()) << updater.error().text;
        if (!updater) return std::unexpected(updater.error());
        auto got =
            rt::block_on(rt::within(60s, updater->download(DesktopUpdate{.version = "1.9.1",
                                                                         .url = dist.url("desktop/lumexa.tar.gz"),
                                                                         .signature = std::move(signature)},
                                                           within)));
        EXPECT_TRUE(got.has_value()) << "the download did not end";
        if (!got) return std::unexpected(UpdateError{UpdateErrorKind::network, "did not end"});
        return std::move(*got);
    }

    EnvOverride trust{"SSL_CERT_FILE", TestCa::shared().ca_file().string()};
    EnvOverride p1{"https_proxy", std::nullopt}, p2{"HTTPS_PROXY", std::nullopt}, p3{"all_proxy", std::nullopt},
        p4{"ALL_PROXY", std::nullopt};
    TempDir keys_dir;
    TempDir work;
    MinisignKey key = make_minisign_key(keys_dir.path(), "release");
    DistServer dist;
};

// A byte every 20 ms comes in time for the no-progress rule, and with the production
// deadline (two minutes and the size at 32 KiB/s) it would go on for minutes or hours; the
// rate floor ends it after one window, naming what came in it.
TEST_F(UpdaterDownload, ATrickleIsAStallWithOrWithoutALength) {
    for (std::optional<std::uint64_t> announced :
         {std::optional<std::uint64_t>(1024 * 1024), std::optional<std::uint64_t>()}) {
        SCOPED_TRACE(announced ? "length announced" : "no length");
        dist.trickle("desktop/lumexa.tar.gz", 20ms, announced);
        auto got = download(config(client(RateFloor{.bytes = 1024, .window = 2s})));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, UpdateErrorKind::network);
        EXPECT_TRUE(got.error().text.starts_with("2 秒里只收到 ") && got.error().text.ends_with(" 字节"))
            << got.error().text;
        EXPECT_FALSE(refused_for_signature(got.error().kind));
    }
}

// What a link is worth is judged on what it brought over the last window (two seconds here,
// for the minute of the shell): one that cannot bring the announced rest within the bound is
// given up at once, one without a length at the bound, and one that keeps up is never cut short,
// a pause shorter than the window included.
TEST_F(UpdaterDownload, TheRateOfTheLastWindowDecides) {
    const std::string noise = incompressible(48 * 1024, 99);
    dist.put("desktop/lumexa.tar.gz", noise);
    const std::string signature = base64_encode(
        minisign_sign_bytes(key, keys_dir.path(), "lumexa.tar.gz", noise, "version:1.9.1", SignMode::prehashed));
    using Pacing = DistServer::Pacing;
    struct Case {
        const char* name;
        Pacing pacing;
        std::chrono::milliseconds window;
        std::chrono::milliseconds bound;
        // The reason; empty: the archive came whole.
        std::function<bool(const std::string&)> reason;
    };
    // The floor over two seconds is 2 KiB; these links bring 4 KiB a second, or 16.
    const std::vector<Case> cases = {
        {"512 MiB announced, just above the floor", Pacing{.piece = 1024, .every = 250ms, .length = 512ull << 20}, 2s,
         60s,
         [](const std::string& r) {
             return r.starts_with("最近 2 秒只收到 ") && r.find("照这样剩下的 ") != std::string::npos &&
                    r.ends_with("过了 60 秒的期限");
         }},
        {"no length, just above the floor", Pacing{.piece = 1024, .every = 250ms, .announce = false}, 2s, 3s,
         [](const std::string& r) { return r == "新版 3 秒内没下载完"; }},
        {"honest and slow, length announced", Pacing{.piece = 4096, .every = 250ms}, 2s, 30s, nullptr},
        {"honest and slow, no length", Pacing{.piece = 4096, .every = 250ms, .announce = false}, 2s, 30s, nullptr},
        {"a pause shorter than the window, then fast", Pacing{.piece = 64 * 1024, .quiet = 1s}, 4s, 30s, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dist.pace("desktop/lumexa.tar.gz", c.pacing);
        UpdaterConfig with = config(client(default_rate_floor));
        with.rate_window = c.window;
        auto got = download(with, c.bound, signature);
        if (!c.reason) {
            ASSERT_TRUE(got.has_value()) << got.error().text;
            EXPECT_EQ(got->size, noise.size());
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, UpdateErrorKind::network);
        EXPECT_TRUE(c.reason(got.error().text)) << got.error().text;
    }
}

}  // namespace
}  // namespace lumexa
