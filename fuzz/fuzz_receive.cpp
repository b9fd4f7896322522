// Feeds arbitrary bytes, cut into chunks as successive polls would deliver
// them, through the reply parser and checks what must always hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "board/ReplyParser.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DeviceState state;
    const char* bytes = reinterpret_cast<const char*>(data);

    // The first byte of each piece says how long the chunk after it is; long
    // chunks now and then, so that the buffer bound is reached too.
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t control = data[i++];
        std::size_t length = control & 0x3F;
        if (control & 0x40) {
            length *= 97;
        }
        if (length > size - i) {
            length = size - i;
        }
        const std::string_view chunk(bytes + i, length);
        i += length;

        const int repeat = (control & 0x80) ? 8 : 1;
        for (int r = 0; r < repeat; ++r) {
            ParseReceived(chunk, state);
            Check(state.rxBuffer.size() <= kMaxRxBuffer);
            // Every complete line has been taken out.
            Check(state.rxBuffer.find("\r\n") == std::string::npos);
            Check(static_cast<int>(state.replyStatus) >= 0 &&
                  static_cast<int>(state.replyStatus) <= 6);
            Check(!state.driverInstalled[0]);
        }
    }

    // The whole input as one line as well.
    DeviceState line;
    ParseLine(std::string_view(bytes, size), line);
    Check(static_cast<int>(line.replyStatus) <= 6);
    return 0;
}
