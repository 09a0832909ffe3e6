#pragma once
// What the program asks of the process's allocator (glibc's malloc) beyond allocating and freeing.

namespace quorvel {

// Gives back to the system the free pages the allocator holds, in every arena. glibc keeps
// memory freed in the middle of a heap for later use by the threads of that arena; after work
// that frees most of what it built at once (a scan's lists of files and read tags, a rebuild's
// tables) that memory stays resident for the process's whole run unless it is returned here.
// Costs a walk over the arenas' free chunks (milliseconds); nothing in use moves.
void return_free_memory();

}  // namespace quorvel
