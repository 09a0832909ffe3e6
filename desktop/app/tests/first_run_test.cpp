// The real program from an empty library, driven through its page the way a person would: the
// first-run screen, a folder added, playback from the player bar, the volume, an equaliser preset,
// the dark theme, another language and the mini player. Screenshots of each look are kept in
// build/artifacts/.
#include <cmath>

#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;

namespace {

// One locale table of the page, as shipped.
json locale(const std::string& code) {
    return json::parse(read_text(fs::path(QUORVEL_SOURCE_DIR) / "ui" / "i18n" / (code + ".json")));
}

// An XPath test for an element whose class list holds `name` (the page adds scoped classes).
std::string cls(const std::string& name) {
    return "contains(concat(' ', normalize-space(@class), ' '), ' " + name + " ')";
}

// The X id of the first mapped window of the given size ("380x120"), empty when none.
std::string window_of_size(const std::string& size) {
    std::istringstream in(run_sync({"xwininfo", "-root", "-tree"}).out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" " + size + "+") == std::string::npos) continue;
        std::istringstream l(line);
        std::string id;
        l >> id;
        if (run_sync({"xwininfo", "-id", id}).out.find("Map State: IsViewable") != std::string::npos) return id;
    }
    return {};
}

}  // namespace

TEST(Program, FirstRunToPlaybackEqualiserThemeLanguageAndMiniPlayer) {
    Fixture f(/*seed=*/false);
    const json en = locale("en");
    const json de = locale("de");
    // A loaded machine can take its time over start-up, the scan and each repaint.
    constexpr auto kLong = 60s;

    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    ASSERT_TRUE(eventually(main_window_viewable, kLong)) << "the main window was never shown";

    // The first-run screen, in English (LANG=C), since the library has no folder yet.
    auto text = [&](const std::string& css) {
        json r = d.sync("const e = document.querySelector(" + json(css).dump() +
                        "); return e ? e.textContent.trim() : null;");
        return r.is_string() ? r.get<std::string>() : std::string();
    };
    ASSERT_TRUE(eventually([&] { return text(".welcome h1") == en["welcome.title"]; }, kLong)) << text(".welcome h1");
    EXPECT_TRUE(d.has("//button[" + cls("add") + "][normalize-space(.)=" + json(en["welcome.add"]).dump() + "]"));

    // The Welcome button opens the system folder dialog and hands the chosen path to the
    // add_folder command. That dialog is a native window no WebDriver can fill in under Xvfb,
    // so the test sends the command the button ends in, through the page's own bridge.
    EXPECT_EQ(d.invoke("add_folder", {{"path", f.music.string()}}), json({{"ok", nullptr}}));

    // The scan ends; the page leaves the first-run screen for the album wall with the counts.
    auto count_of = [&](const std::string& css) {
        json r = d.sync("return document.querySelectorAll(" + json(css).dump() + ").length;");
        return r.is_number() ? r.get<int>() : -1;
    };
    ASSERT_TRUE(eventually([&] { return count_of("[data-album]") == 2; }, kLong)) << count_of("[data-album]");
    EXPECT_EQ(count_of(".welcome"), 0);
    EXPECT_EQ(f.track_count(), 4);
    EXPECT_TRUE(eventually([&] { return text(".sidebar .entry.active .count") == "2"; }))
        << text(".sidebar .entry.active .count");
    EXPECT_NE(text(".view[data-view=albums] .head .muted").find("4 songs"), std::string::npos)
        << text(".view[data-view=albums] .head .muted");

    // Album X from the wall, its Play button, then pause and play again from the player bar.
    ASSERT_TRUE(d.click("//div[@data-album]//button[" + cls("cover") + "][@title='Album X']"));
    ASSERT_TRUE(d.click("//div[" + cls("actions") + "]/button[" + cls("primary") + "]"));
    auto status = [&] {
        json r = d.invoke("player_status");
        return r.contains("ok") ? r["ok"] : json();
    };
    auto playing = [&] {
        json s = status();
        return s.is_object() && s["status"].is_object() && s["status"].value("playing", false);
    };
    ASSERT_TRUE(eventually(playing, kLong)) << status().dump();
    EXPECT_EQ(status()["track"]["title"], "Song 1") << status().dump();
    const std::string play_button = "//footer//button[" + cls("play") + "]";
    ASSERT_TRUE(d.click(play_button));
    EXPECT_TRUE(eventually([&] { return !playing(); }, kLong)) << status().dump();
    ASSERT_TRUE(d.click(play_button));
    EXPECT_TRUE(eventually(playing, kLong)) << status().dump();
    // The bar shows the track that plays (on a slow machine Song 1 may have ended by now: the
    // album plays on, and the bar follows).
    auto playing_title = [&] {
        json s = status();
        return s.is_object() && s["track"].is_object() ? s["track"].value("title", std::string()) : std::string();
    };
    EXPECT_TRUE(eventually(
        [&] {
            const std::string now = playing_title();
            return !now.empty() && text("footer .now .title") == now;
        },
        kLong))
        << text("footer .now .title") << " / " << playing_title();
    // Repeat one, from the player bar (off, all, one): the album never runs out however long
    // the rest of the walk takes on a loaded machine, and the track stays put.
    const std::string repeat_button = "//footer//button[" + cls("repeat") + "]";
    ASSERT_TRUE(d.click(repeat_button));
    ASSERT_TRUE(d.click(repeat_button));
    EXPECT_TRUE(eventually([&] { return status()["repeat"] == "one"; }, kLong)) << status().dump();

    // The volume: a press in the middle of the player bar's slider sets it to about a half.
    auto volume = [&] {
        json s = status();
        return s.is_object() && s["status"].is_object() ? s["status"].value("volume", -1.0) : -1.0;
    };
    const double before = volume();
    ASSERT_TRUE(d.click("//footer//div[" + cls("volume") + "]/input[@type='range']"));
    EXPECT_TRUE(eventually([&] { return std::abs(volume() - before) > 0.05; })) << before << " " << volume();
    EXPECT_NEAR(volume(), 0.5, 0.1);
    const double chosen_volume = volume();

    // The main window in the light theme (the system's, which is light here).
    EXPECT_EQ(d.sync("return document.documentElement.getAttribute('data-theme');"), nullptr);
    EXPECT_EQ(d.sync("return matchMedia('(prefers-color-scheme: dark)').matches;"), false);
    EXPECT_GT(d.screenshot("quorvel_main_light.png"), 1000u);

    // The equaliser from the player bar: the Rock preset is chosen, switched on and saved.
    const std::string eq_button = "//footer//div[" + cls("eqwrap") + "]/button";
    ASSERT_TRUE(d.click(eq_button));
    const std::string rock = "//div[@role='dialog'][" + cls("eq") + "]//button[" + cls("chip") +
                             "][normalize-space(.)=" + json(en["eq.preset.rock"]).dump() + "]";
    ASSERT_TRUE(d.click(rock));
    json rock_gains = d.invoke("eq_preset", {{"name", "rock"}});
    ASSERT_TRUE(rock_gains.contains("ok") && rock_gains["ok"].size() == 10) << rock_gains.dump();
    auto setting = [&](const char* key) {
        json s = f.settings();
        return s.is_object() && s.contains(key) ? s[key] : json();
    };
    EXPECT_TRUE(eventually([&] { return setting("eq_preset") == "rock"; })) << f.settings().dump();
    json saved = f.settings();
    EXPECT_EQ(saved["eq"]["enabled"], true);
    EXPECT_EQ(saved["eq"]["gains_db"], rock_gains["ok"]) << saved.dump();
    // The page sent the volume it shows along with the rest of its settings.
    EXPECT_NEAR(setting("volume").is_number() ? setting("volume").get<double>() : -1.0, chosen_volume, 0.01);
    EXPECT_TRUE(eventually([&] { return d.has(rock + "[" + cls("on") + "]"); }));
    EXPECT_GT(d.screenshot("quorvel_equalizer.png"), 1000u);
    ASSERT_TRUE(d.click(eq_button));
    EXPECT_TRUE(eventually([&] { return count_of(".eq[role=dialog]") == 0; }));

    // Settings from the sidebar: the dark theme.
    auto nav = [&](const json& table, const char* key) {
        return "//nav//button[" + cls("entry") + "][.//span[" + cls("label") +
               "][normalize-space(.)=" + json(table[key]).dump() + "]]";
    };
    ASSERT_TRUE(d.click(nav(en, "nav.settings")));
    ASSERT_TRUE(d.click("//select[option[@value='dark']]/option[@value='dark']"));
    EXPECT_TRUE(
        eventually([&] { return d.sync("return document.documentElement.getAttribute('data-theme');") == "dark"; }));
    EXPECT_TRUE(eventually([&] { return setting("theme") == "dark"; })) << f.settings().dump();
    // The dark tokens are in force: the page's background is dark.
    json bg = d.sync(
        "const c = getComputedStyle(document.querySelector('main')).backgroundColor.match(/\\d+/g).map(Number);"
        "return c[0] + c[1] + c[2];");
    EXPECT_TRUE(bg.is_number() && bg.get<int>() < 3 * 80) << bg.dump();
    ASSERT_TRUE(d.click(nav(en, "nav.albums")));
    EXPECT_TRUE(eventually([&] { return count_of("[data-album]") == 2; }, kLong));
    EXPECT_GT(d.screenshot("quorvel_main_dark.png"), 1000u);

    // Another language: German, chosen in the settings; the sidebar and the player bar follow.
    ASSERT_TRUE(d.click(nav(en, "nav.settings")));
    ASSERT_TRUE(d.click("//select[option[@value='de']]/option[@value='de']"));
    EXPECT_TRUE(eventually([&] { return setting("language") == "de"; })) << f.settings().dump();
    // The page applies the language once its save is answered, a moment after the file is written.
    EXPECT_TRUE(eventually([&] { return d.sync("return document.documentElement.lang;") == "de"; }))
        << d.sync("return document.documentElement.lang;");
    EXPECT_TRUE(eventually([&] { return text(".view[data-view=settings] h1") == de["nav.settings"]; }))
        << text(".view[data-view=settings] h1");
    EXPECT_TRUE(d.has(nav(de, "nav.albums")));
    EXPECT_FALSE(d.has(nav(en, "nav.albums")));
    EXPECT_TRUE(d.has("//footer//button[@aria-label=" + json(de["player.playPause"]).dump() + "]"));

    // The mini player from the player bar: a 380 × 120 window with the page at "#mini".
    ASSERT_TRUE(d.click("//footer//button[@aria-label=" + json(de["player.mini"]).dump() + "]"));
    std::string mini;
    ASSERT_TRUE(eventually([&] { return !(mini = window_of_size("380x120")).empty(); }, kLong)) << "no mini window";
    // The mini page is a view of the same automation session: switch to it for its screenshot.
    // Each wait is a long one: a loaded machine takes its time over the new window, its page and
    // the picture of it.
    json main_handle = d.get("/window");
    json mini_handle;
    ASSERT_TRUE(eventually(
        [&] {
            json handles = d.get("/window/handles");
            if (!handles.is_array()) return false;
            for (const auto& h : handles) {
                if (h == main_handle) continue;
                d.post("/window", {{"handle", h}});
                if (d.sync("return location.hash;") == "#mini") {
                    mini_handle = h;
                    return true;
                }
            }
            d.post("/window", {{"handle", main_handle}});
            return false;
        },
        kLong))
        << "the mini page was not reachable";
    // It shows the track that plays (which may no longer be Song 1).
    EXPECT_TRUE(eventually(
        [&] {
            const std::string now = playing_title();
            return !now.empty() && text(".card .title") == now;
        },
        kLong))
        << text(".card .title") << " / " << playing_title();
    EXPECT_GT(d.screenshot("quorvel_mini.png", kLong), 500u);
    d.post("/window", {{"handle", main_handle}});
}
