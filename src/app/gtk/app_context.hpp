#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/gtk/embedded_assets.hpp"
#include "common/error.hpp"

namespace zelmorant::app {

// The scheme the shell serves its page from ("zelmorant://localhost/...").
inline constexpr std::string_view kAppScheme = "zelmorant";
inline constexpr std::string_view kAppOrigin = "zelmorant://localhost";
// The shell's IPC and asset channels as the policy names them.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";
inline constexpr std::string_view kAssetOrigin = "http://asset.localhost";

struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool center = false;
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool skip_taskbar = false;
    bool drag_drop = true;
    bool javascript = true;
    bool zoom_hotkeys = false;
};

struct PackageInfo {
    std::string name;
    int version_major = 0;
    int version_minor = 0;
    int version_patch = 0;
    std::string authors;
    std::string description;
    std::string package_name;
};

// RGBA pixels, row by row.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// One page asset in the table: its type and its Brotli bytes.
struct AssetEntry {
    std::string mime_type;
    std::span<const std::uint8_t> brotli;
};

// The page commands of the shell's own facilities that the page may call.
struct AllowedCommand {
    std::string window_pattern;  // a window label
    bool local_only = true;      // pages of the application's own scheme only
};

class CommandAcl {
public:
    void allow(std::string command, AllowedCommand rule) { allowed_[std::move(command)] = std::move(rule); }
    // True when `command` ("plugin:<group>|<name>") has an entry whose window
    // pattern matches `window_label` and whose context admits the origin.
    bool allows(std::string_view command, std::string_view window_label, bool origin_local) const;
    const std::map<std::string, AllowedCommand, std::less<>>& allowed() const { return allowed_; }

private:
    std::map<std::string, AllowedCommand, std::less<>> allowed_;
};

// The fixed description of the station handed to the shell at start.
struct ShellContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string security_policy;  // before the shell adds its hash sources
    bool dangerous_disable_policy_modification = false;
    bool freeze_prototype = false;
    bool asset_protocol = false;
    std::string plugin_config;  // JSON object text
    std::string dev_url;
    std::string frontend_dist;
    PackageInfo package;
    std::optional<Icon> default_window_icon;
    std::map<std::string, AssetEntry, std::less<>> assets;
    std::vector<std::string> global_script_hashes;
    std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes;
    CommandAcl acl;

    const WindowConfig* window(std::string_view label) const;
};

// Builds the context from the embedded asset set (the configuration
// thread's work at start). Throws only on a corrupt embedded icon.
ShellContext run_inner(const EmbeddedAssetSet& assets);

// The policy the shell sends with an HTML page: the context's policy with
// the global and the page's own script hash sources added to "script-src".
std::string served_policy(const ShellContext& context, std::string_view page_path);

// What the scheme handler answers for one request path.
struct ServedAsset {
    int status = 200;
    std::string mime_type;
    std::string body;
    std::optional<std::string> security_policy;  // HTML pages only
};

// The asset at `path` ("/" is the entry page), decompressed; 404 for a path
// the table does not hold.
ServedAsset serve_asset(const ShellContext& context, std::string_view path);

// Brotli decompression of one embedded asset.
Result<std::string> brotli_decompress(std::span<const std::uint8_t> data);

}  // namespace zelmorant::app
