// A fragmented message joined in place in the reader's buffer, as the listener joins a request and the client a
// response: every fragment's stub data must follow the last, intact, however the buffer grows and moves.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzzer.h"
#include "rpc/wire/framing.h"
#include "socket_input.h"

int FuzzerInitialize(int*, char***) { return 0; }

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pal::rpc;
    if (size < 1) return 0;
    // The first byte picks the side: requests as the listener reads them, or responses as the client does.
    const bool requests = (data[0] & 1) != 0;
    const size_t maxFragment = (data[0] & 2) ? pdu::kMinFragment : pdu::kMaxFragment;
    SocketInput input(data + 1, size - 1);
    const int fd = input.Reader();
    if (fd < 0) return 0;
    PduReader reader;
    // Each message in turn, as the connection's loop reads them; the expected stub data copied out of each
    // fragment before it is joined.
    for (;;) {
        pdu::Header header;
        pdu::PduView fragment(nullptr, 0);
        if (reader.Next(fd, maxFragment, &fragment, &header) != IoResult::Ok) break;
        std::vector<uint8_t> expected;
        auto decode = [&](pdu::PduView view, const uint8_t** stub, size_t* stubSize) {
            if (requests) {
                pdu::Request part;
                if (header.type != pdu::kRequest || !pdu::DecodeRequest(view, &part)) return false;
                *stub = part.stub;
                *stubSize = part.stubSize;
            } else {
                pdu::Response part;
                if (header.type != pdu::kResponse || !pdu::DecodeResponse(view, &part)) return false;
                *stub = part.stub;
                *stubSize = part.stubSize;
            }
            return true;
        };
        const uint8_t* stub = nullptr;
        size_t stubSize = 0;
        if (!decode(fragment, &stub, &stubSize)) continue;
        expected.assign(stub, stub + stubSize);
        reader.StartJoin(stub);
        bool whole = (header.flags & pdu::kLastFrag) != 0;
        while (!whole) {
            if (reader.NextFragment(fd, maxFragment, &fragment, &header) != IoResult::Ok) break;
            if (!decode(fragment, &stub, &stubSize)) break;
            expected.insert(expected.end(), stub, stub + stubSize);
            reader.Join(stub, stubSize);
            whole = (header.flags & pdu::kLastFrag) != 0;
        }
        if (!whole) break;
        size_t joinedSize = 0;
        const uint8_t* joined = reader.Joined(&joinedSize);
        if (joinedSize != expected.size() || (joinedSize > 0 && memcmp(joined, expected.data(), joinedSize) != 0)) {
            abort();
        }
        // Between messages, as both ends do once a call is answered.
        if (data[0] & 4) reader.Trim(256 * 1024);
    }
    return 0;
}
