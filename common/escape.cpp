/*
 * Turns bytes into terminal-safe text, keeping an unfinished UTF-8 sequence in the caller's state
 * so that it may span calls. Each byte either extends the held sequence or makes escape_bytes
 * flush it through escape_end and judge the byte alone. A lead byte goes to begin_sequence, which
 * sets the range the next byte must fall in.
 */
#include "escape.h"

static bool drives_terminal(unsigned char c)
{
    return (c < 0x20 && c != '\0' && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
}

static size_t put_hex(unsigned char c, char *out)
{
    static const char digits[] = "0123456789ABCDEF";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = digits[c >> 4];
    out[3] = digits[c & 15];
    return 4;
}

// Starts the sequence a lead byte begins, by Unicode's table of well-formed
// sequences; false for a byte that begins none. C2's range leaves out the
// C1 controls.
static bool begin_sequence(struct escape_state *s, unsigned char c)
{
    int want = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xC2)
        want = 1, lo = 0xA0;
    else if (c >= 0xC3 && c <= 0xDF)
        want = 1;
    else if (c == 0xE0)
        want = 2, lo = 0xA0;
    else if (c == 0xED)
        want = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF)
        want = 2;
    else if (c == 0xF0)
        want = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
        want = 3;
    else if (c == 0xF4)
        want = 3, hi = 0x8F;
    else
        return false;
    *s = {{c}, 1, want, lo, hi};
    return true;
}

size_t escape_end(struct escape_state *s, char *out)
{
    size_t w = 0;
    for (int i = 0; i < s->held_len; i++)
        w += put_hex(s->held[i], out + w);
    *s = {};
    return w;
}

size_t escape_bytes(struct escape_state *s, const char *in, size_t n, char *out)
{
    size_t w = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)in[i];
        if (s->want > 0 && c >= s->lo && c <= s->hi) {
            // For E2 82 AC, E2 set want to 2; 82 lowers it to 1 and is held; AC lowers it to 0,
            // and all three go out.
            if (--s->want > 0) {
                s->held[s->held_len++] = c;
                // Only the second byte can have a narrowed range; later ones may be any
                // continuation byte.
                s->lo = 0x80;
                s->hi = 0xBF;
                continue;
            }
            // Well-formed: out as it came.
            for (int h = 0; h < s->held_len; h++)
                out[w++] = (char)s->held[h];
            out[w++] = (char)c;
            *s = {};
            continue;
        }
        // Also reached when nothing is held, and then it writes nothing.
        w += escape_end(s, out + w);
        if (c == '\\') {
            out[w++] = '\\';
            out[w++] = '\\';
        } else if (c < 0x80 && !drives_terminal(c)) {
            out[w++] = (char)c;
        } else if (c < 0x80 || !begin_sequence(s, c)) {
            w += put_hex(c, out + w);
        }
    }
    return w;
}
