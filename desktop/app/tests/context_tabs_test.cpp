// The context panel's four tabs in each of the 22 interface languages, in the real window at its
// smallest size (900 px wide): every tab lies inside the panel, on one line, its label neither
// clipped nor broken inside a word, at a readable size. Measured in the page's own layout.
#include <algorithm>

#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;

namespace {

std::string cls(const std::string& name) {
    return "contains(concat(' ', normalize-space(@class), ' '), ' " + name + " ')";
}

}  // namespace

TEST(Program, ContextPanelTabsFitInEveryLanguageAtTheSmallestWindow) {
    Fixture f;
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    constexpr auto kLong = 60s;
    ASSERT_TRUE(eventually(main_window_viewable, kLong)) << "the main window was never shown";
    ASSERT_TRUE(eventually([&] { return f.track_count() == 4; }, kLong));

    // The smallest window the definition allows.
    d.post("/window/rect", {{"width", 900}, {"height", 600}});
    ASSERT_TRUE(eventually([&] { return d.sync("return window.innerWidth;") == 900; }, kLong))
        << d.sync("return window.innerWidth;").dump();

    // A track is current, so the panel shows its tabs.
    json played = d.invoke("play_album", {{"id", f.album_of("Song 1")}, {"index", 0}});
    ASSERT_EQ(played, json({{"ok", nullptr}})) << played.dump();
    ASSERT_TRUE(eventually([&] { return d.count(".context .tabs .tab") == 4; }, kLong));

    // The settings screen, where the language is chosen as a user chooses it.
    const json en = json::parse(read_text(fs::path(QUORVEL_SOURCE_DIR) / "ui/i18n/en.json"));
    ASSERT_TRUE(d.click("//nav//button[" + cls("entry") + "][.//span[" + cls("label") +
                        "][normalize-space(.)=" + json(en["nav.settings"]).dump() + "]]"));
    const char* languages[] = {"da", "de", "en",    "es",    "es-MX", "fr", "hi", "id", "it", "ja",    "ko",
                               "nb", "pl", "pt-BR", "pt-PT", "ro",    "ru", "sv", "tr", "vi", "zh-CN", "zh-TW"};
    const char* keys[] = {"ctx.artist", "ctx.lyrics", "ctx.disco", "ctx.queue"};
    // Per tab: its label, its box, the panel's, the label's line boxes and font size.
    const std::string measure = R"JS(
        const panel = document.querySelector('aside.context').getBoundingClientRect();
        return [...document.querySelectorAll('.context .tabs .tab')].map((t) => {
          const r = t.getBoundingClientRect();
          const range = document.createRange();
          range.selectNodeContents(t);
          const lines = new Set([...range.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top)));
          return {text: t.textContent.trim(), left: r.left, right: r.right, panelLeft: panel.left,
                  panelRight: panel.right, lines: lines.size, scroll: t.scrollWidth, client: t.clientWidth,
                  font: parseFloat(getComputedStyle(t).fontSize)};
        });)JS";
    for (const char* lang : languages) {
        SCOPED_TRACE(lang);
        const json table =
            json::parse(read_text(fs::path(QUORVEL_SOURCE_DIR) / "ui/i18n" / (std::string(lang) + ".json")));
        ASSERT_TRUE(d.click("//select[option[@value='" + std::string(lang) + "']]/option[@value='" + lang + "']"));
        std::vector<std::string> want;
        for (const char* k : keys) want.push_back(table[k]);
        json tabs;
        // The labels of this language, laid out and fitted: the fit runs after the labels
        // change, so the check waits for a layout in which every tab fits (a loaded machine
        // can take its time over it), and reports the last layout seen when none did.
        auto fits = [](const json& t) {
            return t["left"].get<double>() >= t["panelLeft"].get<double>() - 0.5 &&
                   t["right"].get<double>() <= t["panelRight"].get<double>() + 0.5 && t["lines"] == 1 &&
                   t["scroll"].get<int>() <= t["client"].get<int>() && t["font"].get<double>() >= 11.0;
        };
        ASSERT_TRUE(eventually(
            [&] {
                tabs = d.sync(measure);
                if (!tabs.is_array() || tabs.size() != 4) return false;
                for (size_t i = 0; i < 4; ++i)
                    if (tabs[i]["text"] != want[i]) return false;
                return true;
            },
            kLong))
            << tabs.dump();
        eventually(
            [&] {
                json now = d.sync(measure);
                if (!now.is_array() || now.size() != 4) return false;
                tabs = now;
                return std::all_of(tabs.begin(), tabs.end(), fits);
            },
            kLong);
        for (const auto& t : tabs) {
            SCOPED_TRACE(t["text"].get<std::string>());
            EXPECT_GE(t["left"].get<double>(), t["panelLeft"].get<double>() - 0.5) << t.dump();
            EXPECT_LE(t["right"].get<double>(), t["panelRight"].get<double>() + 0.5) << t.dump();
            EXPECT_EQ(t["lines"], 1) << "the label wraps: " << t.dump();
            EXPECT_LE(t["scroll"].get<int>(), t["client"].get<int>()) << "the label is cut off: " << t.dump();
            EXPECT_GE(t["font"].get<double>(), 11.0) << "too small to read: " << t.dump();
        }
    }
    EXPECT_GT(d.screenshot("context_tabs_last_language.png", kLong), 1000u);
}
