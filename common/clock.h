// The one monotonic clock of the programs: a client's turn (turn.h), the
// listener's pause and the output's bound all read it. It never fails.
#pragma once

long long now_us();
long long now_ms();
