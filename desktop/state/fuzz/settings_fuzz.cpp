// Fuzzing target: the settings reader (the strict JSON codec with the settings record), the
// page form's reader, and the property that whatever the reader accepts is written back as a
// file it accepts again, equal to what it read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.hpp"
#include "desktop/state/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto s = desktop::settings_deserialize(text);
    if (auto v = json::parse(text)) {
        auto from_page = desktop::settings_from_value(*v);
        // Both readers take the same rules, except that a file must be one value only.
        if (s && !from_page) std::abort();
    }
    if (!s) return 0;
    auto back = desktop::settings_deserialize(desktop::settings_file_text(*s));
    if (!back) std::abort();
    desktop::AppSettings want = *s;
    want.account_token.reset();  // never written
    if (!(*back == want)) std::abort();
    if (!desktop::settings_from_value(json::parse(desktop::settings_page_text(*s)).value())) std::abort();
    return 0;
}
