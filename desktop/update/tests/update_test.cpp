// The update check, download and install against a feed and packages served on 127.0.0.1, signed
// with a test key pair; the state as the page reads it; the checker on a clock of the test's own.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/fs.hpp"
#include "base/json/json.hpp"
#include "base/text/ascii.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/shell/handle.hpp"
#include "desktop/tests/fixture.hpp"
#include "desktop/update/install_kind.hpp"
#include "desktop/update/tests/update_fixture.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::desktop::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The length is 100,003 bytes, which the tests below use to work out how many pieces a slowly
// served body comes in. The tail differs from the filler, so a body that lost its end cannot
// compare equal.
const std::string kPackage = std::string(100000, 'q') + "end";

// A server with a signed feed offering `version` and the package at /pkg/quorvel.deb.
struct Served {
    // Made anew with each server. An updater must be given the key of the server it reads from, or
    // the feed's signature will not verify.
    TestKey key;
    Loopback web;
    // `version`, `package`, `urls` and `extra` shape only the feed. The body behind the package
    // address is kPackage whatever `package` is, so a test that wants a mismatch signs another
    // text or serves another body afterwards.
    explicit Served(const std::string& version = "0.4.0", const std::string& package = kPackage,
                    const std::string& urls = "{\"deb\":\"/pkg/quorvel.deb\"}", const std::string& extra = "") {
        set_feed(version, package, urls, extra);
        web.serve("/pkg/quorvel.deb", kPackage);
    }
    // `extra` goes into the signed payload, while `urls` sits beside it in the envelope, outside
    // the signature. That is why a test can vary the addresses freely, and why the digest and size
    // of a download are what get checked.
    void set_feed(const std::string& version, const std::string& package, const std::string& urls,
                  const std::string& extra = "") {
        // One string is both signed and wrapped. The signature covers these exact bytes, so
        // building the payload a second time could break it.
        std::string p = payload_for(version, package, extra);
        web.serve("/feed.json", envelope(p, key.sign_payload(p), urls));
    }
    std::string feed() const { return web.url("/feed.json"); }
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with kPackage fails without an exception.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Null when the state holds another alternative, which is what the ASSERT_TRUE on the result
// tests. The pointer reaches into `s`, so a test that reads several fields first keeps the state
// in a named variable.
template <class T>
const T* as(const UpdateState& s) {
    return std::get_if<T>(&s.v);
}
// Only for a test of the moment (inside one expression): the pointer dies with the value.
template <class T>
bool is(const UpdateState& s) {
    return std::holds_alternative<T>(s.v);
}

}  // namespace

TEST(UpdateCheck, AvailableUpToDateAndFailures) {
    Served s;
    {
        TestUpdater t(s.key, s.feed());
        UpdateState st = check_update(*t.u, "es");
        const auto* a = as<UpdateState::Available>(st);
        ASSERT_TRUE(a) << state_debug(st);
        EXPECT_EQ(a->version, "0.4.0");
        EXPECT_EQ(a->notes, "Portadas más rápidas");  // "es" reads the "es-ES" notes
        EXPECT_EQ(a->kind, "deb");
        EXPECT_EQ(a->size, kPackage.size());
        EXPECT_EQ(t.changes, 2);  // Checking, then Available
        EXPECT_EQ(t.states().front().name(), "checking");
        // A successful check leaves its feed in the updater. The download later works from this
        // stored feed.
        EXPECT_TRUE(t.u->feed());
        // Compared as parsed values, so the spacing of the text does not matter here. The next
        // test pins the exact text for other states.
        EXPECT_EQ(json::parse(t.snapshot()).value(),
                  json::parse("{\"state\":\"available\",\"version\":\"0.4.0\",\"notes\":\"Portadas más rápidas\","
                              "\"kind\":\"deb\",\"page\":null,\"size\":" +
                              std::to_string(kPackage.size()) + ",\"installKind\":\"deb\",\"current\":\"0.3.9\"}")
                      .value());
        // The server answers on a thread of its own, so its record of requests is read under its
        // lock.
        std::lock_guard lk(s.web.mu);
        EXPECT_EQ(s.web.user_agents["/feed.json"], "Quorvel/0.3.9");
    }
    {
        // A kind without an address in `urls` can only be installed by hand.
        TestUpdater t(s.key, s.feed(), "nsis");
        UpdateState st = check_update(*t.u, "de");
        const auto* a = as<UpdateState::Available>(st);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->kind, std::nullopt);
        EXPECT_EQ(a->size, std::nullopt);
        // There are no notes for "de", so the English ones are used.
        EXPECT_EQ(a->notes, "Faster covers");
    }
    {
        Served same("0.3.9");
        TestUpdater t(same.key, same.feed());
        EXPECT_TRUE(is<UpdateState::UpToDate>(check_update(*t.u, "en")));
        EXPECT_GT(as<UpdateState::UpToDate>(t.u->state())->at, 1700000000000);
    }
    // Failures keep the stored feed; each is the `Failed` text.
    TestUpdater t(s.key, s.feed());
    // A good check comes first, on the same updater the failures below use. Without it there would
    // be no stored feed to compare.
    ASSERT_TRUE(is<UpdateState::Available>(check_update(*t.u, "en")));
    const Feed stored = *t.u->feed();
    Loopback bad;
    bad.serve("/503", "busy", 503);
    bad.serve("/404", "", 404);
    // One byte over the limit, so the size alone is the reason for the refusal.
    bad.serve("/big", std::string(kFeedMaxBytes + 1, ' '));
    std::string p = payload_for("0.4.0", kPackage);
    std::string tampered = envelope(p, s.key.sign_payload(p));
    // The search text is 11 characters long, so the offset lands on the first character of the
    // payload's value. One character is replaced in place while the signature stays, so the two no
    // longer belong together.
    tampered.replace(tampered.find("\"payload\":\"") + 11, 1, "f");
    bad.serve("/tampered", tampered);
    // Both targets break the redirect rule in a different way: plain http to another machine, and
    // a scheme that is not http at all. The expected text names the refused target in full.
    bad.redirect("/redirect-out", "http://example.com/feed.json");
    bad.redirect("/redirect-file", "file:///etc/passwd");
    struct Case {
        std::string url;
        std::string error;
    } cases[] = {
        {bad.url("/503"), "HTTP 503 Service Unavailable"},
        {bad.url("/404"), "HTTP 404 Not Found"},
        {bad.url("/big"), "canal demasiado grande"},
        {bad.url("/tampered"), "FIRMA NO VÁLIDA"},
        {bad.url("/redirect-out"), "redirección no permitida: http://example.com/feed.json"},
        {bad.url("/redirect-file"), "redirección no permitida: file:///etc/passwd"},
    };
    for (const auto& c : cases) {
        // Only the address changes between cases. The updater keeps its state and feed, so the
        // comparison below would notice a failure that cleared or replaced the feed.
        t.u->feed_url = c.url;
        UpdateState st = check_update(*t.u, "en");
        const auto* f = as<UpdateState::Failed>(st);
        ASSERT_TRUE(f) << c.url;
        EXPECT_EQ(f->error, c.error);
        EXPECT_EQ(*t.u->feed(), stored);
    }
    // A refused connection is the client's text.
    t.u->feed_url = "http://127.0.0.1:1/feed.json";
    UpdateState refused = check_update(*t.u, "en");
    const auto* f = as<UpdateState::Failed>(refused);
    ASSERT_TRUE(f);
    // The first letter is left out so that both "Connect" and "connect" match; the rest of the
    // wording belongs to the HTTP client.
    EXPECT_NE(f->error.find("onnect"), std::string::npos) << f->error;
    // A redirect to the same machine is followed.
    bad.redirect("/moved", s.feed());
    t.u->feed_url = bad.url("/moved");
    EXPECT_TRUE(is<UpdateState::Available>(check_update(*t.u, "en")));
}

TEST(UpdateCheck, VersionsNotesAndSnapshot) {
    struct V {
        const char* offered;
        const char* running;
        std::strong_ordering want;
    } versions[] = {
        {"0.3.10", "0.3.9", std::strong_ordering::greater},
        {"0.3.9", "0.3.9", std::strong_ordering::equal},
        {"0.3.9-hotfix", "0.3.9", std::strong_ordering::equal},
        {"0.4.0-rc.1", "0.3.9", std::strong_ordering::greater},
        {"0.3.9.1", "0.3.9", std::strong_ordering::greater},
        {"0.3", "0.3.0", std::strong_ordering::equal},
        {"0.3.8", "0.3.9", std::strong_ordering::less},
        {"1.rc1", "1.0", std::strong_ordering::equal},
        {"+1.0", "1", std::strong_ordering::equal},
        {"99999999999999999999.0", "0.1", std::strong_ordering::less},
        {"", "0.0", std::strong_ordering::equal},
    };
    // Despite its name the function returns an ordering, the offered version against the running
    // one. Only `greater` means there is an update.
    for (const auto& v : versions) EXPECT_EQ(is_newer_version(v.offered, v.running), v.want) << v.offered;

    // Two sets of notes show the order of choice. `both` has the exact language next to a regional
    // form, and the exact one wins; `es_es` has just the regional form, which then serves for
    // "es".
    const std::map<std::string, std::string> both = {{"es", "ES"}, {"es-ES", "ES-ES"}, {"en", "EN"}};
    const std::map<std::string, std::string> es_es = {{"es-ES", "ES-ES"}, {"pt-BR", "PT"}, {"en", "EN"}};
    EXPECT_EQ(choose_notes(both, "es"), "ES");
    EXPECT_EQ(choose_notes(es_es, "es"), "ES-ES");
    // An underscore in the language counts as a hyphen, so "pt_BR" finds "pt-BR".
    EXPECT_EQ(choose_notes(es_es, "pt_BR"), "PT");
    EXPECT_EQ(choose_notes(es_es, "de"), "EN");
    // With no notes at all, not even English, the answer is empty text and not a failure.
    EXPECT_EQ(choose_notes({}, "de"), "");

    TestKey key;
    // No check runs on this updater, so its address is not used. The missing install kind must
    // come out as JSON null, not as an empty string.
    TestUpdater t(key, "http://127.0.0.1:1/", std::nullopt);
    EXPECT_EQ(t.snapshot(), "{\"state\":\"idle\",\"installKind\":null,\"current\":\"0.3.9\"}");
    // Setting a state directly also announces it, which is why the change counter below stands at
    // 1.
    set_update_state(*t.u, UpdateState{UpdateState::Downloading{"0.4.0", 512, 1024}});
    EXPECT_EQ(t.snapshot(),
              "{\"state\":\"downloading\",\"version\":\"0.4.0\",\"done\":512,\"total\":1024,\"installKind\":null,"
              "\"current\":\"0.3.9\"}");
    EXPECT_EQ(t.changes, 1);
    EXPECT_EQ(update_snapshot(UpdateState{UpdateState::Failed{"a \"b\" \\ \n\x01 ñ"}}, "d\"eb", "0.3\\9"),
              "{\"state\":\"failed\",\"error\":\"a \\\"b\\\" \\\\ \\n\\u0001 ñ\",\"installKind\":\"d\\\"eb\","
              "\"current\":\"0.3\\\\9\"}");
    EXPECT_EQ(state_debug(UpdateState{UpdateState::Failed{"a \"b\" \\ \t\n\x1b\xc2\x85 ñ"}}),
              "Failed { error: \"a \\\"b\\\" \\\\ \\t\\n\\u{1b}\\u{85} ñ\" }");
    // Optional fields show as Some(...) or None, while an empty string stays a pair of quotes, so
    // absent and empty can be told apart.
    EXPECT_EQ(state_debug(UpdateState{UpdateState::Available{"0.4.0", "", "deb", std::nullopt, 7}}),
              "Available { version: \"0.4.0\", notes: \"\", kind: Some(\"deb\"), page: None, size: Some(7) }");
    EXPECT_EQ(state_debug(UpdateState{UpdateState::Checking{}}), "Checking");
}

TEST(UpdateDownload, VerifiedPackageAndEveryRefusal) {
    Served s;
    TestUpdater t(s.key, s.feed());
    // No check has run, so there is no feed to take a package from. The refusal is also written to
    // the state, where the page can see it, and not just returned.
    EXPECT_EQ(download_update(*t.u).error().message, "primero buscar");
    EXPECT_EQ(t.u->state().name(), "failed");
    ASSERT_TRUE(is<UpdateState::Available>(check_update(*t.u, "en")));
    // A directory and a file are put in the way before the first download, to show what clearing
    // the folder touches.
    fs::create_directories(t.dir / "updates" / "keep-me");
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the download starts.
    std::ofstream(t.dir / "updates" / "old.deb") << "old";

    auto path = download_update(*t.u);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, t.dir / "updates" / "quorvel.deb");
    EXPECT_EQ(read_all(*path), kPackage);
    UpdateState now = t.u->state();
    const auto* ready = as<UpdateState::Ready>(now);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->path, path->string());
    EXPECT_EQ(ready->notes, "Faster covers");
    EXPECT_EQ(ready_path(*t.u), *path);
    EXPECT_FALSE(fs::exists(t.dir / "updates" / "old.deb"));       // the folder was cleared...
    EXPECT_TRUE(fs::is_directory(t.dir / "updates" / "keep-me"));  // ...of what a file delete removes
    // A ready package that the user deleted is no longer ready.
    fs::remove(*path);
    // The state still says Ready at this point. ready_path looks at the disk as well, so callers
    // should ask it and not rely on the state alone.
    EXPECT_EQ(ready_path(*t.u), std::nullopt);

    // The signed record against what the server sends.
    struct Case {
        std::string body;  // what /pkg/quorvel.deb answers
        int status;
        std::string record;  // what the feed signs
        std::string error;   // empty: ready
    } cases[] = {
        {kPackage + "x", 200, kPackage, "el paquete es más grande de lo firmado"},
        {kPackage.substr(1), 200, kPackage, "el paquete no coincide con lo firmado"},
        {std::string(kPackage.size(), 'z'), 200, kPackage, "el paquete no coincide con lo firmado"},
        {kPackage, 404, kPackage, "HTTP 404 Not Found"},
        {kPackage, 304, kPackage, "HTTP 304 Not Modified"},
        {kPackage, 206, kPackage, ""},
    };
    for (const auto& c : cases) {
        // A new server and a new updater for each row, so no file or state from an earlier row can
        // make a download look successful.
        Served srv("0.4.0", c.record);
        // Replaces the answer that the constructor of Served set up, so it has to come after it.
        srv.web.serve("/pkg/quorvel.deb", c.body, c.status);
        TestUpdater tu(srv.key, srv.feed());
        ASSERT_TRUE(is<UpdateState::Available>(check_update(*tu.u, "en")));
        auto r = download_update(*tu.u);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.status;
            continue;
        }
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(as<UpdateState::Failed>(tu.u->state())->error, c.error);
        // A refused package must leave nothing under the final name, where it could later be
        // mistaken for a finished download.
        EXPECT_FALSE(fs::exists(tu.dir / "updates" / "quorvel.deb")) << c.error;
    }

    // A digest signed in upper case is the same digest.
    {
        // The payload is written out by hand below so that the digest can be put in upper case.
        const std::string upper = text::ascii_upper(sha256_hex(kPackage));
        TestKey key;
        Loopback web;
        std::string p =
            "{\"format\":1,\"app\":\"com.brenholdsystems.music.desktop\",\"version\":\"0.4.0\","
            "\"downloads\":{\"deb\":{\"sha256\":\"" +
            upper + "\",\"size\":" + std::to_string(kPackage.size()) + "}}}";
        // The address has no leading slash, so it is resolved against the feed's own: /feed.json
        // gives a file at the root of the same server. The query takes no part in finding the
        // served path.
        web.serve("/feed.json",
                  envelope(p, key.sign_payload(p), "{\"deb\":\"Quorvel%20Setup%200.4%20\xC3\xB1.deb?sig=abc\"}"));
        web.serve("/Quorvel Setup 0.4 \xC3\xB1.deb", kPackage);  // the server reads the path decoded
        TestUpdater tu(key, web.url("/feed.json"));
        ASSERT_TRUE(is<UpdateState::Available>(check_update(*tu.u, "en")));
        auto r = download_update(*tu.u);
        ASSERT_TRUE(r) << r.error().message;
        // The name is the address's last segment before "?", each unsafe character one "_" (the
        // letter written raw in the feed is percent-encoded by the URL parser, in lower case).
        EXPECT_EQ(r->filename(), "Quorvel_20Setup_200.4_20_c3_b1.deb");
    }
    // A "/" in the query is no part of the name either: the path's last segment is.
    {
        // The query and the fragment both hold slashes. Cutting at the last "/" of the whole
        // address would name the file "y", and dropping just the fragment would give "other.deb".
        Served srv("0.4.0", kPackage, "{\"deb\":\"/pkg/quorvel.deb?from=/mirror/other.deb#x/y\"}");
        TestUpdater tu(srv.key, srv.feed());
        ASSERT_TRUE(is<UpdateState::Available>(check_update(*tu.u, "en")));
        auto r = download_update(*tu.u);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->filename(), "quorvel.deb");
    }
    // Never an older or the same version, whatever the feed lists for this kind.
    {
        // The feed still lists a deb package with an address, and the check has stored it. The
        // download compares the versions itself, so calling it directly does not get round the
        // up-to-date answer.
        Served old("0.3.9");
        TestUpdater tu(old.key, old.feed());
        ASSERT_TRUE(is<UpdateState::UpToDate>(check_update(*tu.u, "en")));
        EXPECT_EQ(download_update(*tu.u).error().message, "la versión 0.3.9 no es más nueva que la instalada (0.3.9)");
    }
    // A kind that cannot update itself has no package.
    {
        // The feed offers a newer version, so the check reports it as available. It is the
        // download that finds nothing for this kind.
        TestUpdater tu(s.key, s.feed(), "flatpak");
        ASSERT_TRUE(is<UpdateState::Available>(check_update(*tu.u, "en")));
        EXPECT_EQ(download_update(*tu.u).error().message, "sin paquete para este equipo");
    }
}

TEST(UpdateDownload, ProgressAtMostEvery300Ms) {
    Served s;
    // In pieces of 4,000 bytes the package takes 26 of them, the last 3 bytes long, so the
    // download has many chances to announce progress.
    s.web.serve_slowly("/pkg/quorvel.deb", kPackage, 4000, 5ms);
    TestUpdater t(s.key, s.feed());
    ASSERT_TRUE(is<UpdateState::Available>(check_update(*t.u, "en")));
    // Every look at the clock moves it on by 120 ms; each announcement notes the clock's time.
    auto fake = std::make_shared<std::chrono::steady_clock::time_point>();
    // The time moves first and is then returned, so the first look reads start + 120 ms.
    t.u->monotonic = [fake] { return *fake += 120ms; };
    std::vector<std::chrono::steady_clock::time_point> at;
    std::vector<uint64_t> done;
    // The callback asks the updater for its state, so the new state has to be in place before the
    // change is announced.
    t.u->on_change = [&] {
        UpdateState now = t.u->state();
        if (const auto* d = std::get_if<UpdateState::Downloading>(&now.v)) {
            // Reads the time without moving it, so recording an announcement does not disturb the
            // spacing being measured.
            at.push_back(*fake);
            done.push_back(d->done);
            EXPECT_EQ(d->total, kPackage.size());
            EXPECT_EQ(d->version, "0.4.0");
        }
    };
    const auto start = *fake;
    ASSERT_TRUE(download_update(*t.u));
    EXPECT_EQ(t.u->state().name(), "ready");
    ASSERT_FALSE(at.empty());
    // The file was made at start + 120 ms; then more than 300 ms between announcements.
    EXPECT_GT(at[0] - (start + 120ms), 300ms);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GT(at[i] - at[i - 1], 300ms);
    // The byte count may repeat but must not go back.
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));

    // A clock that does not move: no progress at all, straight to Ready.
    TestUpdater quick(s.key, s.feed());
    ASSERT_TRUE(is<UpdateState::Available>(check_update(*quick.u, "en")));
    auto still = std::chrono::steady_clock::now();
    // The time that has passed is zero at every look, so the spacing rule lets no progress
    // through.
    quick.u->monotonic = [still] { return still; };
    // Counted after the check, so that the single change expected below is the one to Ready.
    const int c0 = quick.changes;
    ASSERT_TRUE(download_update(*quick.u));
    EXPECT_EQ(quick.changes, c0 + 1);
    EXPECT_EQ(quick.u->state().name(), "ready");
}

TEST(UpdateDownload, OneRunAtATime) {
    Served s;
    // Pieces of 10,000 bytes with 20 ms between them keep the first download busy long enough for
    // the second to arrive.
    s.web.serve_slowly("/pkg/quorvel.deb", kPackage, 10000, 20ms);
    TestUpdater t(s.key, s.feed());
    ASSERT_TRUE(is<UpdateState::Available>(check_update(*t.u, "en")));
    Result<fs::path> a, b;
    std::thread first([&] { a = download_update(*t.u); });
    // The second caller comes while the first is receiving the package (which trickles in over
    // ten pauses).
    EXPECT_TRUE(wait_until([&] { return s.web.hits("/pkg/quorvel.deb") == 1; }, std::chrono::seconds(60)));
    std::thread second([&] { b = download_update(*t.u); });
    // Both threads are joined before their results are read, since `a` and `b` are written by them
    // without a lock.
    first.join();
    second.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(read_all(*a), kPackage);
    EXPECT_EQ(s.web.hits("/pkg/quorvel.deb"), 1u);  // the second caller waited for the first's result
    // Another updater on the same folder (another process, say the command line) finds the
    // verified package and keeps it.
    Updater other;
    other.data_dir = t.dir.path;
    other.feed_url = s.feed();
    other.current = "0.3.9";
    other.kind = "deb";
    other.keys = t.u->keys;
    ASSERT_TRUE(is<UpdateState::Available>(check_update(other, "en")));
    auto c = download_update(other);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, *a);
    // Still one request: the file on disk matches the signed record, so it is kept, not cleared
    // away like the leftovers in the earlier test.
    EXPECT_EQ(s.web.hits("/pkg/quorvel.deb"), 1u);
}

TEST(UpdateInstall, VerifiedCopyHandedToTheDesktop) {
    Served s;
    TestUpdater t(s.key, s.feed());
    std::atomic<bool> installing{false};
    std::vector<std::string> calls;
    // The hooks get a pointer to the flag that marks an install under way, then the save, pause
    // and exit steps. Each step writes its name into one list, so their order can be checked as
    // well as their number.
    InstallHooks hooks{&installing, [&] { calls.push_back("save"); }, [&] { calls.push_back("pause"); },
                       [&] { calls.push_back("exit"); }};
    // Without a ready package the given path does not matter. The flag must be left clear, or a
    // later install would be taken for a second one.
    EXPECT_EQ(install_update(*t.u, t.dir / "nothing.deb", hooks).error().message, "sin actualización lista");
    EXPECT_FALSE(installing);
    ASSERT_TRUE(is<UpdateState::Available>(check_update(*t.u, "en")));
    auto path = download_update(*t.u);
    ASSERT_TRUE(path);

    // No application for the package's type: the manual command instead.
    t.opener->handler = false;
    auto manual = install_update(*t.u, *path, hooks);
    ASSERT_FALSE(manual);
    EXPECT_NE(manual.error().message.find("update_manual"), std::string::npos);
    EXPECT_FALSE(installing);
    EXPECT_TRUE(calls.empty());
    t.opener->handler = true;

    // Intact: settings saved, the verified copy launched from a private folder, paused, exit.
    ASSERT_TRUE(install_update(*t.u, *path, hooks));
    // Saving comes before exit because nothing can be written once the application is gone.
    EXPECT_EQ(calls, (std::vector<std::string>{"save", "pause", "exit"}));
    // Success leaves the flag set: the application is on its way out and must not start a second
    // install.
    EXPECT_TRUE(installing);
    ASSERT_EQ(t.opener->launched.size(), 1u);
    // The bytes seen at launch are compared, since the file opened is a copy and not the download
    // itself.
    EXPECT_EQ(t.opener->launched_bytes[0], kPackage);
    EXPECT_EQ(t.opener->launched[0].filename(), "quorvel.deb");
    struct stat st {};
    // The copy's folder belongs to the current user and is closed to the others, so another
    // ordinary account cannot swap the file between its verification and its opening.
    ASSERT_EQ(::stat(t.opener->launched[0].parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // A second install while the first runs does nothing.
    ASSERT_TRUE(install_update(*t.u, *path, hooks));
    EXPECT_EQ(t.opener->launched.size(), 1u);

    // A package changed after its download is deleted, never launched.
    installing = false;
    calls.clear();
    // The new content has the same length as the old, so the size check passes and the digest has
    // to find the change.
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << std::string(kPackage.size(), 'x');
    EXPECT_EQ(install_update(*t.u, *path, hooks).error().message, "el paquete no coincide con lo firmado");
    EXPECT_FALSE(fs::exists(*path));
    EXPECT_FALSE(installing);
    // Gone: the file system's message.
    auto gone = install_update(*t.u, *path, hooks);
    EXPECT_NE(gone.error().message.find("No such file"), std::string::npos) << gone.error().message;
    // No hook ran in either failed attempt: the package is verified before the settings are saved.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(t.opener->launched.size(), 1u);
}

TEST(UpdateInstall, ManualCommandRevealAndPage) {
    // The page is part of the signed payload, so a plain http address is refused here although its
    // signature is good.
    Served s("0.4.0", kPackage, "{\"deb\":\"/pkg/quorvel.deb\"}", ",\"page\":\"http://plain.example/r\"");
    TestUpdater t(s.key, s.feed(), "rpm");
    auto manual = json::parse(manual_install_command(*t.u)).value();
    // With nothing downloaded the command is still formed, with an empty path in quotes. The page
    // can read both fields without a special case.
    EXPECT_EQ(manual.find("path")->as_string(), "");
    EXPECT_EQ(manual.find("command")->as_string(), "sudo dnf install -y ''");
    EXPECT_EQ(reveal_update(*t.u).error().message, "no_update");
    // Before any check there is no feed and so no page in it; the product page is opened.
    ASSERT_TRUE(open_update_page(*t.u));
    ASSERT_TRUE(is<UpdateState::Available>(check_update(*t.u, "en")));
    ASSERT_TRUE(open_update_page(*t.u));  // a plain-http page opens the product page instead
    EXPECT_EQ(t.opener->opened,
              (std::vector<std::string>{"https://example.org/quorvel", "https://example.org/quorvel"}));
    Served https("0.4.0", kPackage, "{}", ",\"page\":\"https://rel.example/0.4.0\"");
    TestUpdater h(https.key, https.feed(), "rpm");
    ASSERT_TRUE(is<UpdateState::Available>(check_update(*h.u, "en")));
    ASSERT_TRUE(open_update_page(*h.u));
    EXPECT_EQ(h.opener->opened.back(), "https://rel.example/0.4.0");

    // With a ready package: the path (in any kind's command, quoted for the shell) and reveal.
    set_update_state(*t.u, UpdateState{UpdateState::Ready{"0.4.0", (t.dir / "it's.deb").string(), ""}});
    // The file must exist, because a ready package counts only while it is on disk.
    std::ofstream(t.dir / "it's.deb") << "x";
    manual = json::parse(manual_install_command(*t.u)).value();
    // The extension decides the command: a .deb gets apt although this updater's kind is "rpm".
    // The apostrophe is written as close quote, escaped quote, open quote.
    EXPECT_EQ(manual.find("command")->as_string(), "sudo apt install '" + t.dir.path.string() + "/it'\\''s.deb'");
    ASSERT_TRUE(reveal_update(*t.u));
    EXPECT_EQ(t.opener->revealed.back(), t.dir / "it's.deb");
}

TEST(InstallKind, ProbesOverrideAndRules) {
    // The rows fix the order of the rules. On Windows msix comes first, then the nsis uninstaller,
    // and nothing more. Elsewhere it is appimage, flatpak, the marker, dpkg and then rpm. A marker
    // reading "portable" is passed over, so the row that also has dpkg_owns ends as "deb".
    struct P {
        Probe probe;
        std::optional<std::string> kind;
    } probes[] = {
        {Probe{.msix = true, .windows = true}, "msix"},
        {Probe{.windows = true, .nsis_uninstaller = true}, "nsis"},
        {Probe{.windows = true, .appimage = true}, std::nullopt},  // nothing else counts on Windows
        {Probe{.appimage = true, .flatpak = true}, "appimage"},
        {Probe{.flatpak = true, .dpkg_owns = true}, "flatpak"},
        {Probe{.marker = "rpm", .dpkg_owns = true}, "rpm"},
        {Probe{.marker = "portable", .dpkg_owns = true}, "deb"},
        {Probe{.rpm_owns = true}, "rpm"},
        {Probe{}, std::nullopt},
    };
    for (const auto& p : probes) EXPECT_EQ(kind_from_probe(p.probe), p.kind) << probe_debug(p.probe);
    EXPECT_EQ(probe_debug(Probe{.marker = "deb"}),
              "Probe { msix: false, windows: false, nsis_uninstaller: false, appimage: false, flatpak: false, "
              "marker: Some(\"deb\"), dpkg_owns: false, rpm_owns: false }");

    // The detection on injected surroundings.
    std::map<std::string, std::string> env;
    std::map<fs::path, std::string> files;
    fs::path program = "/usr/bin/quorvel";
    int asked = 0;
    ProbeEnv pe;
    pe.getenv = [&](const char* n) -> std::optional<std::string> {
        auto it = env.find(n);
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    pe.exists = [&](const fs::path& p) { return files.contains(p); };
    pe.program = [&] { return std::optional<fs::path>(program); };
    pe.read_text = [&](const fs::path& p) -> std::optional<std::string> {
        auto it = files.find(p);
        return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    pe.dpkg_owns = [&](const fs::path& p) {
        // Counts the questions put to both package databases, to show when they are skipped.
        ++asked;
        return p == "/usr/bin/quorvel";
    };
    pe.rpm_owns = [&](const fs::path&) {
        ++asked;
        return false;
    };
    // No variable is set and no file exists, so the answer comes from dpkg owning the program in
    // /usr/bin.
    EXPECT_EQ(detect_kind_with(pe), "deb");
    program = "/home/me/build/quorvel";  // a build folder: no package database is asked
    asked = 0;
    EXPECT_EQ(detect_kind_with(pe), std::nullopt);
    EXPECT_EQ(asked, 0);
    // The marker is found from the program's place: /home/me/build/quorvel leads to /home/me and
    // from there to share. The newline at its end is dropped before the kind is compared.
    files["/home/me/share/quorvel/install-kind"] = "appimage\n";
    EXPECT_EQ(detect_kind_with(pe), "appimage");
    // The content is empty, so it is the file's existence that counts. It outranks the marker set
    // above, which is still there.
    files["/.flatpak-info"] = "";
    EXPECT_EQ(detect_kind_with(pe), "flatpak");
    // Outranks the flatpak file, in the same order as in the table of probes.
    env["APPIMAGE"] = "/home/me/Q.AppImage";
    EXPECT_EQ(detect_kind_with(pe), "appimage");
    env["MUSIC_UPDATE_KIND"] = "deb";
    EXPECT_EQ(detect_kind_with(pe), "deb");
    // The override is taken as it stands, even a kind that a marker file may not name.
    env["MUSIC_UPDATE_KIND"] = "portable";
    EXPECT_EQ(detect_kind_with(pe), "portable");
    // Set but empty means no kind at all. It does not fall back to detection, which would answer
    // "appimage" from the variable still set above.
    env["MUSIC_UPDATE_KIND"] = "";
    EXPECT_EQ(detect_kind_with(pe), std::nullopt);

    Feed feed;
    // The pair after each kind is its digest and size. The feed lists four kinds but gives
    // addresses for three, so both lists have to be consulted.
    feed.downloads = {{"nsis", {"a", 1}}, {"deb", {"b", 2}}, {"msix", {"c", 3}}, {"portable", {"d", 4}}};
    feed.urls = {{"nsis", "https://x/n"}, {"msix", "https://x/m"}, {"portable", "https://x/p"}};
    EXPECT_EQ(self_update_key("nsis", feed), "nsis");
    // Has both a record and an address and is still refused, as "portable" is below: the kind
    // itself must be one that can update itself.
    EXPECT_EQ(self_update_key("msix", feed), std::nullopt);
    EXPECT_EQ(self_update_key("flatpak", feed), std::nullopt);
    EXPECT_EQ(self_update_key("deb", feed), std::nullopt);  // no address for it
    EXPECT_EQ(self_update_key("portable", feed), std::nullopt);
    EXPECT_EQ(self_update_key(std::nullopt, feed), std::nullopt);

    // One "_" stands for one character, not one byte. The accented letter has two bytes and the
    // euro sign below has three, and both become a single "_".
    EXPECT_EQ(safe_file_component("Quorvel Setup 0.4 \xC3\xB1.exe"), "Quorvel_Setup_0.4__.exe");
    EXPECT_EQ(safe_file_component("pkg%201.deb"), "pkg_201.deb");
    EXPECT_EQ(safe_file_component("a/b\xE2\x82\xAC+c"), "a_b__c");

    // The extension is looked at before the kind, so a .deb gets apt even under "rpm". An AppImage
    // is copied over the running one when that path is known, and is otherwise just made
    // executable. The Windows command uses double quotes, the others single ones.
    struct M {
        std::string path;
        std::optional<std::string> kind;
        std::optional<std::string> appimage;
        std::string command;
    } commands[] = {
        {"/d/q.deb", "deb", std::nullopt, "sudo apt install '/d/q.deb'"},
        {"/d/q.exe", "nsis", std::nullopt, "\"/d/q.exe\" /P /UPDATE /R"},
        {"/d/q.AppImage", "appimage", "/opt/Q.AppImage",
         "cp '/d/q.AppImage' '/opt/Q.AppImage' && chmod +x '/opt/Q.AppImage'"},
        {"/d/q.AppImage", "appimage", std::nullopt, "chmod +x '/d/q.AppImage'"},
        {"/d/q.deb", "rpm", std::nullopt, "sudo apt install '/d/q.deb'"},
        {"/d/q.rpm", "rpm", std::nullopt, "sudo dnf install -y '/d/q.rpm'"},
        {"/d/q.rpm", "portable", std::nullopt, "sudo dnf install -y '/d/q.rpm'"},
        {".deb", std::nullopt, std::nullopt, "sudo apt install '.deb'"},
        // A quote in a path cannot end the quoting early.
        {"/d/'; rm -rf ~; '.deb", "deb", std::nullopt, "sudo apt install '/d/'\\''; rm -rf ~; '\\''.deb'"},
    };
    for (const auto& m : commands) EXPECT_EQ(manual_install_text(m.path, m.kind, m.appimage), m.command) << m.path;
}

TEST(UpdateChecker, DelaysSpacingAndSwitches) {
    // A plain number, with or without "+", is taken as seconds. Unset, empty, negative or trailing
    // text falls back to 20, and so does 18446744073709551616, which is one more than 64 bits can
    // hold.
    struct D {
        const char* value;
        long seconds;
    } delays[] = {{nullptr, 20}, {"0", 0}, {"+5", 5}, {"-5", 20},
                  {"abc", 20},   {"", 20}, {"+", 20}, {"18446744073709551616", 20},
                  {"7 ", 20}};
    for (const auto& d : delays)
        EXPECT_EQ(first_check_delay(d.value).count(), d.seconds) << (d.value ? d.value : "unset");

    Served s;
    TestUpdater t(s.key, s.feed());
    // Starts at zero, so the time since its epoch is the time passed in the test.
    std::chrono::steady_clock::time_point clock{};
    std::vector<long> slept;
    std::vector<long> checks;  // clock seconds at each check
    bool auto_on = true;
    int passes = 0;
    CheckerEnv env;
    // Sleeping moves the clock on instead of waiting, so hours of checking run at once.
    env.sleep = [&](std::chrono::seconds d) {
        slept.push_back(static_cast<long>(d.count()));
        clock += d;
    };
    env.now = [&] { return clock; };
    env.auto_update = [&] { return auto_on; };
    env.language = [] { return std::string("en"); };
    // Says yes 60 times and then no. The counter stays past the limit afterwards, so it must be
    // reset before the checker is run again.
    env.keep_going = [&] { return passes++ < 60; };  // 60 passes of 300 s: five hours
    size_t before = s.web.hits("/feed.json");
    // Every check begins with the state "checking", so noting the clock there gives the start of
    // each one.
    t.u->on_change = [&] {
        if (t.u->state().name() == "checking")
            checks.push_back(
                static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(clock.time_since_epoch()).count()));
    };
    run_update_checker(*t.u, std::chrono::seconds(5), env);
    EXPECT_EQ(slept.front(), 5);
    // The first entry is the opening delay; the 60 after it are one sleep for each pass.
    EXPECT_EQ(std::count(slept.begin() + 1, slept.end(), 300), 60);
    // Checked after the first delay, then once 4 hours later, not every 300 s; the first check's
    // package was downloaded, so the second pass found it ready and never checked.
    EXPECT_EQ(checks, (std::vector<long>{5}));
    EXPECT_EQ(s.web.hits("/feed.json") - before, 1u);
    EXPECT_EQ(t.u->state().name(), "ready");

    // With no package to download, checks come back every 4 hours; with the switch off, never.
    fs::remove(*ready_path(*t.u));
    // This kind has no package of its own, so the state stays "available" and does not settle at
    // "ready".
    t.u->kind = "flatpak";
    passes = 0;
    checks.clear();
    clock = {};
    run_update_checker(*t.u, std::chrono::seconds(0), env);
    // Sixty passes of 300 s cover 18,000 s. The second check falls due at 14,400 s, and a third at
    // 28,800 s would be past the end.
    EXPECT_EQ(checks, (std::vector<long>{0, 14400}));
    auto_on = false;
    passes = 0;
    checks.clear();
    run_update_checker(*t.u, std::chrono::seconds(0), env);
    EXPECT_TRUE(checks.empty());

    // The switch counts by being set, even to empty text. A feed address in the environment turns
    // the checker on again, whatever the switch says.
    struct E {
        const char* no_update;
        const char* feed;
        bool on;
    } switches[] = {{nullptr, nullptr, true},
                    {"1", nullptr, false},
                    {"", nullptr, false},
                    {"1", "http://127.0.0.1:1/f", true},
                    {nullptr, "http://example.com/", true}};
    for (const auto& e : switches) {
        // Both variables are set or removed for each row, so nothing carries over from the row
        // before or from the environment the tests were started in.
        if (e.no_update)
            setenv("QUORVEL_NO_UPDATE", e.no_update, 1);
        else
            unsetenv("QUORVEL_NO_UPDATE");
        if (e.feed)
            setenv("QUORVEL_UPDATE_FEED", e.feed, 1);
        else
            unsetenv("QUORVEL_UPDATE_FEED");
        EXPECT_EQ(update_checker_enabled(), e.on) << (e.no_update ? e.no_update : "-") << (e.feed ? e.feed : "-");
    }
    // The feed address from the environment, when the rule accepts it.
    struct F {
        const char* value;
        const char* chosen;
    } feeds[] = {{"https://u.example/f.json", "https://u.example/f.json"},
                 {"http://localhost:8080/f", "http://localhost:8080/f"},
                 {"http://127.0.0.1/f", "http://127.0.0.1/f"},
                 {"http://u.example/f", "https://maker.example/feed"},
                 {"file://localhost/f", "https://maker.example/feed"},
                 {"http://localhost\\@u.example/f", "https://maker.example/feed"}};
    for (const auto& f : feeds) {
        setenv("QUORVEL_UPDATE_FEED", f.value, 1);
        EXPECT_EQ(choose_feed_url("https://maker.example/feed"), f.chosen);
    }
    // The environment belongs to the whole process, so both variables are removed before other
    // tests run.
    unsetenv("QUORVEL_UPDATE_FEED");
    unsetenv("QUORVEL_NO_UPDATE");
}

namespace {
// Keeps the emitted events for later checks. The name is copied into a string because a view may
// not outlast the call.
struct Recorder : AppHandle {
    std::vector<std::pair<std::string, json::Value>> events;
    void emit(std::string_view e, const json::Value& v) override { events.emplace_back(std::string(e), v); }
    void show_main_window() override {}
    void exit(int) override {}
};
}  // namespace

TEST(UpdateChecker, EventGoesToTheFirstApplicationSet) {
    // The handle cell is process-wide and set once, and other tests of this program (the window
    // set-up) fill it: the check runs in a fresh copy of the program where nothing set it yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            emit_update();  // nothing set yet: nothing happens
            auto first = std::make_shared<Recorder>();
            auto second = std::make_shared<Recorder>();
            set_update_app(first);
            set_update_app(second);
            emit_update();
            bool ok = first->events.size() == 1 && first->events[0].first == "update" &&
                      first->events[0].second.is_null() && second->events.empty();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(UpdateNow, LinesAndExitCodes) {
    // Collects the printed lines as the result and hands the exit code back through `code`. The
    // codes checked below are 0 for up to date or downloaded, 2 for a version without a package
    // here, and 3 for a failure.
    auto run = [](Updater& u, int& code) {
        std::vector<std::string> lines;
        code = update_now(u, [&](std::string_view l) { lines.emplace_back(l); });
        return lines;
    };
    int code = -1;
    {
        Served s;
        TestUpdater t(s.key, s.feed());
        auto lines = run(*t.u, code);
        EXPECT_EQ(code, 0);
        const std::string path = (t.dir / "updates" / "quorvel.deb").string();
        EXPECT_EQ(lines,
                  (std::vector<std::string>{"versión 0.4.0 disponible: paquete «deb»", "bajado y verificado: " + path,
                                            "para instalarlo: sudo apt install '" + path + "'"}));
    }
    {
        Served s("0.3.9");
        TestUpdater t(s.key, s.feed());
        EXPECT_EQ(run(*t.u, code), std::vector<std::string>{"al día (0.3.9)"});
        EXPECT_EQ(code, 0);
    }
    {
        Served s("0.4.0", kPackage, "{}", ",\"page\":\"https://rel.example/0.4.0\"");
        TestUpdater t(s.key, s.feed(), "msix");
        EXPECT_EQ(run(*t.u, code),
                  std::vector<std::string>{"versión 0.4.0 disponible SIN paquete para este equipo: abrir la página "
                                           "https://rel.example/0.4.0"});
        EXPECT_EQ(code, 2);
        // An unknown install kind gives the same line and code as a kind that cannot update
        // itself.
        TestUpdater none(s.key, s.feed(), std::nullopt);
        EXPECT_EQ(run(*none.u, code),
                  std::vector<std::string>{"versión 0.4.0 disponible SIN paquete para este equipo: abrir la página "
                                           "https://rel.example/0.4.0"});
        EXPECT_EQ(code, 2);
    }
    {
        Loopback web;
        web.serve("/feed.json", "", 404);
        TestKey key;
        TestUpdater t(key, web.url("/feed.json"));
        EXPECT_EQ(run(*t.u, code), std::vector<std::string>{"fallo: Failed { error: \"HTTP 404 Not Found\" }"});
        EXPECT_EQ(code, 3);
        // The key's name contains a quote. It goes into the error as it is and is escaped when the
        // state is printed, so the line shows it with a backslash.
        web.serve("/quote.json", "{\"format\":1,\"key\":\"m\\\"9\"}");
        t.u->feed_url = web.url("/quote.json");
        EXPECT_EQ(run(*t.u, code), std::vector<std::string>{"fallo: Failed { error: \"llave m\\\"9 desconocida\" }"});
    }
    {
        // The feed signs another digest than the package served has.
        Served s;
        TestUpdater t(s.key, s.feed(), "nsis");
        // The payload is properly signed and has the right size, so the check succeeds and the
        // digest alone stops the download. That gives a first line about the available version and
        // a second about the failure.
        std::string p =
            "{\"format\":1,\"app\":\"com.brenholdsystems.music.desktop\",\"version\":\"0.4.0\","
            "\"downloads\":{\"nsis\":{\"sha256\":\"" +
            sha256_hex("another package") + "\",\"size\":" + std::to_string(kPackage.size()) + "}}}";
        // The nsis entry points at a path ending in .deb. The package is chosen by its kind in the
        // feed, not by the extension.
        s.web.serve("/feed.json", envelope(p, s.key.sign_payload(p), "{\"nsis\":\"/pkg/quorvel.deb\"}"));
        auto lines = run(*t.u, code);
        EXPECT_EQ(lines, (std::vector<std::string>{"versión 0.4.0 disponible: paquete «nsis»",
                                                   "fallo al bajar: el paquete no coincide con lo firmado"}));
        EXPECT_EQ(code, 3);
    }
}

// The download a check starts belongs to the state's threads: their end waits for one under way.
// (A job not yet begun is dropped by the stop, so the stop comes once the package is asked for.)
TEST(UpdateCommands, TheEndOfTheThreadsWaitsForTheDownload) {
    Served s;
    // Eleven pieces with 40 ms between them leave the download under way when the threads are told
    // to stop.
    s.web.serve_slowly("/pkg/quorvel.deb", kPackage, 10000, std::chrono::milliseconds(40));
    TestUpdater t(s.key, s.feed());
    auto st = make_state(t.dir.path, true);
    // The state and the test share one updater, so the test can watch what the commands do to it.
    st->updater = t.u;
    // Secrets are kept in memory, so the test does not depend on the system's key store.
    st->secrets = memory_secret_store();
    auto checked = json::parse(invoke_and_wait(st, "update_check", "{}").value()).value();
    // The command answers with the result of the check and does not wait for the download that it
    // starts.
    EXPECT_EQ(checked.find("state")->as_string(), "available");
    ASSERT_TRUE(
        quorvel::testing::wait_until([&] { return s.web.hits("/pkg/quorvel.deb") > 0; }, std::chrono::minutes(1)));
    EXPECT_TRUE(stop_app_threads(*st, std::chrono::minutes(2)));
    // Read without waiting: once the threads have ended, the download must already have finished.
    EXPECT_EQ(t.u->state().name(), "ready");
}

TEST(UpdateCommands, AnswerThePage) {
    Served s;
    TestUpdater t(s.key, s.feed());
    auto st = make_state(t.dir.path, true);
    st->updater = t.u;
    st->secrets = memory_secret_store();
    auto call = [&](std::string_view name) { return invoke_and_wait(st, name, "{}"); };

    EXPECT_EQ(call("update_state").value(), "{\"state\":\"idle\",\"installKind\":\"deb\",\"current\":\"0.3.9\"}");
    // A command's error is the bare code, which the page can compare as it stands.
    EXPECT_EQ(call("update_reveal").error(), "no_update");
    auto manual = json::parse(call("update_manual").value()).value();
    EXPECT_EQ(manual.find("path")->as_string(), "");
    EXPECT_EQ(manual.find("command")->as_string(), "sudo apt install ''");
    EXPECT_EQ(call("update_open_page").value(), "null");
    EXPECT_EQ(t.opener->opened.back(), "https://example.org/quorvel");

    // A failed check is a snapshot, not an error of the command.
    t.u->feed_url = s.web.url("/nothing-here");
    auto failed = json::parse(call("update_check").value()).value();
    EXPECT_EQ(failed.find("state")->as_string(), "failed");
    EXPECT_EQ(failed.find("error")->as_string(), "HTTP 404 Not Found");

    // A check that finds a package this computer can use starts its download at once.
    t.u->feed_url = s.feed();
    auto checked = json::parse(call("update_check").value()).value();
    EXPECT_EQ(checked.find("state")->as_string(), "available");
    ASSERT_TRUE(wait_until([&] { return t.u->state().name() == "ready"; }, std::chrono::seconds(20)));
    // With the package ready, a check sends no request.
    const size_t feeds = s.web.hits("/feed.json");
    EXPECT_EQ(json::parse(call("update_check").value()).value().find("state")->as_string(), "ready");
    EXPECT_EQ(s.web.hits("/feed.json"), feeds);
    EXPECT_EQ(call("update_reveal").value(), "null");
    EXPECT_EQ(t.opener->revealed.back(), t.dir / "updates" / "quorvel.deb");

    // Install: no application for the package → exactly "update_manual"; with one → null, the
    // settings written and the application asked to exit.
    t.opener->handler = false;
    // The failed install leaves the package ready and the flag clear, so the same command works
    // below once there is an application for it.
    EXPECT_EQ(call("update_install").error(), "update_manual");
    EXPECT_FALSE(st->installing);
    t.opener->handler = true;
    EXPECT_EQ(call("update_install").value(), "null");
    EXPECT_TRUE(st->installing);
    // Written by the install itself, since no other command in this test changes the settings.
    EXPECT_TRUE(fs::exists(t.dir / "settings.json"));
    EXPECT_EQ(t.opener->launched.size(), 1u);
    EXPECT_EQ(call("update_install").value(), "null");  // already installing: nothing more
    EXPECT_EQ(t.opener->launched.size(), 1u);
}
