/*
 * Fixes a turn's end as a clock time, and sets the soft descriptor limit within the hard one.
 */
#include "loop.h"

#include "clock.h"

struct turn start_turn(long us)
{
    return {now_us() + us};
}

bool turn_over(const struct turn *t)
{
    return now_us() >= t->ends_at_us;
}

void raise_fd_limit(rlim_t most)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    lim.rlim_cur = lim.rlim_max < most ? lim.rlim_max : most;
    setrlimit(RLIMIT_NOFILE, &lim);
}
