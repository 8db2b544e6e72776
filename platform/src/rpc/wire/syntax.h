// The transfer syntaxes the runtime speaks, as binds name them: what every other part of the wire builds on.
#pragma once

#include <stdint.h>

#include "pal/rpc.h"

namespace pal::rpc {

enum class TransferSyntax { Ndr20, Ndr64 };

// A presentation syntax on the wire: UUID and version.
struct SyntaxId {
    GUID uuid;
    uint16_t major;
    uint16_t minor;
};

// The layer builds with hidden visibility; the transport's entry points are exported for its tests.
#define PAL_RPC_INTERNAL __attribute__((visibility("default")))

extern const SyntaxId kNdr20Syntax;  // 8a885d04-1ceb-11c9-9fe8-08002b104860 v2.0
extern const SyntaxId kNdr64Syntax;  // 71710533-beba-4937-8319-b5dbef9ccc36 v1.0

// The identifier a transfer syntax goes by in binds and their answers.
inline const SyntaxId& WireSyntax(TransferSyntax syntax) {
    return syntax == TransferSyntax::Ndr64 ? kNdr64Syntax : kNdr20Syntax;
}

}  // namespace pal::rpc
