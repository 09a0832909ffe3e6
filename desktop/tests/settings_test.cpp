// The settings record: defaults, the strict reader, the file and page forms, the account token.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/secret_store.hpp"
#include "desktop/state/settings.hpp"
#include "sync/lan/router.hpp"

using namespace quorvel;
using namespace quorvel::desktop;

namespace {
// The device name defaults to the name of the machine, so it is inserted here and the rest is
// fixed text. Floats keep a decimal point (0.0), empty lists stay on one line, and there is no
// newline after the last brace.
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
           "  \"device_name\": \"" +
           host_name() +
           "\",\n"
           "  \"sync_folder\": null,\n"
           "  \"sync_mode\": \"phrase\",\n"
           "  \"auto_update\": true,\n"
           "  \"restore_session\": true\n"
           "}";
}
}  // namespace

TEST(Settings, DefaultsWriteByteForByte) {
    EXPECT_EQ(settings_file_text(AppSettings::defaults()), default_file_text());
    // The written defaults read back as equal, and an empty object gives the same record, since
    // absent members take their defaults.
    EXPECT_EQ(settings_deserialize(default_file_text()).value(), AppSettings::defaults());
    EXPECT_EQ(settings_deserialize("{}").value(), AppSettings::defaults());
    AppSettings s = AppSettings::defaults();
    s.peers = {"10.0.0.2:47821", "mini:47821"};
    s.eq.gains_db[0] = -3.5f;
    // 0.3 has no exact 32-bit form. The file must show the short 0.3 rather than a long tail of
    // digits, and still read back as the same float.
    s.volume = 0.3f;
    std::string text = settings_file_text(s);
    // A list with entries is spread over lines with two more spaces of indent, unlike the empty
    // one in the default text.
    EXPECT_NE(text.find("\"peers\": [\n    \"10.0.0.2:47821\",\n    \"mini:47821\"\n  ],"), std::string::npos);
    EXPECT_NE(text.find("      -3.5,"), std::string::npos);
    EXPECT_NE(text.find("\"volume\": 0.3,"), std::string::npos);
    EXPECT_EQ(settings_deserialize(text).value(), s);
}

TEST(Settings, StrictReaderRejectsWholeFile) {
    // The theme always stands in front of the tested member, so a case that adds a second theme
    // becomes a duplicate key. It also makes the file hold a valid value that must not be rescued
    // when the other is wrong.
    auto with = [](const std::string& member) { return "{\"theme\": \"dark\", " + member + "}"; };
    // The gains are whole numbers here: float members accept them, while the integer crossfade_ms
    // does not accept 1500.0.
    const std::string ten = "[0,0,0,0,0,0,0,0,0,0]";
    struct Case {
        std::string text;
        // Worth noting among the cases: 4294967296 is one more than 32 bits hold; eq must be
        // complete once it is present and needs exactly ten gains; unknown members are skipped but
        // must be valid JSON. An array is read by position, may stop early, and may not hold more
        // entries than there are settings.
        bool ok;
    } cases[] = {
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
        {"[\"a\",\"b\",0,\"auto\",0,[false,0," + ten +
             "],\"flat\",\"always\",false,0.8,true,\"US\",true,true,null,[],\"h\",null,\"phrase\",true,true,\"extra\"]",
         false},
    };
    // The case text and the reader's message are printed on failure, as the table gives the cases
    // no names.
    for (auto& c : cases) {
        auto r = settings_deserialize(c.text);
        EXPECT_EQ(bool(r), c.ok) << c.text << " -> " << (r ? "ok" : r.error().message);
    }
    // The three values fill the first three settings in file order: language, theme and crossfade.
    // Those not reached, such as the volume, keep their defaults.
    auto arr = settings_deserialize("[\"fr\", \"dark\", 300]").value();
    EXPECT_EQ(arr.language, "fr");
    EXPECT_EQ(arr.crossfade_ms, 300u);
    EXPECT_EQ(arr.volume, 0.8f);
    // The reader checks the type and does not clamp: a volume of 2 is kept as 2.
    EXPECT_EQ(settings_deserialize(with("\"volume\": 2")).value().volume, 2.0f);
}

// The page gets the settings without the account token member at all, while the file form keeps
// the member but writes no token into it.
TEST(Settings, PageFormHasNoToken) {
    AppSettings s = AppSettings::defaults();
    s.account_token = "secret-token";
    std::string page = settings_page_text(s);
    EXPECT_EQ(page.find("account_token"), std::string::npos);
    EXPECT_EQ(page.find("secret-token"), std::string::npos);
    // In the file form the token stands between these two members. Finding them side by side shows
    // that it was taken out with its comma.
    EXPECT_NE(page.find("\"serve_files\":true,\"peers\":[]"), std::string::npos);
    EXPECT_TRUE(page.starts_with("{\"language\":\"system\",\"theme\":\"system\",\"crossfade_ms\":0,"));
    EXPECT_EQ(settings_file_text(s).find("secret-token"), std::string::npos);
    // A device name that spells the member inside a string is left alone.
    s.device_name = ",\"account_token\":null";
    // Removing the member by searching the finished text could also cut this device name. Its
    // quotes are escaped in the output, and the name must arrive whole.
    EXPECT_NE(settings_page_text(s).find("\"device_name\":\",\\\"account_token\\\":null\""), std::string::npos);
    // The form built as a JSON value leaves the member out too, with the same misleading device
    // name set.
    EXPECT_FALSE(settings_page_value(s).find("account_token"));
}

TEST(Settings, TokenMovesOutOfAnOldFile) {
    quorvel::testing::TempDir dir;
    auto secrets = memory_secret_store();
    std::string old = default_file_text();
    // 21 is the length of the replaced text, from the first quote to the end of null. The result
    // is a settings file that still carries its token in plain text.
    old.replace(old.find("\"account_token\": null"), 21, "\"account_token\": \"tok-123\"");
    ASSERT_TRUE(atomic_write(dir / "settings.json", old));
    AppSettings s = load_settings(dir.path, *secrets);
    EXPECT_EQ(s.account_token.value_or(""), "tok-123");
    // Loading does three things with such a file: it returns the token, puts it into the secret
    // store and rewrites the file with null in its place.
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
    // The load that fell back to defaults must not write them to disk, or the user's file would be
    // lost at start.
    EXPECT_EQ(read_file(dir / "settings.json").value(), "{\"volume\": \"x\"}");
}

TEST(Settings, CrashDuringSaveNeverTearsTheFile) {
    // Children save large settings over and over and are killed at random moments; the file
    // must always hold one complete encoding.
    quorvel::testing::TempDir dir;
    // The two records differ greatly in size, so writing one in place over the other would leave a
    // cut text or a leftover tail, which the strict reader refuses.
    AppSettings big = AppSettings::defaults();
    for (int i = 0; i < 4000; ++i) big.peers.push_back("192.168.1." + std::to_string(i % 250) + ":47821");
    auto secrets = memory_secret_store();
    // Gives the first run a complete file to find even if the child is killed before it has saved
    // anything.
    write_settings(dir.path, AppSettings::defaults(), *secrets);
    for (int run = 0; run < 30; ++run) {
        pid_t pid = fork();
        if (pid == 0) {
            // The child uses a store of its own and never leaves the loop, so it cannot run on
            // into the rest of the test. It ends through the kill below.
            auto mem = memory_secret_store();
            for (;;) {
                write_settings(dir.path, big, *mem);
                write_settings(dir.path, AppSettings::defaults(), *mem);
            }
        }
        // The remainder is taken before the sum: run 0 waits 500 microseconds, run 22 waits 9234,
        // and run 23 wraps round to 631. The delays are fixed and spread over the loop's work.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + run * 397 % 9000));
        kill(pid, SIGKILL);
        // Waiting for the child to be gone means nobody writes while the file is read.
        waitpid(pid, nullptr, 0);
        auto text = read_file(dir / "settings.json").value();
        auto r = settings_deserialize(text);
        ASSERT_TRUE(r) << "run " << run << ": " << r.error().message;
        // A text that parses is not enough: it has to equal one of the two records in full.
        EXPECT_TRUE(*r == big || *r == AppSettings::defaults());
    }
}

TEST(Settings, PlayerSettingsAndLanguageFromState) {
    // The state is built by hand without a folder or a secret store, as nothing here reads or
    // writes files.
    AppState st;
    *st.settings.lock() = AppSettings::defaults();
    st.settings.lock()->crossfade_ms = 2500;
    st.settings.lock()->rg_mode = audio::RgMode::Album;
    st.settings.lock()->eq.enabled = true;
    st.settings.lock()->eq.gains_db[9] = 4.0f;
    st.settings.lock()->language = "pt_BR";
    // Repeat belongs to the queue and not to the settings, so player_settings has to gather its
    // result from both.
    st.queue.lock()->set_repeat(audio::Repeat::One);
    audio::PlayerSettings ps = player_settings(st);
    EXPECT_EQ(ps.crossfade_ms, 2500u);
    EXPECT_EQ(ps.rg_mode, audio::RgMode::Album);
    // The test sets no such value: the fallback gain is supplied by player_settings itself.
    EXPECT_EQ(ps.fallback_gain_db, -6.0f);
    EXPECT_TRUE(ps.eq.enabled);
    EXPECT_EQ(ps.eq.gains_db[9], 4.0f);
    EXPECT_EQ(ps.repeat, audio::Repeat::One);
    // The setting is spelled with an underscore and handed out with a hyphen.
    EXPECT_EQ(ui_language(st), "pt-BR");
}

// A float beyond the 32-bit range reads as absent (its default) instead of an infinity that the
// next save wrote as null, which made every later start refuse the whole file.
TEST(Settings, FloatOutOfRangeReadsAsItsDefault) {
    quorvel::testing::TempDir dir;
    auto secrets = memory_secret_store();
    ASSERT_TRUE(atomic_write(dir / "settings.json", "{\"volume\": 1e39}"));
    auto loaded = load_settings_checked(dir.path, *secrets);
    // The file is still accepted as readable, so it is neither moved aside nor reported.
    EXPECT_FALSE(loaded.unreadable);
    EXPECT_EQ(loaded.settings, AppSettings::defaults());

    // Mixes values on both sides of the limit: the largest 32-bit float is about 3.4028e38, so
    // 3.4e38 fits and 1e39 does not. The theme shows that the rest of the file survives.
    const std::string text =
        "{\"theme\": \"dark\", \"volume\": -1e39, \"rg_preamp_db\": 3.4e38, \"eq\": {\"enabled\": true, "
        "\"preamp_db\": 1e300, \"gains_db\": [1e39, 1, 2, 3, 4, 5, 6, 7, 8, -1e45]}}";
    auto s = settings_deserialize(text).value();
    EXPECT_EQ(s.theme, "dark");
    EXPECT_EQ(s.volume, 0.8f);
    EXPECT_EQ(s.rg_preamp_db, 3.4e38f);  // still a 32-bit number
    EXPECT_EQ(s.eq.preamp_db, 0.0f);
    // The gains are replaced one by one: the first and the last fall back to 0 while their
    // neighbours stay.
    EXPECT_EQ(s.eq.gains_db[0], 0.0f);
    EXPECT_EQ(s.eq.gains_db[1], 1.0f);
    EXPECT_EQ(s.eq.gains_db[9], 0.0f);
    auto v = json::parse(text).value();
    // Reading from an already parsed value must apply the same rule as reading from text.
    EXPECT_EQ(settings_from_value(v).value(), s);

    // Nothing non-finite is ever written: the file reads back whole.
    AppSettings odd = AppSettings::defaults();
    odd.theme = "dark";
    // JSON has no way to write infinity or NaN, so the writer has to replace them, here with each
    // setting's default, before they reach the file or the page.
    odd.volume = std::numeric_limits<float>::infinity();
    odd.eq.gains_db[3] = std::numeric_limits<float>::quiet_NaN();
    write_settings(dir.path, odd, *secrets);
    std::string file = read_file(dir / "settings.json").value();
    EXPECT_NE(file.find("\"volume\": 0.8,"), std::string::npos) << file;
    auto back = settings_deserialize(file).value();
    EXPECT_EQ(back.theme, "dark");
    EXPECT_EQ(back.volume, 0.8f);
    EXPECT_EQ(back.eq.gains_db[3], 0.0f);
    EXPECT_NE(settings_page_text(odd).find("\"volume\":0.8,"), std::string::npos);
}

namespace {
// Sorted because a directory is listed in no fixed order. The list holds whatever is in the
// folder, so comparing it whole also shows that no temporary file was left behind.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}
}  // namespace

// An unreadable settings.json is moved aside as soon as start-up finds it, so the name the page
// is told is a file that is there, and told until the page has shown it (any number of callers
// may ask first); a file that is not a regular one is never opened.
TEST(Settings, UnreadableFileIsKeptAsideAtStartAndToldUntilShown) {
    namespace fs = std::filesystem;
    const std::string variants[] = {
        "{\"theme\": \"dark\", \"language\": \"fr\"",   // truncated
        "{\"theme\": 7}",                               // a wrong type
        "\xEF\xBB\xBF{\"theme\": \"dark\"}",            // a byte-order mark
        "{\"theme\": \"dark\", \"theme\": \"light\"}",  // a key twice
        "",                                             // empty
    };
    int kind = 0;
    for (const std::string& bad : variants) {
        // Failures are labelled with the position of the variant, as one of the texts is empty and
        // another starts with invisible bytes.
        SCOPED_TRACE(kind++);
        quorvel::testing::TempDir dir;
        auto st = std::make_shared<AppState>();
        st->data_dir = dir.path;
        st->secrets = memory_secret_store();
        ASSERT_TRUE(atomic_write(dir / "settings.json", bad));
        auto loaded = load_settings_checked(dir.path, *st->secrets);
        ASSERT_TRUE(loaded.unreadable);
        EXPECT_EQ(loaded.settings, AppSettings::defaults());
        // Loading just chooses the name for the copy. The move itself is left to
        // keep_unreadable_files.
        EXPECT_TRUE(loaded.unreadable->kept_as.starts_with("settings.json.unreadable-"));
        EXPECT_EQ(read_file(dir / "settings.json").value(), bad);  // reading moves nothing
        *st->settings.lock() = loaded.settings;
        {
            // The record of the unreadable file is guarded by the save mutex, so it cannot change
            // while a save is deciding whether it may write.
            MutexLock lk(st->settings_save_mu);
            st->settings_unreadable = loaded.unreadable;
        }
        keep_unreadable_files(*st);
        // The folder now holds the kept copy alone: no file with defaults is written in its place
        // until something is saved.
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{loaded.unreadable->kept_as}));
        EXPECT_EQ(read_file(dir / loaded.unreadable->kept_as).value(), bad);

        // Asking does not use the notice up. It goes away when notice_seen confirms that it was
        // shown.
        for (int asked = 0; asked < 2; ++asked) {
            const auto n = settings_notice(*st);
            ASSERT_TRUE(n);
            EXPECT_EQ(n->kept_as, loaded.unreadable->kept_as);
            EXPECT_FALSE(n->overlong);
        }
        EXPECT_TRUE(notice_seen(*st, "settings"));
        EXPECT_FALSE(settings_notice(*st));

        st->settings.lock()->theme = "light";
        save_settings(*st);
        // The second save must treat the new settings.json as its own good file: it neither moves
        // it aside nor makes another copy.
        save_settings(*st);
        auto names = names_in(dir.path);
        ASSERT_EQ(names, (std::vector<std::string>{"settings.json", loaded.unreadable->kept_as}));
        EXPECT_EQ(read_file(dir / loaded.unreadable->kept_as).value(), bad);
        EXPECT_EQ(settings_deserialize(read_file(dir / "settings.json").value()).value().theme, "light");
    }

    // A file that cannot be moved aside (every name it could be kept under taken here) stays as
    // it is: the notice says why, and no save writes over it.
    {
        quorvel::testing::TempDir dir;
        auto st = std::make_shared<AppState>();
        st->data_dir = dir.path;
        st->secrets = memory_secret_store();
        ASSERT_TRUE(atomic_write(dir / "settings.json", "{"));
        UnreadableSettings u = unreadable_file("settings.json", "x");
        // A fixed name instead of the generated one, so that the test can occupy the names in
        // advance.
        u.kept_as = "settings.json.unreadable-same";
        // Takes 99 names: the plain one, then those ending in -2 up to -99.
        for (int n = 1; n < 100; ++n)
            ASSERT_TRUE(atomic_write(dir / (n == 1 ? u.kept_as : u.kept_as + "-" + std::to_string(n)), "taken"));
        {
            MutexLock lk(st->settings_save_mu);
            st->settings_unreadable = u;
        }
        keep_unreadable_files(*st);
        const auto n = settings_notice(*st);
        ASSERT_TRUE(n);
        // With no copy made there is no name to tell, and the reason stands in keep_error instead.
        EXPECT_FALSE(n->kept_as);
        EXPECT_FALSE(n->keep_error.empty());
        // The save fails rather than replace a file that could not be kept, so the single brace is
        // still there afterwards.
        EXPECT_FALSE(save_settings(*st));
        EXPECT_EQ(read_file(dir / "settings.json").value(), "{");
    }

    // Not a regular file: a named pipe (opening it would wait for a writer) and a folder.
    for (int which = 0; which < 2; ++which) {
        quorvel::testing::TempDir dir;
        const fs::path file = dir / "settings.json";
        if (which == 0)
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        else
            fs::create_directories(file / "x");
        auto secrets = memory_secret_store();
        auto loaded = load_settings_checked(dir.path, *secrets);
        ASSERT_TRUE(loaded.unreadable);
        EXPECT_EQ(loaded.unreadable->reason, "no es un archivo normal");
        // A copy, because keeping the file updates the record with the outcome and the name really
        // used.
        UnreadableSettings u = *loaded.unreadable;
        ASSERT_TRUE(keep_unreadable_settings(dir.path, u));
        EXPECT_TRUE(u.kept);
        // symlink_status looks at the name itself and follows no link, so this holds when nothing
        // at all is left under it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        // The pipe is still a pipe under its new name, so it was renamed and not copied. For the
        // folder both sides are false.
        EXPECT_EQ(which == 0, fs::is_fifo(dir / u.kept_as));
        write_settings(dir.path, AppSettings::defaults(), *secrets);
        // With the name free again, an ordinary save creates a regular file there.
        EXPECT_TRUE(settings_deserialize(read_file(file).value()));
    }

    // A second unreadable file kept under the same name never replaces the first copy.
    quorvel::testing::TempDir dir;
    UnreadableSettings u{"x", "settings.json.unreadable-same", false, "", false};
    ASSERT_TRUE(atomic_write(dir / "settings.json.unreadable-same", "first"));
    ASSERT_TRUE(atomic_write(dir / "settings.json", "second"));
    ASSERT_TRUE(keep_unreadable_settings(dir.path, u));
    // The wanted name is taken, so the number 2 is added and the record is updated to match.
    // Without that update the page would be told the name of the older copy.
    EXPECT_EQ(u.kept_as, "settings.json.unreadable-same-2");
    EXPECT_EQ(read_file(dir / "settings.json.unreadable-same").value(), "first");
    EXPECT_EQ(read_file(dir / "settings.json.unreadable-same-2").value(), "second");
    // A missing file and nothing readable: nothing to report.
    quorvel::testing::TempDir empty;
    auto mem = memory_secret_store();
    EXPECT_FALSE(load_settings_checked(empty.path, *mem).unreadable);
}

// A text longer than `settings_set` takes (a 10 MB device name) reads as that setting's default,
// the other values of the file stay, the page is told as for an unreadable file, and the file
// is kept aside before a save writes over it. A token still in such a file is moved out only
// once the file is kept.
TEST(Settings, AnOverlongTextReadsAsItsDefaultAndTheFileIsKept) {
    const size_t limit = quorvel::sync::lan::kSettingTextLimit;
    const AppSettings defaults = AppSettings::defaults();
    const struct Case {
        const char* key;
        size_t size;
        // A pointer to the member lets one loop check whichever setting the case is about, both in
        // the loaded record and in the saved one.
        std::string AppSettings::*member;
    } cases[] = {
        {"device_name", size_t(10) << 20, &AppSettings::device_name},
        {"language", limit + 1, &AppSettings::language},
        {"country", limit + 1, &AppSettings::country},
    };
    for (const Case& c : cases) {
        for (const bool token : {false, true}) {
            SCOPED_TRACE(std::string(c.key) + (token ? " with a token" : ""));
            quorvel::testing::TempDir dir;
            std::string text = "{\"theme\": \"dark\", \"volume\": 0.25, \"" + std::string(c.key) + "\": \"" +
                               std::string(c.size, 'n') + "\"";
            if (token) text += ", \"account_token\": \"tok\"";
            text += "}";
            ASSERT_TRUE(atomic_write(dir / "settings.json", text));
            auto st = std::make_shared<AppState>();
            st->data_dir = dir.path;
            st->secrets = memory_secret_store();
            LoadedSettings loaded = load_settings_checked(dir.path, *st->secrets);
            // Just the overlong text falls back. Theme and volume are taken from the same file,
            // unlike in a file refused as a whole.
            EXPECT_EQ(loaded.settings.*c.member, defaults.*c.member);
            EXPECT_EQ(loaded.settings.theme, "dark");
            EXPECT_FLOAT_EQ(loaded.settings.volume, 0.25f);
            // The token is still delivered although the file has a problem.
            EXPECT_EQ(loaded.settings.account_token, token ? std::optional<std::string>("tok") : std::nullopt);
            ASSERT_TRUE(loaded.unreadable);
            EXPECT_TRUE(loaded.overlong);
            EXPECT_EQ(loaded.unreadable->reason, "`" + std::string(c.key) + "` is longer than 4096 bytes");
            // With a token the file is rewritten at once (without it), so it is kept first.
            EXPECT_EQ(loaded.unreadable->kept, token);

            *st->settings.lock() = loaded.settings;
            {
                // These are set together under the mutex: the overlong mark is what makes the
                // notice differ from the one for a file that could not be read.
                MutexLock lk(st->settings_save_mu);
                st->settings_unreadable = loaded.unreadable;
                st->settings_overlong = loaded.overlong;
            }
            // Moved aside at start and written again at once, as they are in effect: a run that
            // ends before any save keeps them.
            keep_unreadable_files(*st);
            const auto n = settings_notice(*st);
            ASSERT_TRUE(n);
            EXPECT_EQ(n->kept_as, loaded.unreadable->kept_as);
            EXPECT_TRUE(n->overlong);
            // In contrast to an unreadable file, this one leaves usable values, so settings.json
            // is back before the first save.
            EXPECT_EQ(settings_deserialize(read_file(dir / "settings.json").value()).value().theme, "dark");
            ASSERT_TRUE(save_settings(*st));
            // Exactly two files, also with a token, where loading had already kept the copy: the
            // later step must not move the file a second time.
            EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"settings.json", loaded.unreadable->kept_as}));
            // The copy holds the original text in full, including the long value that was not
            // taken.
            EXPECT_EQ(read_file(dir / loaded.unreadable->kept_as).value(), text);
            const AppSettings saved = settings_deserialize(read_file(dir / "settings.json").value()).value();
            EXPECT_EQ(saved.*c.member, defaults.*c.member);
            EXPECT_EQ(saved.theme, "dark");
        }
    }
    // At the bound the text is taken, and a file past the reader's bound is unreadable whole.
    quorvel::testing::TempDir dir;
    auto secrets = memory_secret_store();
    // Exactly at the limit, one byte less than the language and country cases above, which are
    // refused.
    ASSERT_TRUE(atomic_write(dir / "settings.json", "{\"device_name\": \"" + std::string(limit, 'n') + "\"}"));
    LoadedSettings at_limit = load_settings_checked(dir.path, *secrets);
    EXPECT_FALSE(at_limit.unreadable);
    EXPECT_EQ(at_limit.settings.device_name, std::string(limit, 'n'));
    // Spaces after the end are allowed as such, so the size alone makes this file unreadable.
    ASSERT_TRUE(atomic_write(dir / "settings.json", "{\"theme\": \"dark\"}" + std::string(kSettingsFileLimit, ' ')));
    LoadedSettings huge = load_settings_checked(dir.path, *secrets);
    ASSERT_TRUE(huge.unreadable);
    // The whole file is given up here, and the dark theme with it, so it is not reported as a
    // single overlong text.
    EXPECT_FALSE(huge.overlong);
    EXPECT_EQ(huge.settings, AppSettings::defaults());
}
