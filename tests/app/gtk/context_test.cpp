#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "app/gtk/app_context.hpp"
#include "app/gtk/page_calls.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "support/temp_dir.hpp"

namespace zelmorant::app {
namespace {

const std::filesystem::path kDist = ZELMORANT_PAGE_DIST;
// The page's three files, as page/assets.json names them.
const std::string kPage = ZELMORANT_PAGE_ASSET_PAGE;
const std::string kScript = ZELMORANT_PAGE_ASSET_SCRIPT;
const std::string kStyle = ZELMORANT_PAGE_ASSET_STYLE;
const std::string kPagePath = "/" + kPage;

std::string sha256_base64(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return encoding::base64_encode({digest, length});
}

const ShellContext& context() {
    static const ShellContext c = run_inner(embedded_assets());
    return c;
}

TEST(ApplicationContext, IdentityWindowAndPackage) {
    const auto& c = context();
    EXPECT_EQ(c.product_name, "Zelmorant Station");
    EXPECT_EQ(c.version, "0.1.0");
    EXPECT_EQ(c.identifier, "com.zelmorant.station");

    ASSERT_EQ(c.windows.size(), 1u);
    const WindowConfig& w = c.windows[0];
    EXPECT_EQ(c.window("main"), &w);
    EXPECT_EQ(c.window("other"), nullptr);
    EXPECT_EQ(w.url, kPage);
    EXPECT_EQ(w.title, "Zelmorant Station");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(960, 720));
    EXPECT_EQ(w.min_width, 700);
    EXPECT_EQ(w.min_height, 560);
    EXPECT_TRUE(w.center && w.visible && w.focus && w.resizable && w.maximizable && w.minimizable && w.closable &&
                w.decorations && w.drag_drop && w.javascript && w.create);
    EXPECT_FALSE(w.skip_taskbar || w.zoom_hotkeys);

    EXPECT_EQ(c.package.name, "Zelmorant Station");
    EXPECT_EQ(c.package.authors, "Zelmorant");
    EXPECT_EQ(c.package.description, "Puente de impresión Zelmorant para Windows y macOS");
    EXPECT_EQ(c.package.package_name, "zelmorant-station");
    EXPECT_EQ(std::vector<int>({c.package.version_major, c.package.version_minor, c.package.version_patch}),
              std::vector<int>({0, 1, 0}));
    EXPECT_EQ(json::parse(c.plugin_config)->dump(), R"({"deep-link":{"desktop":{"schemes":["zelmorant-station"]}}})");

    ASSERT_TRUE(c.default_window_icon);
    EXPECT_EQ(c.default_window_icon->width, 512u);
    EXPECT_EQ(c.default_window_icon->height, 512u);
    EXPECT_EQ(c.default_window_icon->rgba.size(), 1048576u);
}

TEST(ApplicationContext, SecurityPolicyWithTheScriptHash) {
    const auto& c = context();
    EXPECT_EQ(c.security_policy,
              "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; img-src 'self' asset: "
              "http://asset.localhost; style-src 'self' 'unsafe-inline'; script-src 'self'");
    EXPECT_FALSE(c.dangerous_disable_policy_modification);
    EXPECT_FALSE(c.freeze_prototype);
    EXPECT_FALSE(c.asset_protocol);

    const std::string script = testing::read_file(kDist / kScript);
    const std::string hash = "'sha256-" + sha256_base64(script) + "'";
    ASSERT_EQ(c.global_script_hashes, std::vector<std::string>{hash});
    EXPECT_EQ(hash.size(), 53u);
    ASSERT_EQ(c.page_script_hashes.size(), 1u);
    EXPECT_TRUE(c.page_script_hashes.at(kPagePath).empty());

    EXPECT_EQ(served_policy(c, kPagePath), c.security_policy + " " + hash);

    // Hash sources join script-src wherever it stands; a page's own follow.
    ShellContext other = c;
    other.security_policy = "script-src 'self'; default-src 'self'";
    other.page_script_hashes[kPagePath] = {"'sha256-page'"};
    EXPECT_EQ(served_policy(other, kPagePath), "script-src 'self' " + hash + " 'sha256-page'; default-src 'self'");
    other.dangerous_disable_policy_modification = true;
    EXPECT_EQ(served_policy(other, kPagePath), other.security_policy);
}

TEST(ApplicationContext, ServesTheThreeAssetsDecompressed) {
    const auto& c = context();
    ASSERT_EQ(c.assets.size(), 3u);
    const struct {
        std::string path;
        std::string file;
        const char* mime;
    } cases[] = {
        {kPagePath, kPage, "text/html"},
        {"/", kPage, "text/html"},
        {"/" + kScript, kScript, "text/javascript"},
        {"/" + kStyle, kStyle, "text/css"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        ServedAsset served = serve_asset(c, k.path);
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.mime_type, k.mime);
        EXPECT_EQ(served.body, testing::read_file(kDist / k.file));
        // Stored compressed: smaller than what is served.
        const std::string key = k.path == "/" ? kPagePath : k.path;
        EXPECT_LT(c.assets.at(key).brotli.size(), served.body.size());
        if (served.mime_type == "text/html")
            EXPECT_EQ(served.security_policy, served_policy(c, kPagePath));
        else
            EXPECT_FALSE(served.security_policy);
    }
    std::string upper = kPagePath;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& missing :
         {std::string("/favicon.ico"), std::string("/assets/other.js"), kPagePath + "/", upper}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(serve_asset(c, missing).status, 404);
    }
}

TEST(ApplicationContext, BrotliRejectsCorruptData) {
    const std::uint8_t garbage[] = {0xff, 0x00, 0x12, 0x34, 0x56};
    EXPECT_FALSE(brotli_decompress(garbage));
    // A valid stream followed by trailing bytes is refused too.
    const auto& asset = context().assets.at(kPagePath);
    std::vector<std::uint8_t> trailing(asset.brotli.begin(), asset.brotli.end());
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decompress(trailing));
    EXPECT_TRUE(brotli_decompress(asset.brotli));
}

// Records the answer of one page call.
struct RecordingResolver final : PageResolver {
    std::optional<std::string> resolved;
    std::optional<std::string> rejected;
    void resolve(std::string json_text) override { resolved = std::move(json_text); }
    void reject(std::string text) override { rejected = std::move(text); }
};

TEST(PageCalls, ShellCommandsNeedTheTableAndTheStationsGoToItsRouter) {
    const auto& c = context();
    std::vector<std::string> routed;
    AppRouter route = [&](std::string_view name, std::shared_ptr<PageResolver> resolver) {
        if (name != "station_summary") return false;
        routed.emplace_back(name);
        resolver->resolve("{}");
        return true;
    };
    const PageCallOrigin main{"main", "Zelmorant Station", true, true};
    const PageCallOrigin other_window{"settings", "Other", true, true};
    const PageCallOrigin remote{"main", "Zelmorant Station", false, true};
    const PageCallOrigin remote_window{"settings", "Other", false, true};
    // A frame inside the station's own page.
    const PageCallOrigin inner_frame{"main", "Zelmorant Station", true, false};

    const struct {
        const char* name;
        PageCallOrigin origin;
        std::optional<std::string> resolved;
        std::optional<std::string> rejected;
    } cases[] = {
        {"plugin:app|name", main, "\"Zelmorant Station\"", std::nullopt},
        {"plugin:app|version", main, "\"0.1.0\"", std::nullopt},
        {"plugin:app|identifier", main, "\"com.zelmorant.station\"", std::nullopt},
        {"plugin:window|title", main, "\"Zelmorant Station\"", std::nullopt},
        {"plugin:window|title", other_window, std::nullopt, "Command plugin:window|title not allowed by ACL"},
        {"plugin:app|name", remote, std::nullopt, "Command plugin:app|name not allowed by ACL"},
        {"plugin:opener|open_url", main, std::nullopt, "Command plugin:opener|open_url not allowed by ACL"},
        {"plugin:autostart|enable", main, std::nullopt, "Command plugin:autostart|enable not allowed by ACL"},
        {"plugin:deep-link|get_current", main, std::nullopt, "Command plugin:deep-link|get_current not allowed by ACL"},
        // The station's commands answer only its own page in its own window.
        {"station_summary", main, "{}", std::nullopt},
        {"station_summary", remote, std::nullopt, "Command station_summary not allowed by ACL"},
        {"station_summary", other_window, std::nullopt, "Command station_summary not allowed by ACL"},
        {"reset_identity", remote, std::nullopt, "Command reset_identity not allowed by ACL"},
        {"begin_link", other_window, std::nullopt, "Command begin_link not allowed by ACL"},
        {"station_summary", remote_window, std::nullopt, "Command station_summary not allowed by ACL"},
        {"station_summary", inner_frame, std::nullopt, "Command station_summary not allowed by ACL"},
        {"plugin:app|name", inner_frame, std::nullopt, "Command plugin:app|name not allowed by ACL"},
        {"Station_summary", main, std::nullopt, "Command Station_summary not found"},
        {"station_summary ", main, std::nullopt, "Command station_summary  not found"},
        {"", main, std::nullopt, "Command  not found"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto resolver = std::make_shared<RecordingResolver>();
        dispatch_page_call(c, k.name, k.origin, route, resolver);
        EXPECT_EQ(resolver->resolved, k.resolved);
        EXPECT_EQ(resolver->rejected, k.rejected);
    }
    EXPECT_EQ(routed, std::vector<std::string>{"station_summary"});
}

TEST(PageCalls, OnlyTheApplicationsSchemeIsItsOwn) {
    for (const std::string& own : {std::string("zelmorant://localhost/"), "zelmorant://localhost/" + kPage,
                                   "zelmorant://localhost/" + kScript + "?x=1"})
        EXPECT_TRUE(is_app_url(own)) << own;
    for (const char* other : {"", "zelmorant://localhost", "zelmorant://localhost.example/index.html",
                              "zelmorant://localhost@example.invalid/", "zelmorant://other/index.html",
                              "file:///tmp/index.html", "data:text/html,<p>x</p>", "https://example.invalid/",
                              "about:blank", "http://localhost/index.html", "zelmorant-station://localhost/"})
        EXPECT_FALSE(is_app_url(other)) << other;
}

TEST(PageCalls, ReadsTheBridgeMessageAndWrapsAnswers) {
    auto call = read_page_call(R"({"key":"k1","cmd":"station_summary","args":{"x":[1,2]}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, "station_summary");
    EXPECT_EQ(call->key, "k1");
    call = read_page_call(R"({"cmd":"begin_link"})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, "begin_link");
    EXPECT_EQ(call->key, std::nullopt);
    for (const char* bad :
         {"", "[]", "\"station_summary\"", R"({"cmd":5})", R"({"args":{}})", R"({"cmd":"a","cmd":"b"})", "{"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_page_call(bad));
    }
    auto key = new_bridge_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 64u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*new_bridge_key(), *key);
    EXPECT_TRUE(bridge_key_matches(*key, *key));
    std::string other = *key;
    other.back() = other.back() == '0' ? '1' : '0';
    for (const std::optional<std::string>& given :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(other),
          std::optional<std::string>(key->substr(1))})
        EXPECT_FALSE(bridge_key_matches(given, *key));
    EXPECT_FALSE(bridge_key_matches(std::optional<std::string>(""), ""));
    EXPECT_EQ(resolved_reply("null"), R"({"ok":null})");
    EXPECT_EQ(rejected_reply("La operación no pudo completarse"), R"({"error":"La operación no pudo completarse"})");
    EXPECT_EQ(rejected_reply("a\"b\\c\n"), R"({"error":"a\"b\\c\n"})");
}

}  // namespace
}  // namespace zelmorant::app
