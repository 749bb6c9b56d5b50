// The allocator's share of the daemon's memory: how much it may keep, and when it gives back.
#pragma once

/// Bounds the allocator's arenas to twice the processors this process may run on (the
/// allocator's own default is eight times the processors of the machine). Each connection
/// thread that allocates while the others do gets an arena of its own up to that bound, and
/// an arena keeps its memory for ever: a burst of hundreds of connection threads would
/// leave the daemon a hundred arenas larger. Called once at start-up, before any thread.
void boundAllocatorArenas();

/// Gives the memory that freed blocks leave unused back to the system (all arenas). Called
/// when a burst has passed: the last connection thread has ended, the refusals are done.
void returnFreeMemory();
