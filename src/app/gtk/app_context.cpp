/*
 * Builds the shell's fixed context from the embedded assets and answers page requests from it.
 * run_inner fills the windows, policy, asset table and command list; serve_asset later looks up a
 * path, decompresses its body on each request and, for HTML, attaches the policy from
 * served_policy. The asset table keeps spans into the embedded bytes rather than copies, so those
 * bytes must outlive the context.
 */
#include "app/gtk/app_context.hpp"

#include <brotli/decode.h>

#include <stdexcept>

#include "config/config.hpp"

namespace zelmorant::app {
namespace {

// The commands of the shell's own facilities that the page may call from
// the window "main". Opening URLs, start at login and deep links are not
// among them: the station does those in its own code.
constexpr std::string_view kCoreDefaultCommands[] = {
    "plugin:app|name",
    "plugin:app|version",
    "plugin:app|identifier",
    "plugin:window|title",
};

// 'unsafe-inline' covers styles only. An inline script needs a hash source, which served_policy
// adds later.
std::string base_policy() {
    std::string policy = "default-src 'self'";
    policy += "; connect-src 'self' ipc: " + std::string(kIpcOrigin);
    policy += "; img-src 'self' asset: " + std::string(kAssetOrigin);
    policy += "; style-src 'self' 'unsafe-inline'";
    policy += "; script-src 'self'";
    return policy;
}

}  // namespace

// A command without an entry is refused. The window pattern is compared as a whole label, with no
// wildcards, and a local_only entry also needs a local origin.
bool CommandAcl::allows(std::string_view command, std::string_view window_label, bool origin_local) const {
    auto it = allowed_.find(command);
    if (it == allowed_.end()) return false;
    if (it->second.window_pattern != window_label) return false;
    return origin_local || !it->second.local_only;
}

// The pointer refers into the windows vector, so adding or removing windows can invalidate it.
const WindowConfig* ShellContext::window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> data) {
    auto* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder) return fail("brotli decoder unavailable");
    std::string out;
    std::size_t available_in = data.size();
    const std::uint8_t* next_in = data.data();
    BrotliDecoderResult result;
    // Each pass drains at most 16384 bytes, so 40000 bytes of output take passes of 16384, 16384
    // and 7232. A truncated stream asks for more input, which ends the loop and counts as corrupt
    // below.
    do {
        std::uint8_t buffer[16384];
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Destroyed before the result is checked, so the failure return releases the decoder too.
    BrotliDecoderDestroyInstance(decoder);
    // Bytes left over after a complete stream also make the data corrupt.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return fail("corrupt brotli stream");
    return out;
}

ShellContext run_inner(const EmbeddedAssetSet& embedded) {
    ShellContext context;
    context.product_name = config::kProductName;
    context.version = config::kVersion;
    context.identifier = config::kBundleId;

    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = config::kProductName;
    main.width = 960;
    main.height = 720;
    main.min_width = 700;
    main.min_height = 560;
    main.center = true;
    context.windows.push_back(std::move(main));

    context.security_policy = base_policy();
    context.plugin_config = R"({"deep-link":{"desktop":{"schemes":["zelmorant-station"]}}})";
    context.dev_url = "http://localhost:1420";
    context.frontend_dist = "../dist";

    context.package.name = config::kProductName;
    context.package.version_major = 0;
    context.package.version_minor = 1;
    context.package.version_patch = 0;
    context.package.authors = "Zelmorant";
    context.package.description = "Puente de impresión Zelmorant para Windows y macOS";
    context.package.package_name = "zelmorant-station";

    // An empty icon leaves default_window_icon unset instead of throwing.
    if (!embedded.icon_rgba_brotli.empty()) {
        auto pixels = brotli_decompress(embedded.icon_rgba_brotli);
        // Four bytes per pixel: a 512 x 512 icon must unpack to exactly 1048576 bytes. Converting
        // the width first makes the product a size_t.
        const std::size_t expected = std::size_t{embedded.icon_width} * embedded.icon_height * 4;
        if (!pixels || pixels->size() != expected) throw std::runtime_error("corrupt embedded application icon");
        context.default_window_icon =
            Icon{embedded.icon_width, embedded.icon_height, std::vector<std::uint8_t>(pixels->begin(), pixels->end())};
    }

    // emplace keeps the first entry when a path occurs twice.
    for (const auto& asset : embedded.assets)
        context.assets.emplace(std::string(asset.path), AssetEntry{std::string(asset.mime_type), asset.brotli});
    for (auto hash : embedded.global_script_hashes) context.global_script_hashes.emplace_back(hash);
    context.page_script_hashes.emplace("/index.html", std::vector<std::string>{});

    // "main" must equal the label of the window configured above, or the page loses these
    // commands.
    for (auto command : kCoreDefaultCommands) context.acl.allow(std::string(command), AllowedCommand{"main", true});
    return context;
}

std::string served_policy(const ShellContext& context, std::string_view page_path) {
    std::string sources;
    for (const auto& hash : context.global_script_hashes) sources += " " + hash;
    if (auto it = context.page_script_hashes.find(page_path); it != context.page_script_hashes.end())
        for (const auto& hash : it->second) sources += " " + hash;
    std::string policy = context.security_policy;
    // With modification disabled or no hashes to add, the policy goes out unchanged.
    if (context.dangerous_disable_policy_modification || sources.empty()) return policy;
    // Hash sources go at the end of the script-src directive.
    const std::string directive = "script-src";
    std::size_t start = 0;
    while (start < policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string::npos) end = policy.size();
        // The name must be followed by a space or the directive's end, so "script-src-elem" is not
        // taken for "script-src". An empty directive fails the first test and is skipped.
        std::size_t name = policy.find_first_not_of(' ', start);
        if (name < end && policy.compare(name, directive.size(), directive) == 0 &&
            (name + directive.size() == end || policy[name + directive.size()] == ' ')) {
            // Each source carries its own leading space, so "script-src 'self'" becomes
            // "script-src 'self' 'sha256-...'" without touching the next directive.
            policy.insert(end, sources);
            return policy;
        }
        start = end + 1;
    }
    // Reached when the policy has no script-src; the new directive then holds the hash sources
    // alone.
    return policy + "; " + directive + sources;
}

ServedAsset serve_asset(const ShellContext& context, std::string_view path) {
    // Only an empty path and "/" are mapped to the entry page; other paths must equal a table key
    // exactly.
    std::string key = path.empty() || path == "/" ? std::string("/index.html") : std::string(path);
    auto it = context.assets.find(key);
    if (it == context.assets.end()) return ServedAsset{404, "text/plain", "not found", std::nullopt};
    auto body = brotli_decompress(it->second.brotli);
    if (!body) return ServedAsset{500, "text/plain", body.error().message(), std::nullopt};
    ServedAsset served{200, it->second.mime_type, std::move(*body), std::nullopt};
    // The policy lookup uses the mapped key, so a request for "/" finds the hashes stored under
    // "/index.html".
    if (served.mime_type == "text/html") served.security_policy = served_policy(context, key);
    return served;
}

}  // namespace zelmorant::app
