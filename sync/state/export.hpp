#pragma once
// This device's user state as sync documents: 64 track buckets ("ut-00".."ut-3f"), 16
// correction buckets ("co-0".."co-f"), one document per playlist ("pl-<id>") and this device's
// now-playing record ("np-<device id>"). Own registers and counters are exported, and so are the
// counters of other devices that earlier merges stored, so that counts spread through the group
// even between devices that never meet.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/library/db.hpp"
#include "sync/records/doc.hpp"

namespace quorvel::sync {

// 32-bit FNV-1a of the bytes.
uint32_t fnv1a32(std::string_view bytes);
// "ut-" and two hex digits: the bucket of a track key.
std::string track_doc_key(std::string_view tkey);
// "co-" and one hex digit: the bucket of a correction's register key "<target>|<field>".
std::string correction_doc_key(std::string_view register_key);

// Reads only (apart from the device id created on first use). Runs on the caller's thread under
// the caller's library lock; takes no lock and opens no transaction. Any failing statement or a
// column of the wrong type fails the whole export: no partial map.
Result<DocMap> export_docs(core::Db& db);
// The same as one read of the library: on a connection of the caller's own, which other
// connections may write between two statements, it runs in a read transaction (none is opened
// inside the caller's own).
Result<DocMap> export_docs_at_once(core::Db& db);

// The same documents handed to `take` one at a time, in key order, each built just before: the
// tracks of a large library are held one bucket at a time, and a caller that writes each one out
// holds no more. A failure ends the export; what was handed over before it is the caller's to
// drop.
using DocTake = std::function<void(const std::string& key, Doc&& doc)>;
Status export_each(core::Db& db, const DocTake& take);
Status export_each_at_once(core::Db& db, const DocTake& take);

}  // namespace quorvel::sync
