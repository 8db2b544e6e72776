// The LTTng-UST peer's tracepoint: the same line bytes TraceOutput gets, as a byte sequence.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER agent_bench

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "./BenchTracepoints.h"

#if !defined(AGENT_BENCH_TRACEPOINTS_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define AGENT_BENCH_TRACEPOINTS_H

#include <lttng/tracepoint.h>
#include <stdint.h>

LTTNG_UST_TRACEPOINT_EVENT(agent_bench, line,
    LTTNG_UST_TP_ARGS(const uint8_t*, bytes, uint32_t, size),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_sequence(uint8_t, line, bytes, uint32_t, size)))

#endif

#include <lttng/tracepoint-event.h>
