// Defines the LTTng-UST peer's tracepoint and its probe in this program.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#define LTTNG_UST_TRACEPOINT_DEFINE
#include "BenchTracepoints.h"
