#!/bin/bash
# Whether this build makes the same library as another build of the same files: the rows of the
# tables the scan and the rebuild write (md5 of each, wall-clock columns aside) and the answer of
# every fixed library command (commands_bench --answers), for three libraries of FOLDER:
#   rebuilt  a library set back to what a first scan's writes leave before their rebuild, rebuilt
#            whole (every track written);
#   mixed    the same library with edits, deletions, corrections and lost search entries, rebuilt
#            whole (a rescan adds the deleted files back);
#   first    a first scan from nothing (its batches and their rebuilds).
# Usage: bench/same_library.sh FOLDER [BASE_BUILD] [WORK]  (BASE_BUILD: /work/main/build; WORK: a
# new folder under /tmp). Run from the worktree; this build is build/.
set -eu
folder=$(realpath "$1")
base=${2:-/work/main/build}
work=${3:-$(mktemp -d /tmp/same-library-XXXXXX)}
mine=$(realpath build)
mkdir -p "$work"
cd "$work"

# md5 of each table the scan and the rebuild write, in a stable order, wall-clock columns aside.
tables_md5() {
    local db=$1 cmp=$1.cmp
    rm -f "$cmp"
    sqlite3 "$db" "VACUUM INTO '$cmp'"
    sqlite3 "$cmp" "DROP INDEX IF EXISTS tracks_added; ALTER TABLE tracks DROP COLUMN added_at;
                    ALTER TABLE tracks DROP COLUMN scanned_at"
    local q
    for q in "SELECT * FROM tracks ORDER BY id" \
        "SELECT id, gkey, akey, title, artist, year, genre, single, track_count, duration_ms, art_status, art_file,
                art_source, art_score, art_rev, art_title, meta_state, meta_tries, meta_at FROM albums ORDER BY id" \
        "SELECT rowid, kind, ref, text FROM search ORDER BY rowid" \
        "SELECT * FROM art_candidates ORDER BY 1, 2" "SELECT * FROM corrections ORDER BY 1, 2" \
        "SELECT k, v FROM kv WHERE k NOT LIKE '%check%' ORDER BY k"; do
        printf '%s  %s\n' "$(sqlite3 "$cmp" "$q" | md5sum | cut -c1-32)" "$(echo "$q" | cut -c1-40)"
    done
    rm -f "$cmp"
}

# Gives the tracks and albums of library $1 the ids that the tracks of the same path and the
# albums of the same group key have in library $2. A first scan gives ids in the order rows reach
# its batches, and a batch due takes the rows read out of order too, so two scans of the same
# files can number them otherwise; a group that a batch made and a later one joined to another
# leaves its album id unused.
renumber_like() {
    sqlite3 "$1" <<EOF
ATTACH '$2' AS other;
CREATE TEMP TABLE tmap(old INTEGER PRIMARY KEY, new INTEGER);
CREATE TEMP TABLE amap(old INTEGER PRIMARY KEY, new INTEGER);
INSERT INTO tmap SELECT a.id, b.id FROM tracks a JOIN other.tracks b ON a.path = b.path;
INSERT INTO amap SELECT a.id, b.id FROM albums a JOIN other.albums b ON a.gkey = b.gkey;
BEGIN;
UPDATE tracks SET id = -id;
UPDATE tracks SET id = (SELECT new FROM tmap WHERE old = -tracks.id);
UPDATE albums SET id = -id;
UPDATE albums SET id = (SELECT new FROM amap WHERE old = -albums.id);
UPDATE tracks SET album_id = (SELECT new FROM amap WHERE old = tracks.album_id) WHERE album_id IS NOT NULL;
UPDATE search SET rowid = rowid + (1 << 51);
UPDATE search SET ref = (SELECT new FROM tmap WHERE old = search.ref) WHERE kind = 't';
UPDATE search SET ref = (SELECT new FROM amap WHERE old = search.ref) WHERE kind = 'a';
UPDATE search SET rowid = CASE kind WHEN 't' THEN ref ELSE (1 << 50) + ref END;
COMMIT;
EOF
}

scan() {  # build dir, library file: a scan of FOLDER into it and a rescan, with the library function
    QUORVEL_LOG=quorvel_core::scan=debug "$1/bench/scan_bench" "$folder" "$2" > "$2.log" 2>&1
}

echo "library of $folder: a first scan with this build"
rm -f made.db made.db-wal made.db-shm
scan "$mine" made.db
for side in base mine; do
    build=$base
    [ $side = mine ] && build=$mine
    for case in rebuilt mixed; do
        db=${case}_$side.db
        rm -f "$db" "$db-wal" "$db-shm"
        sqlite3 made.db "VACUUM INTO '$db'"
        if [ $case = rebuilt ]; then
            sqlite3 "$db" "UPDATE tracks SET title=file_name, artist='', album='', album_artist='', genre='',
                           year=NULL, album_id=NULL, tkey=''; DELETE FROM art_candidates; DELETE FROM albums;
                           DELETE FROM search; DELETE FROM kv WHERE k='rebuild'"
        else
            sqlite3 "$db" "UPDATE tracks SET t_title = t_title || ' bis' WHERE id % 7 = 0;
                UPDATE tracks SET t_album = 'Moved ' || (id % 13), t_album_artist = NULL WHERE id % 101 = 0;
                UPDATE tracks SET t_album = NULL WHERE id % 997 = 0;
                UPDATE tracks SET t_artist = NULL, t_title = NULL WHERE id % 1999 = 0;
                UPDATE tracks SET t_compilation = 1 WHERE id % 3001 = 0;
                DELETE FROM tracks WHERE id % 89 = 0;
                INSERT OR REPLACE INTO corrections(target, field, value, origin)
                    SELECT 't:' || tkey, 'genre', 'Jazz', 'user' FROM tracks WHERE id % 53 = 0;
                INSERT OR REPLACE INTO corrections(target, field, value, origin)
                    SELECT 't:' || tkey, 'year', '1999', 'engine' FROM tracks WHERE id % 59 = 0;
                INSERT OR REPLACE INTO corrections(target, field, value, origin)
                    SELECT 't:' || tkey, 'album', 'Corrected ' || (id % 5), 'user' FROM tracks WHERE id % 211 = 0;
                DELETE FROM search WHERE rowid % 503 = 0;
                INSERT OR REPLACE INTO kv(k, v) VALUES('rebuild', 'due')"
        fi
        scan "$build" "$db"
    done
    db=first_$side.db
    rm -f "$db" "$db-wal" "$db-shm"
    scan "$build" "$db"
done
renumber_like first_mine.db first_base.db

status=0
for case in rebuilt mixed first; do
    for side in base mine; do
        tables_md5 ${case}_$side.db > ${case}_$side.md5
        rm -rf answers_${case}_$side
        "$( [ $side = base ] && echo "$base" || echo "$mine")/bench/commands_bench" ${case}_$side.db \
            --answers answers_${case}_$side > answers_${case}_$side.log 2>&1
    done
    echo "== $case"
    if diff ${case}_base.md5 ${case}_mine.md5 > /dev/null; then
        echo "tables: identical"
    else
        echo "tables: DIFFER"; diff ${case}_base.md5 ${case}_mine.md5 || true; status=1
    fi
    differ=$(diff -rq answers_${case}_base answers_${case}_mine | awk '{print $2}' | xargs -r -n1 basename)
    total=$(ls answers_${case}_mine | wc -l)
    if [ -z "$differ" ]; then
        echo "answers: identical ($total files)"
        continue
    fi
    # Two first scans give their tracks different times added: the answers ordered by it differ.
    others=""
    for f in $differ; do
        grep -q "^$f .*\(\"added\"\|\"recent\"\)" answers_${case}_mine/calls.txt || others="$others $f"
    done
    if [ $case = first ] && [ -z "$others" ]; then
        echo "answers: identical but those ordered by the time added ($(echo $differ | tr '\n' ' ')of $total files)"
    else
        echo "answers: DIFFER:$others"; status=1
    fi
done
echo "(in $work)"
exit $status
