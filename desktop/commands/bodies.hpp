#pragma once
// The command bodies the dispatcher's table points at. Each decodes its own arguments from the
// call (in the table's reading order) and answers a JSON text or an error text.
#include "desktop/commands/call.hpp"

namespace quorvel::desktop::commands {

// Opens the mini player, or closes it when it is open (the body of mini_toggle, and the tray's
// "mini" item).
Status toggle_mini_window(AppState& st);

// Folders, settings, application
CommandResult add_folder(Call& c);
CommandResult remove_folder(Call& c);
CommandResult rescan(Call& c);
CommandResult settings_set(Call& c);
CommandResult app_info(Call& c);
CommandResult notice_seen(Call& c);
CommandResult app_ready(Call& c);
CommandResult mini_toggle(Call& c);

// Updates and suggestions
CommandResult update_check(Call& c);
CommandResult update_state(Call& c);
CommandResult update_install(Call& c);
CommandResult update_manual(Call& c);
CommandResult update_reveal(Call& c);
CommandResult update_open_page(Call& c);
CommandResult suggest_send(Call& c);
CommandResult suggest_info(Call& c);

// Account link
CommandResult account_link_start(Call& c);
CommandResult account_link_poll(Call& c);

// Sync
CommandResult sync_now(Call& c);

// Tag editing
CommandResult tag_edit(Call& c);

// Cover art
CommandResult art_candidates(Call& c);
CommandResult art_choose(Call& c);
CommandResult art_embed(Call& c);
CommandResult art_research(Call& c);
CommandResult art_fix_all(Call& c);

// Playback and queue
CommandResult play_album(Call& c);
CommandResult play_ids(Call& c);
CommandResult play_radio(Call& c);
CommandResult player_cmd(Call& c);
CommandResult player_status(Call& c);
CommandResult queue_get(Call& c);
CommandResult queue_add(Call& c);
CommandResult queue_remove(Call& c);
CommandResult queue_move(Call& c);
CommandResult set_shuffle(Call& c);
CommandResult set_repeat(Call& c);
CommandResult eq_preset(Call& c);

// Playlists
CommandResult playlists(Call& c);
CommandResult playlist_create(Call& c);
CommandResult playlist_add(Call& c);
CommandResult playlist_delete(Call& c);

// Ratings and favourites
CommandResult rate(Call& c);
CommandResult favorite(Call& c);

// Sync group, recovery, pairing, LAN peers, hand-off and sync passes
CommandResult sync_status(Call& c);
CommandResult sync_start(Call& c);
CommandResult sync_join(Call& c);
CommandResult sync_leave(Call& c);
CommandResult recovery_export(Call& c);
CommandResult recovery_import(Call& c);
CommandResult paired_forget(Call& c);
CommandResult sync_folder_set(Call& c);
CommandResult sync_received_clear(Call& c);
CommandResult pair_start(Call& c);
CommandResult pair_cancel(Call& c);
CommandResult sync_join_code(Call& c);
CommandResult lan_add_peer(Call& c);
CommandResult lan_peers(Call& c);
CommandResult handoff(Call& c);

// Library views
CommandResult library_stats(Call& c);
CommandResult albums(Call& c);
CommandResult album(Call& c);
CommandResult tracks(Call& c);
CommandResult tracks_by_ids(Call& c);
CommandResult artists(Call& c);
CommandResult artist(Call& c);
CommandResult genres(Call& c);
CommandResult genre(Call& c);
CommandResult genre_ids(Call& c);
CommandResult folder(Call& c);
CommandResult search(Call& c);
CommandResult duplicates(Call& c);
CommandResult duplicate_ids(Call& c);
CommandResult quality(Call& c);
CommandResult context(Call& c);

// Songs of another computer of the sync group
CommandResult lan_missing(Call& c);
CommandResult lan_copy(Call& c);

// Smart lists
CommandResult smart(Call& c);
CommandResult play_smart(Call& c);
CommandResult playlist_tracks(Call& c);

}  // namespace quorvel::desktop::commands
