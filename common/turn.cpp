/*
 * Stores a turn's end once; later checks just compare clocks.
 */
#include "turn.h"

#include "clock.h"

struct turn start_turn(long us)
{
    return {now_us() + us};
}

bool turn_over(const struct turn *t)
{
    return now_us() >= t->ends_at_us;
}
