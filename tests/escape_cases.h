// Byte strings from a peer and what a terminal must be shown for each,
// shared by every test of the terminal escaping.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

struct escape_case {
    std::string sent, shown;
};

// The C1 controls in their UTF-8 form, C2 80 to C2 9F, each between two
// letters: shown as \xC2\xHH. C2 A0, the first pair past them (a no-break
// space), passes as it came.
inline std::vector<escape_case> c1_cases()
{
    std::vector<escape_case> cases;
    for (int c = 0x80; c <= 0xA0; c++) {
        char hex[16];
        snprintf(hex, sizeof hex, "\\xC2\\x%02X", c);
        std::string pair = {'\xc2', (char)c};
        cases.push_back({"a" + pair + "b", "a" + (c <= 0x9F ? std::string(hex) : pair) + "b"});
    }
    return cases;
}
