// The sync group, recovery, pairing, LAN peer, hand-off and sync-now commands.
#include <algorithm>
#include <chrono>
#include <thread>

#include "base/text/unicode.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "core/library/devices.hpp"
#include "core/library/folders.hpp"
#include "core/library/kv.hpp"
#include "core/library/lookup.hpp"
#include "core/library/records.hpp"
#include "core/scan/scan.hpp"
#include "desktop/commands/account.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/commands/qr.hpp"
#include "desktop/commands/sync_pass.hpp"
#include "desktop/lan/lan_service.hpp"
#include "desktop/player/player_bridge.hpp"
#include "desktop/threads/scan.hpp"
#include "sync/account/account_sync.hpp"
#include "sync/account/client.hpp"
#include "sync/keys/key_file.hpp"
#include "sync/keys/recovery.hpp"
#include "sync/keys/seal.hpp"
#include "sync/lan/discovery.hpp"
#include "sync/lan/pair_client.hpp"
#include "sync/lan/pairing.hpp"
#include "sync/lan/registry.hpp"
#include "sync/state/devices.hpp"

namespace quorvel::desktop::commands {

namespace {

// Copies byte for byte. std::copy checks no bounds, so Key32 must be at least as long as SyncKey.
sync::Key32 as_key(const SyncKey& k) {
    sync::Key32 out;
    std::copy(k.begin(), k.end(), out.begin());
    return out;
}

// Returns a copy, so callers can go on to network or file work without holding the sync lock.
std::optional<SyncKey> current_key(AppState& st) {
    auto lk = st.sync.lock();
    return lk->sync_key;
}

// The settings lock ends with the inner block and is not held while save_settings runs.
void set_mode(AppState& st, std::string mode) {
    {
        auto lk = st.settings.lock();
        lk->sync_mode = std::move(mode);
    }
    save_settings(st);
}

// Goes through the sync writer's own JSON text, so the page gets the same members as that writer
// gives; text that does not parse becomes null.
json::Value now_playing_value(const sync::NowPlaying& np) {
    auto v = json::parse(sync::write_now_playing(np));
    return v ? *v : json::Value();
}

// Compares whole path components, so /a/music-old is not inside /a/music although the text begins
// alike. A folder counts as inside itself. The paths are taken as written: no links are resolved.
bool inside(const std::filesystem::path& child, const std::filesystem::path& root) {
    auto c = child.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (r->empty()) continue;
        if (c == child.end() || *c != *r) return false;
    }
    return true;
}

// The sync folder joins the library when it lies outside every library folder.
void adopt_sync_folder(AppState& st) {
    auto folder = sync_folder_path(st);
    if (!folder) return;
    std::vector<std::string> roots;
    {
        // The roots are copied out so that the comparison and the directory creation below run
        // without the library lock.
        auto lk = st.db.lock();
        roots = core::list_folders(*lk);
    }
    for (const auto& r : roots)
        if (inside(*folder, r)) return;
    // A failure to create the folder is not reported; it is added and scanned regardless.
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    {
        auto lk = st.db.lock();
        (void)core::add_library_folder(*lk, folder->string(), now_ms());  // ignored: the folder is scanned all the same
    }
    start_scan(st, std::vector<std::filesystem::path>{*folder});
}

// The name a device goes by now: that of its newest now-playing record, unless it paired since
// under another. The record's own name, not the row's: the row takes the name of whichever record
// came last, an older one (relayed, or the account's copy) included.
std::string name_now(const sync::lan::PairedDevice* pairing, const sync::DeviceEntry* record) {
    // With a pairing at 500, a record last seen at 700 gives the name, and so does one at exactly
    // 500; one at 300 is older, so the pairing's name stands.
    if (record && (!pairing || pairing->paired_at <= record->last_seen))
        return record->now_playing ? record->now_playing->device_name : record->name;
    return pairing ? pairing->name : std::string();
}

}  // namespace

CommandResult sync_status(Call& c) {
    AppState& st = c.st;
    const auto folder = sync_folder_path(st);
    json::Value v = json::Value::object();
    // Until the screen has drawn it (notice_seen): a sync.key that held no key, and the name it
    // is kept under, or why it could not be moved aside.
    const std::optional<FileNotice> key_notice = sync_key_notice(st);
    // Both locks are held to the end, so runtime state and settings are each seen at one moment.
    // The order is sync, then settings, then the library inside them; code that nests these locks
    // the other way round can deadlock with this.
    auto sync_lock = st.sync.lock();
    auto settings_lock = st.settings.lock();
    const SyncRuntime& sr = *sync_lock;
    const AppSettings& s = *settings_lock;
    int64_t pending = 0;
    std::vector<sync::lan::PairedDevice> paired;
    std::string own_id;
    std::vector<sync::DeviceEntry> devices;
    {
        // The library lock is taken anew for each query, so the four results need not come from
        // the same instant. A list that cannot be read stays empty and the status is still
        // answered.
        auto lk = st.db.lock();
        pending = core::sync_outbox_size(*lk);
    }
    {
        auto lk = st.db.lock();
        if (auto p = sync::lan::list_paired_devices(*lk)) paired = std::move(*p);
    }
    {
        auto lk = st.db.lock();
        own_id = core::device_id(*lk);
    }
    {
        auto lk = st.db.lock();
        if (auto d = sync::list_devices(*lk)) devices = std::move(*d);
    }
    // At most one of these two members is non-null: the first when the file was kept under another
    // name, the second, with the reason, when it could not be moved.
    v["keyUnreadable"] =
        key_notice && key_notice->kept_as ? json::Value(to_valid_utf8(*key_notice->kept_as)) : json::Value();
    v["keyUnreadableStays"] =
        key_notice && !key_notice->kept_as ? json::Value(to_valid_utf8(key_notice->keep_error)) : json::Value();
    v["joined"] = sr.sync_key.has_value();
    // Only the first six characters of the group's id are given, and the key itself is not part of
    // the answer.
    v["group"] = sr.sync_key ? json::Value(sync::group_id(as_key(*sr.sync_key)).substr(0, 6)) : json::Value();
    v["lanPort"] = sr.lan_port ? json::Value(unsigned(*sr.lan_port)) : json::Value();
    v["account"] = s.account_token.has_value();
    json::Value peers = json::Value::array();
    for (const auto& p : s.peers) peers.push_back(p);
    v["peers"] = std::move(peers);
    v["last"] = sr.last ? json::Value(*sr.last) : json::Value();
    v["pending"] = json::Value((long long)pending);
    v["device"] = own_id;
    v["deviceName"] = s.device_name;
    v["serveFiles"] = s.serve_files;
    v["lan"] = s.lan_enabled;
    json::Value dev = json::Value::array();
    for (const auto& d : devices) {
        json::Value e = json::Value::object();
        e["id"] = d.id;
        // Blocked pairings are searched here too, so one can still supply a device's name although
        // the paired list below leaves it out.
        auto pairing = std::ranges::find(paired, d.id, &sync::lan::PairedDevice::id);
        e["name"] = name_now(pairing != paired.end() ? &*pairing : nullptr, &d);
        e["platform"] = d.platform;
        e["last_seen"] = json::Value((long long)d.last_seen);
        e["now_playing"] = d.now_playing ? now_playing_value(*d.now_playing) : json::Value();
        dev.push_back(std::move(e));
    }
    v["devices"] = std::move(dev);
    json::Value pd = json::Value::array();
    for (const auto& p : paired) {
        if (p.blocked) continue;
        json::Value e = sync::lan::paired_device_json(p);
        // Sets the member to null explicitly for a pairing without stats.
        if (!p.stats) e["stats"] = json::Value();
        auto record = std::ranges::find(devices, p.id, &sync::DeviceEntry::id);
        e["name"] = name_now(&p, record != devices.end() ? &*record : nullptr);
        // Its last refusal of this computer, until an exchange or a pairing since.
        auto refused = sr.refused.find(p.id);
        // The times come from exchange_with, which notes a 401 or 403. With a refusal at 900, a
        // last sync at 800 and a pairing at 100 it is shown; a sync at 950 hides it.
        e["refused"] = refused != sr.refused.end() && refused->second > p.last_sync && refused->second > p.paired_at
                           ? json::Value((long long)refused->second)
                           : json::Value();
        pd.push_back(std::move(e));
    }
    v["paired"] = std::move(pd);
    v["phoneSync"] = true;
    v["folder"] = folder ? json::Value(folder->string()) : json::Value();
    v["folderCustom"] = s.sync_folder.has_value();
    v["mode"] = s.sync_mode;
    const int64_t now = now_ms();
    json::Value transfers = json::Value::array();
    for (const auto& [k, t] : sr.transfers) {
        const json::Value* at = t.find("at");
        // Anything but an unsigned integer counts as time 0, which the age test below then drops.
        const int64_t when =
            at && at->is_integer() && at->kind() == json::Value::Kind::Uint ? int64_t(at->as_unsigned()) : 0;
        // A transfer is listed for one minute after its time: at 59,999 ms it still shows, at
        // 60,000 ms it does not.
        if (now - when < 60'000) transfers.push_back(t);
    }
    v["transfers"] = std::move(transfers);
    uint64_t incoming = 0;
    for (const auto& [d, n] : sr.incoming) incoming += n;
    v["incoming"] = json::Value((unsigned long long)incoming);
    v["pairedFlash"] = sr.paired_flash ? json::Value(*sr.paired_flash) : json::Value();
    bool invite = false;
    if (sr.lan_service) {
        auto lk = sr.lan_service->pairing->lock();
        const auto& o = *lk;
        // An offer counts as open while it is unused, has had at most four tries and is younger
        // than kPairSessionMs. The pairing lock is taken inside the sync lock.
        invite = o && !o->used && o->tries <= 4 && now - o->created_at < sync::lan::kPairSessionMs;
    }
    v["inviteOpen"] = invite;
    return answer_value(v);
}

CommandResult sync_start(Call& c) {
    AppState& st = c.st;
    // An existing key is kept, so a repeated call only tries the account group again and restarts
    // the LAN service. A fresh random key would take this device out of its group.
    if (!current_key(st)) {
        if (auto r = write_sync_key(st, sync::random_key32()); !r) return answer_error(r.error().message);
        set_mode(st, "lan");
    }
    (void)join_account_group(st);  // its outcome does not change the answer
    restart_lan(st);
    return answer_null();
}

CommandResult sync_join(Call& c) {
    QV_ARG(passphrase, std::string, "passphrase");
    AppState& st = c.st;
    std::optional<std::string> token;
    {
        auto lk = st.settings.lock();
        token = lk->account_token;
    }
    sync::Key32 key;
    // Without an account the passphrase alone determines the key; with one, it opens the account's
    // vault and the key comes from there. A vault failure returns before anything is written, so
    // the present key stays.
    if (!token) {
        key = sync::phrase_group_key(passphrase);
    } else {
        auto client = sync::account_client_new(sync::account_api_base(), *token);
        auto k = sync::unlock_vault(client, passphrase);
        if (!k) return answer_error(k.error().message);
        key = *k;
    }
    if (auto r = write_sync_key(st, key); !r) return answer_error(r.error().message);
    bool has_token;
    {
        // Read again rather than judged by the earlier copy: no lock was held in between, so the
        // account may have been linked or unlinked meanwhile.
        auto lk = st.settings.lock();
        has_token = lk->account_token.has_value();
    }
    set_mode(st, has_token ? "account" : "phrase");
    restart_lan(st);
    return answer_null();
}

CommandResult sync_leave(Call& c) {
    AppState& st = c.st;
    (void)remove_sync_key(st);  // a missing file is as good as a removed one
    // The key goes first, then a running service is switched off and its open pairing offer
    // withdrawn. Without a service there is nothing more to do.
    auto lk = st.sync.lock();
    if (auto& svc = lk->lan_service) {
        {
            auto sl = svc->settings->lock();
            sl->lan_enabled = false;
        }
        sync::lan::pairing_cancel(*svc);
    }
    return answer_null();
}

CommandResult recovery_export(Call& c) {
    auto key = current_key(c.st);
    if (!key) return answer_error("not_joined");
    // The code carries the group key itself, which recovery_import decodes back, so it must be
    // guarded like the key.
    return answer(sync::recovery_code_encode(as_key(*key)));
}

CommandResult recovery_import(Call& c) {
    QV_ARG(text, std::string, "text");
    // Decoded before anything is written: a bad code leaves the present key, mode and service as
    // they were. A good one replaces the current key.
    auto key = sync::recovery_code_decode(text);
    if (!key) return answer_error("bad_recovery");
    if (auto r = write_sync_key(c.st, *key); !r) return answer_error(r.error().message);
    set_mode(c.st, "lan");
    restart_lan(c.st);
    return answer_null();
}

CommandResult paired_forget(Call& c) {
    QV_ARG(id, std::string, "id");
    auto lk = c.st.db.lock();
    // A blocked pairing is left out of the paired list in sync_status, and exchange_with refuses
    // it with "forgotten_here".
    auto r = sync::lan::block_device(*lk, id);
    if (!r) return answer_error(r.error().message);
    return answer_null();
}

CommandResult sync_folder_set(Call& c) {
    QV_OPT(path, std::string, "path");
    std::optional<std::string> folder;
    // A missing or blank path clears the custom folder, and sync_status then reports folderCustom
    // as false.
    if (path && !text::trim_white_space(*path).empty()) folder = *path;
    {
        auto lk = c.st.settings.lock();
        lk->sync_folder = folder;
    }
    save_settings(c.st);
    // The folder is looked up from the state, so the new setting has to be stored before this
    // call.
    adopt_sync_folder(c.st);
    restart_lan(c.st);
    return answer_null();
}

CommandResult sync_received_clear(Call& c) {
    auto lk = c.st.db.lock();
    auto r = sync::lan::forget_received(*lk, std::nullopt);
    if (!r) return answer_error(r.error().message);
    return answer(*r);
}

// Blocks while the service starts, up to about five seconds, then opens an offer and answers with
// its link, QR image, expiry, hosts and port. LAN sync must be on, and a device without a key gets
// a new one first.
CommandResult pair_start(Call& c) {
    AppState& st = c.st;
    {
        auto lk = st.settings.lock();
        if (!lk->lan_enabled) return answer_error("lan_off");
    }
    if (!current_key(st)) {
        if (auto r = write_sync_key(st, sync::random_key32()); !r) return answer_error(r.error().message);
        set_mode(st, "lan");
    }
    adopt_sync_folder(st);
    restart_lan(st);
    std::optional<sync::lan::LanState> svc;
    std::optional<uint16_t> port;
    // Fifty tries 100 ms apart. The sync lock is released before each sleep, so the starting
    // service can get it to store its port.
    for (int i = 0; i < 50; ++i) {
        {
            auto lk = st.sync.lock();
            port = lk->lan_port;
        }
        if (port) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
        // Service and port are read under one lock so that they belong together. The clone lets
        // pairing_start run after the lock is gone.
        auto lk = st.sync.lock();
        if (lk->lan_service) svc = lk->lan_service->clone();
        port = lk->lan_port;
    }
    if (!svc || !port) return answer_error("lan_off");
    const auto hosts = pairing_hosts();
    if (hosts.empty()) return answer_error("no_network");
    {
        // Cleared before the offer opens: an earlier pairing's flash would look like this one's,
        // and clearing it later could wipe the flash of a quick new pairing.
        auto lk = st.sync.lock();
        lk->paired_flash.reset();
    }
    const auto offer = sync::lan::pairing_start(*svc, hosts, *port);
    auto svg = qr_svg(offer.link);
    if (!svg) return answer_error(svg.error().message);  // the offer stays open
    json::Value v = json::Value::object();
    v["text"] = offer.link;
    v["svg"] = *svg;
    v["expires"] = json::Value((long long)offer.expires);
    json::Value h = json::Value::array();
    for (const auto& x : hosts) h.push_back(x);
    v["hosts"] = std::move(h);
    v["port"] = json::Value(unsigned(*port));
    return answer_value(v);
}

CommandResult pair_cancel(Call& c) {
    auto lk = c.st.sync.lock();
    // Without a running service there is no offer to withdraw, and the answer is the same.
    if (auto& svc = lk->lan_service) sync::lan::pairing_cancel(*svc);
    return answer_null();
}

CommandResult sync_join_code(Call& c) {
    QV_ARG(code, std::string, "code");
    AppState& st = c.st;
    std::string own_id, name;
    uint16_t port;
    {
        auto lk = st.db.lock();
        own_id = core::device_id(*lk);
    }
    {
        auto lk = st.settings.lock();
        name = lk->device_name;
    }
    {
        auto lk = st.sync.lock();
        // The default port stands in while the LAN service has none of its own.
        port = lk->lan_port.value_or(kLanPort);
    }
    // The exchange with the other computer runs on the copies taken above, with no lock held.
    auto peer = sync::lan::pair_with_peer(code, own_id, name, sync::kPlatform, true, port, pairing_hosts());
    if (!peer) {
        const std::string& e = peer.error().message;
        // These four reasons reach the page as they are; every other failure is answered as
        // "unreachable".
        if (e == "expired" || e == "bad_code" || e == "bad_proof" || e == "bad_server_proof") return answer_error(e);
        return answer_error("unreachable");
    }
    // The key is stored first. If that fails, neither the peer's mode and address nor its pairing
    // is recorded.
    if (auto r = write_sync_key(st, peer->key); !r) return answer_error(r.error().message);
    {
        auto lk = st.settings.lock();
        lk->sync_mode = peer->mode;
        auto& peers = lk->peers;
        // A peer that gave no address is not added, and a known address is not added twice.
        if (!peer->address.empty() && std::ranges::find(peers, peer->address) == peers.end())
            peers.push_back(peer->address);
    }
    save_settings(st);
    {
        auto lk = st.db.lock();
        (void)sync::lan::upsert_paired_device(*lk, peer->device, peer->name, "",
                                              now_ms());  // the join stands regardless
    }
    restart_lan(st);
    // Discovery is off in this pass, so it contacts only the manual peers, among them the address
    // just added.
    auto self = st.shared_from_this();
    // Short-lived (one sync pass), holding a share of the state; its result is dropped.
    (void)spawn_detached("quorvel-syncnow", 0, [self] { (void)sync_pass(*self, false); });
    return answer(peer->name);
}

CommandResult lan_add_peer(Call& c) {
    QV_ARG(addr, std::string, "addr");
    std::string a(text::trim_white_space(addr));
    if (a.empty()) return answer_error("empty");
    // A colon anywhere means the port was given: "studio" gets kLanPort appended, "studio:5000"
    // stays as it is.
    if (a.find(':') == std::string::npos) a += ":" + std::to_string(kLanPort);
    {
        auto lk = c.st.settings.lock();
        auto& peers = lk->peers;
        // Compared after the port is filled in, so the same host typed with and without the
        // default port is one entry.
        if (std::ranges::find(peers, a) == peers.end()) peers.push_back(a);
    }
    save_settings(c.st);
    return answer_null();
}

CommandResult lan_peers(Call& c) {
    auto key = current_key(c.st);
    if (!key) return answer_error("not_joined");
    std::string own_id;
    {
        auto lk = c.st.db.lock();
        own_id = core::device_id(*lk);
    }
    json::Writer w;
    w.begin_array();
    // Browses for 3 seconds with no lock held, so the command blocks that long.
    for (const auto& p : sync::lan::mdns_browse(sync::group_id(as_key(*key)), own_id, 3)) {
        w.begin_object();
        w.key("device");
        w.string(p.device);
        w.key("name");
        w.string(p.name);
        w.key("addr");
        w.string(p.addr);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

CommandResult handoff(Call& c) {
    QV_ARG(device, std::string, "device");
    AppState& st = c.st;
    std::optional<sync::NowPlaying> rec;
    {
        auto lk = st.db.lock();
        if (auto list = sync::list_devices(*lk))
            for (const auto& d : *list)
                if (d.id == device) {
                    // A known device without a now-playing record leaves rec empty, so it gets the
                    // same "no_session" as an unknown one.
                    rec = d.now_playing;
                    break;
                }
    }
    if (!rec) return answer_error("no_session");
    std::vector<core::Track> tracks;
    size_t start = 0;
    {
        auto lk = st.db.lock();
        for (size_t i = 0; i < rec->queue.size(); ++i) {
            // The queue travels as track keys, since row ids belong to one library. Entries this
            // library lacks are skipped.
            auto id = core::track_id_by_tkey(*lk, rec->queue[i]);
            if (!id || !*id) continue;
            std::optional<core::Track> track = core::track_by_id(*lk, **id);
            if (!track) continue;
            // The index is translated to the shortened list: with index 3 and one earlier track
            // missing, two tracks are in the list by then and start becomes 2.
            if (i == rec->index) start = tracks.size();
            tracks.push_back(std::move(*track));
        }
    }
    // None of the queue is in this library: not an error, but false, and the playback here is left
    // alone.
    if (tracks.empty()) return answer(false);
    int64_t position = rec->position_ms;
    // Adds the time played since the record was written, at most 30 s. A record at 60,000 ms
    // written 12 s ago resumes at 72,000; one from a clock ahead of ours adds nothing.
    if (rec->playing) position += std::clamp<int64_t>(now_ms() - rec->at, 0, 30'000);
    {
        auto lk = st.sync.lock();
        // Recorded before playback starts, so whatever reacts to the new playback finds its origin
        // already set.
        lk->handoff_from = device;
        lk->handoff_at = uint64_t(now_ms());
        lk->publish_now_playing = true;
    }
    // A negative position is raised to 0 first, because the cast to unsigned would turn it into a
    // huge one.
    play_tracks(st, std::move(tracks), start, uint64_t(std::max<int64_t>(position, 0)));
    return answer(true);
}

}  // namespace quorvel::desktop::commands
