#pragma once
// Rebuilding the library away from the shared connection, and what follows a change that
// arrived from another device (a sync pass's merge, a state a peer posted to the LAN server).
#include "base/error.hpp"

namespace quorvel::desktop {

struct AppState;

enum class RebuildWhen {
    always,  // the whole library, whatever the mark says
    due,     // only when a write marked a rebuild due (a correction, a failed earlier rebuild)
};

// Rebuilds the library on a connection of its own (never the shared one: the rebuild takes
// seconds on a large library and main-thread commands wait for that connection's lock). One
// rebuild of this kind at a time. Thread: any but the main one.
Status rebuild_on_own_connection(AppState& st, RebuildWhen when = RebuildWhen::always);

// What the library shows after a merge of another device's documents: rebuilt where a received
// correction made a rebuild due (ratings, counts and playlists are read as stored), then
// "library" to the page, whose open view reloads. A failed rebuild is logged; the event goes out
// regardless. BLOCKS for the length of a rebuild. Thread: any but the main one, no lock held.
void library_changed_by_sync(AppState& st);

}  // namespace quorvel::desktop
