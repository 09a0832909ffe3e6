// The settings record: defaults, the strict reader, the file and page forms, the account token.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/secret_store.hpp"
#include "desktop/state/settings.hpp"

using namespace quorvel;
using namespace quorvel::desktop;

namespace {
std::string default_file_text() {
    return "{\n"
           "  \"language\": \"system\",\n"
           "  \"theme\": \"system\",\n"
           "  \"crossfade_ms\": 0,\n"
           "  \"rg_mode\": \"auto\",\n"
           "  \"rg_preamp_db\": 0.0,\n"
           "  \"eq\": {\n"
           "    \"enabled\": false,\n"
           "    \"preamp_db\": 0.0,\n"
           "    \"gains_db\": [\n"
           "      0.0,\n      0.0,\n      0.0,\n      0.0,\n      0.0,\n"
           "      0.0,\n      0.0,\n      0.0,\n      0.0,\n      0.0\n"
           "    ]\n"
           "  },\n"
           "  \"eq_preset\": \"flat\",\n"
           "  \"network\": \"always\",\n"
           "  \"close_to_tray\": false,\n"
           "  \"volume\": 0.8,\n"
           "  \"context_open\": true,\n"
           "  \"country\": \"US\",\n"
           "  \"lan_enabled\": true,\n"
           "  \"serve_files\": true,\n"
           "  \"account_token\": null,\n"
           "  \"peers\": [],\n"
           "  \"device_name\": \"" + host_name() + "\",\n"
           "  \"sync_folder\": null,\n"
           "  \"sync_mode\": \"phrase\",\n"
           "  \"auto_update\": true,\n"
           "  \"restore_session\": true\n"
           "}";
}
}  // namespace

TEST(Settings, DefaultsWriteByteForByte) {
    EXPECT_EQ(settings_file_text(AppSettings::defaults()), default_file_text());
    EXPECT_EQ(settings_deserialize(default_file_text()).value(), AppSettings::defaults());
    EXPECT_EQ(settings_deserialize("{}").value(), AppSettings::defaults());
    AppSettings s = AppSettings::defaults();
    s.peers = {"10.0.0.2:47821", "mini:47821"};
    s.eq.gains_db[0] = -3.5f;
    s.volume = 0.3f;
    std::string text = settings_file_text(s);
    EXPECT_NE(text.find("\"peers\": [\n    \"10.0.0.2:47821\",\n    \"mini:47821\"\n  ],"), std::string::npos);
    EXPECT_NE(text.find("      -3.5,"), std::string::npos);
    EXPECT_NE(text.find("\"volume\": 0.3,"), std::string::npos);
    EXPECT_EQ(settings_deserialize(text).value(), s);
}

TEST(Settings, StrictReaderRejectsWholeFile) {
    auto with = [](const std::string& member) { return "{\"theme\": \"dark\", " + member + "}"; };
    const std::string ten = "[0,0,0,0,0,0,0,0,0,0]";
    struct Case { std::string text; bool ok; } cases[] = {
        {with("\"volume\": 0.5"), true},
        {with("\"volume\": 2"), true},
        {with("\"volume\": \"loud\""), false},
        {with("\"crossfade_ms\": 1500"), true},
        {with("\"crossfade_ms\": 1500.0"), false},
        {with("\"crossfade_ms\": 1.5"), false},
        {with("\"crossfade_ms\": -1"), false},
        {with("\"crossfade_ms\": 4294967296"), false},
        {with("\"rg_mode\": \"track\""), true},
        {with("\"rg_mode\": \"Auto\""), false},
        {with("\"sync_folder\": null"), true},
        {with("\"language\": null"), false},
        {with("\"eq\": {\"enabled\": true}"), false},
        {with("\"eq\": {\"enabled\": true, \"preamp_db\": 1, \"gains_db\": " + ten + ", \"extra\": [1]}"), true},
        {with("\"eq\": {\"enabled\": true, \"preamp_db\": 1, \"gains_db\": [0,0,0]}"), false},
        {with("\"eq\": {\"enabled\": true, \"preamp_db\": 1, \"gains_db\": [0,0,0,0,0,0,0,0,0]}"), false},
        {with("\"eq\": {\"enabled\": true, \"preamp_db\": 1, \"gains_db\": [0,0,0,0,0,0,0,0,0,0,0]}"), false},
        {with("\"eq\": [true, 1, " + ten + "]"), true},
        {with("\"theme\": \"light\""), false},  // a key twice
        {with("\"unknown\": {\"deep\": [1, 2, {\"x\": null}]}"), true},
        {with("\"unknown\": {\"deep\": [1, 2,]}"), false},
        {with("\"peers\": [\"a\", 3]"), false},
        {"{\"volume\": 0.5}x", false},
        {"{\"volume\": 0.5}  \r\n\t", true},
        {"\xEF\xBB\xBF{}", false},
        {"{} {}", false},
        {"[\"fr\", \"dark\", 300]", true},
        {"[" + std::string(22 * 4, ' ') + "]", true},
        {"[\"a\",\"b\",0,\"auto\",0,[false,0," + ten + "],\"flat\",\"always\",false,0.8,true,\"US\",true,true,null,[],\"h\",null,\"phrase\",true,true,\"extra\"]", false},
    };
    for (auto& c : cases) {
        auto r = settings_deserialize(c.text);
        EXPECT_EQ(bool(r), c.ok) << c.text << " -> " << (r ? "ok" : r.error().message);
    }
    auto arr = settings_deserialize("[\"fr\", \"dark\", 300]").value();
    EXPECT_EQ(arr.language, "fr");
    EXPECT_EQ(arr.crossfade_ms, 300u);
    EXPECT_EQ(arr.volume, 0.8f);
    EXPECT_EQ(settings_deserialize(with("\"volume\": 2")).value().volume, 2.0f);
}

TEST(Settings, PageFormHasNoToken) {
    AppSettings s = AppSettings::defaults();
    s.account_token = "secret-token";
    std::string page = settings_page_text(s);
    EXPECT_EQ(page.find("account_token"), std::string::npos);
    EXPECT_EQ(page.find("secret-token"), std::string::npos);
    EXPECT_NE(page.find("\"serve_files\":true,\"peers\":[]"), std::string::npos);
    EXPECT_TRUE(page.starts_with("{\"language\":\"system\",\"theme\":\"system\",\"crossfade_ms\":0,"));
    EXPECT_EQ(settings_file_text(s).find("secret-token"), std::string::npos);
    // A device name that spells the member inside a string is left alone.
    s.device_name = ",\"account_token\":null";
    EXPECT_NE(settings_page_text(s).find("\"device_name\":\",\\\"account_token\\\":null\""), std::string::npos);
    EXPECT_FALSE(settings_page_value(s).find("account_token"));
}

TEST(Settings, TokenMovesOutOfAnOldFile) {
    quorvel::testing::TempDir dir;
    auto secrets = memory_secret_store();
    std::string old = default_file_text();
    old.replace(old.find("\"account_token\": null"), 21, "\"account_token\": \"tok-123\"");
    ASSERT_TRUE(atomic_write(dir / "settings.json", old));
    AppSettings s = load_settings(dir.path, *secrets);
    EXPECT_EQ(s.account_token.value_or(""), "tok-123");
    EXPECT_EQ(secrets->read().value().value_or(""), "tok-123");
    std::string now = read_file(dir / "settings.json").value();
    EXPECT_EQ(now.find("tok-123"), std::string::npos);
    EXPECT_NE(now.find("\"account_token\": null"), std::string::npos);
    // Next start: the token comes from protected storage.
    EXPECT_EQ(load_settings(dir.path, *secrets).account_token.value_or(""), "tok-123");
    // Unreadable file: defaults, file left as it is.
    ASSERT_TRUE(atomic_write(dir / "settings.json", "{\"volume\": \"x\"}"));
    AppSettings d = load_settings(dir.path, *secrets);
    EXPECT_EQ(d.volume, 0.8f);
    EXPECT_EQ(read_file(dir / "settings.json").value(), "{\"volume\": \"x\"}");
}

TEST(Settings, CrashDuringSaveNeverTearsTheFile) {
    // Children save large settings over and over and are killed at random moments; the file
    // must always hold one complete encoding.
    quorvel::testing::TempDir dir;
    AppSettings big = AppSettings::defaults();
    for (int i = 0; i < 4000; ++i) big.peers.push_back("192.168.1." + std::to_string(i % 250) + ":47821");
    auto secrets = memory_secret_store();
    write_settings(dir.path, AppSettings::defaults(), *secrets);
    for (int run = 0; run < 30; ++run) {
        pid_t pid = fork();
        if (pid == 0) {
            auto mem = memory_secret_store();
            for (;;) {
                write_settings(dir.path, big, *mem);
                write_settings(dir.path, AppSettings::defaults(), *mem);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500 + run * 397 % 9000));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        auto text = read_file(dir / "settings.json").value();
        auto r = settings_deserialize(text);
        ASSERT_TRUE(r) << "run " << run << ": " << r.error().message;
        EXPECT_TRUE(*r == big || *r == AppSettings::defaults());
    }
}

TEST(Settings, PlayerSettingsAndLanguageFromState) {
    AppState st;
    st.settings.value = AppSettings::defaults();
    st.settings.value.crossfade_ms = 2500;
    st.settings.value.rg_mode = audio::RgMode::Album;
    st.settings.value.eq.enabled = true;
    st.settings.value.eq.gains_db[9] = 4.0f;
    st.settings.value.language = "pt_BR";
    st.queue.value.repeat = audio::Repeat::One;
    audio::PlayerSettings ps = player_settings(st);
    EXPECT_EQ(ps.crossfade_ms, 2500u);
    EXPECT_EQ(ps.rg_mode, audio::RgMode::Album);
    EXPECT_EQ(ps.fallback_gain_db, -6.0f);
    EXPECT_TRUE(ps.eq.enabled);
    EXPECT_EQ(ps.eq.gains_db[9], 4.0f);
    EXPECT_EQ(ps.repeat, audio::Repeat::One);
    EXPECT_EQ(ui_language(st), "pt-BR");
}
