#pragma once
// The application context: the fixed description the window layer starts with (identity, the
// one window defined up front, the page's security policy, build locations, icons, the
// embedded page and the permission table). All constants; built once at start-up.
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/app/assets.hpp"
#include "desktop/shell/app.hpp"
#include "desktop/shell/policy.hpp"

namespace quorvel::desktop {

struct SemVer {
    int major = 0, minor = 0, patch = 0;
};

struct AppContext {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    SemVer semver;
    std::string identifier;
    std::string description;
    std::string authors;
    std::string package_name;

    std::vector<shell::WindowDefinition> windows;  // exactly one: "main"

    shell::ContentSecurityPolicy csp;
    std::vector<std::string> csp_keep_as_written;  // {"style-src"}

    std::string dev_url;        // the development server (never used by a release build)
    std::string frontend_dist;  // relative to the shell's source folder
    std::vector<std::string> bundle_icons;
    std::map<std::string, std::string> plugins;  // empty

    shell::PermissionTable permissions;
    AssetDescriptor assets;

    // The Content-Security-Policy header of an HTML page of the table (global and the page's
    // own hash sources added to script-src).
    std::string csp_header_for(std::string_view page_path) const;
};

// "0.3.9" → {0, 3, 9}; fails on anything but three decimal numbers.
Result<SemVer> parse_semver(std::string_view text);

// Builds the context around the embedded-asset descriptor.
Result<AppContext> generate_context(AssetDescriptor assets);

// Runs generate_context on a start-up thread with an 8 MiB stack and hands the result back.
// Fails with "unable to create thread with 8MiB stack" when that thread cannot be made, or with
// the builder's error (an exception inside it included).
Result<AppContext> make_context(AssetDescriptor assets);

}  // namespace quorvel::desktop
