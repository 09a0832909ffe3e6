#pragma once
// What the program asks of the process's allocator (glibc's malloc) beyond allocating and freeing.

namespace quorvel {

// Blocks of at least this size get a mapping of their own, given back to the system when freed.
inline constexpr int kOwnMappingBytes = 256 * 1024;

// Sets the program's allocator policy; called once, first thing in main. glibc maps blocks of
// 128 KiB and more on their own, but each time such a block is freed it raises that bound to
// the block's size, up to 32 MiB: after a scan has freed its lists of 100,000 files, every later
// block up to that size (the page's answers of hundreds of kilobytes, a rebuild's vectors) came
// from the heaps and stayed resident once freed, fragmenting them. A fixed bound (which also
// stops the raising) keeps such blocks out of the heaps: the program's memory while the metadata
// worker ran after a first scan of 100,000 files went from 102-109 MB to 64-68 MB; the scan took
// about 5% longer.
void set_allocator_policy();

// Gives back to the system the free pages the allocator holds, in every arena. glibc keeps
// memory freed in the middle of a heap for later use by the threads of that arena; after work
// that frees most of what it built at once (a scan's lists of files and read tags, a rebuild's
// tables) that memory stays resident for the process's whole run unless it is returned here.
// Costs a walk over the arenas' free chunks (milliseconds); nothing in use moves.
void return_free_memory();

}  // namespace quorvel
