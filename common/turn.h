// A client's turn: how long one report of one client (one record a wait
// returned) may be served before the others get theirs, so that one whose
// data never stops cannot make the others wait. Measured in time, not
// bytes, because what a byte costs differs by far between the servers and
// the machines; each server gives its own length and why. Neither
// function fails or prints.
#pragma once

struct turn {
    long long ends_at_us;
};
struct turn start_turn(long us);
bool turn_over(const struct turn *t);
