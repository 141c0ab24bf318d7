/*
 * Derives milliseconds from monotonic microseconds.
 */
#include "clock.h"

#include <time.h>

long long now_us()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Widened first, lest a 32-bit time_t overflow.
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

long long now_ms()
{
    return now_us() / 1000;
}
