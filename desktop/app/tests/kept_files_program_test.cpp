// Files of the data folder that the real program cannot use as they are: a sync key cut short, a
// settings file with a name of megabytes, covers an earlier run staged and never placed. What
// may be the user's is kept aside and said; what is only ours is cleared; nothing is written over
// in silence.
#include <algorithm>

#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;

namespace {

constexpr auto kLong = 60s;

// The files of `dir` whose names start with `prefix`.
std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
}

int toasts_with(Driver& d, const std::string& part) {
    int n = 0;
    for (const auto& t : d.texts(".toast"))
        if (t.find(part) != std::string::npos) ++n;
    return n;
}

const std::string kSyncNav = "//nav//button[.//span[normalize-space(.)='Devices & sync']]";
const std::string kSettingsNav = "//nav//button[.//span[normalize-space(.)='Settings']]";

}  // namespace

// A sync.key of 7 bytes (a copy of the group's key cut short) reads as "sync not set up", and is
// moved aside as the program starts: the Devices & sync screen says so with the name of a file
// that is there, exactly as it was. A status asked before the screen opens (another window, say)
// leaves the notice for the screen; once the screen has drawn it, it is not said again. "Turn on
// sync" writes the new key beside it. Covers an earlier run staged and was cut off from placing
// are gone once the program has started.
TEST(Program, AnUnreadableSyncKeyIsKeptAsideAndSaidOnTheSyncScreen) {
    Fixture f(false);
    const std::string cut_short = "\x01\x02\x03\x04\x05\x06\x07";
    std::ofstream(f.data / "sync.key", std::ios::binary) << cut_short;
    fs::create_directories(f.data / "art");
    for (const char* name : {"19.pass20.jpg", "19.pass20-s.jpg", "7.pass0.jpg.tmp"})
        std::ofstream(f.data / "art" / name, std::ios::binary) << "staged";
    std::ofstream(f.data / "art" / "notes.txt") << "not a cover";

    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    json early = status_of(d);
    ASSERT_TRUE(early["keyUnreadable"].is_string()) << early.dump();
    EXPECT_TRUE(status_of(d)["keyUnreadable"].is_string()) << "asked twice before the screen opened";
    ASSERT_TRUE(d.click(kSyncNav));
    std::string said;
    ASSERT_TRUE(eventually([&] { return !(said = d.text("[data-testid=key-unreadable]")).empty(); }, kLong))
        << "the screen never said the key could not be read";
    EXPECT_NE(said.find("could not be read"), std::string::npos) << said;
    // The file it names is there, as it was, and sync.key is gone: nothing is written over it.
    const std::vector<fs::path> kept = files_starting(f.data, "sync.key.unreadable-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(said.find(kept[0].filename().string()), std::string::npos) << said;
    EXPECT_EQ(kept[0].filename().string(), early["keyUnreadable"].get<std::string>());
    EXPECT_EQ(read_text(kept[0]), cut_short);
    EXPECT_FALSE(fs::exists(f.data / "sync.key"));
    // Drawn, it is not said again: a later visit shows no notice.
    EXPECT_TRUE(eventually([&] { return status_of(d)["keyUnreadable"].is_null(); }, kLong)) << status_of(d).dump();

    ASSERT_TRUE(d.click("//*[@data-testid='sync-start']"));
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code ec;
            return fs::file_size(f.data / "sync.key", ec) == 32 && !ec;
        },
        kLong));
    EXPECT_EQ(files_starting(f.data, "sync.key.unreadable-"), kept);
    EXPECT_EQ(read_text(kept[0]), cut_short);
    EXPECT_TRUE(eventually([&] { return status_of(d).value("joined", false); }, kLong));

    EXPECT_TRUE(eventually(
        [&] {
            return !fs::exists(f.data / "art" / "19.pass20.jpg") && !fs::exists(f.data / "art" / "19.pass20-s.jpg") &&
                   !fs::exists(f.data / "art" / "7.pass0.jpg.tmp");
        },
        kLong))
        << "staged covers of an earlier run are left";
    EXPECT_TRUE(fs::exists(f.data / "art" / "notes.txt"));
}

// A settings.json whose device name is 10 MB: the name reads as the default (the page never gets
// the 10 MB), the other settings stay, the page says so with where the file is kept, and the
// file is kept aside as the program starts, the settings in effect written in its place. A name too long that the user
// pastes later is refused: the page says nothing was applied (not that it applies until Quorvel closes), the field goes
// back to the name in effect, and the next change is saved.
TEST(Program, AnOverlongNameReadsAsItsDefaultAndARefusedNameSaysNothingWasApplied) {
    Fixture f(false);
    const std::string huge = std::string(10 << 20, 'n');
    const std::string original = json({{"theme", "dark"}, {"volume", 0.25}, {"device_name", huge}}).dump();
    std::ofstream(f.data / "settings.json", std::ios::binary) << original;

    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    ASSERT_TRUE(eventually([&] { return toasts_with(d, "settings.json.unreadable-") == 1; }, kLong))
        << ::testing::PrintToString(d.texts(".toast"));
    EXPECT_EQ(toasts_with(d, "too long to use"), 1) << ::testing::PrintToString(d.texts(".toast"));
    json info = d.invoke("app_info");
    ASSERT_TRUE(info.contains("ok")) << info.dump().substr(0, 300);
    json settings = info["ok"]["settings"];
    const std::string name = settings.value("device_name", "");
    EXPECT_FALSE(name.empty());
    EXPECT_LT(name.size(), 4096u);
    EXPECT_EQ(settings.value("theme", ""), "dark");
    // Kept aside at start, under the name said; what is in effect is in its place.
    const std::vector<fs::path> kept = files_starting(f.data, "settings.json.unreadable-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(read_text(kept[0]) == original);
    const std::string in_effect = read_text(f.data / "settings.json");
    EXPECT_EQ(f.settings().value("device_name", ""), name);
    EXPECT_EQ(f.settings().value("theme", ""), "dark");

    // Pasted into the name field: refused natively, and said so.
    ASSERT_TRUE(d.click(kSettingsNav));
    const std::string field = "//label[.//span[starts-with(normalize-space(.), 'Name of this computer')]]//input";
    ASSERT_TRUE(eventually([&] { return d.has(field); }, kLong));
    ASSERT_EQ(d.sync("const i = document.evaluate(" + json(field).dump() +
                     ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                     "i.value = 'p'.repeat(5000); i.dispatchEvent(new Event('input', {bubbles: true}));"
                     "i.dispatchEvent(new Event('change', {bubbles: true})); return true;"),
              true);
    ASSERT_TRUE(eventually([&] { return toasts_with(d, "was not applied") == 1; }, kLong))
        << ::testing::PrintToString(d.texts(".toast"));
    EXPECT_EQ(toasts_with(d, "longer than 4096 bytes"), 1) << ::testing::PrintToString(d.texts(".toast"));
    EXPECT_EQ(toasts_with(d, "could not be saved"), 0) << ::testing::PrintToString(d.texts(".toast"));
    EXPECT_TRUE(eventually([&] {
        json v = d.sync("return document.evaluate(" + json(field).dump() +
                        ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.value;");
        return v == name;
    }));
    EXPECT_EQ(read_text(f.data / "settings.json"), in_effect);  // the refusal wrote nothing

    // The next change is taken and saved; the old file stays kept.
    settings["theme"] = "light";
    json set = d.invoke("settings_set", {{"settings", settings}});
    ASSERT_TRUE(set.contains("ok")) << set.dump();
    EXPECT_EQ(files_starting(f.data, "settings.json.unreadable-"), kept);
    EXPECT_TRUE(read_text(kept[0]) == original);
    const json saved = f.settings();
    EXPECT_EQ(saved.value("theme", ""), "light");
    EXPECT_EQ(saved.value("device_name", ""), name);
    EXPECT_FLOAT_EQ(saved.value("volume", 0.0f), 0.25f);
}
