// The terminal escaper on its own: byte strings and what each must become,
// fed in the pieces given with one state, then ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escape.h"
#include "escape_cases.h"

// One input, cut into the pieces that separate calls will get, and the joined output expected.
// Where the cuts fall is part of the case: they test what the state carries between calls.
struct pieces_case {
    const char *what;
    std::vector<std::string> pieces;
    std::string shown;
};

// gtest finds this by the argument's type and prints the label for a failing case, not the
// struct's raw bytes.
static void PrintTo(const pieces_case &c, std::ostream *os)
{
    *os << c.what;
}

// Runs one state through the pieces in order and joins what comes out. It checks with EXPECT,
// since gtest's ASSERT macros return no value and would not compile in a function that returns a
// string.
static std::string escaped(const std::vector<std::string> &pieces)
{
    struct escape_state s = {};
    std::string shown;
    for (const auto &p : pieces) {
        // The room is reckoned from this piece's length alone, yet must also cover bytes held from
        // earlier ones: "\x94cd", completing a character begun two pieces before, gives five bytes
        // for three.
        std::vector<char> out(ESCAPE_ROOM(p.size()));
        size_t n = escape_bytes(&s, p.data(), p.size(), out.data());
        EXPECT_LE(n, out.size());
        shown.append(out.data(), n);
    }
    // Ending adds no input, so the room is that for length 0, which must still cover an unfinished
    // sequence: F0 9F 98 comes out as twelve characters, four for each byte.
    char rest[ESCAPE_ROOM(0)];
    shown.append(rest, escape_end(&s, rest));
    EXPECT_EQ(s.held_len, 0) << "ended, it holds nothing";
    return shown;
}

class Escaper : public testing::TestWithParam<pieces_case>
{
};

TEST_P(Escaper, ShowsWhatCannotDriveATerminal)
{
    EXPECT_EQ(escaped(GetParam().pieces), GetParam().shown);
}

// Some literals are split after a hex escape because C++ takes every hex digit that follows into
// it: "\x9ba" would be one escape, too large for a char, not 9B and then an a. Tests are named by
// index, since the labels hold spaces and commas, which gtest does not accept in names.
INSTANTIATE_TEST_SUITE_P(
    Cases, Escaper,
    testing::Values(
        pieces_case{"nothing", {""}, ""},
        pieces_case{"plain text, tab, CR, LF", {"plain text\t\r\n"}, "plain text\t\r\n"},
        pieces_case{"NUL passes", {std::string("a\0b", 3)}, std::string("a\0b", 3)},
        pieces_case{"C0 controls and DEL", {"\x1b[2J\x07\x0e\x7f"}, "\\x1B[2J\\x07\\x0E\\x7F"},
        pieces_case{"a backslash is doubled", {"a\\x1Bb"}, "a\\\\x1Bb"},
        pieces_case{"two, three and four bytes",
                    {"\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
                    "\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
        pieces_case{"a sequence broken by its third byte", {"\xe2\x9b\x32\x4a"}, "\\xE2\\x9B2J"},
        pieces_case{"a sequence broken by an escape", {"\xf0\x9f\x98\x1b"}, "\\xF0\\x9F\\x98\\x1B"},
        pieces_case{"a lead broken by another lead", {"\xe2\xc3\xa9"}, "\\xE2\xc3\xa9"},
        // A broken sequence is forgotten whole: a continuation byte after
        // the byte that broke it leads nothing and is shown, never passed
        // raw (a terminal not in UTF-8 takes a lone 9B for CSI).
        pieces_case{"a lone continuation after a broken sequence",
                    {"\xe2\x9b\x32\x9b"},
                    "\\xE2\\x9B2\\x9B"},
        pieces_case{"the same across pieces", {"\xe2\x9b", "\x32", "\x9b"}, "\\xE2\\x9B2\\x9B"},
        pieces_case{"a continuation after a sequence broken by an escape",
                    {"\xf0\x9f\x1b\x98\x80"},
                    "\\xF0\\x9F\\x1B\\x98\\x80"},
        pieces_case{"a continuation after a character that broke a sequence",
                    {"\xf0\x9f\xe2\x82\xac\x98"},
                    "\\xF0\\x9F\xe2\x82\xac\\x98"},
        pieces_case{"a C1 control alone",
                    {"\x9b"
                     "a"},
                    "\\x9Ba"},
        pieces_case{"a continuation with no lead",
                    {"\xa9"
                     "b"},
                    "\\xA9b"},
        pieces_case{"overlong forms", {"\xc0\x80\xe0\x80\x80"}, "\\xC0\\x80\\xE0\\x80\\x80"},
        pieces_case{"a surrogate", {"\xed\xa0\x80"}, "\\xED\\xA0\\x80"},
        pieces_case{"above U+10FFFF", {"\xf4\x90\x80\x80"}, "\\xF4\\x90\\x80\\x80"},
        // ED and F4 narrow only the byte after them: the bytes after that
        // span the whole continuation range.
        pieces_case{"the ends of ED's range, U+D000 and U+D7FF",
                    {"\xed\x80\x80\xed\x9f\xbf"},
                    "\xed\x80\x80\xed\x9f\xbf"},
        pieces_case{"the ends of F4's range, U+100000 and U+10FFFF",
                    {"\xf4\x80\x80\x80\xf4\x8f\xbf\xbf"},
                    "\xf4\x80\x80\x80\xf4\x8f\xbf\xbf"},
        pieces_case{"a byte that leads nothing",
                    {"\xf5"
                     "c"},
                    "\\xF5c"},
        pieces_case{"well-formed across pieces",
                    {"ab\xe2", "\x80",
                     "\x94"
                     "cd"},
                    "ab\xe2\x80\x94"
                    "cd"},
        pieces_case{"a C1 pair across pieces", {"ab\xc2", "\x85"}, "ab\\xC2\\x85"},
        pieces_case{"held at the end", {"ab\xf0\x9f\x98"}, "ab\\xF0\\x9F\\x98"}),
    [](const testing::TestParamInfo<pieces_case> &p) { return std::to_string(p.index); });

TEST(EscaperC1, EveryC1ControlIsShownAndTheFirstPairPastThemIsNot)
{
    // Each string goes in as a single piece. EXPECT lets the loop go on, so one run reports every
    // pair that fails.
    for (const auto &c : c1_cases())
        EXPECT_EQ(escaped({c.sent}), c.shown);
}
