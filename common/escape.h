// The terminal escaper: peer bytes made safe to show on a terminal. Pure:
// it writes into the caller's buffer, and its only state is the caller's.
#pragma once

#include <stddef.h>

// The bytes of a UTF-8 sequence begun but not yet judged, and the range
// the next one must be in. Zeroed: nothing held.
struct escape_state {
    unsigned char held[3];
    int held_len;
    int want; // continuation bytes still wanted
    unsigned char lo, hi;
};

// At most this much output for n bytes in: each byte becomes at most four,
// and a sequence let go may add the three bytes it held, escaped.
#define ESCAPE_ROOM(n) (4 * (n) + 12)

// Writes n peer bytes to out, which has room for ESCAPE_ROOM(n), and
// returns the count written. Bytes that could drive a terminal become \xHH:
// the C0 controls but NUL, tab, line feed and carriage return; DEL; and
// every byte 0x80-0xFF that is not part of a well-formed UTF-8 sequence
// (Unicode's table: no overlong forms, no surrogates, nothing above
// U+10FFFF, and after C2 no C1 control, so C2 80-9F is shown as two
// escapes). A backslash becomes \\, so that every escape is unambiguous.
// A sequence's bytes are held until it is judged: a well-formed one goes
// out as it came, an ill-formed one as \xHH for each byte it held, and the
// byte that broke it is judged afresh.
size_t escape_bytes(struct escape_state *s, const char *in, size_t n, char *out);
// Writes what s holds, escaped (at most ESCAPE_ROOM(0) bytes), and clears
// it: before the caller's own bytes and before another peer's.
size_t escape_end(struct escape_state *s, char *out);
