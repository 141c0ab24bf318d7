// How many of the bytes written to a descriptor its reader has not taken
// yet, where the writer can see it. The output's bound asks this to tell a
// slow reader from a stuck one: fewer than before means the reader took
// some, however few. Conventions: -1 where nothing can be seen; no error
// is said, and nothing is kept between calls.
#pragma once

// A pipe: its unread bytes (FIONREAD).
// A Unix stream socket: the unread bytes of its peer socket, asked of the
// kernel's socket diagnostics (what `ss -x` shows as Recv-Q). The writer's
// own send queue (SIOCOUTQ) counts whole buffers, and a partial read frees
// none: a reader taking 512 bytes a second looks stuck.
// A TCP socket whose peer is on this host: the bytes not yet acknowledged
// plus those unread in the peer socket, again through the diagnostics.
// A TCP socket whose peer is elsewhere: the bytes not yet acknowledged
// alone, which fall only when the reader's window opens again.
// Anything else (a terminal, a file): -1.
long long unread_by_reader(int fd);
