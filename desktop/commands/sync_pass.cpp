#include "desktop/commands/sync_pass.hpp"

#include <limits>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/library/user_ops.hpp"
#include "desktop/commands/account.hpp"
#include "desktop/commands/bodies.hpp"

namespace quorvel::desktop {

CommandResult sync_pass(AppState& st, bool discover) {
    (void)discover;  // peers are found by the LAN half
    std::optional<SyncKey> key;
    {
        std::lock_guard lk(st.sync.mu);
        key = st.sync.value.sync_key;
    }
    if (!key) return std::unexpected(std::string("not_joined"));

    // Members in byte order of their names, as every object this program builds as a value.
    std::string out = "{";
    if (auto member = account_pass(st, *key)) out += json::print(json::Value(member->key)) + ":" + member->json + ",";
    out += "\"lan\":[]}";

    {
        std::lock_guard lk(st.sync.mu);
        st.sync.value.last = std::to_string(now_ms());
    }
    {
        std::lock_guard lk(st.db.mu);
        // What reached the outbox before the pass is delivered by it; a failure only means
        // another pass.
        (void)core::outbox_trim(st.db.value, std::numeric_limits<int64_t>::max());
    }
    // On a connection of its own: the shared one is what main-thread commands wait for.
    if (auto r = commands::rebuild_on_own_connection(st); !r)
        log::warn("quorvel_desktop::commands", "sincronía: reconstrucción: {}", r.error().message);
    emit_event(st, "library", json::Value::object());
    return out;
}

namespace commands {

CommandResult sync_now(Call& c) { return sync_pass(c.st, true); }

}  // namespace commands

}  // namespace quorvel::desktop
